// Renderer harness: a store fed from atom-stream text and an action recorder whose
// answers are scripted by the test.
import { View } from '/web/view.mjs';
import { feed } from '/web/dsl.mjs';

const store = new Map();
const H = {
  store,
  acts: [],
  results: [],
  fetches: [],
  fetchAnswers: [],
  toasts: [],
  confirms: [],
  answer: true,
  inspected: null,
  wide: false,
  more: 0,
  held: [], // answers scripted with hold, waiting for H.release()
};

// Each scripted answer: {outcome, detail, delay (ms), hold (waits for H.release()), feed
// (atom-stream text applied first), error}.
async function act(addr, verb, arg, expect, item, rev) {
  H.acts.push({ addr, verb, arg, expect, item, rev, t: performance.now() });
  const r = H.results.shift() || { outcome: 'confirmed' };
  if (r.delay) await new Promise((res) => setTimeout(res, r.delay));
  if (r.hold) await new Promise((res) => H.held.push(res));
  if (r.feed) {
    feed(store, r.feed);
    H.view.update();
  }
  if (r.error) throw new Error(r.error);
  const { delay, hold, feed: f, ...rest } = r;
  void delay;
  void hold;
  void f;
  return rest;
}

// Each scripted fetch answer: the answer object, or {error} for a refusal.
async function fetchPath(p) {
  H.fetches.push(p);
  const a = H.fetchAnswers.shift() || { error: 'no answer' };
  if (a.error) throw new Error(a.error);
  return a;
}

const env = {
  atoms: store,
  act,
  fetch: fetchPath,
  toast: (text, kind) => H.toasts.push({ text, kind }),
  inspect: (info) => (H.inspected = { ...info, atom: info.atom?.addr }),
  confirm: (text) => {
    H.confirms.push(text);
    return H.answer;
  },
  more: () => H.more++,
  split: () => H.wide,
};
// Lets the oldest held answer go.
H.release = () => H.held.shift()();
H.view = new View(document.getElementById('view'), env);
// A fresh renderer on a fresh root, so nothing carries over between tests.
H.reset = () => {
  const old = document.getElementById('view');
  const root = document.createElement('div');
  root.id = 'view';
  old.replaceWith(root);
  H.held = [];
  H.view = new View(root, env);
};
window.addEventListener('popstate', (e) => H.view.popTo(e.state));
H.feed = (text) => {
  feed(store, text);
  H.view.update();
};
H.apply = (text) => H.view.setConfig(text);
H.load = async (stream, viewText) => {
  store.clear();
  H.reset();
  feed(store, stream);
  return H.view.setConfig(viewText);
};
H.downs = [];
document.addEventListener('pointerdown', (e) => H.downs.push(e.timeStamp), true);
window.H = H;
document.body.dataset.ready = '1';
