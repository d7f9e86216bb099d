import { test } from 'node:test';
import assert from 'node:assert/strict';
import { frameBox } from '../gen.mjs';

// An element with a box [left, top, right, bottom] (none: drawn as its contents) and children.
const node = (box, ...children) => {
  const [left, top, right, bottom] = box || [0, 0, 0, 0];
  return { getBoundingClientRect: () => ({ left, top, right, bottom, width: right - left, height: bottom - top }), children };
};

test('a frame unites the boxes of its elements, the children standing in for an element without one', () => {
  const cases = [
    ['none', [], null],
    ['one box', [node([10, 20, 30, 40])], { l: 10, t: 20, r: 30, b: 40 }],
    ['two boxes', [node([10, 20, 30, 40]), node([5, 50, 25, 60])], { l: 5, t: 20, r: 30, b: 60 }],
    ['a box hides its children', [node([10, 10, 20, 20], node([0, 0, 100, 100]))], { l: 10, t: 10, r: 20, b: 20 }],
    ['a boxless element by its children', [node(null, node([10, 20, 30, 40]), node([40, 60, 80, 90]))], { l: 10, t: 20, r: 80, b: 90 }],
    ['through nested boxless elements', [node(null, node(null, node([1, 2, 3, 4])))], { l: 1, t: 2, r: 3, b: 4 }],
    ['a boxless element with boxless children', [node(null, node(null))], null],
    ['mixed', [node([50, 50, 60, 60]), node(null, node([0, 55, 10, 70]))], { l: 0, t: 50, r: 60, b: 70 }],
  ];
  for (const [name, elements, want] of cases) assert.deepEqual(frameBox(elements), want, name);
});
