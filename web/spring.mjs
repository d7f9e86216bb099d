// The one spring that drives every slide, solved exactly per step.

export const SPRING = Object.freeze({ stiffness: 380, damping: 28, mass: 1 });
const REST = 0.004;
const KEYFRAMES_MAX_S = 2;

// Advances {value, velocity, target} by dt seconds. True while moving, false at rest.
export function step(state, dt, cfg = SPRING) {
  const d0 = state.value - state.target;
  const v0 = state.velocity;
  if (Math.abs(d0) < REST && Math.abs(v0) < REST) {
    state.value = state.target;
    state.velocity = 0;
    return false;
  }
  if (!(dt > 0)) return true;
  const k = cfg.stiffness;
  const c = cfg.damping;
  const m = cfg.mass ?? 1;
  const w0 = Math.sqrt(k / m);
  const zeta = c / (2 * Math.sqrt(k * m));
  let d;
  let v;
  if (zeta < 1) {
    const wd = w0 * Math.sqrt(1 - zeta * zeta);
    const decay = Math.exp(-zeta * w0 * dt);
    const A = d0;
    const B = (v0 + zeta * w0 * d0) / wd;
    const cos = Math.cos(wd * dt);
    const sin = Math.sin(wd * dt);
    d = decay * (A * cos + B * sin);
    v = decay * ((B * wd - zeta * w0 * A) * cos - (A * wd + zeta * w0 * B) * sin);
  } else if (zeta === 1) {
    const decay = Math.exp(-w0 * dt);
    const B = v0 + w0 * d0;
    d = decay * (d0 + B * dt);
    v = decay * (B - w0 * (d0 + B * dt));
  } else {
    const r = Math.sqrt(zeta * zeta - 1);
    const r1 = -w0 * (zeta - r);
    const r2 = -w0 * (zeta + r);
    const C2 = (v0 - r1 * d0) / (r2 - r1);
    const C1 = d0 - C2;
    const e1 = Math.exp(r1 * dt);
    const e2 = Math.exp(r2 * dt);
    d = C1 * e1 + C2 * e2;
    v = C1 * r1 * e1 + C2 * r2 * e2;
  }
  state.value = state.target + d;
  state.velocity = v;
  return true;
}

// Samples the spring from rest at `from` to `to` for the platform's animation engine.
export function keyframes(from, to, cfg = SPRING, fps = 120) {
  const state = { value: from, velocity: 0, target: to };
  const values = [from];
  const dt = 1 / fps;
  const max = Math.round(KEYFRAMES_MAX_S * fps);
  for (let i = 0; i < max && step(state, dt, cfg); i++) values.push(state.value);
  values.push(to);
  return { values, duration: ((values.length - 1) * 1000) / fps };
}

export function reducedMotion() {
  const mm = globalThis.matchMedia;
  return typeof mm === 'function' && mm.call(globalThis, '(prefers-reduced-motion: reduce)').matches;
}

const CRITICAL = Object.freeze({ stiffness: 380, damping: 2 * Math.sqrt(380), mass: 1 });

export function motionSpring() {
  return reducedMotion() ? CRITICAL : SPRING;
}
