import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { useThemes } from '../themes.mjs';
import { check } from '../dsl.mjs';
import {
  useLibrary, parseProgram, fmtStmt, programText, merge, evaluate, build, describe, programOf, CONSOLE, argsOf, typeOf,
} from '../blocks.mjs';

const json = (f) => JSON.parse(readFileSync(new URL(f, import.meta.url), 'utf8'));
useThemes(json('../themes.json'));
useLibrary(json('../blocks.json'));

const prog = (text) => parseProgram(text).stmts;
const built = (text) => {
  const stmts = prog(text);
  const { plan } = evaluate(stmts);
  return build(plan, () => null, programText(stmts));
};
const lines = (text) => text.split('\n').map((l) => l.trim());

test('the library signatures', () => {
  assert.deepEqual(typeOf('(a|b)[]?'), { kind: 'set', values: ['a', 'b'], optional: true });
  assert.deepEqual(typeOf('list|cards?'), { kind: 'enum', values: ['list', 'cards'], optional: true });
  assert.deepEqual(typeOf('ref[]'), { kind: 'ref[]', values: [], optional: false });
  assert.deepEqual(argsOf('Sessions').map((a) => a.name), ['apps', 'only', 'style', 'title', 'cols']);
});

test('reading program lines', () => {
  const { stmts, skipped } = parseProgram([
    '```', '//| root = Home("家", [a])', '// a note', '', 'a = Sessions(null, null, “list”, “a \\n b”)',
    'bad = Sessions(', 'x = ', 'n = -1.5', 'e = "\\u4e2d"', 'a = Clash()', 'tail = Providers(',
  ].join('\n'), true);
  assert.deepEqual([...stmts.keys()], ['root', 'a', 'n', 'e']);
  assert.equal(fmtStmt(stmts.get('a')), 'a = Clash()', 'a later statement replaces in place');
  assert.deepEqual(skipped, ['bad = Sessions(', 'x =']);
  assert.equal(stmts.get('n').expr.v, -1.5);
  assert.equal(stmts.get('e').expr.v, '中');
  const curly = prog('a = Sessions(null, null, “list”, “a \\n b”)').get('a');
  assert.equal(curly.expr.args[3].v, 'a \\n b', 'curly quotes are taken as written');
});

test('trailing nulls are left out when written back', () => {
  const cases = [
    ['s = Sessions(["codex"], null, null)', 's = Sessions(["codex"])'],
    ['s = Sessions(null, null, "cards")', 's = Sessions(null, null, "cards")'],
    ['r = Home(null, [a, b])', 'r = Home(null, [a, b])'],
  ];
  for (const [src, want] of cases) assert.equal(fmtStmt(prog(src).get(src[0])), want);
});

test('merging under locks', () => {
  const base = prog('root = Home(null, [a, b, c])\na = Sessions(["claude"])\nb = Clash()\nc = Providers()\ntheme = Theme("dark", null, 16)');
  const cases = [
    ['changed block', 'a = Sessions(["codex"])', [], { a: 'updated' }, 'a = Sessions(["codex"])'],
    ['new block', 'd = Apps()', [], { d: 'new' }, null],
    ['same text', 'b = Clash()', [], {}, null],
    ['locked block', 'a = Sessions(["codex"])', ['a'], { a: 'locked' }, 'a = Sessions(["claude"])'],
    ['locked parameter', 'theme = Theme("light", null, 20)', ['theme.radius'], { 'theme.held': 'locked', theme: 'updated' }, null],
  ];
  for (const [what, patch, locks, diff, a] of cases) {
    const m = merge(base, prog(patch), new Set(locks));
    assert.deepEqual(m.diff, diff, what);
    if (a) assert.equal(fmtStmt(m.stmts.get('a')), a, what);
  }
  const held = merge(base, prog('theme = Theme("light", null, 20)'), new Set(['theme.radius']));
  assert.equal(fmtStmt(held.stmts.get('theme')), 'theme = Theme("light", null, 16)');
  const dropped = merge(base, prog('root = Home(null, [c])'), new Set(['a', 'b']));
  assert.equal(fmtStmt(dropped.stmts.get('root')), 'root = Home(null, [a, b, c])', 'locked blocks come back at their place');
  assert.equal(dropped.diff.a, 'locked');
});

test('evaluation problems', () => {
  const cases = [
    ['x = Sessions()', [['root', 'no-root', '没有 root = Home(…)']]],
    ['home = Home(null, [a])\na = Clash()', [['root', 'no-root', '没有 root = Home(…)，用 home']]],
    ['root = Home(null, [a, b, c])\nb = 3\nc = Foo()', [['a', 'missing-ref', 'root 里的 a 没有写'], ['b', 'unknown-component', 'b 不是能放在首页的组件'], ['c', 'unknown-component', 'c 不是能放在首页的组件']]],
    ['root = Home(null, [a])\na = Clash(null, "t", 3)', [['a', 'excess-args', 'Clash 只有 2 个参数']]],
    ['root = Home(null, [a])\na = Sessions(null, null, "grid")', [['a', 'type-mismatch', 'Sessions 的 style 不对，用默认值']]],
    ['root = Home(null, [a])\na = Text()', [['a', 'missing-required', 'Text 缺 atom，这一块去掉']]],
    ['root = Home(null, [a])\na = Clash()\nt = Theme("没有这个")', [['t', 'type-mismatch', '不认得主题 没有这个，用跟随系统']]],
  ];
  for (const [src, want] of cases) {
    const { errors } = evaluate(prog(src));
    assert.deepEqual(errors.map((e) => [e.name, e.code, e.msg]), want, src);
  }
  const { plan, used } = evaluate(prog('theme = Theme("dark")\nroot = Home("我的", [b, a, a])\na = Sessions("Claude, codex ,x", null, "CARDS", 7, "3.5px")\nb = Providers()'));
  assert.deepEqual(used, ['root', 'b', 'a', 'theme']);
  assert.deepEqual(plan.blocks[1], { t: 'sessions', id: 'a', comp: 'Sessions', apps: ['claude', 'codex'], style: 'cards', title: '7', cols: 3.5 });
});

test('themes by name', () => {
  const cases = [['Catppuccin Mocha', 'Catppuccin Mocha'], ['深色', 'dark'], ['paper', 'paper'], ['nope', 'auto']];
  for (const [given, want] of cases) assert.equal(evaluate(prog(`root = Home(null, [])\nt = Theme("${given}")`)).plan.theme, want);
});

test('a filtered sessions block', () => {
  const { text, spans } = built('root = Home(null, [w])\nw = Sessions(["claude"], ["waiting"], "list", "等我处理")');
  const ls = lines(text);
  assert.ok(ls.includes('#section[等我处理]'));
  assert.ok(ls.includes('#inbox[*/claude/threads] sort=state only=waiting goto=chat empty=现在没有等你处理的会话'));
  assert.ok(ls.includes('#page[inbox]'));
  assert.ok(ls.includes('#link[inbox] title=全部会话'));
  const ui = text.split('=== components ===')[0].split('\n').slice(1);
  assert.equal(ui[spans.w[0] - 1].trim(), '#section[等我处理]');
  assert.equal(ui[spans.w[1] - 1].trim(), '#link[inbox] title=全部会话');
});

test('states named in full still filter', () => {
  const all = lines(built('root = Home(null, [w])\nw = Sessions(null, ["waiting","unread","running","done","error"])').text);
  assert.ok(all.some((l) => l.includes('only=waiting,unread,running,done,error') && l.endsWith('empty=现在没有需要你看的会话')));
  const none = lines(built('root = Home(null, [w])\nw = Sessions()').text);
  assert.ok(none.includes('#tiles[*/codex/threads,*/claude/threads,*/claudecode/threads,*/antigravity/threads] sort=state goto=chat empty=没有会话'));
});

test('two filtered blocks get their own pages; a terminal app gets the pane page', () => {
  const ls = lines(built('root = Home(null, [a, b, t])\na = Sessions(null, ["error"])\nb = Sessions(null, ["done"], null, null, 3)\nt = Apps(["term"])').text);
  assert.ok(ls.includes('#page[inbox]') && ls.includes('#page[inbox_2]'));
  assert.ok(ls.includes('#page[term]@term') && ls.includes('#page[pane]@term') && ls.includes('#nav[终端] back=term'));
});

test('built views pass the checker', () => {
  for (const src of [
    CONSOLE,
    'root = Home("全部", [s, c, p, a, x])\ns = Sessions(null, ["waiting"], "cards", null, 1)\nc = Clash()\np = Providers("切换")\na = Apps()\nx = Text("clash/mode")\ntheme = Theme("Nord", "#ff9500", 40)',
  ]) {
    const { text } = built(src);
    assert.deepEqual(check(text), [], src);
    assert.equal(programOf(text), programText(prog(src)));
  }
  const t = built('root = Home(null, [c])\nc = Clash()\ntheme = Theme("Nord", "#ff9500", 40)').text;
  assert.match(t, /^theme 生成_Nord$/m);
  assert.match(t, /accent=#ff9500/);
  assert.match(t, /radius=28/);
});

test('describing a program', () => {
  assert.equal(describe(prog(CONSOLE)), '首页：会话（全部 Agent · 只看等你处理、有新回复、轮到你、出错、在跑 · 分组列表），App 入口；跟随系统 配色，圆角 12px。');
  assert.equal(
    describe(prog('root = Home("家", [s, c])\ns = Sessions(["claude"], null, "cards", "我的会话", 3)\nc = Clash(["mode"])\ntheme = Theme("dark", null, 20)')),
    '首页「家」：会话（Claude · 三列卡片），Clash（模式）；深色 配色，圆角 20px。',
  );
  assert.equal(describe(prog('root = Home(null, [])')), '');
});
