import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { ringSum, feedLines, isFeed, randomKey } from '../term_feed.mjs';

// Node 18 has no global Web Crypto (a page always has one).
globalThis.crypto ??= webcrypto;

// FNV-1a by hand over code points, a row closed by 0x110000.
function fnv(rows) {
  let v = 2166136261n;
  const mix = (cp) => (v = ((v ^ BigInt(cp)) * 16777619n) % 2n ** 32n);
  for (const r of rows) {
    for (const ch of r) mix(ch.codePointAt(0));
    mix(0x110000);
  }
  return Number(v);
}

test('the ring checksum: code points (not UTF-16 units), a tab as a space, carriage returns left out', () => {
  assert.equal(ringSum(['abc']), fnv(['abc']));
  assert.equal(ringSum(['a\tb\r']), ringSum(['a b']));
  assert.equal(ringSum(['中文 😀', '', 'x']), fnv(['中文 😀', '', 'x']));
  assert.notEqual(ringSum(['ab', 'c']), ringSum(['a', 'bc']));
  assert.equal(ringSum([]), 2166136261);
});

const atom = (name, kind, extra = {}) => ({ device: 'mac', app: 'term', name, addr: `mac/term/${name}`, kind, value: '', items: [], attrs: {}, ...extra });
const store = (...atoms) => new Map(atoms.map((a) => [a.addr, a]));
const lines = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => ({ text: `h${from + i}` }));

test('a feed screen put back together: history pages of a hundred lines, then rows or ring slots', () => {
  // history numbers 95..204: history.0 holds 5 lines, history.1 100 and history.2 5
  const pages = [atom('history.0', 'list', { items: lines(95, 99) }), atom('history.1', 'list', { items: lines(100, 199) }),
    atom('history.2', 'list', { items: lines(200, 204) })];
  const rows = [atom('row.0', 'text', { value: '$ ls' }), atom('row.1', 'text', { value: 'a  b' })];
  const screen = atom('screen.3', 'term', { attrs: { history: '110', first: '95', live: '2', rows: '24', cols: '80' } });
  assert.ok(isFeed(screen));
  assert.ok(!isFeed(atom('screen.3', 'term')));
  let got = feedLines(store(...pages, ...rows, screen), screen);
  assert.ok(got.complete);
  assert.deepEqual(got.lines.map((l) => l.text), [...lines(95, 204).map((l) => l.text), '$ ls', 'a  b']);

  // ring slots: row i sits in slot (history + first + i) mod rows, checked by the sum
  const ringScreen = atom('screen.3', 'term', { attrs: { history: '110', first: '95', live: '2', rows: '24', ring: String(ringSum(['$ ls', 'a  b'])) } });
  const slot = (n, value) => atom(`slot.${n}`, 'text', { value });
  const first = (110 + 95) % 24;
  got = feedLines(store(...pages, slot(first, '$ ls'), slot(first + 1, 'a  b'), ringScreen), ringScreen);
  assert.ok(got.complete);
  assert.deepEqual(got.lines.slice(-2).map((l) => l.text), ['$ ls', 'a  b']);

  // a slot not yet updated: the sum does not match, and the lines are what arrived
  got = feedLines(store(...pages, slot(first, '$ ls'), slot(first + 1, 'old'), ringScreen), ringScreen);
  assert.ok(!got.complete);
  assert.equal(got.lines.at(-1).text, 'old');

  // a page or a row still missing
  const cases = [
    [pages.slice(1), rows, 'history.0'],
    [pages, rows.slice(0, 1), 'row.1'],
  ];
  for (const [p, r, what] of cases) {
    got = feedLines(store(...p, ...r, screen), screen);
    assert.ok(!got.complete, what);
    assert.equal(got.lines.length, 112, what);
  }
});

test('a ring slot wraps around the screen height', () => {
  const texts = ['x', 'y', 'z'];
  const screen = atom('screen.1', 'term', { attrs: { history: '0', first: '7', live: '3', rows: '3', ring: String(ringSum(texts)) } });
  // (0 + 7 + i) mod 3: slots 1, 2, 0
  const got = feedLines(store(atom('slot.1', 'text', { value: 'x' }), atom('slot.2', 'text', { value: 'y' }), atom('slot.0', 'text', { value: 'z' }), screen), screen);
  assert.ok(got.complete);
  assert.deepEqual(got.lines.map((l) => l.text), texts);
});

test('keys for leases and typing tokens: lower-case letters and digits of the length asked for', () => {
  const seen = new Set();
  for (let i = 0; i < 50; i++) {
    const k = randomKey();
    assert.match(k, /^[a-z0-9]{16}$/);
    seen.add(k);
  }
  assert.equal(seen.size, 50);
  assert.match(randomKey(6), /^[a-z0-9]{6}$/);
});
