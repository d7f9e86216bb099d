// List drawing: grouped lists, grids, conversations with bubbles, time lines and folded
// work steps, swipe actions with hold-to-confirm, and the action sheet.
import { mergeItems, STATE_TEXT } from './dsl.mjs';
import { step, reducedMotion } from './spring.mjs';

const TIME_GAP_MS = 600000;
const DRAG_START_PX = 8;
const RUBBER = 0.05;
const EDGE_START_PX = 8;
const EDGE_GAP_PX = 6;
const MAX_BUTTONS = 4;
const OUTER_BUTTONS = 3;
const SWIPE_SPRING = Object.freeze({ stiffness: 420, damping: 41, mass: 1 });
const SWIPE_KICK = 7.3;
const FRAME_CAP_S = 0.05;
const FIRST_FRAME_S = 1 / 120;
const HOLD_MS = 420;
const ARMED = 0.55;
const DRAIN = 2.2;
const VIBRATE_MS = 10;
const SHEET_CLOSE_MS = 220;
const EARLIER_ROWS = 40; // rows of the atom shown per step beyond the node's tail=
const ICON_GLYPHS = ['↑', '■', '▶', '›', '‹', '＋', '+', '⋯', '✓'];
const MAIN_PARTS = new Set(['text', 'sub', 'title']);

const spaces = (s) => String(s ?? '').replaceAll('_', ' ');
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null && text !== '') e.textContent = text;
  return e;
}

function glyph(text) {
  const g = el('span', 'icon-glyph', text);
  g.setAttribute('aria-hidden', 'true');
  return g;
}

// Words of the atom stream that the default list shows in Chinese (states and speakers).
const DEFAULT_WORDS = Object.freeze({ ...STATE_TEXT, me: '我', them: '对方', step: '步骤' });

export const DEFAULT_LIST = Object.freeze({
  name: '',
  opts: {},
  item: [
    { el: 'icon', variant: '', text: '{state}' },
    { el: 'text', variant: '', text: '{text}' },
    { el: 'badge', variant: '', text: '{state}' },
  ],
  as: {}, roles: {}, icon: { running: '●', active: '●', waiting: '?' }, label: DEFAULT_WORDS, show: {}, section: {},
});

// ---------------------------------------------------------------- times

export function itemTimeMs(attrs) {
  const at = /^(\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2})$/.exec(attrs.at || '');
  if (at) return new Date(+at[1], +at[2] - 1, +at[3], +at[4], +at[5]).getTime();
  const t = /(\d{1,2}):(\d{2})$/.exec(attrs.time || '');
  if (t) return (+t[1] * 60 + +t[2]) * 60000;
  return NaN;
}

// ---------------------------------------------------------------- templates

function fieldValue(name, it, atom) {
  switch (name) {
    case 'text': return it.text;
    case 'group': return it.group;
    case 'state': return it.attrs.state || '';
    case 'time': return it.attrs.time || '';
    case 'src': return `${atom.device} · ${atom.app}`;
    case 'device': return atom.device;
    case 'app': return atom.app;
    case 'on': return atom.kind === 'pick' && it.text === atom.value ? '✓' : '';
    default: return has(it.attrs, name) ? it.attrs[name] : '';
  }
}

// Fills a template text; in a text of several parts ("{group} · {time}") each field's value
// also goes through the component's label: map, as a whole value does (partValue).
export function fillTemplate(text, it, atom, view, label = null) {
  const many = !/^\{[^{}]*\}$/.test(text);
  const value = (f) => {
    const v = f === 'App' ? view.appTitle(atom.app) : fieldValue(f, it, atom);
    return many && label && has(label, v) ? label[v] : v;
  };
  const one = (s) => s.replace(/\{([^{}]*)\}/g, (_, f) => value(f));
  if (text.includes(' · ')) return text.split(' · ').map(one).filter((s) => s !== '').join(' · ');
  return one(text);
}

function partValue(part, it, atom, comp, view) {
  const v = fillTemplate(part.text, it, atom, view, part.el === 'icon' ? null : comp.label);
  if (part.el === 'icon') {
    if (has(comp.icon, v)) return comp.icon[v];
    return /\{[^{}]*\}/.test(part.text) ? '' : v;
  }
  return has(comp.label, v) ? comp.label[v] : v;
}

// ---------------------------------------------------------------- markdown of bubbles

function inline(parent, text) {
  const re = /`([^`]+)`|\*\*((?:[^*]|\*(?!\*))+)\*\*|\[([^\]]*)\]\(([^)]*)\)/g;
  let at = 0;
  let m;
  while ((m = re.exec(text))) {
    if (m.index > at) parent.append(document.createTextNode(text.slice(at, m.index)));
    if (m[1] !== undefined) parent.append(el('code', '', m[1]));
    else if (m[2] !== undefined) {
      const b = el('strong');
      inline(b, m[2]);
      parent.append(b);
    } else parent.append(document.createTextNode(m[3]));
    at = re.lastIndex;
  }
  if (at < text.length) parent.append(document.createTextNode(text.slice(at)));
}

export function markdown(parent, text) {
  const lines = String(text).split('\n');
  let para = null;
  let list = null;
  let listKind = '';
  const end = () => {
    para = null;
    list = null;
    listKind = '';
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (/^\s*```/.test(line)) {
      end();
      const code = [];
      for (i++; i < lines.length && !/^\s*```/.test(lines[i]); i++) code.push(lines[i]);
      const pre = el('pre');
      pre.append(el('code', '', code.join('\n')));
      parent.append(pre);
      continue;
    }
    if (!line.trim()) {
      end();
      continue;
    }
    const h = /^(#{1,6})\s+(.*)$/.exec(line);
    if (h) {
      end();
      const e = el(`h${h[1].length}`);
      inline(e, h[2]);
      parent.append(e);
      continue;
    }
    const li = /^\s*(?:([-*•])|(\d+)[.)])\s+(.*)$/.exec(line);
    if (li) {
      const kind = li[1] ? 'ul' : 'ol';
      para = null;
      if (!list || listKind !== kind) {
        list = el(kind);
        listKind = kind;
        parent.append(list);
      }
      const item = el('li');
      inline(item, li[3]);
      list.append(item);
      continue;
    }
    list = null;
    listKind = '';
    if (!para) {
      para = el('p');
      parent.append(para);
    } else para.append(el('br'));
    inline(para, line);
  }
}

// ---------------------------------------------------------------- drawing a list

// ---------------------------------------------------------------- earlier rows

// What a list of one list atom has before its first shown row: rows of the atom that tail=
// cuts off, then the rows the device keeps in the atom's archive (archive, earlierCount), read
// back page by page, newest first. The slot keeps them while the atom stays the same
// conversation (address and context).
function earlierState(slot, atom) {
  const key = `${atom.addr}\n${atom.attrs.context ?? ''}`;
  if (!slot.earlier || slot.earlier.key !== key) slot.earlier = { key, more: 0, rows: new Map(), busy: false, error: '', read: false };
  return slot.earlier;
}

// The first row index from which every archived row up to `count` is known.
function knownFrom(st, count) {
  let top = count;
  while (top > 0 && st.rows.has(top - 1)) top--;
  return top;
}

// Shows more of what comes before the first shown row, keeping the reading position: the rows
// that were on screen stay where they were.
async function readEarlier(view, slot, atom, cut) {
  const st = earlierState(slot, atom);
  if (st.busy) return;
  const body = view.pageBody(slot.page);
  const keep = () => {
    const before = body ? body.scrollHeight - body.scrollTop : 0;
    view.redraw(slot);
    if (body) body.scrollTop = body.scrollHeight - before;
  };
  if (cut > 0) {
    st.more += EARLIER_ROWS;
    return keep();
  }
  const count = Number(atom.attrs.earlierCount) || 0;
  const before = knownFrom(st, count);
  if (!atom.attrs.archive || before <= 0 || !view.env.fetch) return;
  st.busy = true;
  st.error = '';
  view.redraw(slot);
  try {
    const q = `version=${encodeURIComponent(atom.attrs.archive)}&before=${before}`;
    const page = await view.env.fetch(`api/fetch/${encodeURIComponent(atom.device)}/${encodeURIComponent(atom.app)}/history?${q}`);
    if (earlierState(slot, atom) !== st) return;
    const rows = Array.isArray(page?.items) ? page.items : [];
    const start = Number(page?.start);
    if (!Number.isInteger(start) || start < 0 || start + rows.length !== before) throw new Error('历史范围已变化');
    rows.forEach((r, i) => st.rows.set(start + i, { text: String(r?.text ?? ''), group: String(r?.group ?? ''), attrs: r && typeof r.attrs === 'object' && r.attrs ? r.attrs : {} }));
    st.read = true;
  } catch (e) {
    st.error = String(e?.message ?? e) || '读不到更早的消息';
  } finally {
    st.busy = false;
  }
  keep();
}

// The control above the first row: reads on a tap, and by itself when the page is scrolled up
// to it.
function earlierControl(view, slot, atom, cut, st, more) {
  slot.earlierRead = null;
  if (!more) return st.read ? el('div', 'earlier-end v-muted', '已到对话开头') : null;
  const b = el('button', 'earlier el-button v-plain', st.busy ? '正在读取更早的消息…' : st.error ? `${st.error}（点此重试）` : '更早的消息');
  b.type = 'button';
  b.addEventListener('click', () => !view.inspecting && readEarlier(view, slot, atom, cut));
  const body = view.pageBody(slot.page);
  if (!body) return b;
  if (!st.busy && !st.error) {
    slot.earlierRead = () => {
      if (!b.isConnected || view.inspecting) return;
      if (b.getBoundingClientRect().bottom < body.getBoundingClientRect().top) return;
      slot.earlierRead = null;
      readEarlier(view, slot, atom, cut);
    };
  }
  if (slot.earlierBody !== body) {
    slot.earlierBody = body;
    body.addEventListener('scroll', () => slot.earlierRead?.(), { passive: true });
  }
  return b;
}

export function drawList(view, slot, atoms, comp) {
  comp = comp || DEFAULT_LIST;
  const node = slot.node;
  const one = atoms.length === 1 && atoms[0].kind === 'list' && !node.opts.merge && !node.opts.only && !node.opts.sort ? atoms[0] : null;
  const st = one ? earlierState(slot, one) : null;
  const tail = /^\d+$/.test(String(node.opts.tail ?? '')) && Number(node.opts.tail) > 0 ? Number(node.opts.tail) + (st ? st.more : 0) : node.opts.tail;
  let items = mergeItems(atoms, { merge: node.opts.merge, only: node.opts.only, sort: node.opts.sort, tail, order: comp.opts.order });
  let earlierHead = null;
  if (one) {
    const cut = one.items.length - items.length;
    const count = one.attrs.archive ? Number(one.attrs.earlierCount) || 0 : 0;
    const top = cut > 0 ? count : knownFrom(st, count);
    if (cut <= 0 && top < count) {
      const read = [];
      for (let i = top; i < count; i++) read.push({ ...st.rows.get(i), atom: one, index: -1, earlier: true });
      items = [...read, ...items];
    }
    earlierHead = earlierControl(view, slot, one, cut, st, cut > 0 || top > 0);
  }
  if (!slot.listBox) {
    slot.listBox = el('div', 'el-list');
    slot.steps = new Set();
    slot.expanded = new Set();
  }
  const box = slot.listBox;
  box.className = 'el-list';
  if (comp.name) box.classList.add(`c-${comp.name}`);
  view.mark(box, node, { element: 'list', comp: comp.name || undefined });
  if (comp.opts.layout === 'grid') {
    box.classList.add('as-grid');
    const n = /^\d+$/.test(comp.opts.cols ?? '') && Number(comp.opts.cols) > 0 ? Number(comp.opts.cols) : 2;
    box.style.gridTemplateColumns = `repeat(${n},1fr)`;
  } else box.style.gridTemplateColumns = '';
  const tpl = comp.item || DEFAULT_LIST.item;
  const conv = Object.keys(comp.roles).length > 0 || tpl.some((p) => p.el === 'bubble');
  const groupBy = comp.opts['group-by'];
  const sectioned = !conv && groupBy !== 'none';
  const devices = new Set(atoms.map((a) => a.device));
  const names = new Set(atoms.map((a) => a.name));
  const collapse = new Set(String(comp.opts.collapse || '').split(',').map((s) => s.trim()).filter(Boolean));
  const chips = !!node.opts.src && atoms.length > 1;
  const iconPart = tpl.find((p) => p.el === 'icon');
  const iconColumn = !!iconPart && items.some((it) => partValue(iconPart, it, it.atom, comp, view) !== '');

  const out = [];
  if (!items.length) {
    out.push(el('div', 'empty', spaces(node.opts.empty) || '暂无内容'));
    box.replaceChildren(...out);
    return box;
  }
  if (earlierHead) out.push(earlierHead);

  let group = null;
  let groupRows = 0;
  let countEl = null;
  let prevKey;
  let lastTimed = null;
  let steps = null; // {key, rows, atom, group}
  const closeCount = () => {
    if (countEl) countEl.textContent = String(groupRows);
  };
  const place = (e) => {
    if (group) group.append(e);
    else out.push(e);
  };
  const flushSteps = () => {
    if (!steps) return;
    const s = steps;
    steps = null;
    if (s.rows.length === 1) return place(s.rows[0]);
    const open = slot.steps.has(s.key);
    const head = el('button', 'steps-head', `${s.rows.length} 个步骤 `);
    head.type = 'button';
    head.setAttribute('aria-expanded', open ? 'true' : 'false');
    head.append(glyph('›'));
    head.addEventListener('click', () => {
      if (view.inspecting) return;
      if (slot.steps.has(s.key)) slot.steps.delete(s.key);
      else slot.steps.add(s.key);
      view.redraw(slot);
    });
    place(head);
    if (open) for (const r of s.rows) place(r);
  };

  items.forEach((it, n) => {
    const atom = it.atom;
    const state = it.attrs.state || '';
    let collapsed = false;
    if (!conv) {
      let key = '';
      if (sectioned) {
        if (groupBy === 'device') key = atom.device;
        else if (groupBy === 'state') key = has(comp.section, state) ? comp.section[state] : has(comp.section, '*') ? comp.section['*'] : '';
        else if (node.opts.merge === 'time') key = it.group;
        else {
          const g = comp === DEFAULT_LIST && has(DEFAULT_WORDS, it.group) ? DEFAULT_WORDS[it.group] : it.group;
          key = [devices.size > 1 ? atom.device : '', names.size > 1 ? spaces(atom.name) : '', g].filter(Boolean).join(' · ');
        }
      }
      if (key !== prevKey || n === 0) {
        closeCount();
        countEl = null;
        groupRows = 0;
        if (key) {
          const toggle = groupBy === 'state' && collapse.has(state);
          const head = el(toggle ? 'button' : 'div', 'list-head');
          head.dataset.state = state;
          head.append(el('span', '', key));
          if (comp.opts.count === '1') {
            countEl = el('span', 'count el-badge');
            head.append(countEl);
          }
          if (toggle) {
            head.type = 'button';
            head.classList.add('toggle');
            const open = slot.expanded.has(state);
            head.setAttribute('aria-expanded', open ? 'true' : 'false');
            head.append(glyph('›'));
            head.addEventListener('click', () => {
              if (view.inspecting) return;
              if (slot.expanded.has(state)) slot.expanded.delete(state);
              else slot.expanded.add(state);
              view.redraw(slot);
            });
          }
          out.push(head);
        }
        group = el('div', 'list-group');
        group.dataset.state = state;
        out.push(group);
        prevKey = key;
      }
      collapsed = groupBy === 'state' && collapse.has(state) && !!key && !slot.expanded.has(state);
      if (collapsed) group.hidden = true;
    }

    const side = conv ? (has(comp.roles, it.group) ? comp.roles[it.group] : 'left') : '';
    if (conv) {
      if (steps && (side !== 'muted' || steps.atom !== atom || steps.group !== it.group)) flushSteps();
      if (it.attrs.time && side !== 'muted') {
        const ms = itemTimeMs(it.attrs);
        if (!lastTimed || Number.isNaN(ms) || Number.isNaN(lastTimed.ms) || ms - lastTimed.ms >= TIME_GAP_MS) {
          place(el('div', 'time-line', it.attrs.time));
        }
        lastTimed = { ms };
      }
    }
    const prev = n > 0 ? items[n - 1] : null;
    const cont = conv && side !== 'muted' && !!prev && prev.group === it.group && prev.atom === atom;

    const row = el(conv ? 'div' : 'button', 'el-item');
    if (!conv) row.type = 'button';
    if (side) row.classList.add(`v-${side}`);
    if (cont) row.classList.add('cont');
    row.dataset.state = state;
    row.dataset.addr = atom.addr;
    if (chips) row.append(el('span', 'el-chip', `${atom.device} · ${atom.app}`));
    let main = null;
    let ticked = false; // the template draws the current option's tick itself ({on})
    for (const part of tpl) {
      if (part.el === 'meta' && conv && (cont || side === 'muted')) continue;
      const v = partValue(part, it, atom, comp, view);
      if (v === '' && !(part.el === 'icon' && iconColumn)) continue;
      if (v === '✓') ticked = true;
      const e = el('div', `el-${part.el}`);
      const variant = part.variant || (part.el === 'bubble' ? side : '');
      if (variant) e.classList.add(`v-${variant}`);
      e.dataset.state = state;
      if (part.el === 'bubble' && side !== 'muted') markdown(e, v);
      else if (part.el === 'glyph' && ICON_GLYPHS.includes(v)) e.append(glyph(v));
      else if (part.el === 'icon' && v === '●') e.append(el('span', 'el-dot'));
      else if (v !== '') e.textContent = v;
      if (MAIN_PARTS.has(part.el)) {
        if (!main) {
          main = el('div', 'item-main');
          row.append(main);
        }
        main.append(e);
      } else row.append(e);
    }
    view.mark(row, node, { atom, index: it.earlier ? undefined : it.index, comp: comp.name || undefined, element: tpl.map((p) => p.el).join(' + ') });
    if (atom.kind === 'pick') {
      if (it.text === atom.value) row.classList.add('current');
      if (ticked) row.classList.add('ticked');
      row.addEventListener('click', () => chooseRow(view, atom.addr, it, row));
    } else if (atom.kind === 'list' && !conv && !it.earlier) {
      row.addEventListener('click', () => openItem(view, slot, atom.addr, it, row));
    }

    if (conv && side === 'muted') {
      if (!steps) steps = { key: `${atom.addr}#${it.index}`, rows: [], atom, group: it.group };
      steps.rows.push(row);
    } else if (!conv && it.attrs.acts && atom.kind === 'list' && !it.earlier) {
      place(swipeRow(view, row, it, atom, comp));
    } else place(row);
    groupRows++;
  });
  flushSteps();
  closeCount();
  box.replaceChildren(...out);

  if (comp.opts.scroll === '1' && view.stuck(slot.page)) {
    const body = view.pageBody(slot.page);
    // not when the user scrolled away meanwhile
    if (body) requestAnimationFrame(() => view.stuck(slot.page) && (body.scrollTop = body.scrollHeight));
  }
  return box;
}

// ---------------------------------------------------------------- item presses

export async function openItem(view, slot, addr, it, row) {
  if (view.inspecting || view.busy(row)) return;
  const atom = view.atoms.get(addr) || it.atom;
  if (!view.confirmRisk(atom, it.text)) return;
  const from = view.page;
  const vars = { ...view.vars };
  view.vars = { device: atom.device, app: atom.app };
  const goto = slot.node.opts.goto;
  if (goto) view.go(goto, 'push');
  else view.update();
  const r = await view.act(atom, 'open', String(it.index), row, '', it.text);
  if (r && ['refused', 'failed', 'mismatch'].includes(r.outcome)) {
    view.vars = vars;
    if (goto && view.page === goto) view.back(from);
    else view.update();
  }
}

export async function chooseRow(view, addr, it, row) {
  if (view.inspecting || view.busy(row)) return;
  const atom = view.atoms.get(addr) || it.atom;
  if (it.text === atom.value) return;
  if (!view.confirmRisk(atom, it.text)) return;
  await view.act(atom, 'pick', String(it.index), row, '', it.text);
}

// ---------------------------------------------------------------- swipe rows

const rowKey = (atom, it) => `${atom.addr}\n${it.text}`;

let outsideHooked = false;
function hookOutside() {
  if (outsideHooked) return;
  outsideHooked = true;
  document.addEventListener('pointerdown', (e) => {
    const open = swipeState.row;
    if (open && !open.wrap.contains(e.target)) open.close();
  }, true);
}

export const swipeState = { row: null, key: '' };

function animateTo(s, target, done) {
  cancelAnimationFrame(s.frame);
  s.frame = 0;
  if (reducedMotion()) {
    s.setOffset(target);
    done?.();
    return;
  }
  const st = { value: s.offset, velocity: SWIPE_KICK * (target - s.offset), target };
  let last = 0;
  const tick = (now) => {
    const dt = last ? Math.min(FRAME_CAP_S, (now - last) / 1000) : FIRST_FRAME_S;
    last = now;
    const moving = step(st, dt, SWIPE_SPRING);
    s.setOffset(st.value);
    if (moving) s.frame = requestAnimationFrame(tick);
    else {
      s.frame = 0;
      done?.();
    }
  };
  s.frame = requestAnimationFrame(tick);
}

export function swipeRow(view, row, it, atom, comp) {
  hookOutside();
  const names = it.attrs.acts.split(',').map((s) => s.trim()).filter(Boolean);
  const risky = new Set(String(atom.attrs.confirm || '').split(',').map((s) => s.trim()).filter(Boolean));
  const off = new Set(String(it.attrs.off || '').split(',').map((s) => s.trim()).filter(Boolean));
  const rank = (n) => (risky.has(n) ? 2 : 0) + (off.has(n) ? 0 : 1);
  const acts = names.map((n, i) => ({ n, i })).sort((a, b) => rank(a.n) - rank(b.n) || a.i - b.i).map((x) => x.n);
  const label = (n) => (has(comp.label, n) ? comp.label[n] : spaces(n));

  const wrap = el('div', 'swipe');
  const tray = el('div', 'swipe-tray');
  row.classList.add('swipe-row');
  wrap.append(tray, row);
  const key = rowKey(atom, it);

  const s = {
    wrap, offset: 0, frame: 0, open: false, drag: null, swallow: false,
    width: () => tray.offsetWidth,
    setOffset(x) {
      s.offset = x;
      row.style.transform = x ? `translateX(${x}px)` : '';
      reveal();
    },
    close() {
      if (swipeState.row === s) {
        swipeState.row = null;
        swipeState.key = '';
      }
      s.open = false;
      animateTo(s, 0);
    },
    openUp(jump) {
      if (swipeState.row && swipeState.row !== s) swipeState.row.close();
      swipeState.row = s;
      swipeState.key = key;
      s.open = true;
      if (jump) s.setOffset(-s.width());
      else animateTo(s, -s.width());
    },
  };

  const post = async (name, b) => {
    if (view.inspecting) return;
    s.close();
    swipeState.key = '';
    const a = view.atoms.get(atom.addr) || atom;
    await view.act(a, 'act', `${it.index}:${name}`, b, '', it.text);
  };

  const buttons = [];
  const makeButton = (name) => {
    const b = el('button', 'swipe-btn', label(name));
    b.type = 'button';
    b.inert = true;
    b.dataset.act = name;
    if (off.has(name)) {
      b.disabled = true;
      b.setAttribute('aria-label', `${label(name)}（现在不可用）`);
    } else if (risky.has(name)) {
      b.classList.add('risky');
      b.setAttribute('aria-label', `按住：${label(name)}`);
      const fill = el('span', 'fill');
      b.append(fill);
      holdToFire(view, b, fill, () => post(name, b), () => view.ask(view.atoms.get(atom.addr) || atom, `${label(name)}：${it.text}`));
    } else {
      b.addEventListener('click', (e) => {
        e.stopPropagation();
        if (view.busy(b)) return;
        post(name, b);
      });
    }
    return b;
  };
  let shown = acts;
  if (acts.length > MAX_BUTTONS) {
    shown = acts.slice(-OUTER_BUTTONS);
    const more = el('button', 'swipe-btn swipe-more', '更多');
    more.type = 'button';
    more.inert = true;
    more.setAttribute('aria-label', `更多操作（共 ${acts.length} 个）`);
    more.addEventListener('click', (e) => {
      e.stopPropagation();
      if (view.inspecting) return;
      s.close();
      actionSheet(it.text, acts.map((n) => ({
        label: label(n),
        risky: risky.has(n),
        off: off.has(n),
        run: () => {
          if (risky.has(n) && !view.ask(view.atoms.get(atom.addr) || atom, `${label(n)}：${it.text}`)) return;
          post(n, null);
        },
      })));
    });
    buttons.push(more);
  }
  for (const n of shown) buttons.push(makeButton(n));
  tray.append(...buttons);

  // Buttons are revealed from the outermost inward as the row opens.
  function reveal() {
    let edge = EDGE_START_PX;
    const x = -s.offset;
    for (let i = buttons.length - 1; i >= 0; i--) {
      const b = buttons[i];
      const w = b.offsetWidth;
      const on = x > edge + w / 2;
      b.classList.toggle('on', on);
      b.inert = !on;
      edge += w + EDGE_GAP_PX;
    }
  }

  row.addEventListener('pointerdown', (e) => {
    s.swallow = false; // a new gesture: only its own click may be swallowed
    if (!e.isPrimary || e.button !== 0 || view.inspecting) return;
    cancelAnimationFrame(s.frame);
    s.drag = { x: e.clientX, y: e.clientY, start: s.offset, mode: 'maybe', id: e.pointerId };
    view.hold(true);
  });
  row.addEventListener('pointermove', (e) => {
    const d = s.drag;
    if (!d || e.pointerId !== d.id) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (d.mode === 'maybe') {
      if (Math.abs(dx) > DRAG_START_PX && Math.abs(dx) > Math.abs(dy)) {
        d.mode = 'drag';
        try {
          row.setPointerCapture(e.pointerId);
        } catch { /* pointer already gone */ }
        if (swipeState.row && swipeState.row !== s) swipeState.row.close();
      } else if (Math.abs(dy) > DRAG_START_PX) {
        s.drag = null;
        view.hold(false);
        return;
      } else return;
    }
    const W = s.width();
    let x = d.start + dx;
    if (x > 0) x = x * RUBBER;
    else if (x < -W) x = -W + (x + W) * RUBBER;
    s.setOffset(x);
  });
  const release = (e) => {
    const d = s.drag;
    if (!d || e.pointerId !== d.id) return;
    s.drag = null;
    if (d.mode === 'drag') {
      s.swallow = true;
      if (-s.offset > s.width() / 2) s.openUp(false);
      else s.close();
    }
    setTimeout(() => view.hold(false), 0);
  };
  row.addEventListener('pointerup', release);
  row.addEventListener('pointercancel', release);
  row.addEventListener('click', (e) => {
    if (s.swallow) {
      e.preventDefault();
      e.stopImmediatePropagation();
      s.swallow = false;
    } else if (s.open) {
      e.preventDefault();
      e.stopImmediatePropagation();
      s.close();
    }
  }, true);
  row.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    if (view.inspecting) return;
    if (s.open) s.close();
    else s.openUp(false);
  });

  if (swipeState.key === key) {
    s.open = true;
    swipeState.row = s;
    requestAnimationFrame(() => s.wrap.isConnected && s.setOffset(-s.width()));
  }
  return wrap;
}

// Hold-to-confirm, timed by the clock: frames only paint the fill.
function holdToFire(view, b, fill, fire, askKeyboard) {
  let level = 0; // 0..1 at `since`
  let since = 0;
  let holding = false;
  let timer = 0;
  let frame = 0;
  const now = () => performance.now();
  const current = () => {
    const t = now() - since;
    return holding ? Math.min(1, level + t / HOLD_MS) : Math.max(0, level - (t * DRAIN) / HOLD_MS);
  };
  const paint = () => {
    const f = current();
    fill.style.width = `${f * 100}%`;
    b.classList.toggle('armed', f > ARMED);
    frame = holding || f > 0 ? requestAnimationFrame(paint) : 0;
  };
  const start = (e) => {
    e.stopPropagation();
    if (view.inspecting || holding || view.busy(b)) return;
    level = current();
    since = now();
    holding = true;
    view.hold(true);
    try {
      b.setPointerCapture(e.pointerId);
    } catch { /* pointer already gone */ }
    clearTimeout(timer);
    timer = setTimeout(() => {
      holding = false;
      level = 0;
      since = now();
      fill.style.width = '0%';
      b.classList.remove('armed');
      view.hold(false);
      navigator.vibrate?.(VIBRATE_MS);
      fire();
    }, (1 - level) * HOLD_MS);
    if (!frame) frame = requestAnimationFrame(paint);
  };
  const stop = () => {
    if (!holding) return;
    clearTimeout(timer);
    level = current();
    since = now();
    holding = false;
    setTimeout(() => view.hold(false), 0);
    if (!frame) frame = requestAnimationFrame(paint);
  };
  b.addEventListener('pointerdown', start);
  b.addEventListener('pointerup', stop);
  b.addEventListener('pointercancel', stop);
  b.addEventListener('lostpointercapture', stop);
  b.addEventListener('click', (e) => e.stopPropagation());
  b.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    e.stopPropagation();
    if (view.inspecting || view.busy(b)) return;
    if (askKeyboard()) fire();
  });
}

// ---------------------------------------------------------------- action sheet

export function actionSheet(title, actions) {
  const sheet = el('div', 'action-sheet');
  sheet.setAttribute('role', 'dialog');
  const box = el('div', 'sheet-box');
  const group = el('div', 'sheet-group');
  if (title) group.append(el('div', 'sheet-title', title));
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    if (reducedMotion()) return sheet.remove();
    sheet.classList.add('closing');
    setTimeout(() => sheet.remove(), SHEET_CLOSE_MS);
  };
  for (const a of actions) {
    const b = el('button', 'sheet-row', a.label);
    b.type = 'button';
    if (a.risky) b.classList.add('risky');
    if (a.off) {
      b.disabled = true;
      b.setAttribute('aria-label', `${a.label}（现在不可用）`);
    }
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      if (a.off || closed) return;
      close();
      a.run();
    });
    group.append(b);
  }
  const cancel = el('button', 'sheet-cancel', '取消');
  cancel.type = 'button';
  cancel.addEventListener('click', (e) => {
    e.stopPropagation();
    close();
  });
  box.append(group, cancel);
  sheet.append(box);
  sheet.addEventListener('click', (e) => {
    if (e.target === sheet) close();
  });
  document.body.append(sheet);
  return sheet;
}
