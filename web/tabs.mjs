// Liquid tabs: the selected tab and the panel surface below it are one closed path.
import { step, motionSpring } from './spring.mjs';

const TOP_RADIUS = 10;
const FILLET_RADIUS = 10;
const BELOW_PX = 2; // surface drawn into the content so no seam shows
const MAX_DT_S = 0.064;
const SVG_NS = 'http://www.w3.org/2000/svg';

const f = (n) => n.toFixed(2);

// Path of the surface for a row W×H with the selected tab at x, width w, height h.
export function tabPath(W, H, x, w, h) {
  const rt = Math.max(0, Math.min(TOP_RADIUS, w / 2, h / 2));
  const lim = Math.max(0, h - rt);
  const rl = Math.min(FILLET_RADIUS, Math.max(0, x), lim);
  const rr = Math.min(FILLET_RADIUS, Math.max(0, W - x - w), lim);
  const y = H - h;
  const b = H + BELOW_PX;
  let d = `M0 ${f(b)} L0 ${f(H)} L${f(x - rl)} ${f(H)}`;
  if (rl > 0) d += ` A${f(rl)} ${f(rl)} 0 0 0 ${f(x)} ${f(H - rl)}`;
  d += ` L${f(x)} ${f(y + rt)} A${f(rt)} ${f(rt)} 0 0 1 ${f(x + rt)} ${f(y)}`;
  d += ` L${f(x + w - rt)} ${f(y)} A${f(rt)} ${f(rt)} 0 0 1 ${f(x + w)} ${f(y + rt)}`;
  d += ` L${f(x + w)} ${f(H - rr)}`;
  if (rr > 0) d += ` A${f(rr)} ${f(rr)} 0 0 0 ${f(x + w + rr)} ${f(H)}`;
  d += ` L${f(W)} ${f(H)} L${f(W)} ${f(b)} Z`;
  return d;
}

export function liquidTabs(row) {
  const doc = row.ownerDocument;
  const svg = doc.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'liquid');
  svg.setAttribute('aria-hidden', 'true');
  const path = doc.createElementNS(SVG_NS, 'path');
  svg.appendChild(path);
  row.insertBefore(svg, row.firstChild);
  row.classList.add('is-liquid');

  const sx = { value: 0, velocity: 0, target: 0 };
  const sw = { value: 0, velocity: 0, target: 0 };
  let placed = false;
  let frame = 0;
  let last = 0;
  let tabH = 0;

  const draw = () => {
    const W = row.clientWidth;
    const H = row.clientHeight;
    svg.setAttribute('viewBox', `0 0 ${W} ${H + BELOW_PX}`);
    svg.setAttribute('width', String(W));
    svg.setAttribute('height', String(H + BELOW_PX));
    svg.style.height = `${H + BELOW_PX}px`;
    path.setAttribute('d', tabPath(W, H, sx.value, sw.value, tabH));
  };

  const tick = (now) => {
    const dt = last ? Math.min(MAX_DT_S, (now - last) / 1000) : 1 / 60;
    last = now;
    const cfg = motionSpring();
    const a = step(sx, dt, cfg);
    const b = step(sw, dt, cfg);
    draw();
    frame = a || b ? requestAnimationFrame(tick) : 0;
    if (!frame) last = 0;
  };

  const sync = (animate = true) => {
    const on = row.querySelector('.on');
    if (!on) return;
    sx.target = on.offsetLeft;
    sw.target = on.offsetWidth;
    tabH = row.clientHeight - on.offsetTop;
    if (!animate || !placed) {
      placed = true;
      sx.value = sx.target;
      sw.value = sw.target;
      sx.velocity = sw.velocity = 0;
      draw();
      return;
    }
    if (!frame) frame = requestAnimationFrame(tick);
  };

  if (typeof ResizeObserver === 'function') new ResizeObserver(() => sync(false)).observe(row);
  row.addEventListener('click', (e) => {
    const btn = e.target instanceof Element ? e.target.closest('button') : null;
    if (btn && row.contains(btn)) sync(true);
  });
  sync(false);
  return { sync };
}
