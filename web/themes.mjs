// Named themes: the built-in ones and the terminal colour schemes of themes.json,
// each turned into view tokens.

const BUILTIN = {
  auto: { label: '跟随系统', tokens: { accent: '#007aff' } },
  light: { label: '浅色', tokens: { accent: '#007aff', bg: '#f2f2f7', surface: '#ffffff', ink: '#000000', line: '#c6c6c8' } },
  dark: { label: '深色', tokens: { accent: '#0a84ff', bg: '#000000', surface: '#1c1c1e', ink: '#ffffff', line: '#38383a' } },
  paper: {
    label: '纸张',
    tokens: { accent: '#b4530a', bg: '#f4efe4', surface: '#fffdf7', ink: '#2a2119', line: '#ddd1bd', font: 'Georgia,serif', radius: '10' },
  },
};

const ALIASES = { 跟随系统: 'auto', 系统: 'auto', 浅色: 'light', 深色: 'dark', 纸张: 'paper' };

const ACCENT_MIN_CONTRAST = 3;
const DARK_LUMINANCE = 0.25;
const NUM_FONT = 'ui-monospace,Menlo,monospace';

let schemes = new Map();

export function useThemes(json) {
  schemes = new Map();
  const t = json && json.themes;
  if (t && typeof t === 'object') for (const [name, s] of Object.entries(t)) if (s && typeof s === 'object') schemes.set(name, s);
}

const norm = (text) => String(text ?? '').toLowerCase().replace(/[^a-z0-9\u4e00-\u9fa5]/g, '');

export function themeName(text) {
  const n = norm(text);
  if (!n) return null;
  if (Object.prototype.hasOwnProperty.call(BUILTIN, n)) return n;
  for (const [alias, name] of Object.entries(ALIASES)) if (norm(alias) === n) return name;
  for (const name of schemes.keys()) if (norm(name) === n) return name;
  return null;
}

export function themeNames() {
  return [...Object.keys(BUILTIN), ...schemes.keys()];
}

export function themeLabel(name) {
  return Object.prototype.hasOwnProperty.call(BUILTIN, name) ? BUILTIN[name].label : name;
}

export function themeTokens(name) {
  const key = Object.prototype.hasOwnProperty.call(BUILTIN, name) || schemes.has(name) ? name : themeName(name);
  if (key && Object.prototype.hasOwnProperty.call(BUILTIN, key)) return { ...BUILTIN[key].tokens };
  if (key && schemes.has(key)) return terminalTokens(schemes.get(key));
  return { ...BUILTIN.auto.tokens };
}

// ---------------------------------------------------------------- colours

export function parseColor(text) {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(String(text ?? '').trim());
  if (!m) return null;
  let h = m[1];
  if (h.length === 3) h = h[0] + h[0] + h[1] + h[1] + h[2] + h[2];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

const hex = (rgb) => '#' + rgb.map((c) => c.toString(16).padStart(2, '0')).join('');

export function luminance(color) {
  const rgb = parseColor(color);
  if (!rgb) return null;
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// Contrast ratio of two colours; 0 when either does not parse.
export function contrast(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  if (la === null || lb === null) return 0;
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// a moved towards b by t (0..1), channel by channel; a unchanged when either does not parse.
export function mix(a, b, t) {
  const ca = parseColor(a);
  const cb = parseColor(b);
  if (!ca || !cb) return a;
  return hex(ca.map((c, i) => Math.min(255, Math.max(0, Math.round(c + (cb[i] - c) * t)))));
}

export function terminalTokens(scheme) {
  const s = scheme || {};
  const ansi = Array.isArray(s.ansi) ? s.ansi : [];
  const lum = luminance(s.bg);
  const dark = lum === null || lum < DARK_LUMINANCE;
  const bg = dark ? s.bg : mix(s.bg, s.fg, 0.05);
  const surface = dark ? mix(s.bg, s.fg, 0.07) : s.bg;
  let accent = s.fg;
  for (const c of [ansi[4], ansi[12], ansi[6], s.cursor, s.fg]) {
    if (parseColor(c) && contrast(c, surface) >= ACCENT_MIN_CONTRAST) {
      accent = c;
      break;
    }
  }
  return {
    accent,
    bg,
    surface,
    ink: s.fg,
    line: mix(s.bg, s.fg, dark ? 0.18 : 0.16),
    good: ansi[2],
    warn: ansi[3],
    bad: ansi[1],
    num: NUM_FONT,
  };
}
