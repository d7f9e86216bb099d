import { test } from 'node:test';
import assert from 'node:assert/strict';
import { View } from '../view.mjs';

const fixture = (name) => new URL(`./fixtures/${name}`, import.meta.url).href;

// A renderer over no document: need() and a counted update() are all these tests use.
function view() {
  const v = new View({ classList: { add() {} }, addEventListener() {} }, { atoms: new Map() });
  v.updates = 0;
  v.update = () => v.updates++;
  return v;
}

test('a registered extension is there at once; a name neither registered nor listed is none', () => {
  const draw = () => {};
  View.register('inline', draw);
  const v = view();
  assert.equal(v.need('inline'), draw);
  assert.equal(v.need('nothing'), null);
  assert.equal(View.load('nothing'), null);
  assert.equal(v.updates, 0);
});

test('a listed module is imported on first need; each waiting view redraws once it registered', async () => {
  View.modules.demo = fixture('ext-demo.mjs');
  View.modules.term = fixture('ext-demo.mjs');
  View.modules.misnamed = fixture('ext-demo.mjs');
  const [a, b, c] = [view(), view(), view()];
  assert.equal(a.need('demo'), null);
  assert.equal(a.need('demo'), null);
  assert.equal(a.need('term'), null);
  assert.equal(b.need('demo'), null);
  assert.equal(c.need('misnamed'), null);
  assert.equal(View.load('demo'), View.load('demo'));
  assert.equal(typeof (await View.load('demo')), 'function');
  await View.load('term');
  // a module that registers other names than the one it is listed under: nothing to redraw
  assert.equal(await View.load('misnamed'), null);
  assert.deepEqual([a.updates, b.updates, c.updates], [2, 1, 0]);
  assert.equal(a.need('demo'), View.ext.demo);
  assert.equal(view().need('term'), View.ext.term);
});

test('a module that fails to load is reported once and not tried again', async (t) => {
  const warned = [];
  t.mock.method(console, 'warn', (e) => warned.push(e));
  View.modules.gone = fixture('no-such-module.mjs');
  const v = view();
  assert.equal(v.need('gone'), null);
  assert.equal(await View.load('gone'), null);
  assert.equal(v.need('gone'), null);
  assert.equal(view().need('gone'), null);
  await View.load('gone');
  assert.equal(warned.length, 1);
  assert.match(String(warned[0]), /no-such-module/);
  assert.equal(v.updates, 0);
});
