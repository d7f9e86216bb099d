// The player's stand-alone page against a stand-in for the Mac's window-picture helper: the
// page and its WebSocket /ws?token=, JPEG patches with the 36-byte head, acknowledgements of
// painted frames, and taps answered by the helper.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { browser, watchErrors, REPO } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set (the test picture comes from the window stand-in beside it)';
const TOKEN = 'sekrit';
const PAGE = `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><link rel="icon" href="data:,"></head>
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

let helper; // { base, got: [messages], close }
let b;

async function startHelper() {
  const jpeg = await testPicture(64, 48);
  const got = [];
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
      head.writeDoubleLE(0, 12);
      head.writeDoubleLE(0, 20);
      head.writeUInt16LE(64, 32);
      head.writeUInt16LE(48, 34);
      sock.write(wsFrame(2, Buffer.concat([head, jpeg])));
    };
    let seq = 0;
    send({ t: 'hello', codec: 'jpeg', state: 'live', windowed: true });
    send({ t: 'config', w: 64, h: 48, codec: 'jpeg', app: 'Notes', title: '笔记', win: [0, 0, 640, 480], id: 7 });
    patch(++seq, 0);
    const state = { buf: Buffer.alloc(0) };
    sock.on('data', (chunk) => {
      for (const f of wsRead(state, chunk)) {
        if (f.opcode === 8) return sock.end();
        if (f.opcode !== 1) continue;
        const m = JSON.parse(f.data.toString());
        got.push(m);
        if (m.t === 'ping') send({ t: 'pong', c: m.c, s: Date.now() });
        if (m.t === 'tap') {
          patch(++seq, m.id);
          send({ t: 'ack', id: m.id, seq, op: 'tap', ok: true, frame: [0.1, 0.1, 0.2, 0.2] });
        }
      }
    });
    sock.on('error', () => {});
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    got,
    close: () => new Promise((r) => {
      server.closeAllConnections?.();
      server.close(() => r());
    }),
  };
}

before(async () => {
  if (skip) return;
  helper = await startHelper();
  b = await browser();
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
    for (let i = 0; i < 200 && !fn(); i++) await new Promise((r) => setTimeout(r, 20));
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
  await page.waitForFunction(() => __wv.tap.length >= 1, null, { timeout: 5000 });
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
