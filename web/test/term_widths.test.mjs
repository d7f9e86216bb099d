import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { cellWidth } from '../term_paint.mjs';
import { RANGES, UNICODE } from '../term_widths.mjs';

// The screen emulator's table, read from its header.
function emulatorWidths() {
  const src = readFileSync(new URL('../../sources/term_widths.h', import.meta.url), 'utf8');
  const widths = new Int8Array(0x110000).fill(1);
  let n = 0;
  for (const m of src.matchAll(/\{(0x[0-9A-F]+), (0x[0-9A-F]+), ([02])\}/g)) {
    for (let c = Number(m[1]); c <= Number(m[2]); c++) widths[c] = Number(m[3]);
    n++;
  }
  return { widths, n, unicode: /kWidthsUnicode = "([^"]+)"/.exec(src)?.[1] };
}

test('the painter gives every code point the width the screen emulator gives it', () => {
  const { widths, n, unicode } = emulatorWidths();
  assert.equal(n, RANGES.length / 3);
  assert.equal(unicode, UNICODE);
  const wrong = [];
  for (let c = 0; c <= 0x10ffff; c++) {
    if (cellWidth(c) !== widths[c]) wrong.push(`U+${c.toString(16)}: ${cellWidth(c)} for ${widths[c]}`);
  }
  assert.deepEqual(wrong.slice(0, 20), []);
  // The table is sorted and disjoint, or a search would miss ranges.
  for (let i = 3; i < RANGES.length; i += 3) assert.ok(RANGES[i] > RANGES[i - 2], `range ${i / 3}`);
});
