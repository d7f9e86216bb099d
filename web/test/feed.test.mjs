import { test } from 'node:test';
import assert from 'node:assert/strict';
import { feed, feed2, KINDS, parseAttrs } from '../dsl.mjs';

const texts = (atom) => atom.items.map((i) => i.text);
const groups = (atom) => atom.items.map((i) => i.group);

test('kinds and their verbs', () => {
  assert.deepEqual(Object.keys(KINDS), ['text', 'list', 'press', 'fill', 'pick', 'view', 'term']);
  assert.deepEqual(KINDS.text, []);
  assert.deepEqual(KINDS.list, ['open', 'act']);
  assert.deepEqual(KINDS.term, ['type', 'key']);
});

test('head lines: address parts, kind, value and attributes', () => {
  const s = new Map();
  feed(s, '@d/a/n text\n@d/a/long text two  words here\tk=a_b x bad= =v k2=1 k2=2\n@d/a/sub/name press 发送\n');
  const a = s.get('d/a/n');
  assert.equal(a.kind, 'text');
  assert.equal(a.value, '');
  const b = s.get('d/a/long');
  assert.equal(b.value, 'two  words here');
  assert.deepEqual({ ...b.attrs }, { k: 'a b', bad: '', k2: '2' });
  const c = s.get('d/a/sub/name');
  assert.deepEqual([c.device, c.app, c.name, c.value], ['d', 'a', 'sub/name', '发送']);
});

test('attribute words without a name are ignored', () => {
  assert.deepEqual({ ...parseAttrs('x =y a=1') }, { a: '1' });
  // a name like __proto__ stays an ordinary key
  assert.equal(parseAttrs('__proto__=x').__proto__, 'x');
});

test('items, groups, backslashes and continuation lines', () => {
  const s = new Map();
  feed(s, [
    '@d/a/l list first\tfrom=AXList:label',
    '\tsecond line of value',
    'top',
    '# 组 一',
    '\\#hash\tstate=running',
    '\\',
    'multi',
    '\tline two',
    '#',
    'plain',
    '',
  ].join('\n'));
  const l = s.get('d/a/l');
  assert.equal(l.value, 'first\nsecond line of value');
  assert.deepEqual(texts(l), ['top', '#hash', '', 'multi\nline two', 'plain']);
  assert.deepEqual(groups(l), ['', '组 一', '组 一', '组 一', '']);
  assert.equal(l.items[1].attrs.state, 'running');
});

test('store order: replacing keeps the place, re-adding moves to the end', () => {
  const s = new Map();
  feed(s, '@d/a/x text 1\n@d/a/y text 2\n@d/a/x text 3\n');
  assert.deepEqual([...s.keys()], ['d/a/x', 'd/a/y']);
  assert.equal(s.get('d/a/x').value, '3');
  feed(s, '@-d/a/x\n@d/a/x text 4\n');
  assert.deepEqual([...s.keys()], ['d/a/y', 'd/a/x']);
});

test('item markers', async (t) => {
  const base = '@d/a/l list\n# g1\none\ntwo\n# g2\nthree\n';
  await t.test('@~ keeps the first i items and continues in the group of item i-1', () => {
    const s = new Map();
    feed(s, base);
    feed(s, '@~d/a/l 2\nfour\nfive\n');
    assert.deepEqual(texts(s.get('d/a/l')), ['one', 'two', 'four', 'five']);
    assert.deepEqual(groups(s.get('d/a/l')), ['g1', 'g1', 'g1', 'g1']);
  });
  await t.test('@~ past the end keeps every item', () => {
    const s = new Map();
    feed(s, base);
    feed(s, '@~d/a/l 9\nfour\n');
    assert.deepEqual(texts(s.get('d/a/l')), ['one', 'two', 'three', 'four']);
    assert.equal(s.get('d/a/l').items[3].group, 'g2');
  });
  await t.test('@~ for an address not stored drops the following items', () => {
    const s = new Map();
    feed(s, base);
    const named = feed(s, '@~d/a/missing 0\nx\ny\n');
    assert.deepEqual([...named], ['d/a/missing']);
    assert.equal(s.size, 1);
    assert.equal(s.get('d/a/l').items.length, 3);
  });
  await t.test('@~ 0 empties the list; @+ appends in the group of the last item', () => {
    const s = new Map();
    feed(s, base);
    feed(s, '@+d/a/l\nfour\n');
    assert.deepEqual(groups(s.get('d/a/l')).slice(-1), ['g2']);
    feed(s, '@~d/a/l 0\n');
    assert.deepEqual(texts(s.get('d/a/l')), []);
  });
  await t.test('removal of an unknown address still reports it', () => {
    const s = new Map();
    assert.deepEqual([...feed(s, '@-d/a/none\nstray item\n')], ['d/a/none']);
    assert.equal(s.size, 0);
  });
});

// stream2

function session(snapshot) {
  const s = new Map();
  const ids = new Map();
  const r = snapshot ? feed2(s, ids, snapshot) : null;
  return { s, ids, r };
}

test('stream2 snapshot and announcements', () => {
  const { s, ids, r } = session('$41\n!1 d/a/v\n@d/a/v text héllo wörld\n!2 d/a/l\n@d/a/l list\n# g\nitem\n\\.dot\n');
  assert.equal(r.seq, 41);
  assert.deepEqual([...r.touched], ['d/a/v', 'd/a/l']);
  assert.equal(ids.get('2'), 'd/a/l');
  assert.deepEqual(texts(s.get('d/a/l')), ['item', '.dot']);
  assert.equal(r.reset, false);
});

test('stream2 value frames', async (t) => {
  const snap = '$1\n!1 d/a/v\n@d/a/v text héllo wörld\n!2 d/a/l\n@d/a/l list\none\ntwo\n';
  const cases = [
    // [frame, value afterwards]
    ['~1 3 2 XY\n.2\n', 'hélXY wörld'],
    ['~1 3 2 \n.2\n', 'hél wörld'],
    ['~1 3 2\n.2\n', 'hél wörld'],
    ['~1 0 0 a b\n.2\n', 'a bhéllo wörld'],
    ['~1 99 1 !\n.2\n', 'héllo wörld!'],
    ['=1 new value with  spaces\n.2\n', 'new value with  spaces'],
    ['~9 0 1 x\n=9 x\n.2\n', 'héllo wörld'],
  ];
  for (const [frame, want] of cases) {
    await t.test(JSON.stringify(frame), () => {
      const { s, ids } = session(snap);
      feed2(s, ids, frame);
      assert.equal(s.get('d/a/v').value, want);
    });
  }
  await t.test('code points, not UTF-16 units', () => {
    const { s, ids } = session('!1 d/a/v\n@d/a/v text a😀bc\n');
    feed2(s, ids, '~1 1 1 é\n');
    assert.equal(s.get('d/a/v').value, 'aébc');
  });
  await t.test('a splice for an atom removed since changes nothing', () => {
    const { s, ids } = session(snap);
    const r = feed2(s, ids, '-1\n.2\n~1 0 1 x\n.3\n');
    assert.equal(s.has('d/a/v'), false);
    assert.equal(r.seq, 3);
  });
});

test('stream2 item frames', async (t) => {
  const snap = '$1\n!2 d/a/l\n@d/a/l list\n# g\none\ntwo\n';
  await t.test('> appends to an item and holds it for continuation lines', () => {
    const { s, ids } = session(snap);
    const r = feed2(s, ids, '>2 0 tail text\n\tnext line\n.5\n');
    assert.deepEqual(texts(s.get('d/a/l')), ['onetail text\nnext line', 'two']);
    assert.deepEqual([...r.touched], ['d/a/l']);
    assert.equal(r.seq, 5);
  });
  await t.test('> to a missing item is dropped', () => {
    const { s, ids } = session(snap);
    const r = feed2(s, ids, '>2 7 x\n\tcont\n');
    assert.deepEqual(texts(s.get('d/a/l')), ['one', 'two']);
    assert.equal(r.touched.size, 0);
  });
  await t.test('+ appends items in the group of the last item', () => {
    const { s, ids } = session(snap);
    const r = feed2(s, ids, '+2\nthree\n\\+plus\n.3\n');
    assert.deepEqual(texts(s.get('d/a/l')), ['one', 'two', 'three', '+plus']);
    assert.deepEqual(groups(s.get('d/a/l')), ['g', 'g', 'g', 'g']);
    assert.ok(r.touched.has('d/a/l'));
  });
  await t.test('^ replaces items from an index; ^ 0 alone empties the list', () => {
    const { s, ids } = session(snap);
    feed2(s, ids, '^2 1\nnew\n.3\n');
    assert.deepEqual(texts(s.get('d/a/l')), ['one', 'new']);
    feed2(s, ids, '^2 0\n.4\n');
    assert.deepEqual(texts(s.get('d/a/l')), []);
  });
  await t.test('markers with unknown numbers have no effect', () => {
    const { s, ids } = session(snap);
    feed2(s, ids, '+9\nstray\n-9\n^9 0\n.3\n');
    assert.deepEqual(texts(s.get('d/a/l')), ['one', 'two']);
  });
});

test('stream2 control lines', async (t) => {
  await t.test('announcement and block with a batch end add the atom and set seq', () => {
    const { s, ids } = session();
    const r = feed2(s, ids, '!7 d/a/x\n@d/a/x text hi\n.12\n');
    assert.equal(s.get('d/a/x').value, 'hi');
    assert.equal(r.seq, 12);
    assert.deepEqual([...r.touched], ['d/a/x']);
  });
  await t.test('a lone dot is a heartbeat', () => {
    const { s, ids } = session('!1 d/a/x\n@d/a/x text hi\n');
    const r = feed2(s, ids, '.\n');
    assert.equal(r.seq, undefined);
    assert.equal(r.touched.size, 0);
  });
  await t.test('views notice and reset', () => {
    const { s, ids } = session('!1 d/a/x\n@d/a/x text hi\n');
    let r = feed2(s, ids, '?views 看板\n.3\n');
    assert.equal(r.views, true);
    r = feed2(s, ids, '!reset\n');
    assert.deepEqual([r.reset, r.seq, r.touched.size], [true, undefined, 0]);
    assert.equal(s.get('d/a/x').value, 'hi');
  });
  await t.test('a whole block without an id line replaces the atom', () => {
    const { s, ids } = session('!1 d/a/x\n@d/a/x text hi\tk=1\n');
    feed2(s, ids, '@d/a/x text hi\tk=2\n.2\n');
    assert.equal(s.get('d/a/x').attrs.k, '2');
  });
});
