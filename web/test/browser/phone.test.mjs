// The page as a person on a phone meets it (390×844, touch), against real relays started
// here: a fresh account pairing its first Mac, the panel within reach of every view, the
// calculator acting on the Mac it shows, long values, the back gesture, a lost connection,
// and what a reload costs. Screenshots of each state go to ORVIK_WEB_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import {
  browser, shotsDir, watchErrors, REPO, startDemo, startRelay, stop, request, cutter, meter, HANG_MS, smallTargets,
} from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const AUTO = '（自动：全部原子）';
const RELOAD_MAX_BYTES = 5000;
const skip = BIN ? false : 'ORVIK_BIN is not set';

let demo;
let b;

before(async () => {
  if (skip) return;
  [demo, b] = await Promise.all([startDemo(BIN), browser(PHONE)]);
});
after(async () => {
  await b?.close();
  await stop(demo);
});

const shot = async (page, name) => {
  const dir = shotsDir();
  if (dir) await page.screenshot({ path: path.join(dir, `phone-${name}.png`) });
};

async function newPage(t) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  return { page, errors };
}

// The page of a view, logged in with the demo's token.
const viewAt = (base, name) => `${base}/?view=${encodeURIComponent(name)}#token=${demo.token}`;
const shown = '.view .el-page:not([hidden])';

async function builtinViews() {
  const dir = path.join(REPO, 'views');
  const files = (await readdir(dir)).filter((f) => f.endsWith('.txt') && f !== 'CMakeLists.txt').sort();
  return Promise.all(files.map(async (f) => ({ name: f.slice(0, -4), text: await readFile(path.join(dir, f), 'utf8') })));
}

// Words of the atom stream and of the network that must not reach the screen raw.
const RAW_WORDS = /\b(?:idle|active|running|waiting|me|them|step|refused|failed|noop|Failed to fetch)\b/;
const visibleText = (page, sel) => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((e) => e.innerText).join('\n'), sel);

async function openSheet(page, via = `${shown} .nav-more`) {
  await page.tap(via);
  await page.waitForSelector('body.sheet-open #chooser');
}
async function closeSheet(page) {
  await page.tap('#done-btn');
  await page.waitForSelector('body:not(.sheet-open)');
}

// A device paired the way a user pairs a Mac; push(text) sends its atoms.
async function pairDevice(port, token, name, code) {
  if (!code) {
    const paired = await request(port, 'POST', '/api/pair', '', token);
    assert.equal(paired.status, 200, paired.text);
    code = JSON.parse(paired.text).code;
  }
  const reg = await request(port, 'POST', '/api/agent/register', JSON.stringify({ Code: code, Device: name }), '');
  assert.equal(reg.status, 200, reg.text);
  const device = JSON.parse(reg.text).token;
  return async (text) => {
    const r = await request(port, 'POST', '/api/agent/push', text, device);
    assert.equal(r.status, 200, r.text);
  };
}

test('a fresh account on a fresh relay: a skeleton while loading, the welcome, pairing the first Mac from the phone', { skip }, async (t) => {
  const relay = await startRelay(BIN);
  t.after(() => stop(relay));
  const link = await meter(relay.port);
  t.after(() => link.close());
  const { page, errors } = await newPage(t);
  await page.goto(`${link.base}/`);
  await page.waitForSelector('#login:not([hidden])');
  await shot(page, 'login');
  await page.fill('#login-user', 'xiaolin');
  await page.fill('#login-pass', 'a-long-pass-phrase');
  const release = link.hold('/api/atoms2'); // a slow snapshot
  await page.tap('#signup-btn');
  await page.waitForSelector('#app:not([hidden]) #skeleton:not([hidden])');
  assert.equal((await page.textContent('#skeleton')).trim(), '正在载入…');
  await shot(page, 'loading');
  // the panel is within reach while loading, too
  await openSheet(page, '#standin-more');
  assert.deepEqual(await smallTargets(page, 'body.sheet-open #head, body.sheet-open #panel'), []);
  await closeSheet(page);
  release();

  await page.waitForSelector('#welcome:not([hidden])');
  assert.equal(await page.textContent('#welcome h2'), '还没有接入 Mac');
  assert.equal(await page.$$eval('#welcome .steps li', (l) => l.length), 3);
  assert.deepEqual(await smallTargets(page, '#standin'), []);
  await shot(page, 'welcome');
  await page.tap('#welcome-pair');
  await page.waitForSelector('#welcome-code:not([hidden])');
  assert.match(await page.textContent('#welcome-code-head'), /^在要接入的 Mac 上运行（\d+ 分钟内有效，只能用一次）：$/);
  const cmds = await page.textContent('#welcome-cmds');
  const m = /^orvik pair (\S+) (\S+)\norvik agent <bundle id>…$/.exec(cmds);
  assert.ok(m, cmds);
  assert.equal(m[1], link.base);
  await shot(page, 'welcome-code');

  // the Mac runs the commands: the relay accepts the code, and its atoms replace the welcome
  const push = await pairDevice(relay.port, '', 'mac-new', m[2]);
  await push('@calc/display text 0\n@calc/7 press 7\n');
  await page.waitForSelector('.view [data-addr="mac-new/calc/display"]');
  assert.equal(await page.isHidden('#standin'), true);
  await page.waitForSelector(`${shown} .nav-more`);
  await shot(page, 'first-mac');
  assert.deepEqual(errors, []);
});

test('every built-in view keeps the panel reachable, in pick mode too, with touch-sized controls and no raw words', { skip }, async (t) => {
  const noBar = '#ui[无栏]\n  #page[p]@calc\n    #text[display]\n    #grid cols=4\n      #press[7]\n      #press[8]\n';
  const saved = await request(demo.port, 'POST', '/api/views', JSON.stringify({ name: '无栏', text: noBar }), demo.token);
  assert.equal(saved.status, 200, saved.text);
  const views = [...await builtinViews(), { name: '无栏' }];
  const { page, errors } = await newPage(t);
  const check = async (label) => {
    await page.waitForSelector(`${shown} .slot *`);
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await smallTargets(page, '.view'), [], `${label}: controls under 44×44`);
    const text = await visibleText(page, shown);
    assert.doesNotMatch(text, RAW_WORDS, label);
    await openSheet(page);
    await closeSheet(page);
  };
  for (const { name } of views) {
    await page.goto(viewAt(demo.base, name));
    await page.waitForFunction((n) => document.querySelector('#chooser').value === n, name);
    await check(name);
    await shot(page, `view-${name}`);
    // the page an item opens
    const row = page.locator(`${shown} button.el-item, ${shown} button.el-link`).first();
    if (await row.count()) {
      const from = await page.getAttribute(shown, 'data-page');
      await row.tap();
      await page.waitForFunction((f) => document.querySelector('.view .el-page:not([hidden]):not([class*="leave"])')?.dataset.page !== f, from);
      await page.waitForFunction(() => !document.querySelector('.view [class*="enter-"], .view [class*="leave-"]'));
      await check(`${name}, opened`);
      await shot(page, `view-${name}-opened`);
    }
  }

  // in pick mode "⋯" still opens the sheet; a reload keeps the bar-less view and its "⋯"
  await page.goto(viewAt(demo.base, '无栏'));
  await page.waitForSelector(`${shown} .page-float .nav-more`);
  await openSheet(page);
  await page.tap('[data-tab="map"]');
  await page.tap('#panel .switch');
  assert.equal(await page.isChecked('#pick-switch'), true);
  await closeSheet(page);
  await openSheet(page);
  assert.equal(await page.$$eval('.view .picked', (p) => p.length), 0);
  await page.tap('#panel .switch');
  await closeSheet(page);
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#chooser').value === '无栏');
  await openSheet(page);
  await closeSheet(page);
  assert.deepEqual(errors, []);
});

test('the sheet: a selected tab with content at first, touch-sized controls, a full-height editor whose gutter marks the problems', { skip }, async (t) => {
  const { page, errors } = await newPage(t);
  await page.goto(viewAt(demo.base, '计算器'));
  await page.waitForSelector(`${shown} [data-addr$="/calc/display"]`);
  await openSheet(page);
  // the selected tab's content may come a moment after the sheet
  await page.waitForFunction(() => {
    const tab = document.querySelector('#tabs [aria-selected="true"]');
    return tab && document.getElementById(`tab-${tab.dataset.tab}`)?.innerText.trim().length > 0;
  });
  const selected = await page.$eval('#tabs [aria-selected="true"]', (tab) => {
    const body = document.getElementById(`tab-${tab.dataset.tab}`);
    return { hidden: tab.hidden, bodyShown: !body.hidden, text: body.innerText.trim().length, height: body.getBoundingClientRect().height };
  });
  assert.equal(selected.hidden, false);
  assert.equal(selected.bodyShown, true);
  assert.ok(selected.text > 0 && selected.height > 44, JSON.stringify(selected));
  assert.deepEqual(await smallTargets(page, '#head, #panel'), []);
  await shot(page, 'sheet');
  // a press on the dimmed page above the sheet closes it
  await page.touchscreen.tap(195, 60);
  await page.waitForSelector('body:not(.sheet-open)');
  await openSheet(page);

  await page.tap('[data-tab="edit"]');
  const box = await page.$eval('.code-box', (e) => ({ h: e.getBoundingClientRect().height, font: getComputedStyle(document.getElementById('editor')).fontFamily }));
  assert.ok(box.h >= 300, `editor ${box.h} px high`);
  assert.match(box.font, /mono/i);
  // problems count lines from 1 within each section; the gutter counts the same way
  await page.fill('#editor', '#ui[x]\n  #page[p]\n    #bogus[x]\n    #text[mac-a/calc/display]\n=== components ===\nnonsense\n=== theme ===\ntheme x\n');
  await page.tap('#apply-btn');
  await page.waitForSelector('#problems button');
  const problems = await page.$$eval('#problems button', (bs) => bs.map((x) => x.textContent));
  assert.ok(problems.includes('ui 第 3 行：不认识 #bogus：既不是结构节点、7 种原子，也不是组件样表里的组件'), problems.join('\n'));
  assert.ok(problems.includes('components 第 1 行：看不懂这一行：nonsense'), problems.join('\n'));
  await page.waitForFunction(() => document.querySelectorAll('#gutter .bad').length === 2);
  assert.deepEqual(await page.$$eval('#gutter div', (d) => d.map((x) => `${x.textContent}${x.className ? '!' : ''}`)),
    ['1', '2', '3!', '4', '§', '1!', '§', '1', '2']);
  await page.tap('#problems button:has-text("components 第 1 行")');
  assert.equal(await page.$eval('#editor', (e) => e.value.slice(e.selectionStart, e.selectionEnd)), 'nonsense');
  assert.deepEqual(await smallTargets(page, '#panel'), []);
  await shot(page, 'sheet-editor');
  assert.deepEqual(errors, []);
});

test('the calculator keys all act on the Mac it shows; another Mac is chosen by name, and missing keys stay unavailable', { skip }, async (t) => {
  const { page, errors } = await newPage(t);
  const posted = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/act') posted.push(JSON.parse(r.postData()).addr);
  });
  const display = async (device) => {
    const atoms = (await request(demo.port, 'GET', '/api/atoms', undefined, demo.token)).text;
    return new RegExp(`^@${device}/calc/display text (.*)$`, 'm').exec(atoms)?.[1];
  };
  await page.goto(viewAt(demo.base, '计算器'));
  await page.waitForSelector(`${shown} [data-addr="mac-a/calc/display"]`);
  assert.equal(await page.textContent(`${shown} .nav-device .device-name`), 'mac-a');
  await page.tap(`${shown} button[data-addr="mac-a/calc/7"]`);
  await page.waitForFunction(() => document.querySelector('.view [data-addr="mac-a/calc/display"]')?.getAttribute('aria-label') === '7');
  // the clear key is now "C" on mac-a; it must not bind to mac-b's "AC"
  const before = await display('mac-b');
  await page.evaluate(() => {
    window.toasts = [];
    new MutationObserver(() => window.toasts.push(document.getElementById('toast').textContent))
      .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
  });
  await page.tap(`${shown} button[data-addr="mac-a/calc/C"]`);
  await page.waitForFunction(() => document.querySelector('.view [data-addr="mac-a/calc/display"]')?.getAttribute('aria-label') === '0');
  await page.waitForFunction(() => !document.querySelector('.view .pending'));
  assert.deepEqual(await page.evaluate(() => window.toasts.filter((x) => x.startsWith('没有变化'))), []);
  // every key, by place: each goes to mac-a
  const keys = await page.$$(`${shown} .el-grid button`);
  assert.equal(keys.length, 16);
  for (let i = 1; i <= keys.length; i++) {
    await page.tap(`${shown} .el-grid > .slot:nth-child(${i}) button`);
    await page.waitForFunction(() => !document.querySelector('.view .pending'));
  }
  assert.equal(posted.length, 18, posted.join(' '));
  assert.ok(posted.every((a) => a.startsWith('mac-a/calc/')), posted.join(' '));
  assert.equal(await display('mac-b'), before, 'mac-b was left alone');
  await shot(page, 'calc-mac-a');

  // mac-b by name: every key is mac-b's now
  await page.tap(`${shown} .nav-device`);
  await page.tap('.action-sheet .sheet-row:has-text("mac-b")');
  await page.waitForFunction(() => document.querySelector('.view .nav-device .device-name')?.textContent === 'mac-b');
  posted.length = 0;
  await page.tap(`${shown} .el-grid button:has-text("9")`);
  await page.waitForFunction(() => document.querySelector('.view [data-addr="mac-b/calc/display"]')?.textContent.endsWith('9'));
  assert.deepEqual(posted, ['mac-b/calc/9']);

  // a Mac whose calculator lacks keys: those show unavailable, none is bound elsewhere
  const push = await pairDevice(demo.port, demo.token, 'mac-c');
  await push('@calc/display text 5\n@calc/7 press 7\n');
  await page.tap(`${shown} .nav-device`);
  await page.tap('.action-sheet .sheet-row:has-text("mac-c")');
  await page.waitForSelector(`${shown} [data-addr="mac-c/calc/display"]`);
  assert.deepEqual(await page.$$eval(`${shown} button[data-addr]`, (bs) => bs.map((x) => x.dataset.addr)), ['mac-c/calc/7']);
  assert.equal(await page.textContent(`${shown} .missing`), 'AC 暂时不可用');
  await shot(page, 'calc-mac-c');
  assert.deepEqual(errors, []);
});

test('a twelve-digit display fits its screen; nothing scrolls sideways', { skip }, async (t) => {
  const { page, errors } = await newPage(t);
  await page.goto(viewAt(demo.base, '计算器'));
  const d = `${shown} [data-addr="mac-a/calc/display"]`;
  await page.waitForSelector(d);
  // A locator, not a handle: the view may draw the key again before the tap.
  const clear = page.locator(`${shown} button[data-addr="mac-a/calc/C"]`);
  if (await clear.count()) await clear.tap();
  await page.waitForFunction((s) => document.querySelector(s)?.getAttribute('aria-label') === '0', d);
  for (const k of '123456789012') {
    await page.tap(`${shown} button[data-addr="mac-a/calc/${k}"]`);
    await page.waitForFunction(() => !document.querySelector('.view .pending'));
  }
  await page.waitForFunction((s) => document.querySelector(s)?.getAttribute('aria-label') === '123456789012', d);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const fit = await page.$eval(d, (e) => {
    const r = e.getBoundingClientRect();
    const digits = [...e.querySelectorAll('.roll-digit')].map((x) => x.getBoundingClientRect());
    return {
      left: r.left, right: r.right, width: innerWidth,
      inside: digits.every((x) => x.left >= 0 && x.right <= innerWidth),
      size: parseFloat(getComputedStyle(e).fontSize),
      sideways: [document.scrollingElement, ...document.querySelectorAll('.view .page-body')].filter((x) => x.scrollWidth > x.clientWidth).length,
    };
  });
  assert.ok(fit.inside && fit.left >= 0 && fit.right <= fit.width, JSON.stringify(fit));
  assert.ok(fit.size < 64, `the display kept its ${fit.size} px`);
  assert.equal(fit.sideways, 0);
  await shot(page, 'calc-twelve-digits');
  assert.deepEqual(errors, []);
});

// A touch that starts at the left edge and moves right; `during` runs before it lifts.
async function edgeSwipe(page, during) {
  const cdp = await page.context().newCDPSession(page);
  const at = (x) => [{ x, y: 420, id: 1 }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(6) });
  for (let x = 30; x <= 210; x += 30) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(x) });
  if (during) await during();
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

test('an edge swipe goes back one page, once, also when the browser goes back during it', { skip }, async (t) => {
  const three = '#ui[三层]\n  #page[a]\n    #nav[第一层]\n    #link[b]\n  #page[b]\n    #nav[第二层] back=a\n    #link[c]\n' +
    '  #page[c]\n    #nav[第三层] back=b\n    #text[mac-a/calc/display]\n';
  const saved = await request(demo.port, 'POST', '/api/views', JSON.stringify({ name: '三层', text: three }), demo.token);
  assert.equal(saved.status, 200, saved.text);
  const { page, errors } = await newPage(t); // a fresh tab: nothing of ours behind the first page
  const current = () => page.evaluate(() => [document.querySelector('.view .el-page:not([hidden]):not([class*="leave"])')?.dataset.page, history.state?.orvik ?? null]);
  const settled = () => page.waitForFunction(() => !document.querySelector('.view [class*="enter-"], .view [class*="leave-"]'));
  await page.goto(viewAt(demo.base, '三层'));
  await page.waitForSelector('.view .el-page[data-page="a"]:not([hidden])');
  await page.evaluate(() => {
    window.claimed = 0;
    document.addEventListener('touchmove', (e) => (window.claimed += e.defaultPrevented ? 1 : 0));
  });
  for (const p of ['b', 'c']) {
    await page.tap(`${shown} .el-link`);
    await page.waitForSelector(`.view .el-page[data-page="${p}"]:not([hidden])`);
    await settled();
  }
  assert.deepEqual(await current(), ['c', 'c']);

  await edgeSwipe(page);
  await settled();
  assert.deepEqual(await current(), ['b', 'b']);
  assert.ok(await page.evaluate(() => window.claimed) > 0, 'the page did not take the gesture from the browser');
  await shot(page, 'swiped-back');

  // the browser went back by itself during the gesture: the page does not go back again
  await edgeSwipe(page, () => page.evaluate(() => new Promise((done) => {
    addEventListener('popstate', done, { once: true });
    history.back();
  })));
  await page.waitForSelector('.view .el-page[data-page="a"]:not([hidden])');
  await settled();
  assert.deepEqual(await current(), ['a', null]);

  // on the first page a swipe leaves the page where it is
  await edgeSwipe(page);
  await page.waitForTimeout(300);
  assert.equal(new URL(page.url()).origin, demo.base);
  assert.deepEqual(await current(), ['a', null]);
  assert.deepEqual(errors, []);
});

// Whether the page's worker keeps every file the page loaded.
async function keptAll() {
  if (!navigator.serviceWorker.controller) return false;
  const kept = new Set((await (await caches.open('orvik-page')).keys()).map((r) => r.url));
  const files = performance.getEntriesByType('resource').map((e) => e.name)
    .filter((u) => new URL(u).origin === location.origin && /\.(?:mjs|css|svg|webmanifest)$/.test(new URL(u).pathname));
  return kept.has(new URL('./', location.href).href) && files.every((u) => kept.has(u));
}

// Waits until keptAll holds. It answers with a promise, which waitForFunction would take for
// a truthy answer at once: each answer is awaited here.
async function untilKept(page) {
  const end = Date.now() + HANG_MS;
  while (!(await page.evaluate(keptAll))) {
    assert.ok(Date.now() < end, 'the worker did not keep every file of the page');
    await page.waitForTimeout(50);
  }
}

test('a lost connection shows the quiet indicator and clears it; a reload while the relay is unreachable still opens', { skip }, async (t) => {
  const link = await cutter(demo.port);
  t.after(() => link.close());
  const { page } = await newPage(t);
  await page.goto(viewAt(link.base, AUTO));
  await page.waitForSelector('.view [data-addr="mac-a/calc/display"]');
  assert.equal(await page.isHidden('#conn'), true);

  link.drop();
  await page.waitForSelector('#conn:not([hidden])');
  assert.equal((await page.textContent('#conn')).trim(), '连接中');
  await shot(page, 'connecting');
  link.restore();
  await page.waitForSelector('#conn', { state: 'hidden' });

  // the page's files are kept by its worker: offline, a reload shows the page connecting
  await untilKept(page);
  link.drop();
  await page.reload();
  await page.waitForSelector('#app:not([hidden])');
  await page.waitForSelector('#conn:not([hidden])');
  assert.equal(await page.isVisible('#skeleton'), true);
  await shot(page, 'offline-reload');
  link.restore();
  await page.waitForSelector('.view [data-addr="mac-a/calc/display"]');
  await page.waitForSelector('#conn', { state: 'hidden' });
});

test('the page goes out gzipped, and a reload of the unchanged page costs under 5 KB', { skip }, async (t) => {
  const link = await meter(demo.port);
  t.after(() => link.close());
  const { page, errors } = await newPage(t);
  const files = (log) => log.filter((e) => !e.path.startsWith('/api/'));
  await page.goto(viewAt(link.base, AUTO));
  await page.waitForSelector('.view [data-addr="mac-a/calc/display"]');
  await untilKept(page);
  const cold = files(link.log);
  const app = cold.find((e) => e.path === '/app.mjs');
  assert.ok(app && app.bytes < (await stat(path.join(REPO, 'web/app.mjs'))).size / 2, JSON.stringify(app));

  link.log.length = 0;
  await page.reload();
  await page.waitForSelector('.view [data-addr="mac-a/calc/display"]');
  await page.waitForTimeout(500); // whatever else the reload asks for
  const warm = files(link.log);
  const bytes = warm.reduce((n, e) => n + e.bytes, 0);
  const summary = warm.map((e) => `${e.path} ${e.status} ${e.bytes}`).join('\n');
  assert.ok(warm.some((e) => e.path === '/' && e.status === 304), summary);
  assert.ok(warm.filter((e) => e.path.endsWith('.mjs')).every((e) => e.status === 304), summary);
  assert.ok(bytes < RELOAD_MAX_BYTES, `a reload moved ${bytes} bytes:\n${summary}`);
  assert.deepEqual(errors, []);
});
