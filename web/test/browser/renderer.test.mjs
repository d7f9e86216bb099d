import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { serve, browser, shotsDir, watchErrors, REPO } from './lib.mjs';

let server;
let b;
let page;
let errors;
const demo = await readFile(path.join(REPO, 'web/test/fixtures/demo-atoms.txt'), 'utf8');

before(async () => {
  server = await serve();
  b = await browser();
  page = await b.ctx.newPage();
  errors = watchErrors(page);
  await page.goto(`${server.base}/web/test/browser/harness.html`);
  await page.waitForSelector('body[data-ready="1"]');
});
after(async () => {
  await b?.close();
  await server?.close();
});

// Loads a stream and a view text into the harness; fails on problems.
async function load(stream, text, script = []) {
  const problems = await page.evaluate(async ([s, t, r]) => {
    H.acts.length = 0;
    H.toasts.length = 0;
    H.confirms.length = 0;
    H.results = r;
    H.answer = true;
    H.wide = false;
    history.replaceState(null, '');
    return H.load(s, t);
  }, [stream, text, script]);
  assert.deepEqual(problems, []);
}
const acts = () => page.evaluate(() => H.acts);
const toasts = () => page.evaluate(() => H.toasts);

test('built-in views draw over the demo atoms; one screenshot each', async () => {
  const dir = shotsDir();
  const files = (await readdir(path.join(REPO, 'views'))).filter((f) => f.endsWith('.txt') && f !== 'CMakeLists.txt').sort();
  assert.equal(files.length, 5);
  for (const f of files) {
    const text = await readFile(path.join(REPO, 'views', f), 'utf8');
    await load(demo, text);
    const shown = await page.evaluate(() => {
      const p = document.querySelector('.el-page:not([hidden])');
      return { page: p.dataset.page, slots: p.querySelectorAll('.slot').length, text: p.innerText };
    });
    assert.ok(shown.slots > 0, f);
    if (!dir) continue;
    const base = f.replace(/\.txt$/, '');
    await page.screenshot({ path: path.join(dir, `${base}.png`) });
    // the other pages, as after opening an item of mac-a's agent
    const others = await page.evaluate(() => H.view.pages.slice(1).map((p) => p.arg));
    for (const name of others) {
      await page.evaluate((name) => {
        H.view.vars = { device: 'mac-a', app: 'agent' };
        H.view.go(name, 'push');
      }, name);
      await page.waitForFunction(() => !document.querySelector('.enter-push, .leave-push'));
      await page.screenshot({ path: path.join(dir, `${base}-${name}.png`) });
    }
  }
  assert.deepEqual(errors, []);
});

test('calculator: keys post presses and the display follows the atom', async () => {
  const text = await readFile(path.join(REPO, 'views/计算器.txt'), 'utf8');
  await load(demo, text, [{ outcome: 'changed', feed: '@mac-a/calc/display text 7\tfrom=AXStaticText:id\n' }]);
  await page.click('button[data-addr="mac-a/calc/7"]');
  await page.waitForFunction(() => document.querySelector('[data-addr="mac-a/calc/display"]').getAttribute('aria-label') === '7');
  const [a] = await acts();
  assert.equal(a.addr, 'mac-a/calc/7');
  assert.equal(a.verb, 'press');
  assert.equal(await page.textContent('button[data-addr="mac-a/calc/加"]'), '+');
  assert.deepEqual(await toasts(), [], 'changed is a quiet outcome');
});

test('button texts: label= with "_" as a space, then the theme label, the value, the name', async () => {
  const text = [
    '#ui[l]',
    '  #page[p]@d/app',
    '    #press[a] label=发_送',
    '    #press[b]',
    '    #press[c]',
    '    #press[e]',
    '    #fill[draft] submit=go | #press[go] label=马上_发',
    '=== theme ===',
    '@d/app/b label=主题_名',
    '',
  ].join('\n');
  await load('@d/app/a press 值\n@d/app/b press 值\n@d/app/c press 值\n@d/app/e press\n@d/app/draft fill\n', text);
  const labels = await page.evaluate(() => ['a', 'b', 'c', 'e', 'go'].map((n) => {
    const b = document.querySelector(`button[data-addr="d/app/${n}"]`) ||
      document.querySelector('.slot-press button[aria-label="发送"]');
    return b.textContent;
  }));
  assert.deepEqual(labels, ['发 送', '主题 名', '值', 'e', '马上 发']);
});

test('a view with a problem keeps the previous view and returns the problems', async () => {
  await load('@d/calc/x text 1\n', '#ui[a]\n  #page[p]\n    #text[x]\n');
  const r = await page.evaluate(() => H.apply('#ui[b]\n  #page[q]\n    #bogus[x]\n'));
  assert.ok(r.some((p) => /^不认识 #bogus/.test(p.msg)), JSON.stringify(r));
  assert.equal(await page.getAttribute('.el-page', 'data-page'), 'p');
});

test('navigation: back labels, history pops to a vanished page, STAY undoes a goto', async () => {
  const text = [
    '#ui[n]',
    '  #page[home]@d/app',
    '    #nav[首页]',
    '    #press[go] goto=detail',
    '    #link[long]',
    '    #link[dev]',
    '  #page[detail]@d/app',
    '    #nav[详情] back=home',
    '    #text[x]',
    '  #page[long]@d/app',
    '    #nav[很长很长的一个标题] back=long',
    '    #text[x]',
    '  #page[dev]@d/app',
    '    #nav[{device}] back=dev',
    '    #text[x]',
    '',
  ].join('\n');
  await load('@d/app/go press 去\n@d/app/x text 1\n', text, [{ outcome: 'refused', detail: '不行' }]);
  const back = (p) => page.evaluate((p) => document.querySelector(`[data-page="${p}"] .nav-back`).textContent, p);
  assert.equal(await back('detail'), '‹首页');
  assert.equal(await back('long'), '‹返回');
  assert.equal(await back('dev'), '‹返回');

  // a refused press after an optimistic goto comes back
  await page.click('button[data-addr="d/app/go"]');
  await page.waitForFunction(() => H.acts.length === 1);
  await page.waitForFunction(() => H.view.page === 'home');
  assert.deepEqual(await toasts(), [{ text: '被拒绝：不行', kind: 'refused' }]);

  // popTo a page that the new view no longer has goes home
  await page.evaluate(() => H.view.go('detail'));
  assert.equal(await page.evaluate(() => H.view.page), 'detail');
  const page2 = await page.evaluate(() => {
    H.apply('#ui[m]\n  #page[start]@d/app\n    #text[x]\n  #page[other]@d/app\n    #text[x]\n');
    H.view.go('other');
    H.view.popTo({ orvik: 'detail' });
    return H.view.page;
  });
  assert.equal(page2, 'start');
});

const CHAT = [
  '#ui[c]',
  '  #page[chat]@d/app',
  '    #dock',
  '      #fill[draft] submit=send | #press[send|stop]',
  '',
].join('\n');

test('submit: write, wait for the button, press; never blind', async (t) => {
  await t.test('only stop exists without rev: the press submits through send', async () => {
    await load('@d/app/draft fill\n@d/app/stop press 停\n', CHAT, [
      { outcome: 'confirmed', feed: '@d/app/draft fill hi\n@d/app/send press 发送\n' },
      { outcome: 'confirmed', feed: '@d/app/draft fill\n@-d/app/send\n' },
    ]);
    await page.fill('textarea[data-addr="d/app/draft"]', 'hi');
    await page.click('button[data-addr="d/app/stop"]');
    await page.waitForFunction(() => H.acts.length === 2);
    const a = await acts();
    assert.deepEqual(a.map((x) => [x.addr, x.verb, x.arg, x.expect]), [
      ['d/app/draft', 'set', 'hi', ''],
      ['d/app/send', 'press', '', '~draft'],
    ]);
    await page.waitForFunction(() => document.querySelector('textarea[data-addr="d/app/draft"]').value === '');
  });
  await t.test('stop with rev is pressed as itself', async () => {
    await load('@d/app/draft fill\n@d/app/stop press 停\trev=r1\n', CHAT);
    await page.fill('textarea[data-addr="d/app/draft"]', 'hi');
    await page.click('button[data-addr="d/app/stop"]');
    await page.waitForFunction(() => H.acts.length === 1);
    const [a] = await acts();
    assert.deepEqual([a.addr, a.verb, a.rev], ['d/app/stop', 'press', 'r1']);
  });
  await t.test('send with an empty input posts nothing', async () => {
    await load('@d/app/draft fill\n@d/app/send press 发送\n', CHAT);
    await page.click('button[data-addr="d/app/send"]');
    await page.keyboard.press('Enter');
    assert.deepEqual(await acts(), []);
  });
  await t.test('a set that comes back noop stops with a toast and no press', async () => {
    await load('@d/app/draft fill\n@d/app/send press 发送\n', CHAT, [{ outcome: 'noop' }]);
    await page.fill('textarea[data-addr="d/app/draft"]', 'hi');
    await page.press('textarea[data-addr="d/app/draft"]', 'Enter');
    await page.waitForFunction(() => H.toasts.length === 2);
    assert.equal((await acts()).length, 1);
    assert.deepEqual((await toasts())[1], { text: '文字没有确认写进去，已停下，没有提交', kind: 'failed' });
  });
  await t.test('a versioned draft waits for the read-back; a button that never comes stops after 20 checks', async () => {
    await load('@d/app/draft fill\trev=v1 context=c1\n@d/app/send press 发送\trev=v2 context=c1 disabled=1\n', CHAT);
    const t0 = Date.now();
    await page.fill('textarea[data-addr="d/app/draft"]', 'hi');
    await page.press('textarea[data-addr="d/app/draft"]', 'Enter');
    await page.waitForFunction(() => H.toasts.length === 1);
    const waited = Date.now() - t0;
    assert.ok(waited >= 3700, `waited ${waited} ms`);
    assert.deepEqual((await toasts())[0], { text: '文字已写入，但提交键 send 没有出现，没有提交', kind: 'failed' });
    assert.deepEqual((await acts()).map((x) => x.verb), ['set']);
  });
  await t.test('risky atoms ask first; a refusal sends nothing', async () => {
    const text = '#ui[r]\n  #page[p]@d/app\n    #press[go]\n    #pick[mode]\n    #list[rows]\n';
    const stream = '@d/app/go press 删\trisk=1\n@d/app/mode pick a\trisk=1\na\nb\n@d/app/rows list\trisk=1\n一\n';
    await load(stream + '@d/app/draft fill\n@d/app/send press 发\trisk=1\n', text + '    #fill[draft] submit=send | #press[send]\n');
    await page.evaluate(() => (H.answer = false));
    await page.click('button[data-addr="d/app/go"]');
    await page.click('.el-segment .seg-opt:nth-of-type(2)');
    await page.click('button.el-item[data-addr="d/app/rows"]');
    await page.fill('textarea[data-addr="d/app/draft"]', 'x');
    await page.press('textarea[data-addr="d/app/draft"]', 'Enter');
    const c = await page.evaluate(() => H.confirms);
    assert.equal(c.length, 4);
    assert.equal(c[0], '「删」会在 d 的 App 上真的执行，确定吗？');
    assert.deepEqual(await acts(), []);
  });
});

test('a draft that takes its send in one step is submitted as one action', async () => {
  const stream = '@d/app/draft fill\trev=v1 context=c1 submit=1\n@d/app/send press 发送\trev=v2 context=c1 consumes=draft disabled=1\n';
  await load(stream, CHAT, [{ outcome: 'confirmed', feed: '@d/app/draft fill\trev=v3 context=c1 submit=1\n' }]);
  await page.fill('textarea[data-addr="d/app/draft"]', 'hi');
  await page.press('textarea[data-addr="d/app/draft"]', 'Enter');
  await page.waitForFunction(() => document.querySelector('textarea[data-addr="d/app/draft"]').value === '');
  assert.deepEqual((await acts()).map((x) => [x.addr, x.verb, x.arg, x.expect, x.item, x.rev]), [
    ['d/app/draft', 'submit', 'hi', '~draft', 'c1', 'v1'],
  ]);
  assert.deepEqual(await toasts(), []);
});

test('a press right after the page wrote the draft carries the versions that follow the write', async () => {
  // the automatic view: the input writes when it is left, the send button is pressed at once
  const text = '#ui[a]\n  #page[all]@d/app\n    #fill[draft]\n    #press[send]\n    #press[other]\n';
  const stream = '@d/app/draft fill\trev=v1\n@d/app/send press 发送\trev=s1 consumes=draft\n@d/app/other press 别的\trev=o1\n';
  await load(stream, text, [
    // the write is answered first, its read-back comes later in two pieces
    { outcome: 'confirmed', delay: 150 },
    { outcome: 'confirmed' },
  ]);
  await page.fill('textarea[data-addr="d/app/draft"]', 'hi');
  await page.click('button[data-addr="d/app/send"]');
  await page.waitForFunction(() => H.acts.length === 1 && !document.querySelector('textarea.pending'));
  assert.deepEqual(await page.evaluate(() => H.acts.length), 1, 'the press waits for the read-back');
  await page.evaluate(() => H.feed('@d/app/draft fill hi\trev=v2\n'));
  assert.deepEqual(await page.evaluate(() => H.acts.length), 1, 'and for the send button\'s new version');
  await page.evaluate(() => H.feed('@d/app/send press 发送\trev=s2 consumes=draft\n'));
  await page.waitForFunction(() => H.acts.length === 2);
  assert.deepEqual((await acts()).map((x) => [x.addr, x.verb, x.arg, x.rev]), [
    ['d/app/draft', 'set', 'hi', 'v1'],
    ['d/app/send', 'press', '', 's2'],
  ]);
  // a write whose read-back never comes holds a press for 4 s at most
  await load(stream, text, [{ outcome: 'confirmed' }, { outcome: 'confirmed' }]);
  await page.fill('textarea[data-addr="d/app/draft"]', 'hi');
  const t0 = Date.now();
  await page.click('button[data-addr="d/app/other"]');
  await page.waitForFunction(() => H.acts.length === 2, null, { timeout: 10000 });
  assert.ok(Date.now() - t0 >= 3900, `held ${Date.now() - t0} ms`);
  assert.deepEqual((await acts()).map((x) => [x.addr, x.rev]), [['d/app/draft', 'v1'], ['d/app/other', 'o1']]);
});

test('a confirmation names what the control shows', async () => {
  const text = [
    '#ui[c]', '  #page[p]@d/app', '    #press[send]', '    #press[go] label=出发', '    #modes', '      #pick[mode]',
    '=== components ===', 'component modes needs=none wrap=col', '  label: global=全局 rule=规则',
    '=== theme ===', 'theme t', '@*/send label=↑', '',
  ].join('\n');
  await load('@d/app/send press Send\trisk=1\n@d/app/go press go\trisk=1\n@d/app/mode pick rule\trisk=1\nrule\nglobal\n', text);
  await page.evaluate(() => (H.answer = false));
  await page.click('button[data-addr="d/app/send"]');
  await page.click('button[data-addr="d/app/go"]');
  await page.click('.el-segment .seg-opt:nth-of-type(2)');
  assert.deepEqual(await page.evaluate(() => H.confirms), [
    '「发送」会在 d 的 App 上真的执行，确定吗？', '「出发」会在 d 的 App 上真的执行，确定吗？', '「全局」会在 d 的 App 上真的执行，确定吗？',
  ]);
  assert.deepEqual(await acts(), []);
});

test('a theme rule that names a component is drawn on that component', async () => {
  const text = [
    '#ui[t]', '  #page[p]@d/app', '    #box', '      #text[x]', '    #rows[l]',
    '=== components ===', 'component box needs=none wrap=row', 'component rows needs=list', '  item: #text[{text}]',
    '=== theme ===', 'theme t', 'box bg=#ff0000 pad=6', 'rows border=2px_solid_#00ff00', 'text fg=#0000ff', '',
  ].join('\n');
  await load('@d/app/x text 一\n@d/app/l list\n甲\n', text);
  const got = await page.evaluate(() => {
    const st = (sel) => getComputedStyle(document.querySelector(sel));
    return [st('.c-box').backgroundColor, st('.c-box').paddingTop, st('.c-rows').borderTopColor, st('.c-box .el-text').color];
  });
  assert.deepEqual(got, ['rgb(255, 0, 0)', '6px', 'rgb(0, 255, 0)', 'rgb(0, 0, 255)']);
});

test('view atoms: two under one node draw rows, not players', async () => {
  await load('@d/画面/safari view 首页\tw=800 h=600 win=1\n@d/画面/mail view 收件箱\n', '#ui[v]\n  #page[p]\n    #view[d/画面/*]\n');
  const rows = await page.$$eval('.slot-view .el-link', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ')));
  assert.equal(rows.length, 2);
  assert.match(rows[0], /首页.*d · Safari · 800×600/);
  assert.equal(await page.$$eval('.video-box', (e) => e.length), 0);
});

test('rolling digits move only what changed', async () => {
  await load('@d/app/clock text 10:09\n', '#ui[r]\n  #page[p]@d/app\n    #text[clock]\n');
  const moving = () => page.$$eval('[data-addr="d/app/clock"] .roll-digit', (els) => els.map((e) => (e.classList.contains('rolling') ? e.textContent : '.')).join(''));
  assert.equal(await moving(), '....', 'nothing moves on the first draw');
  await page.evaluate(() => H.feed('@d/app/clock text 10:10\n'));
  assert.equal(await moving(), '..10', 'minute digits changed');
  await page.evaluate(() => H.feed('@d/app/clock text 1:10:10\n'));
  assert.equal(await moving(), '11010', 'a new run rolls every digit');
  assert.equal(await page.getAttribute('[data-addr="d/app/clock"]', 'aria-label'), '1:10:10');
});


test('long values: a number shrinks to its box, then wraps; words wrap; fitted in the frame that first shows them', async () => {
  const digits = (n) => '1234567890'.repeat(20).slice(0, n);
  const cases = [
    { name: 'short', value: '42', shrinks: false, wraps: false },
    { name: 'long', value: digits(50), shrinks: true, wraps: false },
    { name: 'huge', value: digits(120), shrinks: true, wraps: true }, // past the smallest size
    { name: 'words', value: `共 ${digits(40)} 项`, shrinks: false, wraps: true },
    { name: 'row', value: digits(36), shrinks: true, wraps: false, row: true },
  ];
  const stream = cases.map((c) => `@d/app/${c.name} text ${c.value}\n`).join('') + '@d/app/go press 去\n';
  const view = '#ui[f]\n  #page[p]@d/app\n' + cases.map((c) => `    #text[${c.name}]${c.row ? ' | #press[go]' : ''}\n`).join('');
  const names = cases.map((c) => c.name);
  await page.evaluate(() => {
    window.fitsOf = (names) => names.map((n) => {
      const e = document.querySelector(`[data-addr="d/app/${n}"]`);
      const r = e.classList.contains('roll') ? e : e.querySelector('.roll');
      let box = r.parentElement;
      while (getComputedStyle(box).display === 'contents') box = box.parentElement;
      const cs = getComputedStyle(box);
      const room = box.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return { name: n, shrinks: !!r.style.fontSize, wraps: r.classList.contains('wraps'), size: parseFloat(getComputedStyle(r).fontSize), fits: r.scrollWidth <= Math.min(room, r.clientWidth) + 0.5 };
    });
  });
  const fits = () => page.evaluate((names) => window.fitsOf(names), names);
  // drawn in a task; read in the task right after the next frame, which painted them
  const first = await page.evaluate(([s, t, names]) => {
    H.load(s, t);
    return new Promise((res) => requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => res(window.fitsOf(names));
      ch.port2.postMessage(0);
    }));
  }, [stream, view, names]);
  for (const [i, c] of cases.entries()) {
    const got = first[i];
    assert.equal(got.shrinks, c.shrinks, `${c.name} shrinks: ${JSON.stringify(got)}`);
    assert.equal(got.wraps, c.wraps, `${c.name} wraps: ${JSON.stringify(got)}`);
    assert.ok(got.fits, `${c.name} fits its box: ${JSON.stringify(got)}`);
  }
  assert.equal(first[2].size, Math.floor(first[0].size * 0.4 * 2) / 2, 'the smallest size');
  // a narrower screen fits them again
  const wide = first[1].size;
  await page.evaluate(() => (document.getElementById('phone').style.width = '300px'));
  await page.waitForFunction((w) => parseFloat(getComputedStyle(document.querySelector('[data-addr="d/app/long"]')).fontSize) < w, wide);
  assert.ok((await fits()).every((f) => f.fits));
  await page.evaluate(() => (document.getElementById('phone').style.width = ''));
  assert.deepEqual(errors, []);
});
test('pick mode reports where an element comes from and posts nothing', async () => {
  await load('@d/app/go press 去\tfrom=AXButton:label\n', '#ui[r]\n  #page[p]@d/app\n    #press[go]\n    #press[gone|x]\n');
  await page.evaluate(() => (H.view.inspecting = true));
  await page.click('button[data-addr="d/app/go"]');
  const info = await page.evaluate(() => H.inspected);
  assert.equal(info.atom, 'd/app/go');
  assert.equal(info.line, 3);
  assert.equal(info.src, '#press[go]');
  await page.click('.missing');
  assert.equal((await page.evaluate(() => H.inspected)).missing, 'gone|x');
  await page.evaluate(() => (H.view.inspecting = false));
  assert.deepEqual(await acts(), []);
});

test('missing atoms: placeholder submit, disabled input, muted text', async () => {
  const text = [
    '#ui[m]',
    '  #page[p]@d/app',
    '    #fill[draft] submit=send | #press[send|stop]',
    '    #press[a|b]',
    '    #press[solo]',
    '',
  ].join('\n');
  await load('@d/app/draft fill\n', text, [{ outcome: 'confirmed', feed: '@d/app/draft fill hi\n@d/app/send press 发送\n' }]);
  assert.equal(await page.getAttribute('.slot-press button', 'aria-label'), '发送');
  assert.equal(await page.textContent('.missing'), 'a 暂时不可用');
  await page.evaluate(() => H.feed('@-d/app/draft\n'));
  assert.equal(await page.getAttribute('textarea.is-off', 'placeholder'), '这里现在不能发话');
  assert.equal(await page.$$eval('.slot-press button', (e) => e.length), 0);
});

test('an action that throws is a failed outcome with the error as detail', async () => {
  await load('@d/app/go press 去\n', '#ui[r]\n  #page[p]@d/app\n    #press[go]\n', [{ error: '网络断了' }]);
  await page.click('button[data-addr="d/app/go"]');
  await page.waitForFunction(() => H.toasts.length === 1);
  assert.deepEqual(await toasts(), [{ text: '失败：网络断了', kind: 'failed' }]);
  const last = await page.evaluate(() => H.view.last.get('d/app/go'));
  assert.equal(last.outcome, 'failed');
});

test('extension modules: a use= list and a terminal are drawn by modules imported on first need', async (t) => {
  const p = await b.ctx.newPage(); // a page of its own: the listed modules stay for the page's life
  t.after(() => p.close());
  const errs = watchErrors(p);
  await p.goto(`${server.base}/web/test/browser/harness.html`);
  await p.waitForSelector('body[data-ready="1"]');
  const text = '#ui[e]\n  #page[p]@d/app\n    #rows[items]\n    #term[sh]\n=== components ===\ncomponent rows needs=list use=demo\n  item: #text[{text}]\n';
  const first = await p.evaluate(async (t) => {
    const View = H.view.constructor;
    View.modules.demo = View.modules.term = '/web/test/fixtures/ext-demo.mjs';
    const loaded = H.load('@d/app/items list\n甲\n@d/app/sh term $ ls\n', t);
    const drawn = document.querySelector('#view .page-body').innerText.trim().split('\n'); // before any import could finish
    return { problems: await loaded, text: drawn };
  }, text);
  assert.deepEqual(first, { problems: [], text: ['甲', 'sh 暂时不可用'] }, 'drawn as without them until they came');
  await p.waitForSelector('.ext-demo');
  await p.waitForSelector('.ext-term');
  assert.equal(await p.textContent('.ext-demo'), 'demo items');
  assert.equal(await p.textContent('.ext-term'), '$ ls');
  assert.deepEqual(errs, []);
});
