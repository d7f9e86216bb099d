// Atom store feeds and the view text format. No page logic here: the page and the
// command-line view checker share this module, so it never touches window or document.

// ---------------------------------------------------------------- atoms

export const KINDS = Object.freeze({
  text: Object.freeze([]),
  list: Object.freeze(['open', 'act']),
  press: Object.freeze(['press']),
  fill: Object.freeze(['set']),
  pick: Object.freeze(['pick']),
  view: Object.freeze(['press_at']),
  term: Object.freeze(['type', 'key']),
});

const isKind = (t) => Object.prototype.hasOwnProperty.call(KINDS, t);

// "name=value name2=value_with_spaces": "_" in a value is a space; later names win.
export function parseAttrs(text) {
  const attrs = Object.create(null);
  if (!text) return attrs;
  for (const w of text.split(' ')) {
    const eq = w.indexOf('=');
    if (eq <= 0) continue;
    attrs[w.slice(0, eq)] = w.slice(eq + 1).replaceAll('_', ' ');
  }
  return attrs;
}

export function makeAtom(addr, kind, value, attrs) {
  const s1 = addr.indexOf('/');
  const s2 = s1 < 0 ? -1 : addr.indexOf('/', s1 + 1);
  return {
    addr,
    device: s1 < 0 ? addr : addr.slice(0, s1),
    app: s1 < 0 ? '' : s2 < 0 ? addr.slice(s1 + 1) : addr.slice(s1 + 1, s2),
    name: s2 < 0 ? '' : addr.slice(s2 + 1),
    kind,
    value,
    attrs,
    items: [],
  };
}

// Applies atom-stream lines to the store; adds every address a head line names to `named`.
function feedLines(store, lines, named) {
  let atom = null; // current atom
  let group = '';
  let holder = null; // atom (value) or item (text) that a continuation line extends
  for (const line of lines) {
    if (line.charCodeAt(0) === 64 /* @ */) {
      const tab = line.indexOf('\t');
      let head = tab < 0 ? line.slice(1) : line.slice(1, tab);
      const attrText = tab < 0 ? '' : line.slice(tab + 1);
      let marker = '';
      const c = head[0];
      if (c === '+' || c === '-' || c === '~') {
        marker = c;
        head = head.slice(1);
      }
      const sp = head.indexOf(' ');
      const addr = sp < 0 ? head : head.slice(0, sp);
      const rest = sp < 0 ? '' : head.slice(sp + 1);
      named.add(addr);
      holder = null;
      if (marker === '-') {
        store.delete(addr);
        atom = null;
      } else if (marker === '~') {
        const old = store.get(addr);
        const idx = rest.trim();
        if (old && /^\d+$/.test(idx)) {
          const i = Number(idx);
          if (i < old.items.length) old.items.length = i;
          atom = old;
          group = old.items.length ? old.items[old.items.length - 1].group : '';
        } else {
          atom = null;
        }
      } else if (marker === '+') {
        atom = store.get(addr) || null;
        group = atom && atom.items.length ? atom.items[atom.items.length - 1].group : '';
      } else {
        const ks = rest.indexOf(' ');
        const kind = ks < 0 ? rest : rest.slice(0, ks);
        const value = ks < 0 ? '' : rest.slice(ks + 1);
        atom = makeAtom(addr, kind, value, parseAttrs(attrText));
        store.set(addr, atom);
        group = '';
        holder = atom;
      }
      continue;
    }
    if (!atom || line === '') continue;
    if (line.charCodeAt(0) === 9 /* tab */) {
      if (holder === atom) atom.value += '\n' + line.slice(1);
      else if (holder) holder.text += '\n' + line.slice(1);
      continue;
    }
    if (line === '#') {
      group = '';
      continue;
    }
    if (line.startsWith('# ')) {
      group = line.slice(2);
      continue;
    }
    const tab = line.indexOf('\t');
    let text = tab < 0 ? line : line.slice(0, tab);
    if (text.charCodeAt(0) === 92 /* \ */) text = text.slice(1);
    const item = { text, group, attrs: parseAttrs(tab < 0 ? '' : line.slice(tab + 1)) };
    atom.items.push(item);
    holder = item;
  }
}

// feed applies atom-stream text (snapshot and events of the event stream, saved
// stream files) and returns every address a head line named.
export function feed(store, text) {
  const named = new Set();
  feedLines(store, text.split('\n'), named);
  return named;
}

// UTF-16 offset of code point index cp in s (s.length when past the end).
function cpOffset(s, cp) {
  let i = 0;
  while (cp > 0 && i < s.length) {
    const c = s.charCodeAt(i);
    i += c >= 0xd800 && c <= 0xdbff && i + 1 < s.length ? 2 : 1;
    cp--;
  }
  return i;
}

export function spliceCodePoints(s, at, del, ins) {
  const a = cpOffset(s, at);
  const b = a + cpOffset(s.slice(a), del);
  return s.slice(0, a) + ins + s.slice(b);
}

const DIGITS = /^\d+$/;

// feed2 applies stream2 text (the snapshot, or complete batches of the live stream).
// ids maps announced frame numbers to addresses; it is owned by the caller.
export function feed2(store, ids, text) {
  const out = { seq: undefined, reset: false, views: false, touched: new Set() };
  let pending = [];
  let held = null;
  const apply = () => {
    if (pending.length) {
      feedLines(store, pending, out.touched);
      pending = [];
    }
  };
  const atomOf = (num) => {
    const addr = ids.get(num);
    return addr === undefined ? null : store.get(addr) || null;
  };
  for (const line of text.split('\n')) {
    if (held) {
      if (line.charCodeAt(0) === 9) {
        held.text += '\n' + line.slice(1);
        continue;
      }
      held = null;
    }
    if (line === '') continue;
    const c = line[0];
    const body = line.slice(1);
    if (c === '.' && (body === '' || DIGITS.test(body))) {
      apply();
      if (body !== '') out.seq = Number(body);
    } else if (c === '$') {
      apply();
      if (DIGITS.test(body)) out.seq = Number(body);
    } else if (line === '!reset') {
      out.reset = true;
    } else if (c === '!') {
      apply();
      const sp = body.indexOf(' ');
      if (sp > 0) ids.set(body.slice(0, sp), body.slice(sp + 1));
    } else if (c === '?') {
      if (line.startsWith('?views')) out.views = true;
    } else if (c === '~') {
      apply();
      const p1 = body.indexOf(' ');
      const p2 = p1 < 0 ? -1 : body.indexOf(' ', p1 + 1);
      if (p2 < 0) continue;
      const p3 = body.indexOf(' ', p2 + 1);
      const at = body.slice(p1 + 1, p2);
      const del = p3 < 0 ? body.slice(p2 + 1) : body.slice(p2 + 1, p3);
      if (!DIGITS.test(at) || !DIGITS.test(del)) continue;
      const atom = atomOf(body.slice(0, p1));
      if (!atom) continue;
      atom.value = spliceCodePoints(atom.value, Number(at), Number(del), p3 < 0 ? '' : body.slice(p3 + 1));
      out.touched.add(atom.addr);
    } else if (c === '>') {
      apply();
      const p1 = body.indexOf(' ');
      if (p1 < 0) continue;
      const p2 = body.indexOf(' ', p1 + 1);
      const idx = p2 < 0 ? body.slice(p1 + 1) : body.slice(p1 + 1, p2);
      const atom = atomOf(body.slice(0, p1));
      if (!atom || !DIGITS.test(idx)) continue;
      const item = atom.items[Number(idx)];
      if (!item) continue;
      item.text += p2 < 0 ? '' : body.slice(p2 + 1);
      out.touched.add(atom.addr);
      held = item;
    } else if (c === '=' && body.length && body.charCodeAt(0) >= 48 && body.charCodeAt(0) <= 57) {
      apply();
      const sp = body.indexOf(' ');
      const atom = atomOf(sp < 0 ? body : body.slice(0, sp));
      if (!atom) continue;
      atom.value = sp < 0 ? '' : body.slice(sp + 1);
      out.touched.add(atom.addr);
    } else if ((c === '+' || c === '-') && DIGITS.test(body)) {
      const addr = ids.get(body);
      if (addr !== undefined) pending.push('@' + c + addr);
    } else if (c === '^' && /^\d+ \d+$/.test(body)) {
      const sp = body.indexOf(' ');
      const addr = ids.get(body.slice(0, sp));
      if (addr !== undefined) pending.push('@~' + addr + ' ' + body.slice(sp + 1));
    } else {
      pending.push(line);
    }
  }
  apply();
  return out;
}

// ---------------------------------------------------------------- view text format

export const STRUCTURE = Object.freeze(['ui', 'page', 'nav', 'card', 'section', 'row', 'col', 'grid', 'wrap', 'dock', 'link']);

export const ELEMENTS = Object.freeze([
  'text', 'title', 'sub', 'meta', 'bubble', 'icon', 'glyph', 'badge', 'chip', 'dot', 'button', 'textarea', 'input',
  'select', 'segment', 'image', 'term', 'item', 'section', 'card', 'nav', 'dock', 'row', 'col', 'grid', 'wrap', 'page',
  'link',
]);

export const VARIANTS = Object.freeze(['right', 'left', 'muted', 'round', 'pill', 'primary', 'danger', 'plain', 'key', 'large', 'meta']);

export const TOKENS = Object.freeze(['accent', 'bg', 'surface', 'ink', 'muted', 'line', 'radius', 'gap', 'font', 'num', 'good', 'warn', 'bad']);

// key -> [style property, numbers get px]
export const PROPS = Object.freeze({
  bg: ['background', false],
  fg: ['color', false],
  radius: ['border-radius', true],
  font: ['font-family', false],
  size: ['font-size', true],
  weight: ['font-weight', false],
  pad: ['padding', true],
  gap: ['gap', true],
  border: ['border', false],
  shadow: ['box-shadow', false],
  align: ['text-align', false],
  width: ['width', false],
  height: ['min-height', true],
  transform: ['text-transform', false],
  spacing: ['letter-spacing', true],
});

export const STATE_ORDER = Object.freeze({
  waiting: 0, blocked: 0, error: 0,
  unread: 1, done: 1,
  running: 2, active: 2,
  idle: 3,
});

// How the client shows the state words of the atom stream where a view gives no label.
export const STATE_TEXT = Object.freeze({
  idle: '空闲', running: '在跑', waiting: '等你', done: '完成', active: '进行中', error: '出错', blocked: '卡住',
  unread: '未读',
});

const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const problem = (part, line, msg) => ({ part, line, msg });

export function problemText(p) {
  return `${p.part} 第 ${p.line} 行：${p.msg}`;
}

const SECTION = /^=== *(ui|components|theme) *=== *$/;

export function splitConfig(text) {
  const out = { ui: '', components: '', theme: '' };
  let cur = 'ui';
  const lines = String(text).split('\n');
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  for (const line of lines) {
    const m = SECTION.exec(line);
    if (m) cur = m[1];
    else out[cur] += line + '\n';
  }
  return out;
}

const isComment = (line) => {
  const t = line.trim();
  return t === '' || t.startsWith('//');
};

const NODE = /^#([\p{L}\p{N}_-]+)(?:\[([^\]]*)\])?(?:@(\S+))?((?:\s+[A-Za-z0-9_-]+=\S+)*)\s*$/u;

function parseNode(text) {
  const m = NODE.exec(text);
  if (!m) return null;
  const opts = Object.create(null);
  for (const w of m[4].trim().split(/\s+/)) {
    if (!w) continue;
    const eq = w.indexOf('=');
    opts[w.slice(0, eq)] = w.slice(eq + 1);
  }
  return { type: m[1], arg: m[2] ?? '', ownScope: m[3], opts };
}

export function parseUI(text, problems) {
  const root = { type: '', children: [], depth: -1, scope: '', implicit: false };
  const stack = [root];
  const lines = String(text).split('\n');
  for (let i = 0; i < lines.length; i++) {
    const raw = lines[i];
    if (isComment(raw)) continue;
    const n = i + 1;
    const indent = raw.length - raw.replace(/^ +/, '').length;
    if (indent % 2) problems.push(problem('ui', n, '缩进必须是 2 个空格的倍数'));
    const depth = Math.floor(indent / 2);
    const trimmed = raw.trim();
    const texts = trimmed.split(' | ');
    const nodes = [];
    for (const t of texts) {
      const p = parseNode(t.trim());
      if (!p) {
        problems.push(problem('ui', n, `看不懂这一行：${t.trim()}`));
        continue;
      }
      nodes.push({ type: p.type, arg: p.arg, scope: p.ownScope, opts: p.opts, children: [], line: n, src: t.trim(), depth });
    }
    if (!nodes.length) continue;
    let node;
    if (texts.length > 1) {
      node = { type: 'row', arg: '', scope: undefined, opts: Object.create(null), children: nodes, line: n, src: trimmed, depth, implicit: true };
    } else {
      node = nodes[0];
    }
    while (stack[stack.length - 1].depth >= depth) stack.pop();
    const parent = stack[stack.length - 1];
    if (parent.implicit) problems.push(problem('ui', n, '用 | 并排的一行下面不能再缩进子节点'));
    if (node.scope === undefined) node.scope = parent.scope;
    if (node.implicit) for (const c of node.children) if (c.scope === undefined) c.scope = node.scope;
    parent.children.push(node);
    stack.push(node);
  }
  return root.children;
}

const ELEM = /^([A-Za-z0-9_-]+)(?:\.([A-Za-z0-9_-]+))?$/;

// Checks "element" or "element.variant"; returns {el, variant} or null after reporting.
function checkElement(shape, part, n, problems) {
  const m = ELEM.exec(shape);
  const el = m ? m[1] : shape.split('.')[0];
  const variant = m ? m[2] : shape.split('.').slice(1).join('.');
  let ok = true;
  if (!ELEMENTS.includes(el)) {
    problems.push(problem(part, n, `没有基础元素 ${el}（可用：${ELEMENTS.join(' ')}）`));
    ok = false;
  }
  if (variant && !VARIANTS.includes(variant)) {
    problems.push(problem(part, n, `没有变体 .${variant}（可用：${VARIANTS.join(' ')}）`));
    ok = false;
  }
  return ok ? { el, variant: variant || '' } : null;
}

function pairs(words, keysToo) {
  const out = [];
  for (const w of words) {
    const eq = w.indexOf('=');
    if (eq <= 0) continue;
    const k = w.slice(0, eq);
    out.push([keysToo ? k.replaceAll('_', ' ') : k, w.slice(eq + 1).replaceAll('_', ' ')]);
  }
  return out;
}

const MAP_LINES = { 'as:': false, 'roles:': true, 'icon:': true, 'label:': true, 'show:': false, 'section:': true };
const TEMPLATE_PART = /^#([A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)?)\[([^\]]*)\]$/;

export function parseComponents(text, problems) {
  const comps = Object.create(null);
  let cur = null;
  const lines = String(text).split('\n');
  for (let i = 0; i < lines.length; i++) {
    const raw = lines[i];
    if (isComment(raw)) continue;
    const n = i + 1;
    const trimmed = raw.trim();
    const words = trimmed.split(/\s+/);
    const first = words[0];
    if (first === 'component' && words.length > 1) {
      const opts = Object.create(null);
      for (const [k, v] of pairs(words.slice(2), false)) opts[k] = v;
      cur = {
        name: words[1], needs: opts.needs, opts, line: n, item: null,
        as: Object.create(null), roles: Object.create(null), icon: Object.create(null),
        label: Object.create(null), show: Object.create(null), section: Object.create(null),
      };
      if (opts.needs !== 'list' && opts.needs !== 'none') {
        problems.push(problem('components', n, `component ${cur.name} 要写 needs=list 或 needs=none`));
      }
      comps[cur.name] = cur;
    } else if (cur && has(MAP_LINES, first)) {
      const key = first.slice(0, -1);
      for (const [k, v] of pairs(words.slice(1), MAP_LINES[first])) {
        if (key === 'as' && !checkElement(v, 'components', n, problems)) continue;
        cur[key][k] = v;
      }
    } else if (cur && first === 'item:') {
      const tpl = trimmed.slice('item:'.length).trim();
      const parts = [];
      for (const part of tpl.split(' | ')) {
        const m = TEMPLATE_PART.exec(part.trim());
        if (!m) {
          problems.push(problem('components', n, `item 模板看不懂：${part.trim()}`));
          continue;
        }
        const el = checkElement(m[1], 'components', n, problems);
        if (el) parts.push({ el: el.el, variant: el.variant, text: m[2] });
      }
      cur.item = parts;
    } else {
      problems.push(problem('components', n, `看不懂这一行：${trimmed}`));
    }
  }
  return comps;
}

// Letters, digits, "#", ".", ",", "%", "(", ")", white space, "+" and "-"; never url(.
const SAFE_VALUE = /^[\p{L}\p{N}#.,%()\s+-]*$/u;
const URL_CALL = /url\s*\(/i;
export const safeValue = (v) => SAFE_VALUE.test(v) && !URL_CALL.test(v);

export function parseTheme(text, comps, problems) {
  const theme = { name: '', tokens: Object.create(null), rules: [], atoms: [] };
  const lines = String(text).split('\n');
  for (let i = 0; i < lines.length; i++) {
    const raw = lines[i];
    if (isComment(raw)) continue;
    const n = i + 1;
    const words = raw.trim().split(/\s+/);
    const first = words[0];
    if (first === 'theme') {
      theme.name = words.slice(1).join(' ');
    } else if (first === 'token') {
      for (const [k, v] of pairs(words.slice(1), false)) {
        if (!TOKENS.includes(k)) {
          problems.push(problem('theme', n, `没有 token ${k}（可用：${TOKENS.join(' ')}）`));
        } else if (!safeValue(v)) {
          problems.push(problem('theme', n, `${k} 的值里有不允许的字符`));
        } else {
          theme.tokens[k] = v;
        }
      }
    } else if (first.startsWith('@')) {
      const setting = { pattern: first.slice(1) };
      for (const [k, v] of pairs(words.slice(1), false)) {
        if (k === 'title' || k === 'label' || k === 'variant' || k === 'placeholder') setting[k] = v;
      }
      theme.atoms.push(setting);
    } else {
      const dot = first.indexOf('.');
      const el = dot < 0 ? first : first.slice(0, dot);
      const variant = dot < 0 ? '' : first.slice(dot + 1);
      if (!ELEMENTS.includes(el) && !has(comps, el)) {
        problems.push(problem('theme', n, `主题规则 ${first} 对不上任何基础元素或组件`));
        continue;
      }
      // a component's box carries its name, never a variant
      const comp = has(comps, el);
      if (comp && variant) {
        problems.push(problem('theme', n, `主题规则 ${first} 什么也对不上：组件 ${el} 没有变体，写 ${el}`));
        continue;
      }
      const props = Object.create(null);
      for (const [k, v] of pairs(words.slice(1), false)) {
        if (!has(PROPS, k) && k !== 'cols') {
          problems.push(problem('theme', n, `没有样式属性 ${k}（可用：${Object.keys(PROPS).join(' ')} cols）`));
        } else if (!safeValue(v)) {
          problems.push(problem('theme', n, `${k} 的值里有不允许的字符`));
        } else {
          props[k] = v;
        }
      }
      theme.rules.push({ el, variant, props, comp });
    }
  }
  return theme;
}

export function parseConfig(text) {
  const problems = [];
  const s = splitConfig(text);
  const ui = parseUI(s.ui, problems);
  const components = parseComponents(s.components, problems);
  const theme = parseTheme(s.theme, components, problems);
  return { ui, components, theme, problems };
}

// ---------------------------------------------------------------- theme to style sheet

const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i;

function hexChannels(v) {
  const m = HEX.exec(v);
  if (!m) return null;
  let h = m[1];
  if (h.length === 3) h = h[0] + h[0] + h[1] + h[1] + h[2] + h[2];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
}

// Class names come from component names, which may hold any character: escape them.
function cssIdent(s) {
  let out = '';
  for (const ch of s) {
    out += /[A-Za-z0-9_-]/.test(ch) ? ch : `\\${ch.codePointAt(0).toString(16)} `;
  }
  return out;
}

const NUMBER = /^-?\d+(?:\.\d+)?$/;
const NUMBERS = /^-?\d+(?:\.\d+)?(?: -?\d+(?:\.\d+)?)*$/;

export function themeCSS(theme) {
  const t = theme.tokens || {};
  const decl = [];
  const mix = (a, pct, b) => `color-mix(in srgb, ${a} ${pct}%, ${b})`;
  if (t.ink) {
    decl.push(['ink2', mix(t.ink, 60, 'transparent')], ['ink3', mix(t.ink, 30, 'transparent')], ['fill', mix(t.ink, 12, 'transparent')]);
  }
  if (t.muted) {
    const i = decl.findIndex((d) => d[0] === 'ink2');
    if (i >= 0) decl[i][1] = t.muted;
    else decl.push(['ink2', t.muted]);
  }
  if (t.bg) decl.push(['material', mix(t.bg, 82, 'transparent')]);
  if (t.surface) decl.push(['surface2', mix(t.surface, 91, t.ink || '#808080')]);
  const ch = t.bg ? hexChannels(t.bg) : null;
  if (ch) {
    const dark = 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2] < 0.4;
    decl.push(['seg-on', dark ? mix(t.surface || t.bg, 72, t.ink || '#ffffff') : t.surface || '#ffffff']);
  }
  for (const k of TOKENS) {
    if (!has(t, k)) continue;
    const v = (k === 'radius' || k === 'gap') && NUMBER.test(t[k]) ? t[k] + 'px' : t[k];
    decl.push([k, v]);
  }
  let css = '';
  if (decl.length) css += `.view{${decl.map(([k, v]) => `--${k}:${v};`).join('')}}\n`;
  for (const r of theme.rules || []) {
    let sel = r.comp ? `.view .c-${cssIdent(r.el)}` : `.view .el-${cssIdent(r.el)}`;
    if (r.variant) sel += `.v-${cssIdent(r.variant)}`;
    const body = [];
    for (const [k, raw] of Object.entries(r.props)) {
      if (k === 'cols') {
        const n = /^\d+$/.test(raw) ? Number(raw) : 2;
        body.push(`grid-template-columns:repeat(${n},1fr)`);
        continue;
      }
      const [prop, px] = PROPS[k];
      let v = raw;
      if (TOKENS.includes(v)) v = `var(--${v})`;
      else if (px && NUMBERS.test(v)) v = v.split(' ').map((x) => x + 'px').join(' ');
      body.push(`${prop}:${v}`);
    }
    css += `${sel}{${body.join(';')}}\n`;
  }
  return css;
}

// ---------------------------------------------------------------- references

export function pattern(ref, scope) {
  const parts = ref.split('/');
  const sp = scope ? scope.split('/') : [];
  const sd = sp.length === 2 ? sp[0] : '{device}';
  const sa = sp.length === 2 ? sp[1] : sp.length === 1 ? sp[0] : '*';
  if (parts.length >= 3) return parts.slice(0, 3);
  if (parts.length === 2) return [sd, parts[0], parts[1]];
  return [sd, sa, parts[0]];
}

const globCache = new Map();
function globRegExp(p) {
  let re = globCache.get(p);
  if (!re) {
    re = new RegExp('^' + p.split('*').map((s) => s.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&')).join('[^/]*') + '$');
    if (globCache.size > 1000) globCache.clear();
    globCache.set(p, re);
  }
  return re;
}

export function resolve(ref, scope, store, vars) {
  vars = vars || {};
  const out = [];
  for (const part of String(ref).split(',')) {
    for (const cand of part.split('|')) {
      const c = cand.trim();
      if (!c) continue;
      let [d, a, n] = pattern(c, scope);
      const follows = d === '{device}';
      if (follows) d = vars.device || '*';
      if (a === '{app}') a = vars.app || '*';
      const full = `${d}/${a}/${n}`;
      let found = [];
      if (!full.includes('*')) {
        // a literal address names at most one atom
        const atom = store.get(full);
        if (atom && atom.app !== '_' && atom.device === d && atom.app === a) found.push(atom);
      } else {
        const re = globRegExp(full);
        for (const atom of store.values()) {
          if (atom.app !== '_' && re.test(atom.addr)) found.push(atom);
        }
      }
      if (follows && !vars.device && found.length) {
        let first = found[0].device;
        for (const x of found) if (x.device < first) first = x.device;
        found = found.filter((x) => x.device === first);
      }
      if (found.length) {
        out.push(...found);
        break;
      }
    }
  }
  return out;
}

export function matchesNode(atom, kind, match) {
  if (!match) return true;
  return atom.kind === kind && (match === 'kind' || match === atom.attrs.role);
}

// ---------------------------------------------------------------- list options

const collator = new Intl.Collator();

const stateList = (v) => (Array.isArray(v) ? v : String(v).split(',')).map((s) => s.replaceAll('_', ' ').trim()).filter(Boolean);

export function mergeItems(atoms, opts = {}) {
  let items = [];
  for (const atom of atoms) {
    atom.items.forEach((it, index) => items.push({ text: it.text, group: it.group, attrs: it.attrs, atom, index }));
  }
  if (opts.merge === 'time') {
    const keys = new Map();
    const last = new Map();
    for (const it of items) {
      const k = it.attrs.at || it.attrs.time || last.get(it.atom) || '';
      last.set(it.atom, k);
      keys.set(it, k);
    }
    items.sort((x, y) => collator.compare(keys.get(x), keys.get(y)));
  } else if (opts.merge === 'recent') {
    const key = (it) => it.attrs.at || it.attrs.time || '';
    items.sort((x, y) => collator.compare(key(y), key(x)));
  } else if (opts.merge === 'device') {
    items.sort((x, y) => (x.atom.device < y.atom.device ? -1 : x.atom.device > y.atom.device ? 1 : 0));
  }
  if (opts.only) {
    const keep = new Set(stateList(opts.only));
    items = items.filter((it) => keep.has(it.attrs.state || 'idle'));
  }
  if (opts.sort === 'state') {
    const order = opts.order ? stateList(opts.order) : null;
    const rank = (it) => {
      const s = it.attrs.state;
      if (!s) return Infinity;
      if (order) {
        const i = order.indexOf(s);
        return i < 0 ? Infinity : i;
      }
      return has(STATE_ORDER, s) ? STATE_ORDER[s] : Infinity;
    };
    const ranks = new Map(items.map((it) => [it, rank(it)]));
    items.sort((x, y) => {
      const a = ranks.get(x);
      const b = ranks.get(y);
      return a === b ? 0 : a < b ? -1 : 1;
    });
  }
  if (opts.tail !== undefined && /^\d+$/.test(String(opts.tail)) && Number(opts.tail) > 0) {
    items = items.slice(-Number(opts.tail));
  }
  return items;
}

// ---------------------------------------------------------------- roles and the checker

export function nodeRole(node, comps) {
  if (STRUCTURE.includes(node.type)) return { structure: node.type };
  if (isKind(node.type)) return { kind: node.type };
  const comp = comps && has(comps, node.type) ? comps[node.type] : null;
  if (comp && comp.needs === 'list') return { kind: 'list', comp };
  if (comp && comp.needs === 'none') return { container: true, comp };
  return null;
}

const EXPECT = /^(?:[+\-~][^=,+\-~][^=,]*|[^+\-~=,][^=,]*=.*)$/;
const MATCH = /^(?:kind|AX[A-Za-z]+)$/;
const ANY = Object.freeze({ device: '*', app: '*' });

const lastPart = (c) => c.slice(c.lastIndexOf('/') + 1);
const candidates = (ref) => ref.split(/[|,]/).map((c) => c.trim()).filter(Boolean);

function walk(nodes, page, fn) {
  for (const node of nodes) {
    const p = node.type === 'page' ? node : page;
    fn(node, p);
    walk(node.children, p, fn);
  }
}

export function check(text, store) {
  const cfg = parseConfig(text);
  const problems = [...cfg.problems];
  const ui = (line, msg) => problems.push(problem('ui', line, msg));
  const pages = new Set();
  let pageCount = 0;
  walk(cfg.ui, null, (node) => {
    if (node.type === 'page') {
      pageCount++;
      pages.add(node.arg);
    }
  });
  const presses = new Map(); // page node -> last path parts of its press candidates
  const fills = [];
  let refs = 0;
  walk(cfg.ui, null, (node, page) => {
    const role = nodeRole(node, cfg.components);
    if (!role) {
      ui(node.line, `不认识 #${node.type}：既不是结构节点、7 种原子，也不是组件样表里的组件`);
      return;
    }
    for (const k of ['goto', 'back']) {
      if (has(node.opts, k) && !pages.has(node.opts[k])) ui(node.line, `${k}=${node.opts[k]}：没有这个页面`);
    }
    if (node.type === 'link' && !pages.has(node.arg)) ui(node.line, `#link[${node.arg}]：没有这个页面`);
    if (has(node.opts, 'arg') && node.type !== 'press') ui(node.line, 'arg= 只能写在 #press 上（按下时一起发出的参数）');
    if (has(node.opts, 'expect')) {
      if (node.type !== 'press') {
        ui(node.line, 'expect= 只能写在 #press 上（set 和 pick 的期望由动作本身决定）');
      } else {
        for (const e of node.opts.expect.split(',')) {
          if (!EXPECT.test(e)) ui(node.line, `expect 看不懂「${e}」：写 +名字（出现）、-名字（消失）、~名字（变了）或 名字=值`);
        }
      }
    }
    if (role.structure || role.container) return;
    if (!node.arg) {
      ui(node.line, `#${node.type} 要写引用哪个原子：#${node.type}[名字]`);
      return;
    }
    refs++;
    if (node.type === 'press') {
      let set = presses.get(page);
      if (!set) presses.set(page, (set = new Set()));
      for (const c of candidates(node.arg)) set.add(lastPart(c));
    }
    if (node.type === 'fill' && has(node.opts, 'submit')) fills.push([node, page]);
    if (!store) return;
    const match = node.opts.match;
    if (match && !MATCH.test(match)) ui(node.line, 'match 需要 kind 或 AX 角色');
    let found = 0;
    for (const c of candidates(node.arg)) {
      for (const atom of resolve(c, node.scope, store, ANY)) {
        if (!matchesNode(atom, role.kind, match)) continue;
        found++;
        if (atom.kind !== role.kind && !(atom.kind === 'pick' && role.kind === 'list')) {
          ui(node.line, `${atom.addr} 是 ${atom.kind}，不能用 #${node.type}（需要 ${role.kind}）`);
        }
      }
    }
    if (!found && !match) ui(node.line, `原子流里没有 ${node.arg}（作用域 ${node.scope || '无'}）`);
  });
  for (const [node, page] of fills) {
    const name = node.opts.submit;
    const set = presses.get(page);
    if (!set || !set.has(lastPart(name))) ui(node.line, `submit=${name}：同一页上没有 #press[${name}]`);
    if (store) {
      for (const atom of resolve(name, node.scope, store, ANY)) {
        if (atom.kind !== 'press') ui(node.line, `submit=${name} 指向的 ${atom.addr} 是 ${atom.kind}，不是 press`);
      }
    }
  }
  if (!pageCount) ui(1, '没有任何 #page');
  if (!refs) ui(1, '没有引用任何原子');
  return problems;
}

// ---------------------------------------------------------------- automatic view

// Reply boxes of the chat vocabulary say what they take instead of their atom name.
export const AUTO_SETTINGS = '@*/draft placeholder=输入要发的话\n@*/questionText placeholder=或自行撰写回复\n';

// A fill that the device takes together with its send (its `submit` attribute) is submitted
// by the press that consumes it, else by the next press after it.
function submitterOf(atom, group, at) {
  if (atom.kind !== 'fill' || !atom.attrs.submit) return null;
  return group.find((a) => a.kind === 'press' && a.attrs.consumes === atom.name) || group.slice(at + 1).find((a) => a.kind === 'press') || null;
}

// The lines of one device's app in the automatic view: each atom in order, consecutive presses
// gathered in one row, a draft submitted with its send.
export function autoGroupLines(group) {
  const lines = [];
  let inWrap = false;
  // the answer to a question card is expected to change the card
  const expects = new Map();
  group.forEach((a, i) => {
    const by = submitterOf(a, group, i);
    if (by && a.attrs.questionID) expects.set(by, ' expect=~question');
  });
  for (const [i, atom] of group.entries()) {
    if (atom.kind === 'press') {
      if (!inWrap) lines.push('      #wrap');
      inWrap = true;
      lines.push(`        #press[${atom.name}]${expects.get(atom) || ''}`);
      continue;
    }
    inWrap = false;
    const by = submitterOf(atom, group, i);
    lines.push(`      #${atom.kind}[${atom.name}]${atom.kind === 'list' ? ' tail=30' : ''}${by ? ` submit=${by.name}` : ''}`);
  }
  return lines;
}

// The store's atoms but the shell's, grouped by "device/app" (atoms in store order), and the
// keys in text order.
export function autoGroups(store) {
  const groups = new Map();
  for (const atom of store.values()) {
    if (atom.app === '_') continue;
    const key = `${atom.device}/${atom.app}`;
    let g = groups.get(key);
    if (!g) groups.set(key, (g = []));
    g.push(atom);
  }
  const keys = [...groups.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return { groups, keys };
}

export function autoView(store) {
  const { groups, keys } = autoGroups(store);
  const lines = ['#ui[全部原子]', '  #page[all]', '    #nav[全部原子]'];
  for (const key of keys) {
    lines.push(`    #card[${key.replace('/', '_·_')}]@${key}`);
    lines.push(...autoGroupLines(groups.get(key)));
  }
  return lines.join('\n') + `\n\n=== components ===\n=== theme ===\ntheme auto\n${AUTO_SETTINGS}`;
}
