// The player's stand-alone page against a stand-in for the Mac's window-picture helper: the
// page and its WebSocket /ws?token=, JPEG patches with the 36-byte head, acknowledgements of
// painted frames, and taps answered by the helper; then the phone's gestures and typing on a
// touch screen, the Mac's menus, the window list and the statistics pill.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { browser, shotsDir, watchErrors, REPO, HANG_MS } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set (the test picture comes from the window stand-in beside it)';
const TOKEN = 'sekrit';
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const WINDOWS = [
  { id: 7, app: 'Notes', title: '笔记', w: 640, h: 480, onScreen: true },
  { id: 9, app: 'Notes', title: '', w: 300, h: 200, onScreen: false },
  { id: 3, app: 'Calc', title: '计算器', w: 230, h: 380, onScreen: true },
];
const PAGE = `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><link rel="icon" href="data:,"></head>
<body style="margin:0"><div id="p" style="position:fixed;inset:0"></div>
<script type="module">import { WindowVideo } from '/web/video.mjs'; window.player = new WindowVideo(document.getElementById('p'));</script></body></html>`;

// One JPEG test picture of w×h from the window stand-in.
function testPicture(w, h) {
  return new Promise((resolve, reject) => {
    const p = spawn(path.join(path.dirname(BIN), 'window'), ['--live'], { env: { ...process.env, ORVIK_WINDOW_SIZE: `${w}x${h}` } });
    let buf = Buffer.alloc(0);
    p.stdout.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length >= 4 && buf.length >= 4 + buf.readUInt32LE(0)) {
        p.kill();
        resolve(buf.subarray(4, 4 + buf.readUInt32LE(0)));
      }
    });
    p.on('error', reject);
  });
}

// Server frames (unmasked) and the client's (masked).
function wsFrame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n]) : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 255]) : null;
  if (!head) throw new Error('frame too large for the stand-in');
  return Buffer.concat([head, payload]);
}
function* wsRead(state, chunk) {
  state.buf = Buffer.concat([state.buf, chunk]);
  for (;;) {
    const b = state.buf;
    if (b.length < 2) return;
    let n = b[1] & 127;
    let at = 2;
    if (n === 126) {
      if (b.length < 4) return;
      n = b.readUInt16BE(2);
      at = 4;
    } else if (n === 127) {
      if (b.length < 10) return;
      n = Number(b.readBigUInt64BE(2));
      at = 10;
    }
    if (b.length < at + 4 + n) return;
    const mask = b.subarray(at, at + 4);
    const data = Buffer.from(b.subarray(at + 4, at + 4 + n));
    for (let i = 0; i < n; i++) data[i] ^= mask[i & 3];
    state.buf = b.subarray(at + 4 + n);
    yield { opcode: b[0] & 15, data };
  }
}

let helper; // { base, got: [messages], reply (a tap's extra answer fields), close }
let b;

async function startHelper() {
  const jpeg = await testPicture(64, 48);
  const got = [];
  const gotAt = []; // when each message of got arrived (Date.now())
  const pictures = []; // when each live picture went out (Date.now())
  const self = { got, gotAt, pictures, reply: () => ({}) };
  const server = http.createServer(async (req, res) => {
    const u = new URL(req.url, 'http://x');
    if (u.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(PAGE);
    }
    if (u.pathname.startsWith('/web/') && u.pathname.endsWith('.mjs')) {
      try {
        const body = await readFile(path.join(REPO, u.pathname));
        res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
        return res.end(body);
      } catch { /* 404 below */ }
    }
    res.writeHead(404);
    res.end();
  });
  server.on('upgrade', (req, sock) => {
    const u = new URL(req.url, 'http://x');
    if (u.pathname !== '/ws' || u.searchParams.get('token') !== TOKEN) {
      sock.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const send = (m) => sock.write(wsFrame(1, Buffer.from(JSON.stringify(m))));
    const patch = (seq, input) => {
      const head = Buffer.alloc(36);
      head[0] = 2;
      head[1] = 1;
      head.writeUInt16LE(36, 2);
      head.writeUInt32LE(seq, 4);
      head.writeUInt32LE(input, 8);
      head.writeDoubleLE(Date.now(), 12);
      head.writeDoubleLE(Date.now(), 20);
      head.writeUInt16LE(64, 32);
      head.writeUInt16LE(48, 34);
      sock.write(wsFrame(2, Buffer.concat([head, jpeg])));
    };
    let seq = 0;
    let lastInput = 0;
    const config = (w) => send({ t: 'config', w: 64, h: 48, codec: 'jpeg', app: w.app, title: w.title, win: [0, 0, 640, 480], id: w.id });
    send({ t: 'hello', codec: 'jpeg', state: 'live', windowed: true });
    config(WINDOWS[0]);
    patch(++seq, 0);
    // A live window: a picture every 100 ms.
    const live = setInterval(() => {
      patch(++seq, lastInput);
      pictures.push(Date.now());
    }, 100);
    sock.on('close', () => clearInterval(live));
    const state = { buf: Buffer.alloc(0) };
    sock.on('data', (chunk) => {
      for (const f of wsRead(state, chunk)) {
        if (f.opcode === 8) return sock.end();
        if (f.opcode !== 1) continue;
        const m = JSON.parse(f.data.toString());
        got.push(m);
        gotAt.push(Date.now());
        if (m.t === 'ping') send({ t: 'pong', c: m.c, s: Date.now() });
        if (m.id) lastInput = m.id;
        if (m.t === 'tap') {
          patch(++seq, m.id);
          send({ t: 'ack', id: m.id, seq, op: 'tap', ok: true, frame: [0.1, 0.1, 0.2, 0.2], ...self.reply(m) });
        }
        if (m.t === 'windows') send({ t: 'windows', list: WINDOWS });
        if (m.t === 'window') {
          config(WINDOWS.find((w) => w.id === m.id));
          patch(++seq, 0);
        }
      }
    });
    sock.on('error', () => {});
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return Object.assign(self, {
    base: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => {
      server.closeAllConnections?.();
      server.close(() => r());
    }),
  });
}

before(async () => {
  if (skip) return;
  helper = await startHelper();
  b = await browser(PHONE);
});
after(async () => {
  await b?.close();
  await helper?.close();
});

test('the stand-alone page takes its token, paints the helper\'s patches, acknowledges them and taps', { skip }, async () => {
  const page = await b.ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(`${helper.base}/#token=${TOKEN}`);
  await page.waitForFunction(() => globalThis.__wv?.drawn >= 1);
  assert.equal(await page.evaluate(() => location.hash), '', 'the token left the address bar');
  assert.equal(await page.evaluate(() => localStorage.getItem('orvik-video-token')), TOKEN);
  assert.deepEqual(await page.evaluate(() => { const c = document.querySelector('canvas'); return [c.width, c.height]; }), [64, 48]);
  assert.equal(await page.locator('.wv-title').innerText(), 'Notes');
  const until = async (fn) => {
    for (const end = Date.now() + HANG_MS; !fn() && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
    assert.ok(fn());
  };
  await until(() => helper.got.some((m) => m.t === 'client') && helper.got.some((m) => m.t === 'ack' && m.seq === 1));
  const client = helper.got.find((m) => m.t === 'client');
  assert.equal(typeof client.caps.webcodecs, 'boolean');

  // A tap inside the picture: a ring, the normalised position, and the frame that shows it.
  const box = await page.locator('.wv-stage').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await until(() => helper.got.some((m) => m.t === 'tap'));
  const tap = helper.got.find((m) => m.t === 'tap');
  assert.equal(tap.id, 1);
  assert.ok(Math.abs(tap.x - 0.5) < 0.05 && Math.abs(tap.y - 0.5) < 0.05, JSON.stringify(tap));
  await page.waitForFunction(() => __wv.tap.length >= 1);
  // A tap in the letterbox margin sends nothing.
  await page.mouse.click(box.x + box.width / 2, box.y + 5);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(helper.got.filter((m) => m.t === 'tap').length, 1);

  // Reloading without the token uses the stored one.
  await page.goto(`${helper.base}/`);
  await page.waitForFunction(() => globalThis.__wv?.drawn >= 1);
  assert.deepEqual(errors, []);
  await page.close();
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, what, ms = HANG_MS) {
  const end = Date.now() + ms;
  while (!fn() && Date.now() < end) await pause(20);
  assert.ok(fn(), what);
}
const sent = (t, from = 0) => helper.got.slice(from).filter((m) => m.t === t);

// A page with the player painted, a touch screen driven through the browser's protocol.
async function phonePage(query = '', ctx = b.ctx) {
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(`${helper.base}/${query}#token=${TOKEN}`);
  await page.waitForFunction(() => globalThis.__wv?.drawn >= 1);
  const cdp = await ctx.newCDPSession(page);
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
  const stage = await page.locator('.wv-stage').boundingBox();
  const shown = () => page.evaluate(() => ({ ...player.shown, s: player.zoom.s }));
  return { page, errors, touch, stage, shown };
}

test('two fingers zoom and pan the picture locally; one finger scrolls the app, with inertia after a flick', { skip }, async (t) => {
  // A context of its own, whose clock the flick below moves by hand.
  const own = await browser(PHONE);
  t.after(() => own.close());
  await own.ctx.clock.install();
  const { page, errors, touch, stage, shown } = await phonePage('', own.ctx);
  const cx = stage.x + stage.width / 2;
  const cy = stage.y + stage.height / 2;
  const from = helper.got.length;
  const fit = await shown();
  assert.equal(fit.s, 1);
  assert.equal(await page.locator('.wv-fit').isVisible(), false);

  // Spread two fingers from 40 to 160 px apart around the centre, then move both 30 px right.
  await touch('touchStart', [[cx - 20, cy], [cx + 20, cy]]);
  for (let d = 20; d <= 80; d += 10) await touch('touchMove', [[cx - d, cy], [cx + d, cy]]);
  const zoomed = await shown();
  assert.ok(Math.abs(zoomed.s - 4) < 0.2, `scale follows the distance: ${zoomed.s}`);
  // The picture point under the midpoint stays there.
  const u = (cx - stage.x - fit.x) / fit.w;
  assert.ok(Math.abs(zoomed.x + u * zoomed.w - (cx - stage.x)) < 2, JSON.stringify({ fit, zoomed }));
  for (let dx = 10; dx <= 30; dx += 10) await touch('touchMove', [[cx - 80 + dx, cy], [cx + 80 + dx, cy]]);
  const panned = await shown();
  assert.ok(Math.abs(panned.x - zoomed.x - 30) < 2, `the pan follows the midpoint: ${zoomed.x} → ${panned.x}`);
  await touch('touchEnd', []);
  assert.equal(await page.locator('.wv-fit').isVisible(), true);
  await pause(500); // the browser takes a tap this soon after a pinch as part of it
  assert.deepEqual(helper.got.slice(from).filter((m) => ['tap', 'scroll'].includes(m.t)), [], 'a pinch sends nothing');
  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'video-zoomed.png') });
  // On a loaded machine the browser may still count a tap into the pinch's gesture, and then
  // the button never sees it: tap again until the fit takes.
  const fitted = () => page.evaluate(() => player.zoom.s === 1);
  for (const end = Date.now() + HANG_MS; !(await fitted()) && Date.now() < end;) {
    await page.locator('.wv-fit').tap();
    await page.waitForFunction(() => player.zoom.s === 1, null, { timeout: 3000 }).catch(() => {});
  }
  assert.ok(await fitted(), 'the fit button takes the picture back to its fitted size');

  // A slow drag upwards: coalesced scrolls, the content moves down, no inertia after the lift.
  const k = 480 / fit.h; // window points per stage pixel
  let at = helper.got.length;
  await touch('touchStart', [[cx, cy + 100]]);
  for (let y = cy + 90; y >= cy - 100; y -= 10) {
    await touch('touchMove', [[cx, y]]);
    await pause(30);
  }
  await pause(150); // the finger rests before it lifts
  await touch('touchEnd', []);
  await pause(100);
  const slow = sent('scroll', at);
  assert.ok(slow.length >= 2 && slow.length <= 20, `${slow.length} scrolls for 20 moves`);
  const dy = slow.reduce((a, m) => a + m.dy, 0);
  assert.ok(Math.abs(dy - (200 - 8) * k) < 12 * k, `scrolled ${dy} points for a 200 px drag (${k} points per px)`);
  assert.ok(slow.every((m) => m.dx === 0 && m.dy > 0 && m.x >= 0 && m.x <= 1 && m.y >= 0 && m.y <= 1));
  assert.ok(slow.every((m, i) => i === 0 || m.id > slow[i - 1].id), 'scrolls take input numbers');
  await pause(300);
  assert.equal(sent('scroll', at).length, slow.length, 'a drag that stopped has no inertia');

  // A flick: scrolls go on after the lift, slowing down, until a new touch stops them. The
  // page's clock moves 8 ms between the moves, however slowly a loaded machine sends them.
  at = helper.got.length;
  const seq = () => page.evaluate(() => player.seq);
  const arrived = (n) => until(() => helper.got.some((m) => m.id === n), `input ${n} arrived`);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await touch('touchStart', [[cx, cy + 150]]);
  for (let y = cy + 120; y >= cy - 150; y -= 30) {
    await page.clock.runFor(8);
    await touch('touchMove', [[cx, y]]);
  }
  await page.clock.runFor(8);
  await touch('touchEnd', []);
  const lifted = await seq();
  await page.clock.runFor(250);
  const coasted = await seq();
  await arrived(coasted);
  const coasting = sent('scroll', at).filter((m) => m.id > lifted);
  assert.ok(coasting.length >= 3, `${coasting.length} scrolls after the lift`);
  assert.ok(coasting.at(-1).dy < coasting[0].dy, 'the inertia slows down');
  await touch('touchStart', [[cx, cy]]);
  await page.clock.runFor(50);
  const stopped = await seq();
  await page.clock.runFor(200);
  await touch('touchEnd', []);
  await page.clock.resume();
  // The second touch was a tap, and nothing scrolled after it began.
  await until(() => sent('tap', at).length === 1, 'the stopping touch is a tap');
  assert.deepEqual(sent('scroll', at).filter((m) => m.id > stopped), [], 'a new touch stops the inertia');

  // The wheel scrolls the app like a drag; with control it zooms around the pointer.
  at = helper.got.length;
  await page.evaluate(() => {
    window.wheeled = 0;
    addEventListener('wheel', (e) => (window.wheeled += e.deltaY), { capture: true });
  });
  await page.mouse.move(cx, cy);
  await page.mouse.wheel(0, 60);
  await until(() => sent('scroll', at).length >= 1, 'the wheel scrolled');
  await pause(300); // the browser may hand one turn of the wheel over in pieces
  const wheeled = sent('scroll', at).length;
  const wheel = sent('scroll', at).reduce((a, m) => a + m.dy, 0);
  const turned = await page.evaluate(() => window.wheeled);
  assert.ok(turned > 0 && Math.abs(wheel - turned * k) < 1, `the wheel turned ${turned} px and scrolled ${wheel} points`);
  const px = cx - stage.x + 40;
  const before = await shown();
  const ux = (px - before.x) / before.w;
  await page.mouse.move(cx + 40, cy);
  await page.evaluate(() => (window.wheeled = 0));
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -200);
  await page.keyboard.up('Control');
  await page.waitForFunction(() => player.zoom.s > 1.2);
  await pause(300);
  const wz = await shown();
  const zoomTurn = await page.evaluate(() => window.wheeled);
  assert.ok(zoomTurn < 0 && Math.abs(wz.s - Math.exp(-zoomTurn / 200)) < 0.02, `scale ${wz.s} for ${zoomTurn} px`);
  assert.ok(Math.abs(wz.x + ux * wz.w - px) < 2, 'the point under the pointer stays');
  await pause(100);
  assert.equal(sent('scroll', at).length, wheeled, 'zooming sends nothing');
  assert.deepEqual(errors, []);
  await page.close();
});

test('typing: free and multi-line text goes to the caret by difference; a single-line field is set as a whole', { skip }, async () => {
  const { page, errors, stage } = await phonePage();
  const bar = page.locator('.wv-bar');
  const text = page.locator('.wv-text');
  const tapCentre = () => page.touchscreen.tap(stage.x + stage.width / 2, stage.y + stage.height / 2);
  const keys = (from) => helper.got.slice(from).filter((m) => m.t === 'key' || m.t === 'type' || m.t === 'set').map((m) => (m.t === 'key' ? `key ${m.k}` : `${m.t} ${m.t === 'set' ? m.value : m.text}`));

  // The keyboard button: free typing at the Mac's caret.
  await page.locator('.wv-kb').tap();
  await bar.waitFor({ state: 'visible' });
  assert.equal(await text.getAttribute('placeholder'), '打的字写进 Mac 的光标处');
  assert.match(await page.locator('.wv-kb').getAttribute('class'), /wv-on/);
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'wv-text');
  let at = helper.got.length;
  await page.keyboard.type('ab');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace'); // in the empty field
  await page.locator('.wv-key', { hasText: 'Esc' }).tap();
  await page.locator('.wv-key', { hasText: '⏎' }).tap();
  await until(() => keys(at).length >= 7, 'every key arrived');
  assert.deepEqual(keys(at), ['type a', 'type b', 'key Backspace', 'key Backspace', 'key Backspace', 'key Escape', 'key Enter']);
  await page.locator('.wv-key', { hasText: '完成' }).tap();
  await bar.waitFor({ state: 'hidden' });

  // A tap on a multi-line field: "abc", then deleting "c" sends one Backspace.
  helper.reply = () => ({ edit: { multiline: true, secure: false, value: '旧的', placeholder: '' } });
  await tapCentre();
  await bar.waitFor({ state: 'visible' });
  assert.equal(await text.getAttribute('placeholder'), '打字直接写进这段文本');
  assert.equal(await text.inputValue(), '');
  at = helper.got.length;
  await page.keyboard.type('abc');
  await page.keyboard.press('Backspace');
  await until(() => keys(at).length >= 4, 'the typing arrived');
  assert.deepEqual(keys(at), ['type a', 'type b', 'type c', 'key Backspace']);
  // A replaced selection: the removed characters become backspaces, then the new text.
  await page.keyboard.press('Shift+ArrowLeft');
  await page.keyboard.insertText('XY');
  await until(() => keys(at).length >= 6, 'the replacement arrived');
  assert.deepEqual(keys(at).slice(4), ['key Backspace', 'type XY']);
  // The failure of a later input shows above the open bar.
  helper.reply = () => ({ ok: false, why: '点不到这里' });
  await tapCentre();
  await page.locator('.wv-toast', { hasText: '点不到这里' }).waitFor();
  const toast = await page.locator('.wv-toast').boundingBox();
  const barBox = await bar.boundingBox();
  assert.ok(toast.y + toast.height <= barBox.y - 11, `the toast (${toast.y + toast.height}) is above the bar (${barBox.y})`);
  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'video-typing.png') });

  // A single-line field: its value is edited here and set whole, 200 ms after the last key.
  helper.reply = () => ({ edit: { multiline: false, secure: false, value: '旧', placeholder: '搜索' } });
  await tapCentre();
  await page.waitForFunction(() => document.querySelector('.wv-text').placeholder === '搜索');
  assert.equal(await text.inputValue(), '旧');
  at = helper.got.length;
  await page.evaluate(() => document.querySelector('.wv-text').addEventListener('input', () => { window.lastEdit = Date.now(); }));
  // One edit, however slowly the keys of a loaded machine would come: the old value replaced.
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText('hello');
  await until(() => keys(at).length >= 1, 'the set arrived');
  // Nothing while typing goes on: the set left no sooner than 200 ms after the last key.
  const setAt = helper.gotAt[helper.got.findIndex((m, i) => i >= at && m.t === 'set')];
  const lastEdit = await page.evaluate(() => window.lastEdit);
  assert.ok(setAt - lastEdit >= 195, `the set came ${setAt - lastEdit} ms after the last key`);
  await pause(300);
  assert.deepEqual(keys(at), ['set hello']);
  await page.keyboard.type('!');
  await page.keyboard.press('Enter');
  await until(() => keys(at).length >= 3, 'Enter arrived');
  assert.deepEqual(keys(at).slice(1), ['set hello!', 'key Enter']);
  await pause(300);
  assert.equal(keys(at).length, 3, 'Enter set it at once, no later set');
  await page.keyboard.type('?');
  await page.locator('.wv-key', { hasText: '完成' }).tap();
  await bar.waitFor({ state: 'hidden' });
  await until(() => keys(at).length >= 4, 'done set it');
  assert.deepEqual(keys(at).slice(3), ['set hello!?']);

  // A password field starts empty and masks what is typed.
  helper.reply = () => ({ edit: { multiline: false, secure: true, value: 'hunter2', placeholder: '' } });
  await tapCentre();
  await bar.waitFor({ state: 'visible' });
  assert.equal(await text.inputValue(), '');
  assert.equal(await text.getAttribute('placeholder'), '输入');
  assert.equal(await text.evaluate((e) => getComputedStyle(e).webkitTextSecurity), 'disc');
  helper.reply = () => ({});
  assert.deepEqual(errors, []);
  await page.close();
});

test('the Mac\'s menus, the window list and the statistics pill', { skip }, async () => {
  const { page, errors, stage } = await phonePage();
  const tapCentre = () => page.touchscreen.tap(stage.x + stage.width / 2, stage.y + stage.height / 2);
  const sheetRows = () => page.locator('.wv-sheet:not([hidden]) .wv-row').allInnerTexts();

  // A menu from the Mac: its items, a choice sends its index, the backdrop cancels.
  helper.reply = () => ({ did: '格式', menu: [{ title: '复制', enabled: true }, { sep: true }, { title: '粗体', checked: true, enabled: true }, { title: '删除', enabled: false }] });
  await tapCentre();
  await page.locator('.wv-sheet-title', { hasText: '格式' }).waitFor();
  assert.deepEqual(await sheetRows(), ['复制', '✓ 粗体', '删除', '取消']);
  assert.equal(await page.locator('.wv-row', { hasText: '删除' }).isDisabled(), true);
  assert.equal(await page.locator('.wv-sheet .wv-gap').count(), 1);
  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'video-menu.png') });
  let at = helper.got.length;
  await page.locator('.wv-row', { hasText: '粗体' }).tap();
  await until(() => sent('pick', at).length === 1, 'the pick arrived');
  assert.equal(sent('pick', at)[0].i, 2);
  await page.locator('.wv-sheet').waitFor({ state: 'hidden' });
  await tapCentre();
  await page.locator('.wv-sheet-title', { hasText: '格式' }).waitFor();
  helper.reply = () => ({});
  at = helper.got.length;
  await page.touchscreen.tap(stage.x + 20, stage.y + 20); // the backdrop above the sheet
  await until(() => sent('cancel', at).length === 1, 'the cancel arrived');
  assert.equal(sent('tap', at).length, 0, 'the backdrop is not the picture');

  // The window list: grouped by app, sorted; choosing one opens it.
  at = helper.got.length;
  await page.locator('.wv-list').tap();
  await until(() => sent('windows', at).length === 1, 'the list was asked for');
  await page.locator('.wv-row', { hasText: '计算器' }).waitFor();
  assert.deepEqual(await page.locator('.wv-sheet .wv-group').allInnerTexts(), ['Calc', 'Notes']);
  assert.deepEqual(await sheetRows(), ['完成', '计算器\n230×380', '笔记\n640×480 · 正在看', '（没有标题）\n300×200 · 不在当前桌面']);
  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'video-windows.png') });
  await page.locator('.wv-row', { hasText: '计算器' }).tap();
  await until(() => sent('window', at).length === 1, 'the window was chosen');
  assert.equal(sent('window', at)[0].id, 3);
  await page.waitForFunction(() => player.cfg?.id === 3);
  assert.equal(await page.locator('.wv-sub').innerText(), '计算器');

  // The statistics pill from the more menu: four lines, with the frame rate of the live picture.
  await page.locator('.wv-more').tap();
  await page.locator('.wv-row', { hasText: '显示延迟和流量' }).tap();
  const pill = page.locator('.wv-pill');
  await pill.waitFor({ state: 'visible' });
  await page.waitForFunction(() => /\d+ 帧\/秒/.test(document.querySelector('.wv-pill').textContent));
  await pause(2200); // the last 2 s hold only the live pictures, none from the taps before
  const lines = (await pill.textContent()).split('\n');
  assert.equal(lines.length, 4);
  assert.equal(lines[0], 'JPEG 64×48');
  const fps = Number(/^(\d+) 帧\/秒 {2}(\d+) kbps$/.exec(lines[1])?.[1]);
  // What went out in the last 2 s: ten a second, fewer when a loaded machine delays the sender.
  const sentRate = helper.pictures.filter((t) => t > Date.now() - 2000).length / 2;
  assert.ok(fps >= 3 && Math.abs(fps - sentRate) <= 3, `${sentRate} pictures a second show as ${lines[1]}`);
  const lat = /^延迟 (\d+) ms {2}往返 \d+ ms$/.exec(lines[2]);
  assert.ok(lat && Number(lat[1]) < 1000, `the latency of a loopback picture: ${lines[2]}`);
  assert.match(lines[3], /^点到看见 (\d+|—) ms$/);
  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'video-stats.png') });
  // Tapping the pill hides it and sends no tap.
  at = helper.got.length;
  await pill.tap();
  await pill.waitFor({ state: 'hidden' });
  await pause(100);
  assert.equal(sent('tap', at).length, 0);
  // The more menu lists the codecs with the current one marked.
  await page.locator('.wv-more').tap();
  assert.ok((await sheetRows()).includes('✓ JPEG 补丁（不需要 WebCodecs）'));
  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'video-more.png') });
  await page.locator('.wv-row', { hasText: '取消' }).tap();
  assert.deepEqual(errors, []);
  await page.close();
});
