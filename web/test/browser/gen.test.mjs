// The generation panel against `orvik demo` whose model is a fake one on loopback: a sentence
// gives capsules, a round streams a program that is drawn and reported, a dragged capsule
// changes the view and locks its parameter, and the result is saved as a view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { browser, shotsDir, watchErrors, startDemo, stop, request } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
const skip = BIN ? false : 'ORVIK_BIN is not set';
const PROGRAM = ['root = Home(null, [s])\n', 's = Sessions(null, null, "cards", "会话", 2)\n', 'theme = Theme("dark", null, 12)'];

let model;
const seen = [];
const answers = []; // the next answers, as lists of text pieces; then PROGRAM
let demo;
let b;

// A model in the messages format: thinking, then the program line by line.
function fakeModel() {
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      seen.push({ url: req.url, headers: req.headers, body: JSON.parse(body) });
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ delta: { thinking: '想一想' } })}\n\n`);
      for (const piece of answers.shift() || PROGRAM) {
        await new Promise((r) => setTimeout(r, 60));
        res.write(`data: ${JSON.stringify({ type: 'content_block_delta', delta: { type: 'text_delta', text: piece } })}\n\n`);
      }
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

before(async () => {
  if (skip) return;
  model = await fakeModel();
  demo = await startDemo(BIN, {
    ORVIK_GEN_BASE: `http://127.0.0.1:${model.address().port}`, ORVIK_GEN_KEY: 'test-key', ORVIK_GEN_MODEL: 'fake-model',
  });
  b = await browser(PHONE);
});
after(async () => {
  await b?.close();
  await stop(demo);
  model?.close();
});

// A new page on the demo, shown, closed when the test ends.
async function openPage(t) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  await page.goto(demo.url);
  await page.waitForSelector('#app:not([hidden])');
  return { page, errors };
}

async function openGen(page) {
  if (!(await page.evaluate(() => document.body.classList.contains('sheet-open')))) {
    await page.click('.view .el-page:not([hidden]) .nav-more');
    await page.waitForSelector('body.sheet-open');
  }
  await page.click('#tabs button[data-tab="gen"]');
  await page.waitForSelector('#tab-gen:not([hidden]) #gen-prompt');
}

test('a sentence becomes a generated view, tuned by a capsule and saved', { skip }, async (t) => {
  const { page, errors } = await openPage(t);
  await openGen(page);

  await page.click('#gen-prompt');
  await page.keyboard.type('会话排成两列卡片，深色，圆角 12px ');
  await page.waitForFunction(() => document.querySelectorAll('#gen-prompt .cap').length === 3);
  assert.deepEqual(await page.$$eval('#gen-prompt .cap', (c) => c.map((x) => x.dataset.text)), ['两列卡片', '深色', '12px']);

  await page.click('#gen-send');
  await page.waitForFunction(() => /^第 1 轮/.test(document.getElementById('gen-status').textContent));
  const status = await page.textContent('#gen-status');
  assert.match(status, /（fake-model/);
  assert.match(status, /新 root s theme|新 [a-z ]+/);
  assert.equal(seen.length, 1);
  assert.equal(seen[0].url, '/v1/messages');
  assert.match(seen[0].body.messages[0].content, /【要求】会话排成两列卡片，深色，圆角 12px/);
  const editor = await page.inputValue('#editor');
  assert.match(editor, /^\/\/\| s = Sessions\(null, null, "cards", "会话", 2\)$/m);
  assert.match(editor, /#tiles\[/);
  await page.waitForSelector('.view .el-page:not([hidden]) [data-line]');
  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'gen-round.png') });

  // the round replaced the sentence by the program's description; drag its radius capsule
  await openGen(page);
  await page.waitForFunction(() => [...document.querySelectorAll('#gen-prompt .cap')].some((c) => c.dataset.text === '12px'));
  const cap = await page.$('#gen-prompt .cap-num');
  const box = await cap.boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + 5, y);
  await page.mouse.down();
  for (let dx = 2; dx <= 10; dx += 2) await page.mouse.move(box.x + 5 + dx, y);
  await page.mouse.up();
  assert.equal(await page.$eval('#gen-prompt .cap-num', (c) => c.dataset.text), '14px');
  assert.ok(await page.$eval('#gen-prompt .cap-num', (c) => c.classList.contains('locked')));
  const tuned = await page.inputValue('#editor');
  assert.match(tuned, /^\/\/! 锁定 theme\.radius$/m);
  assert.match(tuned, /^\/\/\| theme = Theme\("dark", null, 14\)$/m);
  assert.match(tuned, /radius=14/);
  assert.match(await page.textContent('#gen-status'), /锁定 14px：直接改程序重拼（\d+ ms，不问模型）；下一轮模型不会改它/);

  if (shotsDir()) await page.screenshot({ path: path.join(shotsDir(), 'gen-tuned.png') });
  await page.fill('#gen-name', '生成的');
  await page.click('.gen-save-btn');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已保存 生成的');
  const views = await request(demo.port, 'GET', '/api/views', undefined, demo.token);
  assert.equal(JSON.parse(views.text)['生成的'], tuned);
  assert.deepEqual(errors, []);
});

test('a round that writes no statement is retried with the reason, merges a changed block and can be undone', { skip }, async (t) => {
  const { page, errors } = await openPage(t);
  const saved = JSON.parse((await request(demo.port, 'GET', '/api/views', undefined, demo.token)).text)['生成的'];
  assert.ok(saved, 'the view saved by the test before');
  await page.waitForFunction((text) => document.getElementById('editor').value === text, saved);
  await openGen(page);
  await page.waitForFunction(() => document.querySelectorAll('#gen-prompt .cap').length === 3);
  await page.evaluate(() => {
    const box = document.getElementById('gen-prompt');
    box.textContent = '只留 Claude 的会话';
    box.dispatchEvent(new Event('input'));
  });
  const before = seen.length;
  answers.push(['好的，下面是程序：\n'], ['s = Sessions(["claude"], null, "cards", "会话", 2)\n']);
  await page.click('#gen-send');
  await page.waitForFunction(() => /^第 1 轮/.test(document.getElementById('gen-status').textContent));
  assert.equal(seen.length, before + 2);
  const retry = seen[before + 1].body.messages[0].content;
  assert.match(retry, /【锁定】theme\.radius\n/);
  assert.match(retry, /【上一次的回答有问题，改掉】看不懂：好的，下面是程序：。照签名一行一条写/);
  assert.match(await page.textContent('#gen-status'), /（fake-model.*）：改 s。/);
  const merged = await page.inputValue('#editor');
  assert.match(merged, /^\/\/\| s = Sessions\(\["claude"\], null, "cards", "会话", 2\)$/m);
  assert.match(merged, /^\/\/\| theme = Theme\("dark", null, 14\)$/m, 'the other statements stay');
  // a sideways drag on the theme chip steps one theme per 16 px
  await openGen(page);
  const chip = await page.$('.gen-row[data-name="theme"] .gen-chip');
  await chip.scrollIntoViewIfNeeded();
  const cb = await chip.boundingBox();
  const cy = cb.y + cb.height / 2;
  await page.mouse.move(cb.x + 10, cy);
  await page.mouse.down();
  for (let dx = 4; dx <= 40; dx += 4) await page.mouse.move(cb.x + 10 + dx, cy);
  await page.mouse.up();
  assert.match(await page.inputValue('#editor'), /^\/\/\| theme = Theme\("Catppuccin Mocha", null, 14\)$/m);
  assert.match(await page.textContent('#gen-status'), /^手改 theme：主题 → Catppuccin Mocha（不问模型，\d+ ms）$/);
  await page.click('.gen-undo');
  assert.equal(await page.inputValue('#editor'), saved);
  assert.equal(await page.textContent('#gen-status'), '换回这一轮之前的了');
  assert.deepEqual(errors, []);
});

test('a sentence that names a locked parameter with another value releases its lock for the round', { skip }, async (t) => {
  const { page, errors } = await openPage(t);
  await openGen(page);
  await page.waitForFunction(() => document.querySelectorAll('#gen-prompt .cap.locked').length === 1);
  await page.evaluate(() => {
    const box = document.getElementById('gen-prompt');
    box.textContent = '圆角 20px，深色';
    box.dispatchEvent(new Event('blur'));
  });
  await page.waitForFunction(() => document.querySelectorAll('#gen-prompt .cap').length === 2);
  const before = seen.length;
  answers.push(['theme = Theme("dark", null, 20)\n']);
  await page.click('#gen-send');
  await page.waitForFunction(() => /^第 1 轮/.test(document.getElementById('gen-status').textContent));
  assert.equal(seen.length, before + 1);
  assert.doesNotMatch(seen[before].body.messages[0].content, /【锁定】/);
  assert.match(await page.textContent('#gen-status'), /改 theme；这句话里提到了 theme\.radius，这一轮放开了。/);
  assert.match(await page.inputValue('#editor'), /^\/\/\| theme = Theme\("dark", null, 20\)$/m);
  assert.doesNotMatch(await page.inputValue('#editor'), /^\/\/! 锁定/m);
  assert.deepEqual(errors, []);
});

test('X-RAY frames a block drawn as a slot round its contents and names what it binds', { skip }, async (t) => {
  const { page, errors } = await openPage(t);
  await openGen(page);
  await page.evaluate(() => {
    const box = document.getElementById('gen-prompt');
    box.textContent = '首页只放 agent 的会话列表';
    box.dispatchEvent(new Event('input'));
  });
  answers.push(['root = Home(null, [l])\n', 'l = List("agent/threads", "list")\n', 'theme = Theme("dark", null, 12)']);
  await page.click('#gen-send');
  await page.waitForFunction(() => /^第 1 轮/.test(document.getElementById('gen-status').textContent));
  // the block's only ui line is a slot, drawn as its contents
  const slot = '.view .el-page:not([hidden]) .slot[data-line]';
  await page.waitForFunction((sel) => {
    const s = document.querySelector(sel);
    return s && s.querySelector('.el-item') && !s.getBoundingClientRect().height;
  }, slot);
  await openGen(page);
  await page.click('.gen-xray-btn');
  // frames are drawn anew every animation frame: read one at once
  await page.waitForSelector('.gen-frame[data-name="l"]');
  const [got, want, tag] = await page.evaluate((sel) => {
    const f = document.querySelector('.gen-frame[data-name="l"]');
    const r = f.getBoundingClientRect();
    const boxes = [...document.querySelector(sel).children].map((c) => c.getBoundingClientRect()).filter((c) => c.height);
    const u = { l: Math.min(...boxes.map((c) => c.left)), t: Math.min(...boxes.map((c) => c.top)), r: Math.max(...boxes.map((c) => c.right)), b: Math.max(...boxes.map((c) => c.bottom)) };
    return [...[[r.left, r.top, r.right, r.bottom], [u.l - 4, u.t - 4, u.r + 4, u.b + 4]].map((a) => a.map(Math.round)), f.textContent];
  }, slot);
  assert.deepEqual(got, want);
  assert.match(tag, /^l · List {2}DIFF 新BIND agent\/threads$/);
  assert.deepEqual(errors, []);
});

// The sentence of the prompt box as read back (capsules as their text) and its capsules.
const sentence = (page) => page.$eval('#gen-prompt', (box) => ({
  text: [...box.childNodes].map((n) => (n.classList?.contains('cap') ? n.dataset.text : n.textContent.replaceAll('\u200b', ''))).join(''),
  caps: [...box.querySelectorAll('.cap')].map((c) => c.dataset.text),
}));

test('Backspace turns a capsule back into text and an input method composes without capsules', { skip }, async (t) => {
  const { page, errors } = await openPage(t);
  await openGen(page);
  await page.focus('#gen-prompt'); // a click could land on a capsule
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  assert.deepEqual(await sentence(page), { text: '', caps: [] });

  // right after a capsule Backspace gives its word back as text, and the word stays text
  await page.keyboard.type('深色，');
  assert.deepEqual(await sentence(page), { text: '深色，', caps: ['深色'] });
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Backspace');
  assert.deepEqual(await sentence(page), { text: '深色，', caps: [] });
  await page.keyboard.type('的');
  await page.keyboard.press('End');
  await page.keyboard.type('深色，圆角 12px');
  assert.deepEqual(await sentence(page), { text: '深色的，深色，圆角 12px', caps: [] }, 'the word being typed is no capsule yet');
  // leaving the box recognises the trailing word; Backspace after it, then on in the text
  await page.$eval('#gen-prompt', (box) => box.blur());
  assert.deepEqual((await sentence(page)).caps, ['12px']);
  await page.focus('#gen-prompt');
  await page.keyboard.press('End');
  await page.keyboard.press('Backspace');
  assert.deepEqual(await sentence(page), { text: '深色的，深色，圆角 12px', caps: [] });
  await page.keyboard.press('Backspace');
  assert.deepEqual(await sentence(page), { text: '深色的，深色，圆角 12p', caps: [] });

  // a composition is left alone until it ends (16px is still dismissed)
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  await page.keyboard.type('，圆角 16px ');
  assert.deepEqual((await sentence(page)).caps, ['16px']);
  await page.$eval('#gen-prompt .cap', (c) => (c.dataset.kept = '1'));
  await page.keyboard.press('Home');
  const cdp = await b.ctx.newCDPSession(page);
  await cdp.send('Input.imeSetComposition', { text: 'qian', selectionStart: 4, selectionEnd: 4 });
  await cdp.send('Input.imeSetComposition', { text: '浅色', selectionStart: 2, selectionEnd: 2 });
  assert.deepEqual(await sentence(page), { text: '浅色，圆角 16px ', caps: ['16px'] });
  assert.equal(await page.$eval('#gen-prompt .cap', (c) => c.dataset.kept), '1', 'the box is not redrawn while composing');
  await cdp.send('Input.insertText', { text: '浅色' });
  assert.deepEqual(await sentence(page), { text: '浅色，圆角 16px ', caps: ['浅色', '16px'] });
  await page.keyboard.type('的');
  assert.deepEqual(await sentence(page), { text: '浅色的，圆角 16px ', caps: ['浅色', '16px'] });
  assert.deepEqual(errors, []);
});

test('a relay without a model says so right under the prompt, without its paths or settings', { skip }, async (t) => {
  const bare = await startDemo(BIN);
  t.after(() => stop(bare));
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  await page.goto(bare.url);
  await page.waitForSelector('#app:not([hidden])');
  await openGen(page);
  await page.click('#gen-prompt');
  await page.keyboard.type('会话排成两列卡片');
  await page.tap('#gen-send');
  await page.waitForFunction(() => document.getElementById('gen-status').textContent.startsWith('没成：'));
  const status = await page.textContent('#gen-status');
  assert.equal(status, '没成：这台中继还没配好生成界面用的模型：请中继的管理员配置（怎么配，写在中继的日志里）');
  assert.doesNotMatch(status, /gen\.json|ORVIK_|\//);
  // where the user looks: within the screen, not below the fold
  const box = await page.evaluate(() => {
    const r = document.getElementById('gen-status').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: innerHeight };
  });
  assert.ok(box.top >= 0 && box.bottom <= box.height, JSON.stringify(box));
  const dir = shotsDir();
  if (dir) await page.screenshot({ path: path.join(dir, 'gen-not-configured.png') });
  assert.deepEqual(errors, []);
});
