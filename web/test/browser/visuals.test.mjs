// Conversation visuals end to end: `orvik up` (ORVIK_BIN) with a recorded Codex window whose
// conversation names an HTML page and a Mermaid diagram. The visuals index lists both with the
// preview server's port and path; opened in chromium on loopback and through a preview tunnel,
// the pages come with the sandbox header, the diagram is drawn by the renderer the preview
// server embeds (no request leaves the Mac), and the page cannot reach any storage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { browser, startOrvik, stop, request, REPO, shotsDir, HANG_MS } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>report</title></head><body>
<p id="p">report</p>
<script>
let stored;
try { stored = String(localStorage.getItem('kelvane-token')); } catch (e) { stored = 'threw'; }
window.results = { origin: self.origin, stored, bg: getComputedStyle(document.body).backgroundColor };
</script></body></html>`;

const DIAGRAM = 'graph TD\n  A[Start] --> B{Check}\n  B -->|yes| C[Done]\n';

let up, b, files, items;

async function visuals() {
  const r = await request(up.port, 'GET', '/api/fetch/mac/codex/visuals', undefined, up.token);
  if (r.status !== 200) return [];
  return JSON.parse(r.text).items || [];
}

before(async () => {
  if (skip) return;
  const home = await mkdtemp(path.join(tmpdir(), 'orvik-visuals-'));
  files = path.join(home, 'out');
  await mkdir(files);
  await writeFile(path.join(files, 'report.html'), PAGE);
  await writeFile(path.join(files, 'flow.mmd'), DIAGRAM);
  const dump = JSON.parse(await readFile(path.join(REPO, 'testdata/dumps/codex-sent.json'), 'utf8'));
  for (const n of dump.nodes)
    if (n.value === 'Done: the build passes.')
      n.value = `Wrote ${files}/report.html and the diagram file://${files}/flow.mmd (and ${files}/report.html again).`;
  const scenario = path.join(home, 'scenario.json');
  await writeFile(scenario, JSON.stringify({ trust: 'yes', trees: { win: dump }, apps: { 'com.openai.codex': 'win' }, rules: [] }));
  up = await startOrvik(BIN, ['up', '-name', 'mac', '--addr', '127.0.0.1:0', '--packs', path.join(REPO, 'testdata/packs'),
    '-data', path.join(home, 'data'), 'com.openai.codex'], home, { ORVIK_PROBE_SCENARIO: scenario });
  for (const end = Date.now() + HANG_MS; (!items || items.length < 2) && Date.now() < end;) {
    items = await visuals();
    if (items.length < 2) await new Promise((r) => setTimeout(r, 100));
  }
  b = await browser();
});

after(async () => {
  await b?.close();
  await stop(up);
});

function byName(name) {
  const it = items.find((v) => v.name === name);
  assert.ok(it, `${name} is listed: ${JSON.stringify(items)}`);
  return it;
}

// Opens url and collects every request the page makes.
async function open(url) {
  const page = await b.ctx.newPage();
  const asked = [];
  const failed = [];
  page.on('request', (r) => asked.push(r.url()));
  page.on('requestfailed', (r) => failed.push(r.url()));
  page.on('response', (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`));
  const resp = await page.goto(url);
  return { page, resp, asked, failed };
}

test('the conversation\'s page and diagram are listed once each as interactive visuals', { skip }, () => {
  assert.equal(items.length, 2, JSON.stringify(items));
  for (const name of ['report.html', 'flow.mmd']) {
    const it = byName(name);
    assert.equal(it.kind, 'html');
    assert.equal(it.source, 'assistant');
    assert.equal(it.convId, 'tx');
    assert.ok(it.previewPort >= 1024, `previewPort ${it.previewPort}`);
    assert.match(it.previewPath, /^\/v\/[0-9a-f]{48}\/tx\/tx-[0-9a-f]{16}$/);
  }
  assert.equal(byName('flow.mmd').summary, 'Mermaid 图表文件 · 点击交互查看');
});

test('on loopback the page runs sandboxed and the diagram draws with the embedded renderer', { skip }, async () => {
  const html = byName('report.html');
  const { page, resp } = await open(`http://127.0.0.1:${html.previewPort}${html.previewPath}?theme=light`);
  const headers = resp.headers();
  assert.equal(headers['content-security-policy'], 'sandbox allow-scripts');
  assert.equal(headers['x-content-type-options'], 'nosniff');
  await page.waitForFunction(() => window.results);
  const r = await page.evaluate(() => window.results);
  assert.equal(r.origin, 'null');
  assert.equal(r.stored, 'threw');
  assert.equal(r.bg, 'rgb(245, 246, 249)'); // the light theme's background
  await page.close();

  const mmd = byName('flow.mmd');
  const origin = `http://127.0.0.1:${mmd.previewPort}`;
  const d = await open(origin + mmd.previewPath);
  assert.equal(d.resp.headers()['content-security-policy'], 'sandbox allow-scripts');
  // The renderer draws into a scratch element inside the card first; the finished diagram
  // replaces the card's contents.
  await d.page.waitForSelector('.mermaid > svg');
  const labels = await d.page.evaluate(() => document.querySelector('.mermaid > svg').textContent);
  assert.match(labels, /Start/);
  assert.match(labels, /Done/);
  assert.deepEqual(d.failed, []);
  assert.ok(d.asked.some((u) => u.endsWith('/_mermaid/mermaid.esm.min.mjs')), d.asked.join('\n'));
  for (const u of d.asked) assert.ok(u.startsWith(origin + '/v/'), `request outside the preview server: ${u}`);
  const shots = shotsDir();
  if (shots) await d.page.screenshot({ path: path.join(shots, 'visual-mermaid.png') });
  await d.page.close();
});

test('through a preview tunnel the diagram loads its renderer under the ticket', { skip }, async () => {
  const mmd = byName('flow.mmd');
  let ticket;
  for (const end = Date.now() + HANG_MS; !ticket && Date.now() < end;) {
    const r = await request(up.port, 'POST', '/api/tunnel/tickets', JSON.stringify({ device: 'mac', port: mmd.previewPort }), up.token);
    if (r.status === 200) ticket = JSON.parse(r.text).ticket;
    else await new Promise((res) => setTimeout(res, 100));
  }
  assert.ok(ticket, 'a ticket was minted for the preview port');
  const d = await open(`${up.base}/t/${ticket}${mmd.previewPath}?theme=dark`);
  assert.equal(d.resp.status(), 200);
  await d.page.waitForSelector('.mermaid > svg');
  assert.deepEqual(d.failed, []);
  for (const u of d.asked) assert.ok(u.startsWith(`${up.base}/t/${ticket}/v/`), `request outside the ticket: ${u}`);
  await d.page.close();
});
