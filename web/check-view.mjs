#!/usr/bin/env node
// Command-line view checker: node web/check-view.mjs 配置.txt [原子流.txt …]
import { readFileSync } from 'node:fs';
import { check, feed, problemText } from './dsl.mjs';

const COMMAND = 'node web/check-view.mjs';

function read(path) {
  try {
    return readFileSync(path, 'utf8').replace(/\r\n/g, '\n');
  } catch (err) {
    process.stderr.write(`读不了 ${path}：${err.message}\n`);
    process.exit(2);
  }
}

const [viewFile, ...streamFiles] = process.argv.slice(2);
if (!viewFile) {
  process.stderr.write(`用法：${COMMAND} 配置.txt [原子流.txt …]\n`);
  process.exit(2);
}
const text = read(viewFile);
let store = null;
if (streamFiles.length) {
  store = new Map();
  for (const f of streamFiles) feed(store, read(f));
}
const problems = check(text, store);
const out = problems.map((p) => problemText(p) + '\n');
if (problems.length) out.push(`${problems.length} 个问题\n`);
else if (store) out.push(`通过（对照 ${store.size} 个原子）\n`);
else out.push('通过（只查了语法；给上原子流才能查引用）\n');
process.stdout.write(out.join(''));
process.exitCode = problems.length ? 1 : 0;
