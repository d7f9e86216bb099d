import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tokenize } from '../scrub.mjs';

const scales = [
  { id: 'theme', levels: ['跟随系统', '浅色', '深色', '纸张', 'Nord', 'Nord Light', 'Catppuccin Mocha'].map((text) => ({ text })) },
  {
    id: 'cols',
    levels: [
      { text: '分组列表', alts: ['分组列表', '列表', '一列', '单列'] },
      { text: '两列卡片', alts: ['两列卡片', '两列', '双列', '二列'] },
      { text: '三列卡片', alts: ['三列卡片', '三列'] },
    ],
  },
];
const caps = (text, opts) => tokenize(text, scales, opts).filter((t) => t.kind !== 'text').map((t) => [t.kind, t.text, t.kind === 'num' ? t.label : t.level]);

test('capsules of a sentence', () => {
  const cases = [
    ['只留 Claude 的会话，浅色，圆角 20px', [['degree', '浅色', 1], ['num', '20px', '圆角']]],
    ['Nord 配色', [['degree', 'Nord', 4]]],
    ['Nordic 配色，nord light', [['degree', 'nord light', 5]]],
    ['会话排成两列卡片，三列也行', [['degree', '两列卡片', 1], ['degree', '三列', 2]]],
    ['a20px 1.5px x-3px 4pxs', [['num', '1.5px', 'px']]],
    ['catppuccin mocha配色', [['degree', 'catppuccin mocha', 6]]],
  ];
  for (const [text, want] of cases) assert.deepEqual(caps(text), want, text);
});

test('the word being typed and dismissed words stay text', () => {
  assert.deepEqual(caps('配色深色', { caret: 4 }), []);
  assert.deepEqual(caps('配色深色', { caret: 2 }), [['degree', '深色', 2]]);
  assert.deepEqual(caps('深色和浅色', { dismissed: ['深色'] }), [['degree', '浅色', 1]]);
  const toks = tokenize('深色，圆角 8px', scales);
  assert.equal(toks.map((t) => t.text).join(''), '深色，圆角 8px');
});
