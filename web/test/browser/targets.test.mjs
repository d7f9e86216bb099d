// Every control a finger uses on the shipped screens is a target of at least 44×44 at phone
// sizes (390×844, 360×740 and landscape, touch), against real servers: one table of screens,
// each reached as a user reaches it, every control on it (scrolled into sight) probed.
// Screenshots go to ORVIK_WEB_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, writeFile, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { spawn } from 'node:child_process';
import { browser, shotsDir, watchErrors, startDemo, startOrvik, stop, smallTargets, REPO } from './lib.mjs';
import { hasTmux, tmuxServer } from './term_lib.mjs';
import { build } from '../../blocks.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const SIZES = [{ width: 390, height: 844 }, { width: 360, height: 740 }, { width: 844, height: 390 }];
const skip = !BIN ? 'ORVIK_BIN is not set' : !hasTmux() ? 'tmux is not installed' : false;
const FAKE_CLASH = BIN ? path.join(path.dirname(BIN), 'fake-clash') : '';
const shown = '.view .el-page:not([hidden])';

let demo;
let up; // orvik up with files, term and (when the stand-in is built) clash
let clash;
let srv;
let dir;
let b;

// The stand-in Clash controller on a free port: its address once it prints it.
async function startClash() {
  const proc = spawn(FAKE_CLASH, ['-addr', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const addr = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /(127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', () => reject(new Error(`fake-clash ended: ${out}`)));
  });
  return { proc, addr };
}

before(async () => {
  if (skip) return;
  dir = await mkdtemp(path.join(tmpdir(), 'orvik-targets-'));
  const share = path.join(dir, 'share');
  await mkdir(path.join(share, 'sub', 'deeper'), { recursive: true });
  await writeFile(path.join(share, 'sub', 'deeper', 'x.txt'), 'x\n');
  await writeFile(path.join(share, 'notes.txt'), 'y\n');
  srv = tmuxServer('orvik-t');
  if (existsSync(FAKE_CLASH)) clash = await startClash();
  const views = path.join(dir, 'views');
  await mkdir(views);
  await writeFile(path.join(views, '文件.txt'), await readFile(path.join(REPO, 'testdata/views/文件.txt'), 'utf8'));
  await writeFile(path.join(views, '终端.txt'), '#ui[终端]\n  #page[t]@term\n    #nav[终端]\n    #term[screen.*]\n');
  await writeFile(path.join(views, 'Clash.txt'), build({ title: '我的', theme: 'auto', blocks: [{ t: 'apps', id: 'a', apps: ['clash'] }] }).text);
  const sources = [`files:${share}`, 'term', ...(clash ? [`clash:http://${clash.addr}`] : [])];
  [demo, up, b] = await Promise.all([
    startDemo(BIN),
    startOrvik(BIN, ['up', '-name', 'mac', '-addr', '127.0.0.1:0', '-data', path.join(dir, 'data'), '-views', views, ...sources], dir, { ORVIK_TMUX_SOCKET: srv.sock }),
    browser(PHONE),
  ]);
});
after(async () => {
  await b?.close();
  await Promise.all([stop(demo), stop(up)]);
  clash?.proc.kill();
  srv?.kill();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const address = (server, view) => `${server.base}/?debug${view ? `&view=${encodeURIComponent(view)}` : ''}#token=${server.token}`;
const row = (page, name) => page.locator('.fb-body .fb-row', { has: page.locator('.fb-row-name', { hasText: name }) }).first();
const settled = (page) => page.waitForFunction(() => !document.querySelector('.view [class*="enter-"], .view [class*="leave-"]') &&
  document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity));

// Each screen: where it is, how a user gets there, and what of it to probe.
const SCREENS = [
  { name: 'automatic view', server: () => demo, open: (page) => page.waitForSelector(`${shown} .slot textarea`), root: '.view' },
  {
    name: 'generation panel', server: () => demo, root: 'body.sheet-open #head, body.sheet-open #panel',
    open: async (page) => {
      await page.waitForSelector(`${shown} .nav-more`);
      await page.tap(`${shown} .nav-more`);
      await page.waitForSelector('#tab-gen:not([hidden]) #gen-prompt');
    },
  },
  {
    name: 'terminal and its keys', server: () => up, view: '终端', root: '.view',
    open: (page) => page.waitForSelector('.term-dock .term-input'),
  },
  { name: 'files: a shared folder', server: () => up, view: '文件', root: '.view', open: (page) => page.waitForSelector('.fb .fb-row') },
  {
    name: 'files: a folder two levels down', server: () => up, view: '文件', root: '.view',
    open: async (page) => {
      await row(page, 'sub').tap();
      await row(page, 'deeper').tap();
      await page.waitForSelector('.fb-crumbs .fb-crumb >> text=sub');
    },
  },
  {
    name: 'files: searching', server: () => up, view: '文件', root: '.view',
    open: async (page) => {
      await page.waitForSelector('.fb .fb-row');
      await page.tap('.fb-search-input');
      await page.keyboard.type('x');
      await page.waitForSelector('.fb-search-cancel');
    },
  },
  {
    name: 'Clash and its modes', server: () => up, view: 'Clash', root: '.view', needs: () => clash,
    open: async (page) => {
      await page.tap(`${shown} .el-link`);
      await page.waitForSelector('.view .el-page[data-page="clash"]:not([hidden]) .slot-pick *');
    },
  },
  {
    name: 'Clash: a group\'s nodes', server: () => up, view: 'Clash', root: '.view', needs: () => clash,
    open: async (page) => {
      await page.tap(`${shown} .el-link`);
      await page.tap('.view .el-page[data-page="clash"]:not([hidden]) .el-item >> text=节点选择');
      await page.waitForSelector('.view .el-page[data-page="nodes"]:not([hidden]) .el-item.current');
    },
    // the current node carries one tick
    check: async (page) => assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.view .el-page[data-page="nodes"] .el-item')]
      .map((r) => [...r.querySelectorAll('*')].filter((e) => e.children.length === 0 && e.textContent === '✓').length +
        (getComputedStyle(r, '::after').content === '"✓"' ? 1 : 0))
      .filter((n) => n > 0)), [1]),
  },
];

for (const size of SIZES) for (const s of SCREENS) {
  const at = `${size.width}×${size.height}`;
  test(`targets of at least 44×44 at ${at}: ${s.name}`, { skip }, async (t) => {
    if (s.needs && !s.needs()) return t.skip(`${FAKE_CLASH} is not built`);
    const page = await b.ctx.newPage();
    t.after(() => page.close());
    await page.setViewportSize(size);
    await page.addInitScript(() => localStorage.removeItem('orvik-files')); // each files screen opens where a user starts
    const errors = watchErrors(page);
    await page.goto(address(s.server(), s.view));
    await s.open(page);
    await settled(page);
    await page.evaluate(() => document.fonts.ready);
    const dir = shotsDir();
    if (dir) await page.screenshot({ path: path.join(dir, `targets-${size.width}x${size.height}-${s.name.replace(/[^\p{L}\p{N}]+/gu, '-')}.png`) });
    assert.deepEqual(await smallTargets(page, s.root), []);
    await s.check?.(page);
    assert.deepEqual(errors, []);
  });
}
