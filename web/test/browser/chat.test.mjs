// A reply from the phone end to end: `orvik up` (ORVIK_BIN) on a recorded Codex window whose
// app reacts through the probe scenario. Typed into a chat view's composer and sent, the reply
// is written, read back, sent and confirmed by its echo in the conversation, all in one action.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { browser, startOrvik, stop, watchErrors, shotsDir, REPO } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';

// The chat view of the README's example.
const VIEW = readFileSync(path.join(REPO, 'testdata/views/对话.txt'), 'utf8');

let up, b, home;

before(async () => {
  if (skip) return;
  home = await mkdtemp(path.join(tmpdir(), 'orvik-chat-'));
  // The README's example: the committed scenario, whose Codex answers a set and a press.
  const scenario = path.join(REPO, 'testdata/probe/chat-reply.json');
  await mkdir(path.join(home, 'views'));
  await writeFile(path.join(home, 'views', '对话.txt'), VIEW);
  up = await startOrvik(BIN, ['up', '-name', 'mac', '--addr', '127.0.0.1:0', '--packs', path.join(REPO, 'testdata/packs'),
    '-views', path.join(home, 'views'), '-data', path.join(home, 'data'), 'com.openai.codex'], home,
  { ORVIK_PROBE_SCENARIO: scenario, ORVIK_PROBE_LOG: path.join(home, 'probe.jsonl') });
  b = await browser({ hasTouch: true, isMobile: true });
});

after(async () => {
  await b?.close();
  await stop(up);
  if (home) await rm(home, { recursive: true, force: true });
});

// What the app was asked to do, as "set <text>" and "press <label>".
async function sentToApp() {
  const text = await readFile(path.join(home, 'probe.jsonl'), 'utf8');
  return text.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.op === 'do')
    .map((r) => (r.act === 'set' ? `set ${r.arg}` : `${r.act} ${r.label}`));
}

test('a reply typed in the chat view is sent, read back in the conversation and confirmed', { skip }, async () => {
  const page = await b.ctx.newPage();
  const errors = watchErrors(page);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.goto(`${up.base}/?view=${encodeURIComponent('对话')}#token=${up.token}`);
  const input = page.locator('textarea[data-addr="mac/codex/draft"]');
  await input.waitFor();
  await page.evaluate(() => {
    window.toasts = [];
    const t = document.getElementById('toast');
    new MutationObserver(() => !t.hidden && t.textContent && window.toasts.push(t.textContent))
      .observe(t, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  await input.tap();
  await page.keyboard.type('run the tests');
  // the draft and its send go as one action, which the agent writes, reads back and sends
  const answer = page.waitForResponse(async (r) => r.url().endsWith('/api/act') &&
    JSON.parse(r.request().postData() || '{}').verb === 'submit');
  await page.keyboard.press('Enter');
  const pressed = await (await answer).json();
  assert.equal(pressed.outcome, 'confirmed', JSON.stringify(pressed));
  assert.equal(pressed.detail, '已在会话中回读到新消息');
  assert.deepEqual(dialogs, ['「发送」会在 mac 的 Codex 上真的执行，确定吗？']);
  assert.deepEqual(await sentToApp(), ['set run the tests', 'press Send']);
  // The sent turn shows in the conversation and the composer is empty again; a confirmed
  // outcome needs no toast.
  await page.waitForFunction(() => [...document.querySelectorAll('[data-addr="mac/codex/messages"]')]
    .some((r) => r.textContent.includes('run the tests')));
  await page.waitForFunction(() => document.querySelector('textarea[data-addr="mac/codex/draft"]').value === '');
  assert.deepEqual(await page.evaluate(() => window.toasts), []);
  const d = shotsDir();
  if (d) await page.screenshot({ path: path.join(d, 'chat-reply-sent.png') });
  assert.deepEqual(errors, []);
  await page.close();
});
