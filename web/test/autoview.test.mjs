import { test } from 'node:test';
import assert from 'node:assert/strict';
import { phoneAutoView } from '../autoview.mjs';
import { check, feed } from '../dsl.mjs';

const storeOf = (lines) => {
  const s = new Map();
  feed(s, lines.join('\n'));
  return s;
};
const ui = (text) => text.split('\n=== components ===')[0].split('\n');

test('the automatic view: a shared folder leads to the files browser, its raw list of changes left out', () => {
  const s = storeOf(['@mac/files/root text share\tcontext=abc', '@mac/files/recent list', 'run087.log\ttime=09:00', '@mac/_/status text online']);
  const text = phoneAutoView(s);
  assert.deepEqual(check(text, s), []);
  const lines = ui(text);
  assert.ok(lines.includes('    #card[mac_·_文件]@mac/files'), 'the card named in words');
  assert.ok(lines.includes('      #link[files] title=浏览文件 icon=▤ tint=blue'));
  assert.ok(lines.includes('    #files[mac/files/recent] back=all'));
  assert.ok(!lines.some((l) => l.includes('#list[recent]')));
  assert.match(text, /component files needs=list use=files/);
  // two Macs sharing folders: one browser over both
  const two = storeOf(['@mac/files/root text a', '@mac/files/recent list', '@mini/files/root text b', '@mini/files/recent list']);
  assert.ok(ui(phoneAutoView(two)).includes('    #files[mac/files/recent,mini/files/recent] back=all'));
});

test('the automatic view: a terminal shows its panes, each opening the terminal page, and no atom only that page reads', () => {
  const cases = {
    // the desktop app's mode: nobody watches yet, so there is no screen
    streamed: ['@mac/term/panes list', '# work', '0: bash\tstate=running', '@mac/term/status text 1 个会话', '@mac/term/new press 新终端',
      '@mac/term/watch fill\tring=1 rev=r context=r'],
    drawn: ['@mac/term/panes list', '# work', '0: bash', '@mac/term/status text 1 个会话', '@mac/term/new press 新终端',
      '@mac/term/screen.0 term\trows=40 cols=120', '$ ', '@mac/term/cursor.0 text 40 21', '@mac/term/input.0 text 0', '@mac/term/size.0 fill 120x40',
      '@mac/term/title text work · 0: bash', '@mac/term/access text 终端没有完全磁盘访问权限'],
  };
  for (const [name, lines] of Object.entries(cases)) {
    const s = storeOf(lines);
    const text = phoneAutoView(s);
    assert.deepEqual(check(text), [], name);
    // before anyone watches, the terminal page waits for its screen
    const missing = check(text, s).map((p) => p.msg);
    assert.deepEqual(missing, name === 'drawn' ? [] : ['原子流里没有 title（作用域 mac/term）', '原子流里没有 screen.*（作用域 mac/term）'], name);
    const got = ui(text);
    assert.ok(got.includes('    #card[mac_·_终端]@mac/term'), name);
    assert.ok(got.includes('      #panes[panes] goto=term_1 empty=点「新终端」开一个'), name);
    assert.ok(got.includes('      #link[term_1] title=打开终端 icon=❯ tint=gray'), name);
    assert.ok(got.includes('        #press[new] goto=term_1'), name);
    assert.ok(got.includes('  #page[term_1]@mac/term') && got.includes('    #term[screen.*]'), name);
    for (const raw of ['cursor.0', 'input.0', 'size.0', 'watch', 'screen.0']) assert.ok(!got.some((l) => l.includes(`[${raw}]`)), `${name}: ${raw}`);
    // what only the page of the terminal reads stays there; a warning stays on the card
    assert.equal(got.includes('      #text[access]'), name === 'drawn');
  }
});

test('the automatic view: other apps are listed atom by atom as the plain automatic view does', () => {
  const s = storeOf(['@mac/calc/display text 0', '@mac/calc/7 press 7', '@mac/calc/8 press 8', '@mac/agent/threads list']);
  assert.deepEqual(ui(phoneAutoView(s)), [
    '#ui[全部原子]', '  #page[all]', '    #nav[全部原子]',
    '    #card[mac_·_agent]@mac/agent', '      #list[threads] tail=30',
    '    #card[mac_·_calc]@mac/calc', '      #text[display]', '      #wrap', '        #press[7]', '        #press[8]',
    '',
  ]);
});
