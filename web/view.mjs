// The view renderer: draws a view text over the atom store into one element and turns
// presses, inputs, picks and item opens into actions. Lists are drawn by list.mjs.
import { check, parseConfig, themeCSS, resolve, matchesNode, nodeRole, pattern, STATE_TEXT } from './dsl.mjs';
import { keyframes, reducedMotion } from './spring.mjs';
import { drawList, actionSheet } from './list.mjs';

export const OUTCOME = Object.freeze({
  confirmed: '符合预期',
  changed: '界面变了',
  mismatch: '变了，但不符合预期',
  noop: '没有变化',
  unknown: '结果不明',
  refused: '被拒绝',
  failed: '失败',
  ok: '已执行',
  paused: 'Mac 已开启隐私暂停，远控输入已暂停',
  fetched: '已取到',
});
export const STAY = Object.freeze(['refused', 'failed', 'mismatch']);

// The display text of an outcome word; a word the client does not know is never shown raw.
export const outcomeText = (word) => (Object.prototype.hasOwnProperty.call(OUTCOME, word) ? OUTCOME[word] : OUTCOME.unknown);

// A result's detail as shown: without the error words a device puts in front of a refusal
// ("refused：…") and empty when it is only such a word.
const ERROR_WORD = /^(?:refused|moved)(?:\s*[:：]\s*|$)/i;
export function detailText(detail) {
  let d = String(detail ?? '').trim();
  while (ERROR_WORD.test(d)) d = d.replace(ERROR_WORD, '').trim();
  return Object.prototype.hasOwnProperty.call(OUTCOME, d.toLowerCase()) ? '' : d;
}

export const GLYPHS = Object.freeze(['↑', '■', '▶', '›', '‹', '＋', '+', '⋯', '✓']);
// The word a confirmation uses for a button that shows one of these glyphs.
const GLYPH_WORDS = Object.freeze({ '↑': '发送', '■': '停止', '▶': '继续' });
const TINTS = Object.freeze({
  blue: '#007aff', green: '#34c759', orange: '#ff9500', purple: '#af52de', pink: '#ff2d55', indigo: '#5856d6',
  teal: '#30b0c7', brown: '#a2845e', gray: '#8e8e93', red: '#ff3b30', black: '#1c1c1e',
});
const TINT_ORDER = Object.values(TINTS);

const COLLAPSE_PX = 28;
const STUCK_PX = 60;
const PAGE_MOVE_MS = 360;
const HOLD_SAFETY_MS = 5000;
const INPUT_MAX_PX = 140;
const BACK_TITLE_MAX = 6;
const SUBMIT_CHECKS = 20;
const SUBMIT_CHECK_MS = 200;
const ROLL_MS = 220;
const ROLL_EASE = 'cubic-bezier(.2,.9,.25,1)';
const SEG_SPRING = Object.freeze({ stiffness: 380, damping: 28, mass: 1 });
const SEG_CRITICAL = Object.freeze({ stiffness: 380, damping: 2 * Math.sqrt(380), mass: 1 });
const FIT_MIN = 0.4; // a long value shrinks to this share of its font size, then wraps
const UNFITTED_MAX = 4096;

export const spaces = (s) => String(s ?? '').replaceAll('_', ' ');
export const lastPart = (c) => c.slice(c.lastIndexOf('/') + 1);
export const candidates = (ref) => String(ref ?? '').split(/[|,]/).map((c) => c.trim()).filter(Boolean);
const cpLength = (s) => [...s].length;

// Element helper: text only, never markup.
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null && text !== '') e.textContent = text;
  return e;
}

export function glyph(text) {
  const g = el('span', 'icon-glyph', text);
  g.setAttribute('aria-hidden', 'true');
  return g;
}

// "element.variant" of an as: entry.
const elementOf = (s) => {
  if (!s) return null;
  const dot = s.indexOf('.');
  return dot < 0 ? { el: s, variant: '' } : { el: s.slice(0, dot), variant: s.slice(dot + 1) };
};

const globRe = (p) => new RegExp('^' + p.split('*').map((s) => s.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&')).join('[^/]*') + '$');

// The expected effect as posted: "_" in values stands for a space.
export function expectText(expect) {
  if (!expect) return '';
  return expect.split(',').map((e) => {
    const eq = e.indexOf('=');
    return eq < 0 ? e : e.slice(0, eq + 1) + spaces(e.slice(eq + 1));
  }).join(',');
}

function timeOfDay() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

function walkNodes(nodes, fn) {
  for (const n of nodes) {
    fn(n);
    walkNodes(n.children, fn);
  }
}

export class View {
  // Extension modules, registered by themselves when they load (View.register): a component's
  // use= name -> (view, slot) drawer, 'term' -> (view, slot, atom) drawer of a terminal, and
  // 'video' -> {WindowVideo, openVideo}. A name in `modules` (its path from this file) is
  // imported on its first need.
  static ext = Object.create(null);
  static modules = Object.create(null);
  static loads = Object.create(null);
  static openRow = null;
  static openKey = '';
  static holding = false;
  static held = new Set();
  static holdTimer = 0;

  constructor(root, env) {
    this.root = root;
    this.env = env;
    this.atoms = env.atoms;
    this.vars = {};
    this.cfg = null;
    this.css = '';
    this.pages = [];
    this.page = '';
    this.slots = [];
    this.inspecting = false;
    this.last = new Map();
    this.numbers = new Map();
    this.segIndex = new Map();
    this.players = new Map();
    this.waiting = new Set(); // extension modules this view waits for
    this.pageEls = new Map();
    this.marks = new WeakMap();
    this.moving = null;
    this.chosen = ''; // device picked by the user, while nothing is opened
    this.devices = []; // devices that have atoms, in name order
    this.fit = { key: null, cfg: null, device: '', score: 0 };
    this.writes = new Set(); // this page's own writes whose read-back is still to come
    this.waiters = new Set(); // conditions on the store that an action waits for
    root.classList.add('view');
    root.addEventListener('click', (e) => this.pick(e), true);
    this.unfitted = []; // values drawn since the last frame, to fit before it is painted
    this.unfittedMax = UNFITTED_MAX;
    this.fitter = null;
    if (typeof ResizeObserver === 'function') {
      // a new observation of the root reports once the frame is laid out: the values are
      // measured on that layout, and the frame is painted with them fitted
      this.fitter = new ResizeObserver(() => {
        this.fitter.unobserve(root);
        const texts = this.unfitted;
        this.unfitted = [];
        this.unfittedMax = UNFITTED_MAX;
        this.fitTexts(texts);
      });
      let frame = 0;
      new ResizeObserver(() => {
        if (!frame) frame = requestAnimationFrame(() => {
          frame = 0;
          this.fitAll();
        });
      }).observe(root);
    }
  }

  static register(name, value) {
    View.ext[name] = value;
  }

  // Imports the module listed for `name`, once; resolves to what it registered (or null).
  // Null when no module is listed.
  static load(name) {
    if (View.loads[name]) return View.loads[name];
    if (!Object.prototype.hasOwnProperty.call(View.modules, name)) return null;
    View.loads[name] = import(View.modules[name]).then(() => View.ext[name] ?? null, (e) => {
      console.warn(e);
      return null;
    });
    return View.loads[name];
  }

  // The extension registered as `name`, or null; this view redraws once one still to load came.
  need(name) {
    const v = View.ext[name];
    if (v) return v;
    const load = !this.waiting.has(name) && View.load(name);
    if (load) {
      this.waiting.add(name);
      load.then((got) => got && this.update());
    }
    return null;
  }

  // ---------------------------------------------------------------- applying a view

  setConfig(text) {
    const problems = check(text);
    if (problems.length) return problems;
    this.cfg = parseConfig(text);
    this.css = themeCSS(this.cfg.theme);
    this.pages = [];
    walkNodes(this.cfg.ui, (n) => n.type === 'page' && this.pages.push(n));
    if (!this.pages.some((p) => p.arg === this.page)) this.page = this.pages[0]?.arg ?? '';
    this.build();
    return [];
  }

  build() {
    for (const p of this.players.values()) p.close?.();
    this.players.clear();
    const caches = new Map();
    for (const s of this.slots) for (const [k, v] of s.cache) caches.set(k, v);
    this.slots = [];
    this.pageEls.clear();
    this.finishMove();
    const style = document.createElement('style');
    style.textContent = this.css;
    this.root.replaceChildren(style);
    this.pages.forEach((node, i) => {
      const page = el('section', 'el-page');
      page.dataset.page = node.arg;
      page.dataset.line = node.line;
      if (i === 0) page.classList.add('root');
      page.hidden = node.arg !== this.page;
      const body = el('div', 'page-body');
      page.append(body);
      const rec = { node, el: page, body, nav: null, stuck: true };
      page.stick = true;
      this.pageEls.set(node.arg, rec);
      this.mark(page, node, { element: 'page' });
      const ctx = { page: node.arg, scope: node.scope, comp: null, status: '', inNav: false, caches };
      for (const child of node.children) {
        if (child.type === 'page') continue;
        const role = nodeRole(child, this.cfg.components);
        const outside = child.type === 'nav' || child.type === 'dock' || (role?.container && role.comp.opts.wrap === 'dock');
        const e = this.drawNode(child, ctx);
        if (!e) continue;
        if (child.type === 'nav') {
          page.insertBefore(e, page.firstChild);
          rec.nav = e;
        } else if (outside) page.append(e);
        else body.append(e);
      }
      if (!rec.nav && this.env.more) {
        page.classList.add('no-nav');
        page.append(this.drawFloat(node));
      }
      body.addEventListener('scroll', () => {
        rec.nav?.classList.toggle('collapsed', body.scrollTop > COLLAPSE_PX);
        rec.stuck = body.scrollHeight - body.scrollTop - body.clientHeight <= STUCK_PX;
        page.stick = rec.stuck;
      }, { passive: true });
      this.root.append(page);
    });
    this.layout();
  }

  mark(elem, node, extra = {}) {
    if (node) elem.dataset.line = node.line;
    this.marks.set(elem, { line: node?.line, src: node?.src, ...extra });
  }

  drawNode(node, ctx) {
    const role = nodeRole(node, this.cfg.components);
    if (!role) return null;
    if (role.structure || role.container) {
      if (node.type === 'nav') return this.drawNav(node, ctx);
      if (node.type === 'link') return this.drawLink(node, ctx);
      if (node.type === 'ui' || node.type === 'page') return null;
      const kind = role.container ? role.comp.opts.wrap || 'col' : node.type === 'section' ? 'col' : node.type;
      const e = el('div', `el-${kind}`);
      if (role.container) e.classList.add(`c-${role.comp.name}`);
      this.mark(e, node, { element: kind, comp: role.container ? role.comp.name : undefined });
      if (kind === 'grid' || node.type === 'grid') {
        const n = /^\d+$/.test(node.opts.cols ?? '') && Number(node.opts.cols) > 0 ? Number(node.opts.cols) : 2;
        e.style.gridTemplateColumns = `repeat(${n},1fr)`;
      }
      if ((node.type === 'card' || node.type === 'section') && node.arg) e.append(el('div', 'el-section', spaces(node.arg)));
      const inner = role.container ? { ...ctx, comp: role.comp, status: node.opts.status || '', scope: node.scope } : ctx;
      for (const c of node.children) {
        if (c.type === 'page') continue;
        const ce = this.drawNode(c, inner);
        if (ce) e.append(ce);
      }
      return e;
    }
    const host = el('div', `slot slot-${role.kind}`);
    host.dataset.line = node.line;
    const prefix = `${node.line}:`;
    const cache = new Map();
    for (const [k, v] of ctx.caches) if (k.startsWith(prefix)) cache.set(k, v);
    const slot = { view: this, host, node, role, ctx, page: ctx.page, cache, input: null };
    this.slots.push(slot);
    return host;
  }

  drawNav(node, ctx) {
    const nav = el('div', 'el-nav');
    this.mark(nav, node, { element: 'nav' });
    const bar = el('div', 'nav-bar');
    const lead = el('div', 'nav-lead');
    const title = el('div', 'nav-title');
    const trail = el('div', 'nav-trail');
    bar.append(lead, title, trail);
    nav.append(bar);
    if (node.opts.back) {
      const b = el('button', 'nav-back');
      b.type = 'button';
      b.setAttribute('aria-label', '返回');
      let t = this.pageTitle(node.opts.back).replace('{device}', '').trim();
      if (!t || cpLength(t) > BACK_TITLE_MAX) t = '返回';
      b.append(glyph('‹'), el('span', '', t));
      b.addEventListener('click', () => this.back(node.opts.back));
      lead.append(b);
    }
    const device = this.deviceButton();
    trail.append(device);
    const video = el('button', 'nav-btn nav-extra nav-video', '画面');
    video.type = 'button';
    video.setAttribute('aria-label', '看这个窗口的实时画面');
    video.hidden = true;
    video.addEventListener('click', () => {
      const a = this.videoAtom();
      if (a && View.ext.video?.openVideo) View.ext.video.openVideo(a, this.videoOptions(a));
    });
    trail.append(video);
    if (this.env.more) {
      const more = el('button', 'nav-btn nav-extra nav-more', '⋯');
      more.type = 'button';
      more.setAttribute('aria-label', '更多');
      more.addEventListener('click', () => this.env.more());
      trail.append(more);
    }
    let large = null;
    if (node.opts.large) {
      nav.classList.add('has-large');
      large = el('div', 'nav-large');
      nav.append(large);
    }
    const inner = { ...ctx, inNav: true };
    if (node.children.length) {
      const sub = el('div', 'nav-sub');
      for (const c of node.children) {
        const ce = this.drawNode(c, inner);
        if (ce) sub.append(ce);
      }
      nav.append(sub);
    }
    const redraw = () => {
      const t = this.titleText(node.arg || node.opts.title || '');
      title.textContent = t;
      if (large) large.textContent = t;
      video.hidden = !(this.videoAtom() && this.need('video')?.openVideo);
      this.showDevice(device, ctx.page);
    };
    this.slots.push({ view: this, host: nav, node, redraw, page: ctx.page, cache: new Map() });
    return nav;
  }

  // The "⋯" (and the device button) of a page without a navigation bar.
  drawFloat(node) {
    const page = node.arg;
    const bar = el('div', 'page-float nav-extra');
    const device = this.deviceButton();
    const more = el('button', 'nav-btn nav-more', '⋯');
    more.type = 'button';
    more.setAttribute('aria-label', '更多');
    more.addEventListener('click', () => this.env.more());
    bar.append(device, more);
    this.slots.push({ view: this, host: bar, node, redraw: () => this.showDevice(device, page), page, cache: new Map() });
    return bar;
  }

  // Names the device the view shows; pressing it offers the others.
  deviceButton() {
    const b = el('button', 'nav-btn nav-device');
    b.type = 'button';
    b.hidden = true;
    b.addEventListener('click', () => {
      const cur = this.currentDevice();
      actionSheet('看哪台 Mac', this.devices.map((d) => ({
        label: d === cur ? `${d}（正在看）` : d,
        run: () => {
          this.chosen = d;
          this.update();
        },
      })));
    });
    return b;
  }

  // Shown while nothing is opened, several devices have atoms and the page follows the device.
  showDevice(b, page) {
    const show = !this.vars.device && this.devices.length > 1 && this.slots.some((s) => s.page === page && this.follows(s));
    b.hidden = !show;
    if (!show) return;
    const d = this.currentDevice();
    if (b.dataset.device === d) return;
    b.dataset.device = d;
    b.replaceChildren(el('span', 'device-name', d), glyph('▾'));
    b.setAttribute('aria-label', `正在看 ${d}，换一台`);
  }

  // Whether a slot's reference takes its device from the view (no device of its own).
  follows(slot) {
    if (!slot.node?.arg || slot.redraw) return false;
    return candidates(slot.node.arg).some((c) => pattern(c, slot.node.scope)[0] === '{device}');
  }

  drawLink(node, ctx) {
    const b = el('button', 'el-link');
    b.type = 'button';
    this.mark(b, node, { element: 'link' });
    const target = node.arg;
    if (node.opts.icon) {
      const icon = el('span', 'link-icon', spaces(node.opts.icon));
      icon.style.background = TINTS[node.opts.tint] || TINT_ORDER[linkHash(target) % TINT_ORDER.length];
      b.append(icon);
    }
    const main = el('span', 'link-main');
    const t = spaces(node.opts.title) || this.pageTitle(target).replace('{device}', '').replace('{app}', '').trim() || spaces(target);
    main.append(el('span', 'link-title', t));
    for (const c of node.children) {
      const ce = this.drawNode(c, ctx);
      if (ce) main.append(ce);
    }
    b.append(main, el('span', 'link-chev', '›'));
    b.addEventListener('click', () => this.go(target, 'push'));
    return b;
  }

  // ---------------------------------------------------------------- names and titles

  pageTitle(name) {
    const page = this.pages.find((p) => p.arg === name);
    if (!page) return '';
    let nav = null;
    walkNodes(page.children, (n) => {
      if (!nav && n.type === 'nav') nav = n;
    });
    return nav ? spaces(nav.arg || nav.opts.title || '') : '';
  }

  // The device the view shows: the opened item's, else the one the user picked, else the one
  // on which most of the view's own references resolve (then most atoms, then name order).
  // References that follow the device resolve on it alone, never on another device.
  currentDevice() {
    if (this.vars.device) return this.vars.device;
    if (this.chosen) return this.chosen;
    return this.fit.device;
  }

  // The vars references resolve with.
  scope() {
    return { device: this.currentDevice(), app: this.vars.app };
  }

  // Takes note of the devices in the store and settles the device to show.
  settle() {
    const count = new Map();
    for (const a of this.atoms.values()) if (a.app !== '_') count.set(a.device, (count.get(a.device) || 0) + 1);
    this.devices = [...count.keys()].sort();
    if (this.chosen && !count.has(this.chosen)) this.chosen = '';
    const key = this.devices.join('\n');
    const f = this.fit;
    if (f.cfg === this.cfg && count.has(f.device) && (f.score > 0 || f.key === key)) return;
    let best = '';
    let top = [-1, -1];
    const following = this.slots.filter((s) => this.follows(s));
    for (const d of this.devices) {
      const vars = { device: d, app: this.vars.app };
      const score = following.filter((s) => resolve(s.node.arg, s.node.scope, this.atoms, vars).length > 0).length;
      const n = count.get(d);
      if (score > top[0] || (score === top[0] && n > top[1])) [best, top] = [d, [score, n]];
    }
    this.fit = { key, cfg: this.cfg, device: best, score: Math.max(0, top[0]) };
  }

  titleText(raw) {
    let t = spaces(raw);
    if (t.includes('{device}')) t = t.replace('{device}', this.currentDevice());
    if (t.includes('{app}')) t = t.replace('{app}', this.appTitle(this.vars.app || ''));
    return t;
  }

  setting(addr) {
    for (const s of this.cfg?.theme.atoms || []) {
      let parts = s.pattern.split('/');
      if (parts.length === 2) parts = ['*', ...parts];
      const p = parts.map((x) => (x === '{device}' ? '*' : x)).join('/');
      if (globRe(p).test(addr)) return s;
    }
    return null;
  }

  appTitle(app) {
    if (!app) return '';
    for (const s of this.cfg?.theme.atoms || []) {
      if ((s.pattern === app || s.pattern === `*/${app}`) && s.title) return s.title;
    }
    return app.charAt(0).toUpperCase() + app.slice(1);
  }

  // The player's options for a window atom: the app by its display name.
  videoOptions(atom) {
    return { appTitle: this.appTitle(atom.app === '画面' ? atom.name : atom.app) };
  }

  // The window of the current app: the helper's view atom, else the app's granted window.
  videoAtom() {
    const app = this.vars.app;
    if (!app) return null;
    let granted = null;
    for (const a of this.atoms.values()) {
      if (this.vars.device && a.device !== this.vars.device) continue;
      if (a.app === '画面' && a.kind === 'view' && a.name === app) return a;
      if (!granted && a.app === app && a.name === 'windowPreview') granted = a;
    }
    return granted;
  }

  // ---------------------------------------------------------------- layout and redraws

  shownPages() {
    const home = this.pages[0]?.arg;
    const two = !!this.env.split?.() && this.pages.length > 1;
    if (two && this.page !== home) return [home, this.page];
    return [this.page];
  }

  layout() {
    const home = this.pages[0]?.arg;
    const two = !!this.env.split?.() && this.pages.length > 1;
    this.finishMove();
    const shown = new Set(this.shownPages());
    this.root.classList.toggle('split', two && this.page !== home);
    for (const [name, rec] of this.pageEls) rec.el.hidden = !shown.has(name);
    this.update();
  }

  // Redraws the slots of the shown pages; with `touched` (changed addresses) only the
  // slots whose references can name one of them.
  update(touched) {
    this.settle();
    const shown = new Set(this.shownPages());
    for (const s of this.slots) if (shown.has(s.page) && (!touched || this.concerns(s, touched))) this.redraw(s);
    for (const w of this.waiters) if (w.pred()) w.done(true);
  }

  // Resolves true once pred() holds (checked now and after every store change), false after ms.
  waitStore(pred, ms) {
    if (pred()) return Promise.resolve(true);
    return new Promise((res) => {
      const w = {
        pred,
        done: (ok) => {
          clearTimeout(w.timer);
          this.waiters.delete(w);
          res(ok);
        },
      };
      w.timer = setTimeout(() => w.done(false), ms);
      this.waiters.add(w);
    });
  }

  concerns(slot, touched) {
    if (slot.redraw || !slot.node.arg || slot.role.comp?.opts.use) return true;
    const vars = this.scope();
    const key = `${vars.device || ''}/${vars.app || ''}`;
    if (slot.globKey !== key) {
      slot.globKey = key;
      const refs = [slot.node.arg, slot.ctx.status || ''];
      slot.globs = [];
      for (const ref of refs) {
        for (const c of candidates(ref)) {
          let [d, a, n] = pattern(c, slot.node.scope);
          if (d === '{device}') d = vars.device || '*';
          if (a === '{app}') a = vars.app || '*';
          slot.globs.push(globRe(`${d}/${a}/${n}`));
        }
      }
      // a submit button (or its placeholder) follows the inputs that name it
      if (slot.role.kind === 'press') {
        const names = candidates(slot.node.arg).map(lastPart);
        if (this.slots.some((f) => f.page === slot.page && f.node.opts?.submit && names.includes(lastPart(f.node.opts.submit)))) slot.globs.push(/./);
      }
    }
    for (const addr of touched) for (const re of slot.globs) if (re.test(addr)) return true;
    // atoms a mounted module reads besides the node's own (a terminal's cursor and size)
    if (slot.reads) for (const addr of touched) if (slot.reads.has(addr)) return true;
    return false;
  }

  redraw(slot) {
    if (View.holding) {
      View.held.add(slot);
      return;
    }
    if (slot.redraw) return slot.redraw();
    const { node, role, ctx, host } = slot;
    const use = role.comp?.opts.use;
    const draw = use && this.need(use);
    if (draw) return draw(this, slot);
    const match = node.opts.match;
    const vars = this.scope();
    const atoms = resolve(node.arg, node.scope, this.atoms, vars).filter((a) => matchesNode(a, role.kind, match));
    if (match && !atoms.length) {
      slot.input = null;
      host.replaceChildren();
      return;
    }
    const name = lastPart(candidates(node.arg)[0] || '');
    const comp = ctx.comp;
    if (comp && Object.prototype.hasOwnProperty.call(comp.show, name)) {
      const st = ctx.status ? resolve(ctx.status, ctx.scope, this.atoms, vars)[0] : null;
      if (!st || st.value !== comp.show[name]) {
        slot.input = null;
        host.replaceChildren();
        return;
      }
    }
    if (!atoms.length && role.kind === 'term') return this.drawNoScreen(slot);
    if (!atoms.length) return this.drawMissing(slot, name);
    const shape = elementOf((comp && (comp.as[name] || comp.as[role.kind])) || '');
    if (role.kind === 'list') {
      host.replaceChildren(drawList(this, slot, atoms, role.comp));
      return;
    }
    const several = atoms.length > 1;
    const out = [];
    if (role.kind === 'view' && (node.opts.mode === 'link' || several)) {
      for (const a of atoms) out.push(this.videoRow(slot, a));
      host.replaceChildren(...out);
      return;
    }
    const chips = several && !(match && atoms.every((a) => a.device === atoms[0].device && a.app === atoms[0].app));
    for (const a of atoms) {
      let e = this.drawAtom(slot, a, shape, several);
      if (!e) continue;
      if (chips) {
        const w = el('div', 'el-row');
        w.append(el('span', 'el-chip', `${a.device} · ${a.app}`), e);
        e = w;
      }
      out.push(e);
    }
    // a mounted module hands back its same element: leaving it in place keeps its scroll and layout
    if (out.length !== host.childNodes.length || out.some((e, i) => host.childNodes[i] !== e)) host.replaceChildren(...out);
    if (role.kind === 'fill') this.markText(slot);
    if (role.kind === 'text') {
      const texts = out.map((e) => (e.classList.contains('roll') ? e : e.querySelector('.roll'))).filter(Boolean);
      if (this.fitter) this.fitSoon(texts);
      else this.fitTexts(texts);
    }
  }

  fitSoon(texts) {
    if (!texts.length) return;
    if (!this.unfitted.length) this.fitter.observe(this.root);
    this.unfitted.push(...texts);
    // no frame comes while the page is in the background: values redrawn since are let go
    if (this.unfitted.length > this.unfittedMax) {
      this.unfitted = this.unfitted.filter((e) => e.isConnected);
      this.unfittedMax = Math.max(UNFITTED_MAX, 2 * this.unfitted.length);
    }
  }

  // A value too wide for its element shrinks, down to FIT_MIN of its size, then wraps. The
  // values are measured together (writes, then reads, then writes): one layout for them all.
  fitTexts(list) {
    const texts = [...new Set(list)].filter((e) => e?.isConnected);
    for (const e of texts) {
      e.style.fontSize = '';
      e.classList.remove('wraps');
    }
    const wraps = [];
    const shrunk = [];
    for (const e of texts) {
      let box = e.parentElement;
      while (box && getComputedStyle(box).display === 'contents') box = box.parentElement;
      if (!box) continue;
      const cs = getComputedStyle(box);
      const room = Math.min(e.clientWidth || Infinity, box.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight));
      const need = e.scrollWidth;
      if (!(room > 0) || need <= room + 0.5) continue;
      // words wrap; a number shrinks first, as on a calculator
      if (/\p{L}/u.test(e.getAttribute('aria-label') || e.textContent)) {
        wraps.push(e);
        continue;
      }
      const size = parseFloat(getComputedStyle(e).fontSize);
      const scale = Math.max(FIT_MIN, room / need);
      shrunk.push({ e, room, px: `${Math.floor(size * scale * 2) / 2}px` });
    }
    for (const e of wraps) e.classList.add('wraps');
    for (const s of shrunk) s.e.style.fontSize = s.px;
    const over = shrunk.filter((s) => s.e.scrollWidth > s.room + 0.5);
    for (const s of over) s.e.classList.add('wraps');
  }

  fitAll() {
    this.fitTexts(this.root.querySelectorAll('.el-page:not([hidden]) .roll'));
  }

  // A terminal without its screen: the terminal module waits for it (a pane the Mac streams
  // only while it is watched).
  drawNoScreen(slot) {
    slot.input = null;
    const term = this.need('term');
    const e = term?.absent ? term.absent(this, slot) : el('div', 'el-text v-muted missing', '正在载入终端…');
    this.mark(e, slot.node, { missing: slot.node.arg, element: 'term' });
    if (slot.host.firstChild !== e || slot.host.childNodes.length !== 1) slot.host.replaceChildren(e);
  }

  drawMissing(slot, name) {
    const { node, role, host, ctx } = slot;
    slot.input = null;
    if (role.kind === 'press') {
      const fill = this.slots.find((s) => s.page === slot.page && s.input && s.node.opts.submit &&
        candidates(node.arg).map(lastPart).includes(lastPart(s.node.opts.submit)));
      if (fill) {
        const rec = fill.input;
        const set = this.setting(`${rec.atom.device}/${rec.atom.app}/${lastPart(fill.node.opts.submit)}`);
        const b = el('button', `el-button v-${set?.variant || 'round'}`);
        b.type = 'button';
        const label = spaces(node.opts.label) || set?.label || '↑';
        if (GLYPHS.includes(label)) b.append(glyph(label));
        else b.textContent = label;
        b.setAttribute('aria-label', '发送');
        this.mark(b, node, { missing: node.arg, element: 'button' });
        b.addEventListener('click', () => {
          if (this.busy(b)) return;
          this.submit(fill, { pressNode: node, button: b });
        });
        host.replaceChildren(b);
        return;
      }
    }
    if (role.kind === 'fill') {
      const t = el('textarea', 'el-textarea is-off');
      t.rows = 1;
      t.disabled = true;
      t.placeholder = '这里现在不能发话';
      this.mark(t, node, { missing: node.arg, element: 'textarea' });
      host.replaceChildren(t);
      this.markText(slot);
      return;
    }
    if (ctx.inNav) return host.replaceChildren();
    if (role.kind === 'press') {
      const around = host.parentElement?.closest('.el-row, .el-dock');
      if (!node.arg.includes('|') || (around && around.querySelector('.is-off'))) return host.replaceChildren();
    }
    const m = el('div', 'el-text v-muted missing', `${name} 暂时不可用`);
    this.mark(m, node, { missing: node.arg, element: 'text' });
    host.replaceChildren(m);
  }

  drawAtom(slot, atom, shape, several) {
    const { node } = slot;
    const set = this.setting(atom.addr);
    const variants = [shape?.variant, set?.variant].filter(Boolean);
    const comp = slot.ctx.comp;
    const finish = (e, element) => {
      e.dataset.addr = atom.addr;
      e.classList.add(`el-${element}`);
      for (const v of variants) e.classList.add(`v-${v}`);
      this.mark(e, node, { atom, element, comp: comp?.name, several });
      return e;
    };
    switch (atom.kind) {
      case 'text': {
        const element = shape?.el || 'text';
        const e = el('div');
        const value = comp && Object.prototype.hasOwnProperty.call(comp.label, atom.value) ? comp.label[atom.value]
          : Object.prototype.hasOwnProperty.call(STATE_TEXT, atom.value) ? STATE_TEXT[atom.value] : atom.value;
        if (element === 'dot' || element === 'badge' || element === 'chip') e.dataset.state = atom.value;
        if (element !== 'dot') {
          if (/\d/.test(value)) this.roll(e, value, `${node.line}:${atom.addr}`);
          else e.textContent = value;
        }
        if (atom.name === 'windowPreview' && element === 'text') return finish(this.previewRow(e, atom), element);
        return finish(e, element);
      }
      case 'press':
        return finish(this.drawPress(slot, atom, set), shape?.el || 'button');
      case 'fill':
        return this.drawFill(slot, atom, shape, set, finish);
      case 'pick': {
        const seg = shape ? shape.el === 'segment' : atom.items.length <= 4;
        return seg ? finish(this.drawSegment(slot, atom), 'segment') : finish(this.drawSelect(slot, atom), 'select');
      }
      case 'term': {
        const term = this.need('term');
        if (!term) return finish(el('div', 'missing', `${atom.name} 暂时不可用`), 'text');
        const e = term(this, slot, atom);
        if (e) this.mark(e, node, { atom, element: 'term' });
        return e;
      }
      case 'view': {
        const box = el('div', 'video-box');
        box.dataset.addr = atom.addr;
        this.mark(box, node, { atom, element: 'image' });
        let p = this.players.get(atom.addr);
        const video = !p && this.need('video');
        if (video?.WindowVideo) {
          p = new video.WindowVideo(box, { embed: true, title: atom.value || atom.name, relay: { dev: atom.device, app: atom.name, win: atom.attrs.win } });
          this.players.set(atom.addr, p);
        }
        if (p?.root) box.append(p.root);
        return box;
      }
      default:
        return finish(el('div', 'v-muted missing', `${atom.name}：不认识的种类 ${atom.kind}`), 'text');
    }
  }

  // The granted window's line, with the live picture one tap away.
  previewRow(text, atom) {
    const row = el('div', 'el-row video-preview');
    const open = el('button', 'nav-btn nav-video', '画面');
    open.type = 'button';
    open.setAttribute('aria-label', '看这个窗口的实时画面');
    open.addEventListener('click', () => View.ext.video?.openVideo?.(atom, this.videoOptions(atom)));
    open.hidden = !this.need('video')?.openVideo;
    row.append(text, open);
    return row;
  }

  videoRow(slot, atom) {
    const b = el('button', 'el-link');
    b.type = 'button';
    b.dataset.addr = atom.addr;
    this.mark(b, slot.node, { atom, element: 'link' });
    b.append(el('span', 'link-icon', '▣'));
    const main = el('span', 'link-main');
    main.append(el('span', 'link-title', atom.value || this.appTitle(atom.name)));
    const size = atom.attrs.w && atom.attrs.h ? ` · ${atom.attrs.w}×${atom.attrs.h}` : '';
    main.append(el('span', 'el-sub', `${atom.device} · ${this.appTitle(atom.name)}${size}`));
    b.append(main, el('span', 'link-chev', '›'));
    b.style.background = '';
    b.querySelector('.link-icon').style.background = TINTS.black;
    this.need('video');
    b.addEventListener('click', () => View.ext.video?.openVideo?.(atom, this.videoOptions(atom)));
    return b;
  }

  // Rolling digits: only digits that changed move.
  roll(e, text, key) {
    const prev = this.numbers.get(key);
    this.numbers.set(key, text);
    const runs = text.match(/\d+|\D+/g) || [];
    const old = prev === undefined ? null : prev.match(/\d+|\D+/g) || [];
    const isD = (r) => /^\d/.test(r);
    const same = old && old.length === runs.length && runs.every((r, i) => isD(r) === isD(old[i]) && (isD(r) || r === old[i]));
    const animate = old !== null && !reducedMotion() && typeof e.animate === 'function';
    e.classList.add('roll');
    e.setAttribute('aria-label', text);
    runs.forEach((r, ri) => {
      if (!isD(r)) {
        const s = el('span', '', r);
        s.setAttribute('aria-hidden', 'true');
        e.append(s);
        return;
      }
      const o = same ? old[ri] : '';
      [...r].forEach((d, di) => {
        const s = el('span', 'roll-digit', d);
        s.setAttribute('aria-hidden', 'true');
        e.append(s);
        if (!animate) return;
        let dir = 0;
        if (!same) dir = 1;
        else {
          const oi = o.length - (r.length - di);
          const od = oi >= 0 ? o[oi] : undefined;
          if (od === undefined) dir = 1;
          else if (d > od) dir = 1;
          else if (d < od) dir = -1;
        }
        if (!dir) return;
        s.classList.add('rolling');
        s.animate(
          [{ transform: `translateY(${dir * 52}%)`, opacity: 0, filter: 'blur(2px)' }, { transform: 'none', opacity: 1, filter: 'none' }],
          { duration: ROLL_MS, easing: ROLL_EASE },
        );
      });
    });
  }

  // ---------------------------------------------------------------- controls

  busy(e) {
    return !!e && e.classList.contains('pending');
  }

  drawPress(slot, atom, set) {
    const b = document.createElement('button');
    b.type = 'button';
    const label = spaces(slot.node.opts.label) || set?.label || atom.value || atom.name;
    if (GLYPHS.includes(label)) {
      b.append(glyph(label));
      b.setAttribute('aria-label', atom.value || atom.name);
    } else b.textContent = label;
    if (atom.attrs.expanded !== undefined) b.setAttribute('aria-expanded', atom.attrs.expanded === '1' ? 'true' : 'false');
    if (atom.attrs.disabled) {
      b.classList.add('is-disabled');
      b.setAttribute('aria-disabled', 'true');
    }
    b.addEventListener('click', () => {
      if (this.busy(b)) return;
      this.press(slot, atom.addr, b);
    });
    return b;
  }

  // What a button shows, as a confirmation names it.
  pressText(node, atom) {
    const label = spaces(node?.opts.label) || this.setting(atom.addr)?.label || atom.value || atom.name;
    return GLYPHS.includes(label) ? GLYPH_WORDS[label] || label : label;
  }

  // The input on the press's page that the press submits, or null. A disabled input submits
  // nothing: the control then acts on its own.
  submitted(slot, atom) {
    const names = candidates(slot.node.arg).map(lastPart);
    for (const fill of this.slots) {
      if (fill.page !== slot.page || !fill.input || !fill.node.opts.submit) continue;
      if (!names.includes(lastPart(fill.node.opts.submit))) continue;
      const rec = fill.input;
      if (rec.atom.device !== atom.device || rec.atom.app !== atom.app) continue;
      if (this.atoms.get(rec.atom.addr)?.attrs.disabled) continue;
      const target = this.submitAtom(fill);
      const isSubmit = target && target.addr === atom.addr;
      if (!isSubmit && !rec.el.value.trim()) continue;
      if (!atom.attrs.rev || isSubmit) return fill;
    }
    return null;
  }

  async press(slot, addr, b) {
    if (this.inspecting) return;
    const atom = this.atoms.get(addr);
    if (!atom) return;
    const fill = this.submitted(slot, atom);
    // a disabled control takes no tap, unless the tap submits typed text (the write enables it)
    if (atom.attrs.disabled && !fill?.input.el.value.trim()) return;
    if (!this.confirmRisk(atom, this.pressText(slot.node, atom))) return;
    if (fill) {
      await this.submit(fill, { confirmed: true, pressNode: slot.node, button: b });
      return;
    }
    const goto = slot.node.opts.goto;
    const from = this.page;
    const vars = { ...this.vars };
    if (goto) {
      this.vars = { device: atom.device, app: atom.app };
      this.go(goto, 'push');
    }
    // arg= is the press's argument ("_" as a space), for a control that takes one
    const r = await this.act(atom, 'press', spaces(slot.node.opts.arg), b, expectText(slot.node.opts.expect));
    if (r && STAY.includes(r.outcome) && goto && this.page === goto) {
      this.vars = vars;
      this.back(from);
    }
  }

  submitAtom(fill) {
    const rec = fill.input;
    const d = rec.atom.device;
    const a = rec.atom.app;
    return resolve(fill.node.opts.submit, fill.node.scope, this.atoms, { device: d, app: a }).find((x) => x.device === d && x.app === a) || null;
  }

  pressNodeFor(fill) {
    const name = lastPart(fill.node.opts.submit);
    const s = this.slots.find((x) => x.page === fill.page && x.role?.kind === 'press' && candidates(x.node.arg).map(lastPart).includes(name));
    return s ? s.node : null;
  }

  // Write, read back, then press; never send blindly. A fill that takes its text and its send
  // as one step (`submit` = "1") gets both in one action, which the device checks as a whole.
  async submit(fill, opts = {}) {
    if (this.inspecting) return;
    const rec = fill.input;
    if (!rec || rec.busy) return;
    const draft = rec.el.value;
    if (!draft.trim()) return;
    const name = lastPart(fill.node.opts.submit);
    const pressNode = opts.pressNode || this.pressNodeFor(fill);
    let button = this.submitAtom(fill);
    const oneStep = !!rec.atom.attrs.submit;
    if (!opts.confirmed) {
      // without the button (its placeholder stands in) the one step is asked about as sending
      if (button && !this.confirmRisk(button, this.pressText(pressNode, button))) return;
      if (!button && oneStep && !this.confirmRisk(rec.atom, GLYPH_WORDS['↑'])) return;
    }
    rec.busy = true;
    rec.el.classList.add('pending');
    try {
      const written = rec.atom;
      const expect = pressNode?.opts.expect ? expectText(pressNode.opts.expect) : `~${written.name}`;
      const goto = pressNode?.opts.goto;
      let pr;
      if (oneStep) {
        // the item names what the text belongs to: a question's card, else the conversation
        pr = await this.act(written, 'submit', draft, opts.button || rec.el, expect, written.attrs.questionID || written.attrs.context);
        button = button || written;
      } else {
        // A send control's version follows the draft's: once the text changes the draft, the press
        // waits for the control's new version (its lines may come after the draft's).
        const staleRev = button && written.attrs.rev !== undefined && written.value !== draft ? button.attrs.rev : undefined;
        const r = await this.act(written, 'set', draft, rec.el, '', undefined, this.ownWrite(written, draft));
        if (!r || r.outcome !== 'confirmed') {
          this.env.toast?.('文字没有确认写进去，已停下，没有提交', 'failed');
          return;
        }
        const ctxWritten = written.attrs.context;
        const ready = () => {
          const b = this.submitAtom(fill);
          if (!b) return null;
          if (written.attrs.rev !== undefined) {
            const now = this.atoms.get(written.addr);
            if (!now || now.value !== draft || now.attrs.context !== ctxWritten) return null;
            if (b.attrs.context !== ctxWritten || b.attrs.disabled !== undefined) return null;
            if (staleRev !== undefined && b.attrs.rev === staleRev) return null;
          }
          return b;
        };
        button = null;
        for (let i = 0; i < SUBMIT_CHECKS && !(button = ready()); i++) {
          if (i < SUBMIT_CHECKS - 1) await new Promise((res) => setTimeout(res, SUBMIT_CHECK_MS));
        }
        if (!button) {
          this.env.toast?.(`文字已写入，但提交键 ${name} 没有出现，没有提交`, 'failed');
          return;
        }
        pr = await this.act(button, 'press', '', opts.button || rec.el, expect);
      }
      if (goto && pr && !STAY.includes(pr.outcome)) {
        this.vars = { device: button.device, app: button.app };
        this.go(goto, 'push');
      }
      if (pr && pr.outcome === 'confirmed' && rec.el.value === draft) {
        rec.el.value = '';
        rec.dirty = false;
        rec.el.style.height = '';
        const now = this.atoms.get(written.addr);
        if (now) rec.atom = now;
        this.markText(fill);
      }
    } finally {
      rec.busy = false;
      rec.el.classList.remove('pending');
    }
  }

  drawFill(slot, atom, shape, set, finish) {
    const { node } = slot;
    const key = `${node.line}:${atom.addr}`;
    let rec = slot.cache.get(key);
    const element = shape?.el === 'input' ? 'input' : 'textarea';
    if (!rec || rec.element !== element) {
      const e = document.createElement(element);
      if (element === 'textarea') e.rows = 1;
      e.spellcheck = false;
      rec = { el: e, element, atom, dirty: false, composing: false, busy: false };
      slot.cache.set(key, rec);
      e.addEventListener('compositionstart', () => (rec.composing = true));
      e.addEventListener('compositionend', () => (rec.composing = false));
      e.addEventListener('input', () => {
        rec.dirty = true;
        if (element === 'textarea') {
          e.style.height = 'auto';
          e.style.height = `${Math.min(e.scrollHeight, INPUT_MAX_PX)}px`;
        }
        this.markText(rec.slot);
      });
      e.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter' || ev.shiftKey || ev.isComposing || rec.composing) return;
        ev.preventDefault();
        if (rec.busy || this.inspecting) return;
        if (rec.slot.node.opts.submit) this.submit(rec.slot);
        else this.commit(rec);
      });
      e.addEventListener('blur', () => {
        if (!rec.slot.node.opts.submit && rec.dirty && !rec.busy) this.commit(rec);
      });
    }
    rec.slot = slot;
    slot.input = rec;
    const e = rec.el;
    // follow the newest atom unless the user typed into a versioned draft; one that shows
    // exactly the typed text (the page's own write) is followed too
    if (!rec.dirty || !rec.atom.attrs.rev || !e.value || atom.value === e.value) rec.atom = atom;
    e.placeholder = spaces(node.opts.placeholder) || set?.placeholder || spaces(atom.name);
    if (!rec.dirty && document.activeElement !== e && e.value !== atom.value) e.value = atom.value;
    e.disabled = false;
    e.className = rec.busy ? 'pending' : '';
    return finish(e, element);
  }

  async commit(rec) {
    if (rec.busy) return;
    rec.busy = true;
    rec.dirty = false;
    try {
      const text = rec.el.value;
      const r = await this.act(rec.atom, 'set', text, rec.el, '', undefined, this.ownWrite(rec.atom, text));
      if (!r || r.outcome !== 'confirmed') rec.dirty = true;
    } finally {
      rec.busy = false;
    }
  }

  markText(slot) {
    const around = slot.host.parentElement?.closest('.el-row, .el-dock');
    if (!around) return;
    const has = [...around.querySelectorAll('textarea, input')].some((x) => !x.disabled && x.value.trim());
    around.classList.toggle('has-text', has);
  }

  optionText(slot, text) {
    const comp = slot.ctx.comp;
    return comp && Object.prototype.hasOwnProperty.call(comp.label, text) ? comp.label[text] : spaces(text);
  }

  drawSegment(slot, atom) {
    const box = el('div');
    box.setAttribute('role', 'group');
    const n = Math.max(1, atom.items.length);
    const cur = atom.items.findIndex((it) => it.text === atom.value);
    if (atom.attrs.disabled) {
      box.classList.add('is-disabled');
      box.setAttribute('aria-disabled', 'true');
    }
    const thumb = el('div', 'seg-thumb');
    thumb.style.width = `calc((100% - 4px) / ${n})`;
    if (cur < 0) thumb.hidden = true;
    box.append(thumb);
    atom.items.forEach((it, i) => {
      // the label clips; the button itself must not, or its hit area would be cut off
      const b = el('button', 'seg-opt');
      b.append(el('span', 'seg-label', this.optionText(slot, it.text)));
      b.type = 'button';
      b.setAttribute('aria-pressed', i === cur ? 'true' : 'false');
      if (i === cur) b.classList.add('on');
      b.addEventListener('click', async () => {
        if (i === cur || this.busy(box) || this.inspecting) return;
        const a = this.atoms.get(atom.addr) || atom;
        if (a.attrs.disabled) return;
        if (!this.confirmRisk(a, this.optionText(slot, it.text))) return;
        await this.act(a, 'pick', String(i), box, '', it.text);
      });
      box.append(b);
    });
    const prev = this.segIndex.get(atom.addr);
    this.segIndex.set(atom.addr, cur);
    thumb.style.transform = `translateX(${Math.max(cur, 0) * 100}%)`;
    if (prev !== undefined && prev >= 0 && cur >= 0 && prev !== cur && typeof thumb.animate === 'function') {
      const k = keyframes(prev, cur, reducedMotion() ? SEG_CRITICAL : SEG_SPRING);
      thumb.animate(k.values.map((v) => ({ transform: `translateX(${v * 100}%)` })), { duration: k.duration, easing: 'linear' });
    }
    return box;
  }

  drawSelect(slot, atom) {
    const s = document.createElement('select');
    s.disabled = !!atom.attrs.disabled;
    const cur = atom.items.findIndex((it) => it.text === atom.value);
    if (cur < 0) {
      const o = el('option', '', atom.value || '');
      o.value = '-1';
      s.append(o);
    }
    atom.items.forEach((it, i) => {
      const o = el('option', '', this.optionText(slot, it.text));
      o.value = String(i);
      s.append(o);
    });
    s.value = String(cur);
    s.addEventListener('change', async () => {
      const i = Number(s.value);
      const a = this.atoms.get(atom.addr) || atom;
      const it = a.items[i];
      if (!it || this.inspecting || a.attrs.disabled || !this.confirmRisk(a, this.optionText(slot, it.text))) {
        s.value = String(cur);
        return;
      }
      await this.act(a, 'pick', String(i), s, '', it.text);
    });
    return s;
  }

  // ---------------------------------------------------------------- actions

  // `own`: the page's own write that this action is (see ownWrite).
  async act(atom, verb, arg, elem, expect, item, own) {
    if (this.inspecting) {
      own?.posted(null);
      return null;
    }
    elem?.classList.add('pending');
    let r;
    try {
      const writes = this.writesInto(atom, own);
      if (writes.length) {
        for (const w of writes) await w.settled;
        atom = this.atoms.get(atom.addr) || atom;
      }
      r = await this.env.act(atom.addr, verb, arg, expect || '', item, atom.attrs?.rev);
      if (!r || typeof r !== 'object') r = { outcome: 'failed', detail: '' };
    } catch (e) {
      r = { outcome: 'failed', detail: String(e?.message ?? e) };
    } finally {
      elem?.classList.remove('pending');
    }
    this.last.set(atom.addr, { verb, arg, ...r, time: timeOfDay() });
    own?.posted(r);
    const o = r.outcome;
    if (o !== 'confirmed' && o !== 'changed' && !(o === 'noop' && verb === 'open')) {
      const detail = detailText(r.detail);
      this.env.toast?.((o ? outcomeText(o) : OUTCOME.failed) + (detail ? `：${detail}` : ''), o || 'failed');
    }
    return r;
  }

  // ---------------------------------------------------------------- own writes

  // A write of text into a fill atom, noted before it is posted. The write gives the fill a new
  // version, and with it every control of the same app that consumes the fill; an action that
  // follows it waits for those versions (writesInto), so the page never sends a version that
  // its own write made stale.
  ownWrite(atom, text) {
    const before = new Map();
    for (const a of this.atoms.values()) {
      if (a.device === atom.device && a.app === atom.app && a.attrs.consumes === atom.name && a.attrs.rev !== undefined) before.set(a.addr, a.attrs.rev);
    }
    const w = { atom, text, before };
    let posted;
    const result = new Promise((res) => (posted = res));
    w.posted = posted;
    w.settled = result.then(async (r) => {
      if (r && (r.outcome === 'confirmed' || r.outcome === 'changed')) await this.waitStore(() => this.readBack(w), SUBMIT_CHECKS * SUBMIT_CHECK_MS);
      this.writes.delete(w);
    });
    this.writes.add(w);
    return w;
  }

  // Whether the store shows what a write made: its text in the fill and new versions on the
  // controls that consume it.
  readBack(w) {
    const now = this.atoms.get(w.atom.addr);
    if (!now) return true;
    if (now.value !== w.text) return false;
    for (const [addr, rev] of w.before) if (this.atoms.get(addr)?.attrs.rev === rev) return false;
    return true;
  }

  // The page's own writes into the atom's app (other than `except`) still to be answered and
  // read back; an action on the app waits for them.
  writesInto(atom, except) {
    if (!this.writes.size) return [];
    return [...this.writes].filter((w) => w !== except && w.atom.device === atom.device && w.atom.app === atom.app);
  }

  ask(atom, text) {
    const t = text || atom.value || atom.name;
    return !!(this.env.confirm || globalThis.confirm)(`「${t}」会在 ${atom.device} 的 ${this.appTitle(atom.app)} 上真的执行，确定吗？`);
  }

  confirmRisk(atom, text) {
    if (!atom.attrs.risk) return true;
    return this.ask(atom, text);
  }

  actionSheet(title, actions) {
    return actionSheet(title, actions);
  }

  // ---------------------------------------------------------------- navigation

  finishMove() {
    if (!this.moving) return;
    clearTimeout(this.moving.timer);
    this.moving.done();
    this.moving = null;
  }

  go(name, dir = 'push', fromHistory = false) {
    if (!this.pageEls.has(name) || name === this.page) return;
    const from = this.page;
    if (dir === 'push' && !fromHistory) {
      globalThis.history?.pushState({ orvik: name, from }, '');
    }
    this.page = name;
    const two = !!this.env.split?.() && this.pages.length > 1;
    if (two) return this.layout();
    this.finishMove();
    const oldEl = this.pageEls.get(from)?.el;
    const newEl = this.pageEls.get(name).el;
    newEl.hidden = false;
    this.root.classList.remove('split');
    this.update();
    if (!oldEl) return;
    if (reducedMotion()) {
      oldEl.hidden = true;
      return;
    }
    oldEl.classList.add(`leave-${dir}`);
    newEl.classList.add(`enter-${dir}`);
    const done = () => {
      oldEl.classList.remove(`leave-${dir}`);
      newEl.classList.remove(`enter-${dir}`);
      if (this.page !== from) oldEl.hidden = true;
    };
    this.moving = { done, timer: setTimeout(() => this.finishMove(), PAGE_MOVE_MS) };
  }

  back(name) {
    if (globalThis.history?.state?.orvik === this.page && this.page !== this.pages[0]?.arg) history.back();
    else this.go(name, 'pop');
  }

  // The edge swipe: the back button of the page in front, when it has one.
  backGesture() {
    const b = this.pageEls.get(this.page)?.el.querySelector('.nav-back');
    b?.click();
    return !!b;
  }

  popTo(state) {
    const name = state?.orvik && this.pageEls.has(state.orvik) ? state.orvik : this.pages[0]?.arg;
    if (name) this.go(name, 'pop', true);
  }

  pageBody(name) {
    return this.pageEls.get(name)?.body || null;
  }

  stuck(name) {
    return this.pageEls.get(name)?.stuck !== false;
  }

  // ---------------------------------------------------------------- pick mode and holds

  pick(e) {
    if (!this.inspecting) return;
    // the panel stays reachable while picking
    if (e.target instanceof Element && e.target.closest('.nav-more, .nav-device')) return;
    e.preventDefault();
    e.stopPropagation();
    let t = e.target instanceof Element ? e.target : null;
    while (t && t !== this.root && !this.marks.has(t)) t = t.parentElement;
    if (!t || t === this.root) return;
    for (const p of this.root.querySelectorAll('.picked')) p.classList.remove('picked');
    t.classList.add('picked');
    this.env.inspect?.(this.marks.get(t));
  }

  hold(on) {
    clearTimeout(View.holdTimer);
    if (on) {
      View.holding = true;
      View.holdTimer = setTimeout(() => this.hold(false), HOLD_SAFETY_MS);
      return;
    }
    View.holding = false;
    const slots = [...View.held];
    View.held.clear();
    for (const s of slots) if (s.view.slots.includes(s)) s.view.redraw(s);
  }
}

// Colour of a link icon without a tint: hash of the target page name.
export function linkHash(name) {
  let hash = 7;
  let i = 0;
  for (const ch of String(name)) {
    hash = hash * 31 + ch.codePointAt(0) + i;
    i++;
  }
  return hash;
}
