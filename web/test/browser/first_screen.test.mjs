// The first screen of a new relay user on a phone (390×844, touch) whose Mac shares a folder
// and its terminal as the desktop app starts the agent (files and term sources, the live
// terminal feed on), against a real relay and agent: without any view set up, the files
// browser and the terminal are one tap away, and every row that looks tappable leads
// somewhere. Screenshots go to ORVIK_WEB_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { execFileSync, spawn } from 'node:child_process';
import { browser, shotsDir, watchErrors, startRelay, stop, request } from './lib.mjs';
import { hasTmux, tmuxServer } from './term_lib.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const skip = !BIN ? 'ORVIK_BIN is not set' : !hasTmux() ? 'tmux is not installed' : false;
const home = '.view .el-page[data-page="all"]:not([hidden])';

let relay;
let token;
let agent;
let srv;
let dir;
let b;

before(async () => {
  if (skip) return;
  dir = await mkdtemp(path.join(tmpdir(), 'orvik-first-'));
  const share = path.join(dir, 'share');
  await mkdir(path.join(share, 'sub'), { recursive: true });
  await writeFile(path.join(share, 'notes.txt'), '第一行\n');
  await writeFile(path.join(share, 'sub', 'inside.txt'), 'x\n');
  srv = tmuxServer('work');
  [relay, b] = await Promise.all([startRelay(BIN), browser(PHONE)]);
  const r = await request(relay.port, 'POST', '/api/signup', JSON.stringify({ user: 'xiaolin', pass: 'a-long-pass-phrase' }));
  token = JSON.parse(r.text).token;
  const code = JSON.parse((await request(relay.port, 'POST', '/api/pair', '', token)).text).code;
  const env = { ...process.env, ORVIK_HOME: dir, HOME: dir, ORVIK_TMUX_SOCKET: srv.sock, KELVANE_TERM_STREAM: '1' };
  execFileSync(BIN, ['pair', relay.base, code, '--name', 'mac'], { env, stdio: 'ignore' });
  agent = spawn(BIN, ['agent', `files:${share}`, 'term'], { env, stdio: 'ignore' });
});
after(async () => {
  await b?.close();
  if (agent && agent.exitCode === null) {
    const gone = new Promise((r) => agent.once('exit', r));
    agent.kill();
    await gone;
  }
  await stop(relay);
  srv?.kill();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const shot = async (page, name) => {
  const d = shotsDir();
  if (!d) return;
  await page.waitForFunction(() => document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity));
  await page.screenshot({ path: path.join(d, `first-${name}.png`) });
};
const shownPage = (page) => page.evaluate(() => document.querySelector('.view .el-page:not([hidden]):not([class*="leave"])')?.dataset.page);

test('a new user\'s first screen leads to the shared folder and the terminal, and every row that looks tappable does something', { skip }, async (t) => {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  const acts = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/act') && r.method() === 'POST') acts.push(JSON.parse(r.postData()));
  });
  await page.goto(`${relay.base}/?debug#token=${token}`);
  await page.waitForSelector(`${home} .el-link >> text=浏览文件`, { timeout: 20000 });
  await page.waitForSelector(`${home} .el-link >> text=打开终端`);
  await page.waitForSelector(`${home} button.el-item`);
  // no terminal atom shows raw
  const text = await page.innerText(home);
  for (const raw of ['watch', 'size.', 'screen.', '暂无内容', '80x24']) assert.ok(!text.includes(raw), `${raw} in:\n${text}`);
  await shot(page, 'home');

  // each row: a page opens, or the Mac is asked to act
  const rows = await page.$$eval(`${home} button.el-item, ${home} button.el-link`, (bs) => bs.map((b, i) => [i, b.innerText.trim()]));
  assert.ok(rows.length >= 3, JSON.stringify(rows));
  for (const [i, label] of rows) {
    const before = acts.length;
    await page.locator(`${home} button.el-item, ${home} button.el-link`).nth(i).tap();
    let to = await shownPage(page);
    for (const until = Date.now() + 5000; to === 'all' && acts.length === before && Date.now() < until; to = await shownPage(page)) {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    }
    assert.ok(to !== 'all' || acts.length > before, `the row 「${label}」 did nothing`);
    if (to === 'files') {
      await page.waitForSelector('.fb .fb-row >> text=notes.txt');
      await shot(page, 'files');
    } else if (to !== 'all') {
      // the terminal page: watched and drawn
      await page.waitForSelector(`.view .el-page[data-page="${to}"] .term .term-line`, { timeout: 10000 });
      await shot(page, 'term');
    }
    if (to !== 'all') {
      await page.goBack();
      await page.waitForSelector(home);
      await page.waitForFunction(() => !document.querySelector('.view [class*="enter-"], .view [class*="leave-"]'));
    }
  }
  assert.ok(acts.some((a) => a.addr === 'mac/term/panes' && a.verb === 'open'), 'a pane row opens the pane');
  assert.deepEqual(errors, []);
});
