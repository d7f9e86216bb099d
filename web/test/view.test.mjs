import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  splitConfig, parseUI, parseComponents, parseTheme, parseConfig, themeCSS, pattern, resolve,
  matchesNode, mergeItems, nodeRole, feed,
} from '../dsl.mjs';

const store = (text) => {
  const s = new Map();
  feed(s, text);
  return s;
};

test('sections', () => {
  const s = splitConfig('#ui[a]\n=== theme ===\ntheme x\n===  ui  ===  \n  #page[p]\n=== components ===\n');
  assert.equal(s.ui, '#ui[a]\n  #page[p]\n');
  assert.equal(s.theme, 'theme x\n');
  assert.equal(s.components, '');
  assert.equal(splitConfig('#ui[a]').ui, '#ui[a]\n');
});

test('ui nodes: syntax, nesting, scopes and rows', () => {
  const problems = [];
  const ui = parseUI([
    '// comment',
    '#ui[视图]',
    '  #page[quest]@agent',
    '    #nav[{device}_的远征] back=hall large=1',
    '    #fill[draft] submit=send | #press[send|stop]',
    '      #text[under_row]',
    '   #text[odd]',
    '    #text[x]@mac-b/calc',
    '      #text[y]',
    '    #bad[ | #text[ok]',
    '    nonsense',
  ].join('\n'), problems);
  const page = ui[0].children[0];
  assert.equal(page.scope, 'agent');
  const [nav, row] = page.children;
  // three spaces: reported, read as depth 1, so a sibling of the page
  const odd = ui[0].children[1];
  const [x, badRow] = odd.children;
  assert.deepEqual([nav.type, nav.arg, nav.opts.back, nav.opts.large, nav.scope, nav.line], ['nav', '{device}_的远征', 'hall', '1', 'agent', 4]);
  assert.equal(row.type, 'row');
  assert.equal(row.src, '#fill[draft] submit=send | #press[send|stop]');
  // the line indented under the row is reported and still hangs under it
  assert.deepEqual(row.children.map((c) => [c.type, c.arg, c.scope]), [['fill', 'draft', 'agent'], ['press', 'send|stop', 'agent'], ['text', 'under_row', 'agent']]);
  assert.equal(row.children[0].opts.submit, 'send');
  assert.deepEqual([odd.arg, odd.depth, odd.scope], ['odd', 1, '']);
  assert.equal(x.scope, 'mac-b/calc');
  assert.equal(x.children[0].scope, 'mac-b/calc');
  assert.deepEqual(badRow.children.map((c) => c.arg), ['ok']);
  assert.deepEqual(problems.map((p) => [p.line, p.msg]), [
    [6, '用 | 并排的一行下面不能再缩进子节点'],
    [7, '缩进必须是 2 个空格的倍数'],
    [10, '看不懂这一行：#bad['],
    [11, '看不懂这一行：nonsense'],
  ]);
});

test('components', () => {
  const problems = [];
  const comps = parseComponents([
    'component chat needs=list scroll=1 order=waiting,idle',
    '  item: #bubble[{text}] | #meta.right[{App} · {time}]',
    '  roles: 你说=right Claude_说=left step=muted',
    '  label: idle=空_闲',
    '  as: x=nope y=badge.weird z=title.large',
    'component box needs=maybe',
    '  item: #text[ok] | garbage | #nothing[x]',
    '  whatever: a=b',
  ].join('\n'), problems);
  const chat = comps.chat;
  assert.equal(chat.needs, 'list');
  assert.equal(chat.opts.scroll, '1');
  assert.deepEqual(chat.item, [{ el: 'bubble', variant: '', text: '{text}' }, { el: 'meta', variant: 'right', text: '{App} · {time}' }]);
  assert.deepEqual({ ...chat.roles }, { 你说: 'right', 'Claude 说': 'left', step: 'muted' });
  assert.deepEqual({ ...chat.label }, { idle: '空 闲' });
  assert.deepEqual({ ...chat.as }, { z: 'title.large' });
  assert.deepEqual(problems.map((p) => p.msg.split('（')[0]), [
    '没有基础元素 nope',
    '没有变体 .weird',
    'component box 要写 needs=list 或 needs=none',
    'item 模板看不懂：garbage',
    '没有基础元素 nothing',
    '看不懂这一行：whatever: a=b',
  ]);
  assert.match(problems[0].msg, /（可用：text title sub .* page link）$/);
  assert.equal(problems[0].msg.split('：')[1].split(' ').length, 28);
  const p2 = [];
  parseComponents('  item: #text[x]\n', p2);
  assert.deepEqual(p2.map((p) => p.msg), ['看不懂这一行：item: #text[x]']);
});

test('theme: tokens, rules, atom settings and value checks', () => {
  const problems = [];
  const comps = parseComponents('component tiles needs=list\n', []);
  const theme = parseTheme([
    'theme 看板',
    'token accent=#e5383b radius=20 font=Songti_SC,serif bad=url(x) nope=1',
    'token line=red;color:blue',
    'card.pill radius=24 bg=surface pad=4_8',
    'tiles cols=3 shadow=0_1px_URL_(a)',
    'ghost bg=red',
    'card colour=red',
    'tiles.round bg=red',
    '@calc/等于 variant=primary label==',
    '@claudecode title=Claude_Code',
  ].join('\n'), comps, problems);
  assert.equal(theme.name, '看板');
  assert.deepEqual({ ...theme.tokens }, { accent: '#e5383b', radius: '20', font: 'Songti SC,serif' });
  assert.deepEqual(theme.rules[0], { el: 'card', variant: 'pill', props: Object.assign(Object.create(null), { radius: '24', bg: 'surface', pad: '4 8' }), comp: false });
  assert.deepEqual({ ...theme.rules[1].props }, { cols: '3' });
  assert.equal(theme.rules[1].comp, true);
  assert.equal(theme.rules.length, 3);
  assert.deepEqual(theme.atoms, [
    { pattern: 'calc/等于', variant: 'primary', label: '=' },
    { pattern: 'claudecode', title: 'Claude Code' },
  ]);
  assert.deepEqual(problems.map((p) => [p.line, p.msg.split('（')[0]]), [
    [2, 'bad 的值里有不允许的字符'],
    [2, '没有 token nope'],
    [3, 'line 的值里有不允许的字符'],
    [5, 'shadow 的值里有不允许的字符'],
    [6, '主题规则 ghost 对不上任何基础元素或组件'],
    [7, '没有样式属性 colour'],
    [8, '主题规则 tiles.round 什么也对不上：组件 tiles 没有变体，写 tiles'],
  ]);
  assert.match(problems[5].msg, /（可用：bg fg radius font size weight pad gap border shadow align width height transform spacing cols）$/);
});

test('themeCSS', () => {
  const { theme } = parseConfig('=== components ===\ncomponent box needs=none wrap=row\n=== theme ===\ntoken bg=#000 surface=#1c1c1e ink=#fff muted=#999 radius=12 gap=8px\ncard radius=8 pad=4_8 bg=surface fg=ink2\ngrid cols=x\nbox bg=accent\n');
  const css = themeCSS(theme);
  const root = css.split('\n')[0];
  assert.ok(root.startsWith('.view{'));
  assert.ok(root.includes('--ink2:#999;'));
  assert.ok(root.includes('--ink3:color-mix(in srgb, #fff 30%, transparent);'));
  assert.ok(root.includes('--material:color-mix(in srgb, #000 82%, transparent);'));
  assert.ok(root.includes('--surface2:color-mix(in srgb, #1c1c1e 91%, #fff);'));
  assert.ok(root.includes('--seg-on:color-mix(in srgb, #1c1c1e 72%, #fff);'));
  assert.ok(root.includes('--radius:12px;') && root.includes('--gap:8px;'));
  assert.ok(root.indexOf('--ink2') < root.indexOf('--bg:'));
  assert.ok(css.includes('.view .el-card{border-radius:8px;padding:4px 8px;background:var(--surface);color:ink2}'));
  assert.ok(css.includes('.view .el-grid{grid-template-columns:repeat(2,1fr)}'));
  assert.ok(css.includes('.view .c-box{background:var(--accent)}'), 'a rule that names a component styles its box');
  // light background: the selected segment is the surface; no ink: surface2 mixes with grey
  const light = themeCSS(parseConfig('=== theme ===\ntoken bg=#f2f2f7 surface=#fff\n').theme);
  assert.ok(light.includes('--seg-on:#fff;'));
  assert.ok(light.includes('--surface2:color-mix(in srgb, #fff 91%, #808080);'));
});

test('themeCSS escapes component names in selectors', () => {
  const cfg = parseConfig('=== components ===\ncomponent x{}body{display:none} needs=list\n=== theme ===\nx{}body{display:none} bg=red\n');
  const css = themeCSS(cfg.theme);
  assert.ok(!css.includes('body{'), css);
  assert.equal(css.split('{').length - 1, 1);
});

test('pattern with scopes', () => {
  const cases = [
    ['threads', '', ['{device}', '*', 'threads']],
    ['threads', 'agent', ['{device}', 'agent', 'threads']],
    ['threads', 'mac-a/agent', ['mac-a', 'agent', 'threads']],
    ['group/chat', 'mac-a/agent', ['mac-a', 'group', 'chat']],
    ['mac-b/calc/7/extra', 'agent', ['mac-b', 'calc', '7']],
  ];
  for (const [ref, scope, want] of cases) assert.deepEqual(pattern(ref, scope), want, `${ref} @${scope}`);
});

test('resolve', async (t) => {
  const s = store([
    '@mac-b/agent/threads list', '@mac-a/agent/threads list', '@mac-a/agent/stop press',
    '@mac-a/_/threads text x', '@mac-a/calc/screen1 text 1', '@mac-a/calc/screen2 text 2', '@mac-b/agent/send press',
  ].join('\n'));
  const addrs = (list) => list.map((a) => a.addr);
  await t.test('without a current device only the first device in name order', () => {
    assert.deepEqual(addrs(resolve('threads', 'agent', s, {})), ['mac-a/agent/threads']);
  });
  await t.test('with a current device only that device', () => {
    assert.deepEqual(addrs(resolve('threads', 'agent', s, { device: 'mac-b' })), ['mac-b/agent/threads']);
  });
  await t.test('globs never match app "_"', () => {
    assert.deepEqual(addrs(resolve('*/*/threads', '', s)), ['mac-b/agent/threads', 'mac-a/agent/threads']);
    assert.deepEqual(addrs(resolve('*/_/threads', '', s)), []);
  });
  await t.test('candidates: the first that resolves; parts are joined', () => {
    assert.deepEqual(addrs(resolve('send|stop', 'mac-a/agent', s)), ['mac-a/agent/stop']);
    assert.deepEqual(addrs(resolve('send|stop', 'mac-b/agent', s)), ['mac-b/agent/send']);
    assert.deepEqual(addrs(resolve('calc/screen*, mac-b/agent/send', 'mac-a/agent', s)), ['mac-a/calc/screen1', 'mac-a/calc/screen2', 'mac-b/agent/send']);
  });
  await t.test('{app} follows the current app', () => {
    assert.deepEqual(addrs(resolve('{app}/screen1', '', s, { device: 'mac-a', app: 'calc' })), ['mac-a/calc/screen1']);
    assert.deepEqual(addrs(resolve('mac-a/{app}/stop', '', s, {})), ['mac-a/agent/stop']);
  });
  await t.test('regular-expression characters are literal', () => {
    const s2 = store('@d/a/x.y text\n@d/a/xzy text\n');
    assert.deepEqual(addrs(resolve('d/a/x.y', '', s2)), ['d/a/x.y']);
  });
});

test('matchesNode', () => {
  const a = { kind: 'press', attrs: { role: 'AXButton' } };
  assert.equal(matchesNode(a, 'list', undefined), true);
  assert.equal(matchesNode(a, 'press', 'kind'), true);
  assert.equal(matchesNode(a, 'press', 'AXButton'), true);
  assert.equal(matchesNode(a, 'press', 'AXLink'), false);
  assert.equal(matchesNode(a, 'list', 'kind'), false);
});

test('mergeItems', async (t) => {
  const s = store([
    '@d/a/chat list', '# 小林', 'a\tat=2026-11-14_21:01', 'b', '# 阿青', 'c\ttime=20:59',
    '@e/a/msgs list', 'x\tat=2026-11-14_21:00', 'y\tat=2026-11-14_21:01',
  ].join('\n'));
  const atoms = [s.get('d/a/chat'), s.get('e/a/msgs')];
  const t_ = (items) => items.map((i) => i.text);
  await t.test('merge=time keeps equal keys in order and inherits the previous key', () => {
    const items = mergeItems(atoms, { merge: 'time' });
    assert.deepEqual(t_(items), ['c', 'x', 'a', 'b', 'y']);
    const b = items.find((i) => i.text === 'b');
    assert.equal(b.atom, atoms[0]);
    assert.equal(b.index, 1);
  });
  await t.test('merge=recent sorts descending', () => {
    assert.deepEqual(t_(mergeItems(atoms, { merge: 'recent' })), ['a', 'y', 'x', 'c', 'b']);
  });
  await t.test('merge=device', () => {
    assert.deepEqual(t_(mergeItems([atoms[1], atoms[0]], { merge: 'device' })), ['a', 'b', 'c', 'x', 'y']);
  });
  const st = store('@d/a/l list\nnone\nw\tstate=waiting\nr\tstate=running\nq\tstate=weird\ni\tstate=idle\nd\tstate=done\n');
  await t.test('only= treats no state as idle', () => {
    assert.deepEqual(t_(mergeItems([st.get('d/a/l')], { only: 'waiting' })), ['w']);
    assert.deepEqual(t_(mergeItems([st.get('d/a/l')], { only: 'waiting,idle' })), ['none', 'w', 'i']);
  });
  await t.test('sort=state with the built-in and a component order; unranked last', () => {
    assert.deepEqual(t_(mergeItems([st.get('d/a/l')], { sort: 'state' })), ['w', 'd', 'r', 'i', 'none', 'q']);
    assert.deepEqual(t_(mergeItems([st.get('d/a/l')], { sort: 'state', order: 'running,idle' })), ['r', 'i', 'none', 'w', 'q', 'd']);
  });
  await t.test('tail', () => {
    assert.deepEqual(t_(mergeItems([st.get('d/a/l')], { tail: '2' })), ['i', 'd']);
    assert.equal(mergeItems([st.get('d/a/l')], { tail: '0' }).length, 6);
    assert.equal(mergeItems([st.get('d/a/l')], { tail: 'x' }).length, 6);
  });
});

test('nodeRole', () => {
  const comps = parseComponents('component chat needs=list\ncomponent box needs=none\ncomponent odd needs=x\n', []);
  assert.deepEqual(nodeRole({ type: 'page' }, comps), { structure: 'page' });
  assert.deepEqual(nodeRole({ type: 'fill' }, comps), { kind: 'fill' });
  assert.deepEqual(nodeRole({ type: 'chat' }, comps), { kind: 'list', comp: comps.chat });
  assert.deepEqual(nodeRole({ type: 'box' }, comps), { container: true, comp: comps.box });
  assert.equal(nodeRole({ type: 'odd' }, comps), null);
  assert.equal(nodeRole({ type: 'toString' }, comps), null);
});
