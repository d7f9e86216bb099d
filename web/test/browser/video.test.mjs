// The live window player end to end: `orvik up` (ORVIK_BIN) with the recorded Codex window,
// its window granted, and the stand-in window capture beside orvik. The granted window's
// "画面" paints the test picture; leaving the player ends the capture; an ended session on
// input starts a new one; the granted window's picture comes through the fetch route.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { browser, shotsDir, watchErrors, REPO, stop } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const skip = BIN ? false : 'ORVIK_BIN is not set';
const BAR = [250, 190, 40]; // the stand-in's moving bar

let up; // { proc, home, url, pidfile }
let b;

async function startUp() {
  const home = await mkdtemp(path.join(tmpdir(), 'orvik-video-'));
  const pidfile = path.join(home, 'window.pid');
  const proc = spawn(BIN, ['up', '-name', 'mac', '--addr', '127.0.0.1:0', '--packs', path.join(REPO, 'testdata/packs'), 'com.openai.codex'], {
    env: {
      ...process.env, ORVIK_HOME: home, HOME: home,
      ORVIK_PROBE_SCENARIO: path.join(REPO, 'testdata/probe/chat-apps.json'),
      KELVANE_WINDOW_APP: 'com.openai.codex', KELVANE_WINDOW_ID: '1:2:3',
      ORVIK_WINDOW_FPS: '20', ORVIK_WINDOW_PIDFILE: pidfile,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`up printed no address:\n${out}\n${err}`)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /打开：(\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on('exit', (code) => reject(new Error(`up ended (${code}):\n${out}\n${err}`)));
  });
  return { proc, home, url, pidfile };
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function windowPid() {
  for (let i = 0; i < 100; i++) {
    try {
      const pid = Number((await readFile(up.pidfile, 'utf8')).trim());
      if (pid > 0) return pid;
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  return 0;
}

// Opens the page and the player of the granted window; the page and the stream's requests.
async function openPlayer() {
  await rm(up.pidfile, { force: true });
  const page = await b.ctx.newPage();
  const errors = watchErrors(page);
  const streams = [];
  const inputs = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/video/mac/')) streams.push(u.pathname + u.search);
    if (u.pathname === '/api/video/in') inputs.push({ sid: u.searchParams.get('sid'), body: r.postData() });
  });
  await page.goto(up.url);
  const open = page.locator('.video-preview .nav-video');
  await open.waitFor({ state: 'visible' });
  await open.click();
  await page.locator('.wv-layer canvas').waitFor();
  await page.waitForFunction(() => globalThis.__wv?.drawn >= 3);
  return { page, errors, streams, inputs };
}

before(async () => {
  if (skip) return;
  up = await startUp();
  b = await browser(PHONE);
});
after(async () => {
  await b?.close();
  await stop(up);
});

test('画面 paints the moving test picture, view-only, and leaving it ends the capture', { skip }, async () => {
  const { page, errors, inputs } = await openPlayer();
  const size = await page.evaluate(() => {
    const c = document.querySelector('.wv-layer canvas');
    return [c.width, c.height];
  });
  assert.deepEqual(size, [640, 400]);
  // The bar moves: find its column in two pictures some frames apart.
  const barAt = () => page.evaluate((bar) => {
    const c = document.querySelector('.wv-layer canvas');
    const d = c.getContext('2d').getImageData(0, 300, c.width, 1).data;
    for (let x = 0; x < c.width; x++) {
      const [r, g, bl] = [d[4 * x], d[4 * x + 1], d[4 * x + 2]];
      if (Math.abs(r - bar[0]) < 30 && Math.abs(g - bar[1]) < 30 && Math.abs(bl - bar[2]) < 40) return x;
    }
    return -1;
  }, BAR);
  const first = await barAt();
  assert.ok(first >= 0, 'the bar is painted');
  const drawn = await page.evaluate(() => __wv.drawn);
  await page.waitForFunction((n) => __wv.drawn >= n + 4, drawn);
  assert.notEqual(await barAt(), first, 'the bar moved');
  assert.match(await page.locator('.wv-sub').innerText(), /只能看/);
  assert.equal(await page.locator('.wv-title').innerText(), 'Codex', 'the app by its display name');
  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'video-live.png') });

  // The Mac's stream takes no input: a tap says so and sends nothing.
  await page.locator('.wv-stage').tap({ position: { x: 195, y: 380 } });
  await page.locator('.wv-toast').waitFor({ state: 'visible' });
  assert.equal(await page.locator('.wv-ring').count(), 0);
  assert.ok(inputs.every((i) => !/"tap"/.test(i.body || '')), 'no tap was posted');
  // the sheet opened meanwhile: the toast sits above its rows
  await page.locator('.wv-more').tap();
  const rows = await page.locator('.wv-sheet:not([hidden]) .wv-row').allInnerTexts();
  assert.deepEqual(rows.map((r) => r.replace(/^✓ /, '')),
    ['H.264（硬件解码）', 'HEVC（更省流量）', 'JPEG 补丁（不需要 WebCodecs）', '显示延迟和流量', '取消']);
  const toast = await page.locator('.wv-toast').boundingBox();
  const box = await page.locator('.wv-sheet-box').boundingBox();
  assert.ok(toast.y + toast.height <= box.y, `the toast (${toast.y + toast.height}) is above the sheet (${box.y})`);
  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'video-sheet.png') });
  await page.locator('.wv-row', { hasText: '取消' }).tap();
  await page.locator('.wv-sheet').waitFor({ state: 'hidden' });

  // The phone's back gesture closes the player and the window process goes within a second.
  const pid = await windowPid();
  assert.ok(alive(pid), 'window runs while the player is open');
  const t0 = Date.now();
  await page.goBack();
  await page.locator('.wv-layer').waitFor({ state: 'detached' });
  while (alive(pid) && Date.now() - t0 < 3000) await new Promise((r) => setTimeout(r, 20));
  assert.ok(!alive(pid), 'window is killed');
  assert.ok(Date.now() - t0 < 1500, `window ended after ${Date.now() - t0} ms`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a 410 on input restarts the stream with a new session', { skip }, async () => {
  const { page, errors, streams, inputs } = await openPlayer();
  let ended = 0;
  await page.route('**/api/video/in?*', (route) => {
    if (ended++ === 0) return route.fulfill({ status: 410, contentType: 'application/json', body: '{"error":"这个画面会话已经结束了"}' });
    return route.continue();
  });
  const before = streams.length;
  // The next ping's post meets the 410.
  const deadline = Date.now() + 15000;
  while (streams.length <= before && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.ok(streams.length > before, 'a new stream was opened');
  const firstSid = inputs[0]?.sid;
  while (!inputs.some((i) => i.sid !== firstSid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.ok(inputs.some((i) => i.sid && i.sid !== firstSid), 'input goes to the new session');
  const drawn = await page.evaluate(() => __wv.drawn);
  await page.waitForFunction((n) => __wv.drawn > n, drawn);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the granted window\'s picture through the fetch route: the window stand-in\'s JSON, and 400 with a query', { skip }, async () => {
  const page = await b.ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(up.url);
  await page.locator('.video-preview .nav-video').waitFor({ state: 'visible' });
  const got = await page.evaluate(async () => {
    const auth = { headers: { Authorization: `Bearer ${localStorage.getItem('kelvane-token')}` } };
    const ok = await fetch('/api/fetch/mac/codex/screen', auth);
    const body = await ok.json();
    const bytes = Uint8Array.from(atob(body.image), (c) => c.charCodeAt(0));
    const bmp = await createImageBitmap(new Blob([bytes], { type: body.type }));
    const bad = await fetch('/api/fetch/mac/codex/screen?w=100', auth);
    return { status: ok.status, type: ok.headers.get('content-type').split(';')[0], id: body.id, size: [bmp.width, bmp.height], bad: bad.status, why: (await bad.json()).error };
  });
  assert.deepEqual(got, { status: 200, type: 'application/json', id: '1:2:3', size: [640, 400], bad: 400, why: '仅支持读取已选窗口' });
  assert.deepEqual(errors, []);
  await page.close();
});
