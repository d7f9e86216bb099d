// Sending from the phone the way a person does it: type, then tap Send at once, twenty times in
// a row, in the automatic view every user starts on and in the chat page the view builder makes.
// `orvik up` (ORVIK_BIN) runs on a recorded Codex window whose app takes each reply through the
// probe scenario; every tap must be confirmed, none refused for a version the page made stale.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { browser, startOrvik, stop, watchErrors, shotsDir, REPO } from './lib.mjs';
import { useThemes } from '../../themes.mjs';
import { useLibrary, parseProgram, evaluate, build, programText, CONSOLE } from '../../blocks.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const TAPS = 20;
const VIEWS = ['auto', 'built'];
const reply = (view, i) => `${view} reply ${i}`;

let b;

before(async () => {
  if (!skip) b = await browser(PHONE);
});
after(async () => {
  await b?.close();
});

// The recorded idle window with `sent` as the newest turns and `draft` in the composer.
function windowWith(base, sent, draft) {
  const nodes = structuredClone(base.nodes);
  const conv = nodes.findIndex((n) => n.role === 'AXGroup' && n.title === '对话');
  let end = conv + 1;
  while (end < nodes.length && nodes[end].depth > nodes[conv].depth) end++;
  const turns = sent.map((value) => ({ depth: nodes[conv].depth + 1, role: 'AXStaticText', value, frame: [280, 100, 600, 20] }));
  nodes.splice(end, 0, ...turns);
  const box = nodes.find((n) => n.role === 'AXTextArea');
  if (draft) box.value = draft;
  else delete box.value;
  return { ...base, nodes };
}

// The builder's console program as a view: its chat page is the one a phone opens a
// conversation in.
function builtView() {
  const json = (f) => JSON.parse(readFileSync(path.join(REPO, 'web', f), 'utf8'));
  useThemes(json('themes.json'));
  useLibrary(json('blocks.json'));
  const stmts = parseProgram(CONSOLE).stmts;
  return build(evaluate(stmts).plan, () => null, programText(stmts)).text;
}

const dumpOf = async (name) => JSON.parse(await readFile(path.join(REPO, 'testdata/dumps', `${name}.json`), 'utf8'));

// `orvik up` on the Codex window of the scenario {trees, start, rules}, with the built view saved.
async function startUp(t, { trees, start, rules }) {
  const home = await mkdtemp(path.join(tmpdir(), 'orvik-chat-'));
  const scenario = path.join(home, 'scenario.json');
  await writeFile(scenario, JSON.stringify({ trust: 'yes', trees, apps: { 'com.openai.codex': start }, rules }));
  await mkdir(path.join(home, 'views'));
  await writeFile(path.join(home, 'views', '手机.txt'), builtView());
  const up = await startOrvik(BIN, ['up', '-name', 'mac', '--addr', '127.0.0.1:0', '--packs', path.join(REPO, 'testdata/packs'),
    '-views', path.join(home, 'views'), '-data', path.join(home, 'data'), 'com.openai.codex'], home,
  { ORVIK_PROBE_SCENARIO: scenario, ORVIK_PROBE_LOG: path.join(home, 'probe.jsonl') });
  t.after(() => stop(up));
  return up;
}

// A Codex window that takes the view's replies one after the other: each written reply shows
// in the composer, each press of Send makes the next one the newest turn.
async function replies(view) {
  const base = await dumpOf('codex-ready');
  const trees = { start: base };
  const rules = [];
  const sent = [];
  for (let i = 1; i <= TAPS; i++) {
    const text = reply(view, i);
    trees[`typed-${i}`] = windowWith(base, sent, text);
    sent.push(text);
    trees[`sent-${i}`] = windowWith(base, sent, '');
    rules.push({ match: { op: 'do', act: 'set', arg: text }, tree: `typed-${i}` });
  }
  for (let i = 1; i <= TAPS; i++) rules.push({ match: { op: 'do', act: 'press', label: 'Send' }, times: 1, tree: `sent-${i}` });
  return { trees, start: 'start', rules };
}

// What the app was asked to do, as "set <text>" and "press <label>".
async function sentToApp(up) {
  const text = await readFile(path.join(up.home, 'probe.jsonl'), 'utf8');
  return text.split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.op === 'do')
    .map((r) => (r.act === 'set' ? `set ${r.arg}` : `${r.act} ${r.label}`));
}

// Types each reply and taps Send right away; every tap's action must come back confirmed.
async function tapTwenty(up, page, view, verb) {
  const draft = page.locator('.el-page:not([hidden]) textarea[data-addr="mac/codex/draft"]');
  const send = page.locator('.el-page:not([hidden]) button[data-addr="mac/codex/send"]');
  const before = (await sentToApp(up)).length;
  for (let i = 1; i <= TAPS; i++) {
    const text = reply(view, i);
    await draft.tap();
    await page.keyboard.type(text);
    const answer = page.waitForResponse(async (r) => r.url().endsWith('/api/act') &&
      JSON.parse(r.request().postData() || '{}').verb === verb);
    await send.tap();
    const got = await (await answer).json();
    assert.deepEqual([got.outcome, got.detail], ['confirmed', '已在会话中回读到新消息'], `${view} tap ${i}: ${JSON.stringify(got)}`);
    await page.waitForFunction(([t]) => [...document.querySelectorAll('.el-page:not([hidden]) [data-addr="mac/codex/messages"]')]
      .some((r) => r.textContent.includes(t)), [text]);
    await page.waitForFunction(() => document.querySelector('.el-page:not([hidden]) textarea[data-addr="mac/codex/draft"]').value === '');
  }
  const want = [];
  for (let i = 1; i <= TAPS; i++) want.push(`set ${reply(view, i)}`, 'press Send');
  assert.deepEqual((await sentToApp(up)).slice(before), want);
}

async function openPage(t, up, query) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.goto(`${up.base}/${query}#token=${up.token}`);
  await page.evaluate(() => {
    window.toasts = [];
    const t = document.getElementById('toast');
    new MutationObserver(() => !t.hidden && t.textContent && window.toasts.push(t.textContent))
      .observe(t, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  return { page, errors, dialogs };
}

// The chat page of the built view, as opening a Codex conversation from its home page shows it.
async function openChat(t, up) {
  const opened = await openPage(t, up, `?view=${encodeURIComponent('手机')}&debug`);
  const { page } = opened;
  await page.waitForFunction(() => window.orvikView?.pages.some((p) => p.arg === 'chat'));
  await page.evaluate(() => {
    window.orvikView.vars = { device: 'mac', app: 'codex' };
    window.orvikView.go('chat', 'push');
  });
  await page.locator('.el-page:not([hidden]) textarea[data-addr="mac/codex/draft"]').waitFor();
  return opened;
}

const shot = async (page, name) => {
  const d = shotsDir();
  if (d) await page.screenshot({ path: path.join(d, `chat-phone-${name}.png`) });
};

test('the automatic view: type and tap Send at once, twenty times, every tap confirmed', { skip }, async (t) => {
  const up = await startUp(t, await replies('auto'));
  const { page, errors, dialogs } = await openPage(t, up, '');
  await page.locator('textarea[data-addr="mac/codex/draft"]').waitFor();
  await tapTwenty(up, page, 'auto', 'submit');
  assert.deepEqual(dialogs, Array(TAPS).fill('「Send」会在 mac 的 Codex 上真的执行，确定吗？'));
  assert.deepEqual(await page.evaluate(() => window.toasts), []);
  await shot(page, 'auto-sent');
  assert.deepEqual(errors, []);
});

test('the chat page of a built view: type and tap Send at once, twenty times, every tap confirmed', { skip }, async (t) => {
  const up = await startUp(t, await replies('built'));
  const { page, errors, dialogs } = await openChat(t, up);
  await tapTwenty(up, page, 'built', 'submit');
  assert.deepEqual(dialogs, Array(TAPS).fill('「发送」会在 mac 的 Codex 上真的执行，确定吗？'));
  assert.deepEqual(await page.evaluate(() => window.toasts), []);
  await shot(page, 'built-sent');
  assert.deepEqual(errors, []);
});

test('while Codex generates the chat page offers Stop; a tap stops it and Send comes back', { skip }, async (t) => {
  const up = await startUp(t, {
    trees: { generating: await dumpOf('codex-generating'), idle: await dumpOf('codex-ready') },
    start: 'generating',
    rules: [{ match: { op: 'do', act: 'press', label: 'Stop generating' }, tree: 'idle' }],
  });
  const { page, errors, dialogs } = await openChat(t, up);
  const dock = '.el-page:not([hidden]) .el-dock';
  const stopButton = page.locator(`${dock} button[data-addr="mac/codex/stop"]`);
  await stopButton.waitFor();
  assert.equal(await page.locator(`${dock} button[data-addr="mac/codex/send"]`).count(), 0);
  await shot(page, 'generating');
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/act'));
  await stopButton.tap();
  const got = await (await answer).json();
  assert.deepEqual([got.outcome, got.detail], ['confirmed', '原会话已不再显示停止键'], JSON.stringify(got));
  assert.deepEqual(dialogs, ['「停止」会在 mac 的 Codex 上真的执行，确定吗？']);
  await page.locator(`${dock} button[data-addr="mac/codex/send"]`).waitFor();
  assert.deepEqual(await sentToApp(up), ['press Stop generating']);
  assert.deepEqual(errors, []);
});

// The turn number a row of the long recorded conversation begins with.
const turnOf = (text) => Number(/(?:Turn|Answer|第) ?(\d+)/.exec(text)?.[1] ?? NaN);

test('a 320-turn conversation scrolled up reads back to its first turn, keeping the reading position', { skip }, async (t) => {
  const up = await startUp(t, { trees: { long: await dumpOf('codex-long') }, start: 'long', rules: [] });
  const { page, errors } = await openChat(t, up);
  const rows = '.el-page:not([hidden]) .c-chat .el-item';
  // the conversation opens on its newest turns
  await page.waitForFunction((sel) => {
    const body = document.querySelector('.el-page:not([hidden]) .page-body');
    return [...document.querySelectorAll(sel)].some((r) => r.textContent.includes('Answer 319')) &&
      body.scrollTop > 0 && body.scrollHeight - body.scrollTop - body.clientHeight < 2;
  }, rows);
  // the first row shown, and where it would be with the page scrolled to the top
  const firstRow = () => page.evaluate((sel) => {
    const r = document.querySelector(sel);
    const body = document.querySelector('.el-page:not([hidden]) .page-body');
    return { text: r.textContent, atTop: Math.round(r.getBoundingClientRect().top + body.scrollTop) };
  }, rows);
  let first = await firstRow();
  assert.equal(turnOf(first.text), 240, 'the page shows the last 80 turns first');
  for (let step = 0; step < 20 && turnOf(first.text) !== 0; step++) {
    // scrolling up to the first shown turn brings the earlier ones above it
    const read = first;
    await page.evaluate(() => document.querySelector('.el-page:not([hidden]) .page-body').scrollTo({ top: 0, behavior: 'instant' }));
    await page.waitForFunction(([sel, text]) => document.querySelector(sel).textContent !== text, [rows, read.text]);
    first = await firstRow();
    assert.ok(turnOf(first.text) < turnOf(read.text), `${first.text} before ${read.text}`);
    const kept = await page.evaluate(([sel, text]) => {
      const r = [...document.querySelectorAll(sel)].find((x) => x.textContent === text);
      return Math.round(r.getBoundingClientRect().top);
    }, [rows, read.text]);
    assert.ok(Math.abs(kept - read.atTop) <= 2, `the row read last stays in place: ${read.atTop} → ${kept}`);
  }
  assert.equal(turnOf(first.text), 0);
  const all = await page.evaluate((sel) => [...document.querySelectorAll(sel)].map((r) => ({ text: r.textContent, right: r.classList.contains('v-right') })), rows);
  assert.deepEqual(all.map((r) => turnOf(r.text)), [...Array(320).keys()], 'every turn once, in order');
  assert.deepEqual(all.filter((r) => r.right).map((r) => turnOf(r.text)), [...Array(160).keys()].map((i) => 2 * i), 'the user\'s turns on the right');
  await page.locator('.el-page:not([hidden]) .earlier-end').waitFor();
  await shot(page, 'long-start');
  assert.deepEqual(errors, []);
});

// Codex asks which database to use; an answer typed on the phone goes in and is submitted.
async function questionUp(t) {
  return startUp(t, {
    trees: { question: await dumpOf('codex-question'), typed: await dumpOf('codex-question-typed'), answered: await dumpOf('codex-question-answered') },
    start: 'question',
    rules: [
      { match: { op: 'do', act: 'set', arg: 'MySQL' }, tree: 'typed' },
      { match: { op: 'do', act: 'press', label: 'Submit' }, tree: 'answered' },
    ],
  });
}

// The question's parts on the shown page, top to bottom: [address, text, disabled].
const questionParts = (page) => page.evaluate(() => [...document.querySelectorAll('.el-page:not([hidden]) [data-addr*="/question"]')]
  .map((e) => [e.dataset.addr.replace('mac/codex/', ''), e.placeholder || e.textContent, e.getAttribute('aria-disabled') === 'true']));

async function answerQuestion(page, up, errors, dialogs) {
  const scope = '.el-page:not([hidden])';
  const submit = page.locator(`${scope} button[data-addr="mac/codex/questionSend"]`);
  // nothing chosen or typed: the greyed submit takes no tap
  let posted = 0;
  page.on('request', (r) => r.url().endsWith('/api/act') && posted++);
  await submit.tap({ force: true });
  await page.locator(`${scope} textarea[data-addr="mac/codex/questionText"]`).tap();
  assert.equal(posted, 0, 'a disabled control posts nothing');
  await page.keyboard.type('MySQL');
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/act'));
  // still greyed on the Mac: the tap sends the typed answer, whose write readies the button there
  await submit.tap({ force: true });
  const got = await (await answer).json();
  assert.equal(got.outcome, 'confirmed', JSON.stringify(got));
  const body = JSON.parse((await answer).request().postData());
  assert.deepEqual([body.addr, body.verb, body.arg, body.expect], ['mac/codex/questionText', 'submit', 'MySQL', '~question']);
  assert.match(body.item, /^[0-9a-f]{24}$/, 'the card the answer belongs to');
  assert.equal(posted, 1);
  assert.deepEqual(await sentToApp(up), ['set MySQL', 'press Submit']);
  // the card goes, the answer shows in the conversation
  await page.waitForFunction(() => !document.querySelector('.el-page:not([hidden]) [data-addr="mac/codex/questionSend"]'));
  await page.waitForFunction(() => document.querySelector('.el-page:not([hidden]) [data-addr="mac/codex/messages"]')?.closest('.slot').textContent.includes('MySQL'));
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
}

test('a question on the chat page: its title, options and reply box; an answer typed and submitted', { skip }, async (t) => {
  const up = await questionUp(t);
  const { page, errors, dialogs } = await openChat(t, up);
  await page.locator('.el-page:not([hidden]) [data-addr="mac/codex/questionTitle"]').waitFor();
  const parts = await questionParts(page);
  assert.deepEqual(parts.map((p) => p[0]), ['questionTitle', 'question', 'questionText', 'questionSend', 'questionSkip']);
  assert.deepEqual(parts.map((p) => p[1]), ['Question: which database?', 'PostgresSQLite', '或自行撰写回复', '提交', '跳过']);
  assert.deepEqual(parts.map((p) => p[2]), [false, false, false, true, false]);
  const opts = await page.evaluate(() => [...document.querySelectorAll('.el-page:not([hidden]) [data-addr="mac/codex/question"] .seg-opt')]
    .map((o) => Math.round(o.getBoundingClientRect().height)));
  assert.ok(opts.length === 2 && opts.every((h) => h >= 40), `options ${opts} px tall`);
  await shot(page, 'question');
  await answerQuestion(page, up, errors, dialogs);
});

test('a question in the automatic view reads top to bottom: title, options, reply box, submit', { skip }, async (t) => {
  const up = await questionUp(t);
  const { page, errors, dialogs } = await openPage(t, up, '');
  await page.locator('[data-addr="mac/codex/questionTitle"]').waitFor();
  const parts = await questionParts(page);
  assert.deepEqual(parts.map((p) => p[0]), ['questionTitle', 'question', 'questionText', 'questionSend', 'questionSkip']);
  assert.equal(parts[2][1], '或自行撰写回复');
  await answerQuestion(page, up, errors, dialogs);
});

test('the model button of a chat page opens the model list, and a row changes the model', { skip }, async (t) => {
  const up = await startUp(t, {
    trees: Object.fromEntries(await Promise.all(['closed', 'root', 'list', 'chosen'].map(async (n) => [n, await dumpOf(`codex-model-${n}`)]))),
    start: 'closed',
    rules: [
      { match: { op: 'do', act: 'press', label: 'GPT-5 High' }, tree: 'root' },
      { match: { op: 'do', act: 'press', label: '' }, tree: 'list' },
      { match: { op: 'do', label: 'o3' }, tree: 'chosen' },
      { match: { op: 'do', act: 'press', label: 'o3 High' }, tree: 'closed' },
    ],
  });
  const { page, errors } = await openChat(t, up);
  const scope = '.el-page:not([hidden])';
  const model = page.locator(`${scope} button[data-addr="mac/codex/model"]`);
  await model.waitFor();
  assert.equal(await model.textContent(), 'GPT-5 High');
  let answer = page.waitForResponse((r) => r.url().endsWith('/api/act'));
  await model.tap();
  let got = await (await answer).json();
  const pressed = JSON.parse((await answer).request().postData());
  assert.deepEqual([pressed.addr, pressed.verb, pressed.arg], ['mac/codex/model', 'press', 'choices']);
  assert.deepEqual([got.outcome, got.detail], ['confirmed', '已读取当前会话的可选模型'], JSON.stringify(got));
  const rows = page.locator(`${scope} [data-addr="mac/codex/list"].el-item`);
  // the menu's first level may still show until the model list's atoms arrive
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].map((r) => r.textContent).join('|') === 'GPT-5|o3|gpt-5.1-codex',
    `${scope} [data-addr="mac/codex/list"].el-item`);
  await shot(page, 'models');
  answer = page.waitForResponse((r) => r.url().endsWith('/api/act'));
  await rows.nth(1).tap();
  got = await (await answer).json();
  assert.deepEqual([got.outcome, got.detail], ['confirmed', '已回读模型菜单'], JSON.stringify(got));
  await page.waitForFunction(() => document.querySelector('.el-page:not([hidden]) button[data-addr="mac/codex/model"]')?.textContent === 'o3 High');
  assert.equal(await page.locator(`${scope} [data-addr="mac/codex/list"]`).count(), 0, 'the menu closed');
  assert.deepEqual(errors, []);
});
