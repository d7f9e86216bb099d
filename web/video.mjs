// The live window player: the picture of one Mac window, and the phone's input back to it.
// Two transports with the same messages: through the relay (a streamed answer down, batched
// posts up) or a WebSocket to the Mac's window-video helper (the stand-alone page).
import { View } from './view.mjs';

const TOKEN_KEY = 'kelvane-token';
const HELPER_TOKEN_KEY = 'orvik-video-token';
const KIND_VIDEO = 1;
const KIND_PATCH = 2;
const MAC_PICTURE = 0x42; // the Mac's own picture: a whole JPEG behind a 6-byte head
const REC_FRAME = 1;
const REC_JSON = 2;
const PING_WS_MS = 2000;
const PING_RELAY_MS = 3000;
const RETRY_WS_BASE = 400;
const RETRY_WS_MAX = 5000;
const RETRY_RELAY_BASE = 500;
const RETRY_RELAY_MAX = 8000;
const PENDING_MAX = 50;
const PENDING_DROP_MS = 3000;
const PAINTED_KEEP = 40;
const METRIC_TRIM = 200;
const METRIC_MAX = 300;
const META_KEEP = 64;
const TAP_MOVE_PX = 8;
const TAP_MS = 600;
const RING_MS = 450;
const ZOOM_MAX = 5;
const STATS_SPAN_MS = 2000;
const STATS_MIN_SPAN_MS = 900;
const STATS_LAT_FRAMES = 30;
const SAMPLES_KEEP = 6;
const FLICK_MS = 120;
const FRAME_MS = 16;
const INERTIA_START = 0.2; // |vx| + |vy|, window points per ms
const INERTIA_STOP = 0.03;
const INERTIA_DECAY = 0.94; // per 16 ms
const INERTIA_STEP_MAX_MS = 48;
const WHEEL_LINE_PX = 16;
const WHEEL_ZOOM = 200;
const BAR_MAX_PX = 120;
const TYPED_MAX = 200;
const SET_DELAY_MS = 200;
const OUTLINE_MS = 800;
const TOAST_GAP_PX = 12;
const H264 = 'avc1.640028';
const HEVC = 'hvc1.1.6.L120.90';
const KEYS = new Set(['Backspace', 'Enter', 'Escape', 'Tab']);

const STYLE = `
.wv{position:relative;display:flex;flex-direction:column;background:#000;color:#fff;font:15px -apple-system,system-ui,sans-serif;height:100%;overflow:hidden}
.wv.wv-embed{border-radius:12px;min-height:240px}
.wv-nav{display:flex;align-items:center;gap:4px;padding:6px 8px;background:#111;min-height:44px}
.wv-embed .wv-nav{display:none}
.wv-btn{min-width:44px;min-height:44px;border:0;background:none;color:#0a84ff;font:inherit;cursor:pointer;-webkit-tap-highlight-color:transparent}
.wv-btn[hidden]{display:none}
.wv-btn.wv-on{background:rgba(10,132,255,.25);border-radius:8px}
.wv-mid{flex:1;min-width:0;text-align:center}
.wv-title{font-weight:600;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.wv-sub{font-size:12px;opacity:.7;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.wv-stage{position:relative;flex:1;overflow:hidden;touch-action:none;outline:none}
.wv-canvas{position:absolute;left:0;top:0;transform-origin:0 0}
.wv-msg{position:absolute;inset:0;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:8px;text-align:center;padding:16px;background:rgba(0,0,0,.6)}
.wv-msg[hidden]{display:none}
.wv-msg-title{font-weight:600}
.wv-msg-text{font-size:13px;opacity:.8;overflow-wrap:anywhere}
.wv-spin{width:22px;height:22px;border:3px solid rgba(255,255,255,.3);border-top-color:#fff;border-radius:50%;animation:wv-spin 1s linear infinite}
.wv-spin[hidden]{display:none}
@keyframes wv-spin{to{transform:rotate(360deg)}}
.wv-pill{position:absolute;z-index:1;left:8px;top:8px;padding:4px 8px;border-radius:8px;background:rgba(0,0,0,.6);font:11px ui-monospace,monospace;white-space:pre}
.wv-pill[hidden]{display:none}
.wv-ring{position:absolute;width:36px;height:36px;margin:-18px 0 0 -18px;border:2px solid #0a84ff;border-radius:50%;pointer-events:none;animation:wv-ring .45s ease-out forwards}
@keyframes wv-ring{from{opacity:1;transform:scale(.5)}to{opacity:0;transform:scale(1.4)}}
.wv-toast{position:absolute;z-index:3;left:50%;bottom:16px;pointer-events:none;transform:translateX(-50%);max-width:90%;padding:8px 12px;border-radius:10px;background:rgba(40,40,40,.95);font-size:13px;overflow-wrap:anywhere}
.wv-toast[hidden]{display:none}
.wv-sheet{position:absolute;z-index:2;inset:0;display:flex;flex-direction:column;justify-content:flex-end;background:rgba(0,0,0,.4)}
.wv-sheet[hidden]{display:none}
.wv-sheet-box{background:#1c1c1e;border-radius:12px 12px 0 0;padding:8px;max-height:70%;overflow:auto}
.wv-sheet-title{padding:8px;font-weight:600;text-align:center}
.wv-row{display:block;width:100%;min-height:44px;border:0;background:none;color:#fff;font:inherit;text-align:left;padding:8px}
.wv-row:disabled{opacity:.4}
.wv-row-cancel{text-align:center;color:#0a84ff;font-weight:600}
.wv-row-done{text-align:right;color:#0a84ff;font-weight:600}
.wv-gap{height:8px}
.wv-note{padding:12px 8px;font-size:14px;opacity:.8;text-align:center;overflow-wrap:anywhere}
.wv-frame{position:absolute;border:2px solid #0a84ff;border-radius:6px;pointer-events:none}
.wv-frame.wv-bad{border-color:#ff453a}
.wv-bar{display:flex;align-items:flex-end;gap:6px;padding:6px 8px;background:#111}
.wv-bar[hidden]{display:none}
.wv-text{flex:1;min-width:0;min-height:36px;max-height:120px;box-sizing:border-box;resize:none;border:0;border-radius:8px;padding:8px;background:#2c2c2e;color:#fff;font:16px -apple-system,system-ui,sans-serif}
.wv-text.wv-secure{-webkit-text-security:disc}
.wv-key{min-width:44px;min-height:36px;padding:0 8px;border:0;border-radius:8px;background:#3a3a3c;color:#fff;font:inherit}
.wv-row-sub{font-size:12px;opacity:.6}
.wv-group{padding:8px 8px 0;font-size:12px;opacity:.6}
.wv-layer{position:fixed;inset:0;z-index:1000;background:#000}
`;

function injectStyle() {
  if (document.getElementById('wv-style')) return;
  const s = document.createElement('style');
  s.id = 'wv-style';
  s.textContent = STYLE;
  document.head.append(s);
}

function h(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function button(cls, text, label) {
  const b = h('button', `wv-btn ${cls}`, text);
  b.type = 'button';
  if (label) b.setAttribute('aria-label', label);
  return b;
}

function trim(list) {
  if (list.length > METRIC_MAX) list.splice(0, list.length - METRIC_TRIM);
}

function median(list) {
  if (!list.length) return null;
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// The browser's hardware decoding: {webcodecs, h264, hevc}; a failing check counts as false.
export async function support() {
  const caps = { webcodecs: typeof VideoDecoder === 'function', h264: false, hevc: false };
  if (!caps.webcodecs) return caps;
  const check = async (codec) => {
    try {
      const r = await VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true });
      return !!r.supported;
    } catch {
      return false;
    }
  };
  caps.h264 = await check(H264);
  caps.hevc = await check(HEVC);
  return caps;
}

function codecName(c) {
  if (!c) return '—';
  if (c.startsWith('avc1') || c === 'h264') return 'H.264';
  if (c.startsWith('hvc1') || c.startsWith('hev1') || c === 'hevc') return 'HEVC';
  return 'JPEG';
}

export class WindowVideo {
  constructor(root, options = {}) {
    injectStyle();
    this.host = root;
    this.opts = options;
    this.closed = false;
    this.cfg = null;
    this.decoder = null;
    this.keySeen = false;
    this.chain = Promise.resolve();
    this.zoom = { s: 1, x: 0, y: 0 };
    this.fit = { x: 0, y: 0, w: 0, h: 0 };
    this.pending = new Map();
    this.painted = [];
    this.meta = new Map();
    this.sid = '';
    this.outbox = [];
    this.posting = false;
    this.retry = 0;
    this.seq = 0;
    this.viewOnly = false; // the Mac's own stream takes no input
    this.lastState = '';
    this.metrics = { frames: 0, bytes: 0, keys: 0, drawn: 0, lat: [], net: [], pipe: [], tap: [], act: [], decode: [], rtt: 0, offset: null, rttLast: 0, clockAt: 0 };
    globalThis.__wv = this.metrics;
    this.statsOn = new URLSearchParams(location.search).get('stats') === '1';
    this.history = [];
    this.build();
    this.capsReady = support().then((c) => (this.caps = c));
    this.connect();
  }

  // ------------------------------------------------------------------ building

  build() {
    const o = this.opts;
    const root = h('div', 'wv' + (o.embed ? ' wv-embed' : ''));
    this.root = root;
    const nav = h('div', 'wv-nav');
    if (o.onBack) {
      const back = button('wv-back', `‹ ${o.backLabel || '界面'}`, '返回');
      back.addEventListener('click', () => o.onBack());
      nav.append(back);
    } else {
      const list = button('wv-list', '☰', '窗口列表');
      list.addEventListener('click', () => this.openWindows());
      nav.append(list);
    }
    const mid = h('div', 'wv-mid');
    this.titleEl = h('div', 'wv-title', o.title || '窗口画面');
    this.subEl = h('div', 'wv-sub', '正在连接…');
    mid.append(this.titleEl, this.subEl);
    this.fitBtn = button('wv-fit', '⤢', '还原大小');
    this.fitBtn.hidden = true;
    this.fitBtn.addEventListener('click', () => {
      this.zoom = { s: 1, x: 0, y: 0 };
      this.layout();
    });
    this.kbBtn = button('wv-kb', '⌨', '键盘');
    this.kbBtn.addEventListener('click', () => (this.bar.hidden ? this.openBar(null) : this.closeBar()));
    const more = button('wv-more', '⋯', '更多');
    more.addEventListener('click', () => this.openMore());
    nav.append(mid, this.fitBtn, this.kbBtn, more);

    const stage = h('div', 'wv-stage');
    stage.tabIndex = 0;
    this.stage = stage;
    const canvas = h('canvas', 'wv-canvas');
    canvas.width = 2;
    canvas.height = 2;
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
    this.msg = h('div', 'wv-msg');
    this.spin = h('div', 'wv-spin');
    this.msgTitle = h('div', 'wv-msg-title', '正在连接…');
    this.msgText = h('div', 'wv-msg-text', '');
    this.msg.append(this.spin, this.msgTitle, this.msgText);
    this.pill = h('div', 'wv-pill');
    this.pill.hidden = true;
    // The pill is the stage's own: a touch on it never reaches the Mac.
    this.pill.addEventListener('pointerdown', (e) => e.stopPropagation());
    this.pill.addEventListener('pointerup', (e) => e.stopPropagation());
    this.pill.addEventListener('click', () => {
      this.statsOn = !this.statsOn;
      this.drawStats();
    });
    stage.append(canvas, this.msg, this.pill);
    this.buildBar();
    this.sheet = h('div', 'wv-sheet');
    this.sheet.hidden = true;
    this.sheet.addEventListener('click', (e) => {
      if (e.target === this.sheet) this.closeSheet(true);
    });
    this.toastEl = h('div', 'wv-toast');
    this.toastEl.hidden = true;
    root.append(nav, stage, this.bar, this.sheet, this.toastEl);
    this.host.replaceChildren(root);
    this.gestures();
    this.resize = new ResizeObserver(() => this.layout());
    this.resize.observe(stage);
  }

  showMessage(title, text = '', spinner = true) {
    this.msg.hidden = false;
    this.msgTitle.textContent = title;
    this.msgText.textContent = text;
    this.spin.hidden = !spinner;
  }

  toast(text) {
    this.toastEl.textContent = text;
    this.toastEl.hidden = false;
    this.placeToast();
    clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => (this.toastEl.hidden = true), 2500);
  }

  // Above whatever holds controls at the bottom: an open sheet's rows, else the typing bar.
  placeToast() {
    if (this.toastEl.hidden) return;
    const box = this.sheet.hidden ? null : this.sheet.firstElementChild;
    const under = box ? box.offsetHeight : this.bar.hidden ? 0 : this.bar.offsetHeight;
    this.toastEl.style.bottom = under ? `${under + TOAST_GAP_PX}px` : '';
  }

  // ------------------------------------------------------------------ transports

  connect() {
    if (this.closed) return;
    if (this.opts.relay) this.connectRelay();
    else this.connectSocket();
  }

  token() {
    const r = this.opts.relay;
    if (r?.token) return r.token;
    try {
      return localStorage.getItem(TOKEN_KEY) || '';
    } catch {
      return '';
    }
  }

  relayBase() {
    return this.opts.relay.base || new URL('.', location.href).href;
  }

  async connectRelay() {
    const r = this.opts.relay;
    const ctl = new AbortController();
    this.abort = ctl;
    let url = `${this.relayBase()}api/video/${encodeURIComponent(r.dev)}/${encodeURIComponent(r.app)}`;
    if (r.win !== undefined && r.win !== null && r.win !== '') url += `?win=${encodeURIComponent(r.win)}`;
    let failed = '';
    try {
      const res = await fetch(url, { headers: { Authorization: `Bearer ${this.token()}` }, cache: 'no-store', signal: ctl.signal });
      if (!res.ok) {
        let why = String(res.status);
        try {
          why = (await res.json()).error || why;
        } catch { /* the status */ }
        throw new Error(why);
      }
      this.retry = 0;
      await this.readRecords(res.body.getReader());
    } catch (e) {
      if (!ctl.signal.aborted) failed = e.message || String(e);
    }
    if (this.abort === ctl) this.abort = null;
    this.stopPing();
    this.closeDecoder();
    this.cfg = null;
    this.sid = '';
    if (this.closed) return;
    if (this.lastState === 'gone') {
      // Keep the reason of the end on screen while trying again.
    } else if (failed) {
      this.showMessage('连不上画面', failed, false);
    } else {
      this.showMessage('重新连接…', '画面流断了，正在重连');
    }
    this.retry += 1;
    const delay = Math.min(RETRY_RELAY_MAX, RETRY_RELAY_BASE * 2 ** this.retry);
    this.reconnect = setTimeout(() => this.connect(), delay);
  }

  async readRecords(reader) {
    let buf = new Uint8Array(0);
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      const joined = new Uint8Array(buf.length + value.length);
      joined.set(buf);
      joined.set(value, buf.length);
      buf = joined;
      let at = 0;
      while (buf.length - at >= 5) {
        const n = new DataView(buf.buffer, buf.byteOffset + at, 4).getUint32(0, true);
        if (buf.length - at < 4 + n) break;
        const type = buf[at + 4];
        const payload = buf.subarray(at + 5, at + 4 + n);
        at += 4 + n;
        if (type === REC_FRAME) this.frame(payload);
        else if (type === REC_JSON) this.relayJSON(payload);
      }
      buf = buf.slice(at);
    }
  }

  relayJSON(payload) {
    let m;
    try {
      m = JSON.parse(new TextDecoder().decode(payload));
    } catch {
      return;
    }
    if (m.t === 'sid') {
      this.sid = m.sid;
      this.opened(PING_RELAY_MS);
      this.flush();
      return;
    }
    if (m.t === 'hb') return;
    this.message(m);
  }

  connectSocket() {
    const u = this.opts.url || standaloneURL();
    let ws;
    try {
      ws = new WebSocket(u);
    } catch (e) {
      this.showMessage('连不上', e.message, false);
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    let wasOpen = false;
    ws.onopen = () => {
      wasOpen = true;
      this.retry = 0;
      this.opened(PING_WS_MS);
    };
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') {
        try {
          this.message(JSON.parse(e.data));
        } catch { /* not JSON */ }
      } else {
        this.frame(new Uint8Array(e.data));
      }
    };
    ws.onerror = () => {
      if (!wasOpen && this.retry >= 2) this.showMessage('连不上', '检查地址里的口令（#token=…）和小助手是不是开着', false);
    };
    ws.onclose = () => {
      this.stopPing();
      this.closeDecoder();
      if (this.ws === ws) this.ws = null;
      if (this.closed) return;
      if (wasOpen || this.retry < 2) this.showMessage('重新连接…', '连接断了，正在重连');
      this.retry += 1;
      this.reconnect = setTimeout(() => this.connect(), Math.min(RETRY_WS_MAX, RETRY_WS_BASE * 2 ** this.retry));
    };
  }

  async opened(every) {
    await this.capsReady;
    if (this.closed) return;
    const r = this.stage.getBoundingClientRect();
    this.send({ t: 'client', ua: navigator.userAgent, caps: this.caps, dpr: devicePixelRatio, w: Math.round(r.width), h: Math.round(r.height) });
    this.ping();
    this.stopPing();
    this.pinger = setInterval(() => this.ping(), every);
  }

  ping() {
    this.send({ t: 'ping', c: performance.now() });
  }

  stopPing() {
    clearInterval(this.pinger);
    this.pinger = 0;
  }

  send(m) {
    if (this.ws) {
      if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(m));
      return;
    }
    if (!this.opts.relay || m.t === 'ack') return; // the relay does the flow control
    this.outbox.push(m);
    this.flush();
  }

  // One post at a time takes the whole queue.
  async flush() {
    if (this.posting || !this.sid || !this.outbox.length || this.closed) return;
    const batch = this.outbox.splice(0);
    this.posting = true;
    const sid = this.sid;
    try {
      const res = await fetch(`${this.relayBase()}api/video/in?sid=${encodeURIComponent(sid)}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token()}` },
        body: JSON.stringify(batch),
      });
      if (res.status === 410 && this.sid === sid) {
        this.lastState = '';
        this.abort?.abort();
      }
    } catch { /* dropped */ }
    this.posting = false;
    if (this.outbox.length && this.sid) this.flush();
  }

  close() {
    this.closed = true;
    clearTimeout(this.reconnect);
    this.stopPing();
    this.abort?.abort();
    if (this.ws) this.ws.close();
    this.ws = null;
    this.closeDecoder();
    this.stopInertia();
    cancelAnimationFrame(this.scrollFrame);
    clearTimeout(this.setTimer);
    this.resize?.disconnect();
  }

  // ------------------------------------------------------------------ messages

  message(m) {
    switch (m.t) {
      case 'hello':
        return this.hello(m);
      case 'config':
        return this.configure(m);
      case 'state':
        return this.state(m);
      case 'ack':
        return this.acked(m);
      case 'windows':
        return this.windows(m);
      case 'pong':
        return this.pong(m);
      default:
    }
  }

  async hello(m) {
    await this.capsReady;
    const can = (c) => c === 'jpeg' || (c === 'h264' && this.caps.h264) || (c === 'hevc' && this.caps.hevc);
    let want = null;
    if (this.opts.codec && can(this.opts.codec)) want = this.opts.codec;
    else if (!can(m.codec)) want = this.caps.h264 ? 'h264' : 'jpeg';
    if (want && want !== m.codec) this.send({ t: 'codec', codec: want });
    this.state(m);
    if (m.windowed === false) this.openWindows();
  }

  pong(m) {
    const now = performance.now();
    const rtt = now - m.c;
    const mt = this.metrics;
    if (!mt.rtt || rtt <= 1.5 * mt.rtt || now - mt.clockAt > 10000) {
      mt.rtt = Math.min(rtt, 1.5 * (mt.rtt || rtt));
      mt.offset = m.s - (m.c + now) / 2;
      mt.clockAt = now;
    }
    mt.rttLast = rtt;
  }

  state(m) {
    const s = m.state || 'live';
    this.lastState = s;
    const titles = { idle: '选一个窗口', paused: '画面暂停', gone: '窗口不在了', noperm: '还没有屏幕录制权限' };
    if (titles[s]) {
      this.showMessage(titles[s], m.why || '', false);
      if ((s === 'gone' || s === 'idle') && !this.opts.onBack && !this.opts.relay) this.openWindows();
      return;
    }
    if (this.cfg) this.msg.hidden = true;
    else this.showMessage('正在等第一帧…', '');
  }

  async configure(m) {
    const old = this.cfg;
    const fresh = !old || old.w !== m.w || old.h !== m.h || old.codec !== m.codec || old.desc !== m.desc;
    this.cfg = m;
    this.titleEl.textContent = m.app || this.opts.title || '窗口画面';
    this.subEl.textContent = m.title || '';
    if (this.canvas.width !== m.w || this.canvas.height !== m.h) {
      this.canvas.width = m.w;
      this.canvas.height = m.h;
    }
    this.layout();
    if (!fresh) return;
    this.closeDecoder();
    this.keySeen = false;
    if (m.codec === 'jpeg') {
      this.chain = Promise.resolve();
      return;
    }
    await this.capsReady;
    if (!this.caps.webcodecs) return this.send({ t: 'codec', codec: 'jpeg' });
    const conf = { codec: m.codec, optimizeForLatency: true, codedWidth: m.w, codedHeight: m.h };
    if (m.desc) conf.description = Uint8Array.from(atob(m.desc), (c) => c.charCodeAt(0));
    let ok = false;
    try {
      ok = (await VideoDecoder.isConfigSupported(conf)).supported;
    } catch { /* unsupported */ }
    if (this.cfg !== m) return;
    if (!ok) {
      const h264 = this.caps.h264 && !String(m.codec).startsWith('avc1');
      this.toast(`这台设备解不了 ${m.codec}，换成 JPEG 补丁`);
      return this.send({ t: 'codec', codec: h264 ? 'h264' : 'jpeg' });
    }
    this.openDecoder(conf);
  }

  openDecoder(conf) {
    const dec = new VideoDecoder({
      output: (f) => this.decoded(f),
      error: () => {
        if (this.decoder !== dec) return;
        this.decoder = null;
        this.keySeen = false;
        this.openDecoder(conf);
      },
    });
    dec.configure(conf);
    this.decoder = dec;
    this.send({ t: 'kf' });
  }

  closeDecoder() {
    const d = this.decoder;
    this.decoder = null;
    this.keySeen = false;
    this.meta.clear();
    try {
      if (d && d.state !== 'closed') d.close();
    } catch { /* closed */ }
  }

  // ------------------------------------------------------------------ frames

  frame(b) {
    const now = performance.now();
    const mt = this.metrics;
    mt.frames += 1;
    mt.bytes += b.length + 4;
    if (b.length < 2) return;
    const key = (b[1] & 1) !== 0;
    if (key) mt.keys += 1;
    if (b[0] === MAC_PICTURE) return this.macPicture(b, now);
    if (b.length < 4) return;
    const dv = new DataView(b.buffer, b.byteOffset, b.length);
    const hlen = dv.getUint16(2, true);
    if (hlen > b.length || hlen < 28) return;
    const info = { frame: dv.getUint32(4, true), input: dv.getUint32(8, true), comp: dv.getFloat64(12, true), sent: dv.getFloat64(20, true), recv: now, bytes: b.length + 4 };
    if (b[0] === KIND_VIDEO) {
      const dec = this.decoder;
      if (!dec) return;
      if (!key && !this.keySeen) return;
      this.keySeen = true;
      this.meta.set(info.frame, info);
      if (this.meta.size > META_KEEP) this.meta.delete(this.meta.keys().next().value);
      try {
        dec.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: info.frame * 1000, data: b.subarray(hlen) }));
      } catch {
        this.keySeen = false;
        this.send({ t: 'kf' });
      }
      return;
    }
    if (b[0] === KIND_PATCH && hlen >= 36) {
      const at = { x: dv.getUint16(28, true), y: dv.getUint16(30, true) };
      this.patch(b.subarray(hlen), at, info);
    }
  }

  // The Mac's picture: the whole window as one JPEG; the player sizes itself from it.
  macPicture(b, now) {
    if (b.length < 6) return;
    const dv = new DataView(b.buffer, b.byteOffset, b.length);
    const w = dv.getUint16(2, true);
    const hh = dv.getUint16(4, true);
    if (!this.viewOnly) {
      this.viewOnly = true;
      this.kbBtn.hidden = true;
      this.pending.clear();
    }
    if (!this.cfg || this.cfg.w !== w || this.cfg.h !== hh) {
      this.configure({ t: 'config', w, h: hh, codec: 'jpeg', title: this.opts.title || '' });
      this.subEl.textContent = '只能看，不能在手机上操作';
    }
    this.patch(b.subarray(6), { x: 0, y: 0 }, { frame: this.metrics.frames, input: 0, recv: now, bytes: b.length + 4 });
  }

  patch(jpeg, at, info) {
    const blob = new Blob([jpeg], { type: 'image/jpeg' });
    this.chain = this.chain
      .then(() => createImageBitmap(blob))
      .then((bmp) => {
        if (this.closed) return bmp.close();
        this.ctx.drawImage(bmp, at.x, at.y);
        bmp.close();
        this.paintedFrame(info);
      })
      .catch(() => this.send({ t: 'kf' }));
  }

  decoded(f) {
    const info = this.meta.get(f.timestamp / 1000) || { frame: f.timestamp / 1000, input: 0, recv: performance.now() };
    this.meta.delete(info.frame);
    try {
      this.ctx.drawImage(f, 0, 0, this.canvas.width, this.canvas.height);
    } finally {
      f.close();
    }
    this.paintedFrame(info);
  }

  paintedFrame(info) {
    const now = performance.now();
    const mt = this.metrics;
    if (this.ws) this.send({ t: 'ack', seq: info.frame });
    if (this.lastState === '' || this.lastState === 'live') this.msg.hidden = true;
    mt.drawn += 1;
    mt.decode.push(now - info.recv);
    if (mt.offset !== null && info.comp !== undefined) {
      // The clock offset is estimated from round trips, so a loopback time can come out below zero.
      mt.lat.push(Math.max(0, now - (info.comp - mt.offset)));
      mt.net.push(Math.max(0, info.recv - (info.sent - mt.offset)));
      mt.pipe.push(info.sent - info.comp);
    }
    for (const l of [mt.lat, mt.net, mt.pipe, mt.decode, mt.tap, mt.act]) trim(l);
    this.painted.push([info.input, now, info.frame]);
    if (this.painted.length > PAINTED_KEEP) this.painted.shift();
    // Painted frames of the last 2 s, never fewer than two.
    this.history.push([now, info.bytes || 0]);
    while (this.history.length > 2 && now - this.history[0][0] > STATS_SPAN_MS) this.history.shift();
    // An input shows once a painted frame was composed after it (by its input number) or is
    // the frame its answer named.
    for (const [id, p] of this.pending) {
      if (info.input >= id || (p.seq !== undefined && info.frame >= p.seq)) {
        mt.tap.push(now - p.t0);
        this.pending.delete(id);
      }
    }
    this.drawStats();
  }

  drawStats() {
    const show = this.statsOn && this.cfg;
    this.pill.hidden = !show;
    if (!show) return;
    let fps = '—';
    let kbps = '—';
    const hist = this.history;
    if (hist.length >= 2) {
      const span = hist.at(-1)[0] - hist[0][0];
      if (span > STATS_MIN_SPAN_MS) {
        let bytes = 0;
        for (const [, n] of hist.slice(1)) bytes += n;
        fps = ((hist.length - 1) * 1000 / span).toFixed(0);
        kbps = (bytes * 8 / span).toFixed(0);
      }
    }
    const lat = median(this.metrics.lat.slice(-STATS_LAT_FRAMES));
    const tap = this.metrics.tap.at(-1);
    const ms = (v) => (v === null || v === undefined ? '—' : Math.round(v));
    this.pill.textContent = `${codecName(this.cfg.codec)} ${this.cfg.w}×${this.cfg.h}\n${fps} 帧/秒  ${kbps} kbps\n延迟 ${ms(lat)} ms  往返 ${ms(this.metrics.rttLast || null)} ms\n点到看见 ${ms(tap)} ms`;
  }

  // ------------------------------------------------------------------ layout and input

  layout() {
    const r = this.stage.getBoundingClientRect();
    const cw = this.canvas.width;
    const ch = this.canvas.height;
    if (!r.width || !r.height || cw <= 2) return;
    const k = Math.min(r.width / cw, r.height / ch);
    this.fit = { x: (r.width - cw * k) / 2, y: (r.height - ch * k) / 2, w: cw * k, h: ch * k };
    const z = this.zoom;
    z.s = Math.min(ZOOM_MAX, Math.max(1, z.s));
    const w = this.fit.w * z.s;
    const hh = this.fit.h * z.s;
    let x = this.fit.x + z.x;
    let y = this.fit.y + z.y;
    if (w > r.width) x = Math.min(0, Math.max(r.width - w, x));
    else x = (r.width - w) / 2;
    if (hh > r.height) y = Math.min(0, Math.max(r.height - hh, y));
    else y = (r.height - hh) / 2;
    z.x = x - this.fit.x;
    z.y = y - this.fit.y;
    this.shown = { x, y, w, h: hh };
    this.canvas.style.transform = `translate(${x}px, ${y}px) scale(${(k * z.s).toFixed(6)})`;
    this.fitBtn.hidden = z.s <= 1.01;
    for (const o of this.stage.querySelectorAll('.wv-frame')) this.placeOutline(o);
  }

  // The point within the picture, 0–1, or null outside it (held at the edge with clamp).
  norm(cx, cy, clamp = false) {
    const r = this.stage.getBoundingClientRect();
    const s = this.shown;
    if (!s) return null;
    let x = (cx - r.left - s.x) / s.w;
    let y = (cy - r.top - s.y) / s.h;
    if (clamp) {
      x = Math.min(1, Math.max(0, x));
      y = Math.min(1, Math.max(0, y));
    }
    if (x < 0 || x > 1 || y < 0 || y > 1) return null;
    return { x, y };
  }

  input(m, tracked = true) {
    if (this.viewOnly) return;
    m.id = ++this.seq;
    if (tracked) {
      this.pending.set(m.id, { t0: performance.now(), op: m.t });
      if (this.pending.size > PENDING_MAX) this.pending.delete(this.pending.keys().next().value);
      setTimeout(() => this.pending.delete(m.id), PENDING_DROP_MS);
    }
    this.send(m);
  }

  acked(m) {
    const p = this.pending.get(m.id);
    if (p) {
      p.seq = m.seq;
      this.metrics.act.push(performance.now() - p.t0);
      const done = this.painted.find(([input, , frame]) => input >= m.id || frame >= m.seq);
      if (done) {
        this.metrics.tap.push(performance.now() - p.t0);
        this.pending.delete(m.id);
      }
    }
    if (m.op === 'scroll') {
      if (m.ok === false && m.why) this.toast(m.why);
      return;
    }
    if (m.op === 'tap' && m.frame) this.outline(m.frame, m.ok);
    if (m.ok === false) this.toast(m.why || '没做成');
    if (m.edit) this.openBar(m.edit);
    if (m.menu) this.openMenu(m);
  }

  // Window points per stage pixel: the window's size in points over the picture on screen.
  pointsPerPx() {
    const s = this.shown;
    const win = this.cfg?.win;
    if (!s || !s.w || !s.h) return null;
    if (win && win[2] > 0 && win[3] > 0) return { x: win[2] / s.w, y: win[3] / s.h };
    return { x: this.canvas.width / s.w, y: this.canvas.height / s.h };
  }

  // Scrolls the app by (dx, dy) window points at the stage point (cx, cy); sent once a frame.
  scrollBy(dx, dy, cx, cy) {
    if (this.viewOnly || !this.cfg) return;
    const p = this.norm(cx, cy, true);
    if (!p) return;
    const acc = this.scrollAcc || (this.scrollAcc = { dx: 0, dy: 0 });
    acc.dx += dx;
    acc.dy += dy;
    acc.x = p.x;
    acc.y = p.y;
    if (this.scrollFrame) return;
    this.scrollFrame = requestAnimationFrame(() => {
      this.scrollFrame = 0;
      const m = this.scrollAcc;
      this.scrollAcc = null;
      if (m && (m.dx || m.dy) && !this.closed) this.input({ t: 'scroll', x: m.x, y: m.y, dx: m.dx, dy: m.dy }, false);
    });
  }

  stopInertia() {
    cancelAnimationFrame(this.inertia);
    this.inertia = 0;
  }

  // Carries a flick on: the velocity decays each frame until it is too small to matter.
  startInertia(vx, vy, cx, cy) {
    if (Math.abs(vx) + Math.abs(vy) <= INERTIA_START) return;
    let last = performance.now();
    const step = (t) => {
      const dt = Math.min(INERTIA_STEP_MAX_MS, Math.max(0, t - last));
      last = t;
      const k = INERTIA_DECAY ** (dt / FRAME_MS);
      vx *= k;
      vy *= k;
      if (Math.abs(vx) + Math.abs(vy) < INERTIA_STOP || this.closed) {
        this.inertia = 0;
        return;
      }
      this.scrollBy(vx * dt, vy * dt, cx, cy);
      this.inertia = requestAnimationFrame(step);
    };
    this.inertia = requestAnimationFrame(step);
  }

  // Zooms to scale s keeping the picture point under the stage point (sx, sy) in place.
  zoomAt(s, sx, sy) {
    const cur = this.shown;
    if (!cur || !this.fit.w) return;
    s = Math.min(ZOOM_MAX, Math.max(1, s));
    const u = (sx - cur.x) / cur.w;
    const v = (sy - cur.y) / cur.h;
    this.zoom.s = s;
    this.zoom.x = sx - u * this.fit.w * s - this.fit.x;
    this.zoom.y = sy - v * this.fit.h * s - this.fit.y;
    this.layout();
  }

  gestures() {
    const st = this.stage;
    const touches = new Map(); // pointer id → {x, y} in stage coordinates
    let one = null; // the single finger: {x, y, t, lastX, lastY, scrolling, samples}
    let pinch = null; // {d, s, u, v}
    const local = (e) => {
      const r = st.getBoundingClientRect();
      return { x: e.clientX - r.left, y: e.clientY - r.top };
    };
    const pinchState = () => {
      const [a, b] = [...touches.values()];
      return { mx: (a.x + b.x) / 2, my: (a.y + b.y) / 2, d: Math.max(1, Math.hypot(a.x - b.x, a.y - b.y)) };
    };
    const startPinch = () => {
      const p = pinchState();
      const cur = this.shown;
      pinch = { d: p.d, s: this.zoom.s, u: (p.mx - cur.x) / cur.w, v: (p.my - cur.y) / cur.h };
      one = null;
    };
    st.addEventListener('pointerdown', (e) => {
      if (!this.cfg || !this.shown) return;
      this.stopInertia();
      try {
        st.setPointerCapture(e.pointerId);
      } catch { /* not capturable */ }
      touches.set(e.pointerId, local(e));
      if (touches.size === 2) return startPinch();
      if (touches.size > 2) return;
      const p = local(e);
      one = { x: p.x, y: p.y, t: performance.now(), lastX: p.x, lastY: p.y, scrolling: false, samples: [] };
    });
    st.addEventListener('pointermove', (e) => {
      if (!touches.has(e.pointerId)) return;
      const p = local(e);
      touches.set(e.pointerId, p);
      if (pinch && touches.size === 2) {
        // Two fingers zoom and pan locally: the midpoint carries the picture, the distance scales it.
        const q = pinchState();
        const s = Math.min(ZOOM_MAX, Math.max(1, pinch.s * (q.d / pinch.d)));
        this.zoom.s = s;
        this.zoom.x = q.mx - pinch.u * this.fit.w * s - this.fit.x;
        this.zoom.y = q.my - pinch.v * this.fit.h * s - this.fit.y;
        this.layout();
        return;
      }
      if (!one || touches.size !== 1) return;
      if (!one.scrolling && Math.hypot(p.x - one.x, p.y - one.y) > TAP_MOVE_PX) one.scrolling = true;
      if (one.scrolling) {
        const k = this.pointsPerPx();
        if (k) {
          // Pushing the finger up scrolls the content down, as on a touch screen.
          const dx = -(p.x - one.lastX) * k.x;
          const dy = -(p.y - one.lastY) * k.y;
          one.samples.push({ t: performance.now(), dx, dy });
          if (one.samples.length > SAMPLES_KEEP) one.samples.shift();
          const r = st.getBoundingClientRect();
          this.scrollBy(dx, dy, p.x + r.left, p.y + r.top);
        }
      }
      one.lastX = p.x;
      one.lastY = p.y;
    });
    const lift = (e, cancelled) => {
      if (!touches.has(e.pointerId)) return;
      touches.delete(e.pointerId);
      if (pinch) {
        // The pinch ends with its first finger; the other finger does nothing more.
        if (touches.size < 2) pinch = null;
        return;
      }
      const f = one;
      one = null;
      if (!f || cancelled) return;
      const now = performance.now();
      if (f.scrolling) {
        const recent = f.samples.filter((x) => now - x.t <= FLICK_MS);
        if (recent.length >= 2) {
          const span = Math.max(FRAME_MS, recent.at(-1).t - recent[0].t);
          let vx = 0;
          let vy = 0;
          for (const x of recent.slice(1)) {
            vx += x.dx;
            vy += x.dy;
          }
          const r = st.getBoundingClientRect();
          this.startInertia(vx / span, vy / span, f.lastX + r.left, f.lastY + r.top);
        }
        return;
      }
      if (now - f.t > TAP_MS) return;
      const p = this.norm(e.clientX, e.clientY);
      if (!p) return;
      if (this.viewOnly) {
        this.toast('这个画面只能看，点按不会传到 Mac');
        return;
      }
      const q = local(e);
      const ring = h('div', 'wv-ring');
      ring.style.left = `${q.x}px`;
      ring.style.top = `${q.y}px`;
      st.append(ring);
      setTimeout(() => ring.remove(), RING_MS);
      this.input({ t: 'tap', x: p.x, y: p.y });
    };
    st.addEventListener('pointerup', (e) => lift(e, false));
    st.addEventListener('pointercancel', (e) => lift(e, true));
    st.addEventListener('wheel', (e) => {
      if (!this.cfg || !this.shown) return;
      e.preventDefault();
      const p = local(e);
      if (e.ctrlKey || e.metaKey) {
        this.zoomAt(this.zoom.s * Math.exp(-e.deltaY / WHEEL_ZOOM), p.x, p.y);
        return;
      }
      const k = this.pointsPerPx();
      if (!k) return;
      const line = e.deltaMode === 1 ? WHEEL_LINE_PX : 1;
      this.scrollBy(e.deltaX * line * k.x, e.deltaY * line * k.y, e.clientX, e.clientY);
    }, { passive: false });
    st.addEventListener('keydown', (e) => {
      if (this.viewOnly || e.metaKey || e.ctrlKey || e.altKey || e.isComposing) return;
      if (KEYS.has(e.key)) {
        e.preventDefault();
        this.input({ t: 'key', k: e.key });
      } else if ([...e.key].length === 1) {
        e.preventDefault();
        this.input({ t: 'type', text: e.key });
      }
    });
  }

  // ------------------------------------------------------------------ input bar

  buildBar() {
    const bar = h('div', 'wv-bar');
    bar.hidden = true;
    const text = h('textarea', 'wv-text');
    text.rows = 1;
    text.setAttribute('autocapitalize', 'off');
    text.setAttribute('autocomplete', 'off');
    text.setAttribute('aria-label', '输入');
    const key = (label, aria, fn) => {
      const b = h('button', 'wv-key', label);
      b.type = 'button';
      b.setAttribute('aria-label', aria);
      // Keep the focus (and the phone's keyboard) in the text area.
      b.addEventListener('pointerdown', (e) => e.preventDefault());
      b.addEventListener('click', fn);
      return b;
    };
    bar.append(
      text,
      key('Esc', 'Esc', () => this.input({ t: 'key', k: 'Escape' })),
      key('⏎', '回车', () => this.barEnter()),
      key('完成', '完成', () => this.barDone()),
    );
    text.addEventListener('input', (e) => {
      this.grow();
      if (e.isComposing || this.composing) return;
      this.barChanged();
    });
    text.addEventListener('compositionstart', () => (this.composing = true));
    text.addEventListener('compositionend', () => {
      this.composing = false;
      this.barChanged();
    });
    text.addEventListener('keydown', (e) => {
      if (e.isComposing || this.composing) return;
      if (e.key === 'Backspace' && text.value === '' && this.barMode !== 'single') {
        e.preventDefault();
        this.input({ t: 'key', k: 'Backspace' });
      } else if (e.key === 'Enter' && !e.shiftKey && this.barMode === 'single') {
        e.preventDefault();
        this.barEnter();
      }
    });
    this.bar = bar;
    this.barText = text;
    this.barMode = '';
    this.typed = '';
  }

  // Opens the bar for the field of an input's answer, or for free typing (edit null).
  openBar(edit) {
    if (this.viewOnly) return;
    const t = this.barText;
    clearTimeout(this.setTimer);
    this.barMode = !edit ? 'free' : edit.multiline ? 'multi' : 'single';
    t.placeholder = this.barMode === 'free' ? '打的字写进 Mac 的光标处' : this.barMode === 'multi' ? '打字直接写进这段文本' : edit.placeholder || '输入';
    t.classList.toggle('wv-secure', !!edit?.secure);
    t.value = this.barMode === 'single' && !edit.secure ? edit.value || '' : '';
    this.typed = '';
    this.lastSet = null;
    this.bar.hidden = false;
    this.kbBtn.classList.add('wv-on');
    this.grow();
    this.layout();
    t.focus();
  }

  closeBar() {
    clearTimeout(this.setTimer);
    this.bar.hidden = true;
    this.barMode = '';
    this.typed = '';
    this.kbBtn.classList.remove('wv-on');
    this.barText.blur();
    this.layout();
  }

  grow() {
    const t = this.barText;
    t.style.height = 'auto';
    t.style.height = `${Math.min(BAR_MAX_PX, t.scrollHeight)}px`;
  }

  barChanged() {
    const text = this.barText.value;
    if (this.barMode === 'single') {
      clearTimeout(this.setTimer);
      this.setTimer = setTimeout(() => this.sendSet(), SET_DELAY_MS);
      return;
    }
    // Typing goes to the Mac's caret: send what changed since the text typed so far.
    const was = [...this.typed];
    const now = [...text];
    let p = 0;
    while (p < was.length && p < now.length && was[p] === now[p]) p++;
    for (let i = p; i < was.length; i++) this.input({ t: 'key', k: 'Backspace' }, false);
    if (now.length > p) this.input({ t: 'type', text: now.slice(p).join('') });
    this.typed = text;
    if (now.length > TYPED_MAX) {
      this.barText.value = '';
      this.typed = '';
      this.grow();
    }
  }

  // The field's whole value, once: a value the delayed set already sent is not sent again.
  sendSet() {
    clearTimeout(this.setTimer);
    const value = this.barText.value;
    if (value === this.lastSet) return;
    this.lastSet = value;
    this.input({ t: 'set', value });
  }

  barEnter() {
    if (this.barMode === 'single') this.sendSet();
    this.input({ t: 'key', k: 'Enter' });
  }

  barDone() {
    if (this.barMode === 'single') this.sendSet();
    this.closeBar();
  }

  // The element a tap hit, outlined for a moment; it follows the picture's layout.
  outline(frame, ok) {
    if (!this.shown || !Array.isArray(frame) || frame.length < 4) return;
    const o = h('div', 'wv-frame' + (ok === false ? ' wv-bad' : ''));
    o.frame = frame;
    this.placeOutline(o);
    this.stage.append(o);
    setTimeout(() => o.remove(), OUTLINE_MS);
  }

  placeOutline(o) {
    const s = this.shown;
    const f = o.frame;
    o.style.left = `${s.x + f[0] * s.w}px`;
    o.style.top = `${s.y + f[1] * s.h}px`;
    o.style.width = `${f[2] * s.w}px`;
    o.style.height = `${f[3] * s.h}px`;
  }

  // ------------------------------------------------------------------ sheets

  openSheet(title, rows) {
    const box = h('div', 'wv-sheet-box');
    if (title) box.append(h('div', 'wv-sheet-title', title));
    for (const r of rows) box.append(r);
    this.sheet.replaceChildren(box);
    this.sheet.hidden = false;
    this.placeToast();
  }

  closeSheet(cancelled) {
    if (cancelled && this.menuOpen) this.input({ t: 'cancel' });
    this.menuOpen = false;
    this.listOpen = false;
    this.sheet.hidden = true;
    this.placeToast();
  }

  row(text, fn, enabled = true, cls = '') {
    const b = h('button', `wv-row ${cls}`, text);
    b.type = 'button';
    b.disabled = !enabled;
    b.addEventListener('click', fn);
    return b;
  }

  openMore() {
    const cur = codecName(this.cfg?.codec);
    const mark = (name, label) => (cur === name ? `✓ ${label}` : label);
    const codec = (c) => () => {
      this.closeSheet(false);
      this.send({ t: 'codec', codec: c });
    };
    const rows = [
      this.row(mark('H.264', 'H.264（硬件解码）'), codec('h264'), !!this.caps?.h264),
      this.row(mark('HEVC', 'HEVC（更省流量）'), codec('hevc'), !!this.caps?.hevc),
      this.row(mark('JPEG', 'JPEG 补丁（不需要 WebCodecs）'), codec('jpeg')),
      this.row(this.statsOn ? '隐藏数字' : '显示延迟和流量', () => {
        this.statsOn = !this.statsOn;
        this.closeSheet(false);
        this.drawStats();
      }),
    ];
    if (!this.opts.onBack) rows.push(this.row('换一个窗口', () => this.openWindows()));
    rows.push(this.row('取消', () => this.closeSheet(false), true, 'wv-row-cancel'));
    this.openSheet('画面', rows);
  }

  openWindows() {
    if (this.opts.onBack) return;
    this.listOpen = true;
    this.openSheet('', [h('div', 'wv-note', '正在读窗口…')]);
    this.send({ t: 'windows' });
  }

  windows(m) {
    if (!this.listOpen) return;
    const rows = [this.row('完成', () => this.closeSheet(false), true, 'wv-row-done')];
    const list = m.error ? [] : m.list || [];
    if (m.error) rows.push(h('div', 'wv-note', m.error));
    else if (!list.length) rows.push(h('div', 'wv-note', '没有可以看的窗口'));
    const apps = [...new Set(list.map((w) => w.app))].sort((a, b) => String(a).localeCompare(String(b)));
    for (const app of apps) {
      rows.push(h('div', 'wv-group', app));
      for (const w of list.filter((x) => x.app === app)) {
        let sub = `${w.w}×${w.h}`;
        if (!w.onScreen) sub += ' · 不在当前桌面';
        if (this.cfg && this.cfg.id === w.id) sub += ' · 正在看';
        const b = this.row(w.title || '（没有标题）', () => {
          this.closeSheet(false);
          this.cfg = null;
          this.showMessage('正在打开窗口…', `${w.app} ${w.title || ''}`);
          this.send({ t: 'window', id: w.id });
        });
        b.append(h('div', 'wv-row-sub', sub));
        rows.push(b);
      }
    }
    this.openSheet('', rows);
  }

  openMenu(m) {
    this.menuOpen = true;
    const rows = [];
    m.menu.forEach((it, i) => {
      if (it.sep) return rows.push(h('div', 'wv-gap'));
      rows.push(this.row((it.checked ? '✓ ' : '') + it.title, () => {
        this.menuOpen = false;
        this.closeSheet(false);
        this.input({ t: 'pick', i });
      }, it.enabled !== false));
    });
    rows.push(this.row('取消', () => this.closeSheet(true), true, 'wv-row-cancel'));
    this.openSheet(m.did || '', rows);
  }
}

// The helper's WebSocket on the stand-alone page: the token from "#token=…", kept in storage.
function standaloneURL() {
  let token = '';
  const m = /(?:^|[#&])token=([^&]*)/.exec(location.hash.slice(1));
  try {
    if (m) {
      token = decodeURIComponent(m[1]);
      localStorage.setItem(HELPER_TOKEN_KEY, token);
      history.replaceState(history.state, '', location.pathname + location.search);
    } else {
      token = localStorage.getItem(HELPER_TOKEN_KEY) || '';
    }
  } catch { /* storage off */ }
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  return `${scheme}${location.host}/ws?token=${encodeURIComponent(token)}`;
}

// The player as a full-page layer for a view atom (<device>/画面/<app>) or the current app's
// granted window (<device>/<app>/windowPreview, without a window number).
export function openVideo(atom, options = {}) {
  injectStyle();
  const layer = h('div', 'wv-layer');
  document.body.append(layer);
  const helper = atom.app === '画面';
  const app = helper ? atom.name : atom.app;
  const win = helper ? atom.attrs?.win : undefined;
  const state = { ...(history.state || {}), orvikVideo: atom.addr };
  history.pushState(state, '');
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    removeEventListener('popstate', onPop);
    player.close();
    layer.remove();
    options.onClose?.();
  };
  const onPop = () => finish();
  addEventListener('popstate', onPop);
  const player = new WindowVideo(layer, {
    title: (helper ? atom.value : '') || options.appTitle || app,
    backLabel: options.backLabel || '界面',
    onBack: () => {
      if (history.state?.orvikVideo === atom.addr) history.back();
      else finish();
    },
    relay: { dev: atom.device, app, win, token: options.token, base: options.base },
  });
  return player;
}

View.register('video', { WindowVideo, openVideo, support });
