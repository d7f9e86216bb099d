// Big transfers through a preview at phone size, behind a real relay with a paired `orvik
// agent` and behind `orvik up`: a 50 MB upload made by the page (tunnel_apps/transfer) and a 200 MB download of a
// link, both generated at run time, arrive whole and the same as on the app opened directly;
// meanwhile neither the relay nor the agent grows by anything near the body's size. A
// download the page stops reading for 11 s and an upload the app stops taking for as long
// finish whole too. Where the
// preview cannot answer a page (the app stopped, the ticket closed or made up), the phone gets
// a readable page at its own width saying why.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { browser, request } from './lib.mjs';
import { startPreview, startApp, MODES, PHONE } from './tunnel_lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';
const WAIT_MS = 120000;
const MB = 1_000_000;
// Memory the relay or the agent may grow by while a body passes: far below either body.
const GROWTH_MAX = 40 * 1024 * 1024;
// How long a phone stops reading a download, or an app stops taking an upload: longer than any
// single write is let wait short of the relay's own 75 s.
const PAUSE_MS = 11000;

// The bytes of both bodies: byte i of a body is pattern(i) (as tunnel_apps/transfer/transfer.js makes them).
function pattern(from, n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) {
    const k = from + i;
    b[i] = (k * 7 + Math.floor(k / 2048)) & 255;
  }
  return b;
}
const digest = (n) => {
  const h = crypto.createHash('sha256');
  for (let at = 0; at < n; at += MB) h.update(pattern(at, Math.min(MB, n - at)));
  return h.digest('hex');
};

let pair, app, b, stopped, other;
const previews = {};

before(async () => {
  if (skip) return;
  for (const mode of MODES) previews[mode] = await startPreview(BIN, mode);
  pair = previews.pair;
  app = await startApp('transfer', async (req, res, url) => {
    if (url.pathname === '/upload') {
      const h = crypto.createHash('sha256');
      let n = 0;
      for await (const c of req) {
        n += c.length;
        h.update(c);
      }
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(`${n} ${h.digest('hex')}`);
      return true;
    }
    // an app that stops taking an upload for a while once 10 MB came
    if (url.pathname === '/slow-upload') {
      let n = 0;
      let paused = false;
      await new Promise((done) => {
        req.on('data', (c) => {
          n += c.length;
          if (!paused && n > 10 * MB) {
            paused = true;
            req.pause();
            setTimeout(() => req.resume(), PAUSE_MS);
          }
        });
        req.on('end', done);
        req.on('error', done);
      });
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(String(n));
      return true;
    }
    if (url.pathname === '/download') {
      const n = Number(url.searchParams.get('mb')) * MB;
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(n), 'Content-Disposition': 'attachment; filename="big.bin"' });
      for (let at = 0; at < n && !res.destroyed; at += MB) {
        if (!res.write(pattern(at, Math.min(MB, n - at)))) await new Promise((r) => res.once('drain', r));
      }
      res.end();
      return true;
    }
    return false;
  });
  for (const p of Object.values(previews)) p.ticket = await p.mint(app.port);
  // an app that stops after its ticket was minted; the app whose ticket is closed later starts
  // first, so it cannot be given the stopped one's port
  stopped = await startApp('transfer');
  other = await startApp('transfer');
  stopped.ticket = await pair.mint(stopped.port);
  await stopped.close();
  b = await browser({ ...PHONE, acceptDownloads: true });
});

after(async () => {
  await b?.close();
  await app?.close();
  await other?.close();
  for (const p of Object.values(previews)) await p.close();
});

// The peak resident memory of the relay and the agent of `preview` over `run`, above what they held before.
async function growth(preview, run) {
  const before = preview.rss();
  const peak = { ...before };
  const timer = setInterval(() => {
    const now = preview.rss();
    peak.relay = Math.max(peak.relay, now.relay);
    peak.agent = Math.max(peak.agent, now.agent);
  }, 50);
  try {
    return { result: await run(), relay: peak.relay - before.relay, agent: peak.agent - before.agent };
  } finally {
    clearInterval(timer);
  }
}

async function transfers(t, root, preview) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  await page.goto(`${root}/`);
  const upload = await growth(preview, async () => {
    await page.tap('#up');
    await page.waitForFunction(() => document.getElementById('upload').textContent !== '', null, { timeout: WAIT_MS });
    return page.textContent('#upload');
  });
  const download = await growth(preview, async () => {
    const started = page.waitForEvent('download', { timeout: WAIT_MS });
    await page.tap('#down');
    const d = await started;
    const h = crypto.createHash('sha256');
    let n = 0;
    for await (const c of await d.createReadStream()) {
      n += c.length;
      h.update(c);
    }
    return { failure: await d.failure(), bytes: n, sha256: h.digest('hex') };
  });
  return { upload, download };
}

test('a 50 MB upload and a 200 MB download pass through the preview whole, in bounded memory, with a paired agent and with orvik up', { skip }, async (t) => {
  const direct = await transfers(t, app.base, previews.pair);
  assert.equal(direct.upload.result, `200 ${50 * MB} ${digest(50 * MB)}`);
  assert.deepEqual(direct.download.result, { failure: null, bytes: 200 * MB, sha256: digest(200 * MB) });
  for (const mode of MODES) {
    const p = previews[mode];
    const previewed = await transfers(t, `${p.relay.base}/t/${p.ticket}`, p);
    assert.equal(previewed.upload.result, direct.upload.result, mode);
    assert.deepEqual(previewed.download.result, direct.download.result, mode);
    for (const [what, g] of [['upload', previewed.upload], ['download', previewed.download]]) {
      assert.ok(g.relay < GROWTH_MAX, `${mode}: the relay grew by ${g.relay} bytes during the ${what}`);
      assert.ok(g.agent < GROWTH_MAX, `${mode}: the agent grew by ${g.agent} bytes during the ${what}`);
    }
    t.diagnostic(`${mode} growth: upload relay ${previewed.upload.relay} agent ${previewed.upload.agent}, download relay ${previewed.download.relay} agent ${previewed.download.agent}`);
  }
});

test('a download the page stops reading for a while and an upload the app stops taking finish whole, through the preview as directly', { skip }, async (t) => {
  const roots = [['direct', app.base], ...MODES.map((m) => [m, `${previews[m].relay.base}/t/${previews[m].ticket}`])];
  const one = async ([name, root]) => {
    const page = await b.ctx.newPage();
    t.after(() => page.close());
    await page.goto(`${root}/`);
    const got = await page.evaluate(async ([mb, pause]) => {
      const down = (async () => {
        const r = await fetch(`download?mb=${mb}`);
        const reader = r.body.getReader();
        let n = 0;
        let paused = false;
        for (;;) {
          const { done, value } = await reader.read().catch((e) => ({ done: true, error: String(e) }));
          if (done) break;
          n += value.length;
          if (!paused && n > 20e6) {
            paused = true;
            await new Promise((res) => setTimeout(res, pause));
          }
        }
        return n;
      })();
      const up = fetch('slow-upload', { method: 'POST', body: new Uint8Array(30e6) }).then((r) => r.text(), (e) => String(e));
      return { download: await down, upload: await up };
    }, [100, PAUSE_MS]);
    return [name, got];
  };
  const results = Object.fromEntries(await Promise.all(roots.map(one)));
  for (const [name] of roots) assert.deepEqual(results[name], { download: 100 * MB, upload: String(30e6) }, name);
});

test('a page the preview cannot answer is a readable page at the phone\'s width saying why', { skip }, async (t) => {
  // a ticket its owner closed
  const closed = await pair.mint(other.port);
  const d = await request(pair.relay.port, 'DELETE', `/api/tunnel/tickets/${closed}`, undefined, pair.token);
  assert.ok(d.status < 300, d.text);
  const rows = [
    { why: 'the app stopped', path: `/t/${stopped.ticket}/`, status: 502, text: `Mac 上 localhost:${stopped.port} 没有服务在监听` },
    { why: 'the ticket closed', path: `/t/${closed}/`, status: 404, text: '预览链接已过期，请回到 Kelvane 重新打开' },
    { why: 'a made-up ticket', path: '/t/not-a-ticket/', status: 404, text: '预览链接无效' },
  ];
  for (const row of rows) {
    const page = await b.ctx.newPage();
    t.after(() => page.close());
    const res = await page.goto(`${pair.relay.base}${row.path}`);
    const seen = await page.evaluate(() => {
      const p = document.querySelector('main p');
      const box = p?.getBoundingClientRect();
      return {
        title: document.title,
        text: p?.textContent,
        width: innerWidth,
        sideways: document.documentElement.scrollWidth > innerWidth,
        fontPx: p ? parseFloat(getComputedStyle(p).fontSize) : 0,
        inside: !!box && box.left >= 0 && box.right <= innerWidth && box.height > 0,
      };
    });
    assert.deepEqual({ status: res.status(), ...seen }, {
      status: row.status, title: 'Kelvane 预览', text: row.text, width: PHONE.viewport.width, sideways: false, fontPx: seen.fontPx, inside: true,
    }, row.why);
    assert.ok(seen.fontPx >= 16, `${row.why}: ${seen.fontPx}px`);
    // what a script asks gets the same text plain
    const plain = await request(pair.relay.port, 'GET', row.path);
    assert.deepEqual([plain.status, plain.text], [row.status, `Kelvane 预览：${row.text}\n`], row.why);
  }
});
