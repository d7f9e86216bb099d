// The terminal on a phone (390×844, touch) in the mode the desktop app starts the agent in
// (KELVANE_TERM_STREAM=1: the Mac streams a pane only while a phone watches it), against a
// real `orvik up term` over a private tmux server: the pane shown is watched and let go when
// the page leaves, drawn and typed into as in the other mode. Screenshots go to ORVIK_WEB_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { browser, shotsDir, stop, watchErrors } from './lib.mjs';
import { hasTmux, tmuxServer, startTermUp } from './term_lib.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const VIEW = '终端';
const VIEW_TEXT = '#ui[终端]\n  #page[home]\n    #nav[首页]\n    #link[t] title=终端\n  #page[t]@term\n    #nav[终端] back=home\n    #term[screen.*]\n';
const skip = !BIN ? 'ORVIK_BIN is not set' : !hasTmux() ? 'tmux is not installed' : false;
const STREAM = { KELVANE_TERM_STREAM: '1' };

let srv;
let up;
let b;

before(async () => {
  if (skip) return;
  srv = tmuxServer('orvik-f');
  [up, b] = await Promise.all([startTermUp(BIN, srv.sock, { [VIEW]: VIEW_TEXT }, STREAM), browser(PHONE)]);
});
after(async () => {
  await b?.close();
  await stop(up);
  srv?.kill();
});

const shot = async (page, name) => {
  const dir = shotsDir();
  if (dir) await page.screenshot({ path: path.join(dir, `term-feed-${name}.png`) });
};

// The home page of the view, with every action posted recorded.
async function openHome(t) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  const acts = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/act') && r.method() === 'POST') acts.push(JSON.parse(r.postData()));
  });
  await page.goto(`${up.base}/?debug&view=${encodeURIComponent(VIEW)}#token=${up.token}`);
  await page.waitForSelector('.el-page[data-page="home"]:not([hidden]) .el-link');
  return { page, errors, acts };
}

const waitLine = (page, re) => page.waitForFunction((src) => {
  const r = new RegExp(src);
  return [...document.querySelectorAll('.el-page:not([hidden]) .term-line')].some((l) => r.test(l.textContent));
}, re.source, { timeout: 10000 });
const watches = (acts) => acts.filter((a) => a.addr === 'mac/term/watch').map((a) => a.arg);
const hasScreen = (page) => page.evaluate(() => [...window.orvikView.atoms.keys()].some((k) => k.startsWith('mac/term/screen.')));

test('the pane shown is watched, drawn and typed into with the Mac\'s input tickets, and let go when the page leaves', { skip }, async (t) => {
  const { page, errors, acts } = await openHome(t);
  assert.equal(await hasScreen(page), false, 'nobody watches yet: the Mac sends no screen');
  await page.tap('.el-link');
  await page.waitForSelector('.el-page[data-page="t"]:not([hidden]) .term .term-line');
  const [first] = watches(acts);
  assert.match(first, /^ring [a-z0-9]{16}$/, 'a watch that asks for ring slots');
  const key = first.slice(5);
  await waitLine(page, /^\$$/);
  await shot(page, 'watched');

  // typing: each line with the ticket the Mac published last, never one twice
  await page.tap('.term');
  await page.keyboard.type('echo hi-there');
  await page.keyboard.press('Enter');
  await page.keyboard.type('echo second');
  await page.keyboard.press('Enter');
  await waitLine(page, /^hi-there$/);
  await waitLine(page, /^second$/);
  const typed = acts.filter((a) => a.verb === 'type');
  assert.deepEqual(typed.map((a) => a.arg), ['echo hi-there\r', 'echo second\r']);
  for (const a of typed) assert.match(a.item ?? '', /^[0-9a-f]{32}\.[a-z0-9]{16}$/);
  assert.notEqual(typed[0].item.split('.')[0], typed[1].item.split('.')[0]);
  assert.equal(await page.isHidden('#toast') || !/没有送进终端/.test(await page.textContent('#toast')), true);
  // the cursor sits on the new prompt, at its end
  await page.waitForFunction(() => {
    const c = document.querySelector('.term-cursor');
    const lines = document.querySelectorAll('.el-page:not([hidden]) .term-line');
    return !c.hidden && lines[Number(c.style.getPropertyValue('--cl'))]?.textContent === '$' && c.style.getPropertyValue('--cc') === '2';
  });
  await shot(page, 'typed');

  // the page leaves: the lease goes, and with it the Mac's screen
  await page.tap('.el-page[data-page="t"] .nav-back');
  await page.waitForFunction(() => !document.querySelector('.el-page[data-page="home"]').hidden);
  await page.waitForFunction(() => ![...window.orvikView.atoms.keys()].some((k) => k.startsWith('mac/term/screen.')), null, { timeout: 10000 });
  assert.deepEqual(watches(acts).slice(-1), [`off ${key}`]);

  // and back: watched again, the lines drawn as they are now
  await page.tap('.el-link');
  await waitLine(page, /^second$/);
  assert.deepEqual(watches(acts).slice(-1), [`ring ${key}`]);
  assert.deepEqual(errors, []);
});

test('earlier history comes from the Mac as the user scrolls up, 200 lines at a time, keeping the line read in its place', { skip }, async (t) => {
  const hist = tmuxServer('hist');
  t.after(() => hist.kill());
  hist.tmux('send-keys', '-t', 'hist', 'seq 1 1000', 'Enter');
  for (let i = 0; i < 200 && !hist.tmux('capture-pane', '-p', '-t', 'hist').includes('1000'); i++) await new Promise((r) => setTimeout(r, 25));
  const hup = await startTermUp(BIN, hist.sock, { [VIEW]: VIEW_TEXT }, STREAM);
  t.after(() => stop(hup));
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  const acts = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/act') && r.method() === 'POST') acts.push(JSON.parse(r.postData()));
  });
  await page.goto(`${hup.base}/?debug&view=${encodeURIComponent(VIEW)}#token=${hup.token}`);
  await page.tap('.el-link');
  await waitLine(page, /^1000$/);
  // the user reads once the terminal opened at its cursor: laid out and scrolled to its end
  await page.waitForFunction(() => {
    const body = document.querySelector('.el-page:not([hidden]) .page-body');
    const grid = document.querySelector('.el-page:not([hidden]) .term-grid');
    const c = document.querySelector('.el-page:not([hidden]) .term-cursor');
    const b = body.getBoundingClientRect();
    const r = c.getBoundingClientRect();
    return !!grid.style.fontSize && !c.hidden && body.scrollTop > 0 && r.top >= b.top && r.bottom <= b.bottom;
  });
  const earlier = '.el-page:not([hidden]) .term-earlier';
  assert.equal(await page.textContent(earlier), '上滑或点这里载入更早的输出');
  // the lowest number drawn, and where its line sits once the page is at its top
  const lowest = () => page.evaluate(() => Math.min(...[...document.querySelectorAll('.el-page:not([hidden]) .term-line')]
    .map((l) => Number(l.textContent)).filter((n) => n > 0)));
  const top = () => page.evaluate(() => {
    const body = document.querySelector('.el-page:not([hidden]) .page-body');
    body.scrollTop = 0;
  });
  const lineTop = (n) => page.evaluate((n) => [...document.querySelectorAll('.el-page:not([hidden]) .term-line')]
    .find((l) => l.textContent === String(n)).getBoundingClientRect().top, n);
  let low = await lowest();
  assert.ok(low > 700, `only the last lines came with the screen: ${low}`);
  const first = Number(await page.evaluate(() => window.orvikView.atoms.get('mac/term/screen.0').attrs.first));
  await top();
  const at = await lineTop(low);
  await page.waitForFunction((n) => [...document.querySelectorAll('.el-page:not([hidden]) .term-line')].some((l) => l.textContent === String(n)), low - 1);
  assert.equal(await lowest(), Math.max(1, low - 200));
  assert.ok(Math.abs((await lineTop(low)) - at) <= 1, 'the line read stays where it was');
  await shot(page, 'earlier');
  // on up to the first line
  for (let i = 0; i < 10 && (await lowest()) > 1; i++) {
    low = await lowest();
    await top();
    await page.waitForFunction((n) => [...document.querySelectorAll('.el-page:not([hidden]) .term-line')].some((l) => l.textContent === String(n)), low - 1);
  }
  assert.equal(await lowest(), 1);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === '没有更早的输出了', earlier);
  assert.equal(await page.getAttribute(earlier, 'aria-disabled'), 'true');
  await top();
  await shot(page, 'earliest');
  const older = acts.filter((a) => a.addr === 'mac/term/watch' && a.arg.startsWith('older '));
  assert.equal(older.length, Math.ceil(first / 200), 'each load asked for once');
  assert.deepEqual(errors, []);
});
