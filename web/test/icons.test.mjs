// Set ORVIK_WRITE_ICONS=1 to redraw the PNG icons from the shapes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { ICONS, iconPixels, encodePNG, decodePNG } from './icon-raster.mjs';

const path = (name) => new URL(`../${name}`, import.meta.url);

if (process.env.ORVIK_WRITE_ICONS === '1') {
  for (const [name, size, mask] of ICONS) writeFileSync(path(name), encodePNG(size, iconPixels(size, mask)));
}

test('PNG icons match the drawn shapes', () => {
  for (const [name, size, mask] of ICONS) {
    const { size: got, px } = decodePNG(readFileSync(path(name)));
    assert.equal(got, size, name);
    assert.ok(Buffer.from(px).equals(Buffer.from(iconPixels(size, mask))), name);
  }
});

test('icon corners, screen outline and dots', () => {
  const px = decodePNG(readFileSync(path('icon-512.png'))).px;
  const at = (x, y) => Array.from(px.subarray((y * 512 + x) * 4, (y * 512 + x) * 4 + 4));
  assert.equal(at(2, 2)[3], 0); // rounded corner is transparent
  assert.deepEqual(at(256, 40), [0x0a, 0x84, 0xff, 255]);
  assert.deepEqual(at(112, 228), [255, 255, 255, 255]); // left edge of the screen outline
  assert.deepEqual(at(256, 228), [0x0a, 0x84, 0xff, 255]); // inside the screen
  assert.deepEqual(at(176, 392), [255, 255, 255, 255]);
  assert.ok(at(336, 392)[0] < at(256, 392)[0]); // fainter dot
  const mask = decodePNG(readFileSync(path('icon-maskable.png'))).px;
  assert.equal(mask[3], 255); // full bleed
  const svg = readFileSync(path('icon.svg'), 'utf8');
  assert.match(svg, /rx="112" fill="#0a84ff"/);
});
