// The first view on a slow phone: `orvik demo` opened in headless chromium at 390×844 with the
// CPU slowed 4× and 150 ms round trips (1.6 Mbit/s down, 750 kbit/s up), from a cold cache:
// the time from the start of the navigation until the view is drawn over the relay's atoms,
// and the bytes the page loaded until then. Reference: one small file of the page (its
// manifest) fetched the same way, what any load over that link costs.
// Run: node bench/web_first_view.bench.mjs [--short]   (ORVIK_BIN, default build/dev/orvik)
import { existsSync } from 'node:fs';
import path from 'node:path';
import { browser, REPO, startDemo, stop } from '../web/test/browser/lib.mjs';

const short = process.argv.includes('--short');
const RUNS = short ? 1 : 5;
const CPU_SLOWDOWN = 4;
const RTT_MS = 150;
const DOWN_BYTES_PER_S = (1.6 * 1e6) / 8;
const UP_BYTES_PER_S = (750 * 1e3) / 8;
const TARGET_MS = 1500;
const BIN = process.env.ORVIK_BIN || path.join(REPO, 'build/dev/orvik');
if (!existsSync(BIN)) {
  console.error(`no orvik at ${BIN}: build it first or set ORVIK_BIN`);
  process.exit(1);
}
const verdict = (target, met) => `${target}: ${met ? 'met' : 'MISSED'}`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const demo = await startDemo(BIN);
// no offline copy: every run loads from the relay
const b = await browser({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true, serviceWorkers: 'block' });
const views = [];
const pages = [];
const bytes = [];
try {
  for (let i = 0; i < RUNS; i++) {
    const page = await b.ctx.newPage();
    const cdp = await b.ctx.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.clearBrowserCache');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: RTT_MS, downloadThroughput: DOWN_BYTES_PER_S, uploadThroughput: UP_BYTES_PER_S });
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: CPU_SLOWDOWN });
    let loaded = 0;
    cdp.on('Network.loadingFinished', (e) => (loaded += e.encodedDataLength));
    // the reference: the HTML alone
    const t0 = Date.now();
    await page.goto(`${demo.base}/manifest.webmanifest`);
    pages.push(Date.now() - t0);
    await page.evaluate((t) => localStorage.setItem('kelvane-token', t), demo.token);
    loaded = 0;
    await page.goto(`${demo.base}/`, { waitUntil: 'commit' });
    await page.waitForFunction(() => document.getElementById('standin').hidden && document.querySelector('.view .el-page:not([hidden]) .slot *'), null, { timeout: 60000, polling: 'raf' });
    views.push(await page.evaluate(() => performance.now()));
    bytes.push(loaded);
    await page.close();
  }
} finally {
  await b.close();
  await stop(demo);
}

const view = median(views);
const ref = median(pages);
const kb = median(bytes) / 1024;
console.log(`first view: ${views.map((v) => v.toFixed(0)).join(', ')} ms; ${bytes.map((x) => (x / 1024).toFixed(1)).join(', ')} KiB; a bare page ${pages.join(', ')} ms`);
console.log(['SUMMARY', `first view, ${CPU_SLOWDOWN}× CPU, ${RTT_MS} ms RTT`, `${view.toFixed(0)} ms`, `${ref} ms one small file`, (view / ref).toFixed(1), verdict(`< ${TARGET_MS} ms`, view < TARGET_MS)].join('\t'));
console.log(['SUMMARY', 'first view, bytes loaded', `${kb.toFixed(1)} KiB`, '-', '-', '-'].join('\t'));
