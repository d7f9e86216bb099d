import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  kindOf, extOf, hasThumb, editable, entryOf, fmtSize, fmtTime, fmtKids, queryOf, FrameReader, lineDiff, colourLine, styleOf, inline, blocks,
} from '../fileskit.mjs';

test('kinds by extension, thumbnails and what may be edited', () => {
  const cases = [
    ['photo.JPG', 'image'], ['a.tar.gz', 'archive'], ['README', 'text'], ['Makefile', 'text'], ['.bashrc', 'file'],
    ['notes.md', 'md'], ['x.unknown', 'file'], ['page.svg', 'web'], ['go.sum', 'data'], ['clip.mkv', 'video'],
  ];
  for (const [name, kind] of cases) assert.equal(kindOf(name).kind, kind, name);
  assert.equal(extOf('.bashrc'), '');
  assert.equal(kindOf('x.pdf').label, 'PDF 文稿');
  const e = (name, flags = 0, n = 10) => entryOf([name, flags, n, 0], '');
  assert.equal(hasThumb(e('a.png')), true);
  assert.equal(hasThumb(e('a.docx')), true, 'a Quick Look kind');
  assert.equal(hasThumb(e('a.png', 2)), false, 'locked');
  assert.equal(hasThumb(e('pics.png', 1)), false, 'a folder');
  assert.equal(editable(e('a.txt', 0, 262144)), true);
  assert.equal(editable(e('a.txt', 0, 262145)), false);
  assert.equal(editable(e('a.txt', 0, -1)), true, 'size unknown');
  assert.equal(editable(e('a.png')), false);
  assert.equal(editable(e('id_rsa', 2)), false);
  const sub = entryOf(['b.txt', 1 | 8 | 16, 1001, 5], 'x/y');
  assert.deepEqual([sub.path, sub.dir, sub.hidden, sub.recent, sub.lock, sub.n], ['x/y/b.txt', true, true, true, false, 1001]);
  assert.equal(entryOf(['x/y/c.md', 0, 1, 2], null).name, 'c.md');
});

test('size, count and time texts', () => {
  const sizes = [[null, ''], [-1, ''], [0, '0 字节'], [999, '999 字节'], [1000, '1 KB'], [1234, '1.2 KB'], [99990, '100 KB'],
    [100500, '101 KB'], [999999, '1000 KB'], [1500000, '1.5 MB'], [2e12, '2 TB'], [5e15, '5000 TB']];
  for (const [n, want] of sizes) assert.equal(fmtSize(n), want, String(n));
  assert.deepEqual([fmtKids(-1), fmtKids(0), fmtKids(1000), fmtKids(1001)], ['', '0 项', '1000 项', '1000+ 项']);
  const now = new Date(2026, 11, 31, 15, 4);
  const at = (...a) => new Date(...a).getTime() / 1000;
  assert.equal(fmtTime(0, false, now), '');
  assert.equal(fmtTime(at(2026, 11, 31, 9, 5), false, now), '09:05');
  assert.equal(fmtTime(at(2026, 11, 31, 9, 5), true, now), '今天 09:05');
  assert.equal(fmtTime(at(2026, 11, 30, 23, 59), false, now), '昨天');
  assert.equal(fmtTime(at(2026, 11, 30, 23, 59), true, now), '昨天 23:59');
  assert.equal(fmtTime(at(2026, 0, 2, 8, 0), false, now), '1月2日');
  assert.equal(fmtTime(at(2026, 0, 2, 8, 0), true, now), '1月2日 08:00');
  assert.equal(fmtTime(at(2025, 6, 4, 8, 0), false, now), '2025/7/4');
  // yesterday across a month and a year boundary
  assert.equal(fmtTime(at(2025, 11, 31, 12, 0), false, new Date(2026, 0, 1, 1, 0)), '昨天');
});

test('query strings leave out empty values and repeat lists', () => {
  assert.equal(queryOf({ p: '', s: null, r: false, h: true, o: 0, q: '中 文&x' }), 'h=1&o=0&q=%E4%B8%AD+%E6%96%87%26x');
  assert.equal(queryOf({ p: ['a', 'b c'], w: 120 }), 'p=a&p=b+c&w=120');
});

test('thumbnail frames split across any chunking', () => {
  const enc = new TextEncoder();
  const body = [enc.encode('1 image/png 3\n'), new Uint8Array([1, 2, 10]), enc.encode('0 - 0\n'), enc.encode('2 image/jpeg 2\n'), new Uint8Array([10, 10])];
  const all = new Uint8Array(body.reduce((n, b) => n + b.length, 0));
  let at = 0;
  for (const b of body) {
    all.set(b, at);
    at += b.length;
  }
  for (const size of [1, 2, 5, all.length]) {
    const r = new FrameReader();
    const got = [];
    for (let i = 0; i < all.length; i += size) got.push(...r.push(all.subarray(i, i + size)));
    assert.deepEqual(got.map((f) => [f.index, f.type, [...f.bytes]]), [[1, 'image/png', [1, 2, 10]], [0, '-', []], [2, 'image/jpeg', [10, 10]]], `chunks of ${size}`);
  }
  // a broken header ends the stream
  const r = new FrameReader();
  assert.deepEqual(r.push(enc.encode('junk\n0 - 0\n')), []);
});

test('line difference of an edit', () => {
  const cases = [
    ['a\nb\nc', 'a\nb\nc', { add: 0, del: 0, ops: [], at: 4 }],
    ['a\nb\nc', 'a\nx\nc', { add: 1, del: 1, ops: [['+', 'x', 2], ['-', 'b', 2]], at: 2 }],
    ['one\ntwo\n', 'one\ntwo\nthree\n', { add: 1, del: 0, ops: [['+', 'three', 3]], at: 3 }],
    ['a\nb\nc\nd', 'a\nd', { add: 0, del: 2, ops: [['-', 'b', 2], ['-', 'c', 3]], at: 2 }],
    ['x\na\nb', 'a\nb\ny', { add: 1, del: 1, ops: [['-', 'x', 1], ['+', 'y', 3]], at: 1 }],
    ['', 'new', { add: 1, del: 1, ops: [['+', 'new', 1], ['-', '', 1]], at: 1 }],
  ];
  for (const [a, b, want] of cases) assert.deepEqual(lineDiff(a, b), want, JSON.stringify([a, b]));
  // beyond the table's size every old line goes, then every new one comes
  const big = (tag) => Array.from({ length: 600 }, (_, i) => `${tag}${i}`).join('\n');
  const d = lineDiff(`top\n${big('o')}`, `top\n${big('n')}`);
  assert.deepEqual([d.add, d.del, d.at, d.ops[0], d.ops[600]], [600, 600, 2, ['-', 'o0', 2], ['+', 'n0', 2]]);
});

test('code colouring by style, with block comments carried across lines', () => {
  const runs = (line, style, state) => colourLine(line, style, state)[0].filter(([c]) => c).map(([c, t]) => `${c.slice(3)}:${t}`);
  assert.deepEqual(runs('const s = "a\\"b"; // c', 'js'), ['keyword:const', 'string:"a\\"b"', 'comment:// c']);
  assert.deepEqual(runs('x = 0x1F + 2.5e3 + a1', 'py'), ['number:0x1F', 'number:2.5e3']);
  assert.deepEqual(runs('SELECT * from t -- all', 'sql'), ['keyword:SELECT', 'keyword:from', 'comment:-- all']);
  assert.deepEqual(runs('<div class="a"><!-- x', 'html'), ['keyword:div', 'string:"a"', 'comment:<!-- x']);
  assert.deepEqual(runs('name: "x" # note', 'conf'), ['string:"x"', 'comment:# note']);
  assert.deepEqual(runs("'open string", 'sh'), ["string:'open string"]);
  const [, st] = colourLine('a /* open', 'c');
  assert.equal(st.block, true);
  assert.deepEqual(runs('still */ int x', 'c', st), ['comment:still */', 'keyword:int']);
  assert.deepEqual(runs('x'.repeat(2001), 'js'), [], 'long lines stay plain');
  assert.equal(styleOf('TSX'), 'js');
  assert.equal(styleOf('txt'), '');
});

test('Markdown blocks and inline spans keep raw HTML as text', () => {
  const b = blocks('# T #\r\n\npara <b>x</b>\nmore\n\n- [x] done\n- [ ] todo\n  - sub\n1. one\n\n> q1\n> q2\n\n---\n```py\n# c\n```\n| a | b |\n|---|:-:|\n| 1 | 2 |\n');
  assert.deepEqual(b.map((x) => x.t), ['h', 'p', 'list', 'list', 'quote', 'hr', 'code', 'table']);
  assert.equal(b[0].text, 'T');
  assert.equal(b[1].text, 'para <b>x</b> more');
  assert.deepEqual(b[2].items.map((i) => [i.text, i.task, i.sub]), [['done', true, false], ['todo', false, false], ['sub', null, true]]);
  assert.equal(b[3].ordered, true);
  assert.deepEqual(b[4].paras, ['q1 q2']);
  assert.deepEqual([b[6].lang, b[6].lines], ['py', ['# c']]);
  assert.deepEqual([b[7].head, b[7].rows], [['a', 'b'], [['1', '2']]]);
  const s = inline('a `c*d*` **b _i_** ~~x~~ *e* ![alt](p.png) ![](q) [t **u**](http://h "x") <i>');
  assert.deepEqual(s.map((x) => x.t), ['text', 'code', 'text', 'strong', 'text', 'del', 'text', 'em', 'text', 'img', 'text', 'img', 'text', 'link', 'text']);
  assert.equal(s[1].text, 'c*d*');
  assert.deepEqual([s[9].text, s[11].text], ['🖼 alt', '🖼 图片']);
  assert.equal(s[13].title, 'http://h');
  assert.equal(s[14].text, ' <i>');
});
