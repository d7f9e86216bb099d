// The atom stream client: the api/atoms2 snapshot, then api/stream2 resumed from the
// last sequence reached (applied a whole batch at a time), or the api/stream event
// stream where streamed bodies are missing. No DOM: the page passes in what it uses.
import { feed, feed2 } from './dsl.mjs';

export const SNAPSHOT_RETRY_MS = 2000;
export const STREAM_RETRY_MS = 1000;
export const EVENTS_RETRY_MS = 2000;

// Index just past the last batch end line ("." and digits) in text, or -1.
export function lastBatchEnd(text) {
  let end = -1;
  let at = 0;
  while (at < text.length) {
    const nl = text.indexOf('\n', at);
    if (nl < 0) break;
    if (text.charCodeAt(at) === 46 && /^\.\d*$/.test(text.slice(at, nl))) end = nl + 1;
    at = nl + 1;
  }
  return end;
}

// atoms: the store fed in place; token(): the session token; stream2: false uses the
// event stream. Callbacks: changed(touched) with the changed addresses (none: all of
// them), views() when the saved views changed, unauthorised() on a 401, and live(on) when
// the page starts following the stream (a snapshot applied, a stream answered) or loses it.
export function atomStream({
  atoms,
  ids = new Map(),
  token,
  stream2 = true,
  changed = () => {},
  views = () => {},
  unauthorised = () => {},
  live = () => {},
  fetch = (url, init) => globalThis.fetch(url, init),
  EventSource = globalThis.EventSource,
  setTimeout = (fn, ms) => globalThis.setTimeout(fn, ms),
}) {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const s = {
    seq: 0,
    abort: null,
    events: null,
    conn: 0, // connection generation: a newer connect ends older loops
  };
  const auth = () => ({ Authorization: `Bearer ${token()}` });

  function connect() {
    const gen = ++s.conn;
    s.events?.close();
    s.events = null;
    s.abort?.abort();
    s.abort = null;
    if (!stream2) return eventStream(gen);
    snapshot(gen);
  }

  function close() {
    s.conn++;
    s.abort?.abort();
    s.abort = null;
    s.events?.close();
    s.events = null;
  }

  async function snapshot(gen) {
    while (gen === s.conn) {
      const ctrl = new AbortController();
      s.abort = ctrl;
      try {
        const res = await fetch('api/atoms2', { headers: auth(), signal: ctrl.signal });
        if (res.status === 401) return unauthorised();
        if (!res.ok) throw new Error(String(res.status));
        const text = await res.text();
        if (gen !== s.conn) return;
        atoms.clear();
        ids.clear();
        const r = feed2(atoms, ids, text);
        s.seq = r.seq ?? 0;
        changed();
        live(true);
        return follow(gen);
      } catch {
        if (gen !== s.conn || ctrl.signal.aborted) return;
        live(false);
        await sleep(SNAPSHOT_RETRY_MS);
      }
    }
  }

  async function follow(gen) {
    while (gen === s.conn) {
      const ctrl = new AbortController();
      s.abort = ctrl;
      try {
        const res = await fetch(`api/stream2?since=${s.seq}`, { headers: auth(), signal: ctrl.signal });
        if (res.status === 401) return unauthorised();
        if (res.ok && res.body) {
          live(true);
          const reader = res.body.getReader();
          const dec = new TextDecoder();
          let buf = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done || gen !== s.conn) break;
            buf += dec.decode(value, { stream: true });
            const cut = /(^|\n)!reset(\n|$)/.test(buf) ? buf.length : lastBatchEnd(buf);
            if (cut < 0) continue;
            const r = feed2(atoms, ids, buf.slice(0, cut));
            buf = buf.slice(cut);
            if (r.reset) {
              ctrl.abort();
              return connect();
            }
            if (r.seq !== undefined && r.seq !== null) s.seq = r.seq;
            if (r.views) views();
            if (r.touched.size) changed(r.touched);
          }
        }
      } catch {
        if (ctrl.signal.aborted && gen !== s.conn) return;
      }
      if (gen !== s.conn) return;
      live(false);
      await sleep(STREAM_RETRY_MS);
    }
  }

  function eventStream(gen) {
    if (gen !== s.conn) return;
    const es = new EventSource(`api/stream?token=${encodeURIComponent(token())}`);
    s.events = es;
    es.addEventListener('reset', (e) => {
      atoms.clear();
      feed(atoms, e.data);
      changed();
      live(true);
    });
    es.addEventListener('atoms', (e) => {
      changed(feed(atoms, e.data));
    });
    es.addEventListener('views', () => views());
    es.addEventListener('error', () => {
      if (s.events === es) live(false);
      if (es.readyState !== EventSource.CLOSED) return;
      if (s.events === es) s.events = null;
      setTimeout(() => eventStream(gen), EVENTS_RETRY_MS);
    });
  }

  return {
    connect,
    close,
    get seq() {
      return s.seq;
    },
  };
}
