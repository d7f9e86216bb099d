// Terminal drawing in headless chromium: repainting a full 200×60 screen of coloured text
// (every line changed, SGR runs in 16, 256 and true colour, some wide text; rows keeping the
// shape of their runs, taking new shapes, or the screen scrolling by a line), and a stream of
// 1,000 output lines arriving one update each (one line appended to the screen atom, earlier
// lines unchanged). Each update goes through the renderer as the shell does and is timed with its
// style, layout and paint: the update with a forced layout, then the paint of the frame that
// shows it (from that frame's start to the task after it, so the wait for the frame is left out).
// Reference: the same lines set as plain text into line elements, timed alike, in a page of its
// own (the terminal's highlights in a page are worked through again on any change to it).
// Beside them, the terminal's repaints with its highlights kept off the page: what is left
// when the colours are not drawn.
// Run: node bench/web_term.bench.mjs
import { serve, browser } from '../web/test/browser/lib.mjs';

const short = process.argv.includes('--short');
const FRAMES = short ? 10 : 60;
const STREAM = short ? 200 : 1000;
const COLS = 200;
const ROWS = 60;
const TARGET_MS = 8;
const verdict = (target, met) => `${target}: ${met ? 'met' : 'MISSED'}`;

const server = await serve();
const b = await browser({ viewport: { width: 1280, height: 900 } });

// What both pages share: the lines, the screens and the timing helpers.
function setup([FRAMES, STREAM, COLS, ROWS]) {
  const E = '\x1b';
  const codes = ['31', '1;32', '38;5;208', '38;2;90;160;255', '2;33', '7', '48;5;236;37', '4;35', '38;5;245', '96'];
  // one coloured line of COLS cells: runs of ten cells, one run of wide text
  const line = (n) => {
    let s = '';
    for (let i = 0; i < COLS / 10; i++) {
      const word = i === 3 ? '中文输出' : `w${String((n * 31 + i) % 100000).padStart(5, '0')}xyz`;
      s += `${E}[${codes[(n + i) % codes.length]}m${word}${i === 3 ? '··' : ''}${E}[0m`;
    }
    return s;
  };
  const text = (lines) => lines.map((l) => l.replace(/\x1b\[[0-9;]*m/g, ''));
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const timed = (fn) => {
    const t0 = performance.now();
    fn();
    void document.body.offsetHeight;
    return performance.now() - t0;
  };
  // the next frame's rendering: from its start (its animation frame callbacks) to the task
  // right after it, which runs once it has painted
  const painted = () =>
    new Promise((res) =>
      requestAnimationFrame(() => {
        const t = performance.now();
        const ch = new MessageChannel();
        ch.port1.onmessage = () => res(performance.now() - t);
        ch.port2.postMessage(0);
      }),
    );
  // the update (with its style and layout) and the frame that shows it, apart
  const timedPaint = async (fn) => {
    const update = timed(fn);
    return [update, await painted()];
  };
  // medians of the sums and of either part
  const medians = (xs) => ({ all: median(xs.map(([u, f]) => u + f)), update: median(xs.map((x) => x[0])), frame: median(xs.map((x) => x[1])) });
  // full screens, every line different from the frame before: each row keeps the shape of
  // its runs (as a screen redrawn in place), takes new shapes (the colours of every run move
  // on), or the screen scrolls up by one line
  const shapes = {
    kept: (f, i) => line(f * ROWS + i),
    new: (f, i) => line(f * ROWS + i + f),
    scrolled: (f, i) => line(f + i),
  };
  const screen = (at, f) => Array.from({ length: ROWS }, (_, i) => at(f, i));
  window.B = { FRAMES, STREAM, COLS, ROWS, line, text, median, medians, timed, painted, timedPaint, shapes, screen };
}

const args = [FRAMES, STREAM, COLS, ROWS];
let r;
try {
  // the terminal; `undrawn`: the same with its highlights kept off the page (the colours are
  // not drawn), which shows what drawing them takes
  const terminal = async (undrawn) => {
    const page = await b.ctx.newPage();
    await page.goto(`${server.base}/web/test/browser/harness.html`);
    await page.waitForSelector('body[data-ready="1"]');
    await page.evaluate(setup, args);
    const got = await page.evaluate(termRun, undrawn);
    await page.close();
    return got;
  };
  const termRun = async (undrawn) => {
    const { STREAM, FRAMES, COLS, ROWS, line, median, medians, timed, painted, timedPaint, shapes, screen } = B;
    if (undrawn) CSS.highlights.set = function () { return this; };
    const View = H.view.constructor;
    View.modules.term = '/web/term.mjs';
    await View.load('term');
    const esc = (s) => s.replace(/\\/g, '\\\\');
    const atom = (lines, attrs) => `@mac/term/screen.1 term\t${attrs}\n${lines.map((l) => `${esc(l)}\n`).join('')}`;
    const view = `#ui[t]\n  #page[p]@mac/term\n    #term[screen.*] input=0\n`;
    const fresh = () => H.load(atom([], `cols=${COLS} rows=${ROWS}`) + '@mac/term/size.1 fill 200x60\tdisabled=1\n', view);
    const paint = {};
    for (const [name, at] of Object.entries(shapes)) {
      await fresh();
      const paints = [];
      for (let f = 0; f < FRAMES; f++) {
        const feedText = atom(screen(at, f), `cols=${COLS} rows=${ROWS} alt=1`);
        paints.push(await timedPaint(() => H.feed(feedText)));
      }
      paint[name] = medians(paints);
    }
    if (undrawn) return { paint };
    // a stream of output lines: the atom grows by one line per update
    await fresh();
    const out = [];
    let streamMs = 0;
    const each = [];
    for (let n = 0; n < STREAM; n++) {
      out.push(line(n));
      // as the stream sends it: the new line appended to the atom
      const feedText = `@+mac/term/screen.1\n${esc(out[n])}\n`;
      const ms = timed(() => H.feed(feedText));
      each.push(ms);
      streamMs += ms;
      if (n % 50 === 0 || n === STREAM - 1) streamMs += await painted();
    }
    const drawnLines = document.querySelectorAll('#view .term-line').length;
    return { paint, streamMs, each: median(each), drawnLines };
  };
  r = await terminal(false);
  r.undrawn = (await terminal(true)).paint;

  // the references: the same lines as plain text, in a page without the terminal
  const plainPage = await b.ctx.newPage();
  await plainPage.setContent('<!doctype html><meta charset="utf-8"><body style="margin: 0"></body>');
  await plainPage.evaluate(setup, args);
  Object.assign(r, await plainPage.evaluate(async () => {
    const { STREAM, FRAMES, ROWS, line, text, median, medians, timed, painted, timedPaint, shapes, screen } = B;
    const host = document.createElement('div');
    host.style.cssText = 'font: 13px monospace; white-space: pre';
    document.body.append(host);
    const plain = {};
    for (const [name, at] of Object.entries(shapes)) {
      const els = Array.from({ length: ROWS }, () => host.appendChild(document.createElement('div')));
      await painted();
      const plains = [];
      for (let f = 0; f < FRAMES; f++) {
        const lines = text(screen(at, f));
        plains.push(await timedPaint(() => lines.forEach((l, i) => (els[i].textContent = l))));
      }
      host.replaceChildren();
      plain[name] = medians(plains);
    }
    const plainEach = [];
    let plainMs = 0;
    const plainOut = [];
    for (let n = 0; n < STREAM; n++) {
      plainOut.push(text([line(n)])[0]);
      const ms = timed(() => {
        const d = document.createElement('div');
        d.textContent = plainOut[n];
        host.append(d);
      });
      plainEach.push(ms);
      plainMs += ms;
      if (n % 50 === 0 || n === STREAM - 1) plainMs += await painted();
    }
    return { plain, plainMs, plainEach: median(plainEach) };
  }));
  await plainPage.close();
} finally {
  await b.close();
  await server.close();
}

if (r.drawnLines !== STREAM) throw new Error(`the stream drew ${r.drawnLines} lines, not ${STREAM}`);
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(1) : '-');
console.log(`web_term: ${COLS}×${ROWS} coloured screen, median of ${FRAMES} full repaints (update, style, layout, paint); ${STREAM} streamed lines`);
const SHAPES = { kept: 'rows keep their shapes', new: 'rows take new shapes', scrolled: 'scrolled by one line' };
const parts = (m) => `(update ${m.update.toFixed(2)} + frame ${m.frame.toFixed(2)})`;
for (const [name, what] of Object.entries(SHAPES)) {
  console.log(`  full screen repaint, ${what.padEnd(22)} ${r.paint[name].all.toFixed(2)} ms  (target < ${TARGET_MS} ms)  ${parts(r.paint[name])}`);
  console.log(`    reference: same lines, plain text        ${r.plain[name].all.toFixed(2)} ms  (ratio ${ratio(r.paint[name].all, r.plain[name].all)})  ${parts(r.plain[name])}`);
  console.log(`    the terminal, colours not drawn          ${r.undrawn[name].all.toFixed(2)} ms               ${parts(r.undrawn[name])}`);
}
console.log(`  ${STREAM} streamed lines, total       ${r.streamMs.toFixed(1)} ms  (median ${r.each.toFixed(3)} ms per line)`);
console.log(`  reference: plain lines appended    ${r.plainMs.toFixed(1)} ms  (ratio ${ratio(r.streamMs, r.plainMs)})`);
console.log(['SUMMARY', `terminal repaint with paint, ${COLS}×${ROWS} coloured`, `${r.paint.kept.all.toFixed(2)} ms`, `${r.plain.kept.all.toFixed(2)} ms plain text`, ratio(r.paint.kept.all, r.plain.kept.all), verdict(`< ${TARGET_MS} ms`, r.paint.kept.all < TARGET_MS)].join('\t'));
console.log(['SUMMARY', `terminal repaint with paint, ${COLS}×${ROWS} coloured, new run shapes`, `${r.paint.new.all.toFixed(2)} ms`, `${r.plain.new.all.toFixed(2)} ms plain text`, ratio(r.paint.new.all, r.plain.new.all), verdict(`< ${TARGET_MS} ms`, r.paint.new.all < TARGET_MS)].join('\t'));
console.log(['SUMMARY', `terminal repaint with paint, ${COLS}×${ROWS} coloured, scrolled`, `${r.paint.scrolled.all.toFixed(2)} ms`, `${r.plain.scrolled.all.toFixed(2)} ms plain text`, ratio(r.paint.scrolled.all, r.plain.scrolled.all), verdict(`< ${TARGET_MS} ms`, r.paint.scrolled.all < TARGET_MS)].join('\t'));
console.log(['SUMMARY', `terminal stream with paint, ${STREAM} lines`, `${r.streamMs.toFixed(1)} ms`, `${r.plainMs.toFixed(1)} ms plain lines`, ratio(r.streamMs, r.plainMs), '-'].join('\t'));
