// The page shell: login, the session token, pairing, the atom stream (stream.mjs), the
// view chooser, editor and panel.
import { check, problemText, KINDS } from './dsl.mjs';
import { phoneAutoView as autoView } from './autoview.mjs';
import { View, outcomeText, detailText } from './view.mjs';
import { atomStream } from './stream.mjs';
import { liquidTabs } from './tabs.mjs';
import { useThemes } from './themes.mjs';
import { presence, readSeen, noteSeen, offlineText, awayText, SEEN_KEY } from './devices.mjs';

// The live window player and the files browser load on their first use.
View.modules.video = './video.mjs';
View.modules.files = './files.mjs';

const TOKEN_KEY = 'kelvane-token';
const VIEW_KEY = 'orvik-view';
const AUTO = '（自动：全部原子）';
const HOME_VIEW = '控制台';
const APP_MARKER = 'FarliskApp';
const TOAST_SHORT_MS = 1800;
const TOAST_LONG_MS = 4200;
const APP_MAX_PX = 600;
const SPLIT_MIN_PX = 900;
const EDGE_PX = 24;
const SWIPE_MIN_PX = 80;
const SWIPE_MAX_DY_PX = 60;
const UNAUTHORISED = '未登录';
const UNREACHABLE = '连不上中继';
const LINK_REFUSED = '链接里的登录无效，没有换账号';
const LINK_UNCHECKED = '核对不了链接里的登录，没有换账号';
const RETRY_MS = 2000; // api/me and the views list, while the relay cannot be reached
const CONN_GRACE_MS = 1200; // a resumption quicker than this shows no indicator
const PASSED = '通过：语法、引用到的原子、种类、输入与提交的关系都对得上';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const storage = {
  get: (k) => {
    try {
      return localStorage.getItem(k);
    } catch {
      return null;
    }
  },
  set: (k, v) => {
    try {
      localStorage.setItem(k, v);
    } catch { /* private mode */ }
  },
  del: (k) => {
    try {
      localStorage.removeItem(k);
    } catch { /* private mode */ }
  },
};

const shell = {
  session: 0, // a login or logout ends the loops of the one before
  loaded: false, // the first snapshot has been applied
  viewsLoaded: false,
  token: '',
  atoms: new Map(),
  views: {},
  current: AUTO,
  linkView: '', // the view the address named, until the user picks one
  edited: false,
  frame: 0,
  autoText: '',
  touched: undefined, // addresses changed since the last frame; null: redraw everything
  problems: [], // of the text last checked, for the editor's gutter
  refused: false, // the chosen view's text did not apply
  paired: [], // the relay's list of the user's devices ({name, online}), as of api/me
  lost: false, // the stream was lost since it was last followed
  online: new Set(), // devices online at the last look
};

// ---------------------------------------------------------------- requests

class HttpError extends Error {}
const unreachable = (e) => e instanceof HttpError && e.cause === 'network';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function request(method, path, body) {
  const headers = { 'Content-Type': 'application/json' };
  if (shell.token) headers.Authorization = `Bearer ${shell.token}`;
  let res;
  let text;
  try {
    res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    text = await res.text();
  } catch {
    throw new HttpError(UNREACHABLE, { cause: 'network' });
  }
  let data = text;
  try {
    data = JSON.parse(text);
  } catch { /* plain text answer */ }
  if (res.status === 401 && path !== 'api/login' && path !== 'api/signup') {
    logout();
    throw new HttpError(UNAUTHORISED);
  }
  if (!res.ok && !(data && typeof data === 'object' && 'outcome' in data)) {
    // the relay's own sentence, else a Chinese one: its plain-text answers are not for people
    const msg = data && typeof data === 'object' && typeof data.error === 'string' && data.error ? data.error : `出错了（${res.status}）`;
    throw new HttpError(msg);
  }
  return data;
}

async function act(addr, verb, arg, expect, item, rev) {
  const body = { addr, verb };
  if (arg) body.arg = arg;
  if (expect) body.expect = expect;
  if (item !== undefined && item !== null && item !== '') body.item = item;
  if (rev) body.rev = rev;
  return request('POST', 'api/act', body);
}

let toastTimer = 0;
function toast(text, kind = '') {
  const t = $('toast');
  t.textContent = text;
  t.className = kind ? `show ${kind}` : 'show';
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (t.hidden = true), kind === 'confirmed' ? TOAST_SHORT_MS : TOAST_LONG_MS);
}

// ---------------------------------------------------------------- modes

const mq = (q) => window.matchMedia(q);
const isApp = () => mq(`(max-width: ${APP_MAX_PX}px)`).matches || mq('(pointer: coarse)').matches ||
  mq('(display-mode: standalone)').matches || navigator.standalone === true || params.has('app');

function applyMode() {
  const app = isApp();
  document.body.classList.toggle('app', app);
  document.body.classList.toggle('desk', !app);
  if (!app) {
    document.body.classList.remove('sheet-open');
    loadGen(); // the desk shows its panel from the start
  }
  view.layout();
}

const split = () => document.body.classList.contains('app') && window.innerWidth >= SPLIT_MIN_PX;

function togglePanel(on) {
  const cls = document.body.classList.contains('app') ? 'sheet-open' : 'panel-open';
  if (document.body.classList.toggle(cls, on)) loadGen();
}

// ---------------------------------------------------------------- the renderer

View.modules.term = './term.mjs';

const view = new View($('view'), {
  atoms: shell.atoms,
  act,
  fetch: (p) => request('GET', p),
  toast,
  inspect,
  more: () => togglePanel(),
  split,
});
if (params.has('debug')) window.orvikView = view;

// ---------------------------------------------------------------- generation

let gen = null;
let themesLoaded = null; // the named themes of themes.json, loaded once at start
let genLoad = null;
// The generation panel (and its style sheet) loads when the panel is first shown.
function loadGen() {
  if (genLoad) return genLoad;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = 'gen.css';
  document.head.append(link);
  genLoad = import('./gen.mjs').then((m) => {
    gen = m.mountGen($('tab-gen'), genHooks());
    gen.adopt($('editor').value);
  }, (e) => console.warn(e));
  return genLoad;
}
const genHooks = () => ({
  atoms: shell.atoms,
  themes: () => themesLoaded,
  token: () => shell.token,
  editorText: () => $('editor').value,
  currentName: () => shell.current,
  isEdited: () => shell.edited,
  putText: (text) => {
    shell.edited = true;
    $('editor').value = text;
    applyText(text, true);
  },
  restoreText: (text) => {
    shell.edited = false;
    $('editor').value = text;
    applyText(text, true);
  },
  saveView: async (name, text) => {
    await request('POST', 'api/views', { name, text });
    shell.views[name] = text;
    shell.current = name;
    shell.linkView = '';
    storage.set(VIEW_KEY, name);
    shell.edited = false;
    $('view-name').value = name;
  },
  toast,
  togglePanel,
  selectTab: (name) => selectTab(name),
  isPhone: () => document.body.classList.contains('app') && !split(),
  viewRoot: () => $('view'),
});

// ---------------------------------------------------------------- start

function start() {
  const frag = new URLSearchParams(location.hash.slice(1));
  const linked = frag.get('token') || '';
  if (linked) history.replaceState(history.state, '', location.pathname + location.search);
  const stored = storage.get(TOKEN_KEY) || '';
  // the address's view is opened, not remembered: only a view the user picks is
  shell.linkView = params.get('view') || '';
  shell.current = shell.linkView || storage.get(VIEW_KEY) || AUTO;

  applyMode();
  for (const q of [`(max-width: ${APP_MAX_PX}px)`, '(pointer: coarse)', '(display-mode: standalone)', `(min-width: ${SPLIT_MIN_PX}px)`]) {
    mq(q).addEventListener('change', applyMode);
  }
  window.addEventListener('popstate', (e) => view.popTo(e.state));
  trackViewport();
  swipeBack();
  themesLoaded = fetch('themes.json').then((r) => r.json()).then(useThemes, () => {}).catch(() => {});
  // a tab whose section has nothing to show is left out (generation's fills on first use)
  for (const b of $('tabs').querySelectorAll('button[data-tab]')) b.hidden = b.dataset.tab !== 'gen' && !$(`tab-${b.dataset.tab}`).hasChildNodes();
  selectTab(document.body.classList.contains('app') && tabShown('gen') ? 'gen' : 'map');
  offline();

  // the app offer only where the relay delivers it
  const android = /Android/i.test(navigator.userAgent) && !navigator.userAgent.includes(APP_MARKER);
  if (android) {
    fetch('install', { method: 'HEAD' }).then((r) => {
      $('login-apk').hidden = r.status !== 200;
      $('apk-btn').hidden = r.status !== 200;
    }, () => {});
  }

  wire();
  window.addEventListener('hashchange', linkArrived);
  if (linked && stored && linked !== stored) return linkSignIn(stored, linked);
  if (linked) storage.set(TOKEN_KEY, linked);
  shell.token = linked || stored;
  if (shell.token) enter();
  else showLogin();
}

// The account a token signs in as: {user}, {refused} when the relay does not know it, or
// {} when it could not be asked.
async function whoIs(token) {
  try {
    const res = await fetch('api/me', { headers: { Authorization: `Bearer ${token}` } });
    if (res.status === 401) return { refused: true };
    const me = res.ok ? await res.json() : null;
    return me && typeof me.user === 'string' && me.user ? { user: me.user } : {};
  } catch {
    return {};
  }
}

// A link's #token= beside a stored session never replaces a working one unasked: the link's
// token is checked first, another account's is taken only when the user agrees, and on
// refusal or failure the session in use stays (and so does the remembered view).
async function linkSignIn(stored, linked) {
  shell.token = stored;
  $('login').hidden = true;
  $('app').hidden = false;
  drawState();
  const [mine, theirs] = await Promise.all([whoIs(stored), whoIs(linked)]);
  const same = !!theirs.user && theirs.user === mine.user;
  let take = false;
  if (theirs.user && mine.refused) take = true; // the stored session no longer works
  else if (theirs.user && mine.user && !same) take = confirm(switchText(mine.user, theirs.user));
  else if (!same) toast(theirs.refused ? LINK_REFUSED : LINK_UNCHECKED, 'failed');
  if (take) {
    if (mine.user) revoke(stored);
    storage.set(TOKEN_KEY, linked);
    shell.token = linked;
  } else if (!same) {
    dropLinkView();
  }
  enter();
}

// A link's #token= that reaches a tab already open (only its fragment changed): taken as at
// the start, so beside a session in use it never switches accounts unasked.
async function linkArrived() {
  const linked = new URLSearchParams(location.hash.slice(1)).get('token') || '';
  if (!linked) return;
  history.replaceState(history.state, '', location.pathname + location.search);
  if (shell.token) {
    if (linked !== shell.token) linkSignIn(shell.token, linked);
    return;
  }
  const who = await whoIs(linked);
  if (who.refused) {
    $('login-msg').textContent = LINK_REFUSED;
    return;
  }
  storage.set(TOKEN_KEY, linked);
  shell.token = linked;
  enter();
}

const switchText = (mine, theirs) => `这个链接要把登录从账号「${mine}」换成「${theirs}」。\n换成「${theirs}」吗？取消就继续用「${mine}」。`;

// The view a refused link named is neither opened nor left in the address.
function dropLinkView() {
  if (!shell.linkView) return;
  shell.linkView = '';
  shell.current = storage.get(VIEW_KEY) || AUTO;
  const q = new URLSearchParams(location.search);
  q.delete('view');
  const rest = q.toString();
  history.replaceState(history.state, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
}

function revoke(token) {
  fetch('api/logout', { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' } }).catch(() => {});
}

// Shows the application at once (loading until the first snapshot) and follows the
// stream once the relay knows the token; an unreachable relay is asked again.
async function enter() {
  const session = ++shell.session;
  shell.loaded = false;
  shell.viewsLoaded = false;
  $('login').hidden = true;
  $('app').hidden = false;
  drawState();
  for (;;) {
    try {
      notePaired(await request('GET', 'api/me'));
      break;
    } catch (e) {
      if (e.message === UNAUTHORISED || session !== shell.session) return; // a 401 has already logged out
      connLive(false);
      await sleep(RETRY_MS);
      if (session !== shell.session) return;
    }
  }
  stream.connect();
  loadViews();
}

function notePaired(me) {
  shell.paired = Array.isArray(me?.devices) ? me.devices : [];
}

// The relay's device list again (a restarted relay has no status atoms until a device calls).
async function askPaired() {
  const session = shell.session;
  try {
    const me = await request('GET', 'api/me');
    if (session !== shell.session) return;
    notePaired(me);
    drawState();
  } catch { /* asked again when the stream comes back */ }
}

function showLogin() {
  $('app').hidden = true;
  $('login').hidden = false;
  connLive(true);
}

function logout() {
  const token = shell.token;
  shell.session++;
  stream.close();
  if (token) revoke(token);
  // another tab may have stored a newer session since
  if (storage.get(TOKEN_KEY) === token) storage.del(TOKEN_KEY);
  shell.token = '';
  showLogin();
}

async function login(path) {
  const btns = [$('login-btn'), $('signup-btn')];
  if (btns.some((b) => b.disabled)) return;
  btns.forEach((b) => (b.disabled = true));
  $('login-msg').textContent = '';
  try {
    const r = await request('POST', path, { user: $('login-user').value.trim(), pass: $('login-pass').value });
    shell.token = r.token;
    storage.set(TOKEN_KEY, r.token);
    await enter();
  } catch (e) {
    $('login-msg').textContent = e.message;
  } finally {
    btns.forEach((b) => (b.disabled = false));
  }
}

// A one-time pairing code: the line to show and the two commands to run on the Mac.
async function pairCode(b) {
  if (b.disabled) return null;
  b.disabled = true;
  try {
    const r = await request('POST', 'api/pair');
    const base = new URL('.', location.href).href.replace(/\/$/, '');
    return { head: `在要接入的 Mac 上运行（${r.minutes} 分钟内有效，只能用一次）：`, cmds: `orvik pair ${base} ${r.code}\norvik agent <bundle id>…` };
  } catch (e) {
    toast(e.message, 'failed');
    return null;
  } finally {
    b.disabled = false;
  }
}

async function pair() {
  const p = await pairCode($('pair-btn'));
  if (p) alert(`${p.head}\n\n${p.cmds}`);
}

// The welcome state shows the commands in place, where they can be read and copied.
async function pairHere() {
  const p = await pairCode($('welcome-pair'));
  if (!p) return;
  $('welcome-code-head').textContent = p.head;
  $('welcome-cmds').textContent = p.cmds;
  $('welcome-copy').hidden = !navigator.clipboard?.writeText;
  $('welcome-code').hidden = false;
  $('welcome-code').scrollIntoView?.({ block: 'nearest' });
}

async function copyCommands() {
  try {
    await navigator.clipboard.writeText($('welcome-cmds').textContent);
    toast('已复制', 'confirmed');
  } catch {
    toast('复制不了：长按命令选中后复制', 'failed');
  }
}

function trackViewport() {
  const root = document.documentElement;
  const vv = window.visualViewport;
  const set = () => {
    root.style.setProperty('--vvh', `${vv ? vv.height : window.innerHeight}px`);
    const h = $('head').offsetHeight;
    if (h) root.style.setProperty('--sheet-head', `${h}px`);
  };
  (vv || window).addEventListener('resize', set);
  new ResizeObserver(set).observe($('head'));
  set();
}

// An edge swipe presses the back button of the page in front (installed apps have no back
// gesture). The page takes the gesture, so a browser does not go back as well; a gesture
// the browser took anyway (a history move during it) is not acted on a second time.
function swipeBack() {
  const root = $('view');
  let t0 = null;
  let moved = false;
  window.addEventListener('popstate', () => (moved = true));
  root.addEventListener('touchstart', (e) => {
    const t = e.touches[0];
    const left = root.getBoundingClientRect().left;
    t0 = e.touches.length === 1 && t.clientX - left <= EDGE_PX ? { x: t.clientX, y: t.clientY } : null;
    moved = false;
  }, { passive: true });
  root.addEventListener('touchmove', (e) => {
    if (!t0 || !e.cancelable || e.touches.length !== 1) return;
    const t = e.touches[0];
    if (t.clientX - t0.x > Math.abs(t.clientY - t0.y)) e.preventDefault();
  }, { passive: false });
  root.addEventListener('touchcancel', () => (t0 = null), { passive: true });
  root.addEventListener('touchend', (e) => {
    if (!t0) return;
    const t = e.changedTouches[0];
    const ok = t.clientX - t0.x > SWIPE_MIN_PX && Math.abs(t.clientY - t0.y) < SWIPE_MAX_DY_PX;
    t0 = null;
    if (ok && !moved) view.backGesture();
  }, { passive: true });
}

// ---------------------------------------------------------------- the atom stream

const stream = atomStream({
  atoms: shell.atoms,
  token: () => shell.token,
  stream2: typeof ReadableStream === 'function' && 'body' in Response.prototype && !params.has('v1'),
  changed: scheduleRedraw,
  views: loadViews,
  unauthorised: logout,
  live: (on) => {
    const back = on && !$('conn').hidden;
    connLive(on);
    if (!on) {
      shell.lost = true;
      return;
    }
    if (back) keepFiles();
    if (shell.lost) askPaired(); // the relay may have restarted: its device list again
    shell.lost = false;
    if (!shell.loaded) {
      shell.loaded = true;
      scheduleRedraw();
    }
    if (!shell.viewsLoaded) loadViews();
  },
});

// The quiet "连接中" pill, shown when the stream has been lost for a moment.
let connTimer = 0;
function connLive(on) {
  if (on) {
    clearTimeout(connTimer);
    connTimer = 0;
    $('conn').hidden = true;
  } else if (!connTimer && $('conn').hidden) {
    connTimer = setTimeout(() => {
      connTimer = 0;
      $('conn').hidden = false;
    }, CONN_GRACE_MS);
  }
}

// Registers the offline copy of the page's files (sw.js) and hands it the files this page
// has loaded, once loaded and again whenever the stream comes back (it keeps what it lacks).
let keepFiles = () => {};
function offline() {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return;
  navigator.serviceWorker.register('sw.js').catch(() => {});
  keepFiles = () => navigator.serviceWorker.ready.then((reg) => {
    const files = [location.href, ...performance.getEntriesByType('resource').map((e) => e.name)];
    reg.active?.postMessage({ keep: files });
  }, () => {});
  if (document.readyState === 'complete') keepFiles();
  else window.addEventListener('load', () => keepFiles(), { once: true });
}

// ---------------------------------------------------------------- redraws

// Coalesces redraws to one per frame; `touched` narrows which slots redraw (none: all).
function scheduleRedraw(touched) {
  if (!touched || shell.touched === null) shell.touched = null;
  else if (shell.touched === undefined) shell.touched = new Set(touched);
  else for (const a of touched) shell.touched.add(a);
  if (!shell.frame) shell.frame = requestAnimationFrame(redraw);
}

function redraw() {
  shell.frame = 0;
  const touched = shell.touched;
  shell.touched = undefined;
  if (shell.current === AUTO && !shell.edited) {
    const text = autoView(shell.atoms);
    if (text !== shell.autoText) {
      shell.autoText = text;
      if (hasDeviceAtoms()) applyText(text, true);
    } else view.update(touched || undefined);
  } else view.update(touched || undefined);
  drawDevices();
  drawState();
  if (!$('tab-raw').hidden) loadRaw();
}

function hasDeviceAtoms() {
  for (const a of shell.atoms.values()) if (a.app !== '_') return true;
  return false;
}

// What stands in for the view when it has nothing to draw: the skeleton while loading, the
// welcome with the pairing steps for an empty automatic view, a note for a view that
// cannot be drawn. Each keeps the panel within reach.
function drawState() {
  let state = '';
  const devices = presence(shell.atoms, shell.paired);
  notePresence(devices);
  // paired Macs none of which is online, with nothing kept of them: say so, whatever the view
  const away = !hasDeviceAtoms() && devices.length > 0 && !devices.some((d) => d.online);
  if (!shell.loaded || (shell.current !== AUTO && !shell.viewsLoaded)) state = 'skeleton';
  else if (away && !shell.edited) state = 'offline';
  else if (shell.current === AUTO && !shell.edited && !hasDeviceAtoms()) state = 'welcome';
  else if (!view.cfg || shell.refused) state = 'broken'; // the chosen view did not apply
  for (const id of ['skeleton', 'welcome', 'offline', 'broken']) $(id).hidden = id !== state;
  $('standin').hidden = !state;
  $('view').inert = !!state;
  $('standin-title').textContent = state === 'welcome' || state === 'offline' ? 'Kelvane' : state === 'broken' ? shell.current : '';
  // a view that shows a Mac's last state while it is offline says so
  const shown = new Set();
  for (const a of shell.atoms.values()) if (a.app !== '_') shown.add(a.device);
  const note = state ? '' : awayText(devices, shown);
  $('away-text').textContent = note;
  $('away').hidden = !note;
  $('phone').classList.toggle('away', !!note);
  if (state === 'offline') {
    const t = offlineText(devices, readSeen(storage.get(SEEN_KEY)));
    $('offline-title').textContent = t.title;
    $('offline-text').textContent = t.text;
  }
  if (state === 'welcome') {
    const paired = devices.map((d) => d.name);
    $('welcome-devices').hidden = !paired.length;
    $('welcome-devices').textContent = paired.length ? `已配对：${paired.join('、')}。在那台 Mac 上运行 orvik agent，它的 App 就会出现。` : '';
  }
}

// When each Mac was last seen online in this browser, for the day it is not.
// A Mac that just went offline was online until now.
function notePresence(devices) {
  const now = devices.map((d) => (!d.online && shell.online.has(d.name) ? { name: d.name, online: true } : d));
  shell.online = new Set(devices.filter((d) => d.online).map((d) => d.name));
  const seen = noteSeen(readSeen(storage.get(SEEN_KEY)), now, Date.now());
  if (seen) storage.set(SEEN_KEY, JSON.stringify(seen));
}

function drawDevices() {
  const box = $('devices');
  const devices = new Map();
  for (const a of shell.atoms.values()) {
    if (!devices.has(a.device)) devices.set(a.device, true);
    if (a.app === '_' && a.name === 'status' && a.value !== 'online') devices.set(a.device, false);
  }
  const names = [...devices.keys()].sort();
  box.replaceChildren(...names.map((n) => {
    const s = document.createElement('span');
    s.className = `device ${devices.get(n) ? 'online' : 'offline'}`;
    s.textContent = n;
    s.title = devices.get(n) ? '在线' : '离线：显示的是它最后的状态';
    return s;
  }));
}

// ---------------------------------------------------------------- views

async function loadViews() {
  let map;
  try {
    map = await request('GET', 'api/views');
  } catch (e) {
    // an unreachable relay shows as the connection indicator, and the list is asked again
    if (e.message !== UNAUTHORISED && !unreachable(e)) toast(e.message, 'failed');
    return;
  }
  shell.viewsLoaded = true;
  shell.views = map && typeof map === 'object' ? map : {};
  if (shell.current === AUTO && !shell.linkView && storage.get(VIEW_KEY) === null && Object.prototype.hasOwnProperty.call(shell.views, HOME_VIEW)) {
    shell.current = HOME_VIEW;
  }
  const chooser = $('chooser');
  const names = Object.keys(shell.views).sort();
  chooser.replaceChildren(...[AUTO, ...names].map((n) => {
    const o = document.createElement('option');
    o.value = n;
    o.textContent = n;
    return o;
  }));
  if (!shell.edited) choose(shell.current);
  else chooser.value = Object.prototype.hasOwnProperty.call(shell.views, shell.current) ? shell.current : AUTO;
  drawState();
}

// picked: the user's own choice (else the view in use is chosen again)
function choose(name, picked = false) {
  if (name !== AUTO && !Object.prototype.hasOwnProperty.call(shell.views, name)) name = AUTO;
  shell.current = name;
  shell.edited = false;
  if (picked) shell.linkView = '';
  if (!shell.linkView) storage.set(VIEW_KEY, name);
  $('chooser').value = name;
  $('view-name').value = name === AUTO ? '' : name;
  const text = name === AUTO ? autoView(shell.atoms) : shell.views[name];
  if (name === AUTO) shell.autoText = text;
  // the automatic view of an empty store has nothing to draw: the welcome stands in
  if (name !== AUTO || hasDeviceAtoms()) shell.refused = !applyText(text, true);
  else {
    shell.refused = false;
    showEditor(text);
  }
  gen?.adopt(text);
  drawState();
}

function applyText(text, silent) {
  // a silent success clears the list, so the store check only matters when shown
  let problems = !silent && shell.atoms.size ? check(text, shell.atoms) : [];
  const refused = view.setConfig(text);
  const ok = refused.length === 0;
  if (ok) shell.refused = false;
  if (!ok) problems = refused;
  if (!(silent && ok)) showProblems(problems);
  else showProblems(null);
  showEditor(text);
  drawState();
  return ok;
}

function showEditor(text) {
  const ed = $('editor');
  if (document.activeElement !== ed && !shell.edited) ed.value = text;
  drawGutter();
}

// The problem list; a problem's row selects its line in the editor, whose gutter counts
// lines the way problems do (from 1 within each section) and marks the faulty ones.
function showProblems(problems) {
  const box = $('problems');
  shell.problems = problems || [];
  drawGutter();
  if (!problems) return box.replaceChildren();
  box.classList.toggle('bad', problems.length > 0);
  if (!problems.length) {
    const d = document.createElement('div');
    d.className = 'ok';
    d.textContent = PASSED;
    return box.replaceChildren(d);
  }
  box.replaceChildren(...problems.map((p) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = problemText(p);
    b.addEventListener('click', () => selectSectionLine(p.part, p.line));
    return b;
  }));
}

const SECTION_LINE = /^=== *(ui|components|theme) *=== *$/;

// Calls fn(section, number within the section, offset, line) for every line of a view text.
function eachLine(text, fn) {
  const counts = { ui: 0, components: 0, theme: 0 };
  let section = 'ui';
  let offset = 0;
  for (const line of text.split('\n')) {
    const m = SECTION_LINE.exec(line);
    if (m) {
      section = m[1];
      if (fn(null, 0, offset, line) === false) return;
    } else if (fn(section, ++counts[section], offset, line) === false) return;
    offset += line.length + 1;
  }
}

function selectSectionLine(part, n) {
  const ed = $('editor');
  eachLine(ed.value, (section, i, offset, line) => {
    if (section !== part || i !== n) return true;
    ed.focus();
    ed.setSelectionRange(offset, offset + line.length);
    return false;
  });
}

let gutterFrame = 0;
function drawGutter() {
  if (gutterFrame) return;
  gutterFrame = requestAnimationFrame(() => {
    gutterFrame = 0;
    const bad = new Set((shell.problems || []).map((p) => `${p.part}:${p.line}`));
    const rows = [];
    eachLine($('editor').value, (section, i) => {
      const d = document.createElement('div');
      if (!section) d.textContent = '§';
      else {
        d.textContent = String(i);
        if (bad.has(`${section}:${i}`)) d.className = 'bad';
      }
      rows.push(d);
    });
    $('gutter').replaceChildren(...rows);
    $('gutter').scrollTop = $('editor').scrollTop;
  });
}

async function save() {
  const b = $('save-btn');
  if (b.disabled) return;
  const name = $('view-name').value.trim();
  const text = $('editor').value;
  if (!name) return toast('先起个名字', 'failed');
  if (!applyText(text, false)) return toast('有问题的配置不会保存', 'failed');
  b.disabled = true;
  try {
    await request('POST', 'api/views', { name, text });
    shell.views[name] = text;
    shell.current = name;
    shell.linkView = '';
    storage.set(VIEW_KEY, name);
    shell.edited = false;
    toast(`已保存 ${name}`, 'confirmed');
  } catch (e) {
    toast(e.message, 'failed');
  } finally {
    b.disabled = false;
  }
}

async function remove() {
  const b = $('delete-btn');
  if (b.disabled || shell.current === AUTO) return;
  const name = shell.current;
  if (!confirm(`删除界面「${name}」？`)) return;
  b.disabled = true;
  try {
    await request('DELETE', `api/views?name=${encodeURIComponent(name)}`);
    delete shell.views[name];
    choose(AUTO, true);
  } catch (e) {
    toast(e.message, 'failed');
  } finally {
    b.disabled = false;
  }
}

// ---------------------------------------------------------------- panel

let tabs = null;
const tabShown = (name) => !$('tabs').querySelector(`[data-tab="${name}"]`)?.hidden;
function selectTab(name) {
  for (const b of $('tabs').querySelectorAll('button')) {
    const on = b.dataset.tab === name;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  for (const s of document.querySelectorAll('.tab-body')) s.hidden = s.id !== `tab-${name}`;
  if (name === 'raw') loadRaw();
}

async function loadRaw() {
  let text;
  try {
    const res = await fetch('api/atoms', { headers: { Authorization: `Bearer ${shell.token}` } });
    if (res.status === 401) return logout();
    text = await res.text();
  } catch {
    return;
  }
  $('raw').textContent = text;
  const n = shell.atoms.size;
  const json = JSON.stringify([...shell.atoms.values()]).length;
  const ratio = (json / Math.max(1, text.length)).toFixed(1);
  $('raw-stats').textContent = `${n} 个原子，原子流 ${text.length} 字符；同样的内容写成 JSON 是 ${json} 字符（${ratio} 倍）。这就是手机收到的全部数据，也是交给 AI 写界面的输入。`;
}

const TIERS = {
  label: '按元素上的文字认（最稳）',
  id: '按开发者给的标识认',
  near: '按所在区域的名字认',
  pos: '只能按位置认（最弱，建议在插件包里改名）',
};

function inspect(info) {
  const rows = [];
  const row = (title, text, note) => rows.push([title, text, note]);
  const a = info.atom;
  if (a) {
    const from = a.attrs.from || '';
    const colon = from.indexOf(':');
    const role = colon < 0 ? from : from.slice(0, colon);
    const tier = colon < 0 ? '' : from.slice(colon + 1);
    row('① 原 App 的元素', `${a.device} · ${a.app} · ${role || '（来源没有给出）'}`, TIERS[tier] || '');
    const verbs = KINDS[a.kind]?.length ? KINDS[a.kind].join(' ') : '只读';
    let note = `${a.kind}，可做：${verbs}`;
    if (a.attrs.risk) note += '；有后果，动手前会问';
    if (info.index !== undefined) note += `；这是第 ${info.index} 项`;
    row('② 原子', a.addr, note);
  } else if (info.missing) {
    row('② 原子', info.missing, '现在不在原子流里');
  }
  if (info.src) row('③ 界面 DSL', info.src, `第 ${info.line} 行`);
  if (info.element) row('④ 组件 / 基础元素', (info.comp ? `${info.comp} → ` : '') + info.element, '');
  const last = a && view.last.get(a.addr);
  if (last) {
    const effect = last.effect && typeof last.effect === 'object'
      ? Object.entries(last.effect).filter(([, v]) => v && (!Array.isArray(v) || v.length)).map(([k, v]) => `${k}: ${Array.isArray(v) ? v.join(' ') : v}`).join('；')
      : '';
    const note = [detailText(last.detail), effect, `${last.ms ?? '?'} ms · ${last.time}`].filter(Boolean).join(' · ');
    row('最近一次动作', `${last.verb}${last.arg ? ` ${last.arg}` : ''} → ${outcomeText(last.outcome)}`, note);
  }
  const box = $('mapping');
  box.replaceChildren(...rows.map(([t, x, n]) => {
    const d = document.createElement('div');
    d.className = 'map-row';
    const h = document.createElement('div');
    h.className = 'map-title';
    h.textContent = t;
    const v = document.createElement('div');
    v.className = 'map-text';
    v.textContent = x;
    d.append(h, v);
    if (n) {
      const s = document.createElement('div');
      s.className = 'map-note';
      s.textContent = n;
      d.append(s);
    }
    return d;
  }));
  selectLine(info);
}

// Selects the node's line in the editor when it still holds that text.
function selectLine(info) {
  if (!info.line || !info.src) return;
  const ed = $('editor');
  eachLine(ed.value, (section, n, offset, line) => {
    if (section !== 'ui' || n !== info.line) return true;
    if (line.trim() === info.src) ed.setSelectionRange(offset, offset + line.length);
    return false;
  });
}

// ---------------------------------------------------------------- wiring

function wire() {
  $('login').addEventListener('submit', (e) => {
    e.preventDefault();
    login('api/login');
  });
  $('signup-btn').addEventListener('click', () => {
    if ($('login').reportValidity()) login('api/signup');
  });
  const install = () => (location.href = 'install');
  $('login-apk').addEventListener('click', install);
  $('apk-btn').addEventListener('click', install);
  $('logout-btn').addEventListener('click', logout);
  $('pair-btn').addEventListener('click', pair);
  $('welcome-pair').addEventListener('click', pairHere);
  $('welcome-copy').addEventListener('click', copyCommands);
  $('standin-more').addEventListener('click', () => togglePanel());
  $('broken-auto').addEventListener('click', () => choose(AUTO, true));
  // a press on the backdrop closes the sheet
  document.body.addEventListener('click', (e) => {
    if (e.target === document.body && document.body.classList.contains('sheet-open')) togglePanel(false);
  });
  $('panel-btn').addEventListener('click', () => togglePanel());
  $('done-btn').addEventListener('click', () => togglePanel(false));
  $('chooser').addEventListener('change', () => choose($('chooser').value, true));
  $('editor').addEventListener('input', () => {
    shell.edited = true;
    drawGutter();
  });
  $('editor').addEventListener('scroll', () => ($('gutter').scrollTop = $('editor').scrollTop), { passive: true });
  $('apply-btn').addEventListener('click', () => {
    if (applyText($('editor').value, false)) toast('已应用（只在这个页面上；保存后其他设备也能用）', 'confirmed');
  });
  $('save-btn').addEventListener('click', save);
  $('delete-btn').addEventListener('click', remove);
  $('pick-switch').addEventListener('change', (e) => {
    view.inspecting = e.target.checked;
    $('view').classList.toggle('inspecting', view.inspecting);
  });
  const row = $('tabs');
  row.addEventListener('click', (e) => {
    const b = e.target instanceof Element ? e.target.closest('button[data-tab]') : null;
    if (b) selectTab(b.dataset.tab);
  });
  tabs = liquidTabs(row);
  new MutationObserver(() => tabs.sync(false)).observe(document.body, { attributes: true, attributeFilter: ['class'] });
}

start();
