// The page shell end to end against `orvik demo` (ORVIK_BIN) on a phone-sized page: login by
// the printed address, the demo's devices and atoms drawn, the built-in views, a calculator
// key, and a dropped stream resuming from the sequence reached. Screenshots go to ORVIK_WEB_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { browser, shotsDir, watchErrors, REPO, startDemo, stop, request, cutter, HANG_MS } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
const AUTO = '（自动：全部原子）';
const PASSED = '通过：语法、引用到的原子、种类、输入与提交的关系都对得上';


let demo; // { proc, home, url, base, token }
let b;

// The built-in views: views/*.txt by name, in the chooser's order.
async function builtinViews() {
  const dir = path.join(REPO, 'views');
  const files = (await readdir(dir)).filter((f) => f.endsWith('.txt') && f !== 'CMakeLists.txt').sort();
  return Promise.all(files.map(async (f) => ({ name: f.slice(0, -4), text: await readFile(path.join(dir, f), 'utf8') })));
}

// One request on a connection of its own.
const call = (method, pathname, body, token = demo.token) => request(demo.port, method, pathname, body, token);

const skipDemo = BIN ? false : 'ORVIK_BIN is not set';

before(async () => {
  if (skipDemo) return;
  demo = await startDemo(BIN);
  b = await browser(PHONE);
});
after(async () => {
  await b?.close();
  await stop(demo);
});

async function open(t, url = demo.url) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  await page.goto(url);
  await page.waitForSelector('#app:not([hidden])');
  return { page, errors };
}

const shot = async (page, name) => {
  const dir = shotsDir();
  if (dir) await page.screenshot({ path: path.join(dir, name) });
};

// Opens the panel sheet through the view's "⋯", as a phone user does.
async function openSheet(page) {
  await page.click('.view .el-page:not([hidden]) .nav-more');
  await page.waitForSelector('body.sheet-open #chooser');
}
async function closeSheet(page) {
  await page.click('#done-btn');
  await page.waitForSelector('body:not(.sheet-open)');
}

const text = (page, addr) => page.textContent(`.view [data-addr="${addr}"]`);
// The automatic view whatever an earlier test chose.
const autoAt = (base) => `${base}/?view=${encodeURIComponent(AUTO)}#token=${demo.token}`;

test('the printed address logs in on a phone; the demo devices and their atoms are drawn', { skip: skipDemo }, async (t) => {
  const { page, errors } = await open(t);
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvane-token')), demo.token);
  assert.equal(await page.evaluate(() => document.body.classList.contains('app')), true);
  await page.waitForSelector('.view [data-addr="mac-a/calc/display"]');
  assert.deepEqual(await page.$$eval('#devices .device', (d) => d.map((x) => `${x.textContent} ${x.className}`)),
    ['mac-a device online', 'mac-b device online']);
  for (const addr of ['mac-a/calc/display', 'mac-b/calc/display']) assert.equal(await text(page, addr), '0');
  assert.equal(await page.$$eval('.view button[data-addr^="mac-a/calc/"]', (e) => e.length), 16);
  await page.waitForSelector('.view [data-addr="mac-a/agent/threads"]');
  await shot(page, 'demo-phone.png');
  assert.deepEqual(errors, []);
});

test('each built-in view checks clean against the demo atoms and draws', { skip: skipDemo }, async (t) => {
  const { page, errors } = await open(t);
  await page.waitForSelector('.view [data-addr="mac-a/calc/display"]');
  for (const { name, text: viewText } of await builtinViews()) {
    await openSheet(page);
    await page.click('[data-tab="edit"]');
    await page.fill('#editor', viewText);
    await page.click('#apply-btn');
    assert.equal(await page.textContent('#problems'), PASSED, name);
    assert.equal(await page.textContent('#toast'), '已应用（只在这个页面上；保存后其他设备也能用）', name);
    await closeSheet(page);
    await page.waitForSelector('.view .el-page:not([hidden]) .slot *');
    await page.evaluate(() => document.getElementById('toast').hidden = true);
    await shot(page, `view-${name}.png`);
  }
  assert.deepEqual(errors, []);
});

test('the built-in views are listed and chosen from the chooser', { skip: skipDemo }, async (t) => {
  const views = await builtinViews();
  const { page, errors } = await open(t);
  await page.waitForFunction((n) => document.querySelectorAll('#chooser option').length === n, views.length + 1);
  assert.deepEqual(await page.$$eval('#chooser option', (o) => o.map((x) => x.value)), [AUTO, ...views.map((v) => v.name).sort()]);
  await openSheet(page);
  await shot(page, 'demo-phone-sheet.png');
  await page.selectOption('#chooser', '计算器');
  await closeSheet(page);
  await page.waitForSelector('.view .el-page[data-page="calc"]:not([hidden]) [data-addr$="/calc/display"]');
  assert.equal(await page.evaluate(() => document.getElementById('editor').value), views.find((v) => v.name === '计算器').text);
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#chooser').value === '计算器');

  // a view saved and deleted elsewhere reaches the chooser through the stream's notice
  const saved = await call('POST', '/api/views', JSON.stringify({ name: '别处存的', text: views[0].text }));
  assert.equal(saved.status, 200, saved.text);
  await page.waitForFunction(() => [...document.querySelectorAll('#chooser option')].some((x) => x.value === '别处存的'));
  assert.equal(await page.evaluate(() => document.querySelector('#chooser').value), '计算器');
  const gone = await call('DELETE', `/api/views?name=${encodeURIComponent('别处存的')}`);
  assert.equal(gone.status, 200, gone.text);
  await page.waitForFunction(() => ![...document.querySelectorAll('#chooser option')].some((x) => x.value === '别处存的'));
  assert.deepEqual(errors, []);
});

test('the login form: every failed attempt shows the relay answer', { skip: skipDemo }, async (t) => {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  await page.goto(`${demo.base}/`);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.waitForSelector('#login:not([hidden])');
  for (let i = 0; i < 2; i++) {
    await page.fill('#login-user', 'local');
    await page.fill('#login-pass', `wrong-${i}`);
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/login'));
    await page.click('#login-btn');
    await answered;
    await page.waitForFunction(() => document.getElementById('login-msg').textContent !== '');
    assert.equal(await page.textContent('#login-msg'), '用户名或密码不对', `attempt ${i + 1}`);
    await page.evaluate(() => document.getElementById('login-msg').textContent = '');
  }
});

test('an Android browser gets no app offer from a relay without the mobile delivery', { skip: skipDemo }, async (t) => {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.setUserAgentOverride', { userAgent: 'Mozilla/5.0 (Linux; Android 14) Chrome/120 Mobile' });
  const asked = page.waitForResponse((r) => new URL(r.url()).pathname === '/install');
  await page.goto(demo.url);
  await page.waitForSelector('#app:not([hidden])');
  assert.equal((await asked).status(), 404);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await page.evaluate(() => ['login-apk', 'apk-btn'].map((id) => document.getElementById(id).hidden)), [true, true]);
});

test('a calculator key changes the display', { skip: skipDemo }, async (t) => {
  const { page, errors } = await open(t, autoAt(demo.base));
  await page.waitForSelector('.view button[data-addr="mac-a/calc/7"]');
  await page.click('.view button[data-addr="mac-a/calc/7"]');
  await page.waitForFunction(() => document.querySelector('.view [data-addr="mac-a/calc/display"]').textContent === '7');
  await page.click('.view button[data-addr="mac-a/calc/8"]');
  await page.waitForFunction(() => document.querySelector('.view [data-addr="mac-a/calc/display"]').textContent === '78');
  assert.equal(await text(page, 'mac-b/calc/display'), '0');
  assert.deepEqual(errors, []);
});

test('a dropped connection resumes the stream from the sequence reached; changes meanwhile and later arrive', { skip: skipDemo }, async (t) => {
  // a third device paired the way a user pairs a Mac, pushing one text atom
  const paired = await call('POST', '/api/pair', '');
  assert.equal(paired.status, 200, paired.text);
  const reg = await call('POST', '/api/agent/register', JSON.stringify({ Code: JSON.parse(paired.text).code, Device: 'mac-t' }), '');
  assert.equal(reg.status, 200, reg.text);
  const device = JSON.parse(reg.text).token;
  const push = async (value) => {
    const r = await call('POST', '/api/agent/push', `@probe/clock text ${value}\n`, device);
    assert.deepEqual([r.status, r.text], [200, '{"applied":1}\n']);
  };
  const seq = async () => Number(/^\$(\d+)/.exec((await call('GET', '/api/atoms2')).text)[1]);
  await push('一');

  const link = await cutter(demo.port);
  t.after(() => link.close());
  const streams = [];
  let snapshots = 0;
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/stream2') streams.push(u.searchParams.get('since'));
    if (u.pathname === '/api/atoms2') snapshots++;
  });
  await page.goto(autoAt(link.base));
  const clock = '.view [data-addr="mac-t/probe/clock"]';
  await page.waitForFunction((s) => document.querySelector(s)?.textContent === '一', clock);
  await push('二'); // live over the stream
  await page.waitForFunction((s) => document.querySelector(s)?.textContent === '二', clock);
  const reached = await seq();

  link.drop();
  const tries = streams.length;
  // the page has noticed once it tries again (and is refused)
  for (const end = Date.now() + HANG_MS; streams.length === tries && Date.now() < end;) await new Promise((r) => setTimeout(r, 10));
  assert.ok(streams.length > tries, 'the page did not try to reconnect');
  await push('三'); // while the page is cut off
  const missed = await seq();
  link.restore();
  await page.waitForFunction((s) => document.querySelector(s)?.textContent === '三', clock);
  // every try after the cut asks from inside the log: what the page had, not the change it missed
  // (on a loaded machine the try made while cut off may connect only once the link is back)
  const resumed = streams.slice(tries).map(Number);
  assert.ok(resumed.length > 0 && resumed.every((s) => s >= reached && s < missed),
    `stream requests since=${streams.join(',')}; reached ${reached}, missed change at ${missed}`);
  assert.equal(snapshots, 1, 'the resumption took a new snapshot');

  await push('四'); // and later changes still arrive live
  await page.waitForFunction((s) => document.querySelector(s)?.textContent === '四', clock);
  assert.equal(snapshots, 1);
  await shot(page, 'demo-resumed.png');
});
