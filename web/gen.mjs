// The generation panel: a sentence to the model through the relay (api/gen, streamed), the
// answer merged into the current program under locks and drawn as it arrives; capsules and
// the statement list tune the program by hand without asking the model again.
import {
  useLibrary, library, parseProgram, fmtStmt, programText, merge, evaluate, build, describe, programOf,
  CONSOLE, COLS_WORDS, colsLevel, radiusOf, argsOf, GEN_COMMENT,
} from './blocks.mjs';
import { useThemes, themeNames, themeLabel, themeName } from './themes.mjs';
import { Scrub } from './scrub.mjs';

const PLACEHOLDER = '说一句想要什么样的界面，比如：会话排成两列卡片，Catppuccin Mocha 配色，圆角 16px';
const EXAMPLES = [
  '首页放 Clash 的模式和代理组，下面是在跑的会话',
  '所有 Agent 的会话排成两列卡片，Catppuccin Mocha 配色',
  '只留 Claude 的会话，浅色，圆角 20px',
  '上面 CC Switch 的供应商，下面等我处理的会话，深色',
];
const LABELS = {
  list: '列表', cards: '卡片', auto: '跟随系统', light: '浅色', dark: '深色', rpg: 'RPG', paper: '纸张', neon: '霓虹', candy: '糖果',
  waiting: '等你处理', unread: '新回复', running: '在跑', done: '轮到你', error: '出错', mode: '模式', traffic: '流量', groups: '代理组',
  claude: 'Claude', codex: 'Codex', antigravity: 'Antigravity', claudecode: 'Claude Code', ccswitch: 'CC Switch', clash: 'Clash',
};
const DIFF = { new: '新', updated: '改', tuned: '手改', locked: '锁定没让改' };
const LOCK_PREFIX = '//! 锁定 ';
const STATUS_MS = 200;
const XRAY_FLASH_MS = 2600;
const RETRY_NOTE = '。照签名一行一条写，第一行 root = Home(...)。';
const HOME_VIEW = '控制台';
const label = (v) => (Object.prototype.hasOwnProperty.call(LABELS, v) ? LABELS[v] : String(v));

const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};
const lit = (v) => ({ t: 'lit', v });

// The locks of a view text's lock line.
export function locksOf(text) {
  const line = String(text ?? '').split('\n').find((l) => l.startsWith(LOCK_PREFIX));
  return new Set(line ? line.slice(LOCK_PREFIX.length).split(' ').filter(Boolean) : []);
}

// The events of a server-sent event stream as they arrive.
async function* sse(res) {
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += dec.decode(value, { stream: true });
    let at;
    while ((at = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, at);
      buf = buf.slice(at + 2);
      let event = 'message';
      let data = '';
      for (const l of block.split('\n')) {
        if (l.startsWith('event: ')) event = l.slice(7);
        else if (l.startsWith('data: ')) data += l.slice(6);
      }
      let parsed = data;
      try {
        parsed = JSON.parse(data);
      } catch { /* plain */ }
      yield { event, data: parsed };
    }
  }
}

// The union of the elements' boxes {l, t, r, b} (null when none has one); an element without
// a box of its own (one drawn as its contents) counts by its children's boxes.
export function frameBox(elements) {
  let box = null;
  const add = (e) => {
    const r = e.getBoundingClientRect();
    if (!r.width && !r.height) {
      for (const c of e.children) add(c);
      return;
    }
    box = box
      ? { l: Math.min(box.l, r.left), t: Math.min(box.t, r.top), r: Math.max(box.r, r.right), b: Math.max(box.b, r.bottom) }
      : { l: r.left, t: r.top, r: r.right, b: r.bottom };
  };
  for (const e of elements) add(e);
  return box;
}

export function mountGen(section, api) {
  const st = {
    stmts: new Map(), locks: new Set(), diff: {}, spans: {}, round: 0, ev: null, streaming: false, before: null, selected: '',
  };
  let ready = null;
  const loadLib = () => {
    if (!ready) {
      ready = Promise.all([
        api.themes?.() || fetch('themes.json').then((r) => r.json()).then(useThemes, () => {}),
        fetch('blocks.json').then((r) => r.json()).then(useLibrary),
      ]).catch(() => {});
    }
    return ready;
  };

  // ------------------------------------------------------------ elements
  const card = el('div', 'gen-card');
  const box = el('div', 'gen-prompt');
  box.id = 'gen-prompt';
  const foot = el('div', 'gen-foot');
  foot.append(el('span', 'gen-foot-text', '主题、几列、圆角会变成胶囊：按住横拖直接改界面'));
  const send = el('button', 'gen-send', '↑');
  send.type = 'button';
  send.id = 'gen-send';
  send.setAttribute('aria-label', '生成');
  foot.append(send);
  card.append(box, foot);
  const chips = el('div', 'gen-examples');
  for (const ex of EXAMPLES) {
    const c = el('button', 'gen-example', ex);
    c.type = 'button';
    c.addEventListener('click', () => {
      scrub.text = ex;
      scrub.focus();
    });
    chips.append(c);
  }
  const sw = el('label', 'gen-switch');
  const onCurrent = el('input');
  onCurrent.type = 'checkbox';
  onCurrent.checked = true;
  onCurrent.id = 'gen-current';
  sw.append(onCurrent, document.createTextNode('在当前界面上改（只发改了的语句；不勾就重新写一份）'));
  const bar = el('div', 'gen-bar');
  const undoBtn = el('button', 'gen-undo', '换回这一轮之前的');
  undoBtn.type = 'button';
  undoBtn.hidden = true;
  const xrayBtn = el('button', 'gen-xray-btn', 'X-RAY');
  xrayBtn.type = 'button';
  bar.append(undoBtn, xrayBtn);
  const status = el('div', 'gen-status');
  status.id = 'gen-status';
  const list = el('div', 'gen-list');
  list.id = 'gen-list';
  const saveBar = el('div', 'gen-save');
  saveBar.hidden = true;
  const nameField = el('input');
  nameField.placeholder = '起个名字保存';
  nameField.id = 'gen-name';
  const saveBtn = el('button', 'gen-save-btn', '保存');
  saveBtn.type = 'button';
  saveBar.append(nameField, saveBtn);
  // the status (and an error) right under the prompt, where the user looks after sending
  section.append(card, status, chips, sw, bar, list, saveBar);

  // ------------------------------------------------------------ capsules
  const scales = () => {
    if (!library()) return [];
    return [
      { id: 'theme', levels: themeNames().map((n) => ({ text: themeLabel(n) })) },
      {
        id: 'cols',
        levels: [
          { text: COLS_WORDS[0], alts: [COLS_WORDS[0], '列表', '一列', '单列'] },
          { text: COLS_WORDS[1], alts: [COLS_WORDS[1], '两列', '双列', '二列'] },
          { text: COLS_WORDS[2], alts: [COLS_WORDS[2], '三列'] },
        ],
      },
    ];
  };
  const themeStmt = () => [...st.stmts.values()].filter((s) => s.expr.t === 'call' && s.expr.name === 'Theme').pop()?.name || 'theme';
  const sessionBlocks = () => (st.ev ? st.ev.plan.blocks.filter((b) => b.t === 'sessions') : []);
  // The program value a capsule is bound to, its lock names and the lock that marks it.
  const binding = (t, i, toks = scrub.tokens) => {
    if (!st.ev || !st.stmts.size) return null;
    if (t.kind === 'num') return { value: radiusOf(st.ev.plan), lock: `${themeStmt()}.radius`, locks: [`${themeStmt()}.radius`] };
    if (t.scale === 'theme') {
      return { value: Math.max(0, themeNames().indexOf(st.ev.plan.theme)), lock: `${themeStmt()}.name`, locks: [`${themeStmt()}.name`] };
    }
    const k = toks.slice(0, i).filter((x) => x.scale === 'cols').length;
    const b = sessionBlocks()[k];
    return b ? { value: colsLevel(b), lock: `${b.id}.style`, locks: [`${b.id}.style`, `${b.id}.cols`], block: b.id } : null;
  };
  const syncCaps = () => {
    scrub.tokens.forEach((t, i) => {
      if (t.kind === 'text') return;
      const b = binding(t, i);
      if (!b) return;
      scrub.setToken(i, b.value, st.locks.has(b.lock));
    });
  };
  const hint = (t) => {
    if (t.kind === 'num') return `${t.label || '圆角'}：${t.value}px（内外圆角同心）`;
    if (t.scale === 'theme') return `切换主题：${t.levels[t.level]}（${t.level + 1} / ${t.levels.length}）`;
    return `会话排成${t.levels[t.level]}`;
  };

  const scrub = new Scrub(box, {
    scales,
    placeholder: PLACEHOLDER,
    onSubmit: () => generate(),
    hint,
    onRender: (toks) => {
      toks.forEach((t, i) => {
        if (t.kind === 'text') return;
        const b = binding(t, i, toks);
        if (b && st.locks.has(b.lock) && b.value === (t.kind === 'num' ? t.value : t.level)) t.locked = true;
      });
      for (const cap of box.querySelectorAll('.cap')) cap.classList.toggle('locked', !!toks[Number(cap.dataset.index)]?.locked);
    },
    onScrub: (t, phase, i) => scrubbed(t, phase, i),
  });

  // ------------------------------------------------------------ program
  const kindOf = (ref) => {
    for (const a of api.atoms.values()) if (a.addr.endsWith(`/${ref}`)) return a.kind;
    return null;
  };
  const baseProgram = () => {
    const text = api.editorText();
    const prog = programOf(text);
    if (prog.trim()) return { prog, text };
    if (api.currentName() === HOME_VIEW && !api.isEdited()) return { prog: CONSOLE, text };
    return { prog: '', text };
  };

  const draw = ({ list: redrawList = true, sentence = true } = {}) => {
    st.ev = evaluate(st.stmts);
    const prog = programText(st.stmts);
    const built = build(st.ev.plan, kindOf, prog);
    let text = built.text;
    st.spans = built.spans;
    if (st.locks.size) {
      const lines = text.split('\n');
      const at = lines.indexOf(GEN_COMMENT);
      lines.splice(at + 1, 0, LOCK_PREFIX + [...st.locks].join(' '));
      text = lines.join('\n');
      for (const k of Object.keys(st.spans)) st.spans[k] = st.spans[k].map((n) => n + 1);
    }
    api.putText(text);
    if (redrawList) drawList();
    xray.refresh();
    if (sentence && !st.streaming && !scrub.dragging) keepSentence();
  };
  const keepSentence = (always = false) => {
    if (!always && document.activeElement === box) {
      syncCaps();
      return;
    }
    scrub.text = describe(st.stmts);
    syncCaps();
  };

  const adopt = (text) => {
    const prog = programOf(text);
    st.stmts = prog ? parseProgram(prog).stmts : new Map();
    st.locks = locksOf(text);
    st.diff = {};
    st.round = 0;
    st.ev = st.stmts.size ? evaluate(st.stmts) : null;
    st.spans = {};
    if (st.ev) {
      st.spans = build(st.ev.plan, kindOf, programText(st.stmts)).spans;
      if (st.locks.size) for (const k of Object.keys(st.spans)) st.spans[k] = st.spans[k].map((n) => n + 1);
    }
    drawList();
    xray.refresh();
    const desc = st.stmts.size ? describe(st.stmts) : api.currentName() === HOME_VIEW ? describe(parseProgram(CONSOLE).stmts) : '';
    if (library()) scrub.text = desc;
    if (st.stmts.size) syncCaps();
  };

  // ------------------------------------------------------------ hand tuning
  const shown = () => {
    undoBtn.hidden = st.before === null;
    saveBar.hidden = false;
    if (!nameField.value) nameField.value = '我的界面';
  };
  const ensureProgram = () => {
    if (st.stmts.size) return true;
    const { prog, text } = baseProgram();
    if (!prog) return false;
    st.before = text;
    st.stmts = parseProgram(prog).stmts;
    return true;
  };
  const setArg = (name, i, expr) => {
    const s = st.stmts.get(name);
    if (!s || s.expr.t !== 'call') return;
    const args = [...s.expr.args];
    while (args.length < i) args.push(lit(null));
    args[i] = expr;
    const next = { name, expr: { ...s.expr, args } };
    next.src = fmtStmt(next);
    st.stmts.set(name, next);
    st.diff[name] = 'tuned';
  };
  const ensureTheme = () => {
    const name = themeStmt();
    if (!st.stmts.has(name)) st.stmts.set(name, { name, expr: { t: 'call', name: 'Theme', args: [lit('auto')] }, src: '' });
    return name;
  };

  function scrubbed(t, phase, i) {
    if (phase === 'start') return;
    if (!ensureProgram()) return;
    const t0 = performance.now();
    let locks = [];
    if (t.kind === 'num') {
      const th = ensureTheme();
      setArg(th, 2, lit(t.value));
      locks = [`${th}.radius`];
    } else if (t.scale === 'theme') {
      const th = ensureTheme();
      setArg(th, 0, lit(themeNames()[t.level]));
      locks = [`${th}.name`];
    } else {
      st.ev = evaluate(st.stmts);
      const k = scrub.tokens.slice(0, i).filter((x) => x.scale === 'cols').length;
      const b = sessionBlocks()[k];
      if (!b) return;
      setArg(b.id, 2, lit(t.level === 0 ? 'list' : 'cards'));
      setArg(b.id, 4, t.level === 0 ? lit(null) : lit(t.level + 1));
      locks = [`${b.id}.style`, `${b.id}.cols`];
      xray.focus(b.id);
    }
    if (phase === 'end') for (const l of locks) st.locks.add(l);
    draw({ sentence: false });
    const ms = Math.round(performance.now() - t0);
    setStatus(`${phase === 'end' ? '锁定' : '横拖'} ${t.text}：直接改程序重拼（${ms} ms，不问模型）${phase === 'end' ? '；下一轮模型不会改它' : ''}`);
    shown();
  }

  const tuned = (name, what, t0, opts) => {
    st.diff[name] = 'tuned';
    draw(opts);
    setStatus(`手改 ${name}：${what}（不问模型，${Math.round(performance.now() - t0)} ms）`);
    shown();
  };

  // ------------------------------------------------------------ statement list
  function drawList() {
    const rows = [];
    const used = st.ev ? st.ev.used : [];
    const rootName = used[0];
    const th = themeStmt();
    for (const name of used) {
      const s = st.stmts.get(name);
      if (!s || s.expr.t !== 'call') continue;
      const row = el('div', 'gen-row');
      row.dataset.name = name;
      if (st.selected === name) row.classList.add('selected');
      const head = el('div', 'gen-row-head');
      const d = st.diff[name] || (st.diff[`${name}.held`] ? 'locked' : '');
      if (d) head.append(el('span', `gen-diff gen-diff-${d}`, DIFF[d]));
      const title = el('button', 'gen-row-title', name === rootName ? '首页' : name === th ? '主题' : name);
      title.type = 'button';
      if (st.spans[name]) {
        title.title = '在界面上标出这一块';
        title.addEventListener('click', () => select(name, 'list'));
      }
      head.append(title, el('span', 'gen-row-comp', s.expr.name));
      if (name !== rootName && name !== th) {
        const locked = st.locks.has(name);
        const lock = el('button', 'gen-lock', locked ? '已锁定' : '锁定');
        lock.type = 'button';
        lock.title = '锁定后，下一轮模型不能改它，也不能去掉它';
        lock.addEventListener('click', () => {
          if (st.locks.has(name)) st.locks.delete(name);
          else st.locks.add(name);
          draw();
        });
        const drop = el('button', 'gen-drop', '去掉');
        drop.type = 'button';
        drop.disabled = locked;
        drop.addEventListener('click', () => {
          const t0 = performance.now();
          const root = st.stmts.get(rootName);
          const items = root.expr.args[1] && root.expr.args[1].t === 'list' ? root.expr.args[1].items.filter((e) => !(e.t === 'ref' && e.name === name)) : [];
          setArg(rootName, 1, { t: 'list', items });
          tuned(rootName, `去掉 ${name}`, t0);
        });
        head.append(lock, drop);
      }
      row.append(head);
      const params = el('div', 'gen-params');
      argsOf(s.expr.name).forEach((p, i) => {
        if (p.kind === 'ref[]') return;
        params.append(field(name, s, p, i));
      });
      row.append(params);
      rows.push(row);
    }
    list.replaceChildren(...rows);
  }

  const valueOf = (name, p) => {
    if (!st.ev) return undefined;
    const plan = st.ev.plan;
    if (name === themeStmt() && p.name === 'name') return plan.theme;
    if (name === themeStmt() && p.name === 'radius') return plan.radius ?? undefined;
    if (name === themeStmt() && p.name === 'accent') return plan.accent || undefined;
    if (name === st.ev.used[0] && p.name === 'title') return plan.title || undefined;
    const b = plan.blocks.find((x) => x.id === name);
    return b ? b[p.name] : undefined;
  };

  // A chip that a press moves to the next value and a sideways drag moves one value per step
  // of px; a cancelled drag shows the old value again.
  function dragChip(chip, values, at, stepPx, show, commit) {
    let drag = null;
    chip.style.touchAction = 'none';
    chip.addEventListener('pointerdown', (e) => {
      if (!e.isPrimary) return;
      chip.setPointerCapture?.(e.pointerId);
      drag = { x: e.clientX, moved: false, now: at };
    });
    chip.addEventListener('pointermove', (e) => {
      if (!drag) return;
      const dx = e.clientX - drag.x;
      if (!drag.moved && Math.abs(dx) <= 6) return;
      drag.moved = true;
      const k = Math.min(values.length - 1, Math.max(0, at + Math.trunc(dx / stepPx)));
      if (k === drag.now) return;
      drag.now = k;
      show(values[k]);
      commit(values[k], false);
    });
    const end = (e) => {
      if (!drag) return;
      const d = drag;
      drag = null;
      if (e.type === 'pointercancel') {
        if (d.moved) {
          show(at >= 0 ? values[at] : null);
          commit(at >= 0 ? values[at] : null, false);
        }
        return;
      }
      commit(d.moved ? values[d.now] : values[(at + 1) % values.length], true);
    };
    chip.addEventListener('pointerup', end);
    chip.addEventListener('pointercancel', end);
  }

  function field(name, s, p, i) {
    const f = el('div', 'gen-field');
    if (st.locks.has(`${name}.${p.name}`)) f.classList.add('locked');
    f.append(el('span', 'gen-field-name', p.name));
    const v = valueOf(name, p);
    const change = (expr, what, opts) => {
      const t0 = performance.now();
      setArg(name, i, expr);
      tuned(name, what, t0, opts);
    };
    if (name === themeStmt() && p.name === 'name') {
      const names = themeNames();
      const at = Math.max(0, names.indexOf(v));
      const chip = el('button', 'gen-chip', themeLabel(names[at]));
      chip.type = 'button';
      const pos = el('span', 'gen-pos', `${at + 1} / ${names.length}`);
      dragChip(chip, names, at, 16, (n) => {
        chip.textContent = themeLabel(n);
        pos.textContent = `${names.indexOf(n) + 1} / ${names.length}`;
      }, (n, final) => {
        if (!final) {
          setArg(name, i, lit(n));
          draw({ list: false });
          return;
        }
        change(lit(n), `主题 → ${themeLabel(n)}`);
      });
      f.append(chip, pos);
    } else if (p.kind === 'number') {
      const cols = p.name === 'cols';
      const r = el('input', 'gen-slider');
      r.type = 'range';
      r.min = cols ? '1' : '0';
      r.max = cols ? '3' : '28';
      r.value = String(v ?? (cols ? 2 : 12));
      const out = el('span', 'gen-pos', `${r.value}${cols ? '列' : 'px'}`);
      const set = () => {
        const n = Number(r.value);
        setArg(name, i, lit(n));
        if (cols && s.expr.name === 'Sessions') setArg(name, 2, lit(n === 1 ? 'list' : 'cards'));
        out.textContent = `${n}${cols ? '列' : 'px'}`;
      };
      r.addEventListener('input', () => {
        set();
        draw({ list: false });
      });
      r.addEventListener('change', () => {
        const t0 = performance.now();
        set();
        tuned(name, `${p.name} → ${r.value}`, t0);
      });
      f.append(r, out);
    } else if (p.kind === 'enum') {
      const chip = el('button', 'gen-chip', v === undefined ? '默认' : label(v));
      chip.type = 'button';
      const at = p.values.indexOf(v);
      dragChip(chip, p.values, at, 34, (n) => (chip.textContent = n === null ? '默认' : label(n)), (n, final) => {
        if (!final) {
          setArg(name, i, lit(n));
          draw({ list: false });
          return;
        }
        change(lit(n), `${p.name} → ${label(n)}`);
      });
      f.append(chip);
    } else if (p.kind === 'set') {
      const chosen = Array.isArray(v) ? v : [];
      for (const val of p.values) {
        const chip = el('button', 'gen-chip', label(val));
        chip.type = 'button';
        if (!chosen.length || chosen.includes(val)) chip.classList.add('on');
        chip.addEventListener('click', () => {
          let now = chosen.length ? [...chosen] : [...p.values];
          now = now.includes(val) ? now.filter((x) => x !== val) : [...now, val];
          now = p.values.filter((x) => now.includes(x));
          const none = !now.length || now.length === p.values.length;
          change(none ? lit(null) : { t: 'list', items: now.map(lit) }, `${p.name} → ${none ? '全部' : now.map(label).join('、')}`);
        });
        f.append(chip);
      }
    } else if (p.kind === 'color') {
      const c = el('input', 'gen-color');
      c.type = 'color';
      c.value = /^#[0-9a-f]{6}$/i.test(v || '') ? v : '#007aff';
      c.addEventListener('change', () => change(lit(c.value), `${p.name} → ${c.value}`));
      f.append(c);
    } else {
      const t = el('input', 'gen-text');
      t.value = v ?? '';
      t.placeholder = p.note.split('；')[0];
      t.readOnly = p.name === 'atom';
      t.addEventListener('change', () => change(t.value ? lit(t.value) : lit(null), `${p.name} → ${t.value || '默认'}`));
      f.append(t);
    }
    return f;
  }

  function select(name, from) {
    st.selected = name;
    for (const r of list.querySelectorAll('.gen-row')) r.classList.toggle('selected', r.dataset.name === name);
    scrub.tokens.forEach((t, i) => {
      const cap = box.querySelector(`.cap[data-index="${i}"]`);
      if (cap) cap.classList.toggle('selected', t.scale === 'cols' && binding(t, i)?.block === name);
    });
    if (from === 'list') {
      if (api.isPhone()) api.togglePanel(false);
      const span = st.spans[name];
      const first = span && api.viewRoot().querySelector(`.el-page:not([hidden]) [data-line="${span[0]}"]`);
      if (first) first.scrollIntoView({ block: 'center' });
      xray.focus(name);
    } else {
      api.togglePanel(true);
      api.selectTab('gen');
      list.querySelector(`.gen-row[data-name="${CSS.escape(name)}"]`)?.scrollIntoView({ block: 'center' });
    }
  }

  // ------------------------------------------------------------ X-RAY
  const NO_BIND = new Set(['section', 'card', 'col', 'wrap', 'modes', 'row', 'grid', 'dock', 'nav', 'page', 'ui']);
  // Up to four distinct references of a block's lines in the editor's ui section.
  const bindOf = (name) => {
    const span = st.spans[name];
    const text = api.editorText();
    const at = text.indexOf('=== ui ===\n');
    if (!span || at < 0) return '—';
    const ui = text.slice(at + 11).split('\n');
    const refs = [];
    for (let n = span[0]; n <= span[1]; n++) {
      const m = /^\s*#([\w-]+)(?:\[([^\]]*)\])?/.exec(ui[n - 1] || '');
      if (!m || NO_BIND.has(m[1]) || !m[2]) continue;
      const strip = (r) => r.replace('*/', '');
      let ref;
      if (m[1] === 'link') ref = `→${m[2]}`;
      else if (m[2].includes(',')) ref = `${strip(m[2].split(',')[0])} 等 ${m[2].split(',').length} 个`;
      else ref = m[2].split('|').map(strip).join('|');
      if (!refs.includes(ref)) refs.push(ref);
      if (refs.length === 4) break;
    }
    return refs.length ? refs.join(' · ') : '—';
  };
  const xray = (() => {
    const layer = el('div', 'gen-xray');
    layer.hidden = true;
    const off = el('button', 'gen-xray-off', 'X-RAY · 关');
    off.type = 'button';
    layer.append(off);
    document.body.append(layer);
    let on = false;
    let until = 0;
    let only = null;
    let raf = 0;
    const frames = () => {
      for (const f of layer.querySelectorAll('.gen-frame')) f.remove();
      const root = api.viewRoot();
      const page = root.querySelector('.el-page:not([hidden])');
      if (!page || (!on && performance.now() > until)) {
        layer.hidden = !on;
        return false;
      }
      layer.hidden = false;
      for (const [name, [a, b]] of Object.entries(st.spans)) {
        if (only && !only.includes(name)) continue;
        const lines = [];
        for (const e of page.querySelectorAll('[data-line]')) {
          const n = Number(e.dataset.line);
          if (n >= a && n <= b) lines.push(e);
        }
        const box = frameBox(lines);
        if (!box) continue;
        const f = el('div', 'gen-frame');
        f.dataset.name = name;
        Object.assign(f.style, { left: `${box.l - 4}px`, top: `${box.t - 4}px`, width: `${box.r - box.l + 8}px`, height: `${box.b - box.t + 8}px` });
        const s = st.stmts.get(name);
        const tag = [`${name} · ${s?.expr.name ?? ''}`];
        if (st.diff[name]) tag.push(st.diff[name] === 'tuned' ? '手改' : `DIFF ${DIFF[st.diff[name]]}`);
        if (st.locks.has(name)) tag.push('LOCKED');
        const tagEl = el('span', 'gen-frame-tag', tag.join('  '));
        tagEl.append(el('br'), document.createTextNode(`BIND ${bindOf(name)}`));
        f.append(tagEl);
        f.addEventListener('click', () => select(name, 'phone'));
        layer.append(f);
      }
      return true;
    };
    const loop = () => {
      cancelAnimationFrame(raf);
      const step = () => {
        if (frames()) raf = requestAnimationFrame(step);
      };
      step();
    };
    off.addEventListener('click', () => {
      on = false;
      loop();
    });
    xrayBtn.addEventListener('click', () => {
      on = !on;
      only = null;
      loop();
    });
    return {
      refresh: () => (on || performance.now() < until) && loop(),
      flash: (names) => {
        if (!names.length) return;
        only = names;
        until = performance.now() + XRAY_FLASH_MS;
        loop();
      },
      focus: (name) => {
        only = [name];
        until = performance.now() + XRAY_FLASH_MS;
        loop();
      },
    };
  })();

  // ------------------------------------------------------------ generating
  const setStatus = (t) => (status.textContent = t);

  async function ask(body, onText, onThink, onModel) {
    const res = await fetch('api/gen?stream=1', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${api.token()}` },
      body: JSON.stringify(body),
    });
    if (!res.ok) {
      const text = await res.text();
      let msg = text;
      try {
        const j = JSON.parse(text);
        if (j && typeof j.error === 'string') msg = j.error;
      } catch { /* plain text */ }
      throw new Error(msg || `出错了（${res.status}）`);
    }
    onModel(res.headers.get('X-Gen-Model') || '');
    for await (const { event, data } of sse(res)) {
      if (event === 'think') onThink(Number(data) || 0);
      else if (event === 'text') onText(String(data));
      else if (event === 'error') throw new Error(String(data));
      else if (event === 'done') return data;
    }
    throw new Error('连接断了，没写完');
  }

  async function generate() {
    if (st.streaming) return;
    const prompt = scrub.text.trim();
    if (!prompt) {
      api.toast('先说一句想要什么样的界面', 'failed');
      return;
    }
    await loadLib();
    const { prog, text: beforeText } = onCurrent.checked ? baseProgram() : { prog: '', text: api.editorText() };
    const base = prog ? parseProgram(prog).stmts : new Map();
    // parameters the sentence asks to change
    const asked = new Set();
    const cur = st.stmts.size ? st.stmts : base;
    const saved = st.stmts;
    st.stmts = cur;
    st.ev = cur.size ? evaluate(cur) : null;
    scrub.tokens.forEach((t, i) => {
      if (t.kind === 'text') return;
      const b = binding(t, i);
      if (b && b.value === (t.kind === 'num' ? t.value : t.level)) return;
      if (t.kind === 'num') asked.add(`${themeStmt()}.radius`);
      else if (t.scale === 'theme') asked.add(`${themeStmt()}.name`);
      else if (b) {
        asked.add(`${b.block}.style`);
        asked.add(`${b.block}.cols`);
      }
    });
    st.stmts = saved;
    const locks = new Set();
    const released = [];
    if (prog) {
      for (const l of st.locks) {
        const owner = l.split('.')[0];
        if (!base.has(owner)) continue;
        if (l.includes('.') && asked.has(l)) {
          released.push(l);
          continue;
        }
        locks.add(l);
      }
    } else {
      for (const l of st.locks) if (l.includes('.')) released.push(l);
    }
    const before = beforeText;
    let kept = false;
    send.disabled = true;
    saveBar.hidden = true;
    st.streaming = true;
    let prefix = '';
    let phase = '连接模型';
    let who = '模型';
    let thought = 0;
    let t0 = performance.now();
    let first = 0;
    const tick = () => setStatus(`${prefix}${phase}${thought ? `（想了 ${thought} 字）` : ''}… ${((performance.now() - t0) / 1000).toFixed(1)} 秒`);
    tick();
    const timer = setInterval(tick, STATUS_MS);
    let result = null;
    const tryAdopt = (text, partial) => {
      const parsed = parseProgram(text, partial);
      const m = merge(base, parsed.stmts, locks);
      const ev = evaluate(m.stmts);
      // an answer without a single statement is no answer, even over a base program
      if (!ev.plan.blocks.length || !parsed.stmts.size) return { ok: false, parsed, ev };
      if (!kept) {
        st.before = before;
        kept = true;
      }
      st.stmts = m.stmts;
      st.diff = m.diff;
      st.locks = new Set(locks);
      draw({ sentence: false });
      if (partial && !first) first = performance.now() - t0;
      return { ok: true, parsed, ev };
    };
    const round = async (problem) => {
      let buf = '';
      let lines = 0;
      const body = { prompt, program: prog, locked: prog ? [...locks] : [] };
      if (problem) body.problem = problem;
      const done = await ask(body, (piece) => {
        phase = `${who} 在写`;
        buf += piece;
        const n = buf.split('\n').length - 1;
        if (n > lines) {
          lines = n;
          tryAdopt(buf, true);
        }
      }, (n) => {
        phase = `${who} 在想`;
        thought = n;
      }, (m) => {
        if (m) who = m;
      });
      return { done, got: tryAdopt(String(done && done.text ? done.text : buf), false) };
    };
    const reasonOf = (got) => {
      const parts = got.ev.errors.map((e) => e.msg);
      for (const l of got.parsed.skipped.slice(0, 3)) parts.push(`看不懂：${[...l].slice(0, 60).join('')}`);
      return parts.length ? parts.join('；') : '没有写出程序';
    };
    try {
      let { done, got } = await round('');
      if (!got.ok) {
        const reason = reasonOf(got);
        prefix = '第一次没成，再来：';
        phase = '连接模型';
        thought = 0;
        t0 = performance.now();
        ({ done, got } = await round(reason + RETRY_NOTE));
        if (!got.ok) throw new Error(reasonOf(got));
      }
      result = { done, got };
    } catch (e) {
      clearInterval(timer);
      setStatus(`没成：${e.message}`);
      status.scrollIntoView?.({ block: 'nearest' });
    }
    clearInterval(timer);
    st.streaming = false;
    send.disabled = false;
    if (!result) return;
    st.round++;
    const secs = ((performance.now() - t0) / 1000).toFixed(1);
    const names = (kind) => Object.keys(st.diff).filter((k) => st.diff[k] === kind).map((k) => (k.endsWith('.held') ? `${k.slice(0, -5)} 拖过的参数` : k));
    const changes = [['新', names('new')], ['改', names('updated')], ['锁定没让改', names('locked')]]
      .filter(([, n]) => n.length).map(([w, n]) => `${w} ${n.join(' ')}`).join('，') || '没有变化';
    const model = result.done && result.done.model ? result.done.model : '';
    const firstNote = first ? `，${(first / 1000).toFixed(1)} 秒先出结构` : '';
    const rel = released.length ? `；这句话里提到了 ${released.join(' ')}，这一轮放开了` : '';
    const dropped = result.got.ev.errors.filter((e) => e.code !== 'no-root').length;
    setStatus(`第 ${st.round} 轮 · ${secs} 秒（${model}${firstNote}）：${changes}${rel}${dropped ? `；丢掉 ${dropped} 处写坏的` : ''}。拖胶囊直接调，不用再问模型；满意就起名保存。`);
    shown();
    keepSentence(true);
    if (api.isPhone()) api.togglePanel(false);
    xray.flash(Object.keys(st.diff).filter((k) => st.diff[k] !== 'tuned' && st.spans[k]));
  }

  // ------------------------------------------------------------ undo and save
  undoBtn.addEventListener('click', () => {
    if (st.before === null) return;
    const text = st.before;
    st.before = null;
    api.restoreText(text);
    adopt(text);
    undoBtn.hidden = true;
    saveBar.hidden = true;
    setStatus('换回这一轮之前的了');
  });
  saveBtn.addEventListener('click', async () => {
    const name = nameField.value.trim();
    if (!name) {
      api.toast('先起个名字', 'failed');
      return;
    }
    saveBtn.disabled = true;
    try {
      await api.saveView(name, api.editorText());
      api.toast(`已保存 ${name}`, 'confirmed');
      saveBar.hidden = true;
    } catch (e) {
      api.toast(e.message, 'failed');
    } finally {
      saveBtn.disabled = false;
    }
  });
  send.addEventListener('click', () => generate());

  loadLib().then(() => {
    if (!scrub.text) adopt(api.editorText());
  });
  return { adopt, generate, state: st, scrub };
}

export { themeName };
