#!/usr/bin/env node
// Checks that a Node.js version satisfies the `engines.node` range of every package in
// package-lock.json: node scripts/node-engines.mjs [version] (default: the running node).
// Exit 0 when all accept it; 1, naming each package and its declared range, when any does not.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const parse = (v) => {
  const m = String(v).trim().replace(/^[=v]+/, '').match(/^(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:-([\w.]+))?/);
  if (!m) return null;
  const part = (s) => (s === undefined || /^[xX*]$/.test(s) ? undefined : Number(s));
  return { nums: [part(m[1]), part(m[2]), part(m[3])], pre: m[4] };
};
const cmp = (a, b) => {
  for (let i = 0; i < 3; i++) if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) < (b[i] || 0) ? -1 : 1;
  return 0;
};
// Lowest version a partial one stands for, and the first version past it (1.2 → [1.2.0, 1.3.0)).
const floor = (n) => n.map((x) => x || 0);
const ceilOf = (n) => {
  const k = n.findIndex((x) => x === undefined);
  if (k === 0) return null;
  if (k < 0) return null;
  const c = n.slice(0, k);
  c[k - 1] += 1;
  return [...c, 0, 0].slice(0, 3);
};

// One comparator such as ">=18", "^16.4", "~1.2.3", "1.x", "<20": returns a test on [maj, min, patch].
function comparator(text) {
  const m = text.match(/^(>=|<=|>|<|=|\^|~>?)?\s*(.*)$/);
  const op = m[1] || '';
  const v = parse(m[2]);
  if (!v) return m[2] === '' || m[2] === '*' ? () => true : null;
  const n = v.nums;
  if (n[0] === undefined) return () => true;
  const lo = floor(n);
  switch (op) {
    case '>=': return (x) => cmp(x, lo) >= 0;
    case '<=': {
      const c = ceilOf(n);
      return c ? (x) => cmp(x, c) < 0 : (x) => cmp(x, lo) <= 0;
    }
    case '>': {
      const c = ceilOf(n);
      return c ? (x) => cmp(x, c) >= 0 : (x) => cmp(x, lo) > 0;
    }
    case '<': return (x) => cmp(x, lo) < 0;
    case '^': {
      const k = lo[0] !== 0 || n[1] === undefined ? 0 : lo[1] !== 0 || n[2] === undefined ? 1 : 2;
      const hi = lo.slice(0, k + 1);
      hi[k] += 1;
      const top = [...hi, 0, 0].slice(0, 3);
      return (x) => cmp(x, lo) >= 0 && cmp(x, top) < 0;
    }
    case '~':
    case '~>': {
      const top = n[1] === undefined ? [lo[0] + 1, 0, 0] : [lo[0], lo[1] + 1, 0];
      return (x) => cmp(x, lo) >= 0 && cmp(x, top) < 0;
    }
    default: {
      const c = ceilOf(n);
      return c ? (x) => cmp(x, lo) >= 0 && cmp(x, c) < 0 : (x) => cmp(x, lo) === 0;
    }
  }
}

// Whether version (e.g. "18.20.0") satisfies range (npm's syntax: "||", spaces, hyphen ranges).
export function satisfies(version, range) {
  const x = floor(parse(version).nums);
  return range.split('||').some((alt) => {
    let s = alt.trim().replace(/(>=|<=|>|<|=|\^|~>?)\s+/g, '$1');
    const hy = s.match(/^(\S+)\s+-\s+(\S+)$/);
    if (hy) s = `>=${hy[1]} <=${hy[2]}`;
    const tests = s.split(/\s+/).filter(Boolean).map(comparator);
    if (tests.some((t) => t === null)) return false;
    return tests.every((t) => t(x));
  });
}

// The packages of a lock whose engines.node excludes version: [{ name, version, range }].
export function refusing(lock, version) {
  const out = [];
  for (const [key, p] of Object.entries(lock.packages || {})) {
    const range = p.engines && p.engines.node;
    if (!key || typeof range !== 'string') continue;
    if (!satisfies(version, range)) out.push({ name: key.replace(/^.*node_modules\//, ''), version: p.version, range });
  }
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const version = process.argv[2] || process.versions.node;
  const lockPath = new URL('../package-lock.json', import.meta.url);
  const bad = refusing(JSON.parse(readFileSync(lockPath, 'utf8')), version);
  for (const b of bad) console.error(`node-engines: ${b.name}@${b.version} in package-lock.json needs Node.js "${b.range}", which excludes ${version}`);
  process.exit(bad.length ? 1 : 0);
}
