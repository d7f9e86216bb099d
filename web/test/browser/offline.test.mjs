// A returning user whose Mac is off, on a phone (390×844, touch), against a real relay that
// restarts meanwhile (so it holds no atoms of the Mac, only its pairing): the page says the
// Mac is paired and offline, since when, and how to bring it back, in the automatic view and
// in a chosen one, and gives way to the Mac's App as soon as it is back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { browser, shotsDir, watchErrors, startRelay, restartRelay, stop, request } from './lib.mjs';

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

// An account with one paired Mac: {token, code}; the Mac's push(text) sends its atoms.
async function account(relay) {
  const r = await request(relay.port, 'POST', '/api/signup', JSON.stringify({ user: 'lin', pass: 'a-long-pass-phrase' }));
  assert.equal(r.status, 200, r.text);
  const token = JSON.parse(r.text).token;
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
