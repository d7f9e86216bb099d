// Preview tunnels in chromium at phone size: `orvik up` (ORVIK_BIN) with a small web app on
// loopback, a ticket minted over the tickets API and the page opened at /t/<ticket>/. Its
// module imports, style sheet and srcset load under the ticket; fetch, XHR, EventSource,
// WebSocket and pushState stay under it through the page shim, and the page reads its address
// as on its own origin; logged into the web client in the same profile, the page's origin is
// opaque and neither its storage, its cookies, a popup of the relay root nor its opener yield
// the token. Storage as properties, sprites, script-set CSS, trusted script URLs, service
// workers and dedicated workers are compared with the page opened directly, through `orvik up`
// and through a relay with a paired `orvik agent`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import crypto from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { browser, startUp, stop, request } from './lib.mjs';
import { startPreviewPair, PHONE } from './tunnel_lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';

const PAGE = `<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/app.css"></head><body>
<img id="pic" srcset="/a.png 1x, /b.png 2x">
<script type="module">import { answer } from "/lib.js"; window.imported = answer;</script>
<script type="module" src="/main.js"></script>
</body></html>`;

const MAIN = `
const out = {};
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
out.fetch = await (await fetch('/api/echo?via=fetch', { credentials: 'include' })).text();
out.xhr = await new Promise((resolve) => {
  const x = new XMLHttpRequest();
  x.open('GET', '/api/echo?via=xhr');
  x.onload = () => resolve(x.responseText);
  x.onerror = () => resolve('error');
  x.send();
});
out.event = await new Promise((resolve) => {
  const e = new EventSource('/events');
  e.onmessage = (m) => { resolve(m.data); e.close(); };
  e.onerror = () => resolve('error');
});
out.ws = await new Promise((resolve) => {
  const s = new WebSocket('ws://localhost:' + APP_PORT + '/ws');
  s.onopen = () => s.send('hi');
  s.onmessage = (m) => { resolve(m.data + ' ' + s.url); s.close(); };
  s.onerror = () => resolve('error');
});
history.pushState({}, '', '/settings');
out.path = location.pathname;
out.address = window['location'].pathname;
out.origin = self.origin;
let stored;
try { stored = localStorage.getItem('kelvane-token'); } catch (e) { stored = 'threw'; }
out.stored = stored;
try { document.cookie = 'x=1'; out.cookie = document.cookie; } catch (e) { out.cookie = 'threw'; }
out.opener = (() => { try { return window.opener ? String(window.opener.localStorage.getItem('kelvane-token')) : 'none'; } catch (e) { return 'blocked'; } })();
// a popup of the relay's root, by a relative address that climbs out of the ticket
const pop = window.open('../../');
await wait(500);
out.popup = (() => { try { return String(pop.localStorage.getItem('kelvane-token')); } catch (e) { return 'blocked'; } })();
try { pop.close(); } catch (e) {}
out.color = getComputedStyle(document.body).color;
window.results = out;
`;

// What a page sees of its storage as properties, run once directly and once through the tunnel.
const STORAGE_PAGE = `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const s = localStorage;
s.clear();
s.setItem('a', '1');
s.b = '2';
window.results = {
  keys: Object.keys(s).sort(),
  spread: JSON.stringify({ ...s }, Object.keys(s).sort()),
  length: s.length,
  key: s.key(0) === null ? null : 'set',
  has: ['a' in s, 'z' in s, 'length' in s],
  item: s.getItem('b'),
  session: Object.keys(sessionStorage),
};
</script></body></html>`;

// Root URLs a page's scripts hand over beyond fetch and the element properties: an SVG
// sprite (in the markup, as xlink:href, and made by script), CSS set from script (an inline
// style, a subtree with styles appended at once, a style element, a constructed sheet, a style
// element grown by a text node beside a rule inserted through its sheet), a
// script URL given as a TrustedScriptURL, and the service worker test apps make first.
const SPRITE = '<svg xmlns="http://www.w3.org/2000/svg"><symbol id="sq" viewBox="0 0 10 10"><rect width="10" height="10" fill="red"/></symbol></svg>';
const MORE_PAGE = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<svg width="20" height="20"><use href="/icons.svg#sq"/></svg>
<svg width="20" height="20"><use xlink:href="/icons.svg#sq" xmlns:xlink="http://www.w3.org/1999/xlink"/></svg>
<svg id="made" width="20" height="20"></svg>
<div id="inline" class="box"></div><div id="tree"></div><div id="sheet" class="box"></div><div id="rule" class="box"></div>
<div id="grown" class="box"></div><div id="inserted" class="box"></div>
<script>
const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
use.setAttribute('href', '/icons.svg#sq');
document.getElementById('made').appendChild(use);
document.getElementById('inline').style.backgroundImage = 'url(/bg.svg?inline)';
const tree = document.createElement('div');
tree.innerHTML = '<span class="box" style="background-image: url(/bg.svg?tree)"></span>';
document.getElementById('tree').appendChild(tree);
const style = document.createElement('style');
style.textContent = '.box { width: 20px; height: 20px; display: inline-block } #sheet { background: url("/bg.svg?sheet") }';
document.head.appendChild(style);
const sheet = new CSSStyleSheet();
sheet.replaceSync('#rule { background-image: url(/bg.svg?rule) }');
document.adoptedStyleSheets = [sheet];
// a style element that grows by a text node and gets a rule through its sheet in the same task
const grown = document.createElement('style');
document.head.appendChild(grown);
grown.appendChild(document.createTextNode('#grown { background-image: url(/bg.svg?grown) }'));
grown.sheet.insertRule('#inserted { background-image: url(/bg.svg?inserted) }', 0);
window.grown = grown;
let worker;
try {
  worker = 'serviceWorker' in navigator ? typeof navigator.serviceWorker.register : 'absent';
} catch (e) {
  worker = 'threw ' + e.name;
}
const policy = trustedTypes.createPolicy('app', { createScriptURL: (u) => u });
const script = document.createElement('script');
script.src = policy.createScriptURL('/trusted.js');
document.head.appendChild(script);
window.worker = worker;
</script></body></html>`;

// Dedicated workers, classic and module, started by root and relative addresses: what they
// load (importScripts, static and computed imports), fetch (with an Authorization of the
// app's), XHR, a Request and a URL made from their location reach the app, and they read their
// address as on the app's origin.
const WORKERS_PAGE = `<!doctype html><html><head><meta charset="utf-8"></head><body><script type="module">
const run = (u, o) => new Promise((res) => {
  try {
    const w = new Worker(u, o);
    w.onmessage = (e) => res(e.data);
    w.onerror = (e) => res('error ' + e.message);
  } catch (e) {
    res('threw ' + e.name);
  }
});
window.results = {
  classic: await run('/sub/worker.js'),
  module: await run(new URL('./sub/mworker.js', import.meta.url), { type: 'module' }),
};
</script></body></html>`;
const WORKER = `importScripts('/wlib.js', 'rel.js');
const x = new XMLHttpRequest();
x.open('GET', 'data.txt', false);
x.send();
Promise.all([fetch('/api/echo?via=worker'), fetch(new Request('data.txt')), fetch(new URL('data.txt', location))].map((p) => p.then((r) => r.text())))
  .then((t) => postMessage([...t, x.responseText, self.W, self.R, location.pathname, self.location.href.replace(location.origin, '')].join(' ')));`;
const MODULE_WORKER = `import { answer } from '/lib.js';
const name = 'lib';
const m = await import('/' + name + '.js');
const r = await fetch('/api/echo?via=module', { headers: { Authorization: 'Bearer app' } });
postMessage([await r.text(), answer, m.answer, new URL(import.meta.url).pathname.replace(/^\\/t\\/[^/]+/, ''), location.pathname].join(' '));`;

// A websocket echo on the raw upgrade, as the app's own server speaks it.
function acceptSocket(req, socket) {
  const key = req.headers['sec-websocket-key'];
  const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.on('data', (buf) => {
    const len = buf[1] & 127;
    if ((buf[0] & 15) !== 1 || len > 125) return socket.destroy();
    const mask = buf.subarray(2, 6);
    const data = Buffer.from(buf.subarray(6, 6 + len).map((b, i) => b ^ mask[i % 4]));
    const reply = Buffer.from('echo:' + data.toString());
    socket.write(Buffer.concat([Buffer.from([0x81, reply.length]), reply]));
  });
}

let up, pair, app, appPort, b, ticket, seen = [];
// The preview roots of the page tests below: `orvik up`, and a relay with a paired `orvik agent`.
const roots = [];

before(async () => {
  if (skip) return;
  app = http.createServer((req, res) => {
    seen.push(req.url);
    const u = new URL(req.url, 'http://x');
    const send = (type, body) => { res.writeHead(200, { 'Content-Type': type }); res.end(body); };
    if (u.pathname === '/') return send('text/html; charset=utf-8', PAGE);
    if (u.pathname === '/more.html') return send('text/html; charset=utf-8', MORE_PAGE);
    if (u.pathname === '/icons.svg') return send('image/svg+xml', SPRITE);
    if (u.pathname === '/bg.svg') return send('image/svg+xml', '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>');
    if (u.pathname === '/trusted.js') return send('text/javascript', 'window.trusted = true;');
    if (u.pathname === '/storage.html') return send('text/html; charset=utf-8', STORAGE_PAGE);
    if (u.pathname === '/workers.html') return send('text/html; charset=utf-8', WORKERS_PAGE);
    if (u.pathname === '/sub/worker.js') return send('text/javascript', WORKER);
    if (u.pathname === '/sub/mworker.js') return send('text/javascript', MODULE_WORKER);
    if (u.pathname === '/wlib.js') return send('text/javascript', 'self.W = 3;');
    if (u.pathname === '/sub/rel.js') return send('text/javascript', 'self.R = 4;');
    if (u.pathname === '/sub/data.txt') return send('text/plain', 'data');
    if (u.pathname === '/app.css') return send('text/css', 'body { color: rgb(1, 2, 3); }');
    if (u.pathname === '/lib.js') return send('text/javascript', 'export const answer = 42;');
    if (u.pathname === '/main.js') return send('text/javascript', `const APP_PORT = ${appPort};\n` + MAIN);
    if (u.pathname === '/a.png' || u.pathname === '/b.png') {
      res.writeHead(200, { 'Content-Type': 'image/svg+xml' });
      return res.end('<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>');
    }
    if (u.pathname === '/api/echo') return send('text/plain', 'echo ' + u.searchParams.get('via') + (req.headers.authorization ? ' ' + req.headers.authorization : ''));
    if (u.pathname === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      return res.write('data: first\n\n');
    }
    res.writeHead(404);
    res.end();
  });
  app.on('upgrade', acceptSocket);
  await new Promise((r) => app.listen(0, '127.0.0.1', r));
  appPort = app.address().port;
  const folder = await mkdtemp(path.join(tmpdir(), 'orvik-tunnel-'));
  up = await startUp(BIN, folder);
  up.folder = folder;
  // The agent's control connection comes up shortly after the relay.
  for (let i = 0; i < 100; i++) {
    const r = await request(up.port, 'POST', '/api/tunnel/tickets', JSON.stringify({ device: 'mac', port: appPort }), up.token);
    if (r.status === 200) {
      ticket = JSON.parse(r.text).ticket;
      break;
    }
    await new Promise((res) => setTimeout(res, 100));
  }
  b = await browser(PHONE);
  roots.push(['up', `${up.base}/t/${ticket}`]);
  pair = await startPreviewPair(BIN);
  roots.push(['pair', `${pair.relay.base}/t/${await pair.mint(appPort)}`]);
});

after(async () => {
  await b?.close();
  await pair?.close();
  await stop(up);
  if (up?.folder) await rm(up.folder, { recursive: true, force: true });
  app?.close();
});

test('a tunnelled page loads under its ticket and never reaches the web client\'s token', { skip }, async (t) => {
  assert.ok(ticket, 'a ticket was minted');
  // Logged into the web client first, in the same profile.
  const client = await b.ctx.newPage();
  t.after(() => client.close());
  await client.goto(up.url);
  await client.waitForFunction(() => localStorage.getItem('kelvane-token'));

  const opened = b.ctx.waitForEvent('page');
  await client.evaluate((url) => {
    window.previewTab = window.open(url);
  }, `${up.base}/t/${ticket}/`);
  const tab = await opened;
  await tab.waitForFunction(() => window.results);
  const r = await tab.evaluate(() => window.results);
  const base = `/t/${ticket}`;
  assert.equal(await tab.evaluate(() => window.imported), 42);
  assert.equal(r.fetch, 'echo fetch');
  assert.equal(r.xhr, 'echo xhr');
  assert.equal(r.event, 'first');
  assert.match(r.ws, new RegExp(`^echo:hi ws://127\\.0\\.0\\.1:${up.port}${base}/ws$`));
  assert.equal(r.path, '/settings', 'the app reads its own address');
  assert.equal(r.address, `${base}/settings`);
  assert.equal(r.color, 'rgb(1, 2, 3)');
  assert.equal(r.origin, 'null');
  assert.equal(r.stored, null);
  assert.notEqual(r.cookie, 'threw');
  assert.ok(['blocked', 'none'].includes(r.opener), `opener: ${r.opener}`);
  assert.equal(r.popup, 'blocked');
  // (the srcset's 2x image, at the phone's density)
  for (const p of ['/app.css', '/lib.js', '/main.js', '/b.png', '/api/echo?via=fetch', '/api/echo?via=xhr', '/events'])
    assert.ok(seen.includes(p), `${p} reached the app: ${seen.join(' ')}`);
  assert.ok(!seen.some((p) => p.startsWith('/t/')), 'no request reached the app with the ticket in its path');
  await tab.close();
});

test('storage as properties: keys, spread and length through the tunnel as on the page opened directly', { skip }, async (t) => {
  assert.ok(ticket, 'a ticket was minted');
  const results = {};
  for (const [name, root] of [['direct', `http://127.0.0.1:${appPort}`], ...roots]) {
    const url = `${root}/storage.html`;
    const page = await b.ctx.newPage();
    t.after(() => page.close());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(url);
    await page.waitForFunction(() => window.results || null, null, { timeout: 15000 }).catch(() => {});
    assert.deepEqual(errors, [], name);
    results[name] = await page.evaluate(() => window.results);
  }
  assert.deepEqual(results.direct, {
    keys: ['a', 'b'], spread: '{"a":"1","b":"2"}', length: 2, key: 'set', has: [true, false, true], item: '2', session: [],
  });
  for (const [mode] of roots) assert.deepEqual(results[mode], results.direct, mode);
});

test('sprites, script-set CSS and a trusted script URL load through the tunnel as directly; service workers are absent, not throwing', { skip }, async (t) => {
  assert.ok(ticket, 'a ticket was minted');
  const results = {};
  for (const [name, root] of [['direct', `http://127.0.0.1:${appPort}`], ...roots]) {
    const url = `${root}/more.html`;
    const page = await b.ctx.newPage();
    t.after(() => page.close());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    const from = seen.length;
    await page.goto(url);
    // every sprite drawn, the trusted script run, the backgrounds fetched from the app
    const drawn = () => [...document.querySelectorAll('svg use')].every((u) => u.getBoundingClientRect().width === 20) && window.trusted;
    await page.waitForFunction(drawn, null, { timeout: 15000 }).catch(() => {});
    const marks = ['inline', 'tree', 'sheet', 'rule', 'grown', 'inserted'];
    for (let i = 0; i < 300 && !marks.every((m) => seen.slice(from).includes(`/bg.svg?${m}`)); i++) await new Promise((r) => setTimeout(r, 50));
    results[name] = {
      drawn: await page.evaluate(drawn),
      backgrounds: marks.filter((m) => seen.slice(from).includes(`/bg.svg?${m}`)),
      errors,
      worker: await page.evaluate(() => window.worker),
      // what the app reads back of the style it wrote
      styleText: await page.evaluate(() => window.grown.textContent),
    };
  }
  assert.deepEqual(results.direct, {
    drawn: true, backgrounds: ['inline', 'tree', 'sheet', 'rule', 'grown', 'inserted'], errors: [], worker: 'function',
    styleText: '#grown { background-image: url(/bg.svg?grown) }',
  });
  for (const [mode] of roots) assert.deepEqual(results[mode], { ...results.direct, worker: 'absent' }, mode);
});

test('dedicated workers load, fetch and read their address through the tunnel as on the page opened directly', { skip }, async (t) => {
  assert.ok(ticket, 'a ticket was minted');
  const results = {};
  for (const [name, root] of [['direct', `http://127.0.0.1:${appPort}`], ...roots]) {
    const page = await b.ctx.newPage();
    t.after(() => page.close());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${root}/workers.html`);
    await page.waitForFunction(() => window.results || null, null, { timeout: 15000 }).catch(() => {});
    results[name] = { ...(await page.evaluate(() => window.results)), errors };
  }
  assert.deepEqual(results.direct, {
    classic: 'echo worker data data data 3 4 /sub/worker.js /sub/worker.js',
    module: 'echo module Bearer app 42 42 /sub/mworker.js /sub/mworker.js',
    errors: [],
  });
  for (const [mode] of roots) assert.deepEqual(results[mode], results.direct, mode);
});
