// The files browser: a phone file manager over the folder a Mac shares through its files
// source. Registers the renderer extension `files`; a view mounts it with a list component
// that names it (`component files needs=list use=files`, `#files[*/files/recent] back=home`).
// Everything is built from elements and text; pictures are data: addresses only.
import { View, el } from './view.mjs';
import { resolve } from './dsl.mjs';
import { reducedMotion } from './spring.mjs';
import {
  PAGE, PAGE_MAX, EDIT_MAX, QUICKLOOK, extOf, kindOf, hasThumb, editable, entryOf, parentOf, baseOf,
  fmtSize, fmtTime, fmtKids, queryOf, FrameReader, lineDiff, utf8Length, styleOf, colourLine, COLOUR_MAX, inline, blocks,
} from './fileskit.mjs';

const PREFS_KEY = 'orvik-files';
const WRAP_KEY = 'orvik-files-wrap';
const TOKEN_KEY = 'kelvane-token';
const RECORDS_MAX = 24;
const STALE_MS = 8000; // a folder shown again is reloaded quietly after this
const RELOAD_DELAY_MS = 500; // after a recent change inside the shown folder
const SEARCH_DELAY_MS = 250;
const THUMB_BATCH = 24;
const APPEND_SLICE = 40; // rows added to a shown list per frame
const THUMB_INFLIGHT = 2;
const THUMB_WAIT_MS = 40;
const THUMB_RETRY_MS = 60;
const THUMB_CACHE = 500;
const STATS_MAX = 200;
const HOLD_MS = 480;
const MOVE_PX = 8;
const SNACK_MS = 6000;
const SNACK_LONG_MS = 8000;
const FLASH_MS = 1600;
const WIDE_PX = 700;
const XWIDE_PX = 1100;
const READ_CHUNK = 65536;
const READ_CHUNK_MD = 524288;
const EXCERPT_MAX = 4000;
const SEND_PREVIEW_MAX = 120;
const DIFF_SHOWN = 8;
const DIFF_LINE_MAX = 80;
const PICTURE_TYPES = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp']);
const LOCK_NOTE = '看名字像密钥或凭据：内容永远不会离开这台 Mac，也不进原子流和日志。';

const motion = () => !reducedMotion();
const storage = {
  get(k) {
    try {
      return localStorage.getItem(k);
    } catch {
      return null;
    }
  },
  set(k, v) {
    try {
      localStorage.setItem(k, v);
    } catch { /* private mode */ }
  },
};

// ---------------------------------------------------------------- fetches

export class FetchError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

export const stats = [];

// One fetch of a files source: {res, meta}; failures as FetchError (status 0 = no relay).
async function call(src, op, params = {}, body = undefined, signal = undefined) {
  const q = queryOf(params);
  const url = `api/fetch/${encodeURIComponent(src.dev)}/${encodeURIComponent(src.app)}/${op}${q ? `?${q}` : ''}`;
  const headers = {};
  const token = storage.get(TOKEN_KEY);
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const t0 = performance.now();
  let res;
  try {
    res = await fetch(url, { method: body === undefined ? 'GET' : 'POST', headers, body: body === undefined ? undefined : JSON.stringify(body), signal });
  } catch (e) {
    if (e?.name === 'AbortError') throw e;
    throw new FetchError('连不上中继', 0);
  }
  stats.push({ op, ms: Math.round(performance.now() - t0), mac: Number(res.headers.get('X-Fetch-Ms')) || 0 });
  if (stats.length > STATS_MAX) stats.shift();
  if (!res.ok) {
    let msg = '';
    try {
      const j = JSON.parse(await res.text());
      if (j && typeof j.error === 'string') msg = j.error;
    } catch { /* not JSON */ }
    throw new FetchError(msg || (res.status === 503 ? `${src.dev} 不在线` : `出错了（${res.status}）`), res.status);
  }
  let meta = {};
  const m = res.headers.get('X-Meta');
  if (m) {
    try {
      const v = JSON.parse(decodeURIComponent(m));
      if (v && typeof v === 'object') meta = v;
    } catch { /* unreadable */ }
  }
  return { res, meta };
}

async function callJSON(src, op, params, body) {
  const { res } = await call(src, op, params, body);
  try {
    return await res.json();
  } catch {
    throw new FetchError(`出错了（${res.status}）`, res.status);
  }
}

function base64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// Picture bytes as a data: address, or '' for a type the page does not show.
export function dataURL(type, bytes) {
  const t = String(type || '').split(';')[0].trim().toLowerCase();
  return PICTURE_TYPES.has(t) ? `data:${t};base64,${base64(bytes)}` : '';
}

async function callPicture(src, op, params) {
  const { res, meta } = await call(src, op, params);
  const url = dataURL(res.headers.get('Content-Type'), new Uint8Array(await res.arrayBuffer()));
  if (!url) throw new FetchError('这张图显示不了', 415);
  return { url, meta };
}

// ---------------------------------------------------------------- icons and glyphs

const SVG = 'http://www.w3.org/2000/svg';
const svgEl = (tag, attrs = {}) => {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
};
const ICONS = {
  back: 'M15 5l-7 7 7 7',
  chev: 'M9 5l7 7-7 7',
  search: 'M10.5 4a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13zM15.5 15.5L20 20',
  clear: 'M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM9 9l6 6M15 9l-6 6',
  more: 'M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM7.5 12h.01M12 12h.01M16.5 12h.01',
  clock: 'M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM12 7v5l3 2',
  folder: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z',
  grid: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z',
  list: 'M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01',
  check: 'M5 12l5 5 9-10',
  up: 'M12 19V5M6 11l6-6 6 6',
  down: 'M12 5v14M6 13l6 6 6-6',
  plus: 'M12 5v14M5 12h14',
  copy: 'M9 9h10v11H9zM5 15V4h10',
  send: 'M4 12l16-8-6 16-2-7z',
  edit: 'M4 20h4L19 9l-4-4L4 16zM13 7l4 4',
  info: 'M12 3a9 9 0 1 1 0 18 9 9 0 0 1 0-18zM12 11v6M12 7.5h.01',
  star: 'M12 3l2.8 5.8 6.2.9-4.5 4.4 1 6.2L12 17.4 6.5 20.3l1-6.2L3 9.7l6.2-.9z',
  lock: 'M6 11h12v9H6zM8.5 11V8a3.5 3.5 0 0 1 7 0v3',
  undo: 'M9 14L4 9l5-5M4 9h10a6 6 0 0 1 0 12h-3',
  wrap: 'M4 6h16M4 12h13a3 3 0 0 1 0 6h-4M15 16l-2 2 2 2M4 18h6',
  mac: 'M3 5h18v11H3zM8 20h8M12 16v4',
  doc: 'M6 3h8l4 4v14H6zM14 3v4h4',
  reload: 'M20 12a8 8 0 1 1-2.3-5.6M20 4v5h-5',
  eye: 'M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12zM12 9a3 3 0 1 1 0 6 3 3 0 0 1 0-6z',
  reveal: 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2zM10 13h6M13 10l3 3-3 3',
  hidden: 'M3 3l18 18M10.6 6.1A9.8 9.8 0 0 1 12 6c6.5 0 10 6 10 6a17 17 0 0 1-3.1 3.8M6.6 7.6C3.8 9.4 2 12 2 12s3.5 6 10 6c1.6 0 3-.4 4.3-.9',
  panel: 'M4 7h9M17 7h3M4 17h3M11 17h9M15 5v4M9 15v4',
};

export function icon(name, cls = '') {
  const s = svgEl('svg', { viewBox: '0 0 24 24', width: 24, height: 24, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' });
  s.classList.add('fb-ico');
  if (cls) s.classList.add(cls);
  s.append(svgEl('path', { d: ICONS[name] || ICONS.doc }));
  return s;
}

// A folder (two tones) or a page with a folded corner and the extension in the kind's tint.
const glyphs = new Map(); // drawn once per look, then cloned

function fileGlyph(entry, size) {
  const box = el('span', `fb-glyph${entry.hidden ? ' dim' : ''}`);
  box.style.width = box.style.height = `${size}px`;
  const key = `${entry.dir ? '/' : extOf(entry.name) || `=${kindOf(entry.name).kind}`}|${entry.lock ? 1 : 0}|${size}`;
  let s = glyphs.get(key);
  if (!s) {
    s = glyphSVG(entry, size);
    if (glyphs.size < 500) glyphs.set(key, s);
  }
  box.append(s.cloneNode(true));
  return box;
}

function glyphSVG(entry, size) {
  const s = svgEl('svg', { viewBox: '0 0 40 40', width: size, height: size, 'aria-hidden': 'true' });
  if (entry.dir) {
    s.append(svgEl('path', { d: 'M3 9a3 3 0 0 1 3-3h9l4 4h15a3 3 0 0 1 3 3v2H3z', fill: '#6eb3f7' }));
    s.append(svgEl('path', { d: 'M3 13h34v18a3 3 0 0 1-3 3H6a3 3 0 0 1-3-3z', fill: '#9fd0ff' }));
  } else {
    const k = kindOf(entry.name);
    s.append(svgEl('path', { d: 'M8 3h17l8 8v24a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z', fill: '#fff', stroke: '#c7c7cc', 'stroke-width': 1 }));
    s.append(svgEl('path', { d: 'M25 3v6a2 2 0 0 0 2 2h6', fill: '#e5e5ea', stroke: '#c7c7cc', 'stroke-width': 1 }));
    const x = extOf(entry.name).toUpperCase().slice(0, 4);
    if (x) {
      const t = svgEl('text', { x: 20, y: 29, 'text-anchor': 'middle', 'font-size': x.length > 3 ? 7 : 8.5, 'font-weight': 700, fill: k.tint, 'font-family': 'system-ui, sans-serif' });
      t.textContent = x;
      s.append(t);
    } else {
      s.append(svgEl('path', { d: 'M12 18h16M12 23h16M12 28h10', stroke: k.tint, 'stroke-width': 1.6, 'stroke-linecap': 'round' }));
    }
  }
  if (entry.lock) {
    s.append(svgEl('circle', { cx: 32, cy: 32, r: 7, fill: '#8e8e93' }));
    s.append(svgEl('path', { d: 'M29 31h6v5h-6zM30.3 31v-1.5a1.7 1.7 0 0 1 3.4 0V31', fill: 'none', stroke: '#fff', 'stroke-width': 1.2 }));
  }
  return s;
}

function button(cls, text, iconName, label) {
  const b = el('button', cls);
  b.type = 'button';
  if (iconName) b.append(icon(iconName));
  if (text) b.append(el('span', 'fb-btn-text', text));
  if (label) {
    b.setAttribute('aria-label', label);
    b.title = label;
  }
  return b;
}

// ---------------------------------------------------------------- shared interface pieces

// Long press (touch, pen), right click and the context-menu gesture open `onMenu(x, y)`;
// a plain tap runs `onTap`. The tap after a hold is swallowed.
export function pressable(e, onTap, onMenu) {
  let timer = 0;
  let start = null;
  let held = false;
  const cancel = () => {
    clearTimeout(timer);
    timer = 0;
    start = null;
    e.classList.remove('pressed');
  };
  e.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0) return;
    held = false;
    start = { x: ev.clientX, y: ev.clientY };
    e.classList.add('pressed');
    if (onMenu && (ev.pointerType === 'touch' || ev.pointerType === 'pen')) {
      timer = setTimeout(() => {
        timer = 0;
        held = true;
        e.classList.remove('pressed');
        navigator.vibrate?.(8);
        swallowNextTap();
        onMenu(start.x, start.y);
      }, HOLD_MS);
    }
  });
  e.addEventListener('pointermove', (ev) => {
    if (start && Math.hypot(ev.clientX - start.x, ev.clientY - start.y) > MOVE_PX) cancel();
  });
  for (const t of ['pointerup', 'pointercancel', 'pointerleave']) e.addEventListener(t, cancel);
  e.addEventListener('click', (ev) => {
    if (held) {
      held = false;
      ev.preventDefault();
      return;
    }
    onTap(ev);
  });
  if (onMenu) {
    e.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      if (held) return;
      cancel();
      onMenu(ev.clientX, ev.clientY);
    });
  }
}

// The tap that ends a hold lands wherever the finger is, by then on the menu's backdrop: it is
// swallowed, unless a new press comes first (browsers that send no tap after a hold).
function swallowNextTap() {
  const swallow = (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    disarm();
  };
  const disarm = () => {
    document.removeEventListener('click', swallow, true);
    document.removeEventListener('pointerdown', disarm, true);
  };
  document.addEventListener('click', swallow, true);
  setTimeout(() => document.addEventListener('pointerdown', disarm, true), 0);
}

export async function copyText(text) {
  if (globalThis.isSecureContext && navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch { /* fall back */ }
  }
  const t = el('textarea', 'fb-offscreen');
  t.readOnly = true;
  t.value = text;
  document.body.append(t);
  t.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  t.remove();
  return ok;
}

// ---------------------------------------------------------------- thumbnails

class Thumbs {
  constructor(app) {
    this.app = app;
    this.cache = new Map(); // key -> data address, '' = the Mac has no picture
    this.waiting = new Map(); // key -> {src, path, w, boxes}
    this.inflight = 0;
    this.timer = 0;
    this.io = null;
  }

  observer() {
    if (!this.io && typeof IntersectionObserver === 'function') {
      this.io = new IntersectionObserver((list) => {
        for (const it of list) {
          if (!it.isIntersecting) continue;
          this.io.unobserve(it.target);
          this.queue(it.target);
        }
      }, { root: this.app.scroll, rootMargin: '300px 0px' });
    }
    return this.io;
  }

  // Puts the thumbnail of `entry` (width w) into the glyph box when the Mac has one.
  attach(box, src, entry, w) {
    if (!hasThumb(entry)) return;
    const key = `${src.dev}/${src.app}:${entry.path}:${entry.t}:${entry.n}:${w}`;
    box.dataset.thumb = key;
    box.fbThumb = { src, path: entry.path, w };
    if (this.cache.has(key)) {
      const v = this.cache.get(key);
      if (v) this.show(box, v);
      return;
    }
    const io = this.observer();
    if (io) io.observe(box);
    else this.queue(box);
  }

  queue(box) {
    const key = box.dataset.thumb;
    if (this.cache.has(key)) return this.cache.get(key) && this.show(box, this.cache.get(key));
    let w = this.waiting.get(key);
    if (!w) this.waiting.set(key, (w = { ...box.fbThumb, boxes: new Set() }));
    w.boxes.add(box);
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), THUMB_WAIT_MS);
  }

  flush() {
    this.timer = 0;
    if (!this.waiting.size) return;
    if (this.inflight >= THUMB_INFLIGHT) {
      this.timer = setTimeout(() => this.flush(), THUMB_RETRY_MS);
      return;
    }
    const groups = new Map();
    for (const [key, w] of this.waiting) {
      const g = `${w.src.dev}/${w.src.app}|${w.w}`;
      if (!groups.has(g)) groups.set(g, []);
      if (groups.get(g).length < THUMB_BATCH) groups.get(g).push(key);
    }
    for (const keys of groups.values()) {
      if (this.inflight >= THUMB_INFLIGHT) break;
      const batch = keys.map((k) => [k, this.waiting.get(k)]);
      for (const k of keys) this.waiting.delete(k);
      this.fetchBatch(batch);
    }
    if (this.waiting.size) this.timer = setTimeout(() => this.flush(), THUMB_RETRY_MS);
  }

  async fetchBatch(batch) {
    this.inflight++;
    const { src, w } = batch[0][1];
    try {
      const { res } = await call(src, 'thumbs', { p: batch.map(([, x]) => x.path), w });
      const reader = new FrameReader();
      const take = (frames) => {
        for (const f of frames) {
          const got = batch[f.index];
          if (!got) continue;
          const [key, x] = got;
          const url = f.type === '-' ? '' : dataURL(f.type, f.bytes);
          this.store(key, url);
          if (url) for (const b of x.boxes) if (b.isConnected) this.show(b, url);
        }
      };
      if (res.body?.getReader) {
        const r = res.body.getReader();
        for (;;) {
          const { done, value } = await r.read();
          if (done) break;
          take(reader.push(value));
        }
      } else {
        take(reader.push(new Uint8Array(await res.arrayBuffer())));
      }
    } catch { /* a failed batch leaves the glyphs */ }
    this.inflight--;
    if (this.waiting.size && !this.timer) this.flush();
  }

  store(key, url) {
    this.cache.set(key, url);
    if (this.cache.size > THUMB_CACHE) this.cache.delete(this.cache.keys().next().value);
  }

  show(box, url) {
    if (box.querySelector('img.fb-thumb')) return;
    const img = el('img', 'fb-thumb');
    img.alt = '';
    img.decoding = 'async';
    img.addEventListener('load', () => {
      img.classList.add('loaded');
      box.classList.add('has-thumb');
    });
    img.src = url;
    box.append(img);
  }
}

// ---------------------------------------------------------------- the browser

const home = () => ({ kind: 'home' });
const sameSrc = (a, b) => !!a && !!b && a.dev === b.dev && a.app === b.app;
const srcKey = (s) => `${s.dev}/${s.app}`;

function loadPrefs() {
  const d = { sort: 'n', rev: false, view: 'list', hidden: false, favs: [], last: null };
  try {
    const v = JSON.parse(storage.get(PREFS_KEY) || 'null');
    if (!v || typeof v !== 'object') return d;
    return {
      sort: ['n', 't', 's', 'k'].includes(v.sort) ? v.sort : 'n',
      rev: v.rev === true,
      view: v.view === 'grid' ? 'grid' : 'list',
      hidden: v.hidden === true,
      favs: Array.isArray(v.favs) ? v.favs.filter((f) => f && typeof f.dev === 'string' && typeof f.app === 'string' && typeof f.path === 'string') : [],
      last: v.last && typeof v.last.dev === 'string' && typeof v.last.path === 'string' ? v.last : null,
    };
  } catch {
    return d;
  }
}

const apps = new Map(); // mount key -> FilesApp
let popListening = false;

export class FilesApp {
  constructor(view, slot) {
    this.view = view;
    this.slot = slot;
    this.sources = [];
    this.sig = null;
    this.recentMap = null;
    this.stack = [];
    this.tab = 'browse';
    this.baseDepth = 1;
    this.records = new Map();
    this.roots = new Map(); // "<dev>/<app>" -> absolute root
    this.highlights = new Map(); // listing location key -> path
    this.prefs = loadPrefs();
    this.search = { on: false, text: '', seq: 0, results: null, timer: 0 };
    this.preview = null;
    this.reloadTimer = 0;
    this.backTo = 0; // depth a back through history is to reach
    this.wide = false;
    this.xwide = false;
    this.restored = false;
    this.thumbs = null;
    this.build();
  }

  // ---------------------------------------------------------------- frame

  build() {
    const root = el('div', 'fb');
    this.root = root;
    const main = el('div', 'fb-main');
    const top = el('div', 'fb-top');
    this.backBtn = button('fb-bar-btn fb-back nav-back', '', 'back', '返回');
    this.backBtn.addEventListener('click', () => this.back());
    this.barTitle = el('div', 'fb-bar-title');
    this.moreBtn = button('fb-bar-btn fb-more', '', 'more', '更多');
    this.moreBtn.addEventListener('click', () => this.folderMenu());
    top.append(this.backBtn, this.barTitle, this.moreBtn);
    this.top = top;
    const scroll = el('div', 'fb-scroll');
    this.scroll = scroll;
    this.large = el('h1', 'fb-large');
    const field = el('div', 'fb-search');
    const sIcon = icon('search', 'fb-search-ico');
    this.input = el('input', 'fb-search-input');
    this.input.type = 'search';
    this.input.enterKeyHint = 'search';
    this.input.autocomplete = 'off';
    this.input.setAttribute('autocapitalize', 'off');
    this.input.spellcheck = false;
    this.clearBtn = button('fb-search-clear', '', 'clear', '清除');
    this.clearBtn.hidden = true;
    this.cancelBtn = button('fb-search-cancel', '取消');
    this.cancelBtn.hidden = true;
    field.append(sIcon, this.input, this.clearBtn);
    this.searchRow = el('div', 'fb-search-row');
    this.searchRow.append(field, this.cancelBtn);
    this.crumbs = el('nav', 'fb-crumbs');
    this.crumbs.setAttribute('aria-label', '路径');
    this.body = el('div', 'fb-body');
    scroll.append(this.large, this.searchRow, this.crumbs, this.body);
    const tabs = el('div', 'fb-tabs');
    tabs.setAttribute('role', 'tablist');
    this.tabRecent = button('fb-tab', '最近', 'clock');
    this.tabBrowse = button('fb-tab', '浏览', 'folder');
    for (const [b, name] of [[this.tabRecent, 'recent'], [this.tabBrowse, 'browse']]) {
      b.setAttribute('role', 'tab');
      b.addEventListener('click', () => this.tapTab(name));
    }
    tabs.append(this.tabRecent, this.tabBrowse);
    this.tabs = tabs;
    main.append(top, scroll, tabs);
    this.side = el('aside', 'fb-side');
    this.layer = el('div', 'fb-layer');
    root.append(this.side, main, this.layer);
    this.thumbs = new Thumbs(this);
    new MutationObserver(() => root.classList.toggle('overlaid', !!this.layer.querySelector('.fb-sheet, .fb-alert, .fb-menu'))).observe(this.layer, { childList: true });

    scroll.addEventListener('scroll', () => this.onScroll(), { passive: true });
    this.input.addEventListener('focus', () => this.enterSearch());
    this.input.addEventListener('input', () => {
      this.clearBtn.hidden = !this.input.value;
      clearTimeout(this.search.timer);
      this.search.timer = setTimeout(() => this.runSearch(), SEARCH_DELAY_MS);
    });
    this.input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      clearTimeout(this.search.timer);
      this.input.blur();
      this.runSearch();
    });
    this.clearBtn.addEventListener('click', () => {
      this.input.value = '';
      this.clearBtn.hidden = true;
      this.runSearch();
      this.input.focus();
    });
    this.cancelBtn.addEventListener('click', () => this.endSearch());
    root.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      const open = [...this.layer.children].filter((x) => x.fbEscape);
      if (open.length) {
        e.preventDefault();
        open[open.length - 1].fbEscape();
      }
    });
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => this.measure()).observe(root);
  }

  attach(host) {
    // the page's own floating "⋯" gives way to the browser's, whose menu leads to the panel
    host.closest('.el-page')?.classList.add('has-files');
    if (this.host === host && host.firstChild === this.root) return;
    this.host = host;
    host.replaceChildren(this.root);
    this.measure();
  }

  // The shell's panel (views, devices, account), where the page would have its own "⋯".
  panel() {
    const more = this.view.env?.more;
    return more && globalThis.document?.body.classList.contains('app') ? more : null;
  }

  measure() {
    const w = this.root.getBoundingClientRect().width || globalThis.innerWidth || 0;
    if (!w) return;
    const wide = w >= WIDE_PX;
    this.xwide = w >= XWIDE_PX;
    this.root.classList.toggle('wide', wide);
    this.root.classList.toggle('xwide', this.xwide);
    if (wide !== this.wide) {
      this.wide = wide;
      if (this.sources.length) this.render('none');
    }
  }

  // ---------------------------------------------------------------- sources (algorithm 1)

  sync() {
    const { node } = this.slot;
    const atoms = resolve(node.arg, node.scope, this.view.atoms, { device: '*', app: '*' }).filter((a) => a.kind === 'list');
    const store = this.view.atoms;
    const srcs = [];
    for (const a of atoms) {
      if (srcs.some((s) => s.dev === a.device && s.app === a.app)) continue;
      const rootAtom = store.get(`${a.device}/${a.app}/root`);
      const status = store.get(`${a.device}/_/status`);
      srcs.push({ dev: a.device, app: a.app, name: rootAtom?.value || a.app, recent: a, online: status?.value !== 'offline' });
    }
    srcs.sort((x, y) => (x.dev + x.app).localeCompare(y.dev + y.app));
    const sig = srcs.map((s) => `${s.dev}/${s.app}:${s.name}:${s.online}:${s.recent.items.map((it) => `${it.group}/${it.text}@${it.attrs?.time || ''}`).join(',')}`).join('|');
    if (sig === this.sig) return;
    this.sig = sig;
    // keep the same source objects where they stand for the same source
    this.sources = srcs.map((s) => {
      const old = this.sources.find((o) => sameSrc(o, s));
      return old ? Object.assign(old, s) : s;
    });
    const map = new Map();
    for (const s of this.sources) {
      for (const it of s.recent.items) map.set(`${srcKey(s)}:${it.group ? `${it.group}/${it.text}` : it.text}`, it.attrs?.time || '');
    }
    const prev = this.recentMap;
    this.recentMap = map;
    if (!this.restored) {
      if (!this.sources.length) {
        this.render('none');
        return;
      }
      this.restored = true;
      this.restore();
      return;
    }
    // stack entries keep pointing at live sources
    for (const l of this.stack) if (l.src) l.src = this.sources.find((s) => sameSrc(s, l.src)) || l.src;
    if (!this.stack.length) this.stack = [home()];
    this.drawSide();
    const cur = this.current();
    if (cur.kind === 'recent' || cur.kind === 'home') this.render('none');
    if (!prev) return;
    const changed = [];
    for (const [k, v] of map) if (prev.get(k) !== v) changed.push(k);
    if (!changed.length) return;
    if (cur.kind === 'dir') {
      const pre = `${srcKey(cur.src)}:`;
      const hit = changed.some((k) => k.startsWith(pre) && (!cur.path || k.slice(pre.length).startsWith(`${cur.path}/`)));
      if (hit) {
        clearTimeout(this.reloadTimer);
        this.reloadTimer = setTimeout(() => {
          const rec = this.recordFor(this.current());
          if (rec && !rec.loading && this.current() === cur) this.load(rec, { reset: true, fresh: true });
        }, RELOAD_DELAY_MS);
      }
    }
    const pv = this.preview;
    if (pv && changed.includes(`${srcKey(pv.src)}:${pv.entry.path}`)) pv.changed();
  }

  restore() {
    const last = this.prefs.last;
    const src = (last && this.sources.find((s) => s.dev === last.dev && s.app === last.app)) || this.sources[0];
    this.stack = [home(), this.rootLoc(src)];
    if (last && sameSrc(last, src) && last.path) {
      const parts = last.path.split('/');
      for (let i = 1; i <= parts.length; i++) this.stack.push(this.dirLoc(src, parts.slice(0, i).join('/')));
    }
    this.baseDepth = this.stack.length;
    this.render('none');
  }

  rootLoc(src) {
    return { kind: 'dir', src, path: '', name: src.name };
  }

  dirLoc(src, path) {
    return path ? { kind: 'dir', src, path, name: baseOf(path) } : this.rootLoc(src);
  }

  // ---------------------------------------------------------------- navigation (algorithm 2)

  current() {
    if (this.tab === 'recent') return { kind: 'recent' };
    return this.stack[this.stack.length - 1] || home();
  }

  savePrefs() {
    storage.set(PREFS_KEY, JSON.stringify(this.prefs));
  }

  saveLast() {
    const c = this.stack[this.stack.length - 1];
    if (c?.kind === 'dir') this.prefs.last = { dev: c.src.dev, app: c.src.app, path: c.path };
    this.savePrefs();
  }

  tapTab(name) {
    if (name === this.tab) {
      if (name === 'browse' && this.stack.length > 1) {
        const depth = this.stack.length;
        const rootAt = this.stack.findIndex((l) => l.kind === 'dir');
        if (rootAt >= 0 && depth - 1 > rootAt) return this.popTo(rootAt + 1);
        if (depth > 1) return this.popTo(1);
      }
      this.scroll.scrollTo({ top: 0, behavior: motion() ? 'smooth' : 'auto' });
      return;
    }
    this.endSearch(true);
    this.tab = name;
    this.render('fade');
  }

  go(loc) {
    this.endSearch(true);
    this.tab = 'browse';
    this.saveScroll();
    this.stack.push(loc);
    const st = history.state && typeof history.state === 'object' ? history.state : {};
    history.pushState({ ...st, orvik: this.view.page, fx: this.stack.length, pv: 0 }, '');
    this.saveLast();
    this.render('push');
  }

  setStack(stack, anim = 'none') {
    this.endSearch(true);
    this.tab = 'browse';
    this.saveScroll();
    this.stack = stack;
    this.baseDepth = Math.min(this.baseDepth, stack.length);
    const st = history.state;
    if (st && typeof st === 'object' && typeof st.fx === 'number' && st.fx > stack.length) history.replaceState({ ...st, fx: stack.length }, '');
    this.saveLast();
    this.render(anim);
  }

  popTo(depth) {
    this.setStack(this.stack.slice(0, depth), depth < this.stack.length ? 'pop' : 'none');
  }

  stackTo(src, path) {
    const s = [home(), this.rootLoc(src)];
    if (path) {
      const parts = path.split('/');
      for (let i = 1; i <= parts.length; i++) s.push(this.dirLoc(src, parts.slice(0, i).join('/')));
    }
    return s;
  }

  back() {
    if (this.preview) return this.preview.close();
    if (this.search.on) return this.endSearch();
    if (this.tab === 'recent' || this.stack.length <= 1) {
      const to = this.slot.node.opts.back;
      if (to) this.view.back(to);
      return;
    }
    if (history.state?.fx === this.stack.length) {
      // the entry below may stand for the same depth (a crumb shortened the stack): one step anyway
      this.backTo = this.stack.length - 1;
      history.back();
      return;
    }
    this.saveScroll();
    this.stack.pop();
    this.saveLast();
    this.render('pop');
  }

  onPop(state) {
    if (!this.root.isConnected) return;
    if (this.preview && !state?.pv) this.preview.close(true);
    let want = Math.max(1, typeof state?.fx === 'number' ? state.fx : this.baseDepth);
    if (this.backTo) {
      want = Math.min(want, this.backTo);
      this.backTo = 0;
    }
    if (want < this.stack.length) {
      this.saveScroll();
      this.stack.length = want;
      this.saveLast();
      this.render('pop');
    }
  }

  // ---------------------------------------------------------------- drawing (algorithm 3)

  title(loc = this.current()) {
    if (this.search.on) return '搜索';
    if (loc.kind === 'recent') return '最近';
    if (loc.kind === 'home') return '浏览';
    return loc.name;
  }

  render(anim = 'none') {
    if (!this.stack.length) this.stack = [home()];
    const cur = this.current();
    const searching = this.search.on;
    const t = this.title(cur);
    this.large.textContent = t;
    this.barTitle.textContent = t;
    this.top.classList.toggle('solid', searching);
    this.barTitle.classList.toggle('shown', searching);
    // back button
    const prev = this.tab === 'browse' && this.stack.length > 1 ? this.stack[this.stack.length - 2] : null;
    const backTo = this.slot.node.opts.back;
    let showBack = !searching && (!!prev || !!backTo);
    if (this.wide && !prev) showBack = false;
    this.backBtn.hidden = !showBack;
    const label = prev ? this.title(prev) : (backTo && this.view.pageTitle(backTo).replace('{device}', '').trim()) || '返回';
    this.backBtn.querySelector('.fb-btn-text')?.remove();
    this.backBtn.append(el('span', 'fb-btn-text', [...label].length > 8 ? '返回' : label));
    this.moreBtn.hidden = !((cur.kind === 'dir' || this.panel()) && !searching);
    // search field
    this.searchRow.hidden = cur.kind === 'recent';
    this.input.placeholder = cur.kind === 'dir' ? `在「${cur.name}」中搜索` : '搜索';
    this.cancelBtn.hidden = !searching;
    // breadcrumbs
    this.drawCrumbs(cur);
    // body
    this.scroll.classList.toggle('plain', cur.kind === 'dir' || searching);
    this.scroll.classList.toggle('grid', cur.kind === 'dir' && this.prefs.view === 'grid' && !searching);
    if (searching) this.drawSearch();
    else if (cur.kind === 'home') this.drawHome();
    else if (cur.kind === 'recent') this.drawRecent();
    else this.showDir(cur);
    this.drawSide();
    this.tabRecent.classList.toggle('on', this.tab === 'recent');
    this.tabBrowse.classList.toggle('on', this.tab === 'browse');
    this.tabRecent.setAttribute('aria-selected', String(this.tab === 'recent'));
    this.tabBrowse.setAttribute('aria-selected', String(this.tab === 'browse'));
    if (anim !== 'none') {
      const rec = cur.kind === 'dir' && !searching ? this.recordFor(cur) : null;
      this.scroll.scrollTop = rec ? rec.scroll || 0 : 0;
      if (motion()) {
        this.scroll.classList.remove('fx-push', 'fx-pop', 'fx-fade');
        void this.scroll.offsetWidth;
        this.scroll.classList.add(`fx-${anim}`);
      }
    }
    this.onScroll();
  }

  onScroll() {
    const past = this.scroll.scrollTop > this.large.offsetTop + this.large.offsetHeight - 4 - this.scroll.offsetTop;
    const on = past || this.search.on;
    this.top.classList.toggle('solid', on);
    this.barTitle.classList.toggle('shown', on);
  }

  drawCrumbs(cur) {
    this.crumbs.replaceChildren();
    this.crumbs.hidden = cur.kind !== 'dir' || this.search.on;
    if (this.crumbs.hidden) return;
    const parts = [];
    if (this.sources.length > 1) parts.push({ text: cur.src.dev, chip: true, path: null });
    parts.push({ text: cur.src.name, path: '' });
    if (cur.path) cur.path.split('/').forEach((seg, i, all) => parts.push({ text: seg, path: all.slice(0, i + 1).join('/') }));
    parts.forEach((p, i) => {
      if (i) this.crumbs.append(icon('chev', 'fb-crumb-sep'));
      const last = i === parts.length - 1;
      const b = el(last ? 'span' : 'button', `fb-crumb${p.chip ? ' chip' : ''}`, p.text);
      if (last) b.setAttribute('aria-current', 'location');
      else {
        b.type = 'button';
        const path = p.path ?? '';
        b.addEventListener('click', () => {
          const at = this.stack.findIndex((l) => l.kind === 'dir' && sameSrc(l.src, cur.src) && l.path === path);
          if (at >= 0) this.popTo(at + 1);
          else this.setStack(this.stackTo(cur.src, path), 'pop');
        });
      }
      this.crumbs.append(b);
    });
    requestAnimationFrame(() => (this.crumbs.scrollLeft = this.crumbs.scrollWidth));
  }

  empty(iconName, title, text, action) {
    const box = el('div', 'fb-empty');
    box.append(icon(iconName, 'fb-empty-ico'), el('div', 'fb-empty-title', title));
    if (text) box.append(el('div', 'fb-empty-text', text));
    if (action) box.append(action);
    return box;
  }

  section(title, rows) {
    const s = el('section', 'fb-section');
    if (title) s.append(el('h2', 'fb-section-title', title));
    const list = el('div', 'fb-list');
    list.append(...rows);
    s.append(list);
    return s;
  }

  simpleRow(lead, name, sub, onTap, onMenu, chevron = true) {
    const r = el('button', 'fb-row');
    r.type = 'button';
    const text = el('span', 'fb-row-text');
    text.append(el('span', 'fb-row-name', name));
    if (sub) text.append(el('span', 'fb-row-sub', sub));
    r.append(lead, text);
    if (chevron) r.append(icon('chev', 'fb-row-chev'));
    pressable(r, onTap, onMenu);
    return r;
  }

  tile(iconName) {
    const t = el('span', 'fb-tile');
    t.append(icon(iconName));
    return t;
  }

  drawHome() {
    this.detachFoot();
    if (!this.sources.length) {
      this.body.replaceChildren(this.empty('mac', '还没有 Mac 提供文件', '在 Mac 上用 orvik up files:目录（或 orvik agent files:目录）接上这个来源，这里就会出现它。'));
      return;
    }
    const several = this.sources.length > 1;
    const places = this.sources.map((s) => this.simpleRow(this.tile('mac'), s.name, s.online ? s.dev : `${s.dev} · 离线`, () => this.go(this.rootLoc(s))));
    const out = [this.section('位置', places)];
    const favs = this.favRows(several);
    if (favs.length) out.push(this.section('个人收藏', favs));
    this.body.replaceChildren(...out);
  }

  favRows(several) {
    const out = [];
    for (const f of this.prefs.favs) {
      const src = this.sources.find((s) => s.dev === f.dev && s.app === f.app);
      if (!src) continue;
      const name = f.path ? baseOf(f.path) : src.name;
      const where = `${src.name}/${parentOf(f.path)}`.replace(/\/$/, '');
      const sub = [several ? src.dev : '', f.path ? where : ''].filter(Boolean).join(' · ');
      out.push(this.simpleRow(fileGlyph({ dir: true, name }, 30), name, sub,
        () => this.setStack(this.stackTo(src, f.path), 'push'),
        (x, y) => this.menu([{ label: '从个人收藏中移除', icon: 'star', danger: true, run: () => this.toggleFav(src, f.path) }], null, { x, y })));
    }
    return out;
  }

  drawSide() {
    if (!this.wide) {
      this.side.replaceChildren();
      return;
    }
    const cur = this.current();
    const rows = [el('h1', 'fb-side-title', '文件')];
    const row = (lead, name, sub, on, tap, dim = false) => {
      const b = el('button', `fb-side-row${on ? ' on' : ''}${dim ? ' dim' : ''}`);
      b.type = 'button';
      b.append(lead);
      const t = el('span', 'fb-row-text');
      t.append(el('span', 'fb-row-name', name));
      if (sub) t.append(el('span', 'fb-row-sub', sub));
      b.append(t);
      b.addEventListener('click', tap);
      return b;
    };
    const recent = row(icon('clock'), '最近', '', this.tab === 'recent', () => {
      this.endSearch(true);
      this.tab = 'recent';
      this.render('none');
    });
    const out = [rows[0], this.sideSection('', [recent])];
    if (!this.sources.length) out.push(el('p', 'fb-note', '还没有 Mac 提供文件'));
    else {
      const several = this.sources.length > 1;
      const onFav = cur.kind === 'dir' && this.prefs.favs.some((f) => f.dev === cur.src.dev && f.app === cur.src.app && f.path === cur.path);
      out.push(this.sideSection('位置', this.sources.map((s) => row(icon('mac'), s.name, s.online ? (several ? s.dev : '') : '离线',
        this.tab === 'browse' && cur.kind === 'dir' && sameSrc(cur.src, s) && !onFav,
        () => this.setStack([home(), this.rootLoc(s)]), !s.online))));
      const favs = [];
      for (const f of this.prefs.favs) {
        const src = this.sources.find((s) => s.dev === f.dev && s.app === f.app);
        if (!src) continue;
        favs.push(row(icon('folder'), f.path ? baseOf(f.path) : src.name, several ? src.dev : '',
          this.tab === 'browse' && cur.kind === 'dir' && sameSrc(cur.src, src) && cur.path === f.path,
          () => this.setStack(this.stackTo(src, f.path))));
      }
      if (favs.length) out.push(this.sideSection('个人收藏', favs));
    }
    this.side.replaceChildren(...out);
  }

  sideSection(title, rows) {
    const s = el('section', 'fb-side-section');
    if (title) s.append(el('h2', 'fb-section-title', title));
    s.append(...rows);
    return s;
  }

  drawRecent() {
    this.detachFoot();
    if (!this.sources.length) {
      this.body.replaceChildren(this.empty('clock', '没有最近改动', '还没有 Mac 提供文件。'));
      return;
    }
    const several = this.sources.length > 1;
    const out = [];
    for (const s of this.sources) {
      const items = s.recent.items;
      if (!items.length) {
        const sec = el('section', 'fb-section');
        if (several) sec.append(el('h2', 'fb-section-title', `${s.dev} · ${s.name}`));
        sec.append(el('p', 'fb-note', '过去 24 小时里没有改动（或者这台 Mac 没订阅上文件变化）'));
        out.push(sec);
        continue;
      }
      const rows = items.map((it) => {
        const path = it.group ? `${it.group}/${it.text}` : it.text;
        const entry = { name: it.text, path, dir: false, lock: false, link: false, hidden: it.text.startsWith('.'), recent: false, n: -1, t: 0 };
        return this.entryRow(s, entry, { sub: `${it.group ? baseOf(it.group) : s.name} · ${it.attrs?.time || ''}`, reveal: true, fromRecent: true });
      });
      out.push(this.section(several ? `${s.dev} · ${s.name}` : '', rows));
    }
    this.body.replaceChildren(...out);
  }

  // ---------------------------------------------------------------- listings (algorithm 4)

  recKey(loc) {
    const p = this.prefs;
    return `${srcKey(loc.src)}:${loc.path}|${p.sort}|${p.rev ? 1 : 0}|${p.hidden ? 1 : 0}`;
  }

  recordFor(loc, create = false) {
    if (loc.kind !== 'dir') return null;
    const key = this.recKey(loc);
    let rec = this.records.get(key);
    if (!rec && create) {
      rec = { key, loc, src: loc.src, entries: [], names: new Set(), more: true, loading: false, error: null, t: 0, scroll: 0, total: 0, trunc: 0, drawn: 0, hi: '', box: null, mode: '' };
      const hk = `${srcKey(loc.src)}:${loc.path}`;
      if (this.highlights.has(hk)) {
        rec.hi = this.highlights.get(hk);
        this.highlights.delete(hk);
      }
      this.records.set(key, rec);
      if (this.records.size > RECORDS_MAX) this.records.delete(this.records.keys().next().value);
    }
    if (rec) rec.loc = loc;
    return rec;
  }

  saveScroll() {
    const cur = this.current();
    const rec = !this.search.on && cur.kind === 'dir' ? this.recordFor(cur) : null;
    if (rec && this.shownRec === rec) rec.scroll = this.scroll.scrollTop;
  }

  showDir(loc) {
    const rec = this.recordFor(loc, true);
    this.shownRec = rec;
    this.drawList(rec, true);
    if (!rec.t && !rec.error) this.load(rec);
    else if (Date.now() - rec.t > STALE_MS) this.load(rec, { reset: true });
  }

  async load(rec, { reset = false, fresh = false } = {}) {
    if (rec.loading) return;
    rec.loading = true;
    rec.error = null;
    this.redrawIfShown(rec, false);
    const held = rec.entries.length;
    const o = reset ? 0 : held;
    const l = reset ? Math.max(PAGE, Math.min(PAGE_MAX, held)) : PAGE;
    const p = this.prefs;
    try {
      const j = await callJSON(rec.src, 'ls', { p: rec.loc.path, s: p.sort !== 'n' ? p.sort : null, r: p.rev, o, l, h: p.hidden, fresh });
      const rows = Array.isArray(j.e) ? j.e : [];
      const entries = rows.filter((r) => Array.isArray(r) && typeof r[0] === 'string').map((r) => entryOf(r, rec.loc.path));
      if (typeof j.root === 'string' && j.root) this.roots.set(srcKey(rec.src), j.root);
      let full = false;
      if (reset) {
        rec.entries = entries;
        rec.names = new Set(entries.map((e) => e.name));
        full = true;
      } else {
        for (const e of entries) {
          if (rec.names.has(e.name)) continue;
          rec.names.add(e.name);
          rec.entries.push(e);
        }
      }
      rec.more = !!j.more;
      rec.total = typeof j.total === 'number' ? j.total : rec.entries.length;
      rec.trunc = typeof j.trunc === 'number' ? j.trunc : 0;
      rec.t = Date.now();
      rec.loading = false;
      this.redrawIfShown(rec, full);
    } catch (e) {
      rec.loading = false;
      rec.error = e instanceof FetchError ? e : new FetchError(String(e?.message || e), 0);
      if (!rec.t) rec.more = false;
      this.redrawIfShown(rec, false);
    }
  }

  redrawIfShown(rec, full) {
    const cur = this.current();
    if (this.search.on || cur.kind !== 'dir' || this.recKey(cur) !== rec.key || this.shownRec !== rec) return;
    this.drawList(rec, full);
  }

  detachFoot() {
    this.footIO?.disconnect();
    this.footIO = null;
    this.shownRec = null;
  }

  drawList(rec, full) {
    const mode = this.prefs.view;
    const body = this.body;
    if (!rec.box || full || rec.mode !== mode || rec.entries.length < rec.drawn || !body.contains(rec.box)) {
      rec.box = el('div', mode === 'grid' ? 'fb-icons' : 'fb-list');
      rec.mode = mode;
      rec.drawn = 0;
      rec.foot = el('div', 'fb-foot');
      body.replaceChildren(rec.box, rec.foot);
    }
    // a new page below rows already shown goes in a slice per frame, so scrolling keeps its frames
    const end = rec.drawn ? Math.min(rec.entries.length, rec.drawn + APPEND_SLICE) : rec.entries.length;
    const frag = document.createDocumentFragment();
    for (let i = rec.drawn; i < end; i++) {
      const e = rec.entries[i];
      frag.append(mode === 'grid' ? this.entryCell(rec.src, e) : this.entryRow(rec.src, e, {}));
    }
    rec.drawn = end;
    rec.box.append(frag);
    if (end < rec.entries.length && !rec.slice) {
      rec.slice = requestAnimationFrame(() => {
        rec.slice = 0;
        if (this.shownRec === rec) this.redrawIfShown(rec, false);
      });
    }
    rec.box.hidden = !rec.entries.length;
    if (rec.hi) {
      const row = [...rec.box.children].find((r) => r.dataset.path === rec.hi);
      if (row) {
        rec.hi = '';
        row.scrollIntoView({ block: 'center' });
        row.classList.add('flash');
        setTimeout(() => row.classList.remove('flash'), FLASH_MS);
      }
    }
    this.drawFoot(rec);
  }

  drawFoot(rec) {
    const foot = rec.foot;
    foot.replaceChildren();
    const has = rec.entries.length > 0;
    if (rec.error && has) {
      const note = el('p', 'fb-foot-note', `${rec.error.message} `);
      const retry = el('button', 'fb-link', '重试');
      retry.type = 'button';
      retry.addEventListener('click', () => this.load(rec));
      note.append(retry);
      foot.append(note);
    } else if (rec.error) {
      const down = rec.error.status === 503 || rec.error.status === 0;
      const retry = el('button', 'fb-big-btn', '重试');
      retry.type = 'button';
      retry.addEventListener('click', () => {
        rec.error = null;
        rec.more = true;
        this.load(rec, { reset: true });
      });
      foot.append(this.empty(down ? 'mac' : 'info', down ? `${rec.src.dev} 现在连不上` : '打不开这个文件夹', rec.error.message, retry));
    } else if (rec.loading) {
      const s = el('div', 'fb-spin-row');
      s.append(el('span', 'fb-spinner'));
      if (!has) s.append(el('span', 'fb-spin-text', '正在载入…'));
      foot.append(s);
    } else if (rec.t && !has) {
      foot.append(this.empty('folder', '文件夹是空的', this.prefs.hidden ? '' : '（隐藏文件没显示：“⋯”里可以打开）'));
    } else if (rec.t) {
      foot.append(el('p', 'fb-count', `${rec.total} 项${rec.trunc ? `（只列出前 ${rec.trunc} 项）` : ''}`));
    }
    this.footIO?.disconnect();
    this.footIO = null;
    if (rec.more && !rec.loading && !rec.error && rec.t && typeof IntersectionObserver === 'function') {
      this.footIO = new IntersectionObserver((list) => {
        if (list.some((x) => x.isIntersecting) && rec.more && !rec.loading && !rec.error && rec.t) this.load(rec);
      }, { root: this.scroll, rootMargin: '600px 0px' });
      this.footIO.observe(foot);
    }
  }

  // ---------------------------------------------------------------- rows (algorithm 5)

  isRecent(src, e, opts) {
    if (e.recent) return true;
    return !opts.fromSearch && !opts.fromRecent && !!this.recentMap?.has(`${srcKey(src)}:${e.path}`);
  }

  subText(e) {
    const parts = [fmtTime(e.t)];
    parts.push(e.dir ? fmtKids(e.n) : fmtSize(e.n));
    return parts.filter(Boolean).join(' · ');
  }

  entryRow(src, e, opts) {
    const r = el('button', `fb-row${e.lock ? ' locked' : ''}`);
    r.type = 'button';
    r.dataset.path = e.path;
    const g = fileGlyph(e, 36);
    this.thumbs.attach(g, src, e, 120);
    const text = el('span', 'fb-row-text');
    const name = el('span', 'fb-row-name');
    if (this.isRecent(src, e, opts)) name.append(el('span', 'fb-dot'));
    name.append(document.createTextNode(e.name));
    let sub = opts.sub ?? this.subText(e);
    if (e.lock) sub = `${sub}${sub ? ' · ' : ''}${e.dir ? '默认不进' : '内容不出这台 Mac'}`;
    text.append(name, el('span', 'fb-row-sub', sub));
    r.append(g, text);
    if (e.dir) r.append(icon('chev', 'fb-row-chev'));
    pressable(r, () => this.open(src, e, opts), (x, y) => this.itemMenu(src, e, opts, r, { x, y }));
    return r;
  }

  entryCell(src, e) {
    const c = el('button', `fb-cell${e.lock ? ' locked' : ''}`);
    c.type = 'button';
    c.dataset.path = e.path;
    const g = fileGlyph(e, 64);
    this.thumbs.attach(g, src, e, 240);
    const name = el('span', 'fb-cell-name');
    if (e.recent) name.append(el('span', 'fb-dot'));
    name.append(document.createTextNode(e.name));
    c.append(g, name, el('span', 'fb-cell-sub', e.dir ? fmtKids(e.n) : fmtSize(e.n)), el('span', 'fb-cell-sub', fmtTime(e.t)));
    pressable(c, () => this.open(src, e, {}), (x, y) => this.itemMenu(src, e, {}, c, { x, y }));
    return c;
  }

  open(src, e, opts) {
    if (e.dir && e.lock) return this.snack(`「${e.name}」默认不进：里面多是密钥、钥匙串或版本库的内部`);
    if (e.dir) return this.go(this.dirLoc(src, e.path));
    this.openPreview(src, e, opts);
  }

  openPreview(src, e, opts = {}) {
    const replacing = !!this.preview;
    this.preview?.close(true, true);
    const pv = new Preview(this, src, e, opts);
    this.preview = pv;
    const st = history.state && typeof history.state === 'object' ? history.state : {};
    // a preview in place of another keeps its history entry: one back still closes it
    const entry = { ...st, orvik: this.view.page, fx: this.stack.length, pv: 1 };
    if (replacing && st.pv) history.replaceState(entry, '');
    else history.pushState(entry, '');
    pv.show();
  }

  // ---------------------------------------------------------------- menus (algorithm 8)

  itemMenu(src, e, opts, anchor, point) {
    const items = [];
    if (!e.dir) items.push({ label: '预览', icon: 'eye', run: () => this.openPreview(src, e, opts) });
    if (e.dir && !e.lock) items.push({ label: '打开', icon: 'folder', run: () => this.go(this.dirLoc(src, e.path)) });
    if (opts.fromSearch || opts.fromRecent || this.search.on) items.push({ label: '在文件夹中显示', icon: 'reveal', run: () => this.reveal(src, e.path) });
    items.push({ sep: true });
    items.push({ label: '复制路径', icon: 'copy', run: () => this.ops.copyPath(src, e.path) });
    if (!e.dir && !e.lock) items.push({ label: '发给 Agent…', icon: 'send', run: () => this.ops.send(src, e) });
    if (editable(e)) items.push({ label: '编辑', icon: 'edit', run: () => this.ops.edit(src, e) });
    if (e.dir && !e.lock) {
      const fav = this.isFav(src, e.path);
      items.push({ label: fav ? '从个人收藏中移除' : '添加到个人收藏', icon: 'star', run: () => this.toggleFav(src, e.path) });
    }
    items.push({ sep: true });
    items.push({ label: '显示简介', icon: 'info', run: () => this.ops.info(src, e) });
    this.menu(items, anchor, point);
  }

  folderMenu() {
    const cur = this.current();
    const more = this.panel();
    const toPanel = more ? [{ label: '界面与设置', icon: 'panel', run: () => more() }] : [];
    if (cur.kind !== 'dir') {
      if (toPanel.length) this.menu(toPanel, this.moreBtn, null);
      return;
    }
    const p = this.prefs;
    const set = (change) => () => {
      change();
      this.savePrefs();
      this.render('none');
    };
    const sortItem = (key, label) => ({
      label,
      checked: p.sort === key,
      icon: p.sort === key ? (p.rev ? 'up' : 'down') : '',
      run: set(() => {
        if (p.sort === key) p.rev = !p.rev;
        else {
          p.sort = key;
          p.rev = false;
        }
      }),
    });
    const items = [
      { label: '图标', icon: 'grid', checked: p.view === 'grid', run: set(() => (p.view = 'grid')) },
      { label: '列表', icon: 'list', checked: p.view === 'list', run: set(() => (p.view = 'list')) },
      { sep: true },
      { header: '排序方式' },
      sortItem('n', '名称'), sortItem('t', '日期'), sortItem('s', '大小'), sortItem('k', '种类'),
      { sep: true },
      { label: '显示隐藏文件', icon: 'hidden', checked: p.hidden, run: set(() => (p.hidden = !p.hidden)) },
      { label: '刷新', icon: 'reload', run: () => this.load(this.recordFor(cur, true), { reset: true, fresh: true }) },
      { sep: true },
      { label: '新建文本文件', icon: 'plus', run: () => this.ops.newFile(cur.src, cur.path) },
      { label: '复制这个文件夹的路径', icon: 'copy', run: () => this.ops.copyPath(cur.src, cur.path) },
    ];
    if (cur.path) {
      const fav = this.isFav(cur.src, cur.path);
      items.push({ label: fav ? '从个人收藏中移除' : '添加到个人收藏', icon: 'star', run: () => this.toggleFav(cur.src, cur.path) });
    }
    if (toPanel.length) items.push({ sep: true }, ...toPanel);
    this.menu(items, this.moreBtn, null);
  }

  isFav(src, path) {
    return this.prefs.favs.some((f) => f.dev === src.dev && f.app === src.app && f.path === path);
  }

  toggleFav(src, path) {
    const had = this.isFav(src, path);
    if (had) this.prefs.favs = this.prefs.favs.filter((f) => !(f.dev === src.dev && f.app === src.app && f.path === path));
    else this.prefs.favs.push({ dev: src.dev, app: src.app, path });
    this.savePrefs();
    this.drawSide();
    if (this.current().kind === 'home' && !this.search.on) this.drawHome();
    this.snack(had ? '已从个人收藏中移除' : '已添加到个人收藏');
  }

  reveal(src, path) {
    this.preview?.close();
    const folder = parentOf(path);
    const stack = this.stackTo(src, folder);
    const loc = stack[stack.length - 1];
    const rec = this.recordFor(loc);
    if (rec) rec.hi = path;
    else this.highlights.set(`${srcKey(src)}:${folder}`, path);
    this.setStack(stack, 'push');
  }

  // Refreshes the shown folder when it holds `path` (same source).
  refreshFolderOf(src, path) {
    const cur = this.current();
    if (cur.kind !== 'dir' || !sameSrc(cur.src, src) || cur.path !== parentOf(path)) return;
    const rec = this.recordFor(cur);
    if (rec) this.load(rec, { reset: true, fresh: true });
  }

  // A context menu at the anchor or the press point; items {label, icon, checked, sub,
  // danger, disabled, run} | {sep} | {header}.
  menu(items, anchor, point) {
    const back = el('div', 'fb-menu-back');
    const m = el('div', 'fb-menu');
    m.setAttribute('role', 'menu');
    const close = () => {
      back.remove();
      m.remove();
    };
    back.addEventListener('click', close);
    back.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      close();
    });
    m.fbEscape = close;
    for (const it of items) {
      if (it.sep) {
        m.append(el('div', 'fb-menu-sep'));
        continue;
      }
      if (it.header) {
        m.append(el('div', 'fb-menu-head', it.header));
        continue;
      }
      const b = el('button', `fb-menu-item${it.danger ? ' danger' : ''}`);
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.disabled = !!it.disabled;
      const mark = el('span', 'fb-menu-check');
      if (it.checked) mark.append(icon('check'));
      const t = el('span', 'fb-menu-label', it.label);
      if (it.sub) t.append(el('span', 'fb-menu-sub', it.sub));
      b.append(mark, t);
      if (it.icon) b.append(icon(it.icon, 'fb-menu-ico'));
      b.addEventListener('click', () => {
        close();
        it.run?.();
      });
      m.append(b);
    }
    this.layer.append(back, m);
    const box = this.root.getBoundingClientRect();
    const mw = m.offsetWidth;
    const mh = m.offsetHeight;
    let x;
    let yTop;
    let yBottom;
    if (point) {
      x = point.x - box.left - mw / 2;
      yTop = point.y - box.top;
      yBottom = yTop;
    } else {
      const r = anchor.getBoundingClientRect();
      const cx = (r.left + r.right) / 2 - box.left;
      x = cx > box.width * 0.6 ? r.right - box.left - mw : cx - mw / 2;
      yTop = r.top - box.top;
      yBottom = r.bottom - box.top;
    }
    x = Math.max(8, Math.min(x, box.width - mw - 8));
    let y = yBottom + 6;
    let fromBottom = false;
    if (y + mh > box.height - 8) {
      y = Math.max(8, yTop - 6 - mh);
      fromBottom = true;
    }
    const ox = (point ? point.x - box.left : (anchor.getBoundingClientRect().left + anchor.getBoundingClientRect().right) / 2 - box.left) - x;
    m.style.left = `${box.left + x}px`;
    m.style.top = `${box.top + y}px`;
    m.style.transformOrigin = `${ox}px ${fromBottom ? '100%' : '0'}`;
    m.querySelector('.fb-menu-item:not(:disabled)')?.focus({ preventScroll: true });
    return m;
  }

  // A modal panel: {title, left: {text, run}, right: {text, run}, editor}; returns {box, body, close, right, left}.
  sheet({ title, left, right, editor = false, onClose }) {
    const wrap = el('div', 'fb-sheet');
    const box = el('div', `fb-sheet-box${editor ? ' editor' : ''}`);
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-label', title);
    const head = el('div', 'fb-sheet-head');
    const lb = el('button', 'fb-sheet-btn', left?.text || '');
    lb.type = 'button';
    lb.hidden = !left;
    const rb = el('button', 'fb-sheet-btn strong', right?.text || '');
    rb.type = 'button';
    rb.hidden = !right;
    head.append(lb, el('div', 'fb-sheet-title', title), rb);
    const body = el('div', 'fb-sheet-body');
    box.append(el('div', 'fb-grab'), head, body);
    wrap.append(box);
    let closed = false;
    const close = () => {
      if (closed) return;
      closed = true;
      onClose?.();
      if (motion()) {
        wrap.classList.add('closing');
        setTimeout(() => wrap.remove(), 260);
      } else wrap.remove();
    };
    const leftRun = () => (left?.run ? left.run() : close());
    lb.addEventListener('click', leftRun);
    rb.addEventListener('click', () => (right?.run ? right.run() : close()));
    wrap.addEventListener('click', (e) => {
      if (e.target === wrap) leftRun();
    });
    wrap.fbEscape = leftRun;
    this.layer.append(wrap);
    return { wrap, box, body, close, right: rb, left: lb };
  }

  // An alert; resolves true (OK), false (cancel) or 'alt'.
  dialog({ title, message = '', detail = null, cancel = '取消', alt = '', ok = '好', destructive = false }) {
    return new Promise((done) => {
      const back = el('div', 'fb-alert-back');
      const a = el('div', `fb-alert${alt ? ' stacked' : ''}`);
      a.setAttribute('role', 'alertdialog');
      a.setAttribute('aria-label', title);
      const text = el('div', 'fb-alert-text');
      text.append(el('div', 'fb-alert-title', title));
      if (message) text.append(el('div', 'fb-alert-msg', message));
      if (detail) text.append(detail);
      const btns = el('div', 'fb-alert-btns');
      const finish = (v) => {
        back.remove();
        a.remove();
        done(v);
      };
      const mk = (label, v, cls) => {
        const b = el('button', `fb-alert-btn ${cls}`, label);
        b.type = 'button';
        b.addEventListener('click', () => finish(v));
        return b;
      };
      const okBtn = mk(ok, true, `ok${destructive ? ' danger' : ''}`);
      if (cancel) btns.append(mk(cancel, false, 'cancel'));
      if (alt) btns.append(mk(alt, 'alt', 'alt'));
      btns.append(okBtn);
      a.append(text, btns);
      a.fbEscape = () => finish(false);
      a.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          finish(true);
        }
      });
      this.layer.append(back, a);
      okBtn.focus({ preventScroll: true });
    });
  }

  snack(text, action = null, ms = SNACK_MS) {
    this.snackEl?.remove();
    clearTimeout(this.snackTimer);
    const s = el('div', 'fb-snack', text);
    s.setAttribute('role', 'status');
    if (action) {
      const b = el('button', 'fb-snack-act', action.text);
      b.type = 'button';
      b.addEventListener('click', () => {
        s.remove();
        action.run();
      });
      s.append(b);
    }
    this.snackEl = s;
    this.layer.append(s);
    this.snackTimer = setTimeout(() => s.remove(), ms);
  }

  // ---------------------------------------------------------------- search (algorithm 9)

  enterSearch() {
    if (this.search.on) return;
    this.saveScroll();
    this.search.on = true;
    this.search.scope = this.current();
    this.render('none');
  }

  endSearch(quiet = false) {
    if (!this.search.on) return;
    clearTimeout(this.search.timer);
    this.search = { on: false, text: '', seq: this.search.seq + 1, results: null, timer: 0 };
    this.input.value = '';
    this.clearBtn.hidden = true;
    this.input.blur();
    if (!quiet) this.render('none');
  }

  scopes() {
    const s = this.search.scope || this.current();
    if (s.kind === 'dir') return [{ src: s.src, path: s.path, name: s.name }];
    return this.sources.filter((x) => x.online).map((x) => ({ src: x, path: '', name: x.name }));
  }

  async runSearch() {
    if (!this.search.on) return;
    const text = this.input.value.trim();
    const seq = ++this.search.seq;
    this.search.text = text;
    if (!text) {
      this.search.results = null;
      this.drawSearch();
      return;
    }
    const scopes = this.scopes();
    this.search.results = scopes.map((s) => ({ scope: s, answer: null, error: null }));
    this.drawSearch();
    await Promise.all(this.search.results.map(async (r) => {
      try {
        r.answer = await callJSON(r.scope.src, 'find', { q: text, p: r.scope.path, h: this.prefs.hidden, l: 100 });
      } catch (e) {
        r.error = e;
      }
      if (seq === this.search.seq) this.drawSearch();
    }));
  }

  drawSearch() {
    this.detachFoot();
    const s = this.search;
    const scope = s.scope || this.current();
    if (!s.text) {
      this.body.replaceChildren(el('p', 'fb-note', scope.kind === 'dir' ? `按名字搜「${scope.name}」和它下面的所有文件夹` : '按名字搜所有在线的 Mac'));
      return;
    }
    const res = s.results || [];
    if (res.every((r) => !r.answer && !r.error)) {
      const sp = el('div', 'fb-spin-row');
      sp.append(el('span', 'fb-spinner'), el('span', 'fb-spin-text', '正在搜索…'));
      this.body.replaceChildren(sp);
      return;
    }
    const several = res.length > 1;
    const out = [];
    for (const r of res) {
      const sec = el('section', 'fb-section');
      if (several) sec.append(el('h2', 'fb-section-title', `${r.scope.src.dev} · ${r.scope.src.name}`));
      if (r.error) sec.append(el('p', 'fb-note bad', r.error.message));
      else if (!r.answer) sec.append(el('span', 'fb-spinner'));
      else {
        const rows = (Array.isArray(r.answer.e) ? r.answer.e : []).filter((x) => Array.isArray(x) && typeof x[0] === 'string');
        if (!rows.length) sec.append(this.empty('search', '没有找到', `名字里带「${s.text}」的文件`));
        else {
          const list = el('div', 'fb-list');
          for (const row of rows) {
            const e = entryOf(row, null);
            const parent = parentOf(e.path);
            const sub = [parent ? baseOf(parent) : r.scope.src.name, fmtTime(e.t), e.dir ? '' : fmtSize(e.n)].filter(Boolean).join(' · ');
            list.append(this.entryRow(r.scope.src, e, { sub, reveal: true, fromSearch: true }));
          }
          sec.append(list);
          const via = r.answer.via === 'spotlight' ? '来自 Spotlight' : r.answer.partial ? '这里没被 Spotlight 索引，逐个查了一部分' : '这里没被 Spotlight 索引，逐个查过了';
          sec.append(el('p', 'fb-count', `${rows.length}${r.answer.more ? '+' : ''} 个结果 · ${via}`));
        }
      }
      out.push(sec);
    }
    this.body.replaceChildren(...out);
  }

  // Absolute path of a relative path (algorithm 1 of the operations).
  async absPath(src, path) {
    const root = this.roots.get(srcKey(src));
    if (root) return path ? `${root}/${path}` : root;
    const st = await callJSON(src, 'stat', { p: path });
    const abs = typeof st.abs === 'string' ? st.abs : '';
    if (abs) {
      if (!path) this.roots.set(srcKey(src), abs);
      else if (abs.endsWith(`/${path}`)) this.roots.set(srcKey(src), abs.slice(0, -(path.length + 1)));
    }
    return abs;
  }
}

// ---------------------------------------------------------------- code and Markdown drawing

function colouredLine(text, style, state) {
  const line = el('span', 'fb-code-line');
  if (!text) {
    line.textContent = '\u200b';
    return [line, state];
  }
  if (!style) {
    line.textContent = text;
    return [line, state];
  }
  const [runs, next] = colourLine(text, style, state);
  for (const [cls, t] of runs) line.append(cls ? el('span', cls, t) : document.createTextNode(t));
  return [line, next];
}

function inlineInto(parent, spans) {
  for (const s of spans) {
    switch (s.t) {
      case 'text': parent.append(document.createTextNode(s.text)); break;
      case 'code': parent.append(el('code', '', s.text)); break;
      case 'img': parent.append(el('span', 'fb-md-img', s.text)); break;
      case 'link': {
        const a = el('span', 'fb-md-link');
        a.title = s.title;
        inlineInto(a, s.kids);
        parent.append(a);
        break;
      }
      default: {
        const e = el(s.t === 'strong' ? 'strong' : s.t === 'del' ? 'del' : 'em', '');
        inlineInto(e, s.kids);
        parent.append(e);
      }
    }
  }
}

export function markdownInto(parent, text) {
  for (const b of blocks(text)) {
    switch (b.t) {
      case 'h': {
        const h = el(`h${b.level}`, '');
        inlineInto(h, inline(b.text));
        parent.append(h);
        break;
      }
      case 'hr': parent.append(el('hr', '')); break;
      case 'p': {
        const p = el('p', '');
        inlineInto(p, inline(b.text));
        parent.append(p);
        break;
      }
      case 'code': {
        const pre = el('pre', 'fb-code fb-md-code');
        if (b.lang) pre.dataset.lang = b.lang;
        const style = styleOf(b.lang);
        let st = { block: false };
        for (const l of b.lines) {
          let line;
          [line, st] = colouredLine(l, style, st);
          pre.append(line);
        }
        parent.append(pre);
        break;
      }
      case 'table': {
        const box = el('div', 'fb-md-table');
        const t = el('table', '');
        const hr = el('tr', '');
        for (const c of b.head) {
          const th = el('th', '');
          inlineInto(th, inline(c));
          hr.append(th);
        }
        const thead = el('thead', '');
        thead.append(hr);
        const tbody = el('tbody', '');
        for (const row of b.rows) {
          const tr = el('tr', '');
          for (const c of row) {
            const td = el('td', '');
            inlineInto(td, inline(c));
            tr.append(td);
          }
          tbody.append(tr);
        }
        t.append(thead, tbody);
        box.append(t);
        parent.append(box);
        break;
      }
      case 'quote': {
        const q = el('blockquote', '');
        for (const p of b.paras) {
          if (!p) continue;
          const e = el('p', '');
          inlineInto(e, inline(p));
          q.append(e);
        }
        parent.append(q);
        break;
      }
      case 'list': {
        const l = el(b.ordered ? 'ol' : 'ul', '');
        for (const it of b.items) {
          const li = el('li', it.sub ? 'sub' : '');
          if (it.task !== null) {
            li.classList.add('task');
            li.append(el('span', `fb-md-box${it.task ? ' on' : ''}`, it.task ? '✓' : ''));
          }
          inlineInto(li, inline(it.text));
          l.append(li);
        }
        parent.append(l);
        break;
      }
      default:
    }
  }
}

// ---------------------------------------------------------------- zoom

function zoomable(frame, img) {
  let s = 1;
  let x = 0;
  let y = 0;
  const pts = new Map();
  let pinch = null;
  let lastTap = 0;
  let down = null;
  const clamp = () => {
    const w = frame.clientWidth;
    const h = frame.clientHeight;
    const mx = (w * (s - 1)) / 2;
    const my = (h * (s - 1)) / 2;
    x = Math.max(-mx, Math.min(mx, x));
    y = Math.max(-my, Math.min(my, y));
  };
  const apply = (animate) => {
    clamp();
    img.style.transition = animate && motion() ? 'transform .25s ease-out' : 'none';
    img.style.transform = `translate(${x}px, ${y}px) scale(${s})`;
    frame.style.cursor = s > 1 ? 'grab' : 'zoom-in';
    frame.dataset.scale = String(Math.round(s * 100) / 100);
  };
  // scales to `ns` keeping the frame point (px, py) (from the centre) in place
  const zoomAt = (ns, px, py) => {
    ns = Math.max(1, Math.min(8, ns));
    x = px - ((px - x) * ns) / s;
    y = py - ((py - y) * ns) / s;
    s = ns;
  };
  const centre = (cx, cy) => {
    const r = frame.getBoundingClientRect();
    return [cx - r.left - r.width / 2, cy - r.top - r.height / 2];
  };
  frame.style.touchAction = 'none';
  frame.addEventListener('pointerdown', (e) => {
    frame.setPointerCapture?.(e.pointerId);
    pts.set(e.pointerId, [e.clientX, e.clientY]);
    if (pts.size === 1) down = { x: e.clientX, y: e.clientY, t: performance.now(), moved: false, ox: x, oy: y };
    if (pts.size === 2) {
      const [a, b] = [...pts.values()];
      pinch = { d: Math.hypot(a[0] - b[0], a[1] - b[1]) || 1, s, mid: centre((a[0] + b[0]) / 2, (a[1] + b[1]) / 2), x, y };
      if (down) down.moved = true;
    }
  });
  frame.addEventListener('pointermove', (e) => {
    if (!pts.has(e.pointerId)) return;
    pts.set(e.pointerId, [e.clientX, e.clientY]);
    if (pinch && pts.size >= 2) {
      const [a, b] = [...pts.values()];
      const d = Math.hypot(a[0] - b[0], a[1] - b[1]);
      const mid = centre((a[0] + b[0]) / 2, (a[1] + b[1]) / 2);
      s = pinch.s;
      x = pinch.x;
      y = pinch.y;
      zoomAt((pinch.s * d) / pinch.d, pinch.mid[0], pinch.mid[1]);
      x += mid[0] - pinch.mid[0];
      y += mid[1] - pinch.mid[1];
      apply(false);
    } else if (down && pts.size === 1) {
      const dx = e.clientX - down.x;
      const dy = e.clientY - down.y;
      if (Math.hypot(dx, dy) >= 6) down.moved = true;
      if (s > 1 && down.moved) {
        x = down.ox + dx;
        y = down.oy + dy;
        apply(false);
      }
    }
  });
  const up = (e) => {
    if (!pts.has(e.pointerId)) return;
    pts.delete(e.pointerId);
    if (pts.size < 2) pinch = null;
    if (pts.size) return;
    const tap = down && !down.moved;
    if (tap) {
      const now = performance.now();
      if (now - lastTap < 300) {
        lastTap = 0;
        if (s > 1) {
          s = 1;
          x = 0;
          y = 0;
        } else {
          const [px, py] = centre(e.clientX, e.clientY);
          zoomAt(2.5, px, py);
        }
        apply(true);
      } else lastTap = now;
    }
    down = null;
    if (s < 1.02 && s !== 1) {
      s = 1;
      x = 0;
      y = 0;
      apply(true);
    }
  };
  frame.addEventListener('pointerup', up);
  frame.addEventListener('pointercancel', up);
  frame.addEventListener('wheel', (e) => {
    if (!e.ctrlKey && !e.metaKey) return;
    e.preventDefault();
    const [px, py] = centre(e.clientX, e.clientY);
    zoomAt(s * Math.exp(-e.deltaY / 300), px, py);
    apply(false);
  }, { passive: false });
  apply(false);
}

// ---------------------------------------------------------------- preview

class Preview {
  constructor(app, src, entry, opts) {
    this.app = app;
    this.src = src;
    this.entry = entry;
    this.opts = opts;
    this.cat = entry.lock ? 'lock' : kindOf(entry.name).kind;
    this.kind = 'none';
    this.text = '';
    this.next = 0;
    this.eof = false;
    this.size = entry.n;
    this.lines = 0;
    this.t = entry.t;
    this.lossy = false;
    this.bin = false;
    this.mdOK = this.cat === 'md';
    this.md = this.mdOK;
    this.orig = undefined;
    const w = storage.get(WRAP_KEY);
    this.wrap = w === null ? !app.wide : w === '1';
    this.busy = false;
    this.openPart = false; // the last chunk ended inside a line
    this.closed = false;
  }

  show() {
    const r = el('div', 'fb-preview');
    r.setAttribute('role', 'dialog');
    r.setAttribute('aria-label', this.entry.name);
    const bar = el('div', 'fb-pv-bar');
    const done = el('button', 'fb-pv-btn', '完成');
    done.type = 'button';
    done.addEventListener('click', () => this.close());
    const titles = el('div', 'fb-pv-titles');
    titles.append(el('div', 'fb-pv-title', this.entry.name));
    this.sub = el('div', 'fb-pv-sub', '');
    titles.append(this.sub);
    this.editBtn = el('button', 'fb-pv-btn strong', '编辑');
    this.editBtn.type = 'button';
    this.editBtn.hidden = true;
    this.editBtn.addEventListener('click', () => this.app.ops.edit(this.src, { ...this.entry, n: this.size }, () => this.reload()));
    bar.append(done, titles, this.editBtn);
    this.banner = el('div', 'fb-pv-banner');
    this.banner.hidden = true;
    this.content = el('div', 'fb-pv-body');
    this.tools = el('div', 'fb-pv-tools');
    r.append(bar, this.banner, this.content, this.tools);
    r.fbEscape = () => this.close();
    this.el = r;
    this.app.layer.append(r);
    this.load();
  }

  close(fromHistory = false, replaced = false) {
    if (this.closed) return;
    this.closed = true;
    this.io?.disconnect();
    if (this.app.preview === this) this.app.preview = null;
    const r = this.el;
    if (motion() && !replaced) {
      r.classList.add('closing');
      setTimeout(() => r.remove(), 280);
    } else r.remove();
    if (!fromHistory && history.state?.pv) history.back();
  }

  changed() {
    this.banner.replaceChildren(document.createTextNode('Mac 上这个文件刚刚改过 '));
    const b = el('button', 'fb-link', '重新载入');
    b.type = 'button';
    b.addEventListener('click', () => this.reload());
    this.banner.append(b);
    this.banner.hidden = false;
  }

  reload() {
    this.banner.hidden = true;
    this.content.replaceChildren();
    this.text = '';
    this.next = 0;
    this.eof = false;
    this.lossy = false;
    this.lines = 0;
    this.openPart = false;
    this.load();
  }

  screenPx() {
    const w = this.content.clientWidth || innerWidth;
    const h = this.content.clientHeight || innerHeight;
    return Math.round(Math.min(1800, Math.max(w, h) * Math.min(3, devicePixelRatio || 2)));
  }

  card(glyphEntry, lines, msg, retry) {
    const c = el('div', 'fb-pv-card');
    if (glyphEntry) c.append(fileGlyph(glyphEntry, 96));
    for (const l of lines) c.append(el('div', 'fb-pv-card-line', l));
    if (msg) c.append(el('p', 'fb-pv-card-msg', msg));
    if (retry) {
      const b = el('button', 'fb-big-btn', '重试');
      b.type = 'button';
      b.addEventListener('click', () => this.reload());
      c.append(b);
    }
    this.content.replaceChildren(c);
  }

  spinner(text) {
    const s = el('div', 'fb-pv-spin');
    s.append(el('span', 'fb-spinner'));
    if (text) s.append(el('span', 'fb-spin-text', text));
    this.content.replaceChildren(s);
  }

  subtitle(parts) {
    this.sub.textContent = parts.filter(Boolean).join(' · ');
  }

  async load() {
    this.text = '';
    this.bin = false;
    this.orig = undefined;
    this.subtitle([fmtSize(this.size), fmtTime(this.t, true)]);
    const e = this.entry;
    const k = kindOf(e.name);
    const x = extOf(e.name);
    try {
      if (this.cat === 'lock') {
        this.kind = 'lock';
        this.card(e, [e.name, [k.label, fmtSize(e.n), fmtTime(e.t, true)].filter(Boolean).join(' · ')], LOCK_NOTE);
      } else if (this.cat === 'image') await this.picture();
      else if (this.cat === 'pdf') await this.pdf();
      else if (QUICKLOOK.has(x) && this.cat !== 'web') await this.quicklook();
      else if (this.cat === 'archive') {
        this.kind = 'none';
        this.card(e, [e.name], '压缩包：在手机上不能预览');
      } else if (this.cat === 'audio') {
        this.kind = 'none';
        this.card(e, [e.name], '音频：在手机上不能播放');
      } else await this.loadText();
    } catch (err) {
      if (err?.name !== 'AbortError') {
        this.kind = 'error';
        this.card(null, [], err?.message || String(err), true);
      }
    }
    this.drawTools();
  }

  zoomed(url, caption, sheet = false) {
    const frame = el('div', 'fb-zoom');
    const img = el('img', `fb-zoom-img${sheet ? ' sheet' : ''}`);
    img.alt = this.entry.name;
    img.draggable = false;
    const ready = new Promise((r) => {
      img.addEventListener('load', () => r(true), { once: true });
      img.addEventListener('error', () => r(false), { once: true });
    });
    img.src = url;
    frame.append(img);
    const out = [frame];
    if (caption) out.push(el('div', 'fb-pv-caption', caption));
    this.content.replaceChildren(...out);
    zoomable(frame, img);
    this.img = img;
    return ready;
  }

  async picture() {
    this.kind = 'image';
    this.spinner('');
    const { url, meta } = await callPicture(this.src, 'img', { p: this.entry.path, w: this.screenPx() });
    if (typeof meta.size === 'number') this.size = meta.size;
    this.orig = !!meta.orig;
    const ok = await this.zoomed(url, '');
    if (!ok) throw new FetchError('这张图显示不了', 415);
    this.pictureTitle();
  }

  pictureTitle() {
    const i = this.img;
    const dims = `${i.naturalWidth} × ${i.naturalHeight}`;
    this.sub.textContent = this.orig ? `${dims} · 原图 ${fmtSize(this.size)}` : `${dims} · 屏幕大小（原图 ${fmtSize(this.size)}）`;
  }

  async fullPicture(btn) {
    if (this.busy) return;
    this.busy = true;
    btn.classList.add('busy');
    try {
      const { url, meta } = await callPicture(this.src, 'img', { p: this.entry.path, w: 0 });
      if (typeof meta.size === 'number') this.size = meta.size;
      await new Promise((r) => {
        this.img.addEventListener('load', r, { once: true });
        this.img.addEventListener('error', r, { once: true });
        this.img.src = url;
      });
      this.orig = true;
      this.pictureTitle();
      this.drawTools();
    } catch (e) {
      this.app.snack(e?.message || String(e));
    }
    this.busy = false;
    btn.classList.remove('busy');
  }

  async pdf() {
    this.kind = 'pdf';
    this.spinner('正在出第一页…');
    const { url, meta } = await callPicture(this.src, 'pdf', { p: this.entry.path, w: Math.min(2000, this.screenPx()) });
    const pages = typeof meta.pages === 'number' && meta.pages > 0 ? meta.pages : 0;
    if (typeof meta.size === 'number') this.size = meta.size;
    await this.zoomed(url, pages ? `第 1 页，共 ${pages} 页 · 手机上只预览第一页` : '第 1 页 · 手机上只预览第一页', true);
    this.subtitle([pages ? `${pages} 页` : 'PDF', fmtSize(this.size)]);
  }

  async quicklook() {
    this.kind = 'image';
    this.spinner('正在出预览…');
    const { url, meta } = await callPicture(this.src, 'img', { p: this.entry.path, w: Math.min(1600, this.screenPx()) });
    if (typeof meta.size === 'number') this.size = meta.size;
    this.orig = true;
    await this.zoomed(url, '这种文件在手机上只看系统出的预览图');
  }

  async loadText() {
    this.kind = 'text';
    this.spinner('');
    await this.more(true);
  }

  // Reads the next chunk (one at a time, none after the end).
  async more(first = false) {
    if (this.busy || (this.eof && !first)) return;
    this.busy = true;
    try {
      const j = await callJSON(this.src, 'read', { p: this.entry.path, o: this.next, n: this.mdOK ? READ_CHUNK_MD : READ_CHUNK });
      if (j.bin) {
        this.bin = true;
        this.kind = 'none';
        this.card(this.entry, [this.entry.name], '二进制文件：在手机上不能预览');
        return;
      }
      if (typeof j.size === 'number') this.size = j.size;
      if (first && typeof j.lines === 'number') this.lines = j.lines;
      if (typeof j.t === 'number') this.t = j.t;
      const chunk = typeof j.text === 'string' ? j.text : '';
      this.text += chunk;
      this.next = typeof j.next === 'number' ? j.next : this.next + utf8Length(chunk);
      this.eof = !!j.eof;
      this.lossy = this.lossy || !!j.lossy;
      this.editBtn.hidden = !(this.size >= 0 && this.size <= EDIT_MAX && !this.lossy);
      this.subtitle([this.lines ? `${this.lines.toLocaleString('zh-CN')} 行` : '', fmtSize(this.size), fmtTime(this.t, true), this.lossy ? '有不是 UTF-8 的字节' : '']);
      if (first) this.drawText();
      else this.append(chunk, !!j.partial);
      this.drawMore();
    } catch (e) {
      if (first) throw e;
      this.app.snack(e?.message || String(e));
      this.drawMore();
    } finally {
      this.busy = false;
    }
  }

  drawText() {
    const c = this.content;
    c.replaceChildren();
    c.classList.toggle('wrap', this.wrap);
    c.classList.toggle('md', this.md);
    if (this.md) {
      const box = el('article', 'fb-md');
      markdownInto(box, this.text);
      c.append(box);
      this.codeEl = null;
      return;
    }
    const lines = this.lines || this.text.split('\n').length;
    const pre = el('pre', `fb-code${this.wrap ? ' wrap' : ''}`);
    pre.style.setProperty('--gutter', String(Math.max(2, String(lines).length)));
    this.codeEl = pre;
    this.style = this.text.length < COLOUR_MAX ? styleOf(extOf(this.entry.name)) : '';
    this.colour = { block: false };
    this.lastLine = null;
    this.openPart = false;
    c.append(pre);
    const text = this.text;
    this.appendLines(text, !this.eof && !text.endsWith('\n'));
  }

  append(chunk, partial) {
    if (this.md) {
      this.drawText();
      return;
    }
    this.appendLines(chunk, partial);
  }

  appendLines(chunk, partial) {
    if (!chunk) return;
    const parts = chunk.split('\n');
    if (parts[parts.length - 1] === '') parts.pop();
    const frag = document.createDocumentFragment();
    parts.forEach((p, i) => {
      if (i === 0 && this.openPart && this.lastLine) {
        // the previous chunk ended inside this line: it goes on in the same element
        if (this.lastLine.textContent === '\u200b') this.lastLine.textContent = '';
        this.lastLine.append(document.createTextNode(p));
        return;
      }
      const [line, st] = colouredLine(p, this.style, this.colour);
      this.colour = st;
      frag.append(line);
      this.lastLine = line;
    });
    this.codeEl.append(frag);
    this.openPart = partial && !chunk.endsWith('\n');
  }

  drawMore() {
    this.io?.disconnect();
    this.io = null;
    this.content.querySelector('.fb-pv-more')?.remove();
    if (this.eof || this.kind !== 'text' || this.bin) return;
    const f = el('div', 'fb-pv-more');
    const b = el('button', 'fb-link', `继续载入（已显示 ${fmtSize(this.next)}，共 ${fmtSize(this.size)}）`);
    b.type = 'button';
    b.addEventListener('click', () => this.more());
    f.append(b);
    this.content.append(f);
    if (typeof IntersectionObserver === 'function') {
      this.io = new IntersectionObserver((list) => {
        if (!list.some((x) => x.isIntersecting)) return;
        this.io?.disconnect();
        this.io = null;
        this.more();
      }, { root: this.content, rootMargin: '800px 0px' });
      this.io.observe(f);
    }
  }

  drawTools() {
    const t = this.tools;
    t.replaceChildren();
    const tool = (label, iconName, run, on = false) => {
      const b = button(`fb-tool${on ? ' on' : ''}`, '', iconName, label);
      b.addEventListener('click', () => run(b));
      t.append(b);
      return b;
    };
    tool('复制路径', 'copy', () => this.app.ops.copyPath(this.src, this.entry.path));
    if (this.cat !== 'lock' && !this.bin) tool('发给 Agent', 'send', () => this.app.ops.send(this.src, this.entry, this.kind === 'text' ? this.text : undefined));
    if (this.kind === 'text' && !this.md) {
      tool('自动换行', 'wrap', (b) => {
        this.wrap = !this.wrap;
        storage.set(WRAP_KEY, this.wrap ? '1' : '0');
        this.content.classList.toggle('wrap', this.wrap);
        this.codeEl?.classList.toggle('wrap', this.wrap);
        b.classList.toggle('on', this.wrap);
      }, this.wrap);
    }
    if (this.mdOK && this.kind === 'text') {
      tool(this.md ? '看源文件' : '看排版', this.md ? 'doc' : 'eye', () => {
        this.md = !this.md;
        this.drawText();
        this.drawMore();
        this.drawTools();
      });
    }
    if (this.kind === 'image' && this.orig === false) tool('原图', 'up', (b) => this.fullPicture(b));
    if (this.opts.reveal || this.opts.fromSearch || this.opts.fromRecent || this.app.tab === 'recent') {
      tool('在文件夹中显示', 'reveal', () => this.app.reveal(this.src, this.entry.path));
    }
    tool('显示简介', 'info', () => this.app.ops.info(this.src, { ...this.entry, n: this.size }));
  }
}

// ---------------------------------------------------------------- safe file operations

const DRAFT_WORDS = ['draft', 'input', 'message', 'prompt', 'reply'];

class Ops {
  constructor(app) {
    this.app = app;
  }

  async copyPath(src, path) {
    const app = this.app;
    let abs;
    try {
      abs = await app.absPath(src, path);
    } catch (e) {
      return app.snack(e.message);
    }
    if (await copyText(abs)) return app.snack('已复制路径');
    const s = app.sheet({ title: '路径', right: { text: '完成' } });
    const t = el('textarea', 'fb-text fb-mono');
    t.readOnly = true;
    t.rows = 3;
    t.value = abs;
    s.body.append(t);
    setTimeout(() => {
      t.focus();
      t.select();
    }, 50);
  }

  async info(src, e) {
    const app = this.app;
    const s = app.sheet({ title: '简介', right: { text: '完成' } });
    const headBox = el('div', 'fb-info-head');
    const g = fileGlyph(e, 96);
    app.thumbs.attach(g, src, e, 240);
    headBox.append(g, el('div', 'fb-info-name', e.name), el('div', 'fb-info-kind', e.dir ? '文件夹' : kindOf(e.name).label));
    s.body.append(headBox);
    const rows = el('div', 'fb-list fb-info-rows');
    s.body.append(rows);
    try {
      const st = await callJSON(src, 'stat', { p: e.path });
      if (typeof st.abs === 'string') {
        if (!e.path) app.roots.set(srcKey(src), st.abs);
        else if (st.abs.endsWith(`/${e.path}`)) app.roots.set(srcKey(src), st.abs.slice(0, -(e.path.length + 1)));
      }
      const add = (k, v) => {
        if (v === '' || v === null || v === undefined) return;
        const r = el('div', 'fb-info-row');
        r.append(el('span', 'fb-info-k', k), el('span', 'fb-info-v', String(v)));
        rows.append(r);
      };
      if (st.dir) add('大小', fmtKids(st.kids));
      else if (typeof st.size === 'number') add('大小', fmtSize(st.size) + (st.size >= 1000 ? `（${st.size.toLocaleString('zh-CN')} 字节）` : ''));
      const name = typeof st.name === 'string' ? st.name : e.name;
      if (typeof st.abs === 'string' && st.abs) add('位置', st.abs.endsWith(`/${name}`) ? st.abs.slice(0, -(name.length + 1)) || '/' : st.abs);
      add('设备', src.dev);
      if (st.birth) add('创建时间', new Date(st.birth * 1000).toLocaleString('zh-CN', { hour12: false }));
      if (st.t) add('修改时间', new Date(st.t * 1000).toLocaleString('zh-CN', { hour12: false }));
      add('权限', st.mode);
      if (st.link) add('符号链接', '是');
      if (st.lock || e.lock) s.body.append(el('p', 'fb-note', LOCK_NOTE));
    } catch (err) {
      s.body.append(el('p', 'fb-note bad', err.message));
    }
  }

  targets() {
    const shown = this.app.sources;
    const out = [];
    for (const a of this.app.view.atoms.values()) {
      if (a.kind !== 'fill' || a.app === '_') continue;
      if (shown.some((s) => s.dev === a.device && s.app === a.app)) continue;
      const n = a.name.toLowerCase();
      if (a.name !== 'draft' && !DRAFT_WORDS.some((w) => n.includes(w))) continue;
      out.push(a);
    }
    out.sort((x, y) => (x.name === 'draft') !== (y.name === 'draft') ? (x.name === 'draft' ? -1 : 1) : x.addr < y.addr ? -1 : x.addr > y.addr ? 1 : 0);
    return out;
  }

  async act(atom, verb, arg, expect = '') {
    try {
      const r = await this.app.view.env.act(atom.addr, verb, arg, expect);
      return r && typeof r === 'object' ? r : { outcome: 'unknown' };
    } catch (e) {
      return { outcome: 'failed', detail: e?.message || String(e) };
    }
  }

  async send(src, e, excerpt) {
    const app = this.app;
    const targets = this.targets();
    if (!targets.length) {
      const s = app.sheet({ title: '发给 Agent', right: { text: '完成' } });
      s.body.append(app.empty('send', '现在没有能接收文字的 Agent', '打开 Codex、Claude、Antigravity 这类 App 的远程之后，它们的输入框会出现在这里。'));
      return;
    }
    let abs = '';
    try {
      abs = await app.absPath(src, e.path);
    } catch { /* left empty */ }
    const s = app.sheet({ title: '发给 Agent', left: { text: '取消' } });
    let chosen = targets[0];
    let mode = 'path';
    const appName = (a) => app.view.appTitle(a.app);
    const list = el('div', 'fb-list');
    const area = el('textarea', 'fb-text');
    area.rows = 5;
    const hint = el('p', 'fb-note');
    const fill = () => {
      const cur = String(chosen.value || '').replace(/\s+$/, '');
      let payload;
      if (mode === 'path') payload = abs || e.path;
      else payload = `${e.name}${abs ? `（${abs}）` : ''}：\n\`\`\`\n${String(excerpt || '').slice(0, EXCERPT_MAX)}\n\`\`\``;
      area.value = (cur ? `${cur}\n` : '') + payload;
      hint.textContent = chosen.device === src.dev ? `${appName(chosen)} 和这个文件在同一台 Mac（${src.dev}）上，给路径它就能自己读。` : `${appName(chosen)} 在 ${chosen.device} 上，读不到 ${src.dev} 的文件：可以改成“放内容”。`;
    };
    const drawTargets = () => {
      list.replaceChildren(...targets.map((a) => {
        const r = el('button', 'fb-row');
        r.type = 'button';
        const t = el('span', 'fb-row-text');
        t.append(el('span', 'fb-row-name', appName(a)), el('span', 'fb-row-sub', a.name === 'draft' ? a.device : `${a.device} · ${a.name}`));
        const mark = el('span', 'fb-row-check');
        if (a === chosen) mark.append(icon('check'));
        r.append(mark, t);
        r.addEventListener('click', () => {
          chosen = a;
          drawTargets();
          fill();
        });
        return r;
      }));
    };
    const modes = el('div', 'fb-seg');
    const modeBtn = (m, label) => {
      const b = el('button', `fb-seg-btn${m === mode ? ' on' : ''}`, label);
      b.type = 'button';
      b.addEventListener('click', () => {
        mode = m;
        for (const x of modes.children) x.classList.toggle('on', x === b);
        fill();
      });
      return b;
    };
    modes.append(modeBtn('path', '放路径'));
    if (excerpt !== undefined) modes.append(modeBtn('content', '放内容'));
    const put = el('button', 'fb-big-btn', '放进输入框');
    put.type = 'button';
    const go = el('button', 'fb-big-btn primary', '放进去并发送…');
    go.type = 'button';
    s.body.append(el('h2', 'fb-section-title', '发给谁'), list, el('h2', 'fb-section-title', '放进输入框的文字（可以改）'), modes, area, hint, put, go);
    drawTargets();
    fill();
    let busy = false;
    const deliver = async (andSend) => {
      const text = area.value;
      if (!text.trim() || busy) return;
      const name = appName(chosen);
      if (andSend) {
        const shortText = [...text].length > SEND_PREVIEW_MAX ? `${[...text].slice(0, SEND_PREVIEW_MAX).join('')}…` : text;
        if ((await app.dialog({ title: `发给 ${name}？`, message: `会立刻在 ${chosen.device} 的 ${name} 里发出去：\n${shortText}`, ok: '发送' })) !== true) return;
      }
      busy = true;
      put.disabled = go.disabled = true;
      const r = await this.act(chosen, 'set', text);
      busy = false;
      put.disabled = go.disabled = false;
      if (r.outcome !== 'confirmed') {
        await app.dialog({ title: '没有放进去', message: `${r.detail || r.outcome}（没有发送）`, cancel: '' });
        return;
      }
      if (!andSend) {
        s.close();
        app.snack(`已放进 ${name} 的输入框，还没发送`);
        return;
      }
      const sendBtn = app.view.atoms.get(`${chosen.device}/${chosen.app}/send`);
      if (!sendBtn || sendBtn.kind !== 'press') {
        s.close();
        app.snack(`已放进 ${name} 的输入框；没找到发送键，没有发送`);
        return;
      }
      const p = await this.act(sendBtn, 'press', '', `~${chosen.name}`);
      s.close();
      app.snack(p.outcome === 'confirmed' || p.outcome === 'changed' ? `已发给 ${name}` : `发送结果不明（${p.detail || p.outcome}）`);
    };
    put.addEventListener('click', () => deliver(false));
    go.addEventListener('click', () => deliver(true));
  }

  newFile(src, folder) {
    const app = this.app;
    let busy = false;
    const s = app.sheet({ title: '新建文本文件', left: { text: '取消' }, right: { text: '新建', run: () => create() } });
    const name = el('input', 'fb-input');
    name.value = '未命名.txt';
    name.setAttribute('autocapitalize', 'off');
    name.autocomplete = 'off';
    name.spellcheck = false;
    const text = el('textarea', 'fb-text fb-mono');
    text.rows = 8;
    text.placeholder = '内容（可以空着）';
    const err = el('p', 'fb-note bad');
    s.body.append(el('h2', 'fb-section-title', '名称'), name, el('h2', 'fb-section-title', '内容'), text,
      el('p', 'fb-note', `将新建在 ${src.dev} 的「${folder ? `${src.name}/${folder}` : src.name}」里`), err);
    setTimeout(() => {
      name.focus({ preventScroll: true });
      name.setSelectionRange(0, name.value.lastIndexOf('.') > 0 ? name.value.lastIndexOf('.') : name.value.length);
    }, 280);
    const create = async () => {
      if (busy) return;
      const n = name.value.trim();
      if (!n || n.includes('/')) {
        err.textContent = '文件名不对';
        return;
      }
      busy = true;
      s.right.disabled = true;
      err.textContent = '';
      try {
        const r = await callJSON(src, 'new', undefined, { p: folder, name: n, text: text.value, ok: true });
        s.close();
        const cur = app.current();
        const path = typeof r.p === 'string' ? r.p : folder ? `${folder}/${n}` : n;
        if (cur.kind === 'dir' && sameSrc(cur.src, src) && cur.path === folder) {
          const rec = app.recordFor(cur, true);
          rec.hi = path;
          app.load(rec, { reset: true, fresh: true });
        }
        const msg = r.outcome === 'confirmed' ? `已新建「${n}」` : `新建了，但读回的不一致：${r.detail || ''}`;
        app.snack(msg, r.undo ? { text: '撤销', run: () => this.undo(src, r.undo, '已撤销新建') } : null, SNACK_LONG_MS);
      } catch (e) {
        err.textContent = e.message;
      } finally {
        busy = false;
        s.right.disabled = false;
      }
    };
  }

  async edit(src, e, after) {
    const app = this.app;
    let read;
    try {
      read = await callJSON(src, 'read', { p: e.path, full: 1 });
    } catch (err) {
      await app.dialog({ title: '不能在手机上改', message: err.message, cancel: '' });
      return;
    }
    const original = typeof read.text === 'string' ? read.text : '';
    const base = typeof read.h === 'string' ? read.h : '';
    let busy = false;
    const area = el('textarea', 'fb-text fb-mono fb-editor');
    area.value = original;
    area.spellcheck = false;
    area.setAttribute('autocapitalize', 'off');
    area.setAttribute('autocorrect', 'off');
    area.autocomplete = 'off';
    const dirty = () => area.value !== original;
    const s = app.sheet({
      title: e.name,
      editor: true,
      left: {
        text: '取消',
        run: async () => {
          if (!dirty()) return s.close();
          if ((await app.dialog({ title: '放弃改动？', message: '改的内容还没存到 Mac 上。', ok: '放弃', destructive: true, cancel: '继续编辑' })) === true) s.close();
        },
      },
      right: { text: '存储', run: () => save() },
    });
    const mark = () => s.right.classList.toggle('dim', !dirty());
    area.addEventListener('input', mark);
    mark();
    s.body.classList.add('fb-editor-body');
    s.body.append(area);
    const save = async () => {
      if (busy) return;
      if (!dirty()) return s.close();
      const text = area.value;
      const d = lineDiff(original, text);
      const size = utf8Length(text);
      if (size > EDIT_MAX) {
        await app.dialog({ title: '太大了', message: '超过 256 KB，不在手机上存。', cancel: '' });
        return;
      }
      const detail = el('div', 'fb-diff');
      for (const [sign, line] of d.ops.slice(0, DIFF_SHOWN)) {
        const cut = [...line].length > DIFF_LINE_MAX ? `${[...line].slice(0, DIFF_LINE_MAX).join('')}…` : line;
        detail.append(el('div', `fb-diff-line ${sign === '+' ? 'add' : 'del'}`, `${sign} ${cut || ' '}`));
      }
      if (d.ops.length > DIFF_SHOWN) detail.append(el('div', 'fb-diff-more', `……还有 ${d.ops.length - DIFF_SHOWN} 行`));
      const ok = await app.dialog({
        title: '存到 Mac 上？',
        message: `「${e.name}」从第 ${d.at} 行起：增加 ${d.add} 行，删除 ${d.del} 行，存完 ${fmtSize(size)}。存完可以撤销。`,
        detail,
        ok: '存储',
      });
      if (ok !== true) return;
      busy = true;
      s.right.disabled = true;
      try {
        const r = await callJSON(src, 'save', undefined, { p: e.path, text, base, ok: true });
        s.close();
        if (r.outcome === 'noop') {
          app.snack('内容没有变化，没有写');
          return;
        }
        const msg = r.outcome === 'confirmed' ? '已存储' : `存了，但读回的不一致：${r.detail || ''}`;
        app.snack(msg, r.undo ? { text: '撤销', run: () => this.undo(src, r.undo, '已撤销修改', after) } : null, SNACK_LONG_MS);
        after?.();
        app.refreshFolderOf(src, e.path);
      } catch (err) {
        busy = false;
        s.right.disabled = false;
        if (err.status === 409) {
          const again = await app.dialog({ title: '没有存', message: err.message, ok: '重新打开', cancel: '留在这里' });
          if (again === true) {
            s.close();
            this.edit(src, e, after);
          }
        } else {
          await app.dialog({ title: '没有存', message: err.message, cancel: '' });
        }
      }
    };
  }

  async undo(src, token, okText, after) {
    const app = this.app;
    try {
      const r = await callJSON(src, 'undo', undefined, { undo: token, ok: true });
      app.snack(r.outcome === 'confirmed' ? okText : r.detail || '撤销的结果不明');
      after?.();
      if (typeof r.p === 'string') app.refreshFolderOf(src, r.p);
    } catch (e) {
      await app.dialog({ title: '没有撤销', message: e.message, cancel: '' });
    }
  }
}

// ---------------------------------------------------------------- registration

function mount(view, slot) {
  const key = `${slot.node.arg}#${slot.node.line}`;
  let app = apps.get(key);
  if (!app) {
    app = new FilesApp(view, slot);
    app.ops = new Ops(app);
    apps.set(key, app);
  }
  app.view = view;
  app.slot = slot;
  app.attach(slot.host);
  app.sync();
  if (!popListening) {
    popListening = true;
    window.addEventListener('popstate', (e) => {
      for (const a of apps.values()) a.onPop(e.state);
    });
  }
}

// Its style sheet comes with it: the browser is drawn once the sheet is in (or failed).
if (typeof document !== 'undefined') {
  await new Promise((resolve) => {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = new URL('./files.css', import.meta.url).href;
    link.addEventListener('load', resolve, { once: true });
    link.addEventListener('error', resolve, { once: true });
    document.head.append(link);
  });
}
View.register('files', mount);
if (typeof location !== 'undefined' && new URLSearchParams(location.search).has('debug')) {
  globalThis.orvikFiles = { apps, stats };
}
