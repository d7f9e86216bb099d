// The player's hardware-decoder path, fed by the browser's own encoder: H.264 access units
// with the 28-byte frame head, through the relay transport (fetch answered in the page). Runs
// only where support() finds an H.264 decoder and the page has an encoder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, browser, watchErrors } from './lib.mjs';

let server;
let b;
let page;
let errors;
let caps;

before(async () => {
  server = await serve();
  b = await browser();
  page = await b.ctx.newPage();
  errors = watchErrors(page);
  await page.goto(`${server.base}/web/test/browser/harness.html`);
  caps = await page.evaluate(async () => {
    const m = await import('/web/video.mjs');
    const c = await m.support();
    return { ...c, encoder: typeof VideoEncoder === 'function' && (await VideoEncoder.isConfigSupported({ codec: 'avc1.640028', width: 320, height: 240 })).supported };
  });
});
after(async () => {
  await b?.close();
  await server?.close();
});

test('H.264 frames from the browser\'s encoder are decoded and painted; deltas wait for a key frame', async (t) => {
  if (!caps.h264 || !caps.encoder) return t.skip(`no H.264 decoder or encoder here (${JSON.stringify(caps)})`);
  const got = await page.evaluate(async () => {
    const { WindowVideo } = await import('/web/video.mjs');
    const W = 320;
    const H = 240;
    // Encoded access units (Annex B), the first a key frame.
    const units = [];
    const enc = new VideoEncoder({ output: (c) => {
      const d = new Uint8Array(c.byteLength);
      c.copyTo(d);
      units.push({ key: c.type === 'key', d });
    }, error: (e) => { throw e; } });
    enc.configure({ codec: 'avc1.640028', width: W, height: H, avc: { format: 'annexb' }, latencyMode: 'realtime' });
    const canvas = new OffscreenCanvas(W, H);
    const ctx = canvas.getContext('2d');
    for (let i = 0; i < 12; i++) {
      ctx.fillStyle = 'rgb(220, 30, 30)';
      ctx.fillRect(0, 0, W, H);
      ctx.fillStyle = '#fff';
      ctx.fillRect(i * 10, 100, 20, 20);
      const f = new VideoFrame(canvas, { timestamp: i * 33333 });
      enc.encode(f, { keyFrame: i === 0 || i === 6 });
      f.close();
    }
    await enc.flush();
    enc.close();

    // The relay stream, answered in the page: records pushed by hand.
    let push;
    const body = new ReadableStream({ start(c) { push = c; } });
    const posts = [];
    const realFetch = window.fetch;
    window.fetch = async (url, opt = {}) => {
      if (String(url).includes('/api/video/in')) {
        posts.push(...JSON.parse(opt.body));
        return new Response(null, { status: 204 });
      }
      if (String(url).includes('/api/video/')) return new Response(body, { status: 200 });
      return realFetch(url, opt);
    };
    const record = (type, payload) => {
      const r = new Uint8Array(5 + payload.length);
      new DataView(r.buffer).setUint32(0, payload.length + 1, true);
      r[4] = type;
      r.set(payload, 5);
      push.enqueue(r);
    };
    const json = (m) => record(2, new TextEncoder().encode(JSON.stringify(m)));
    let seq = 0;
    const frame = (u) => {
      const p = new Uint8Array(28 + u.d.length);
      const dv = new DataView(p.buffer);
      p[0] = 1;
      p[1] = u.key ? 1 : 0;
      dv.setUint16(2, 28, true);
      dv.setUint32(4, ++seq, true);
      p.set(u.d, 28);
      record(1, p);
    };
    const root = document.createElement('div');
    root.style.cssText = 'position:fixed;inset:0';
    document.body.append(root);
    const player = new WindowVideo(root, { relay: { dev: 'mac', app: 'codex', token: 't', base: '/' } });
    json({ t: 'sid', sid: 's1' });
    json({ t: 'config', w: W, h: H, codec: 'avc1.640028', app: 'Codex', title: '窗口' });
    json({ t: 'state', state: 'live' });
    // The decoder asks for a key frame once configured.
    for (const end = Date.now() + 60000; !posts.some((m) => m.t === 'kf') && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
    const keyAsked = posts.some((m) => m.t === 'kf');
    // A delta first: dropped until the key frame.
    frame(units[1]);
    for (const u of units) frame(u);
    for (const end = Date.now() + 60000; __wv.drawn < units.length && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
    const c = root.querySelector('canvas');
    const px = c.getContext('2d').getImageData(5, 5, 1, 1).data;
    const out = { keyAsked, drawn: __wv.drawn, units: units.length, keys: units.filter((u) => u.key).length, px: [px[0], px[1], px[2]], size: [c.width, c.height], title: root.querySelector('.wv-title').textContent };
    player.close();
    root.remove();
    window.fetch = realFetch;
    return out;
  });
  assert.ok(got.keyAsked, 'a key frame was asked for');
  assert.equal(got.drawn, got.units, 'every frame after the key frame is painted, the early delta is not');
  assert.deepEqual(got.size, [320, 240]);
  assert.ok(got.px[0] > 180 && got.px[1] < 80 && got.px[2] < 80, `the picture is painted red: ${got.px}`);
  assert.equal(got.title, 'Codex');
  assert.deepEqual(errors, []);
});
