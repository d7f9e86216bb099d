// Web client drawing in headless chromium: time from page load to the first drawn view
// with a 2,000-atom snapshot (the page shell against a fake relay, automatic view), then to the
// end of the frame after it (its style, layout and paint, and at most one frame more when the
// view was drawn in a frame callback), and the redraw time after one changed atom (feed2, slot
// redraw, style and layout). Reference: parsing the same snapshot with feed2.
// Run: node bench/web_render.bench.mjs
import path from 'node:path';
import { serve, browser, REPO } from '../web/test/browser/lib.mjs';

const ATOMS = 2000;
const RUNS = process.argv.includes('--short') ? 1 : 5;
const REDRAWS = 50;
const TOKEN = 'bench';
const TARGET_MS = 350;
const verdict = (target, met) => `${target}: ${met ? 'met' : 'MISSED'}`;

const KINDS = ['text', 'press', 'list', 'fill', 'pick'];
function snapshot() {
  let s = '$1\n';
  for (let i = 0; i < ATOMS; i++) {
    const key = `mac-${i % 2}/app${i % 20}/atom${i}`;
    const kind = KINDS[i % KINDS.length];
    s += `!${i + 1} ${key}\n@${key} ${kind} 值 ${i}\tfrom=AXButton:label rev=r${i}\n`;
    if (kind === 'list' || kind === 'pick') for (let k = 0; k < 4; k++) s += `第 ${k} 项\tstate=idle time=20:0${k}\n`;
  }
  return s;
}
const SNAPSHOT = snapshot();

async function routes(req, res, url) {
  if (!url.pathname.startsWith('/api/')) return false;
  const send = (type, body) => {
    res.writeHead(200, { 'Content-Type': type });
    res.end(body);
  };
  switch (url.pathname) {
    case '/api/me': send('application/json', JSON.stringify({ user: 'b', devices: [] })); break;
    case '/api/views': send('application/json', '{}'); break;
    case '/api/atoms2': send('text/plain; charset=utf-8', SNAPSHOT); break;
    case '/api/stream2': res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' }); res.write('.1\n'); break;
    default: send('application/json', '{}');
  }
  return true;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await serve({ root: path.join(REPO, 'web'), prefix: '/', routes });
const b = await browser({ viewport: { width: 1280, height: 900 } });
const loads = [];
const paints = [];
const parses = [];
const redraws = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const page = await b.ctx.newPage();
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        const v = document.getElementById('view');
        if (v && v.querySelector('.el-page .slot *')) {
          window.firstDraw = performance.now();
          obs.disconnect();
          // the task after the next frame: the drawn view has been painted
          requestAnimationFrame(() => {
            const ch = new MessageChannel();
            ch.port1.onmessage = () => (window.firstPaint = performance.now());
            ch.port2.postMessage(0);
          });
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${server.base}/?debug#token=${TOKEN}`);
    await page.waitForFunction(() => window.firstPaint, null, { timeout: 60000 });
    loads.push(await page.evaluate(() => window.firstDraw));
    paints.push(await page.evaluate(() => window.firstPaint));
    const r = await page.evaluate(async ([text, n]) => {
      const { feed2 } = await import('./dsl.mjs');
      const t0 = performance.now();
      feed2(new Map(), new Map(), text);
      const parse = performance.now() - t0;
      const v = window.orvikView;
      // ids follow the snapshot's numbering; atom 1 is a text atom
      const ids = new Map([[1, 'mac-0/app0/atom0']]);
      const times = [];
      for (let i = 0; i < n; i++) {
        const s = performance.now();
        const r = feed2(v.atoms, ids, `=1 值 ${i}\n.${i + 2}\n`);
        v.update(r.touched); // as the shell does
        void document.body.offsetHeight; // style and layout of the change
        times.push(performance.now() - s);
        await new Promise((res) => requestAnimationFrame(res));
      }
      return { parse, times };
    }, [SNAPSHOT, REDRAWS]);
    parses.push(r.parse);
    redraws.push(median(r.times));
    await page.close();
  }
} finally {
  await b.close();
  await server.close();
}

const load = median(loads);
const paint = median(paints);
const parse = median(parses);
console.log(`web_render: ${ATOMS} atoms, automatic view, median of ${RUNS} page loads`);
console.log(`  page load to first drawn view   ${load.toFixed(1)} ms  (target < ${TARGET_MS} ms; ${loads.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`  page load to it painted         ${paint.toFixed(1)} ms  (${paints.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`  reference: feed2 of the snapshot ${parse.toFixed(1)} ms  (ratio ${(load / parse).toFixed(1)})`);
console.log(`  redraw after one changed atom   ${median(redraws).toFixed(2)} ms (median of ${REDRAWS} per load)`);
console.log(['SUMMARY', `page load to the first view drawn, ${ATOMS} atoms`, `${load.toFixed(1)} ms`, `${parse.toFixed(1)} ms feed2 of the snapshot`, (load / parse).toFixed(1), verdict(`< ${TARGET_MS} ms`, load < TARGET_MS)].join('\t'));
console.log(['SUMMARY', `page load to the first view painted, ${ATOMS} atoms`, `${paint.toFixed(1)} ms`, `${parse.toFixed(1)} ms feed2 of the snapshot`, (paint / parse).toFixed(1), '-'].join('\t'));
