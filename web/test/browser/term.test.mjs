// The terminal on a phone (390×844, touch) against a real `orvik up term` over a private
// tmux server: the pane drawn with its colours and the cursor in its cell, typing a line and
// keys into it, the pane fitted to the phone and refitted after rotation, pinch zoom of a
// pane the phone may only look at, kept across reloads, and the page following the cursor
// while the user has not scrolled up. Screenshots go to ORVIK_WEB_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { browser, shotsDir, stop, termRoom, watchErrors } from './lib.mjs';
import { hasTmux, tmuxServer, startTermUp } from './term_lib.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const VIEW = '终端';
const VIEW_TEXT = '#ui[终端]\n  #page[t]@term\n    #nav[终端]\n    #term[screen.*]\n';
const READABLE_PX = 10;

const skip = !BIN ? 'ORVIK_BIN is not set' : !hasTmux() ? 'tmux is not installed' : false;

const startUp = (sock) => startTermUp(BIN, sock, { [VIEW]: VIEW_TEXT });

let own; // tmux server whose session the phone may resize (an "orvik-" session)
let other; // tmux server with a session of the user's own: look only
let ownUp;
let otherUp;
let b;

before(async () => {
  if (skip) return;
  own = tmuxServer('orvik-t');
  other = tmuxServer('work');
  [ownUp, otherUp, b] = await Promise.all([startUp(own.sock), startUp(other.sock), browser(PHONE)]);
});
after(async () => {
  await b?.close();
  await Promise.all([stop(ownUp), stop(otherUp)]);
  own?.kill();
  other?.kill();
});

const shot = async (page, name) => {
  const dir = shotsDir();
  if (dir) await page.screenshot({ path: path.join(dir, `term-${name}.png`) });
};

// The terminal page of an `orvik up`, with every input posted to /api/act recorded.
async function openTerm(t, up) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  const acts = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/act') && r.method() === 'POST') acts.push(JSON.parse(r.postData()));
  });
  const typed = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/act') && r.method() === 'POST' && JSON.parse(r.postData()).addr.includes('/screen.')) typed.push(JSON.parse(r.postData()));
  });
  await page.goto(`${up.base}/?debug&view=${encodeURIComponent(VIEW)}#token=${up.token}`);
  await page.waitForSelector('.el-page.is-term .term .term-line');
  await page.waitForSelector('.term-dock .term-input');
  return { page, errors, acts, typed };
}

const waitLine = (page, re) => page.waitForFunction((src) => {
  const r = new RegExp(src);
  return [...document.querySelectorAll('.term-line')].some((l) => r.test(l.textContent));
}, re.source);
const paneSize = (srv) => srv.tmux('display-message', '-p', '-t', 'orvik-t', '#{pane_width}x#{pane_height}');

// The cursor's left edge, the right edge of the text of its line and one cell, in px.
const cursorAndText = (page) => page.evaluate(() => {
  const c = document.querySelector('.term-cursor');
  const line = document.querySelectorAll('.term-line')[Number(getComputedStyle(c).getPropertyValue('--cl'))];
  const r = document.createRange();
  r.selectNodeContents(line);
  const probe = document.createElement('span');
  probe.textContent = '0'.repeat(10);
  line.append(probe);
  const cell = probe.getBoundingClientRect().width / 10;
  probe.remove();
  return { cursor: c.getBoundingClientRect().left, text: r.getBoundingClientRect().right, cell, hidden: c.hidden };
});

test('the pane on a phone: colours, the cursor in its cell, a typed line and keys reaching the shell', { skip }, async (t) => {
  const { page, errors, typed: acts } = await openTerm(t, ownUp);
  await waitLine(page, /^\$$/); // trailing blanks are not sent
  await page.tap('.term'); // a tap on the screen brings up the keyboard
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'term-input');

  // whole-line mode: the line goes out once, with its return, when Enter is pressed
  const before = acts.length;
  await page.keyboard.type("printf '\\e[31mred\\e[0m \\e[38;5;245mgrey\\e[0m \\e[1;7minv\\e[0m 中文|\\n'");
  assert.equal(acts.length, before, 'nothing leaves while the line is edited');
  await page.keyboard.press('Enter');
  await waitLine(page, /^red grey inv 中文\|$/);
  const typed = acts.slice(before);
  assert.equal(typed.length, 1);
  assert.equal(typed[0].verb, 'type');
  assert.match(typed[0].arg, /^printf .*\\n'\r$/);
  const colours = await page.evaluate(() => {
    const line = [...document.querySelectorAll('.term-line')].find((l) => l.textContent.startsWith('red grey'));
    // a word as drawn: its element's style, with the colours of a highlight over it
    const range = (text) => {
      const w = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      for (let n; (n = w.nextNode());) {
        const at = n.data.indexOf(text);
        if (at < 0) continue;
        const r = document.createRange();
        r.setStart(n, at);
        r.setEnd(n, at + text.length);
        return r;
      }
      return null;
    };
    const style = (text) => {
      const r = range(text);
      const e = r.startContainer.parentElement;
      const cs = getComputedStyle(e);
      const out = { color: cs.color, bg: cs.backgroundColor, weight: cs.fontWeight };
      for (const [name, h] of CSS.highlights) {
        for (const x of h) {
          if (x.startContainer !== r.startContainer || x.startOffset > r.startOffset || x.endOffset < r.endOffset) continue;
          const hs = getComputedStyle(e, `::highlight(${name})`);
          out.color = hs.color;
          if (hs.backgroundColor !== 'rgba(0, 0, 0, 0)') out.bg = hs.backgroundColor;
        }
      }
      return out;
    };
    const term = getComputedStyle(document.querySelector('.term'));
    const wide = line.querySelector('.t-w');
    return { red: style('red'), grey: style('grey'), inv: style('inv'), fg: term.color, bg: term.backgroundColor,
      wide: wide.getBoundingClientRect().width / wide.textContent.length, zero: range('red').getBoundingClientRect().width / 3 };
  });
  assert.equal(colours.red.color, 'rgb(201, 39, 26)'); // light palette colour 1
  assert.equal(colours.grey.color, 'rgb(138, 138, 138)');
  assert.equal(colours.inv.color, colours.bg);
  assert.equal(colours.inv.bg, colours.fg);
  assert.equal(colours.inv.weight, '650');
  assert.ok(Math.abs(colours.wide - 2 * colours.zero) < 0.5, `a wide glyph takes two cells: ${colours.wide} vs ${colours.zero}`);
  const cursorOn = (text) => page.waitForFunction((text) => {
    const c = document.querySelector('.term-cursor');
    return !c.hidden && document.querySelectorAll('.term-line')[Number(c.style.getPropertyValue('--cl'))]?.textContent === text;
  }, text);
  await cursorOn('$');
  let c = await cursorAndText(page);
  assert.ok(Math.abs(c.cursor - c.text - c.cell) < 1, `cursor after the prompt's blank: ${JSON.stringify(c)}`);
  await shot(page, 'colours');

  // each-key mode: every key leaves at once; wide characters move the cursor two cells
  await page.tap('.term-mode');
  assert.equal(await page.getAttribute('.term-mode', 'aria-pressed'), 'true');
  await page.keyboard.type('echo 中文');
  await waitLine(page, /^\$ echo 中文$/);
  await page.waitForFunction(() => document.querySelector('.term-cursor').style.getPropertyValue('--cc') === '11');
  c = await cursorAndText(page);
  assert.ok(Math.abs(c.cursor - c.text) < 1, `cursor after the wide text: ${JSON.stringify(c)}`);
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  await page.keyboard.type('ok');
  await page.keyboard.press('Enter');
  await waitLine(page, /^ok$/);
  assert.equal(await page.inputValue('.term-input'), ' ', 'the field keeps only its sentinel');
  await shot(page, 'each-key');

  // the dock keys: ↑ recalls the last command, ⌃C abandons a line
  await page.tap('.term-mode');
  await page.keyboard.type('sleep 30');
  await page.tap('.term-key[aria-label="Ctrl-C 打断"]');
  await page.waitForFunction(() => [...document.querySelectorAll('.term-line')].some((l) => l.textContent.endsWith('^C')));
  assert.equal(await page.inputValue('.term-input'), 'sleep 30', 'an interrupt leaves the draft alone');
  await page.fill('.term-input', '');
  await page.tap('.term-key[aria-label="上"]');
  await waitLine(page, /^\$ echo ok$/);
  const n = acts.length;
  await page.tap('.term-send');
  await page.waitForFunction(() => [...document.querySelectorAll('.term-line')].filter((l) => l.textContent === 'ok').length === 2);
  assert.deepEqual(acts.slice(n).map((a) => [a.verb, a.arg]), [['type', '\r']]);
  // the cursor follows to the new prompt even when only the cursor atom changes
  await page.waitForFunction(() => {
    const c = document.querySelector('.term-cursor').style;
    return c.getPropertyValue('--cl') === String(document.querySelectorAll('.term-line').length - 1) && c.getPropertyValue('--cc') === '2';
  });
  assert.deepEqual(acts.filter((a) => a.verb === 'key').map((a) => a.arg), ['BSpace', 'BSpace', 'C-c', 'Up']);
  assert.ok(acts.every((a) => a.addr === 'mac/term/screen.0' || a.addr === 'mac/term/size.0'), JSON.stringify(acts));

  // dark
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForTimeout(100);
  await shot(page, 'dark');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.term')).backgroundColor), 'rgb(28, 28, 30)');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(errors, []);
});

test('an own pane is fitted to the phone and refitted after rotation, without going back and forth', { skip }, async (t) => {
  const { page, errors, acts } = await openTerm(t, ownUp);
  const want = async () => {
    const { font, ratio, width, height } = await termRoom(page, '.el-page.is-term .page-body');
    const cols = Math.min(300, Math.max(20, Math.floor((width - 20) / (font * ratio))));
    const rows = Math.min(200, Math.max(8, Math.floor((height - 18) / Math.round(font * 1.3))));
    return { size: `${cols}x${rows}`, font };
  };
  // the pane takes the size that fits the page as it is laid out by then
  const fitted = async () => {
    const until = Date.now() + 10000;
    for (;;) {
      const w = await want();
      if (await page.evaluate((s) => window.orvikView.atoms.get('mac/term/size.0')?.value === s, w.size)) return w;
      if (Date.now() > until) assert.fail(`the pane never took ${w.size}`);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    }
  };
  let w = await fitted();
  assert.equal(w.font, 13);
  await page.waitForFunction((s) => document.querySelector('.term-grid') && window.orvikView.atoms.get('mac/term/size.0')?.value === s, w.size);
  assert.equal(paneSize(own), w.size);
  await shot(page, 'portrait');

  await page.setViewportSize({ width: 844, height: 390 });
  await page.waitForTimeout(50);
  await page.setViewportSize({ width: 844, height: 380 }); // the size settles in steps
  w = await fitted();
  assert.equal(w.font, 14);
  await page.waitForFunction((s) => window.orvikView.atoms.get('mac/term/size.0')?.value === s, w.size);
  assert.equal(paneSize(own), w.size);
  await page.waitForTimeout(700);
  const sets = acts.filter((a) => a.verb === 'set');
  assert.deepEqual(sets.map((a) => a.arg), [...new Set(sets.map((a) => a.arg))], 'each size is asked for once');
  assert.ok(sets.length <= 3, JSON.stringify(sets));
  await shot(page, 'landscape');
  await page.setViewportSize(PHONE.viewport);
  assert.deepEqual(errors, []);
});

test('a pane of the user\'s own session keeps its size: the font fits its columns, never below a readable size, and pinch zoom is kept across reloads', { skip }, async (t) => {
  const { page, errors, acts } = await openTerm(t, otherUp);
  await page.waitForFunction(() => window.orvikView.atoms.get('mac/term/size.0')?.attrs.disabled === '1');
  const font = () => page.evaluate(() => parseFloat(getComputedStyle(document.querySelector('.term-grid')).fontSize));
  const fits = () => page.evaluate(() => {
    const g = document.querySelector('.term-grid');
    const probe = document.createElement('span');
    probe.textContent = '0'.repeat(80);
    g.append(probe);
    const w = probe.getBoundingClientRect().width;
    probe.remove();
    return w <= document.querySelector('.term-scroll').clientWidth - 20 + 0.5;
  });
  // the font that fits 80 columns, before it is cut to quarter pixels
  const fittedAt = async () => {
    const { ratio, width } = await termRoom(page);
    return (width - 20) / (80 * ratio);
  };
  // upright, 80 columns would need a font below the readable 10 px: the pane scrolls sideways
  let fitted = await fittedAt();
  assert.ok(fitted < READABLE_PX, `fitted ${fitted}`);
  assert.equal(await font(), READABLE_PX);
  assert.equal(await fits(), false);
  assert.ok(await page.evaluate(() => document.querySelector('.term-scroll').scrollWidth > document.querySelector('.term-scroll').clientWidth));
  // turned, they fit
  await page.setViewportSize({ width: 844, height: 390 });
  await page.waitForFunction(() => document.querySelector('.term-scroll').clientWidth > 800);
  fitted = Math.min(15, await fittedAt());
  await page.waitForFunction((f) => parseFloat(getComputedStyle(document.querySelector('.term-grid')).fontSize) === f, Math.floor(fitted * 4) / 4);
  assert.ok(await fits(), '80 columns fit a turned phone');
  await page.setViewportSize(PHONE.viewport);
  await page.waitForFunction((f) => parseFloat(getComputedStyle(document.querySelector('.term-grid')).fontSize) === f, READABLE_PX);
  fitted = Math.max(READABLE_PX, await fittedAt());
  const f0 = await font();

  // two fingers spreading to twice their distance
  const pinch = (from, to) => page.evaluate(([from, to]) => {
    const s = document.querySelector('.term-scroll');
    const r = s.getBoundingClientRect();
    const y = r.top + 40;
    const cx = r.left + r.width / 2;
    const ev = (type, id, x) => s.dispatchEvent(new PointerEvent(type, { pointerId: id, pointerType: 'touch', clientX: x, clientY: y, bubbles: true, isPrimary: id === 1 }));
    ev('pointerdown', 1, cx - from / 2);
    ev('pointerdown', 2, cx + from / 2);
    for (let i = 1; i <= 4; i++) {
      const d = from + ((to - from) * i) / 4;
      ev('pointermove', 1, cx - d / 2);
      ev('pointermove', 2, cx + d / 2);
    }
    ev('pointerup', 2, cx + to / 2);
    ev('pointerup', 1, cx - to / 2);
  }, [from, to]);
  await pinch(60, 120);
  const f1 = await font();
  assert.ok(f1 === Math.floor(fitted * 2 * 4) / 4, `zoomed font ${f1} from ${f0}`);
  assert.equal(await page.evaluate(() => localStorage.getItem('orvik-term-zoom')), '2');
  await pinch(100, 10); // at most 0.6 times
  assert.equal(await page.evaluate(() => localStorage.getItem('orvik-term-zoom')), '0.6');
  assert.equal(await font(), READABLE_PX, 'zoomed out, never below the readable size');
  await pinch(50, 100);
  await shot(page, 'zoomed');
  await page.reload();
  await page.waitForSelector('.el-page.is-term .term .term-line');
  await page.waitForFunction((f) => parseFloat(getComputedStyle(document.querySelector('.term-grid')).fontSize) === f, Math.floor(fitted * 1.2 * 4) / 4);
  assert.equal(acts.filter((a) => a.verb === 'set').length, 0, 'a pane of the user\'s own is never resized');
  await page.evaluate(() => localStorage.removeItem('orvik-term-zoom'));
  assert.deepEqual(errors, []);
});

// Where the cursor is against the page body's visible part, and how far the body is from its end.
const sight = (page) => page.evaluate(() => {
  const body = document.querySelector('.el-page.is-term .page-body');
  const c = document.querySelector('.term-cursor');
  const b = body.getBoundingClientRect();
  const r = c.getBoundingClientRect();
  return { seen: !c.hidden && r.top >= b.top && r.bottom <= b.bottom, gap: body.scrollHeight - body.scrollTop - body.clientHeight, top: body.scrollTop };
});

test('a pane sized by another screen opens at the cursor and follows its output until the user scrolls up; back at the end it follows again', { skip }, async (t) => {
  // an own pane at 120×40 full of wide lines: fitting it to the phone makes tmux rewrap them
  const srv = tmuxServer('orvik-w', { cols: 120, rows: 40 });
  t.after(() => srv.kill());
  srv.tmux('send-keys', '-t', 'orvik-w', "for i in $(seq 1 150); do printf 'line %03d %0100d\\n' $i 0; done", 'Enter');
  for (let i = 0; i < 200 && !srv.tmux('capture-pane', '-p', '-t', 'orvik-w').includes('line 150'); i++) await new Promise((r) => setTimeout(r, 25));
  const up = await startUp(srv.sock);
  t.after(() => stop(up));
  const { page, errors } = await openTerm(t, up);
  await page.waitForFunction(() => window.orvikView.atoms.get('mac/term/size.0')?.value.startsWith('120x') === false, null, { timeout: 10000 });
  await waitLine(page, /^\$$/);
  await page.waitForFunction(() => document.querySelectorAll('.term-line').length > 200);
  const inSight = () => page.waitForFunction(() => {
    const body = document.querySelector('.el-page.is-term .page-body');
    const r = document.querySelector('.term-cursor').getBoundingClientRect();
    const b = body.getBoundingClientRect();
    return r.top >= b.top && r.bottom <= b.bottom;
  }, null, { timeout: 5000 });
  await inSight();
  await shot(page, 'opened-at-cursor');

  await page.tap('.term');
  await page.keyboard.type('echo hi-there');
  await page.keyboard.press('Enter');
  await waitLine(page, /^hi-there$/);
  await inSight();
  assert.ok((await sight(page)).gap <= 60);

  // the user reads further up: output from the Mac leaves the page where it is
  await page.evaluate(() => (document.querySelector('.el-page.is-term .page-body').scrollTop -= 600));
  const reading = await sight(page);
  srv.tmux('send-keys', '-t', 'orvik-w', 'echo while-reading', 'Enter');
  await waitLine(page, /^while-reading$/);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal((await sight(page)).top, reading.top, 'the page stays where the user reads');

  // back at the end: following again
  await page.evaluate(() => {
    const body = document.querySelector('.el-page.is-term .page-body');
    body.scrollTop = body.scrollHeight;
  });
  srv.tmux('send-keys', '-t', 'orvik-w', 'seq 1 30', 'Enter');
  await waitLine(page, /^30$/);
  await inSight();
  assert.deepEqual(errors, []);
});

test('a 120-column session of the user\'s own is drawn at a readable size and scrolls sideways, following the cursor column', { skip }, async (t) => {
  const srv = tmuxServer('wide', { cols: 120, rows: 40 });
  t.after(() => srv.kill());
  const up = await startUp(srv.sock);
  t.after(() => stop(up));
  const { page, errors } = await openTerm(t, up);
  await waitLine(page, /^\$$/);
  const box = () => page.evaluate(() => {
    const s = document.querySelector('.term-scroll');
    const c = document.querySelector('.term-cursor').getBoundingClientRect();
    const r = s.getBoundingClientRect();
    return { font: parseFloat(getComputedStyle(document.querySelector('.term-grid')).fontSize), left: s.scrollLeft,
      wide: s.scrollWidth > s.clientWidth, seen: c.left >= r.left && c.right <= r.right };
  });
  let b0 = await box();
  assert.equal(b0.font, READABLE_PX);
  assert.ok(b0.wide, 'the pane is wider than the phone');
  assert.equal(b0.left, 0);

  // the Mac's side types far to the right: the page follows the cursor there
  srv.tmux('send-keys', '-t', 'wide', `echo ${'x'.repeat(90)}`);
  await page.waitForFunction(() => document.querySelector('.term-cursor').style.getPropertyValue('--cc') === '97');
  await page.waitForFunction(() => document.querySelector('.term-scroll').scrollLeft > 0);
  b0 = await box();
  assert.ok(b0.seen, JSON.stringify(b0));
  await shot(page, 'wide-cursor');
  // and back to the start of the next prompt
  srv.tmux('send-keys', '-t', 'wide', 'Enter');
  await waitLine(page, /^x{90}$/);
  await page.waitForFunction(() => document.querySelector('.term-scroll').scrollLeft === 0);
  assert.ok((await box()).seen);
  assert.deepEqual(errors, []);
});
