import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, autoView, feed, problemText } from '../dsl.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');
const demo = join(here, 'fixtures', 'demo-atoms.txt');
const demoStore = () => {
  const s = new Map();
  feed(s, readFileSync(demo, 'utf8'));
  return s;
};
const msgs = (problems) => problems.map((p) => `${p.line} ${p.msg}`);

test('structure problems without a store', () => {
  const text = [
    '#ui[x]',
    '  #page[hall]',
    '    #nav[大厅] back=nowhere',
    '    #link[quest]',
    '    #link[gone]',
    '    #press[go] goto=quest expect=+done,~x,-y,a=b_c,bad,=v',
    '    #text[t] expect=+x',
    '    #thing[x]',
    '      #text',
    '    #fill[draft] submit=send',
    '  #page[quest]@agent',
    '    #nav[{device}_的远征] back=hall',
    '    #press[send|stop]',
    '    #fill[draft] submit=agent/send',
    '    #press[model] arg=choices',
    '    #text[t] arg=x',
  ].join('\n');
  assert.deepEqual(msgs(check(text, null)), [
    '3 back=nowhere：没有这个页面',
    '5 #link[gone]：没有这个页面',
    '6 expect 看不懂「bad」：写 +名字（出现）、-名字（消失）、~名字（变了）或 名字=值',
    '6 expect 看不懂「=v」：写 +名字（出现）、-名字（消失）、~名字（变了）或 名字=值',
    '7 expect= 只能写在 #press 上（set 和 pick 的期望由动作本身决定）',
    '8 不认识 #thing：既不是结构节点、7 种原子，也不是组件样表里的组件',
    '9 #text 要写引用哪个原子：#text[名字]',
    '16 arg= 只能写在 #press 上（按下时一起发出的参数）',
    '10 submit=send：同一页上没有 #press[send]',
  ]);
});

test('no page, no reference', () => {
  assert.deepEqual(msgs(check('#ui[x]\n  #card\n', null)), ['1 没有任何 #page', '1 没有引用任何原子']);
  assert.deepEqual(check('', null).map((p) => p.part), ['ui', 'ui']);
});

test('parse problems come first and keep their part', () => {
  const p = check('#page[a]\n  #text[x]\n  junk\n=== components ===\nnope\n=== theme ===\ntoken nope=1\n', null);
  assert.deepEqual(p.map((x) => [x.part, x.line]), [['ui', 3], ['components', 1], ['theme', 1]]);
  assert.equal(problemText(p[1]), 'components 第 1 行：看不懂这一行：nope');
});

test('problems against a store', () => {
  const s = demoStore();
  const text = [
    '#ui[x]',
    '  #page[p]@mac-a/agent',
    '    #text[model]',
    '    #rows[model]',
    '    #text[missing]',
    '    #text[*/calc/nothing]',
    '    #press[status] match=kind',
    '    #press[model] match=role',
    '    #press[send] match=AXButton',
    '    #fill[draft] submit=status',
    '    #press[status]',
    '=== components ===',
    'component rows needs=list',
  ].join('\n');
  assert.deepEqual(msgs(check(text, s)), [
    '3 mac-a/agent/model 是 pick，不能用 #text（需要 text）',
    '5 原子流里没有 missing（作用域 mac-a/agent）',
    '6 原子流里没有 */calc/nothing（作用域 mac-a/agent）',
    '8 match 需要 kind 或 AX 角色',
    '11 mac-a/agent/status 是 text，不能用 #press（需要 press）',
    '10 submit=status 指向的 mac-a/agent/status 是 text，不是 press',
  ]);
});

test('a missing reference reports the empty scope as 无', () => {
  assert.deepEqual(msgs(check('#page[p]\n  #text[nothing]\n', new Map())), ['2 原子流里没有 nothing（作用域 无）']);
});

test('automatic view', () => {
  const s = new Map();
  feed(s, [
    '@mac-b/calc/display text 0', '@mac-b/calc/7 press 7', '@mac-b/calc/8 press 8', '@mac-b/calc/note text x',
    '@mac-b/calc/9 press 9', '@mac-a/agent/threads list', '@mac-a/_/status text online',
    '@mac-a/agent/note fill', '@mac-a/agent/draft fill\tsubmit=1', '@mac-a/agent/queue press\tconsumes=draft', '@mac-a/agent/send press\tconsumes=draft',
    '@mac-a/agent/answer fill\tsubmit=answer questionID=q1', '@mac-a/agent/go press',
  ].join('\n'));
  const text = autoView(s);
  assert.equal(text, [
    '#ui[全部原子]',
    '  #page[all]',
    '    #nav[全部原子]',
    '    #card[mac-a_·_agent]@mac-a/agent',
    '      #list[threads] tail=30',
    '      #fill[note]',
    '      #fill[draft] submit=queue',
    '      #wrap',
    '        #press[queue]',
    '        #press[send]',
    '      #fill[answer] submit=go',
    '      #wrap',
    '        #press[go] expect=~question',
    '    #card[mac-b_·_calc]@mac-b/calc',
    '      #text[display]',
    '      #wrap',
    '        #press[7]',
    '        #press[8]',
    '      #text[note]',
    '      #wrap',
    '        #press[9]',
    '',
    '=== components ===',
    '=== theme ===',
    'theme auto',
    '@*/draft placeholder=输入要发的话',
    '@*/questionText placeholder=或自行撰写回复',
    '',
  ].join('\n'));
  assert.deepEqual(check(text, s), []);
});

test('the automatic view of the demo atoms passes', () => {
  const s = demoStore();
  assert.deepEqual(check(autoView(s), s), []);
});

test('sample views pass against the demo atoms', () => {
  const dir = join(repo, 'views');
  const files = readdirSync(dir).filter((f) => f.endsWith('.txt') && f !== 'CMakeLists.txt').sort();
  assert.deepEqual(files, ['任务-训模型.txt', '公会.txt', '看板.txt', '舰队.txt', '计算器.txt'].sort());
  const s = demoStore();
  for (const f of files) {
    const text = readFileSync(join(dir, f), 'utf8');
    assert.deepEqual(check(text, null).map(problemText), [], f);
    assert.deepEqual(check(text, s).map(problemText), [], f);
  }
});

test('command-line checker', async (t) => {
  const cli = join(repo, 'web', 'check-view.mjs');
  const run = (...args) => spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8' });
  const tmp = mkdtempSync(join(tmpdir(), 'check-view-'));
  await t.test('usage without a view file', () => {
    const r = run();
    assert.equal(r.status, 2);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, '用法：node web/check-view.mjs 配置.txt [原子流.txt …]\n');
  });
  await t.test('syntax only', () => {
    const r = run(join(repo, 'views', '计算器.txt'));
    assert.equal(r.status, 0);
    assert.equal(r.stdout, '通过（只查了语法；给上原子流才能查引用）\n');
  });
  await t.test('union of several stream files', () => {
    const a = join(tmp, 'a.txt');
    const b = join(tmp, 'b.txt');
    writeFileSync(a, '@d/x/send press 发送\r\n');
    writeFileSync(b, '@d/x/draft fill\n@d/x/send press 发送\n');
    const view = join(tmp, 'v.txt');
    writeFileSync(view, '#page[p]@d/x\n  #fill[draft] submit=send | #press[send]\n');
    const r = run(view, a, b);
    assert.equal(r.stdout, '通过（对照 2 个原子）\n');
    assert.equal(r.status, 0);
    const only = run(view, a);
    assert.equal(only.status, 1);
    assert.equal(only.stdout, 'ui 第 2 行：原子流里没有 draft（作用域 d/x）\n1 个问题\n');
  });
  await t.test('an unreadable file', () => {
    const r = run(join(tmp, 'missing.txt'));
    assert.equal(r.status, 2);
  });
});
