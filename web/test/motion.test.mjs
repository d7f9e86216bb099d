import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SPRING, step, keyframes, motionSpring, reducedMotion } from '../spring.mjs';
import { tabPath } from '../tabs.mjs';

const run = (cfg, from = 0, to = 1, dt = 1 / 120) => {
  const s = { value: from, velocity: 0, target: to };
  let max = -Infinity;
  let n = 0;
  while (step(s, dt, cfg) && n < 10000) {
    max = Math.max(max, s.value);
    n++;
  }
  return { s, max, n };
};

test('spring at rest and zero steps', () => {
  const s = { value: 1, velocity: 0, target: 1 };
  assert.equal(step(s, 1 / 60), false);
  const m = { value: 0, velocity: 0, target: 1 };
  assert.equal(step(m, 0), true);
  assert.deepEqual(m, { value: 0, velocity: 0, target: 1 });
  const near = { value: 0.999, velocity: 0.001, target: 1 };
  assert.equal(step(near, 1 / 60), false);
  assert.deepEqual(near, { value: 1, velocity: 0, target: 1 });
});

test('380/28 overshoots about 3.9 % and settles', () => {
  const { s, max } = run(SPRING);
  assert.ok(Math.abs(max - 1.039) < 0.002, String(max));
  assert.equal(s.value, 1);
  assert.equal(s.velocity, 0);
});

test('the step is exact: frame rate does not change the curve', () => {
  const fine = { value: 0, velocity: 0, target: 1 };
  const coarse = { value: 0, velocity: 0, target: 1 };
  for (let i = 0; i < 12; i++) step(fine, 1 / 120);
  step(coarse, 0.1);
  assert.ok(Math.abs(fine.value - coarse.value) < 1e-9);
  assert.ok(Math.abs(fine.velocity - coarse.velocity) < 1e-6);
});

test('critical and over-damped springs do not overshoot', () => {
  const critical = { stiffness: 380, damping: 2 * Math.sqrt(380), mass: 1 };
  assert.ok(run(critical).max <= 1 + 1e-9);
  assert.ok(run({ stiffness: 420, damping: 80, mass: 1 }).max <= 1 + 1e-9);
  const swipe = run({ stiffness: 420, damping: 41, mass: 1 }, 0, -120);
  assert.equal(swipe.s.value, -120);
});

test('keyframes', () => {
  const k = keyframes(0, 1);
  assert.equal(k.values[0], 0);
  assert.equal(k.values.at(-1), 1);
  assert.ok(k.duration <= 2010 && k.duration > 300, String(k.duration));
  assert.equal(k.duration, ((k.values.length - 1) * 1000) / 120);
  const slow = keyframes(0, 100, { stiffness: 1, damping: 0.1, mass: 1 }, 60);
  assert.ok(slow.duration <= 2020, String(slow.duration));
  assert.deepEqual(keyframes(5, 5).values, [5, 5]);
});

test('reduced motion uses the critical spring', () => {
  assert.equal(reducedMotion(), false);
  assert.equal(motionSpring(), SPRING);
  const saved = globalThis.matchMedia;
  globalThis.matchMedia = (q) => ({ matches: q === '(prefers-reduced-motion: reduce)' });
  try {
    assert.equal(reducedMotion(), true);
    const cfg = motionSpring();
    assert.equal(cfg.damping / (2 * Math.sqrt(cfg.stiffness * cfg.mass)), 1);
    assert.ok(run(cfg).max <= 1);
  } finally {
    globalThis.matchMedia = saved;
  }
});

test('liquid tab path', () => {
  assert.equal(
    tabPath(300, 40, 100, 80, 34),
    'M0 42.00 L0 40.00 L90.00 40.00 A10.00 10.00 0 0 0 100.00 30.00 L100.00 16.00 A10.00 10.00 0 0 1 110.00 6.00' +
      ' L170.00 6.00 A10.00 10.00 0 0 1 180.00 16.00 L180.00 30.00 A10.00 10.00 0 0 0 190.00 40.00 L300.00 40.00 L300.00 42.00 Z',
  );
  // at the row's left end there is no fillet; near the right end it shrinks
  const left = tabPath(300, 40, 0, 80, 34);
  assert.ok(left.startsWith('M0 42.00 L0 40.00 L0.00 40.00 L0.00 16.00'), left);
  const right = tabPath(300, 40, 216, 80, 34);
  assert.ok(right.includes('A4.00 4.00 0 0 0 300.00 40.00'), right);
  // a low tab limits the fillets to its height less the top radius
  const low = tabPath(300, 12, 100, 80, 12);
  assert.ok(low.includes('A6.00 6.00 0 0 0 100.00 6.00'), low);
});
