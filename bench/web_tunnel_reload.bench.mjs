// A dev server's page reloaded on a phone through a preview: a page of 40 modules that import
// one another by root paths, a style sheet and a data file (about 1.6 MB of uncompressed text,
// each file with an ETag, "Cache-Control: no-cache" and 304 for a matching If-None-Match, as a
// dev server serves them), opened in headless chromium at 390×844 over an emulated 10 Mbit/s
// link with 40 ms round trips, directly and through a real relay with a paired `orvik agent`.
// Figures: the bytes a reload carries on the phone's link and the time until the page is drawn
// again, beside the same reload of the app opened directly; and the preview's reload beside
// the app's uncompressed bytes (what a reload cost before compression). The preview's page has
// an opaque origin (its sandbox), for which chromium keeps no HTTP cache: its reload fetches
// every file again, compressed, where the direct one gets 304s.
// Run: node bench/web_tunnel_reload.bench.mjs [--short]   (ORVIK_BIN, default build/dev/orvik)
import { existsSync } from 'node:fs';
import crypto from 'node:crypto';
import path from 'node:path';
import { browser, REPO } from '../web/test/browser/lib.mjs';
import { startPreviewPair, startApp, PHONE } from '../web/test/browser/tunnel_lib.mjs';

const short = process.argv.includes('--short');
const RUNS = short ? 1 : 5;
const MODULES = 40;
const RTT_MS = 40;
const BYTES_PER_S = (10 * 1e6) / 8;
// Compression toward the phone: a reload through the preview carries under half the app's text.
const TARGET_RATIO = 0.5;
const BIN = process.env.ORVIK_BIN || path.join(REPO, 'build/dev/orvik');
if (!existsSync(BIN)) {
  console.error(`no orvik at ${BIN}: build it first or set ORVIK_BIN`);
  process.exit(1);
}
const verdict = (target, met) => `${target}: ${met ? 'met' : 'MISSED'}`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The app's files: module i imports module i+1 by its root path, each with ~30 kB of code.
function files() {
  const f = {};
  for (let i = 0; i < MODULES; i++) {
    const next = i + 1 < MODULES ? `import { part as nextPart } from '/src/m${i + 1}.js';\n` : 'const nextPart = () => 0;\n';
    // (a literal of varied digits on each line, so that the text compresses about as much as
    // an app's code, not as a repetition does)
    const body = Array.from({ length: 300 }, (_, k) => `export function f${i}_${k}(value, options = {}) { return options.scale ? value * ${k} + ${i} : nextPart(value, '${crypto.createHash('sha1').update(`${i}.${k}`).digest('base64').slice(0, 20)}') + ${k % 13}; }`).join('\n');
    f[`/src/m${i}.js`] = `${next}${body}\nexport const part = (v) => v + ${i};\n`;
  }
  f['/src/main.js'] = "import { part } from '/src/m0.js';\nconst data = await (await fetch('/data.json')).json();\ndocument.getElementById('view').textContent = `drawn ${part(1)} ${data.rows.length}`;\n";
  f['/style.css'] = Array.from({ length: 400 }, (_, k) => `.c${k} { margin: ${k % 9}px; color: rgb(${k % 255}, 10, 20); background: url(/img/i${k % 4}.svg) }`).join('\n');
  f['/data.json'] = JSON.stringify({ rows: Array.from({ length: 500 }, (_, k) => ({ id: k, name: `row ${k}`, done: k % 3 === 0 })) });
  f['/'] = '<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><link rel="stylesheet" href="/style.css"><script type="module" src="/src/main.js"></script></head><body><p id="view"></p></body></html>';
  return f;
}
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };
const FILES = files();
const APP_BYTES = Object.values(FILES).reduce((n, s) => n + Buffer.byteLength(s), 0);

const app = await startApp('validators', (req, res, url) => {
  const body = FILES[url.pathname];
  if (body === undefined) return false;
  const tag = `"${crypto.createHash('sha1').update(body).digest('hex').slice(0, 12)}"`;
  const asked = (req.headers['if-none-match'] || '').split(',').map((v) => v.trim().replace(/^W\//, ''));
  const status = asked.includes(tag) ? 304 : 200;
  res.writeHead(status, { 'Content-Type': TYPES[path.extname(url.pathname)] || 'text/html; charset=utf-8', ETag: tag, 'Cache-Control': 'no-cache' });
  res.end(status === 304 ? undefined : body);
  return true;
});
const pair = await startPreviewPair(BIN);
const ticket = await pair.mint(app.port);
const b = await browser(PHONE);

// One page of `root` loaded once and then reloaded: the bytes and milliseconds of the reload,
// and how many of its answers were 304s.
async function reload(root) {
  const page = await b.ctx.newPage();
  const cdp = await b.ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: RTT_MS, downloadThroughput: BYTES_PER_S, uploadThroughput: BYTES_PER_S });
  let bytes = 0;
  let notModified = 0;
  cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
  cdp.on('Network.responseReceived', (e) => e.response.status === 304 && notModified++);
  const drawn = () => page.waitForFunction(() => document.getElementById('view')?.textContent.startsWith('drawn'), null, { timeout: 60000, polling: 'raf' });
  await page.goto(`${root}/`);
  await drawn();
  bytes = 0;
  notModified = 0;
  const t0 = Date.now();
  await page.reload({ waitUntil: 'commit' });
  await drawn();
  const ms = Date.now() - t0;
  await page.close();
  return { bytes, ms, notModified };
}

const direct = [];
const preview = [];
try {
  for (let i = 0; i < RUNS; i++) {
    direct.push(await reload(app.base));
    preview.push(await reload(`${pair.relay.base}/t/${ticket}`));
  }
} finally {
  await b.close();
  await pair.close();
  await app.close();
}

const at = (xs, k) => median(xs.map((x) => x[k]));
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log(`app: ${MODULES + 4} files, ${kib(APP_BYTES)} uncompressed`);
console.log(`direct reload: ${direct.map((r) => `${kib(r.bytes)} ${r.ms} ms (${r.notModified}×304)`).join(', ')}`);
console.log(`preview reload: ${preview.map((r) => `${kib(r.bytes)} ${r.ms} ms (${r.notModified}×304)`).join(', ')}`);
const pb = at(preview, 'bytes');
const db = at(direct, 'bytes');
const link = `10 Mbit/s, ${RTT_MS} ms RTT`;
console.log(['SUMMARY', 'preview reload, bytes on the phone\'s link', kib(pb), `${kib(db)} direct`, (pb / db).toFixed(1), '-'].join('\t'));
console.log(['SUMMARY', 'preview reload beside the app\'s uncompressed text', kib(pb), `${kib(APP_BYTES)} app`, (pb / APP_BYTES).toFixed(2), verdict(`< ${TARGET_RATIO}x`, pb < TARGET_RATIO * APP_BYTES)].join('\t'));
console.log(['SUMMARY', `preview reload until drawn, ${link}`, `${at(preview, 'ms')} ms`, `${at(direct, 'ms')} ms direct`, (at(preview, 'ms') / at(direct, 'ms')).toFixed(1), '-'].join('\t'));
