// Web client feeds: parsing a 10,000-atom stream2 snapshot and applying 10,000 stream2
// frames, with JSON.parse of the same atoms as the reference. Run: node bench/web_feed.bench.mjs
import { feed, feed2 } from '../web/dsl.mjs';

const ATOMS = 10000;
const FRAMES = 10000;
const FRAMES_PER_BATCH = 8;
const RUNS = process.argv.includes('--short') ? 1 : 7;

const KINDS = ['text', 'list', 'press', 'fill', 'pick'];
function block(i) {
  const dev = `mac-${i % 4}`;
  const key = `${dev}/app${i % 50}/atom${i}`;
  const kind = KINDS[i % KINDS.length];
  let s = `@${key} ${kind} 值 ${i} with some words\tfrom=AXButton:label rev=${(i * 2654435761 >>> 0).toString(16)}\n`;
  if (kind === 'list' || kind === 'pick') {
    s += '# 组\n';
    for (let k = 0; k < 6; k++) s += `第 ${k} 项 of atom ${i}\tstate=idle time=20:${String(k).padStart(2, '0')}\n`;
  }
  return { key, kind, text: s };
}

const blocks = Array.from({ length: ATOMS }, (_, i) => block(i));
let snapshot = '$1\n';
blocks.forEach((b, i) => (snapshot += `!${i + 1} ${b.key}\n${b.text}`));

const referenceStore = new Map();
feed(referenceStore, blocks.map((b) => b.text).join(''));
const json = JSON.stringify([...referenceStore.values()]);

function frames() {
  const out = [];
  let seq = 1;
  const lists = blocks.map((b, i) => [b, i + 1]).filter(([b]) => b.kind === 'list');
  for (let n = 0; n < FRAMES; n++) {
    const id = (n * 7919) % ATOMS + 1;
    const r = n % 5;
    if (r === 0) out.push(`~${id} 2 1 新`);
    else if (r === 1) out.push(`=${id} value ${n}`);
    else {
      const [, lid] = lists[n % lists.length];
      if (r === 2) out.push(`>${lid} 0 ，更多`);
      else if (r === 3) out.push(`+${lid}\n新的一项 ${n}\tstate=running`);
      else out.push(`^${lid} 6\n替换 ${n}`);
    }
    if ((n + 1) % FRAMES_PER_BATCH === 0) out.push(`.${++seq}`);
  }
  out.push(`.${++seq}`);
  // batches as the page applies them: text up to and including each batch end
  const batches = [];
  let cur = [];
  for (const f of out) {
    cur.push(f);
    if (f.startsWith('.')) {
      batches.push(cur.join('\n') + '\n');
      cur = [];
    }
  }
  return batches;
}
const batches = frames();

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const time = (fn) => {
  const t = performance.now();
  fn();
  return performance.now() - t;
};

const snapMs = [];
const frameMs = [];
const jsonMs = [];
for (let r = 0; r < RUNS; r++) {
  const store = new Map();
  const ids = new Map();
  snapMs.push(time(() => feed2(store, ids, snapshot)));
  if (store.size !== ATOMS) throw new Error(`snapshot gave ${store.size} atoms`);
  frameMs.push(time(() => {
    for (const b of batches) feed2(store, ids, b);
  }));
  jsonMs.push(time(() => JSON.parse(json)));
}

const snap = median(snapMs);
const fr = median(frameMs);
const ref = median(jsonMs);
console.log(`snapshot of ${ATOMS} atoms (${(snapshot.length / 1e6).toFixed(2)} M chars): ${snap.toFixed(1)} ms`);
console.log(`reference JSON.parse of the same atoms (${(json.length / 1e6).toFixed(2)} M chars): ${ref.toFixed(1)} ms; snapshot/reference ${(snap / ref).toFixed(2)}`);
console.log(`${FRAMES} stream2 frames in ${batches.length} batches: ${fr.toFixed(1)} ms (${((fr * 1000) / FRAMES).toFixed(2)} µs per frame)`);
console.log(['SUMMARY', `snapshot feed, ${ATOMS} atoms`, `${snap.toFixed(1)} ms`, `${ref.toFixed(1)} ms JSON.parse`, (snap / ref).toFixed(2), '-'].join('\t'));
console.log(['SUMMARY', 'stream2 frame', `${((fr * 1000) / FRAMES).toFixed(2)} µs`, '-', '-', '-'].join('\t'));
