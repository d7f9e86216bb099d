// The terminal drawer in the renderer harness, with scripted answers: input batching while a
// batch is in flight, the latched ctrl, each-key mode (sentinel, input method), refusals,
// fitting an own pane, the alternate screen and a pane switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, browser, termRoom, watchErrors, HANG_MS } from './lib.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const VIEW = '#ui[t]\n  #page[p]@mac/term\n    #term[screen.*]\n';
const E = '\x1b';

let server;
let b;
let page;
let errors;

// The harness page with the terminal module.
async function openHarness(p) {
  await p.goto(`${server.base}/web/test/browser/harness.html`);
  await p.waitForSelector('body[data-ready="1"]');
  await p.evaluate(() => {
    H.view.constructor.modules.term = '/web/term.mjs';
  });
}

before(async () => {
  server = await serve();
  b = await browser(PHONE);
  page = await b.ctx.newPage();
  errors = watchErrors(page);
  await openHarness(page);
});

// Runs fn on a harness page of a context of its own whose clock the test can move (the page's
// clock stops only where fn pauses it).
async function withOwnClock(fn) {
  const own = await browser(PHONE);
  const shared = [page, errors];
  try {
    page = await own.ctx.newPage();
    errors = watchErrors(page);
    await page.clock.install();
    await openHarness(page);
    await fn();
  } finally {
    [page, errors] = shared;
    await own.close();
  }
}
after(async () => {
  await b?.close();
  await server?.close();
});

const screen = (id, lines, attrs = 'cols=80 rows=24') => `@mac/term/screen.${id} term\t${attrs}\n${lines.map((l) => `${l}\n`).join('')}`;

// A pane drawn from a stream (a look-only pane unless `size` is given); answers scripted.
async function load({ id = '1', lines = ['$ '], attrs, cursor = '0 2', size = '80x24\tdisabled=1', view = VIEW, script = [], direct = false } = {}) {
  let stream = screen(id, lines, attrs) + `@mac/term/cursor.${id} text ${cursor}\n`;
  if (size !== null) stream += `@mac/term/size.${id} fill ${size}\n`;
  await page.evaluate(async ([s, v, r, direct]) => {
    if (direct) localStorage.setItem('orvik-term-direct', '1');
    else localStorage.removeItem('orvik-term-direct');
    localStorage.removeItem('orvik-term-zoom');
    H.acts.length = 0;
    H.toasts.length = 0;
    H.results = r;
    await H.load(s, v);
  }, [stream, view, script, direct]);
  await page.waitForSelector('.term .term-line');
}
const acts = () => page.evaluate(() => H.acts.map((a) => [a.addr.replace('mac/term/', ''), a.verb, a.arg]));
const toasts = () => page.evaluate(() => H.toasts);
const settle = (ms = 50) => page.waitForTimeout(ms); // a pause that shows nothing more comes
const actsReach = (n) => page.waitForFunction((n) => H.acts.length >= n, n);

test('whole-line input: one type with the return; a held arrow merges its repeats into one batch behind the one in flight', async () => {
  await withOwnClock(async () => {
    // The first Up stays in flight well past the hold.
    await load({ script: [{ outcome: 'confirmed' }, { outcome: 'confirmed', delay: 2500 }] });
    await page.tap('.term');
    await page.keyboard.type('ls');
    await page.keyboard.press('Enter');
    await actsReach(1);
    await settle();
    assert.deepEqual(await acts(), [['screen.1', 'type', 'ls\r']]);
    assert.equal(await page.inputValue('.term-input'), '');

    const up = await page.$('.term-key[aria-label="上"]');
    const box = await up.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // The hold on the page's own clock: a loaded machine cannot make it longer.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.mouse.down();
    await page.clock.runFor(600); // repeats at 380, 450, 520 and 590 ms
    await page.mouse.up();
    await page.clock.resume();
    assert.equal(await page.evaluate(() => document.querySelector('.term-send').classList.contains('busy')), true);
    await page.waitForFunction(() => H.acts.length === 3);
    await settle(200);
    const got = await acts();
    assert.equal(got.length, 3, JSON.stringify(got));
    assert.deepEqual(got[1], ['screen.1', 'key', 'Up']);
    assert.equal(got[2][1], 'key');
    assert.match(got[2][2], /^Up Up Up( Up)?$/);
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'term-input', 'keys leave the keyboard up');
    assert.deepEqual(errors, []);
  });
});

test('dock keys and keyboard shortcuts: the latched ctrl, the draft sent first, ⌃C without it', async () => {
  await load();
  await page.tap('.term');
  const cases = [
    // [what to do, acts it posts]
    [async () => { await page.tap('.term-key[aria-label^="Ctrl（"]'); await page.keyboard.type('c'); }, [['key', 'C-c']]],
    [async () => { await page.tap('.term-key[aria-label^="Ctrl（"]'); await page.tap('.term-key[aria-label="上"]'); }, [['key', 'C-Up']]],
    [async () => { await page.keyboard.type('vi'); await page.tap('.term-key[aria-label="Esc"]'); }, [['type', 'vi'], ['key', 'Escape']]],
    [async () => { await page.keyboard.type('git st'); await page.keyboard.press('Tab'); }, [['type', 'git st'], ['key', 'Tab']]],
    [async () => { await page.keyboard.type('sleep 9'); await page.tap('.term-key[aria-label="Ctrl-C 打断"]'); await page.fill('.term-input', ''); }, [['key', 'C-c']]],
    [async () => { await page.keyboard.type('x'); await page.keyboard.press('Control+r'); }, [['type', 'x'], ['key', 'C-r']]],
    [async () => { await page.keyboard.press('ArrowUp'); }, [['key', 'Up']]],
    [async () => { await page.tap('.term-send'); }, [['type', '\r']]],
    [async () => { await page.keyboard.type('a'); await page.keyboard.press('Shift+Enter'); await page.keyboard.type('b'); await page.keyboard.press('Enter'); }, [['type', 'a\nb\r']]],
  ];
  for (const [run, want] of cases) {
    await page.evaluate(() => (H.acts.length = 0));
    await run();
    await actsReach(want.length);
    await settle();
    assert.deepEqual((await acts()).map(([, v, a]) => [v, a]), want, JSON.stringify(want));
  }
  assert.equal(await page.getAttribute('.term-key[aria-label^="Ctrl（"]', 'aria-pressed'), 'false', 'the latch is released');
  assert.deepEqual(errors, []);
});

test('each-key mode: keys at once, a deleted sentinel is backspace, an input method sends only its result', async () => {
  await load({ direct: true });
  await page.tap('.term');
  assert.equal(await page.getAttribute('.term-mode', 'aria-pressed'), 'true');
  assert.equal(await page.inputValue('.term-input'), ' ');
  // a phone keyboard that sends no key event for backspace: the sentinel just disappears
  await page.evaluate(() => {
    const i = document.querySelector('.term-input');
    i.value = '';
    i.dispatchEvent(new InputEvent('input', { inputType: 'deleteContentBackward', bubbles: true }));
  });
  await actsReach(1);
  await settle();
  assert.deepEqual(await acts(), [['screen.1', 'key', 'BSpace']]);
  assert.equal(await page.inputValue('.term-input'), ' ');
  const cdp = await page.context().newCDPSession(page);
  await page.evaluate(() => (H.acts.length = 0));
  await cdp.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
  await cdp.send('Input.imeSetComposition', { text: 'zhongwen', selectionStart: 8, selectionEnd: 8 });
  await settle();
  assert.deepEqual(await acts(), [], 'nothing leaves while composing');
  await cdp.send('Input.insertText', { text: '中文' });
  await actsReach(1);
  await settle();
  assert.deepEqual(await acts(), [['screen.1', 'type', '中文']]);
  assert.equal(await page.inputValue('.term-input'), ' ');
  await page.tap('.term-mode'); // back to whole lines: the sentinel goes
  assert.equal(await page.inputValue('.term-input'), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('orvik-term-direct')), null);
  const all = await page.evaluate(() => H.acts.length);
  assert.equal(all, 1);
  assert.deepEqual(errors, []);
});

test('each-key mode key names', async () => {
  await load({ direct: true });
  await page.tap('.term');
  await page.keyboard.type('j');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Control+ArrowLeft');
  await page.keyboard.press('PageDown');
  await page.keyboard.press('Alt+x');
  await page.keyboard.press('F5');
  // one batch in flight at a time: the first goes alone, the rest are merged by verb in order
  const mergedActs = async () => {
    const flat = (await acts()).flatMap(([, v, a]) => (v === 'key' ? a.split(' ').map((k) => [v, k]) : [[v, a]]));
    const merged = [];
    for (const [v, a] of flat) {
      const last = merged[merged.length - 1];
      if (last && last[0] === v && v === 'type') last[1] += a;
      else merged.push([v, a]);
    }
    return merged;
  };
  for (const end = Date.now() + HANG_MS; (await mergedActs()).length < 7 && Date.now() < end;) await settle();
  await settle(300);
  const merged = await mergedActs();
  assert.deepEqual(merged, [['type', 'j\r'], ['key', 'BSpace'], ['key', 'BTab'], ['key', 'C-Left'], ['key', 'NPage'], ['key', 'M-x'], ['key', 'F5']]);
});

test('refused input drops what was queued; an unknown outcome is told and input goes on', async () => {
  // The refusal is held until the second tap is queued behind it.
  await load({ script: [{ outcome: 'refused', detail: '窗格不在了', hold: true }, { outcome: 'unknown', detail: '超时' }] });
  await page.tap('.term');
  await page.tap('.term-key[aria-label="Esc"]');
  await page.waitForFunction(() => H.held.length === 1);
  await page.tap('.term-key[aria-label="Tab"]'); // queued behind the refused one: dropped
  await page.evaluate(() => H.release());
  await page.waitForFunction(() => H.toasts.length >= 1); // the refusal came
  await settle(300);
  assert.deepEqual(await acts(), [['screen.1', 'key', 'Escape']]);
  await page.tap('.term-key[aria-label="Tab"]');
  await page.tap('.term-key[aria-label="Esc"]');
  await actsReach(3);
  await page.waitForFunction(() => H.toasts.length >= 2);
  await settle(200);
  assert.deepEqual((await acts()).slice(1), [['screen.1', 'key', 'Tab'], ['screen.1', 'key', 'Escape']]);
  assert.deepEqual(await toasts(), [
    { text: '没有送进终端：窗格不在了', kind: 'refused' },
    { text: '终端没有回执，可能已经送进去了：超时', kind: 'unknown' },
  ]);
});

test('an own pane is fitted once it held still; a refusal is told; a look-only pane never is', async () => {
  await load({ size: '80x24', script: [{ outcome: 'refused', detail: '保留运行中的终端尺寸' }] });
  await actsReach(1);
  await page.waitForFunction(() => H.toasts.length >= 1);
  await page.waitForTimeout(700);
  const got = await acts();
  assert.equal(got.length, 1, JSON.stringify(got));
  const [addr, verb, arg] = got[0];
  assert.equal(addr, 'size.1');
  assert.equal(verb, 'set');
  const { font, ratio, width, height } = await termRoom(page, '.page-body');
  const want = `${Math.floor((width - 20) / (font * ratio))}x${Math.floor((height - 18) / Math.round(font * 1.3))}`;
  assert.equal(arg, want);
  assert.deepEqual(await toasts(), [{ text: '改不了终端大小：保留运行中的终端尺寸', kind: 'refused' }]);
  await page.evaluate(() => H.feed('@mac/term/screen.1 term\tcols=80 rows=24\n$ ls\n')); // a redraw asks no more
  await page.waitForTimeout(600);
  assert.equal((await acts()).length, 1);

  await load();
  await page.waitForTimeout(600);
  assert.deepEqual(await acts(), []);
});

test('drawing: colours only from numbers, the alternate screen, the cursor, input=0 and a pane switch', async () => {
  await load({ lines: [`${E}[38;2;1;2;3mbackground:url(x)`, `${E}[38;2;1;2;3;background:url(x)m!`, '中文é!'], cursor: '2 6' });
  const drawn = await page.evaluate(() => [...document.querySelectorAll('.term-line')].map((l) => {
    // the rules of the highlights over the line's text, from the pseudo-element on
    const rules = [...document.styleSheets].flatMap((s) => [...s.cssRules]);
    const over = [];
    for (const [name, h] of CSS.highlights) {
      if (![...h].some((r) => l.contains(r.startContainer))) continue;
      const text = rules.find((r) => r.selectorText?.endsWith(`::highlight(${name})`)).cssText;
      over.push(text.slice(text.indexOf('::highlight(')).replace(name, '*'));
    }
    return [l.innerHTML, ...over];
  }));
  assert.deepEqual(drawn, [
    ['background:url(x)', '::highlight(*) { color: rgb(1, 2, 3); }'],
    ['ackground:url(x)m!'],
    ['<span class="t-w" style="width: 4ch; letter-spacing: calc(2ch - 1em);">中文</span><span class="t-w" style="width: 1ch;">é</span>!'],
  ]);
  const cur = await page.evaluate(() => {
    const c = document.querySelector('.term-cursor');
    const line = document.querySelectorAll('.term-line')[2];
    const r = document.createRange();
    r.selectNodeContents(line);
    return c.getBoundingClientRect().left - r.getBoundingClientRect().right;
  });
  assert.ok(Math.abs(cur) < 1, `the cursor after 中文é! sits at column 6: ${cur}`);
  // a cursor that moves blinks from the start again, lit
  await page.waitForFunction(() => document.querySelector('.term-cursor').getAnimations()[0]?.currentTime > 100);
  const blink = await page.evaluate(() => {
    H.feed('@mac/term/cursor.1 text 1 3\n');
    const c = document.querySelector('.term-cursor');
    return { at: c.style.getPropertyValue('--cc'), time: c.getAnimations()[0]?.currentTime };
  });
  assert.deepEqual(blink, { at: '3', time: 0 });

  await load({ lines: ['top', 'status'], attrs: 'cols=80 rows=10 alt=1', view: '#ui[t]\n  #page[p]@mac/term\n    #term[screen.*] input=0\n' });
  const alt = await page.evaluate(() => {
    const g = document.querySelector('.term-grid');
    return { alt: g.classList.contains('alt'), min: g.style.minHeight, lh: getComputedStyle(document.querySelector('.term-line')).height, dock: !!document.querySelector('.term-dock') };
  });
  assert.equal(alt.alt, true);
  assert.equal(alt.min, `${10 * parseFloat(alt.lh) + 18}px`);
  // fewer rows: the grid follows
  const fewer = await page.evaluate(() => {
    H.feed('@mac/term/screen.1 term\tcols=80 rows=6 alt=1\ntop\n');
    return document.querySelector('.term-grid').style.minHeight;
  });
  assert.equal(fewer, `${6 * parseFloat(alt.lh) + 18}px`);
  assert.equal(alt.dock, false);

  await load({ id: '1', lines: ['one'] });
  await page.evaluate(() => H.feed('@-mac/term/screen.1\n@mac/term/screen.2 term\tcols=80 rows=24\ntwo\n'));
  await page.waitForFunction(() => document.querySelector('.term-line')?.textContent === 'two');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.term').length), 1);
  await page.tap('.term');
  await page.keyboard.type('x');
  await page.keyboard.press('Enter');
  await actsReach(1);
  await settle();
  assert.deepEqual(await acts(), [['screen.2', 'type', 'x\r']], 'the dock is bound to the pane shown');
  assert.deepEqual(errors, []);
});

test('a screen that scrolled keeps the line elements of the lines that only moved; other changes draw right', async () => {
  const L = (n) => `${E}[3${n % 8}mline ${n}${E}[0m`;
  const rows = (from, n) => Array.from({ length: n }, (_, i) => L(from + i));
  const plain = (ls) => ls.map((l) => l.replace(/\x1b\[[0-9;]*m/g, ''));
  const cases = [
    // before, after, how many elements of the lines before are still drawn
    [rows(0, 10), rows(1, 10), 9],
    [rows(0, 10), rows(3, 10), 7],
    [rows(0, 10), [...rows(2, 7), '-', '-', '$'], 7],
    [['-', '-', 'a', '-', 'b', '-', 'c'], ['-', 'a', '-', 'b', '-', 'c', 'd'], 6],
    [['-', '-', 'a', '-', 'b'], ['-', 'x', '-', 'a', 'y'], 1], // not a scroll: lines drawn again in place
    [rows(0, 10), [...rows(0, 9), L(10)], 9],
  ];
  for (const [from, to, kept] of cases) {
    await load({ lines: from, attrs: `cols=80 rows=${from.length} alt=1`, cursor: '0 0' });
    const got = await page.evaluate(async ([to, n]) => {
      const before = [...document.querySelectorAll('.term-line')];
      const texts = before.map((l) => l.textContent);
      H.feed(`@mac/term/screen.1 term\tcols=80 rows=${n} alt=1\n${to.map((l) => `${l}\n`).join('')}`);
      const after = [...document.querySelectorAll('.term-line')];
      return {
        texts: after.map((l) => l.textContent),
        kept: after.filter((l, i) => before.includes(l) && texts[before.indexOf(l)] === l.textContent).length,
        colours: after.map((l) => (l.textContent ? [...CSS.highlights].filter(([, h]) => [...h].some((r) => l.contains(r.startContainer))).length : 1)),
      };
    }, [to, to.length]);
    assert.deepEqual(got.texts, plain(to), JSON.stringify(to));
    assert.equal(got.kept, kept, JSON.stringify(to));
    // every coloured line has its colour's highlight over it
    got.colours.forEach((c, i) => assert.equal(c, to[i].includes(E) ? 1 : c, `line ${i}`));
  }
  assert.deepEqual(errors, []);
});

test('a phone keyboard\'s return without an Enter key event: the line goes out once in either mode', async () => {
  // whole-line mode: only the line break's beforeinput arrives
  for (const inputType of ['insertLineBreak', 'insertParagraph']) {
    await load({ script: [{ outcome: 'confirmed' }] });
    await page.tap('.term');
    await page.evaluate((inputType) => {
      const i = document.querySelector('.term-input');
      i.value = 'ls -l';
      i.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'ls -l', bubbles: true }));
      const e = new InputEvent('beforeinput', { inputType, bubbles: true, cancelable: true });
      i.dispatchEvent(e);
      if (!e.defaultPrevented) i.value += '\n';
    }, inputType);
    await actsReach(1);
    await settle();
    assert.deepEqual(await acts(), [['screen.1', 'type', 'ls -l\r']], inputType);
    assert.equal(await page.inputValue('.term-input'), '', 'the break is not left in the field');
  }

  // each-key mode: the break lands in the field after the sentinel and leaves as a return
  await load({ direct: true, script: [{ outcome: 'confirmed' }] });
  await page.tap('.term');
  await page.evaluate(() => {
    const i = document.querySelector('.term-input');
    i.value = ' \n';
    i.dispatchEvent(new InputEvent('input', { inputType: 'insertParagraph', bubbles: true }));
  });
  await actsReach(1);
  await settle();
  assert.deepEqual(await acts(), [['screen.1', 'type', '\r']]);
  assert.equal(await page.inputValue('.term-input'), ' ');
  assert.deepEqual(errors, []);
});
