// The terminal drawer: a pane's screen atom as a character grid with the cursor, following
// new output, fitting the pane to the phone (or the font to the pane) and pinch zoom; and
// the page's input dock (extra keys, whole-line or each-key input). Input leaves one batch
// at a time; what is typed meanwhile is merged into the next batch. Where the Mac streams
// only watched panes, the page holds a watch lease while it shows the pane.
import { View, el, detailText, outcomeText, candidates } from './view.mjs';
import { pattern, resolve } from './dsl.mjs';
import { paint, unpaint } from './term_paint.mjs';
import { feedLines, isFeed, randomKey } from './term_feed.mjs';

const ZOOM_KEY = 'orvik-term-zoom';
const DIRECT_KEY = 'orvik-term-direct';
const FIT_DELAY_MS = 450;
const REPEAT_FIRST_MS = 380;
const REPEAT_MS = 70;
const PAD_X = 20; // grid padding left + right
const PAD_Y = 18; // grid padding top + bottom
const SENTINEL = ' ';
const SCROLL_MAX = 64; // lines a screen is looked at as having scrolled by
const FOLLOW_GAP_PX = 60; // a page this close to its end follows the output
const READABLE_PX = 10; // a pane wider than the phone at this font scrolls sideways instead
const CURSOR_ROOM_CELLS = 4; // cells kept in sight right of the cursor
const FIT_OUTCOMES = new Set(['confirmed', 'changed', 'noop']);
const DONE_OUTCOMES = new Set(['confirmed', 'changed', 'noop', 'ok']);
const LEASE_RENEW_MS = 15000; // the Mac keeps a watch lease for 35 s
const WATCH_RETRY_MS = 3000; // a watch that brought no screen yet is asked for again
const TICKET_WAIT_MS = 3000; // typing waits this long for the Mac's next input ticket
const PIECES_WAIT_MS = 1000; // a feed screen whose rows do not add up is drawn anyway after this

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const lineHeight = (font) => Math.round(font * 1.3);

function stored(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function store(key, value) {
  try {
    if (value === null) globalThis.localStorage?.removeItem(key);
    else globalThis.localStorage?.setItem(key, value);
  } catch { /* private mode */ }
}

// ---------------------------------------------------------------- style sheet

let sheet = null; // promise resolved once term.css loaded (or failed to)
function attachSheet() {
  if (sheet) return sheet;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = new URL('./term.css', import.meta.url).href;
  sheet = new Promise((resolve) => {
    link.addEventListener('load', () => resolve(true), { once: true });
    link.addEventListener('error', () => resolve(false), { once: true });
  });
  document.head.append(link);
  return sheet;
}
let sheetReady = false;

// Width of one character of the terminal font relative to its size, measured once.
let ratio = 0;
function measureRatio(grid) {
  if (ratio) return ratio;
  const probe = el('span', '', '0'.repeat(40));
  probe.style.cssText = 'position:absolute;visibility:hidden;font-size:100px;white-space:pre;letter-spacing:0';
  grid.append(probe);
  const w = probe.getBoundingClientRect().width / 40 / 100;
  probe.remove();
  if (!w) return 0;
  ratio = w >= 0.45 && w <= 0.8 ? w : 0.6;
  return ratio;
}

// ---------------------------------------------------------------- screen

class Screen {
  constructor(view, slot, atom) {
    this.view = view;
    this.addr = atom.addr;
    this.device = atom.device;
    this.app = atom.app;
    const dot = atom.name.indexOf('.');
    this.id = dot < 0 ? atom.name : atom.name.slice(dot + 1);
    this.el = el('div', 'term');
    this.el.setAttribute('role', 'log');
    this.el.setAttribute('aria-label', '终端');
    this.scroll = el('div', 'term-scroll');
    this.grid = el('div', 'term-grid');
    this.cursor = el('div', 'term-cursor');
    this.cursor.hidden = true;
    this.grid.append(this.cursor);
    this.scroll.append(this.grid);
    this.earlier = el('button', 'term-earlier');
    this.earlier.type = 'button';
    this.earlier.hidden = true;
    this.earlier.addEventListener('click', () => this.loadEarlier());
    this.loading = false; // earlier lines asked for
    this.earlierAt = -1; // the first line when they were last asked for (-1: never)
    this.earlierFailed = false;
    this.el.append(this.earlier, this.scroll);
    this.lines = [];
    this.texts = [];
    this.queue = [];
    this.busy = false;
    this.sent = 0;
    this.lastSize = '';
    this.gridHeight = -1; // the grid's sizes as last set
    this.gridCols = -1;
    this.fitTimer = 0;
    this.fitFrame = 0;
    const z = Number(stored(ZOOM_KEY));
    this.zoom = z >= 0.6 && z <= 3 ? z : 1;
    this.font = 0;
    this.shape = '';
    this.cursorAt = '';
    this.moved = false;
    this.dock = null;
    this.pinch = null;
    this.touches = new Map();
    this.feed = false; // the lines come in atoms of their own (a watched pane)
    this.first = -1; // the feed's number of the first line drawn; -1: not counted
    this.typeKey = ''; // the Mac's input ticket for the next typing
    this.spent = new Set(); // tickets already sent
    this.ticketWait = null; // resolves when a new ticket came
    this.piecesTimer = 0;
    this.following = true;
    this.followCol = true; // the cursor's column is to come into sight at the next follow
    this.cursorCol = -1;
    this.placedTop = 0; // where following last put the page
    this.bodyEl = null;
    this.followFrame = 0;
    this.seen = typeof IntersectionObserver === 'function' ? new IntersectionObserver((es) => {
      // shown again (back on its page): it opens at the cursor
      if (es.some((e) => e.isIntersecting) && !this.visible) {
        this.following = true;
        this.follow();
      }
      this.visible = es.some((e) => e.isIntersecting);
    }) : null;
    this.visible = false;
    this.seen?.observe(this.el);
    this.resize = typeof ResizeObserver === 'function' ? new ResizeObserver(() => this.layout()) : null;
    this.resize?.observe(this.scroll);
    sheet.then(() => {
      sheetReady = true;
      this.layout();
    });
    this.el.addEventListener('click', () => {
      if (this.view.inspecting) return;
      const sel = globalThis.getSelection?.();
      if (sel && !sel.isCollapsed && String(sel)) return;
      this.dock?.input.focus({ preventScroll: true });
    });
    this.listenPinch();
  }

  close() {
    for (const l of this.lines) unpaint(l);
    this.resize?.disconnect();
    this.seen?.disconnect();
    clearTimeout(this.fitTimer);
    clearTimeout(this.piecesTimer);
    cancelAnimationFrame(this.fitFrame);
    cancelAnimationFrame(this.followFrame);
  }

  watchAtom() {
    return this.view.atoms.get(`${this.device}/${this.app}/watch`) || null;
  }

  sibling(prefix) {
    return this.view.atoms.get(`${this.device}/${this.app}/${prefix}.${this.id}`) || null;
  }

  sizeAtom() {
    return this.sibling('size');
  }

  own() {
    const s = this.sizeAtom();
    return !!s && s.attrs.disabled === undefined;
  }

  // The screen atom's lines: its items, or for a watched pane the atoms that carry them;
  // null while those are still on their way (the drawing stays as it is a moment longer).
  lineItems(atom) {
    this.feed = isFeed(atom);
    if (!this.feed) return atom.items;
    const { lines, complete } = feedLines(this.view.atoms, atom);
    clearTimeout(this.piecesTimer);
    this.piecesTimer = 0;
    if (complete) return lines;
    this.piecesTimer = setTimeout(() => {
      this.piecesTimer = 0;
      const now = this.view.atoms.get(this.addr);
      if (now) this.update(now, true);
    }, PIECES_WAIT_MS);
    return null;
  }

  // A feed screen numbers its lines: lines that went out of its history, or came into it
  // from further back, move the drawn lines along instead of redrawing them all.
  // Answers the number of lines put in front (negative: taken away).
  renumber(first, alt) {
    const was = this.first;
    this.first = this.feed && !alt ? first : -1;
    if (was < 0 || this.first < 0 || first === was) return 0;
    if (first > was) {
      const gone = this.lines.splice(0, first - was);
      for (const l of gone) {
        unpaint(l);
        l.remove();
      }
      this.texts.splice(0, first - was);
      return -gone.length;
    }
    const added = [];
    for (let i = 0; i < was - first; i++) added.push(el('div', 'term-line'));
    const at = this.lines[0] || this.cursor;
    for (const l of added) this.grid.insertBefore(l, at);
    this.lines.unshift(...added);
    this.texts.unshift(...added.map(() => null));
    return added.length;
  }

  update(atom, anyway = false) {
    const a = atom.attrs;
    const rows = /^\d+$/.test(a.rows ?? '') ? Number(a.rows) : 24;
    const cols = /^\d+$/.test(a.cols ?? '') ? Number(a.cols) : 80;
    const alt = !!a.alt;
    let items = this.lineItems(atom);
    if (!items) {
      if (!anyway) return;
      items = feedLines(this.view.atoms, atom).lines;
    }
    this.noteTicket(a.typeKey || '');
    const front = this.renumber(/^\d+$/.test(a.first ?? '') ? Number(a.first) : 0, alt);
    this.rows = rows;
    this.cols = cols;
    this.alt = alt;
    const shape = `${rows}x${cols}:${alt ? 1 : 0}:${this.own() ? 1 : 0}`;
    let changed = false;
    if (!this.feed) this.scrolled(items);
    for (let i = 0; i < items.length; i++) {
      const text = items[i].text;
      let line = this.lines[i];
      if (!line) {
        line = el('div', 'term-line');
        this.grid.insertBefore(line, this.cursor);
        this.lines[i] = line;
        this.texts[i] = null;
      }
      if (this.texts[i] !== text) {
        paint(line, text);
        this.texts[i] = text;
        changed = true;
      }
    }
    if (this.lines.length > items.length) {
      for (const l of this.lines.splice(items.length)) {
        unpaint(l);
        l.remove();
      }
      this.texts.length = items.length;
      changed = true;
    }
    this.placeCursor();
    if (shape !== this.shape) {
      this.shape = shape;
      this.grid.classList.toggle('alt', alt);
      this.layout();
    } else this.sizeGrid();
    if (changed || this.moved) {
      this.moved = false;
      this.follow();
    }
    // lines that came in front (or went) leave what the user reads where it was
    const body = this.bodyEl;
    if (front && body && !this.following && this.font) {
      body.scrollTop += front * lineHeight(this.font);
      this.placedTop = body.scrollTop;
    }
    this.drawEarlier();
    this.fitSoon();
  }

  // Earlier history of a watched pane: loaded when the user scrolls near its top (or taps the
  // row above it), 200 lines at a time from the Mac.
  drawEarlier() {
    const more = this.first > 0;
    // a pane whose history was whole from the start has no such row
    const on = this.feed && this.first >= 0 && (more || this.earlierAt >= 0);
    this.earlier.hidden = !on;
    if (!on) return;
    // set only when they change: an update leaves the row's text node alone
    const off = String(!more || this.loading);
    if (this.earlier.getAttribute('aria-disabled') !== off) this.earlier.setAttribute('aria-disabled', off);
    const label = this.loading ? '正在载入更早的输出…' : !more ? '没有更早的输出了' : this.earlierFailed ? '没有载入更早的输出，点这里再试' : '上滑或点这里载入更早的输出';
    if (this.earlier.textContent !== label) this.earlier.textContent = label;
  }

  nearTop() {
    const body = this.bodyEl;
    return !!body && !this.following && body.scrollTop < body.clientHeight;
  }

  async loadEarlier() {
    const w = this.watchAtom();
    if (!w || !this.feed || this.first <= 0 || this.loading || this.earlierAt === this.first) return;
    this.loading = true;
    this.earlierAt = this.first;
    this.drawEarlier();
    const ok = await leaseOf(this.view, w.addr).older();
    this.loading = false;
    this.earlierFailed = !ok;
    if (!ok) this.earlierAt = Number.MAX_SAFE_INTEGER; // any first line may ask again
    this.drawEarlier();
    // the lines may have come before the answer, and the user scrolled on meanwhile
    if (ok && this.nearTop()) this.loadEarlier();
  }

  // A screen that scrolled up by k lines: its first k line elements move to the end to be
  // drawn again, and the lines that only moved keep their drawing.
  scrolled(items) {
    const n = items.length;
    const t = this.texts;
    if (n !== this.lines.length || n < 3 || (items[0].text === t[0] && items[1].text === t[1])) return;
    for (let k = 1; k < Math.min(n - 1, SCROLL_MAX); k++) {
      if (t[k] !== items[0].text || t[k + 1] !== items[1].text) continue;
      let moved = 0;
      let kept = 0;
      for (let i = 0; i + k < n; i++) {
        if (items[i].text === t[i + k]) moved++;
        if (items[i].text === t[i]) kept++;
      }
      if (moved <= kept + k) return;
      const top = this.lines.splice(0, k);
      for (const l of top) this.grid.insertBefore(l, this.cursor);
      this.lines.push(...top);
      t.push(...t.splice(0, k));
      return;
    }
  }

  // Fits on the next frame, so a redraw forces no layout of its own.
  fitSoon() {
    if (this.fitFrame) return;
    this.fitFrame = requestAnimationFrame(() => {
      this.fitFrame = 0;
      this.fit();
    });
  }

  placeCursor() {
    const c = this.sibling('cursor');
    const m = /^(\d+) (\d+)$/.exec(c?.value ?? '');
    const at = m ? `${m[1]} ${m[2]}` : '';
    if (at === this.cursorAt) return;
    this.cursorAt = at;
    this.moved = true;
    this.cursorCol = m ? Number(m[2]) : -1;
    this.followCol = true;
    this.cursor.hidden = !m;
    if (!m) return;
    this.cursor.style.setProperty('--cl', m[1]);
    this.cursor.style.setProperty('--cc', m[2]);
    // restart the blink so a moving cursor stays lit: its animations go back to their start,
    // which asks for the page's styles but not for its layout
    const blink = this.cursor.getAnimations?.();
    if (blink) {
      for (const a of blink) a.currentTime = 0;
      return;
    }
    this.cursor.style.animation = 'none';
    void this.cursor.offsetWidth;
    this.cursor.style.animation = '';
  }

  // The grid is as wide as the pane's columns (wider than the phone, it scrolls sideways).
  // Each value is set only when it changes: an update does not have it parsed again.
  sizeGrid() {
    const height = this.alt && this.font ? this.rows * lineHeight(this.font) + PAD_Y : 0;
    if (height !== this.gridHeight) {
      this.gridHeight = height;
      this.grid.style.minHeight = height ? `${height}px` : '';
    }
    if (this.cols !== this.gridCols) {
      this.gridCols = this.cols;
      this.grid.style.minWidth = `max(100%, calc(${this.cols}ch + ${PAD_X}px))`;
    }
  }

  body() {
    return this.el.closest('.page-body');
  }

  // Following: the page keeps the end of the output and the cursor in sight until the user
  // scrolls up, and again once they scroll back to the end (or type). Only a move up from
  // where the page put it counts as the user's: output that grew meanwhile does not.
  listenBody(body) {
    if (this.bodyEl === body) return;
    this.bodyEl = body;
    this.resize?.observe(body); // the keyboard, a rotation
    body.addEventListener('scroll', () => {
      if (this.bodyEl !== body) return;
      if (body.scrollHeight - body.scrollTop - body.clientHeight <= FOLLOW_GAP_PX) this.following = true;
      else if (body.scrollTop < this.placedTop - 1) this.following = false;
      if (this.nearTop()) this.loadEarlier();
    }, { passive: true });
  }

  follow() {
    if (this.followFrame) return;
    this.followFrame = requestAnimationFrame(() => {
      this.followFrame = 0;
      const body = this.body();
      if (!body || !this.el.isConnected || this.el.closest('[hidden]')) return;
      this.listenBody(body);
      if (!this.following) return;
      let top = body.scrollHeight - body.clientHeight;
      if (!this.cursor.hidden) {
        // output below the cursor taller than the page: the cursor's line stays in sight
        const line = this.cursor.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
        if (line < top) top = Math.max(0, line - 2 * lineHeight(this.font || 13));
      }
      body.scrollTop = top;
      this.placedTop = body.scrollTop;
      if (this.followCol) this.showColumn();
    });
  }

  // Sideways, the line's start stays in sight while the cursor fits beside it; further
  // right, the page moves just far enough to show the cursor.
  showColumn() {
    this.followCol = false;
    if (this.cursorCol < 0 || !this.font || !ratio) return;
    const cell = this.font * ratio;
    const right = PAD_X / 2 + (this.cursorCol + CURSOR_ROOM_CELLS) * cell;
    this.scroll.scrollLeft = Math.max(0, right - this.scroll.clientWidth);
  }

  layout() {
    if (!sheetReady || !this.el.isConnected) return;
    const width = this.scroll.clientWidth;
    if (!width || !measureRatio(this.grid)) return;
    let font;
    if (this.own()) font = width >= 700 ? 14 : 13;
    // the font that fits the pane's columns, but never below a readable size: a wider pane
    // scrolls sideways
    else font = Math.max(READABLE_PX, clamp((width - PAD_X) / (this.cols * ratio), READABLE_PX, 15) * this.zoom);
    // quarter pixels, rounded down so fitted columns never spill past the edge
    font = Math.floor(clamp(font, 7, 24) * 4) / 4;
    if (font !== this.font) {
      this.font = font;
      this.followCol = true;
      this.grid.style.fontSize = `${font}px`;
      this.el.style.setProperty('--lh', `${lineHeight(font)}px`);
    }
    this.sizeGrid();
    this.fit();
    this.follow();
  }

  // An own pane is sized to the phone: the size is posted once it held for a moment.
  fit() {
    if (!this.own() || !this.el.isConnected || !this.font || !ratio || this.el.closest('[hidden]')) return;
    const body = this.body();
    const width = this.scroll.clientWidth;
    const height = body?.clientHeight ?? 0;
    if (!width || !height) return;
    const cols = clamp(Math.floor((width - PAD_X) / (this.font * ratio)), 20, 300);
    const rows = clamp(Math.floor((height - PAD_Y) / lineHeight(this.font)), 8, 200);
    const want = `${cols}x${rows}`;
    if (want === this.sizeAtom().value || want === this.lastSize) {
      clearTimeout(this.fitTimer);
      this.fitTimer = 0;
      return;
    }
    clearTimeout(this.fitTimer);
    this.fitTimer = setTimeout(() => this.postSize(want), FIT_DELAY_MS);
  }

  async postSize(want) {
    this.fitTimer = 0;
    this.lastSize = want;
    const s = this.sizeAtom();
    if (!s || s.attrs.disabled !== undefined) return;
    const r = await this.call(s.addr, 'set', want);
    if (!FIT_OUTCOMES.has(r.outcome)) {
      this.view.env.toast?.(`改不了终端大小：${detailText(r.detail) || outcomeText(r.outcome)}`, r.outcome);
    }
  }

  call(addr, verb, arg, item) {
    return call(this.view, addr, verb, arg, item);
  }

  // The Mac turns its input ticket over with every typing; typing carries the current one
  // with a nonce, so a typing job delivered twice is refused the second time.
  noteTicket(key) {
    if (key === this.typeKey) return;
    this.typeKey = key;
    if (key && !this.spent.has(key)) this.ticketWait?.resolve();
  }

  async ticket() {
    if (!this.typeKey || this.spent.has(this.typeKey)) {
      let resolve;
      const came = new Promise((r) => (resolve = r));
      this.ticketWait = { resolve };
      const timer = setTimeout(resolve, TICKET_WAIT_MS);
      await came;
      clearTimeout(timer);
      this.ticketWait = null;
    }
    const key = this.typeKey;
    if (!key || this.spent.has(key)) return undefined; // no new ticket: typed without one
    this.spent.add(key);
    return `${key}.${randomKey()}`;
  }

  listenPinch() {
    const s = this.scroll;
    s.style.touchAction = 'pan-x pan-y';
    const dist = () => {
      const [a, b] = [...this.touches.values()];
      return Math.hypot(a.x - b.x, a.y - b.y);
    };
    s.addEventListener('pointerdown', (e) => {
      if (e.pointerType !== 'touch') return;
      this.touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
      if (this.touches.size === 2) this.pinch = { d: dist() || 1, zoom: this.zoom };
    });
    s.addEventListener('pointermove', (e) => {
      if (!this.touches.has(e.pointerId)) return;
      this.touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
      if (!this.pinch || this.touches.size !== 2 || this.own()) return;
      this.zoom = clamp((this.pinch.zoom * dist()) / this.pinch.d, 0.6, 3);
      this.layout();
    });
    const end = (e) => {
      if (!this.touches.delete(e.pointerId)) return;
      if (this.pinch && this.touches.size < 2) {
        this.pinch = null;
        store(ZOOM_KEY, String(this.zoom));
      }
    };
    s.addEventListener('pointerup', end);
    s.addEventListener('pointercancel', end);
  }

  // Queues one input; same-verb input waiting in the queue is merged into it.
  send(verb, arg) {
    if (!arg) return;
    this.following = true; // typing goes back to the end of the output
    this.followCol = true;
    const last = this.queue[this.queue.length - 1];
    if (last && last.verb === verb) last.arg = verb === 'key' ? `${last.arg} ${arg}` : last.arg + arg;
    else this.queue.push({ verb, arg });
    this.pump();
  }

  async pump() {
    if (this.busy) return;
    while (this.queue.length) {
      const b = this.queue.shift();
      this.setBusy(true);
      const token = b.verb === 'type' && this.feed ? await this.ticket() : undefined;
      const r = await this.call(this.addr, b.verb, b.arg, token);
      this.setBusy(false);
      this.sent++;
      const detail = detailText(r.detail);
      if (r.outcome === 'failed' || r.outcome === 'refused') {
        this.queue.length = 0;
        this.view.env.toast?.(`没有送进终端：${detail || outcomeText(r.outcome)}`, r.outcome);
      } else if (r.outcome === 'unknown') {
        this.view.env.toast?.(`终端没有回执，可能已经送进去了：${detail}`, 'unknown');
      }
    }
  }

  setBusy(on) {
    this.busy = on;
    if (this.dock?.screen === this) this.dock.sendBtn.classList.toggle('busy', on);
  }
}

// Posts one action; the atom's current revision goes along, as the relay checks it.
async function call(view, addr, verb, arg, item) {
  try {
    const rev = view.atoms.get(addr)?.attrs.rev;
    const r = await view.env.act(addr, verb, arg, '', item, rev);
    return r && typeof r === 'object' ? r : { outcome: 'failed', detail: '' };
  } catch (e) {
    return { outcome: 'failed', detail: String(e?.message ?? e) };
  }
}

// ---------------------------------------------------------------- watching a pane

// One watch lease on a terminal source, kept while an element of a shown page draws its
// pane (or waits for it): asked for when the pane shows, renewed before it lapses, asked
// for again for another pane, and let go when no such element is shown any more.
class Lease {
  constructor(view, addr) {
    this.view = view;
    this.addr = addr;
    this.key = randomKey();
    this.holders = new Set();
    this.screen = false; // a holder draws the pane (else it waits for it)
    this.live = false; // granted and not let go
    this.rev = ''; // the pane it was granted for
    this.at = 0; // when it was last asked for
    this.busy = false;
    this.error = '';
    this.timer = 0;
    this.loading = false; // earlier history asked for
    this.soon = false; // a check is due once the drawing is in place
    this.seen = typeof IntersectionObserver === 'function' ? new IntersectionObserver(() => this.check()) : null;
  }

  hold(view, elem, screen) {
    this.view = view;
    this.screen = screen;
    if (!this.holders.has(elem)) {
      this.holders.add(elem);
      this.seen?.observe(elem);
    }
    // once the element is in the page
    if (this.soon) return;
    this.soon = true;
    queueMicrotask(() => {
      this.soon = false;
      this.check();
    });
  }

  shown() {
    let shown = false;
    for (const e of this.holders) {
      if (!e.isConnected) {
        this.holders.delete(e);
        this.seen?.unobserve(e);
      } else if (!e.closest('[hidden]')) shown = true;
    }
    return shown && globalThis.document?.visibilityState !== 'hidden';
  }

  check() {
    clearTimeout(this.timer);
    this.timer = 0;
    const w = this.view.atoms.get(this.addr);
    if (!w) {
      this.live = false; // the Mac dropped the feed, and with it every lease
      return;
    }
    if (!this.shown()) {
      if (this.live && !this.busy) this.send('off', '');
      return;
    }
    const rev = w.attrs.rev ?? '';
    const since = Date.now() - this.at;
    const due = !this.live || rev !== this.rev || since >= LEASE_RENEW_MS || (!this.screen && since >= WATCH_RETRY_MS);
    if (due && !this.busy) this.send(w.attrs.ring === '1' ? 'ring' : 'on', rev);
    this.timer = setTimeout(() => this.check(), this.screen ? LEASE_RENEW_MS : WATCH_RETRY_MS);
  }

  async send(cmd, rev) {
    this.busy = true;
    if (cmd !== 'off') this.at = Date.now();
    const r = await call(this.view, this.addr, 'set', `${cmd} ${this.key}`);
    this.busy = false;
    if (cmd === 'off') {
      this.live = false;
      if (this.shown()) this.check(); // shown again meanwhile
      return;
    }
    const ok = DONE_OUTCOMES.has(r.outcome);
    this.live = ok;
    this.rev = ok ? rev : '';
    const error = ok ? '' : detailText(r.detail) || outcomeText(r.outcome);
    if (error !== this.error) {
      this.error = error;
      if (!this.screen) this.view.update();
    }
    if (!this.shown()) this.check();
  }

  // Asks the Mac for up to 200 earlier lines of the pane's history; false when it did not.
  async older() {
    if (this.loading || !this.live) return false;
    this.loading = true;
    const r = await call(this.view, this.addr, 'set', `older ${this.key}`);
    this.loading = false;
    return DONE_OUTCOMES.has(r.outcome);
  }
}

const leases = new Map(); // watch atom address -> Lease
globalThis.document?.addEventListener('visibilitychange', () => {
  for (const l of leases.values()) l.check();
});

function leaseOf(view, addr) {
  let l = leases.get(addr);
  if (!l) leases.set(addr, (l = new Lease(view, addr)));
  return l;
}

// The atoms a terminal slot reads besides its screen atoms: the pane's cursor and size,
// the watch atom, and the atoms of a live feed.
function reads(device, app, id) {
  const prefix = `${device}/${app}/`;
  const own = id === null ? null : new Set([`cursor.${id}`, `size.${id}`]);
  const FEED = /^(?:watch|row\.\d+|slot\.\d+|history\.\d+)$/;
  return { has: (addr) => addr.startsWith(prefix) && (FEED.test(addr.slice(prefix.length)) || !!own?.has(addr.slice(prefix.length))) };
}

// A terminal node that resolves no screen: where the Mac streams only watched panes, the
// page asks to watch the pane and says so until its screen arrives.
function drawAbsent(view, slot) {
  attachSheet();
  const ref = candidates(slot.node.arg)[0] || '';
  const [d, a] = pattern(ref, slot.node.scope);
  const watch = resolve(`${d}/${a}/watch`, '', view.atoms, view.scope())[0] || null;
  slot.reads = watch ? reads(watch.device, watch.app, null) : { has: (addr) => addr.endsWith('/watch') };
  if (!watch) return el('div', 'el-text v-muted missing', '终端暂时没有画面');
  let wait = slot.cache.get('term-wait');
  if (!wait) slot.cache.set('term-wait', (wait = el('div', 'el-text v-muted missing term-wait')));
  wait.setAttribute('role', 'status');
  const lease = leaseOf(view, watch.addr);
  wait.textContent = lease.error ? `终端画面没有打开：${lease.error}，正在重试` : '正在打开终端…';
  lease.hold(view, wait, false);
  return wait;
}

// ---------------------------------------------------------------- dock

const KEYS = [
  { label: 'esc', key: 'Escape', name: 'Esc' },
  { label: 'ctrl', latch: true, name: 'Ctrl（下一个键按 Ctrl）' },
  { label: 'tab', key: 'Tab', name: 'Tab' },
  { label: '↑', key: 'Up', name: '上', arrow: true },
  { label: '↓', key: 'Down', name: '下', arrow: true },
  { label: '←', key: 'Left', name: '左', arrow: true },
  { label: '→', key: 'Right', name: '右', arrow: true },
  { label: '⌃C', key: 'C-c', name: 'Ctrl-C 打断', interrupt: true },
];

// Keyboard keys with a name of their own.
const NAMED = {
  ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right', Escape: 'Escape', Tab: 'Tab',
  Home: 'Home', End: 'End', PageUp: 'PPage', PageDown: 'NPage', Delete: 'DC', Insert: 'IC',
};
for (let i = 1; i <= 12; i++) NAMED[`F${i}`] = `F${i}`;

// Characters that make a control key with a latched ctrl.
const CONTROLLABLE = /^[A-Za-z@[\\\]^_ ]$/;

const KEYBOARD_SVG = 'M3 6.5A1.5 1.5 0 0 1 4.5 5h15A1.5 1.5 0 0 1 21 6.5v11a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5zM6 9h2M10 9h2M14 9h2M18 9h0M6 12.5h2M10 12.5h2M14 12.5h2M8 16h8';

function keyboardIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '20');
  svg.setAttribute('height', '20');
  svg.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS(ns, 'path');
  p.setAttribute('d', KEYBOARD_SVG);
  p.setAttribute('fill', 'none');
  p.setAttribute('stroke', 'currentColor');
  p.setAttribute('stroke-width', '1.6');
  p.setAttribute('stroke-linecap', 'round');
  svg.append(p);
  return svg;
}

class Dock {
  constructor() {
    this.screen = null;
    this.direct = stored(DIRECT_KEY) === '1';
    this.latched = false;
    this.composing = false;
    this.softBreak = false;
    this.el = el('div', 'term-dock');
    const keys = el('div', 'term-keys');
    keys.setAttribute('role', 'toolbar');
    keys.setAttribute('aria-label', '终端按键');
    this.keys = KEYS.map((k) => this.keyButton(k));
    this.ctrlBtn = this.keys[1];
    this.modeBtn = el('button', 'term-key term-mode');
    this.modeBtn.type = 'button';
    this.modeBtn.setAttribute('aria-label', '逐键发送');
    this.modeBtn.title = '逐键：每个键立刻发到终端（vim、选择菜单用）；关掉是整行：回车才发';
    this.modeBtn.append(keyboardIcon());
    this.keepFocus(this.modeBtn);
    this.modeBtn.addEventListener('click', () => {
      if (this.blocked()) return;
      this.setMode(!this.direct);
      this.input.focus({ preventScroll: true });
    });
    keys.append(...this.keys);
    this.field = el('div', 'term-field');
    this.input = el('textarea', 'term-input');
    this.input.rows = 1;
    this.input.setAttribute('aria-label', '终端输入');
    this.input.setAttribute('autocapitalize', 'off');
    this.input.setAttribute('autocomplete', 'off');
    this.input.setAttribute('autocorrect', 'off');
    this.input.spellcheck = false;
    this.input.enterKeyHint = 'send';
    this.hint = el('div', 'direct-hint', '逐键：每个键立刻发到终端');
    this.sendBtn = el('button', 'term-send', '↑');
    this.sendBtn.type = 'button';
    this.sendBtn.setAttribute('aria-label', '发送');
    this.keepFocus(this.sendBtn);
    this.sendBtn.addEventListener('click', () => {
      if (this.blocked()) return;
      if (this.direct) this.screen?.send('type', '\r');
      else this.submit();
      this.input.focus({ preventScroll: true });
    });
    // the mode button leads the text field: the key row keeps to keys a finger can hit
    this.field.append(this.modeBtn, this.input, this.hint, this.sendBtn);
    this.el.append(keys, this.field);
    this.listenInput();
    this.setMode(this.direct, true);
  }

  bind(screen) {
    if (this.screen === screen) return;
    this.screen = screen;
    screen.dock = this;
    this.sendBtn.classList.toggle('busy', screen.busy);
  }

  blocked() {
    return !this.screen || this.screen.view.inspecting;
  }

  keepFocus(b) {
    b.addEventListener('pointerdown', (e) => e.preventDefault());
    b.addEventListener('mousedown', (e) => e.preventDefault());
  }

  keyButton(k) {
    const b = el('button', k.arrow ? 'term-key arrow' : 'term-key', k.label);
    b.type = 'button';
    b.setAttribute('aria-label', k.name);
    if (k.latch) b.setAttribute('aria-pressed', 'false');
    this.keepFocus(b);
    let repeat = 0;
    let pressed = false; // a pointer press already sent this key
    const stop = () => {
      clearTimeout(repeat);
      clearInterval(repeat);
      repeat = 0;
    };
    if (k.arrow) {
      b.addEventListener('pointerdown', (e) => {
        if (e.button !== 0 || this.blocked()) return;
        pressed = true;
        this.press(k);
        stop();
        repeat = setTimeout(() => {
          repeat = setInterval(() => this.press(k), REPEAT_MS);
        }, REPEAT_FIRST_MS);
      });
      for (const t of ['pointerup', 'pointercancel', 'pointerleave']) b.addEventListener(t, stop);
    }
    b.addEventListener('click', () => {
      if (pressed) {
        pressed = false;
        return;
      }
      if (!this.blocked()) this.press(k);
    });
    return b;
  }

  setLatch(on) {
    this.latched = on;
    this.ctrlBtn.classList.toggle('latched', on);
    this.ctrlBtn.setAttribute('aria-pressed', String(on));
  }

  // One dock key.
  press(k) {
    const s = this.screen;
    if (!s) return;
    if (k.latch) return this.setLatch(!this.latched);
    if (!k.interrupt) this.flushDraft();
    s.send('key', this.latched && !k.key.includes('-') ? `C-${k.key}` : k.key);
    this.setLatch(false);
  }

  // Sends the whole-line draft without a return.
  flushDraft() {
    if (this.direct || !this.input.value) return;
    this.screen?.send('type', this.input.value);
    this.input.value = '';
    this.grow();
  }

  submit() {
    const text = this.input.value;
    this.input.value = '';
    this.grow();
    this.screen?.send('type', `${text}\r`);
  }

  grow() {
    const i = this.input;
    this.field.classList.toggle('is-empty', !this.direct && !i.value);
    if (this.direct) return;
    i.style.height = 'auto';
    if (i.value) i.style.height = `${Math.min(i.scrollHeight + 1, 120)}px`;
    else i.style.height = '';
  }

  setMode(direct, initial = false) {
    if (!initial && direct && !this.direct) this.flushDraft();
    this.direct = direct;
    if (!initial) store(DIRECT_KEY, direct ? '1' : null);
    this.modeBtn.setAttribute('aria-pressed', String(direct));
    this.field.classList.toggle('direct', direct);
    this.hint.hidden = !direct;
    this.input.placeholder = direct ? '' : '输入命令，回车执行';
    this.input.value = direct ? SENTINEL : '';
    if (direct) this.caretEnd();
    this.grow();
  }

  caretEnd() {
    const n = this.input.value.length;
    try {
      this.input.setSelectionRange(n, n);
    } catch { /* not focusable yet */ }
  }

  // Each-key mode: what the last input left in the field goes out, and the sentinel returns.
  drain() {
    const v = this.input.value;
    if (v === SENTINEL) return;
    const s = this.screen;
    if (!v.startsWith(SENTINEL)) s?.send('key', 'BSpace');
    else {
      let rest = v.slice(SENTINEL.length).replace(/\r?\n/g, '\r');
      if (rest && this.latched) {
        const first = [...rest][0];
        if (CONTROLLABLE.test(first)) {
          s?.send('key', first === ' ' ? 'C-Space' : `C-${first.toLowerCase()}`);
          rest = rest.slice(first.length);
        }
        this.setLatch(false);
      }
      s?.send('type', rest);
    }
    this.input.value = SENTINEL;
    this.caretEnd();
  }

  listenInput() {
    const i = this.input;
    i.addEventListener('compositionstart', () => {
      this.composing = true;
      this.field.classList.add('composing');
    });
    i.addEventListener('compositionend', () => {
      this.composing = false;
      this.field.classList.remove('composing');
      if (this.direct && !this.blocked()) this.drain();
    });
    i.addEventListener('beforeinput', (e) => {
      if (this.direct || this.blocked() || this.composing || e.isComposing) return;
      if (e.inputType === 'insertLineBreak' || e.inputType === 'insertParagraph') {
        if (this.softBreak) { // shift+enter: a line break in the draft
          this.softBreak = false;
          return;
        }
        e.preventDefault();
        this.submit();
      } else if (this.latched && e.inputType === 'insertText' && e.data) {
        const first = [...e.data][0];
        this.setLatch(false);
        if (!CONTROLLABLE.test(first)) return;
        e.preventDefault();
        this.flushDraft();
        this.screen.send('key', first === ' ' ? 'C-Space' : `C-${first.toLowerCase()}`);
      }
    });
    i.addEventListener('input', (e) => {
      if (this.composing || e.isComposing) return;
      if (this.direct) {
        if (!this.blocked()) this.drain();
        else {
          this.input.value = SENTINEL;
        }
        return;
      }
      this.grow();
    });
    i.addEventListener('keydown', (e) => {
      this.softBreak = e.key === 'Enter' && (e.shiftKey || e.altKey);
      if (this.composing || e.isComposing || e.keyCode === 229 || this.blocked()) return;
      if (this.direct) this.directKey(e);
      else this.lineKey(e);
    });
  }

  lineKey(e) {
    const s = this.screen;
    const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
    if (e.key === 'Enter' && !e.shiftKey && !e.altKey) {
      e.preventDefault();
      this.submit();
    } else if ((e.key === 'Tab' || e.key === 'Escape') && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      this.flushDraft();
      s.send('key', e.key === 'Escape' ? 'Escape' : e.shiftKey ? 'BTab' : 'Tab');
    } else if (e.ctrlKey && !e.metaKey && [...e.key].length === 1) {
      const c = e.key.toLowerCase();
      if (c === 'c' && this.input.selectionStart !== this.input.selectionEnd) return; // copy
      e.preventDefault();
      if (c !== 'c') this.flushDraft();
      s.send('key', `C-${c}`);
    } else if (plain && !this.input.value && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
      e.preventDefault();
      s.send('key', e.key === 'ArrowUp' ? 'Up' : 'Down');
    }
  }

  directKey(e) {
    const s = this.screen;
    const mods = !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey;
    if (e.key === 'Enter' && mods) {
      e.preventDefault();
      s.send('type', '\r');
      return;
    }
    if (e.key === 'Backspace' && mods) {
      e.preventDefault();
      s.send('key', 'BSpace');
      return;
    }
    let name = NAMED[e.key];
    if (name && !e.metaKey) {
      e.preventDefault();
      if (name === 'Tab' && e.shiftKey) name = 'BTab';
      else if (e.shiftKey) name = `S-${name}`;
      if (e.altKey) name = `M-${name}`;
      if (e.ctrlKey || this.latched) name = `C-${name}`;
      this.setLatch(false);
      s.send('key', name);
      return;
    }
    if ((e.ctrlKey || e.altKey) && !e.metaKey && [...e.key].length === 1) {
      e.preventDefault();
      let k = e.ctrlKey ? e.key.toLowerCase() : e.key;
      if (e.altKey) k = `M-${k}`;
      if (e.ctrlKey) k = `C-${k}`;
      s.send('key', k);
    }
  }
}

// ---------------------------------------------------------------- the drawer

function pageDock(page) {
  if (!page.orvikTermDock) page.orvikTermDock = new Dock();
  const d = page.orvikTermDock;
  if (d.el.parentNode !== page) page.append(d.el);
  return d;
}

export function drawTerm(view, slot, atom) {
  attachSheet();
  const line = slot.node.line;
  const key = `${line}:${atom.addr}`;
  let screen = slot.cache.get(key);
  if (!(screen instanceof Screen)) {
    for (const [k, v] of slot.cache) {
      if (k.startsWith(`${line}:`) && v instanceof Screen) {
        v.close();
        slot.cache.delete(k);
      }
    }
    screen = new Screen(view, slot, atom);
    slot.cache.set(key, screen);
  }
  screen.update(atom);
  slot.reads = reads(atom.device, atom.app, screen.id);
  const watch = screen.watchAtom();
  if (watch) leaseOf(view, watch.addr).hold(view, screen.el, true);
  const place = () => {
    const page = slot.host.closest('.el-page');
    if (!page) return false;
    page.classList.add('is-term');
    if (slot.node.opts.input !== '0') pageDock(page).bind(screen);
    if (!screen.font) screen.layout(); // later size changes come through the size observer
    return true;
  };
  if (!place()) requestAnimationFrame(place);
  return screen.el;
}

drawTerm.absent = drawAbsent;
View.register('term', drawTerm);
