// A returning user whose Mac is off, on a phone (390×844, touch), against a real relay that
// restarts meanwhile (so it holds no atoms of the Mac, only its pairing): the page says the
// Mac is paired and offline, since when, and how to bring it back, in the automatic view and
// in a chosen one, and gives way to the Mac's App as soon as it is back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdtemp, mkdir, writeFile, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { execFileSync, spawn } from 'node:child_process';
import { browser, shotsDir, watchErrors, startRelay, restartRelay, stop, request, REPO } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const skip = BIN ? false : 'ORVIK_BIN is not set';

let b;
before(async () => {
  if (!skip) b = await browser(PHONE);
});
after(() => b?.close());

const shot = async (page, name) => {
  const dir = shotsDir();
  if (dir) await page.screenshot({ path: path.join(dir, `offline-${name}.png`) });
};

async function signUp(relay) {
  const r = await request(relay.port, 'POST', '/api/signup', JSON.stringify({ user: 'lin', pass: 'a-long-pass-phrase' }));
  assert.equal(r.status, 200, r.text);
  return JSON.parse(r.text).token;
}

// An account with one paired Mac: {token, code}; the Mac's push(text) sends its atoms.
async function account(relay) {
  const token = await signUp(relay);
  const paired = await request(relay.port, 'POST', '/api/pair', '', token);
  const reg = await request(relay.port, 'POST', '/api/agent/register', JSON.stringify({ Code: JSON.parse(paired.text).code, Device: 'mac' }), '');
  assert.equal(reg.status, 200, reg.text);
  const device = JSON.parse(reg.text).token;
  const push = async (text) => {
    const p = await request(relay.port, 'POST', '/api/agent/push', text, device);
    assert.equal(p.status, 200, p.text);
  };
  return { token, push };
}

test('after a relay restart, a paired Mac that is off is told as paired and offline, with since when and how to bring it back', { skip }, async (t) => {
  const relay = await startRelay(BIN);
  t.after(() => stop(relay));
  const { token, push } = await account(relay);
  await push('@calc/display text 42\n');
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  await page.goto(`${relay.base}/#token=${token}`);
  await page.waitForSelector('.view [data-addr="mac/calc/display"]');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('orvik-seen') || '{}').mac > 0);

  // the server restarts while the Mac is off: the page reconnects to a relay without its atoms
  await restartRelay(relay);
  await page.waitForSelector('#offline:not([hidden])', { timeout: 20000 });
  assert.equal(await page.isHidden('#welcome'), true, 'not told to add a Mac it has');
  assert.equal(await page.textContent('#offline-title'), 'mac 不在线');
  assert.match(await page.textContent('#offline-text'), /^这台 Mac「mac」已经配对好了，只是现在没有连上中继，上次在线是(刚才|今天 \d\d:\d\d)。$/);
  assert.match(await page.innerText('#offline'), /打开 Kelvane/);
  await shot(page, 'after-restart');

  // a fresh load tells the same, and so does a chosen view of the Mac
  const saved = await request(relay.port, 'POST', '/api/views', JSON.stringify({ name: '计算', text: '#ui[计算]\n  #page[p]@calc\n    #nav[计算]\n    #text[display]\n' }), token);
  assert.equal(saved.status, 200, saved.text);
  await page.goto(`${relay.base}/?view=${encodeURIComponent('计算')}`);
  await page.waitForSelector('#offline:not([hidden])');
  assert.equal(await page.textContent('#offline-title'), 'mac 不在线');
  await shot(page, 'chosen-view');

  // the Mac is back: its App replaces the note
  await push('@calc/display text 42\n');
  await page.waitForSelector('.view [data-addr="mac/calc/display"]');
  assert.equal(await page.isHidden('#standin'), true);
  assert.deepEqual(errors, []);
});

test('a Mac whose agent stops while its files are open: opening a folder says it is offline at once, not after the fetch wait', { skip }, async (t) => {
  const relay = await startRelay(BIN);
  t.after(() => stop(relay));
  const token = await signUp(relay);
  const home = await mkdtemp(path.join(tmpdir(), 'orvik-offline-mac-'));
  t.after(() => rm(home, { recursive: true, force: true }));
  const share = path.join(home, 'share');
  await mkdir(path.join(share, 'sub'), { recursive: true });
  await writeFile(path.join(share, 'sub', 'inside.txt'), 'x\n');
  await writeFile(path.join(share, 'top.txt'), 'y\n');
  // the Mac pairs and runs its agent as a user does
  const code = JSON.parse((await request(relay.port, 'POST', '/api/pair', '', token)).text).code;
  const env = { ...process.env, ORVIK_HOME: home, HOME: home };
  execFileSync(BIN, ['pair', relay.base, code, '--name', 'mac'], { env, stdio: 'ignore' });
  const agent = spawn(BIN, ['agent', `files:${share}`], { env, stdio: 'ignore' });
  t.after(() => agent.exitCode === null && agent.kill('SIGKILL'));
  const view = await readFile(path.join(REPO, 'testdata/views/文件.txt'), 'utf8');
  assert.equal((await request(relay.port, 'POST', '/api/views', JSON.stringify({ name: '文件', text: view }), token)).status, 200);

  const page = await b.ctx.newPage();
  t.after(() => page.close());
  await page.goto(`${relay.base}/?view=${encodeURIComponent('文件')}#token=${token}`);
  await page.waitForSelector('.fb .fb-row', { timeout: 20000 });
  const gone = new Promise((r) => agent.once('exit', r));
  agent.kill('SIGKILL');
  await gone;
  const folder = page.locator('.fb-body .fb-row', { has: page.locator('.fb-row-name', { hasText: 'sub' }) }).first();
  const t0 = Date.now();
  await folder.tap();
  await page.waitForFunction(() => /mac 现在连不上|mac 不在线/.test(document.querySelector('.fb')?.innerText ?? ''), null, { timeout: 12000 });
  const took = Date.now() - t0;
  assert.ok(took < 8000, `told after ${took} ms`);
  assert.doesNotMatch(await page.innerText('.fb'), /没有在时限内回答/);
  // what is shown is the Mac's last state, and the page says over it that the Mac is offline
  await page.waitForSelector('#away:not([hidden])');
  assert.equal(await page.textContent('#away'), 'mac 不在线');
  await page.waitForFunction(() => document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity));
  await shot(page, 'files');
  // back: the note goes
  const again = spawn(BIN, ['agent', `files:${share}`], { env, stdio: 'ignore' });
  t.after(() => again.exitCode === null && again.kill('SIGKILL'));
  await page.waitForSelector('#away', { state: 'hidden', timeout: 20000 });
});
