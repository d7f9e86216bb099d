import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { useThemes, themeName, themeNames, themeLabel, themeTokens, terminalTokens, contrast, mix, parseColor } from '../themes.mjs';
import { parseConfig, safeValue } from '../dsl.mjs';

const file = JSON.parse(readFileSync(new URL('../themes.json', import.meta.url), 'utf8'));
useThemes(file);

test('themes.json holds 51 well-formed schemes in order', () => {
  const names = Object.keys(file.themes);
  assert.equal(names.length, 51);
  assert.deepEqual([names[0], names[3], names[50]], ['Catppuccin Mocha', 'Catppuccin Latte', 'Ghostty Default Style Dark']);
  assert.equal(typeof file.about, 'string');
  const hex6 = /^#[0-9a-f]{6}$/i;
  for (const [n, s] of Object.entries(file.themes)) {
    assert.equal(s.ansi.length, 16, n);
    for (const c of [s.bg, s.fg, s.cursor, s.sel, ...s.ansi]) assert.match(c, hex6, n);
  }
  assert.deepEqual(file.themes['Catppuccin Latte'].ansi.slice(0, 2), ['#5c5f77', '#d20f39']);
});

test('names, aliases and labels', () => {
  const cases = [
    ['Tokyo Night', 'TokyoNight'], ['tokyo-night', 'TokyoNight'], ['tokyonight', 'TokyoNight'],
    ['深色', 'dark'], ['系统', 'auto'], ['跟随系统', 'auto'], [' Paper ', 'paper'], ['纸张', 'paper'],
    ['rose pine dawn', 'Rose Pine Dawn'], ['???', null], ['', null], ['no such theme', null],
  ];
  for (const [text, want] of cases) assert.equal(themeName(text), want, text);
  const names = themeNames();
  assert.deepEqual(names.slice(0, 5), ['auto', 'light', 'dark', 'paper', 'Catppuccin Mocha']);
  assert.equal(names.length, 55);
  assert.equal(themeLabel('auto'), '跟随系统');
  assert.equal(themeLabel('Nord'), 'Nord');
});

test('token sets', () => {
  assert.deepEqual(themeTokens('no such'), { accent: '#007aff' });
  const paper = themeTokens('paper');
  paper.accent = 'changed';
  assert.equal(themeTokens('paper').accent, '#b4530a');
  assert.equal(themeTokens('dark').bg, '#000000');
  assert.equal(themeTokens('Nord').ink, '#d8dee9');
});

test('colour helpers', () => {
  assert.deepEqual(parseColor('#AbC'), [170, 187, 204]);
  assert.equal(parseColor('red'), null);
  assert.equal(contrast('#000', '#fff'), 21);
  assert.equal(contrast('#fff', '#000'), 21);
  assert.equal(contrast('#777', 'nope'), 0);
  assert.equal(mix('#000000', '#ffffff', 0.5), '#808080');
  assert.equal(mix('#102030', '#102030', 0.3), '#102030');
});

test('scheme tokens: dark and light schemes', () => {
  const latte = themeTokens('Catppuccin Latte');
  assert.equal(latte.bg, mix('#eff1f5', '#4c4f69', 0.05));
  assert.equal(latte.surface, '#eff1f5');
  assert.equal(latte.line, mix('#eff1f5', '#4c4f69', 0.16));
  assert.equal(latte.accent, '#1e66f5');
  const mocha = themeTokens('Catppuccin Mocha');
  assert.equal(mocha.bg, '#1e1e2e');
  assert.equal(mocha.surface, mix('#1e1e2e', '#cdd6f4', 0.07));
  assert.equal(mocha.line, mix('#1e1e2e', '#cdd6f4', 0.18));
  assert.deepEqual([mocha.ink, mocha.good, mocha.warn, mocha.bad, mocha.num], ['#cdd6f4', '#a6e3a1', '#f9e2af', '#f38ba8', 'ui-monospace,Menlo,monospace']);
});

test('accent falls back through the candidates by contrast', () => {
  const base = { bg: '#000000', fg: '#eeeeee', cursor: '#ff8800', sel: '#333333' };
  const ansi = (a4, a12, a6) => Array.from({ length: 16 }, (_, i) => ({ 4: a4, 12: a12, 6: a6 })[i] || '#888888');
  const cases = [
    [ansi('#0000aa', '#5599ff', '#00ffff'), '#5599ff'],
    [ansi('#0000aa', '#000066', '#00ffff'), '#00ffff'],
    [ansi('#0000aa', '#000066', '#003333'), '#ff8800'],
  ];
  for (const [a, want] of cases) assert.equal(terminalTokens({ ...base, ansi: a }).accent, want);
  assert.equal(terminalTokens({ ...base, cursor: '#111111', ansi: ansi('#000001', '#000002', '#000003') }).accent, '#eeeeee');
});

test('every scheme gives tokens a view theme accepts', () => {
  for (const name of themeNames()) {
    const t = themeTokens(name);
    for (const [k, v] of Object.entries(t)) assert.ok(safeValue(v), `${name} ${k}=${v}`);
    const line = 'token ' + Object.entries(t).map(([k, v]) => `${k}=${String(v).replaceAll(' ', '_')}`).join(' ');
    assert.deepEqual(parseConfig(`=== theme ===\n${line}\n`).problems, [], name);
  }
});

test('an object without themes installs none', () => {
  useThemes({});
  assert.equal(themeNames().length, 4);
  assert.equal(themeName('Nord'), null);
  useThemes(file);
});
