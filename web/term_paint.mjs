// Terminal line painting: SGR styles, colours and cell widths. The pure part (runs) has no
// DOM; paint() turns runs into elements. Colours reach the page only as values computed
// from numbers here, never as text taken from the line.
import { RANGES } from './term_widths.mjs';

// Cells taken by one code point: 0, 1 or 2, from the table the screen emulator uses too.
export function cellWidth(cp) {
  if (cp < 0x300) return 1;
  let lo = 0;
  let hi = RANGES.length / 3 - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const at = mid * 3;
    if (cp < RANGES[at]) hi = mid - 1;
    else if (cp > RANGES[at + 1]) lo = mid + 1;
    else return RANGES[at + 2];
  }
  return 1;
}

// Cells taken by a text without escape sequences.
export function textCells(text) {
  let n = 0;
  for (const ch of text) n += cellWidth(ch.codePointAt(0));
  return n;
}

// Style flags: SGR code -> flag class; clearing codes -> the flags they clear.
const FLAGS = { 1: 't-b', 2: 't-d', 3: 't-i', 4: 't-u', 5: 't-k', 7: 'inv', 8: 't-h', 9: 't-s', 21: 't-u', 53: 't-o' };
const CLEARS = { 22: ['t-b', 't-d'], 23: ['t-i'], 24: ['t-u'], 25: ['t-k'], 27: ['inv'], 28: ['t-h'], 29: ['t-s'], 55: ['t-o'] };
const PLAIN = Object.freeze({ flags: Object.freeze([]), fg: '', bg: '', ul: '' });

// Styles met while painting, by the style before and the parameters: terminals repeat the
// same few sequences, and one object per style lets runs compare styles by identity.
const SEEN_MAX = 4096;
const seen = new Map(); // style key -> the one style object
const moves = new Map(); // style -> parameters -> style after them
let moveCount = 0;
const keys = new WeakMap();
const styleKey = (st) => {
  let k = keys.get(st);
  if (k === undefined) {
    k = `${st.flags.join(',')};${st.fg};${st.bg};${st.ul}`;
    keys.set(st, k);
  }
  return k;
};
seen.set(styleKey(PLAIN), PLAIN);
function step(style, params) {
  let m = moves.get(style);
  let next = m?.get(params);
  if (next) return next;
  next = sgr(style, params);
  const k = styleKey(next);
  next = seen.get(k) || next;
  if (seen.size + moveCount >= SEEN_MAX) {
    seen.clear();
    moves.clear();
    moveCount = 0;
    seen.set(styleKey(PLAIN), PLAIN);
    m = undefined;
  }
  seen.set(k, next);
  if (!m) {
    m = new Map();
    moves.set(style, m);
  }
  m.set(params, next);
  moveCount++;
  return next;
}

const num = (s) => (/^\d{1,9}$/.test(s) ? Number(s) : NaN);

// The style after one SGR parameter text (the part between ESC "[" and "m").
export function sgr(style, params) {
  if (params === '') return PLAIN;
  const flags = new Set(style.flags);
  let { fg, bg, ul } = style;
  const ps = params.split(';');
  for (let i = 0; i < ps.length; i++) {
    const p = ps[i];
    if (p === '') {
      flags.clear();
      fg = bg = ul = '';
      continue;
    }
    const colon = p.indexOf(':');
    const n = num(colon < 0 ? p : p.slice(0, colon));
    const subs = colon < 0 ? [] : p.slice(colon + 1).split(':');
    if (Number.isNaN(n)) continue;
    if (n === 0) {
      flags.clear();
      fg = bg = ul = '';
    } else if (n === 4 && subs.length === 1 && subs[0] === '0') {
      flags.delete('t-u');
    } else if (FLAGS[n]) {
      flags.add(FLAGS[n]);
    } else if (CLEARS[n]) {
      for (const f of CLEARS[n]) flags.delete(f);
    } else if (n === 39) fg = '';
    else if (n === 49) bg = '';
    else if (n === 59) ul = '';
    else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) fg = String(n);
    else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) bg = String(n);
    else if (n === 38 || n === 48 || n === 58) {
      let code = '';
      if (colon >= 0) {
        if (subs[0] === '5' && subs.length >= 2) code = `${n};5;${subs[1]}`;
        else if (subs[0] === '2' && subs.length >= 4) code = `${n};2;${subs.slice(-3).join(';')}`;
      } else if (ps[i + 1] === '2' && i + 4 < ps.length) {
        code = `${n};2;${ps.slice(i + 2, i + 5).join(';')}`;
        i += 4;
      } else if (ps[i + 1] === '5' && i + 2 < ps.length) {
        code = `${n};5;${ps[i + 2]}`;
        i += 2;
      }
      if (!code) continue;
      if (n === 38) fg = code;
      else if (n === 48) bg = code;
      else ul = code;
    }
  }
  return { flags: [...flags].sort(), fg, bg, ul };
}

const LEVELS = [0, 95, 135, 175, 215, 255];

// The CSS value of a kept colour code ("31", "38;5;245", "48;2;1;2;3"), or '' when it is none.
export function color(code) {
  if (!code) return '';
  const ps = code.split(';').map(num);
  const n = ps[0];
  if ((n >= 30 && n <= 37) || (n >= 40 && n <= 47)) return `var(--t${n % 10})`;
  if ((n >= 90 && n <= 97) || (n >= 100 && n <= 107)) return `var(--t${(n % 10) + 8})`;
  if (ps[1] === 5 && ps.length === 3) {
    const i = ps[2];
    if (!(i >= 0 && i <= 255)) return '';
    if (i < 16) return `var(--t${i})`;
    if (i < 232) {
      const c = i - 16;
      return `rgb(${LEVELS[Math.floor(c / 36)]}, ${LEVELS[Math.floor(c / 6) % 6]}, ${LEVELS[c % 6]})`;
    }
    const g = 8 + 10 * (i - 232);
    return `rgb(${g}, ${g}, ${g})`;
  }
  if (ps[1] === 2 && ps.length === 5) {
    const [r, g, b] = ps.slice(2).map((v) => (Number.isNaN(v) ? 0 : v & 255));
    return `rgb(${r}, ${g}, ${b})`;
  }
  return '';
}

const looks = new WeakMap();
const lookOf = (style) => {
  if (!looks.has(style)) looks.set(style, look(style));
  return looks.get(style);
};

// The classes and inline colours of a style; null when it is plain.
export function look(style) {
  const classes = style.flags.filter((f) => f !== 'inv');
  let fg = color(style.fg);
  let bg = color(style.bg);
  if (style.flags.includes('inv')) [fg, bg] = [bg || 'var(--tbg)', fg || 'var(--tfg)'];
  const ul = color(style.ul);
  if (!classes.length && !fg && !bg && !ul) return null;
  return { classes, fg, bg, ul };
}

const ASCII = /^[\x00-\x7e]*$/;

// Segments of a run's text: ASCII as plain text ('a'), runs of wide characters ('w') and of
// other non-ASCII characters ('n'); zero-width characters join the segment they follow.
function segments(text, out) {
  if (ASCII.test(text)) {
    out.push({ kind: 'a', text, cells: text.length });
    return out;
  }
  let kind = '';
  let t = '';
  let cells = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    const w = cp < 0x7f ? 1 : cellWidth(cp);
    const k = w === 0 ? kind || 'n' : cp < 0x7f ? 'a' : w === 2 ? 'w' : 'n';
    if (k !== kind && t) {
      out.push({ kind, text: t, cells });
      t = '';
      cells = 0;
    }
    kind = k;
    t += ch;
    cells += w;
  }
  if (t) out.push({ kind, text: t, cells });
  return out;
}

// A line as runs of one style each: [{look (null when plain), segs: [{kind, text, cells}]}].
export function runs(line) {
  const out = [];
  let style = PLAIN;
  let text = '';
  const flush = () => {
    if (!text) return;
    const prev = out[out.length - 1];
    if (prev && prev.style === style) segments(text, prev.segs);
    else out.push({ look: lookOf(style), style, segs: segments(text, []) });
    text = '';
  };
  let i = 0;
  while (i < line.length) {
    const esc = line.indexOf('\x1b', i);
    if (esc < 0) {
      text += line.slice(i);
      break;
    }
    text += line.slice(i, esc);
    if (line[esc + 1] !== '[') {
      i = esc + 1; // a lone escape draws nothing
      continue;
    }
    let j = esc + 2;
    while (j < line.length && !(line.charCodeAt(j) >= 0x40 && line.charCodeAt(j) <= 0x7e)) j++;
    if (j >= line.length) break; // unterminated: the rest is the sequence
    if (line[j] === 'm') {
      const next = step(style, line.slice(esc + 2, j));
      if (next !== style) {
        flush();
        style = next;
      }
    }
    i = j + 1;
  }
  flush();
  return out;
}

// Empty elements to clone, one per run look and per cell segment shape: a clone carries its
// classes and inline style without building them again.
const TEMPLATES_MAX = 2048;
let templates = new Map();
let templatesDoc = null;
function template(doc, key, build) {
  if (templatesDoc !== doc || templates.size >= TEMPLATES_MAX) {
    templates = new Map();
    templatesDoc = doc;
  }
  let t = templates.get(key);
  if (!t) {
    t = doc.createElement('span');
    build(t);
    templates.set(key, t);
  }
  return t.cloneNode(false);
}

const segClass = (cls) => (cls ? `t-w ${cls}` : 't-w');
const ON_CELLS = /^(?:t-[bi])(?: t-[bi])*$/; // flags a cell segment carries itself
function segment(doc, s, cls = '', fg = '') {
  if (s.kind === 'a') return doc.createTextNode(s.text);
  const e = template(doc, `${s.kind}${s.cells}.${cls}`, (t) => {
    t.className = segClass(cls);
    t.style.width = `${s.cells}ch`;
    if (s.kind === 'w') t.style.letterSpacing = 'calc(2ch - 1em)';
  });
  if (fg) e.style.color = fg;
  e.textContent = s.text;
  return e;
}

// Colours and lines are ranges of shared highlights over the line's text, so a line of many
// colours stays a few text nodes and elements carry only their flag classes, which the browser
// styles once per class set. Each look has one highlight and one rule made from the computed
// colour values only; a highlight left without ranges is given to the next look, and when all
// are taken a run keeps its colours inline.
const HL_MAX = 1024;
const SWEEP_EVERY = 4096; // line paints
const SWEEP_DELAY_MS = 500;
const pools = new WeakMap();

function pool(doc) {
  let p = pools.get(doc);
  if (p !== undefined) return p;
  p = null;
  const win = doc.defaultView;
  if (win?.CSS?.highlights && typeof win.Highlight === 'function' && typeof win.StaticRange === 'function' && doc.head) {
    const style = doc.createElement('style');
    doc.head.append(style);
    try {
      style.sheet.insertRule('::highlight(t-c0) {}', 0);
      style.sheet.deleteRule(0);
      const scope = inheritsHighlights(doc, style.sheet) ? '.term-line' : '';
      p = { win, Range: win.StaticRange, sheet: style.sheet, scope, slots: [], byKey: new Map(), free: [], painted: 0, sweep: 0, swept: 0 };
    } catch {
      style.remove();
    }
  }
  pools.set(doc, p);
  return p;
}

// Whether an element's highlight styles inherit all their properties from its parent's. Then
// the rules match line elements only and their children inherit them: an element given a
// style of its own (a new one on the page, or one whose classes change) does not work out
// every highlight's style again.
function inheritsHighlights(doc, sheet) {
  const root = doc.body || doc.documentElement;
  if (!root) return false;
  const outer = doc.createElement('div');
  outer.className = 't-hl-probe';
  outer.style.cssText = 'position: absolute; visibility: hidden';
  const inner = outer.appendChild(doc.createElement('span'));
  sheet.insertRule('.t-hl-probe::highlight(t-probe) { background-color: rgb(1, 2, 3); }', 0);
  root.append(outer);
  try {
    return doc.defaultView.getComputedStyle(inner, '::highlight(t-probe)').backgroundColor === 'rgb(1, 2, 3)';
  } finally {
    outer.remove();
    sheet.deleteRule(0);
  }
}

// How a style is drawn over highlights: the highlight's properties (key '' when it needs
// none) and the classes of the element it needs ('' when none). Lines, hidden text and dim
// text without a background are drawn by the highlight; bold, italic, blink and dim over a
// background, which a highlight cannot draw as the class does, keep an element. `own`: the
// foreground colour when it is all the highlight would draw ('' otherwise), which a run drawn
// in elements of its own can carry on them instead.
const LINE_NAMES = { 't-u': 'underline', 't-s': 'line-through', 't-o': 'overline' };
const DIM = 58; // percent, the opacity of .t-d
const tints = new WeakMap();
function tint(style) {
  let t = tints.get(style);
  if (t !== undefined) return t;
  const lk = lookOf(style);
  const has = (c) => lk.classes.includes(c);
  const dim = has('t-d') && !lk.bg;
  let fg = lk.fg;
  if (has('t-h')) fg = 'transparent';
  else if (dim) fg = `color-mix(in srgb, ${fg || 'var(--tfg)'} ${DIM}%, transparent)`;
  const lines = lk.classes.filter((c) => LINE_NAMES[c]).map((c) => LINE_NAMES[c]).join(' ');
  const ul = lines ? lk.ul : '';
  const classes = lk.classes.filter((c) => !LINE_NAMES[c] && c !== 't-h' && !(c === 't-d' && dim)).join(' ');
  t = { key: fg || lk.bg || lines ? `${fg}|${lk.bg}|${lines}|${ul}` : '', fg, bg: lk.bg, lines, ul, classes, own: fg && !lk.bg && !lines ? fg : '' };
  tints.set(style, t);
  return t;
}

// Ranges of highlights no longer on the page (a screen dropped without clearing) go, in a
// later task: a redraw takes screens off the page and puts them back within one task.
function sweepSoon(p) {
  if (p.sweep) return;
  p.sweep = p.win.setTimeout(() => {
    p.sweep = 0;
    for (const s of p.slots) {
      for (const r of [...s.hl]) {
        if (r.startContainer.isConnected) continue;
        s.hl.delete(r);
        p.swept++;
      }
      if (s.hl.size === 0 && !s.free) {
        s.free = true;
        p.free.push(s);
      }
    }
  }, SWEEP_DELAY_MS);
}

function slotFor(p, t) {
  let s = p.byKey.get(t.key);
  if (s) {
    s.free = false;
    return s;
  }
  if (p.slots.length < HL_MAX) {
    const name = `t-c${p.slots.length}`;
    const i = p.sheet.insertRule(`${p.scope}::highlight(${name}) {}`, p.sheet.cssRules.length);
    s = { key: '', hl: new p.win.Highlight(), rule: p.sheet.cssRules[i], free: false };
    p.win.CSS.highlights.set(name, s.hl);
    p.slots.push(s);
  } else {
    s = takeFree(p);
    if (!s) {
      sweepSoon(p);
      return null;
    }
    p.byKey.delete(s.key);
  }
  s.key = t.key;
  p.byKey.set(t.key, s);
  const st = s.rule.style;
  for (const [name, v] of [['color', t.fg], ['background-color', t.bg], ['text-decoration-line', t.lines], ['text-decoration-color', t.ul]]) {
    if (v) st.setProperty(name, v);
    else st.removeProperty(name);
  }
  return s;
}

function takeFree(p) {
  while (p.free.length) {
    const s = p.free.pop();
    const ok = s.free && s.hl.size === 0;
    s.free = false; // taken, or in use again since it was put here
    if (ok) return s;
  }
  return null;
}

// Removes ranges of a drawing from their highlights.
function drop(p, got) {
  for (let i = 0; i < got.length; i += GOT) unmark(p, got[i], got[i + 1]);
}

// What each painted line element holds: its children (key, node, its text nodes and their
// texts), its highlight marks (slot, first text, offset, last text, offset) and their ranges
// (GOT entries, below).
const drawn = new WeakMap();

// Drops what a line element's painting holds on the page; for lines being removed.
export function unpaint(lineEl) {
  const d = drawn.get(lineEl);
  if (!d) return;
  drawn.delete(lineEl);
  const p = pool(lineEl.ownerDocument);
  if (p && d.got.length) drop(p, d.got);
}

// A line's drawing as a plan: items (text node, cell segment, flag element, or a run with its
// colours inline when the browser has no highlights or all are taken), each with a key equal
// for items of the same structure, the texts of its text nodes in document order, and marks.
const TEXT = Object.freeze({ k: 't', key: 't' });
const cellKeys = new Map(); // kind and cells -> the key of a cell segment
const cellKey = (s) => {
  const n = s.cells * 2 + (s.kind === 'w' ? 0 : 1);
  let k = cellKeys.get(n);
  if (k === undefined) {
    k = `w${s.kind}${s.cells}`;
    if (cellKeys.size < TEMPLATES_MAX) cellKeys.set(n, k);
  }
  return k;
};
const inner = (kids) => {
  let k = '';
  for (let i = 0; i < kids.length; i++) k += kids[i].key;
  return k;
};
function plan(p, text) {
  const items = [];
  const texts = [];
  const marks = [];
  let open = -1; // index in texts of the ASCII text node being filled, or -1
  const piece = (s, into, cls = '', fg = '') => {
    texts.push(s.text);
    into.push(s.kind === 'a' ? TEXT : { k: 'w', s, cls, fg, key: cellKey(s) });
  };
  for (const r of runs(text)) {
    const t = r.look && p ? tint(r.style) : null;
    const cellsOnly = r.segs.every((x) => x.kind !== 'a');
    // a bold or italic run of cell segments alone carries its flags on them: flags that come
    // and go leave the segments in place instead of moving them into a run element and out
    // again (an opacity stays on one element, which draws the run as one)
    const flat = !!t?.classes && ON_CELLS.test(t.classes) && cellsOnly;
    // a run in elements of its own (its run element, or cell segments alone) carries a
    // foreground colour on them: a range fewer for the page to mark and draw
    const fg = t?.own && ((t.classes && !flat) || cellsOnly) ? t.own : '';
    const slot = t?.key && !fg ? slotFor(p, t) : null;
    if (r.look && (!p || (t.key && !fg && !slot))) {
      open = -1;
      const kids = [];
      if (r.segs.length === 1 && r.segs[0].kind === 'a') texts.push(r.segs[0].text);
      else for (const s of r.segs) piece(s, kids);
      items.push({ k: 'e', r, kids, key: `e${styleKey(r.style)}(${kids.length ? inner(kids) : 'x'})` });
      continue;
    }
    let box = null;
    if (t?.classes && !flat) {
      open = -1;
      box = { k: 'b', classes: t.classes, fg, kids: [], key: '' };
      items.push(box);
    }
    const into = box ? box.kids : items;
    const at = marks.length;
    if (slot) marks.push(slot, -1, 0, -1, 0);
    for (const s of r.segs) {
      let from = 0;
      if (s.kind === 'a' && !box && open >= 0) {
        from = texts[open].length;
        texts[open] += s.text;
      } else {
        piece(s, into, flat ? t.classes : '', box ? '' : fg);
        open = s.kind === 'a' && !box ? texts.length - 1 : -1;
      }
      if (!slot) continue;
      const i = s.kind === 'a' && open >= 0 ? open : texts.length - 1;
      if (marks[at + 1] < 0) {
        marks[at + 1] = i;
        marks[at + 2] = from;
      }
      marks[at + 3] = i;
      marks[at + 4] = from + s.text.length;
    }
    if (box) box.key = `b${box.classes}(${inner(box.kids)})`;
  }
  return { items, texts, marks };
}

// Builds the nodes of plan items, collecting their text nodes in document order.
function build(doc, items, texts, nodes, out) {
  for (const it of items) {
    if (it.k === 't') {
      const n = doc.createTextNode(texts[nodes.length]);
      nodes.push(n);
      out.push(n);
    } else if (it.k === 'w') {
      const e = segment(doc, it.s, it.cls, it.fg);
      nodes.push(e.firstChild);
      out.push(e);
    } else {
      const e = it.k === 'b'
        ? template(doc, `.${it.classes}`, (t) => {
          t.className = it.classes;
        })
        : element(doc, it.r);
      if (it.fg) e.style.color = it.fg;
      if (it.k === 'e' && !it.kids.length) {
        e.textContent = texts[nodes.length];
        nodes.push(e.firstChild);
      } else {
        const kids = [];
        build(doc, it.kids, texts, nodes, kids);
        e.append(...kids);
      }
      out.push(e);
    }
  }
}

function element(doc, r) {
  const { classes, fg, bg, ul } = r.look;
  return template(doc, styleKey(r.style), (t) => {
    if (classes.length) t.className = classes.join(' ');
    if (fg) t.style.color = fg;
    if (bg) t.style.backgroundColor = bg;
    if (ul) t.style.textDecorationColor = ul;
  });
}

const sameMarks = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// Removes a range from a highlight, freeing the highlight when it is left without ranges.
function unmark(p, s, range) {
  s.hl.delete(range);
  if (s.hl.size === 0 && !s.free) {
    s.free = true;
    p.free.push(s);
  }
}

// The ranges of a line's new marks: a range of the drawing before that spans the same text
// is kept, moving to the new mark's highlight when the colour changed; other ranges are made
// and the ones left over removed. Ranges may have been swept since the line was painted
// (`checked` false): kept ones are then put back where missing. A drawing's ranges are held
// as GOT entries: highlight slot, range, and the range's ends (node, offset, node, offset).
const GOT = 6;
function remark(p, marks, nodes, old, checked) {
  const got = [];
  let k = 0;
  for (let i = 0; i < marks.length; i += 5) {
    const s = marks[i];
    const start = nodes[marks[i + 1]];
    const from = marks[i + 2];
    const end = nodes[marks[i + 3]];
    const to = marks[i + 4];
    const last = Math.min(old.length, k + LOOK * GOT);
    let d = k;
    while (d < last && !(old[d + 2] === start && old[d + 3] === from && old[d + 4] === end && old[d + 5] === to)) d += GOT;
    let range;
    if (d < last) {
      for (; k < d; k += GOT) unmark(p, old[k], old[k + 1]);
      range = old[d + 1];
      if (old[d] !== s) {
        unmark(p, old[d], range);
        s.hl.add(range);
      } else if (!checked) s.hl.add(range);
      k = d + GOT;
    } else {
      range = new p.Range({ startContainer: start, startOffset: from, endContainer: end, endOffset: to });
      s.hl.add(range);
    }
    got.push(s, range, start, from, end, to);
  }
  for (; k < old.length; k += GOT) unmark(p, old[k], old[k + 1]);
  return got;
}

const LOOK = 3; // children looked ahead for one to keep
const weight = (key) => (key === 't' ? 1 : 4); // a text node, or an element to style and lay out

// Paints a line element with a line of terminal text. Plain and colour-only ASCII share one
// text node until an element comes between. Children of the line before are kept, in order,
// where the new drawing has a child of the same structure (only their texts change), and
// unchanged marks keep their ranges.
export function paint(lineEl, text) {
  const doc = lineEl.ownerDocument;
  const p = pool(doc);
  if (p && ++p.painted % SWEEP_EVERY === 0) sweepSoon(p);
  const { items, texts, marks } = plan(p, text);
  const was = drawn.get(lineEl);
  let old = was?.kids ?? [];
  // the line still holds what was drawn (it is changed nowhere else; this only catches a
  // line emptied or filled by other code)
  const n = old.length;
  if (n !== lineEl.childNodes.length || (n && (lineEl.firstChild !== old[0].node || lineEl.lastChild !== old[n - 1].node))) {
    lineEl.replaceChildren();
    old = [];
  }
  const nodes = [];
  const kids = [];
  let j = 0;
  let same = old.length === items.length;
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    let d = j;
    while (d < old.length && d < j + LOOK && old[d].key !== it.key) d++;
    if (d > j && d < old.length && old[d].key === it.key) {
      // the child kept here may come a little later instead: then the items before it are
      // new, when that builds less than what keeping this one removes
      let e = i + 1;
      while (e < items.length && e < i + LOOK && items[e].key !== old[j].key) e++;
      if (e < items.length && items[e].key === old[j].key) {
        let build = 0;
        let lose = 0;
        for (let k = i; k < e; k++) build += weight(items[k].key);
        for (let k = j; k < d; k++) lose += weight(old[k].key);
        if (build < lose) d = old.length;
      }
    }
    if (d < old.length && old[d].key === it.key) {
      if (d !== j) same = false;
      for (; j < d; j++) old[j].node.remove();
      const o = old[j++];
      if (it.k === 'w' && (o.cls || '') !== it.cls) {
        o.node.className = segClass(it.cls);
        o.cls = it.cls;
      }
      if ((o.fg || '') !== (it.fg || '')) {
        o.node.style.color = it.fg || '';
        o.fg = it.fg;
      }
      for (let k = 0; k < o.texts.length; k++) {
        const t = texts[nodes.length];
        if (o.data[k] !== t) { // what the node holds, without reading it back from the page
          o.texts[k].data = t;
          o.data[k] = t;
        }
        nodes.push(o.texts[k]);
      }
      kids.push(o);
    } else {
      same = false;
      const from = nodes.length;
      const out = [];
      build(doc, [it], texts, nodes, out);
      lineEl.insertBefore(out[0], j < old.length ? old[j].node : null);
      kids.push({ key: it.key, node: out[0], texts: nodes.slice(from), data: texts.slice(from, nodes.length), cls: it.cls, fg: it.fg });
    }
  }
  for (; j < old.length; j++) old[j].node.remove();
  const checked = was?.swept === p?.swept;
  let got;
  if (same && was && checked && sameMarks(was.marks, marks)) got = was.got;
  else got = remark(p, marks, nodes, was?.got ?? [], checked);
  for (let i = 0; i < got.length; i += GOT) got[i].free = false;
  drawn.set(lineEl, { kids, marks, got, swept: p?.swept });
}
