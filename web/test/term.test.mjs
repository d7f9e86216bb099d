import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cellWidth, textCells, sgr, color, look, runs } from '../term_paint.mjs';

const E = '\x1b';
const PLAIN = { flags: [], fg: '', bg: '', ul: '' };

test('cell widths: ASCII, wide CJK and emoji, combining marks, range edges', () => {
  const cases = [
    ['a', 1], ['~', 1], ['é', 1], ['─', 1], ['中', 2], ['ア', 2], ['한', 2], ['０', 2],
    ['😀', 2], ['🚀', 2], ['⌚', 2], ['☕', 2], ['⚡', 2], ['🖥', 1], ['🇯', 1], ['\u0301', 0], ['\u200d', 0],
    ['\ufe0f', 0], ['\u00ad', 1], ['\u0600', 1], ['\u0e31', 0], ['\u05b4', 0], ['\u064e', 0], ['\u093f', 1],
    ['\u094d', 0], ['\u3099', 0], ['\u115f', 2], ['\u1160', 0], ['\u11ff', 0], ['\u1200', 1], ['\u303e', 2],
    ['\u303f', 1], ['\u{e0100}', 0], ['\u{3fffd}', 2], ['\u{3fffe}', 1], ['\u{10ffff}', 1],
  ];
  for (const [ch, want] of cases) assert.equal(cellWidth(ch.codePointAt(0)), want, `U+${ch.codePointAt(0).toString(16)}`);
  assert.equal(textCells('中文'), 4);
  assert.equal(textCells('e\u0301x'), 2);
  assert.equal(textCells('ok 👍🏽'), 7); // a skin tone modifier counts as wide on its own
  assert.equal(textCells('\u1100\u1161\u11a8'), 2); // 각 decomposed
  assert.equal(textCells('\u304b\u3099'), 2); // が decomposed
});

test('colours: 16, 256 and true colour to exact values', () => {
  const cases = [
    ['31', 'var(--t1)'], ['47', 'var(--t7)'], ['90', 'var(--t8)'], ['107', 'var(--t15)'],
    ['38;5;3', 'var(--t3)'], ['38;5;15', 'var(--t15)'], ['38;5;16', 'rgb(0, 0, 0)'],
    ['38;5;196', 'rgb(255, 0, 0)'], ['38;5;110', 'rgb(135, 175, 215)'], ['48;5;231', 'rgb(255, 255, 255)'],
    ['38;5;232', 'rgb(8, 8, 8)'], ['38;5;245', 'rgb(138, 138, 138)'], ['38;5;255', 'rgb(238, 238, 238)'],
    ['38;2;1;2;3', 'rgb(1, 2, 3)'], ['48;2;256;511;300', 'rgb(0, 255, 44)'],
    ['38;5;256', ''], ['38;5;x', ''], ['38;2;1;2', ''], ['', ''],
  ];
  for (const [code, want] of cases) assert.equal(color(code), want, code);
});

test('SGR: flags, clearing, resets and extended colours consuming their parameters', () => {
  const run = (...ps) => ps.reduce((s, p) => sgr(s, p), PLAIN);
  const cases = [
    [['1;3;4'], { flags: ['t-b', 't-i', 't-u'] }],
    [['1;2', '22'], {}],
    [['4', '4:0'], {}],
    [['4:3'], { flags: ['t-u'] }],
    [['5;7;8;9;53'], { flags: ['inv', 't-h', 't-k', 't-o', 't-s'] }],
    [['1;31;44', ''], {}],
    [['1;31;44', '0'], {}],
    [['31;;1'], { flags: ['t-b'] }],
    [['38;5;245;1'], { flags: ['t-b'], fg: '38;5;245' }],
    [['38;2;1;2;3;4'], { flags: ['t-u'], fg: '38;2;1;2;3' }],
    [['38:2::9:8:7'], { fg: '38;2;9;8;7' }],
    [['48:5:100'], { bg: '48;5;100' }],
    [['58;5;1', '59'], {}],
    [['31;42', '39'], { bg: '42' }],
    [['31', '49;95'], { fg: '95' }],
  ];
  for (const [ps, want] of cases) assert.deepEqual(run(...ps), { ...PLAIN, ...want }, ps.join(' | '));
});

test('reverse video without colours swaps the terminal colours', () => {
  assert.deepEqual(look(sgr(PLAIN, '7')), { classes: [], fg: 'var(--tbg)', bg: 'var(--tfg)', ul: '' });
  assert.deepEqual(look(sgr(PLAIN, '7;31')), { classes: [], fg: 'var(--tbg)', bg: 'var(--t1)', ul: '' });
  assert.deepEqual(look(sgr(PLAIN, '2;7;38;5;16;48;2;9;9;9')), { classes: ['t-d'], fg: 'rgb(9, 9, 9)', bg: 'rgb(0, 0, 0)', ul: '' });
  assert.equal(look(PLAIN), null);
});

// A line as [style classes + colours, [segment kind, text, cells]...] for comparing.
const flat = (line) => runs(line).map((r) => [r.look ? [...r.look.classes, r.look.fg, r.look.bg].filter(Boolean).join(' ') : '', ...r.segs.map((s) => [s.kind, s.text, s.cells])]);

test('runs: text between sequences, wide and other segments, skipped and unterminated sequences', () => {
  const cases = [
    ['plain', [['', ['a', 'plain', 5]]]],
    [`${E}[1mB${E}[0m x`, [['t-b', ['a', 'B', 1]], ['', ['a', ' x', 2]]]],
    [`${E}[31ma${E}[31mb`, [['var(--t1)', ['a', 'ab', 2]]]],
    ['ls 中文 ok', [['', ['a', 'ls ', 3], ['w', '中文', 4], ['a', ' ok', 3]]]],
    ['├──┤', [['', ['n', '├──┤', 4]]]],
    ['e\u0301!', [['', ['a', 'e\u0301!', 2]]]],
    ['中\u0301文', [['', ['w', '中\u0301文', 4]]]],
    ['😀🚀│', [['', ['w', '😀🚀', 4], ['n', '│', 1]]]],
    [`a${E}[2Kb${E}]0;t`, [['', ['a', 'ab]0;t', 6]]]],
    [`ok${E}[38;5;1`, [['', ['a', 'ok', 2]]]],
    [`${E}[1mx${E}[`, [['t-b', ['a', 'x', 1]]]],
    [`${E}[38;2;1;2;3mbackground:url(x)`, [['rgb(1, 2, 3)', ['a', 'background:url(x)', 17]]]],
    [`${E}[38;2;1;2;3;background:url(x)m`, [['', ['a', 'ackground:url(x)m', 17]]]],
    [`${E}[7m  ${E}[m`, [['var(--tbg) var(--tfg)', ['a', '  ', 2]]]],
  ];
  for (const [line, want] of cases) assert.deepEqual(flat(line), want, JSON.stringify(line));
});
