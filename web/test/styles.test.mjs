import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const sheet = (name) => readFileSync(new URL(`../${name}`, import.meta.url), 'utf8');

test('style sheets are well formed and load nothing from outside', () => {
  for (const name of ['style.css', 'term.css', 'files.css']) {
    const css = sheet(name).replace(/\/\*[\s\S]*?\*\//g, '').replace(/"[^"]*"/g, '""');
    let depth = 0;
    for (const ch of css) {
      if (ch === '{') depth++;
      if (ch === '}') depth--;
      assert.ok(depth >= 0, name);
    }
    assert.equal(depth, 0, name);
    assert.doesNotMatch(css, /url\s*\(|@import/i, name);
  }
});

test('view tokens have light and dark values', () => {
  const css = sheet('style.css');
  const [light, dark] = [...css.matchAll(/\n\s*\.view \{([^}]*)\}/g)].map((m) => m[1]);
  for (const t of ['accent', 'bg', 'surface', 'surface2', 'ink', 'ink2', 'ink3', 'muted', 'line', 'fill', 'material', 'good', 'warn', 'bad', 'seg-on']) {
    assert.match(light, new RegExp(`--${t}:`), t);
    assert.match(dark, new RegExp(`--${t}:`), t);
  }
  assert.match(light, /--accent: #007aff;/);
  assert.match(dark, /--accent: #0a84ff;/);
  assert.match(css, /\[hidden\] \{ display: none !important; \}/);
  assert.match(css, /prefers-reduced-motion: reduce/);
});
