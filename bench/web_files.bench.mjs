// Files browser in headless chromium (390×844, touch) against a real `orvik up files:<folder>`:
// the time from the tap on a 10,000-entry folder (a folder not listed before, one per run) to
// its first page drawn, long frames while that folder is scrolled through (further pages
// loading on the way), and the time until the thumbnails of 100 pictures are shown in the icon
// view. Reference: the round trip of the same `ls` page fetched directly from the page right
// after (uncached, as the tap's was), in the same run.
// Run: node bench/web_files.bench.mjs [--short]   (ORVIK_BIN, default build/dev/orvik)
import { mkdtemp, mkdir, writeFile, copyFile, rm } from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { browser, REPO, startUp, stop, request } from '../web/test/browser/lib.mjs';

const SHORT = process.argv.includes('--short');
const ENTRIES = 10000;
const PICTURES = 100;
const RUNS = SHORT ? 1 : 5;
const SCROLL_FRAMES = SHORT ? 60 : 240;
const LONG_FRAME_MS = 1000 / 60 * 1.5; // a frame later than this dropped at least one
const TARGET_MS = 300;
const verdict = (target, met) => `${target}: ${met ? 'met' : 'MISSED'}`;
const VIEW = readFileSync(path.join(REPO, 'testdata/views/文件.txt'), 'utf8');
const BIN = process.env.ORVIK_BIN || path.join(REPO, 'build/dev/orvik');
if (!existsSync(BIN)) {
  console.error(`no orvik at ${BIN}: build it first or set ORVIK_BIN`);
  process.exit(1);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const dir = await mkdtemp(path.join(tmpdir(), 'orvik-files-bench-'));
await mkdir(path.join(dir, 'pics'));
for (let run = 0; run < RUNS; run++) {
  const big = path.join(dir, `big${run}`);
  await mkdir(big);
  for (let i = 0; i < ENTRIES; i += 500) {
    await Promise.all(Array.from({ length: Math.min(500, ENTRIES - i) }, (_, k) => writeFile(path.join(big, `entry-${String(i + k).padStart(5, '0')}.txt`), `${i + k}\n`)));
  }
}
for (let i = 0; i < PICTURES; i++) await copyFile(path.join(REPO, 'web/icon-192.png'), path.join(dir, 'pics', `pic-${String(i).padStart(3, '0')}.png`));

const up = await startUp(BIN, dir);
const b = await browser({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
const draws = [];
const fetches = [];
const lsTimes = [];
let scroll = null;
let thumbs = null;
try {
  const saved = await request(up.port, 'POST', '/api/views', JSON.stringify({ name: '文件', text: VIEW }), up.token);
  if (saved.status !== 200) throw new Error(saved.text);
  const page = await b.ctx.newPage();
  await page.goto(`${up.base}/?debug&view=${encodeURIComponent('文件')}#token=${up.token}`);
  for (let run = 0; run < RUNS; run++) {
    await page.evaluate(() => localStorage.setItem('orvik-files', JSON.stringify({ last: null })));
    await page.reload();
    const big = `big${run}`;
    const sel = `.fb .fb-row[data-path="${big}"]`;
    await page.waitForSelector(sel);
    await page.evaluate(([sel, big]) => {
      window.benchDrawn = 0;
      const row = document.querySelector(sel);
      row.addEventListener('click', () => {
        const t0 = performance.now();
        const done = () => {
          if (document.querySelectorAll('.fb-body .fb-list > .fb-row').length >= 150 && document.querySelector('.fb .fb-large')?.textContent === big) {
            requestAnimationFrame(() => (window.benchDrawn = performance.now() - t0)); // the frame that shows it
            return;
          }
          requestAnimationFrame(done);
        };
        done();
      }, { capture: true, once: true });
    }, [sel, big]);
    await page.tap(sel);
    await page.waitForFunction(() => window.benchDrawn > 0, null, { timeout: 30000 });
    // the reference: the same first page, fetched directly and uncached
    fetches.push(await page.evaluate(async (big) => {
      const t0 = performance.now();
      const r = await fetch(`api/fetch/mac/files/ls?p=${big}&o=0&l=150&fresh=1`, { headers: { Authorization: `Bearer ${localStorage.getItem('kelvane-token')}` } });
      await r.json();
      return performance.now() - t0;
    }, big));
    draws.push(await page.evaluate(() => window.benchDrawn));
    lsTimes.push(await page.evaluate(() => window.orvikFiles.stats.filter((x) => x.op === 'ls').pop()));
  }
  // scrolling down the big folder, a screen every few frames, pages loading on the way
  scroll = await page.evaluate(async (n) => {
    const s = document.querySelector('.fb-scroll');
    const gaps = [];
    let last = performance.now();
    for (let i = 0; i < n; i++) {
      s.scrollTop += 120;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      gaps.push(now - last);
      last = now;
    }
    return { gaps, rows: document.querySelectorAll('.fb-body .fb-list > .fb-row').length };
  }, SCROLL_FRAMES);
  // thumbnails of 100 pictures in the icon view
  const probe = await request(up.port, 'GET', '/api/fetch/mac/files/thumbs?p=pics/pic-000.png&w=120', undefined, up.token);
  if (probe.status === 200) {
    await page.evaluate(() => localStorage.setItem('orvik-files', JSON.stringify({ view: 'grid', last: null })));
    await page.reload();
    await page.waitForSelector('.fb .fb-row[data-path="pics"], .fb .fb-cell[data-path="pics"]');
    const t0 = await page.evaluate(() => performance.now());
    await page.tap('.fb [data-path="pics"]');
    // every cell brought into view, so each thumbnail is asked for
    const done = await page.evaluate(async (n) => {
      const s = document.querySelector('.fb-scroll');
      for (;;) {
        if (document.querySelectorAll('.fb-icons img.fb-thumb.loaded').length >= n) return performance.now();
        s.scrollTop += 200;
        await new Promise((r) => setTimeout(r, 16));
      }
    }, PICTURES);
    thumbs = { ms: done - t0 };
  } else {
    thumbs = { missing: probe.text };
  }
  await page.close();
} finally {
  await b.close();
  await stop(up);
  await rm(dir, { recursive: true, force: true });
}

const draw = median(draws);
const ref = median(fetches);
const long = scroll.gaps.filter((g) => g > LONG_FRAME_MS).length;
console.log(`web_files: ${ENTRIES} entries, median of ${RUNS} taps`);
console.log(`  tap to the first page drawn       ${draw.toFixed(1)} ms (target < ${TARGET_MS} ms)`);
console.log(`  its ls in the page (round trip, Mac side): ${lsTimes.map((x) => `${x.ms}/${x.mac}`).join(' ')} ms`);
console.log(`  reference: that ls page fetched    ${ref.toFixed(1)} ms  (ratio ${(draw / ref).toFixed(1)})`);
console.log(`  scrolling: ${long} of ${scroll.gaps.length} frames over ${LONG_FRAME_MS.toFixed(1)} ms, median frame ${median(scroll.gaps).toFixed(1)} ms, ${scroll.rows} rows drawn`);
console.log(thumbs.ms !== undefined ? `  ${PICTURES} thumbnails shown in     ${thumbs.ms.toFixed(0)} ms` : `  thumbnails: not measured (${thumbs.missing})`);
console.log(['SUMMARY', `files: first page of ${ENTRIES} entries`, `${draw.toFixed(1)} ms`, `${ref.toFixed(1)} ms ls fetch`, (draw / ref).toFixed(1), verdict(`< ${TARGET_MS} ms`, draw < TARGET_MS)].join('\t'));
console.log(['SUMMARY', 'files: scrolling, long frames', `${long} of ${scroll.gaps.length}`, `median frame ${median(scroll.gaps).toFixed(1)} ms`, '-', verdict('0', long === 0)].join('\t'));
console.log(['SUMMARY', `files: ${PICTURES} thumbnails`, thumbs.ms !== undefined ? `${thumbs.ms.toFixed(0)} ms` : '-', `${ref.toFixed(1)} ms ls fetch`, thumbs.ms !== undefined ? (thumbs.ms / ref).toFixed(1) : '-', '-'].join('\t'));
