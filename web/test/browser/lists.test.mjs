import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, browser, watchErrors } from './lib.mjs';

let server;
let b;
let page;
let errors;

before(async () => {
  server = await serve();
  b = await browser();
  page = await b.ctx.newPage();
  errors = watchErrors(page);
  await page.goto(`${server.base}/web/test/browser/harness.html`);
  await page.waitForSelector('body[data-ready="1"]');
});
after(async () => {
  assert.deepEqual(errors, []);
  await b?.close();
  await server?.close();
});

async function load(stream, text, script = []) {
  const problems = await page.evaluate(async ([s, t, r]) => {
    H.acts.length = 0;
    H.toasts.length = 0;
    H.downs.length = 0;
    H.results = r;
    H.answer = true;
    history.replaceState(null, '');
    return H.load(s, t);
  }, [stream, text, script]);
  assert.deepEqual(problems, []);
}
const acts = () => page.evaluate(() => H.acts);

const CHAT_VIEW = `#ui[c]
  #page[p]@d/app
    #chat[m]
=== components ===
component chat needs=list group-by=state
  item: #bubble[{text}] | #meta[{time}]
  roles: me=right step=muted
`;
const CHAT_ATOMS = `@d/app/m list
# me
一	time=10:00 state=done
二	time=10:09
# them
三	time=10:19
# step
s1
# them
四	time=10:20
# step
s2
s3
s4
# them
五
`;

test('conversation: no sections or presses, continuations, time lines, folded steps', async () => {
  await load(CHAT_ATOMS, CHAT_VIEW);
  const shape = () => page.$$eval('.el-list > *', (els) => els.map((e) => {
    if (e.classList.contains('time-line')) return `@${e.textContent}`;
    if (e.classList.contains('steps-head')) return `[${e.textContent.trim()}]`;
    const side = [...e.classList].find((c) => c.startsWith('v-'))?.slice(2);
    return `${e.tagName === 'BUTTON' ? 'B' : ''}${side}${e.classList.contains('cont') ? '+' : ''}:${e.querySelector('.el-bubble')?.textContent}${e.querySelector('.el-meta') ? '/m' : ''}`;
  }));
  assert.deepEqual(await shape(), [
    '@10:00', 'right:一/m', 'right+:二', '@10:19', 'left:三/m', 'muted:s1', 'left:四/m', '[3 个步骤 ›]', 'left:五',
  ]);
  assert.equal(await page.$$eval('.list-head', (e) => e.length), 0);
  await page.click('.el-item.v-right');
  await page.click('.steps-head');
  assert.equal(await page.getAttribute('.steps-head', 'aria-expanded'), 'true');
  assert.equal(await page.$$eval('.el-item.v-muted', (e) => e.length), 4);
  assert.deepEqual(await acts(), []);
});

test('earlier rows: the ones tail= cuts off, then the archive page by page; a refused page can be retried', async () => {
  const view = `#ui[c]\n  #page[p]@d/app\n    #chat[m] tail=2\n=== components ===\ncomponent chat needs=list\n  item: #bubble[{text}]\n  roles: 我=right\n`;
  await load('@d/app/m list\tarchive=abc context=c1 earlierCount=2\n# 我\nr2\n# Codex\nr3\nr4\n', view);
  const shown = () => page.evaluate(() => [...document.querySelectorAll('.el-item')].map((r) => r.textContent));
  const control = () => page.evaluate(() => document.querySelector('.earlier, .earlier-end')?.textContent);
  assert.deepEqual(await shown(), ['r3', 'r4']);
  await page.evaluate(() => {
    H.fetches.length = 0;
    H.fetchAnswers.push({ error: '会话或历史已变化，请返回当前输出' },
      { end: 2, items: [{ text: 'r0', group: '我', attrs: {} }, { text: 'r1', group: 'Codex', attrs: { spans: 'b0:1' } }], start: 0, version: 'abc' });
  });
  await page.click('.earlier');
  assert.deepEqual(await shown(), ['r2', 'r3', 'r4'], 'first the rows of the atom');
  await page.click('.earlier');
  await page.waitForFunction(() => /点此重试/.test(document.querySelector('.earlier').textContent));
  assert.equal(await control(), '会话或历史已变化，请返回当前输出（点此重试）');
  await page.click('.earlier');
  await page.waitForSelector('.earlier-end');
  assert.deepEqual(await shown(), ['r0', 'r1', 'r2', 'r3', 'r4']);
  assert.equal(await control(), '已到对话开头');
  assert.deepEqual(await page.evaluate(() => H.fetches), Array(2).fill('api/fetch/d/app/history?version=abc&before=2'));
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.el-item')].map((r) => r.classList.contains('v-right'))),
    [true, false, true, false, false]);
  // another conversation in the same atom starts over
  await page.evaluate(() => H.feed('@d/app/m list\tarchive=def context=c2 earlierCount=2\nq2\nq3\nq4\n'));
  assert.deepEqual(await shown(), ['q3', 'q4']);
  assert.deepEqual(await acts(), []);
});

test('bubbles draw a small markdown as elements, never as markup', async () => {
  const stream = '@d/app/m list\n# them\n**粗** `码` [链接](http://x) <img src=x onerror=alert(1)>\n\t- 一\n\t- 二\n\t```\n\t<b>x</b>\n\t```\n';
  await load(stream, CHAT_VIEW);
  const r = await page.evaluate(() => {
    const b = document.querySelector('.el-bubble');
    return {
      strong: b.querySelector('strong')?.textContent,
      code: b.querySelector('p code')?.textContent,
      links: b.querySelectorAll('a').length,
      img: b.querySelectorAll('img, b').length,
      items: [...b.querySelectorAll('ul li')].map((x) => x.textContent),
      pre: b.querySelector('pre code')?.textContent,
      text: b.querySelector('p').textContent,
    };
  });
  assert.deepEqual(r, {
    strong: '粗', code: '码', links: 0, img: 0, items: ['一', '二'], pre: '<b>x</b>',
    text: '粗 码 链接 <img src=x onerror=alert(1)>',
  });
});

test('sections by state with count badges and a collapsed section', async () => {
  const text = `#ui[s]
  #page[p]@d/app
    #board[t] sort=state
=== components ===
component board needs=list group-by=state count=1 collapse=done
  item: #text[{text}]
  section: waiting=等你 *=其他
`;
  await load('@d/app/t list\nc\tstate=done\na\tstate=waiting\nb\tstate=waiting\n', text);
  const heads = () => page.$$eval('.list-head', (els) => els.map((e) => `${e.firstChild.textContent}:${e.querySelector('.count').textContent}:${e.getAttribute('aria-expanded')}`));
  assert.deepEqual(await heads(), ['等你:2:null', '其他:1:false']);
  assert.equal(await page.isVisible('text=c'), false);
  await page.click('.list-head.toggle');
  assert.deepEqual(await heads(), ['等你:2:null', '其他:1:true']);
  assert.equal(await page.isVisible('text=c'), true);
});

test('filters: only= keeps stateless items only when idle is listed; empty= text', async () => {
  const cases = [
    ['only=waiting', '暂无内容'],
    ['only=waiting empty=什么都_没有', '什么都 没有'],
    ['only=idle', null],
  ];
  for (const [opts, empty] of cases) {
    await load('@d/app/t list\n甲\n乙\n', `#ui[f]\n  #page[p]@d/app\n    #list[t] ${opts}\n`);
    const got = await page.evaluate(() => document.querySelector('.el-list .empty')?.textContent ?? null);
    assert.equal(got, empty, opts);
  }
});

test('opening an item sets vars and follows goto; a failed open comes back', async () => {
  const text = '#ui[o]\n  #page[p]@d/app\n    #list[t] goto=q\n  #page[q]@{device}/{app}\n    #nav[{device}] back=p\n';
  // the answer is held until the optimistic move has been seen
  await load('@d/app/t list\n甲\n乙\n', text, [{ outcome: 'failed', detail: '找不到', hold: true }]);
  await page.click('button.el-item:has-text("乙")');
  await page.waitForFunction(() => H.held.length === 1);
  assert.equal(await page.evaluate(() => H.view.page), 'q');
  assert.equal(await page.textContent('[data-page="q"] .nav-title'), 'd');
  await page.evaluate(() => H.release());
  await page.waitForFunction(() => H.view.page === 'p');
  const [a] = await acts();
  assert.deepEqual([a.addr, a.verb, a.arg, a.item], ['d/app/t', 'open', '1', '乙']);
  assert.deepEqual(await page.evaluate(() => H.view.vars), {});
});

test('a pick drawn as a list chooses rows other than the current one', async () => {
  await load('@d/app/mode pick 均衡\n快速\n均衡\n', '#ui[k]\n  #page[p]@d/app\n    #list[mode]\n');
  assert.equal(await page.textContent('.el-item.current'), '均衡');
  // Held in flight until the second press has come.
  await page.evaluate(() => (H.results = [{ outcome: 'confirmed', hold: true }]));
  await page.click('.el-item.current');
  await page.click('.el-item:has-text("快速")');
  await page.waitForFunction(() => H.acts.length === 1 && H.held.length === 1);
  // a second press while the pick is in flight sends nothing
  await page.evaluate(() => [...document.querySelectorAll('.el-item')].find((r) => r.textContent === '快速').click());
  await page.evaluate(() => H.release());
  await page.waitForFunction(() => !document.querySelector('.el-item.pending'));
  const all = await acts();
  assert.equal(all.length, 1);
  assert.deepEqual([all[0].verb, all[0].arg, all[0].item], ['pick', '0', '快速']);
});

const SWIPE_VIEW = `#ui[w]
  #page[p]@d/app
    #rows[items]
=== components ===
component rows needs=list group-by=none
  item: #text[{text}]
  label: archive=归档
`;
const SWIPE_ATOMS = '@d/app/items list\tconfirm=del\n邮件一\tacts=a,b,c,d,e\n邮件二\tacts=archive,del,mute off=mute\n';

async function swipeOpen(text) {
  const row = await page.locator('.swipe-row', { hasText: text }).boundingBox();
  const y = row.y + row.height / 2;
  await page.mouse.move(row.x + row.width - 20, y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(row.x + row.width - 20 - i * 30, y + 2);
  await page.mouse.up();
  await page.waitForFunction((t) => {
    const r = [...document.querySelectorAll('.swipe')].find((s) => s.textContent.includes(t));
    return r && [...r.querySelectorAll('.swipe-btn')].every((x) => x.classList.contains('on'));
  }, text);
}
const tray = (text) => page.evaluate((t) => {
  const r = [...document.querySelectorAll('.swipe')].find((s) => s.textContent.includes(t));
  return [...r.querySelectorAll('.swipe-btn')].map((x) => `${x.firstChild.textContent}${x.disabled ? '!' : ''}${x.classList.contains('risky') ? '*' : ''}|${x.getAttribute('aria-label') || ''}`);
}, text);

test('swipe actions: order, disabled, more, posting and the action sheet', async () => {
  await load(SWIPE_ATOMS, SWIPE_VIEW, [{ outcome: 'confirmed' }, { outcome: 'confirmed' }]);
  assert.deepEqual(await tray('邮件二'), ['mute!|mute（现在不可用）', '归档|', 'del*|按住：del']);
  assert.deepEqual(await tray('邮件一'), ['更多|更多操作（共 5 个）', 'c|', 'd|', 'e|']);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.swipe-btn')].every((b) => b.inert)), true);

  // a click on an open row closes it and opens nothing
  await swipeOpen('邮件二');
  await page.click('.swipe-row:has-text("邮件二")');
  await page.waitForFunction(() => !document.querySelector('.swipe .swipe-btn.on'));
  assert.deepEqual(await acts(), []);
  await swipeOpen('邮件二');
  await page.click('.swipe-btn:has-text("归档")');
  await page.waitForFunction(() => H.acts.length === 1);
  let a = (await acts())[0];
  assert.deepEqual([a.verb, a.arg, a.item], ['act', '1:archive', '邮件二']);

  await swipeOpen('邮件一');
  await page.click('.swipe-btn:has-text("更多")');
  const sheet = await page.$$eval('.action-sheet .sheet-row', (els) => els.map((e) => e.textContent));
  assert.deepEqual(sheet, ['a', 'b', 'c', 'd', 'e']);
  await page.click('.action-sheet .sheet-row:has-text("b")');
  await page.waitForFunction(() => H.acts.length === 2 && !document.querySelector('.action-sheet'));
  a = (await acts())[1];
  assert.deepEqual([a.verb, a.arg], ['act', '0:b']);
});

test('a risky action fires only after a 420 ms hold; an early release resumes from its fill', async () => {
  // The hold is timed by the page's clock, which the test moves here (a context of its own):
  // however slowly a loaded machine delivers the presses, the page sees the times given.
  const own = await browser();
  const shared = page;
  try {
    page = await own.ctx.newPage();
    const pageErrors = watchErrors(page);
    await page.clock.install();
    await page.goto(`${server.base}/web/test/browser/harness.html`);
    await page.waitForSelector('body[data-ready="1"]');
    await load(SWIPE_ATOMS, SWIPE_VIEW);
    await swipeOpen('邮件二');
    const btn = await page.locator('.swipe-btn.risky').boundingBox();
    await page.mouse.move(btn.x + btn.width / 2, btn.y + btn.height / 2);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.mouse.down();
    await page.clock.runFor(200); // the hold being tested
    await page.mouse.up();
    assert.deepEqual(await acts(), [], 'released before 420 ms: nothing fired');
    await page.mouse.down();
    const pressed = await page.evaluate(() => performance.now());
    await page.clock.runFor(420);
    await page.waitForFunction(() => H.acts.length === 1);
    await page.mouse.up();
    const rest = (await acts())[0].t - pressed;
    const a = (await acts())[0];
    assert.deepEqual([a.verb, a.arg], ['act', '1:del']);
    assert.ok(rest > 150 && rest < 380, `fired ${rest} ms after the second press`);
    await page.clock.resume();
    assert.equal((await acts()).length, 1);
    assert.deepEqual(pageErrors, []);
  } finally {
    page = shared;
    await own.close();
  }
});

test('pressing outside an open row closes it; a secondary click toggles it', async () => {
  await load(SWIPE_ATOMS, SWIPE_VIEW);
  await page.click('.swipe-row:has-text("邮件二")', { button: 'right' });
  await page.waitForFunction(() => document.querySelector('.swipe .swipe-btn.on'));
  await page.mouse.click(5, 800);
  await page.waitForFunction(() => !document.querySelector('.swipe .swipe-btn.on'));
  assert.deepEqual(await acts(), []);
});
