// Hot reload through a preview at phone size, behind a real relay with a paired `orvik agent`
// and behind `orvik up`: the dev page of tunnel_apps/hmr (a client that works as Vite's does)
// loads its component with a computed import(), shows the error overlay for an error pushed
// over its websocket, takes an update by importing the new version under a computed specifier
// (which clears the overlay) and a style sheet's under a new <link>, and after a restart of the dev server polls until the server is
// back and reloads. The same steps show the same on the page opened directly.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { browser } from './lib.mjs';
import { startPreview, startApp, APPS, MODES, PHONE } from './tunnel_lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';
const WAIT_MS = 20000;

// A dev server: its page and client, the component at its current version, and the websocket
// the client holds ("vite-hmr") or pings ("vite-ping"); restarting drops every socket and
// refuses new ones until it is back.
async function devServer() {
  const client = await readFile(path.join(APPS, 'hmr/client.js'), 'utf8');
  const dev = { version: 1, refusing: false, sockets: new Set(), upgraded: new Set() };
  const app = await startApp('hmr', (req, res, url) => {
    const js = (body) => {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(body);
      return true;
    };
    if (url.pathname === '/@client.js') return js(client);
    if (url.pathname === '/src/counter.js') return js(`export const render = () => 'count v${dev.version}';`);
    if (url.pathname === '/style.css') {
      res.writeHead(200, { 'Content-Type': 'text/css' });
      res.end(`#view { color: rgb(${dev.version}, 0, 0) }`);
      return true;
    }
    return false;
  });
  app.server.on('upgrade', (req, socket) => {
    const protocol = req.headers['sec-websocket-protocol'];
    if (dev.refusing || !['vite-hmr', 'vite-ping'].includes(protocol)) {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    dev.upgraded.add(socket);
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Protocol: ${protocol}\r\n\r\n`);
    socket.on('error', () => {});
    socket.on('close', () => {
      dev.sockets.delete(socket);
      dev.upgraded.delete(socket);
    });
    if (protocol === 'vite-hmr') dev.sockets.add(socket);
  });
  dev.app = app;
  // A text frame to every client.
  dev.push = (payload) => {
    const body = Buffer.from(JSON.stringify(payload));
    const head = body.length < 126 ? Buffer.from([0x81, body.length]) : Buffer.from([0x81, 126, body.length >> 8, body.length & 255]);
    for (const s of dev.sockets) s.write(Buffer.concat([head, body]));
  };
  // (upgraded sockets are not the HTTP server's to close)
  dev.close = () => {
    for (const s of dev.upgraded) s.destroy();
    return app.close();
  };
  dev.restart = () => {
    dev.refusing = true;
    for (const s of dev.sockets) s.destroy();
  };
  return dev;
}

let b;
const previews = {};
const devs = {};

before(async () => {
  if (skip) return;
  devs.direct = { dev: await devServer() };
  for (const mode of MODES) {
    previews[mode] = await startPreview(BIN, mode);
    const dev = await devServer();
    devs[mode] = { dev, ticket: await previews[mode].mint(dev.app.port) };
  }
  b = await browser(PHONE);
});

after(async () => {
  await b?.close();
  for (const { dev } of Object.values(devs)) await dev.close();
  for (const p of Object.values(previews)) await p.close();
});

async function walk(t, root, dev) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const steps = [];
  // The view, the status line and the error overlay's message (null when none shows).
  const now = () => {
    const overlay = document.querySelector('vite-error-overlay');
    const box = overlay?.shadowRoot?.querySelector('.window')?.getBoundingClientRect();
    const view = document.getElementById('view');
    return {
      view: view ? `${view.textContent} ${getComputedStyle(view).color}` : undefined,
      status: document.getElementById('status')?.textContent,
      overlay: overlay ? `${overlay.shadowRoot.querySelector('.message').textContent} ${box.width}x${box.height}` : null,
    };
  };
  // `view` is the text and the colour the page's style sheet gives it.
  const shown = async (name, view, status, overlay = null) => {
    const want = JSON.stringify({ view, status, overlay });
    let got = await page.evaluate(now).catch(() => null);
    for (const end = Date.now() + WAIT_MS; JSON.stringify(got) !== want && Date.now() < end;) {
      await new Promise((r) => setTimeout(r, 50));
      got = await page.evaluate(now).catch(() => got); // (a reload in between)
    }
    steps.push({ name, ...got });
  };
  await page.goto(`${root}/`);
  await shown('loaded', 'count v1 rgb(1, 0, 0)', 'connected');
  dev.push({ type: 'error', err: { message: 'Unexpected token (3:7)' } });
  await shown('error overlay', 'count v1 rgb(1, 0, 0)', 'connected', 'Unexpected token (3:7) 390x844');
  dev.version = 2;
  dev.push({ type: 'update', updates: [{ type: 'js-update', path: '/src/counter.js', timestamp: Date.now() }] });
  await shown('updated', 'count v2 rgb(1, 0, 0)', 'connected');
  dev.push({ type: 'update', updates: [{ type: 'css-update', path: '/style.css', timestamp: Date.now() }] });
  await shown('style updated', 'count v2 rgb(2, 0, 0)', 'connected');
  steps.push({ name: 'style sheets', links: await page.evaluate(() => document.querySelectorAll('link').length) });
  dev.restart();
  await shown('server gone', 'count v2 rgb(2, 0, 0)', 'Polling for restart...');
  dev.version = 3;
  dev.refusing = false;
  await shown('server back', 'count v3 rgb(3, 0, 0)', 'connected');
  steps.push({ name: 'errors', errors });
  return steps;
}

test('hot reload, the error overlay and the restart poll of a dev page work through the preview as directly, with a paired agent and with orvik up', { skip }, async (t) => {
  const direct = await walk(t, devs.direct.dev.app.base, devs.direct.dev);
  assert.deepEqual(direct.map((s) => s.view), ['count v1 rgb(1, 0, 0)', 'count v1 rgb(1, 0, 0)', 'count v2 rgb(1, 0, 0)', 'count v2 rgb(2, 0, 0)', undefined,
    'count v2 rgb(2, 0, 0)', 'count v3 rgb(3, 0, 0)', undefined]);
  assert.deepEqual(direct.map((s) => s.overlay), [null, 'Unexpected token (3:7) 390x844', null, null, undefined, null, null, undefined]);
  for (const mode of MODES) {
    const previewed = await walk(t, `${previews[mode].relay.base}/t/${devs[mode].ticket}`, devs[mode].dev);
    assert.deepEqual(previewed, direct, mode);
  }
});
