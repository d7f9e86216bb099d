import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const read = (name) => readFileSync(new URL(`../${name}`, import.meta.url), 'utf8');

// The modules a module imports statically, and theirs, by file name.
function staticGraph(entry) {
  const seen = new Set();
  const walk = (name) => {
    if (seen.has(name)) return;
    seen.add(name);
    for (const m of read(name).matchAll(/^import\s[^;]*?from\s+'\.\/([^']+)'/gms)) walk(m[1]);
  };
  walk(entry);
  return seen;
}

test('the first load: what app.mjs needs is fetched side by side; the files browser, generation, terminal and video wait for their first use', () => {
  const html = read('index.html');
  const scripts = [...html.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]);
  const sheets = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)"/g)].map((m) => m[1]);
  const preloads = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(scripts, ['app.mjs']);
  assert.deepEqual(sheets, ['style.css']);
  const graph = staticGraph('app.mjs');
  graph.delete('app.mjs');
  assert.deepEqual([...preloads].sort(), [...graph].sort(), 'every module of the start, and no other, is preloaded');
  for (const late of ['files.mjs', 'fileskit.mjs', 'gen.mjs', 'blocks.mjs', 'term.mjs', 'term_paint.mjs', 'video.mjs', 'scrub.mjs']) {
    assert.ok(!graph.has(late), `${late} loads with the page`);
  }
});
