// Generated view programs: one statement per line against the component library of
// blocks.json; parsed (also while streaming), merged under locks, evaluated and built into an
// ordinary view text that keeps the program as "//| " comment lines.
import { themeName, themeNames, themeLabel, themeTokens } from './themes.mjs';

let lib = null;

export function useLibrary(json) {
  lib = json && typeof json === 'object' && json.components ? json : null;
}

export const library = () => lib;

const has = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);

// ---------------------------------------------------------------- signatures

export function typeOf(type) {
  let t = String(type ?? '').trim();
  const optional = t.endsWith('?');
  if (optional) t = t.slice(0, -1);
  const set = /^\((.*)\)\[\]$/.exec(t);
  if (set) return { kind: 'set', values: set[1].split('|'), optional };
  if (t.includes('|')) return { kind: 'enum', values: t.split('|'), optional };
  return { kind: t, values: [], optional };
}

export function argsOf(component) {
  const c = lib && has(lib.components, component) ? lib.components[component] : null;
  if (!c || !Array.isArray(c.args)) return [];
  return c.args.map(([name, type, note]) => ({ name, note: note ?? '', ...typeOf(type) }));
}

// ---------------------------------------------------------------- reading

const NAME = /^[\p{L}_$][\p{L}\p{N}_$]*/u;
const NUMBER = /^-?\d+(?:\.\d+)?/;
const QUOTED = /^"(?:[^"\\]|\\.)*"/;
const PUNCT = '=()[],';

function lex(line) {
  const out = [];
  let i = 0;
  while (i < line.length) {
    const rest = line.slice(i);
    const ws = /^\s+/.exec(rest);
    if (ws) {
      i += ws[0].length;
      continue;
    }
    let m;
    if ((m = QUOTED.exec(rest))) {
      let v;
      try {
        v = JSON.parse(m[0]);
      } catch {
        return null;
      }
      out.push({ t: 'lit', v });
      i += m[0].length;
    } else if (rest[0] === '“') {
      const end = rest.indexOf('”', 1);
      if (end < 0) return null;
      out.push({ t: 'lit', v: rest.slice(1, end) });
      i += end + 1;
    } else if ((m = NUMBER.exec(rest))) {
      out.push({ t: 'lit', v: Number(m[0]) });
      i += m[0].length;
    } else if ((m = NAME.exec(rest))) {
      const w = m[0];
      if (w === 'null' || w === 'true' || w === 'false') out.push({ t: 'lit', v: JSON.parse(w) });
      else out.push({ t: 'name', v: w });
      i += w.length;
    } else if (PUNCT.includes(rest[0])) {
      out.push({ t: 'p', v: rest[0] });
      i++;
    } else {
      return null;
    }
  }
  return out;
}

function parseExpr(toks, at) {
  const tok = toks[at.i];
  if (!tok) return null;
  if (tok.t === 'lit') {
    at.i++;
    return { t: 'lit', v: tok.v };
  }
  if (tok.t === 'p' && tok.v === '[') {
    at.i++;
    const items = parseSeq(toks, at, ']');
    return items && { t: 'list', items };
  }
  if (tok.t === 'name') {
    at.i++;
    const next = toks[at.i];
    if (next && next.t === 'p' && next.v === '(') {
      at.i++;
      const args = parseSeq(toks, at, ')');
      return args && { t: 'call', name: tok.v, args };
    }
    return { t: 'ref', name: tok.v };
  }
  return null;
}

function parseSeq(toks, at, close) {
  const items = [];
  const isClose = () => toks[at.i] && toks[at.i].t === 'p' && toks[at.i].v === close;
  if (isClose()) {
    at.i++;
    return items;
  }
  for (;;) {
    const e = parseExpr(toks, at);
    if (!e) return null;
    items.push(e);
    if (isClose()) {
      at.i++;
      return items;
    }
    const t = toks[at.i];
    if (!t || t.t !== 'p' || t.v !== ',') return null;
    at.i++;
  }
}

function parseStmt(line) {
  const toks = lex(line);
  if (!toks || toks.length < 3 || toks[0].t !== 'name' || toks[1].t !== 'p' || toks[1].v !== '=') return null;
  const at = { i: 2 };
  const expr = parseExpr(toks, at);
  if (!expr || at.i !== toks.length) return null;
  return { name: toks[0].v, expr, src: line };
}

export function parseProgram(text, partial = false) {
  const lines = String(text ?? '').split('\n');
  if (partial) lines.pop();
  const stmts = new Map();
  const skipped = [];
  for (const raw of lines) {
    const line = raw.replace(/^\s*\/\/\|\s?/, '').trim();
    if (!line || line.startsWith('```') || line.startsWith('//')) continue;
    const st = parseStmt(line);
    if (st) stmts.set(st.name, st);
    else skipped.push(line);
  }
  return { stmts, skipped };
}

// ---------------------------------------------------------------- writing

export function fmtExpr(e) {
  if (!e) return 'null';
  if (e.t === 'lit') return JSON.stringify(e.v);
  if (e.t === 'ref') return e.name;
  if (e.t === 'list') return `[${e.items.map(fmtExpr).join(', ')}]`;
  const args = [...e.args];
  while (args.length && isNull(args[args.length - 1])) args.pop();
  return `${e.name}(${args.map(fmtExpr).join(', ')})`;
}

const isNull = (e) => !e || (e.t === 'lit' && e.v === null);

export const fmtStmt = (st) => `${st.name} = ${fmtExpr(st.expr)}`;

export function programText(stmts) {
  const { used } = evaluate(stmts);
  return used.filter((n) => stmts.has(n)).map((n) => fmtStmt(stmts.get(n))).join('\n');
}

// ---------------------------------------------------------------- merging

const blockNames = (st) => {
  const list = st && st.expr.t === 'call' ? st.expr.args[1] : null;
  if (!list) return [];
  if (list.t === 'ref') return [list.name];
  if (list.t !== 'list') return [];
  return list.items.filter((e) => e.t === 'ref').map((e) => e.name);
};

export function merge(base, patch, locks = new Set()) {
  const stmts = new Map(base);
  const diff = {};
  for (const [name, given] of patch) {
    let st = given;
    const old = base.get(name);
    if (locks.has(name) && old) {
      if (fmtStmt(st) !== fmtStmt(old)) diff[name] = 'locked';
      continue;
    }
    if (old && old.expr.t === 'call' && st.expr.t === 'call' && old.expr.name === st.expr.name) {
      const args = [...st.expr.args];
      let held = false;
      argsOf(st.expr.name).forEach((p, i) => {
        if (!locks.has(`${name}.${p.name}`)) return;
        const kept = old.expr.args[i] ?? { t: 'lit', v: null };
        const now = args[i] ?? { t: 'lit', v: null };
        if (fmtExpr(kept) === fmtExpr(now)) return;
        while (args.length < i) args.push({ t: 'lit', v: null });
        args[i] = kept;
        held = true;
      });
      if (held) {
        st = { ...st, expr: { ...st.expr, args } };
        st.src = fmtStmt(st);
        diff[`${name}.held`] = 'locked';
      }
    }
    if (!old) diff[name] = 'new';
    else if (fmtStmt(st) !== fmtStmt(old)) diff[name] = 'updated';
    stmts.set(name, st);
  }
  const oldRoot = base.get('root');
  const newRoot = stmts.get('root');
  if (patch.has('root') && newRoot && newRoot.expr.t === 'call' && oldRoot) {
    const was = blockNames(oldRoot);
    const now = blockNames(newRoot);
    const back = was.map((n, i) => [n, i]).filter(([n]) => locks.has(n) && !now.includes(n));
    if (back.length) {
      const items = newRoot.expr.args[1] && newRoot.expr.args[1].t === 'list' ? [...newRoot.expr.args[1].items] : now.map((n) => ({ t: 'ref', name: n }));
      for (const [n, i] of back) {
        items.splice(Math.min(i, items.length), 0, { t: 'ref', name: n });
        diff[n] = 'locked';
      }
      const args = [...newRoot.expr.args];
      while (args.length < 1) args.push({ t: 'lit', v: null });
      args[1] = { t: 'list', items };
      const st = { name: 'root', expr: { ...newRoot.expr, args } };
      st.src = fmtStmt(st);
      stmts.set('root', st);
    }
  }
  return { stmts, diff };
}

// ---------------------------------------------------------------- evaluation

const BLOCK_TYPES = { Sessions: 'sessions', Clash: 'clash', Providers: 'providers', Apps: 'apps', Text: 'text', List: 'list' };
const lower = (v) => String(v).trim().toLowerCase();

function bindArg(p, e) {
  if (isNull(e)) return undefined;
  switch (p.kind) {
    case 'ref[]':
      if (e.t === 'ref') return [e.name];
      if (e.t === 'list') return e.items.filter((x) => x.t === 'ref').map((x) => x.name);
      return undefined;
    case 'string':
      return e.t === 'lit' && (typeof e.v === 'string' || typeof e.v === 'number') ? String(e.v) : undefined;
    case 'color':
      return e.t === 'lit' && typeof e.v === 'string' && /^#[0-9a-f]{3,8}$/i.test(e.v) ? e.v : undefined;
    case 'number': {
      if (e.t !== 'lit') return undefined;
      const n = typeof e.v === 'number' ? e.v : typeof e.v === 'string' ? parseFloat(e.v) : NaN;
      return Number.isFinite(n) ? n : undefined;
    }
    case 'enum':
      return e.t === 'lit' && typeof e.v === 'string' && p.values.includes(lower(e.v)) ? lower(e.v) : undefined;
    case 'set': {
      let raw;
      if (e.t === 'list') raw = e.items.filter((x) => x.t === 'lit' && x.v !== null).map((x) => String(x.v));
      else if (e.t === 'lit' && typeof e.v === 'string') raw = e.v.split(',');
      else return undefined;
      const out = [];
      for (const v of raw.map(lower)) if (p.values.includes(v) && !out.includes(v)) out.push(v);
      return out.length ? out : undefined;
    }
    default:
      return undefined;
  }
}

export function bind(name, call, problems) {
  const params = argsOf(call.name);
  const values = {};
  const add = (code, msg) => problems.push({ name, code, msg });
  if (call.args.length > params.length) add('excess-args', `${call.name} 只有 ${params.length} 个参数`);
  for (let i = 0; i < params.length; i++) {
    const p = params[i];
    const e = call.args[i];
    let v = bindArg(p, e);
    if (v === undefined && !isNull(e)) add('type-mismatch', `${call.name} 的 ${p.name} 不对，用默认值`);
    if (v === undefined && !p.optional) {
      if (p.kind === 'enum') v = p.values[0];
      else {
        add('missing-required', `${call.name} 缺 ${p.name}，这一块去掉`);
        return null;
      }
    }
    if (v !== undefined) values[p.name] = v;
  }
  return values;
}

export function evaluate(stmts) {
  const errors = [];
  const used = [];
  const plan = { title: '', theme: 'auto', accent: '', radius: null, blocks: [] };
  const rootComp = lib ? lib.root : 'Home';
  const isCall = (st, comp) => st && st.expr.t === 'call' && (!comp || st.expr.name === comp);
  let root = isCall(stmts.get('root'), rootComp) ? stmts.get('root') : null;
  if (!root) {
    const other = [...stmts.values()].find((st) => isCall(st, rootComp));
    if ([...stmts.values()].some((st) => isCall(st))) {
      errors.push({ name: 'root', code: 'no-root', msg: `没有 root = Home(…)${other ? `，用 ${other.name}` : ''}` });
    }
    root = other ?? null;
  }
  if (root) {
    const rv = bind(root.name, root.expr, errors);
    if (rv) {
      used.push(root.name);
      plan.title = rv.title ?? '';
      for (const name of rv.blocks ?? []) {
        const st = stmts.get(name);
        if (!st) {
          errors.push({ name, code: 'missing-ref', msg: `root 里的 ${name} 没有写` });
          continue;
        }
        if (!isCall(st) || !has(BLOCK_TYPES, st.expr.name)) {
          errors.push({ name, code: 'unknown-component', msg: `${name} 不是能放在首页的组件` });
          continue;
        }
        if (used.includes(name)) continue;
        const v = bind(name, st.expr, errors);
        if (!v) continue;
        plan.blocks.push({ t: BLOCK_TYPES[st.expr.name], id: name, comp: st.expr.name, ...v });
        used.push(name);
      }
    }
  }
  const theme = [...stmts.values()].filter((st) => isCall(st, 'Theme')).pop();
  if (theme) {
    const tv = bind(theme.name, theme.expr, errors);
    if (tv) {
      const known = themeName(tv.name);
      if (known) plan.theme = known;
      else errors.push({ name: theme.name, code: 'type-mismatch', msg: `不认得主题 ${tv.name}，用跟随系统` });
      plan.accent = tv.accent ?? '';
      plan.radius = tv.radius ?? null;
      if (!used.includes(theme.name)) used.push(theme.name);
    }
  }
  return { plan, errors, used };
}

// ---------------------------------------------------------------- tables

export const APPS = Object.freeze({
  codex: { title: 'Codex', icon: '◎', tint: 'black' },
  claude: { title: 'Claude', icon: '✳', tint: 'orange' },
  antigravity: { title: 'Antigravity', icon: '▲', tint: 'blue' },
  ccswitch: { title: 'CC_Switch', icon: '⇄', tint: 'green' },
  clash: { title: 'Clash', icon: '◈', tint: 'indigo' },
  term: { title: '终端', icon: '❯', tint: 'gray' },
  files: { title: '文件', icon: '▤', tint: 'blue' },
});
export const AGENTS = Object.freeze(['codex', 'claude', 'claudecode', 'antigravity']);
export const STATE_WORDS = Object.freeze({ waiting: '等你处理', unread: '有新回复', running: '在跑', done: '轮到你', error: '出错' });
const CLASH_PARTS = ['mode', 'traffic', 'groups'];

const COMPONENTS = {
  inbox: {
    def: 'component inbox needs=list group-by=state',
    item: '#icon[{state}] | #text[{text}] | #sub[{App} · {group}] | #meta[{time}] | #glyph[›]',
    maps: [
      ['icon', { waiting: '●', running: '●', unread: '●', done: '●', error: '●' }],
      ['section', { waiting: '等你处理', error: '出错了', unread: '有新回复', done: '轮到你', running: '在跑', idle: '其他', '*': '其他' }],
    ],
  },
  threads: {
    def: 'component threads needs=list',
    item: '#icon[{state}] | #text[{text}] | #meta[{time}] | #glyph[›]',
    maps: [['icon', { running: '●', unread: '●', waiting: '●', error: '●' }]],
  },
  chat: {
    def: 'component chat needs=list scroll=1',
    item: '#bubble[{text}]',
    maps: [['roles', { 我: 'right', 你说: 'right', 'You said': 'right', 'ChatGPT 说': 'left', 'Claude 说': 'left', 'Claude responded': 'left', 'Agent said': 'left', step: 'muted' }]],
  },
  modes: { def: 'component modes needs=none wrap=col', maps: [['label', { rule: '规则', global: '全局', direct: '直连' }]] },
  groups: { def: 'component groups needs=list group-by=none', item: '#text[{text}] | #sub[{now}] | #glyph[›]', maps: [] },
  nodes: { def: 'component nodes needs=list group-by=none', item: '#text[{text}] | #meta[{delay}] | #glyph[{on}]', maps: [] },
  connect: { def: 'component connect needs=list group-by=none', item: '#text[{text}]', maps: [] },
  files: { def: 'component files needs=list use=files', maps: [] },
  panes: {
    def: 'component panes needs=list',
    item: '#icon[{state}] | #text[{text}] | #sub[{path}] | #meta[{time}] | #glyph[›]',
    maps: [['icon', { running: '●' }]],
  },
  providers: {
    def: 'component providers needs=list group-by=none',
    item: '#icon[{state}] | #text[{text}] | #badge[{state}]',
    maps: [['icon', { active: '✓' }], ['label', { active: '使用中' }]],
  },
  rows: { def: 'component rows needs=list', item: '#icon[{state}] | #text[{text}] | #sub[{group}] | #meta[{time}]', maps: [] },
  cards: { def: 'component cards needs=list layout=grid cols=2 group-by=none', item: '#text[{text}] | #sub[{group}] | #meta[{time}]', maps: [] },
};
const TILE_LABELS = { waiting: '等你处理', error: '出错了', unread: '有新回复', done: '轮到你', running: '在跑', idle: '空闲' };
for (const [name, n] of [['tiles', 2], ['tiles1', 1], ['tiles3', 3]]) {
  COMPONENTS[name] = {
    def: `component ${name} needs=list layout=grid cols=${n} group-by=none`,
    item: '#badge[{state}] | #text[{text}] | #sub[{App}] | #meta[{time}]',
    maps: [['label', TILE_LABELS]],
  };
}

const under = (s) => String(s).replace(/ /g, '_');

function componentLines(name) {
  const c = COMPONENTS[name];
  const out = [c.def];
  if (c.item) out.push(`  item: ${c.item}`);
  for (const [key, pairs] of c.maps) {
    out.push(`  ${key}: ${Object.entries(pairs).map(([k, v]) => `${under(k)}=${under(v)}`).join(' ')}`);
  }
  return out;
}

const FIXED_ATOMS = [
  '@claudecode title=Claude_Code', '@ccswitch title=CC_Switch', '@*/earlier label=更早的消息 variant=plain',
  '@codex/新聊天 label=＋_新聊天 variant=pill', '@antigravity/new label=＋_新对话 variant=pill',
  '@codex/draft placeholder=给_Codex_发指令', '@claude/draft placeholder=回复_Claude', '@antigravity/draft placeholder=交给_Antigravity',
  '@*/send label=↑ variant=round', '@*/stop label=■ variant=round', '@codex/继续 label=▶ variant=round', '@*/front variant=pill',
  '@ccswitch/claude_code label=Claude_Code variant=pill', '@ccswitch/claude_desktop label=Claude_桌面版 variant=pill',
  '@ccswitch/codex label=Codex variant=pill', '@ccswitch/gemini label=Gemini variant=pill', '@clash/test label=测速 variant=pill',
  '@term/new label=＋_新终端 variant=pill', '@*/questionText placeholder=或自行撰写回复', '@*/questionSend label=提交 variant=pill',
  '@*/questionSkip label=跳过 variant=pill', '@codex/model variant=pill',
];

export const GEN_COMMENT = '// 生成的界面：下面 //| 开头的是它的程序（组件程序），“在当前界面上改”时交回给模型';

// ---------------------------------------------------------------- building

export function titleWord(s) {
  return [...String(s ?? '').replace(/[\s[\]|#@]+/g, '_').replace(/^_+|_+$/g, '')].slice(0, 40).join('');
}

export const atomRef = (s) => String(s ?? '').replace(/[^\p{L}\p{N}_\-./*+%×÷|,]/gu, '');

function valueList(v, known) {
  const raw = Array.isArray(v) ? v : typeof v === 'string' ? v.split(',') : [];
  const out = [];
  for (const x of raw.map((s) => String(s).trim())) if (known.includes(x) && !out.includes(x)) out.push(x);
  return out;
}

const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));
const indent = (lines, n) => lines.map((l) => ' '.repeat(n) + l);
const providerLines = (pre) => [
  '#wrap',
  ...['claude_code', 'claude_desktop', 'codex', 'gemini'].map((x) => `  #press[${pre}${x}]`),
  '#section[连接方式]',
  `#connect[${pre}modes]`,
  '#section[供应商（点一个切过去）]',
  `#providers[${pre}providers] empty=这一页没有供应商`,
];

export function build(plan, kindOf = () => null, program = '') {
  const home = [];
  const extras = [];
  const pageNames = new Set(['home', 'chat', 'pane', 'nodes']);
  const comps = [];
  const need = { chat: false, pane: false, nodes: false };
  const appPages = new Set();
  const use = (c) => comps.includes(c) || comps.push(c);
  const spans = {};

  const clashLines = (pre, parts) => {
    const out = [];
    if (parts.includes('mode')) {
      use('modes');
      out.push('#modes', `  #pick[${pre}mode]`);
    }
    if (parts.includes('traffic')) out.push('#card[流量]', `  #text[${pre}traffic]`, `  #text[${pre}connections]`);
    if (parts.includes('groups')) {
      use('groups');
      need.nodes = true;
      out.push('#section[代理组]', `#groups[${pre}groups] goto=nodes`);
    }
    return out;
  };

  const appPage = (app) => {
    if (appPages.has(app)) return;
    appPages.add(app);
    pageNames.add(app);
    if (app === 'files') {
      use('files');
      extras.push(['#page[files]', '  #files[*/files/recent] back=home']);
      return;
    }
    const a = APPS[app];
    const nav = [`  #nav[${a.title}] back=home`];
    if (app === 'clash' || app === 'term') nav.push('    #text[status]');
    let body = [];
    const threads = (empty) => {
      use('threads');
      need.chat = true;
      return `#threads[threads] goto=chat empty=${empty}`;
    };
    if (app === 'codex') body = ['#press[front]', '#wrap', '  #press[新聊天] goto=chat', threads('没有会话')];
    else if (app === 'claude') body = ['#press[front]', '#pick[mode]', threads('没有会话')];
    else if (app === 'antigravity') body = ['#press[front]', '#wrap', '  #press[new] goto=chat', threads('没有对话')];
    else if (app === 'ccswitch') {
      use('connect');
      use('providers');
      body = ['#press[front]', ...providerLines('')];
    } else if (app === 'clash') body = clashLines('', CLASH_PARTS);
    else if (app === 'term') {
      use('panes');
      need.pane = true;
      body = ['#wrap', '  #press[new] goto=pane', '#panes[panes] goto=pane empty=没有tmux会话，点“新终端”开一个'];
    }
    extras.push([`#page[${app}]@${app}`, ...nav, ...indent(body, 2)]);
  };

  const freshPage = (base) => {
    let name = base;
    for (let n = 2; pageNames.has(name); n++) name = `${base}_${n}`;
    pageNames.add(name);
    return name;
  };

  for (const b of plan.blocks) {
    const first = home.length;
    const tw = titleWord(b.title);
    if (tw) home.push(`#section[${tw}]`);
    const before = home.length;
    if (b.t === 'sessions') {
      const apps = valueList(b.apps, AGENTS);
      const ref = (apps.length ? apps : AGENTS).map((a) => `*/${a}/threads`).join(',');
      const states = valueList(b.only, Object.keys(STATE_WORDS));
      const cols = clamp(Math.round(b.cols ?? 2), 1, 3);
      const comp = b.style === 'list' ? 'inbox' : cols === 1 ? 'tiles1' : cols === 3 ? 'tiles3' : 'tiles';
      use(comp);
      need.chat = true;
      const empty = !states.length ? '没有会话' : states.length <= 2 ? `现在没有${states.map((s) => STATE_WORDS[s]).join('、')}的会话` : '现在没有需要你看的会话';
      home.push(`#${comp}[${ref}] sort=state${states.length ? ` only=${states.join(',')}` : ''} goto=chat empty=${titleWord(empty)}`);
      if (states.length) {
        use('inbox');
        const page = freshPage('inbox');
        extras.push([`#page[${page}]`, '  #nav[全部会话] back=home', `  #inbox[${ref}] sort=state goto=chat empty=没有会话`]);
        home.push(`#link[${page}] title=全部会话`);
      }
    } else if (b.t === 'clash') {
      const parts = valueList(b.parts, CLASH_PARTS);
      home.push(...clashLines('clash/', parts.length ? parts : CLASH_PARTS));
    } else if (b.t === 'providers') {
      use('connect');
      use('providers');
      home.push(...providerLines('ccswitch/'));
    } else if (b.t === 'apps') {
      const apps = valueList(b.apps, Object.keys(APPS));
      home.push('#col');
      for (const app of apps.length ? apps : Object.keys(APPS)) {
        appPage(app);
        const a = APPS[app];
        home.push(`  #link[${app}] title=${a.title} icon=${a.icon} tint=${a.tint}`);
        if (app === 'clash') home.push('    #text[clash/status]', '    #text[clash/traffic]');
        if (app === 'term') home.push('    #text[term/status]');
        if (app === 'files') home.push('    #text[files/root]');
      }
    } else if (b.t === 'text' || b.t === 'list') {
      const ref = atomRef(b.atom);
      const kind = ref ? kindOf(ref) || b.t : null;
      if (kind === 'list') {
        const comp = b.style === 'cards' ? 'cards' : 'rows';
        use(comp);
        home.push(`#${comp}[${ref}] empty=暂无内容`);
      } else if (kind === 'pick') home.push(`#pick[${ref}]`);
      else if (kind === 'press') home.push('#wrap', `  #press[${ref}]`);
      else if (kind === 'text') home.push('#card', `  #text[${ref}]`);
    }
    if (home.length === before) home.length = first;
    else spans[b.id] = [first, home.length - 1];
  }

  const progLines = String(program ?? '').split('\n').filter((l) => l.trim());
  const ui = [GEN_COMMENT, ...progLines.map((l) => `//| ${l}`)];
  const title = titleWord(plan.title);
  ui.push(`#ui[${title || '我的_Mac'}]`, '  #page[home]', `    #nav[${title || '{device}'}] large=1`);
  const homeAt = ui.length + 1;
  ui.push(...indent(home, 4));
  for (const page of extras) ui.push(...indent(page, 2));
  if (need.chat) {
    use('chat');
    ui.push(
      '  #page[chat]@{device}/{app}', '    #nav[{app}] back=home', '      #text[title]', '    #press[front]', '    #press[earlier]',
      '    #chat[messages] tail=80 empty=还没有消息',
      // a question the app asks: its title, options and reply box, only while it is asked
      '    #text[questionTitle] match=kind', '    #pick[question] match=kind', '    #fill[questionText] match=kind submit=questionSend',
      '    #wrap', '      #press[questionSend] match=kind expect=~question', '      #press[questionSkip] match=kind',
      // the model button opens the model list; the open menu level is the list beside it
      '    #wrap', '      #press[model] match=kind arg=choices', '    #list[list] match=kind',
      '    #dock', '      #fill[draft] submit=send | #press[stop|send|继续]',
    );
  }
  if (need.pane) ui.push('  #page[pane]@term', '    #nav[终端] back=term', '      #text[title]', '    #term[screen*]');
  if (need.nodes) {
    use('nodes');
    ui.push(
      '  #page[nodes]@clash', `    #nav[节点] back=${appPages.has('clash') ? 'clash' : 'home'}`, '      #text[group]',
      '    #wrap', '      #press[test]', '    #nodes[nodes] empty=这个组里没有节点',
    );
  }
  for (const id of Object.keys(spans)) spans[id] = [spans[id][0] + homeAt, spans[id][1] + homeAt];

  const components = comps.flatMap(componentLines);
  const tokens = themeTokens(plan.theme);
  if (/^#[0-9a-f]{3,8}$/i.test(plan.accent || '')) tokens.accent = plan.accent;
  tokens.radius = String(plan.radius != null && Number.isFinite(Number(plan.radius)) ? clamp(Math.round(Number(plan.radius)), 0, 28) : tokens.radius ?? 12);
  const theme = [
    `theme 生成_${String(plan.theme).replace(/[^\p{L}\p{N}]+/gu, '_')}`,
    `token ${Object.entries(tokens).map(([k, v]) => `${k}=${under(v)}`).join(' ')}`,
    ...FIXED_ATOMS,
  ];
  const text = ['=== ui ===', ...ui, '=== components ===', ...components, '=== theme ===', ...theme].join('\n') + '\n';
  return { text, spans };
}

// ---------------------------------------------------------------- describing

export const COLS_WORDS = Object.freeze(['分组列表', '两列卡片', '三列卡片']);

export function colsLevel(b) {
  if (b.style === 'list') return 0;
  return clamp(Math.round(b.cols ?? 2) - 1, 1, 2);
}

export function radiusOf(plan) {
  if (plan.radius != null && Number.isFinite(Number(plan.radius))) return Number(plan.radius);
  const r = Number(themeTokens(plan.theme).radius);
  return Number.isFinite(r) ? r : 12;
}

const APP_NAMES = { claude: 'Claude', codex: 'Codex', antigravity: 'Antigravity', claudecode: 'Claude Code', ccswitch: 'CC Switch', clash: 'Clash', term: '终端', files: '文件' };
const BLOCK_WORDS = { sessions: '会话', clash: 'Clash', providers: '供应商', apps: 'App' };
const PART_WORDS = { mode: '模式', traffic: '流量', groups: '代理组' };

export function describe(stmts) {
  const { plan } = evaluate(stmts);
  if (!plan.blocks.length) return '';
  const phrases = plan.blocks.map((b) => {
    const word = BLOCK_WORDS[b.t];
    const t = b.title && !(word && (b.title.includes(word) || word.includes(b.title))) ? `「${b.title}」` : '';
    if (b.t === 'sessions') {
      const apps = valueList(b.apps, AGENTS);
      const states = valueList(b.only, Object.keys(STATE_WORDS));
      const who = apps.length && apps.length < AGENTS.length ? apps.map((a) => APP_NAMES[a]).join('、') : '全部 Agent';
      const only = states.length ? ` · 只看${states.map((s) => STATE_WORDS[s]).join('、')}` : '';
      return `会话${t}（${who}${only} · ${COLS_WORDS[colsLevel(b)]}）`;
    }
    if (b.t === 'clash') {
      const parts = valueList(b.parts, CLASH_PARTS);
      return `Clash${t}（${(parts.length ? parts : CLASH_PARTS).map((p) => PART_WORDS[p]).join('、')}）`;
    }
    if (b.t === 'providers') return `CC Switch 供应商${t}`;
    if (b.t === 'apps') {
      const apps = valueList(b.apps, Object.keys(APPS));
      return `App 入口${t}${apps.length ? `（${apps.map((a) => APP_NAMES[a]).join('、')}）` : ''}`;
    }
    return `${b.atom ?? ''}${b.title ? `「${b.title}」` : ''}`;
  });
  return `首页${plan.title ? `「${plan.title}」` : ''}：${phrases.join('，')}；${themeLabel(plan.theme)} 配色，圆角 ${radiusOf(plan)}px。`;
}

// ---------------------------------------------------------------- views

export function programOf(text) {
  return String(text ?? '')
    .split('\n')
    .filter((l) => l.startsWith('//| '))
    .map((l) => l.slice(4))
    .join('\n');
}

export const CONSOLE = [
  'root = Home(null, [inbox, apps])',
  'inbox = Sessions(null, ["waiting", "unread", "done", "error", "running"], "list")',
  'apps = Apps(null, "App")',
].join('\n');

export { themeNames };
