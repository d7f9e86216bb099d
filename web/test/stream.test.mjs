import { test } from 'node:test';
import assert from 'node:assert/strict';
import { atomStream, lastBatchEnd, SNAPSHOT_RETRY_MS, STREAM_RETRY_MS, EVENTS_RETRY_MS } from '../stream.mjs';

const enc = new TextEncoder();

// A fake relay behind fetch: answers queued per route ({status, text} or {error}); with
// none queued, stream2 answers a live body the test writes to. Timers wait for tick().
function rig({ token = 'tok', stream2 = true } = {}) {
  const r = { fetches: [], live: [], lives: [], timers: [], changes: [], views: 0, unauthorised: 0, sources: [], queue: { atoms2: [], stream2: [] } };
  r.atoms = new Map();
  r.fetch = async (url, init) => {
    r.fetches.push(url);
    assert.equal(init.headers.Authorization, `Bearer ${token}`);
    const a = r.queue[url.startsWith('api/atoms2') ? 'atoms2' : 'stream2'].shift();
    if (a?.error) throw a.error;
    if (a) return new Response(a.text ?? '', { status: a.status ?? 200 });
    let ctl;
    const body = new ReadableStream({ start: (c) => (ctl = c) });
    const live = { url, aborted: false, write: (t) => ctl.enqueue(typeof t === 'string' ? enc.encode(t) : t), end: () => ctl.close() };
    init.signal.addEventListener('abort', () => {
      live.aborted = true;
      ctl.error(new DOMException('aborted', 'AbortError'));
    });
    r.live.push(live);
    return new Response(body, { status: 200 });
  };
  r.EventSource = class {
    static CLOSED = 2;
    constructor(url) {
      this.url = url;
      this.readyState = 1;
      this.on = {};
      r.sources.push(this);
    }
    addEventListener(type, fn) {
      this.on[type] = fn;
    }
    emit(type, data) {
      this.on[type]({ data });
    }
    close() {
      this.readyState = 2;
    }
  };
  r.tick = () => {
    const due = r.timers.splice(0);
    for (const t of due) t.fn();
    return due.map((t) => t.ms);
  };
  r.stream = atomStream({
    atoms: r.atoms,
    token: () => token,
    stream2,
    changed: (touched) => r.changes.push(touched === undefined ? 'all' : [...touched].sort()),
    views: () => r.views++,
    unauthorised: () => r.unauthorised++,
    live: (on) => r.lives.push(on),
    fetch: r.fetch,
    EventSource: r.EventSource,
    setTimeout: (fn, ms) => r.timers.push({ fn, ms }),
  });
  return r;
}

// Lets fetches, body reads and the loops around them run.
async function until(cond) {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((res) => setImmediate(res));
  assert.ok(cond(), String(cond));
}
const settle = () => new Promise((res) => setTimeout(res, 5));
const values = (atoms) => Object.fromEntries([...atoms.values()].map((a) => [a.addr, a.value]));

test('batch ends: the index past the last "." line, -1 without a whole one', () => {
  const cases = [
    ['', -1],
    ['@d/a/x text 1\n', -1],
    ['.', -1],
    ['.3\n', 3],
    ['.\n', 2],
    ['=1 a\n.3\n=1 b\n', 8],
    ['.3\n=1 b\n.4\n=1 c', 11],
    ['.x\n', -1],
    ['=1 .3\n', -1],
  ];
  for (const [text, end] of cases) assert.equal(lastBatchEnd(text), end, JSON.stringify(text));
});

test('snapshot, then stream2 applied a whole batch at a time and resumed from the sequence reached', async () => {
  const r = rig();
  r.queue.atoms2.push({ text: '$3\n!1 d/app/x\n@d/app/x text 一\n' });
  r.stream.connect();
  await until(() => r.live.length === 1);
  assert.deepEqual(r.fetches, ['api/atoms2', 'api/stream2?since=3']);
  assert.deepEqual(values(r.atoms), { 'd/app/x': '一' });
  assert.deepEqual(r.changes, ['all']);

  const [first] = r.live;
  first.write('!2 d/app/y\n@d/app/y te');
  first.write('xt 新\n');
  await settle();
  assert.equal(r.atoms.has('d/app/y'), false, 'applied before its batch end');
  first.write('.4\n=1 不');
  await until(() => r.atoms.has('d/app/y'));
  assert.deepEqual(r.changes, ['all', ['d/app/y']]);
  assert.equal(r.stream.seq, 4);
  assert.equal(r.atoms.get('d/app/x').value, '一', 'a line after the batch end waits for its own');

  // a character split between two chunks; a views notice alone redraws nothing
  const two = enc.encode('二');
  first.write(two.slice(0, 1));
  first.write(Uint8Array.from([...two.slice(1), ...enc.encode('\n.5\n')]));
  await until(() => r.stream.seq === 5);
  assert.equal(r.atoms.get('d/app/x').value, '不二');
  first.write('?views\n.6\n');
  await until(() => r.stream.seq === 6);
  assert.equal(r.views, 1);
  assert.deepEqual(r.changes.slice(2), [['d/app/x']]);

  // the stream ends: resumed after a pause from the sequence reached, frame numbers kept
  first.end();
  await until(() => r.timers.length === 1);
  assert.deepEqual(r.tick(), [STREAM_RETRY_MS]);
  await until(() => r.live.length === 2);
  assert.equal(r.live[1].url, 'api/stream2?since=6');
  r.live[1].write('=1 三\n.7\n');
  await until(() => r.stream.seq === 7);
  assert.equal(r.atoms.get('d/app/x').value, '三');
  assert.equal(r.fetches.filter((u) => u === 'api/atoms2').length, 1);
  r.stream.close();
});

test('a reset line, with or without a batch end, takes a new snapshot with new frame numbers', async () => {
  for (const reset of ['!reset\n', '=1 x\n!reset\n.9\n']) {
    const r = rig();
    r.queue.atoms2.push({ text: '$3\n!1 d/app/x\n@d/app/x text 一\n!2 d/app/z\n@d/app/z text 甲\n' }, { text: '$7\n!1 d/app/z\n@d/app/z text 乙\n' });
    r.stream.connect();
    await until(() => r.live.length === 1);
    r.live[0].write(reset);
    await until(() => r.live.length === 2);
    assert.equal(r.live[0].aborted, true);
    assert.deepEqual(r.fetches, ['api/atoms2', 'api/stream2?since=3', 'api/atoms2', 'api/stream2?since=7']);
    assert.deepEqual(values(r.atoms), { 'd/app/z': '乙' });
    r.live[1].write('=1 丙\n=2 旧号\n.8\n');
    await until(() => r.stream.seq === 8);
    assert.deepEqual(values(r.atoms), { 'd/app/z': '丙' });
    await settle();
    assert.deepEqual(r.timers, [], 'the aborted stream left no retry behind');
    r.stream.close();
  }
});

test('failures: a 401 stops and reports; others retry the same request after a pause', async () => {
  const down = new TypeError('network');
  const cases = [
    ['snapshot 401', { atoms2: [{ status: 401 }] }, null],
    ['stream2 401', { stream2: [{ status: 401 }] }, null],
    ['snapshot 500', { atoms2: [{ status: 500 }] }, [SNAPSHOT_RETRY_MS, 'api/atoms2']],
    ['snapshot unreachable', { atoms2: [{ error: down }] }, [SNAPSHOT_RETRY_MS, 'api/atoms2']],
    ['stream2 503', { stream2: [{ status: 503 }] }, [STREAM_RETRY_MS, 'api/stream2?since=3']],
    ['stream2 unreachable', { stream2: [{ error: down }] }, [STREAM_RETRY_MS, 'api/stream2?since=3']],
  ];
  for (const [name, queue, retry] of cases) {
    const r = rig();
    r.queue.atoms2.push(...(queue.atoms2 || []), { text: '$3\n' });
    r.queue.stream2.push(...(queue.stream2 || []));
    r.stream.connect();
    await until(() => r.unauthorised || r.timers.length);
    if (!retry) {
      assert.equal(r.unauthorised, 1, name);
      await settle();
      assert.deepEqual(r.timers, [], name);
      continue;
    }
    const n = r.fetches.length;
    assert.deepEqual(r.tick(), [retry[0]], name);
    await until(() => r.fetches.length > n);
    assert.equal(r.fetches[n], retry[1], name);
    await until(() => r.live.length === 1);
    assert.equal(r.unauthorised, 0, name);
    r.stream.close();
  }
});

test('live reports following the stream and losing it, for the indicator', async () => {
  const r = rig();
  r.queue.atoms2.push({ error: new TypeError('network') }, { text: '$3\n' });
  r.stream.connect();
  await until(() => r.timers.length === 1);
  assert.deepEqual(r.lives, [false]); // the snapshot failed
  r.tick();
  await until(() => r.live.length === 1);
  assert.deepEqual(r.lives, [false, true, true]); // snapshot, then the stream answered
  r.live[0].end();
  await until(() => r.timers.length === 1);
  assert.deepEqual(r.lives.slice(3), [false]); // the stream ended
  r.tick();
  await until(() => r.live.length === 2);
  assert.deepEqual(r.lives.slice(3), [false, true]);
  r.stream.close();
  await settle();
  assert.deepEqual(r.lives.slice(3), [false, true], 'closing by the page is no loss');

  const e = rig({ stream2: false });
  e.stream.connect();
  const [es] = e.sources;
  es.emit('error');
  es.emit('reset', '');
  assert.deepEqual(e.lives, [false, true]);
  e.stream.close();
});

test('close and a new connect end the older loops', async () => {
  // closing a live stream aborts it and nothing follows
  let r = rig();
  r.queue.atoms2.push({ text: '$3\n' });
  r.stream.connect();
  await until(() => r.live.length === 1);
  r.stream.close();
  assert.equal(r.live[0].aborted, true);
  await settle();
  assert.deepEqual([r.timers, r.fetches.length], [[], 2]);

  // closing during a retry pause: the pause ends without a request
  r = rig();
  r.queue.atoms2.push({ status: 500 });
  r.stream.connect();
  await until(() => r.timers.length === 1);
  r.stream.close();
  r.tick();
  await settle();
  assert.deepEqual(r.fetches, ['api/atoms2']);

  // a new connect replaces the live stream with a new snapshot and its stream only
  r = rig();
  r.queue.atoms2.push({ text: '$3\n' }, { text: '$5\n' });
  r.stream.connect();
  await until(() => r.live.length === 1);
  r.stream.connect();
  await until(() => r.live.length === 2);
  assert.equal(r.live[0].aborted, true);
  assert.equal(r.live[1].url, 'api/stream2?since=5');
  await settle();
  assert.deepEqual(r.timers, []);
  r.stream.close();
});

test('without stream2: the event stream, its reset, atoms and views events, reopened once closed', async () => {
  const r = rig({ token: 'a/b c', stream2: false });
  r.atoms.set('d/app/old', { addr: 'd/app/old', value: '旧' });
  r.stream.connect();
  assert.deepEqual(r.fetches, []);
  assert.equal(r.sources.length, 1);
  const [es] = r.sources;
  assert.equal(es.url, 'api/stream?token=a%2Fb%20c');
  es.emit('reset', '@d/app/x text 一\n');
  assert.deepEqual(values(r.atoms), { 'd/app/x': '一' });
  es.emit('atoms', '@d/app/y text 二\n');
  assert.deepEqual(values(r.atoms), { 'd/app/x': '一', 'd/app/y': '二' });
  es.emit('views');
  assert.deepEqual([r.changes, r.views], [['all', ['d/app/y']], 1]);

  // an error it recovers from itself (not closed) leaves it be
  es.emit('error');
  assert.deepEqual(r.timers, []);
  es.readyState = 2;
  es.emit('error');
  assert.deepEqual(r.tick(), [EVENTS_RETRY_MS]);
  assert.equal(r.sources.length, 2);
  assert.equal(r.sources[1].url, es.url);

  // closing ends it, and a pending reopen does nothing
  r.stream.close();
  assert.equal(r.sources[1].readyState, 2);
  r.sources[1].emit('error');
  r.tick();
  assert.equal(r.sources.length, 2);
});
