// Validators and compression through a preview at phone size, behind a real relay with a
// paired `orvik agent` and behind `orvik up`: the app of tunnel_apps/validators serves its files with validators
// (ETag, Cache-Control: no-cache) and answers 304 when they match; a script of about 200 kB
// made at run time and an API answer complete it. The page checks each file's validator (it
// asks again with it and gets 304) through the preview as directly; the rewritten script
// reaches the phone compressed, the first load costing the phone less than half the script.
// (Chromium keeps no HTTP cache for the files of a page with an opaque origin, which the
// preview's sandbox gives it, so a reload of the preview fetches them again.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { browser, meter } from './lib.mjs';
import { startPreview, startApp, APPS, MODES, PHONE } from './tunnel_lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';
const WAIT_MS = 15000;

// The script: a module importing a data helper from a root path, with enough code to be worth compressing.
const SCRIPT = [
  "import { load } from '/lib.js';",
  ...Array.from({ length: 3000 }, (_, i) => `export function part${i}(x) { return x * ${i} + ${i % 7}; } // part ${i}`),
  "document.getElementById('view').textContent = 'parts ' + part2999(1) + ' ' + (await load());",
].join('\n');
const LIB = "export async function load() { return (await (await fetch('/data.json')).json()).name; }";

async function validatingApp() {
  const files = {};
  for (const f of ['index.html', 'style.css', 'logo.svg', 'checks.js']) files[`/${f}`] = await readFile(path.join(APPS, 'validators', f), 'utf8');
  files['/'] = files['/index.html'];
  files['/app.js'] = SCRIPT;
  files['/lib.js'] = LIB;
  files['/data.json'] = JSON.stringify({ name: 'xiaolin' });
  const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.svg': 'image/svg+xml', '.js': 'text/javascript', '.json': 'application/json' };
  const log = [];
  const app = await startApp('validators', (req, res, url) => {
    const body = files[url.pathname];
    if (body === undefined) return false;
    const tag = `"${crypto.createHash('sha1').update(body).digest('hex').slice(0, 12)}"`;
    const conditional = req.headers['if-none-match'] !== undefined;
    // If-None-Match compares weakly: W/"x" matches "x".
    const asked = (req.headers['if-none-match'] || '').split(',').map((v) => v.trim().replace(/^W\//, ''));
    const status = asked.includes(tag) ? 304 : 200;
    log.push({ path: url.pathname, conditional, status });
    res.writeHead(status, { 'Content-Type': types[path.extname(url.pathname) || '.html'], ETag: tag, 'Cache-Control': 'no-cache' });
    res.end(status === 304 ? undefined : body);
    return true;
  });
  return { app, log };
}

let b;
const previews = {};
const apps = {};

before(async () => {
  if (skip) return;
  apps.direct = await validatingApp();
  for (const mode of MODES) {
    const p = (previews[mode] = await startPreview(BIN, mode));
    const v = await validatingApp();
    apps[mode] = { ...v, ticket: await p.mint(v.app.port) };
    // What the phone's link carries, in front of the relay.
    p.front = await meter(p.relay.port);
  }
  b = await browser(PHONE);
});

after(async () => {
  await b?.close();
  for (const p of Object.values(previews)) await p.front?.close();
  for (const { app } of Object.values(apps)) await app.close();
  for (const p of Object.values(previews)) await p.close();
});

// The app at `root` loaded: what its page found of its files' validators, and the answers it
// got for the script.
async function load(t, root) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const script = [];
  page.on('response', (r) => r.url().endsWith('/app.js') && script.push({ status: r.status(), encoding: r.headers()['content-encoding'] ?? null }));
  await page.goto(`${root}/`);
  await page.waitForFunction(() => document.getElementById('view')?.textContent === 'parts 3002 xiaolin' && window.results, null, { timeout: WAIT_MS });
  return { checks: await page.evaluate(() => window.results), script: script.slice(0, 1) };
}

test('validators and compression through the preview as directly, the phone link carrying less than the script, with a paired agent and with orvik up', { skip }, async (t) => {
  const direct = await load(t, apps.direct.app.base);
  const checked = { validator: true, again: 304 };
  assert.deepEqual(direct.checks, { '/app.js': checked, '/lib.js': checked, '/style.css': checked, '/logo.svg': checked, '/data.json': checked });
  for (const mode of MODES) {
    const { front } = previews[mode];
    const { ticket, log } = apps[mode];
    const previewed = await load(t, `${front.base}/t/${ticket}`);
    assert.deepEqual(previewed.checks, direct.checks, mode);
    // The app confirmed each validator it was asked about through the preview.
    assert.deepEqual(log.filter((r) => r.conditional).map((r) => r.status), [304, 304, 304, 304, 304], mode);
    // The rewritten script came compressed.
    assert.deepEqual(previewed.script, [{ status: 200, encoding: 'gzip' }], mode);
    const scriptBytes = front.log.filter((e) => e.path === `/t/${ticket}/app.js`).map((e) => e.bytes);
    assert.ok(scriptBytes[0] < SCRIPT.length / 2, `${mode}: the script took ${scriptBytes[0]} bytes on the phone's link for ${SCRIPT.length}`);
    t.diagnostic(`${mode} phone link: script ${scriptBytes[0]} bytes for ${SCRIPT.length}; the page's load ${front.log.reduce((n, e) => n + e.bytes, 0)} bytes`);
  }
});
