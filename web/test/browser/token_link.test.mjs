// A link's #token= at phone size against a real relay with sign-up, two accounts and the
// user's Mac paired as a real `orvik agent` (ORVIK_BIN) that tunnels a local app: a page
// previewed through that tunnel, or a link on another site, that sends the phone to the web
// client with a made-up token or a stranger's never changes who the phone is signed in as
// unasked. Another account's token asks, naming both; refusal keeps the session, acceptance
// switches. With no session stored, a valid #token= signs in as before, also in a tab already
// showing the login form. A ?view= from such a link is opened but never remembered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { browser, watchErrors, startRelay, stop, request } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const AUTO = '（自动：全部原子）';
const VIEW = '日常';
const VIEW_TEXT = '#ui[d]\n  #page[home]@mac/files\n    #nav[日常]\n    #text[x]\n';
const WAIT_MS = 20000;

// What a hostile page does: sends its own tab to the web client at the relay's root, past the
// preview's mapping of the app's own addresses (it takes the tab's real Location).
const HOSTILE = `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const real = window['location'];
const q = new URLSearchParams(real.search);
real.assign(real.protocol + '//' + real.host + '/?view=' + encodeURIComponent(q.get('v')) + '#token=' + q.get('t'));
</script></body></html>`;

let relay, agent, agentHome, shared, app, outside, b, ticket;
const accounts = {};

const signup = async (user) => {
  const r = await request(relay.port, 'POST', '/api/signup', JSON.stringify({ user, pass: 'a-long-pass-phrase' }));
  assert.equal(r.status, 200, r.text);
  return JSON.parse(r.text).token;
};
const login = async (user) => {
  const r = await request(relay.port, 'POST', '/api/login', JSON.stringify({ user, pass: 'a-long-pass-phrase' }));
  assert.equal(r.status, 200, r.text);
  return JSON.parse(r.text).token;
};
const run = (args, env) => new Promise((resolve, reject) => {
  execFile(BIN, args, { env: { ...process.env, ...env } }, (e, out, err) => (e ? reject(new Error(`${e.message}\n${err}`)) : resolve(out)));
});

before(async () => {
  if (skip) return;
  relay = await startRelay(BIN);
  accounts.xiaolin = await signup('xiaolin');
  accounts.stranger = await signup('stranger');
  for (const token of [accounts.xiaolin, accounts.stranger]) {
    const r = await request(relay.port, 'POST', '/api/views', JSON.stringify({ name: VIEW, text: VIEW_TEXT }), token);
    assert.equal(r.status, 200, r.text);
  }

  // The user's Mac, paired the way a user pairs it, runs the local app the preview shows.
  app = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(HOSTILE);
  });
  await new Promise((r) => app.listen(0, '127.0.0.1', r));
  agentHome = await mkdtemp(path.join(tmpdir(), 'orvik-agent-'));
  shared = await mkdtemp(path.join(tmpdir(), 'orvik-shared-'));
  const env = { ORVIK_HOME: agentHome, HOME: agentHome };
  const code = JSON.parse((await request(relay.port, 'POST', '/api/pair', '', accounts.xiaolin)).text).code;
  await run(['pair', relay.base, code, '-name', 'mac'], env);
  agent = spawn(BIN, ['agent', `files:${shared}`], { env: { ...process.env, ...env }, stdio: ['pipe', 'ignore', 'ignore'] });
  // The agent's tunnel connection comes up shortly after it starts.
  for (const end = Date.now() + WAIT_MS; !ticket && Date.now() < end;) {
    const body = JSON.stringify({ device: 'mac', port: app.address().port });
    const r = await request(relay.port, 'POST', '/api/tunnel/tickets', body, accounts.xiaolin);
    if (r.status === 200) ticket = JSON.parse(r.text).ticket;
    else await new Promise((res) => setTimeout(res, 100));
  }

  // A page on some other site, with a link to the web client.
  outside = http.createServer((req, res) => {
    const q = new URL(req.url, 'http://x').searchParams;
    const href = `${relay.base}/?view=${encodeURIComponent(q.get('v'))}#token=${q.get('t')}`;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><meta name="viewport" content="width=device-width"><a id="go" href="${href}" style="font-size:40px">打开</a>`);
  });
  await new Promise((r) => outside.listen(0, '127.0.0.1', r));
  b = await browser(PHONE);
});

after(async () => {
  await b?.close();
  if (agent && agent.exitCode === null) {
    const gone = new Promise((r) => agent.once('exit', r));
    agent.kill();
    await gone;
  }
  await stop(relay);
  app?.close();
  outside?.close();
  for (const d of [agentHome, shared]) if (d) await rm(d, { recursive: true, force: true });
});

const stored = (page) => page.evaluate(() => ({ token: localStorage.getItem('kelvane-token'), view: localStorage.getItem('orvik-view') }));
const meStatus = async (token) => (await request(relay.port, 'GET', '/api/me', undefined, token)).status;

// The page running a session: the application shown and its first snapshot in.
async function running(page) {
  await page.waitForFunction(() => !document.getElementById('app').hidden && document.getElementById('skeleton').hidden, null, { timeout: WAIT_MS });
  assert.equal(await page.isHidden('#login'), true);
}

// A page signed in as xiaolin from an empty profile, as from `orvik up`'s printed address,
// and the automatic view chosen by the user. (The relay limits logins per client: one
// session serves every case, the one that ends it comes last.)
async function signedIn(t) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    return page.answer === 'accept' ? d.accept() : d.dismiss();
  });
  await page.goto(`${relay.base}/blocks.json`);
  await page.evaluate(() => localStorage.clear());
  const token = accounts.xiaolin;
  await page.goto(`${relay.base}/#token=${token}`);
  await running(page);
  await page.waitForFunction(() => document.querySelector('#chooser option'));
  await page.selectOption('#chooser', AUTO, { force: true });
  assert.deepEqual(await stored(page), { token, view: AUTO });
  return { page, token, dialogs, errors };
}

test('no session stored: a valid #token= signs in; the address\'s view is opened, not remembered', { skip }, async (t) => {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  await page.goto(`${relay.base}/blocks.json`);
  await page.evaluate(() => localStorage.clear());
  const token = accounts.xiaolin;
  await page.goto(`${relay.base}/?view=${encodeURIComponent(VIEW)}#token=${token}`);
  await running(page);
  await page.waitForFunction((v) => document.querySelector('#chooser').value === v, VIEW);
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.deepEqual(await stored(page), { token, view: null });
  // the user's own pick is remembered
  await page.selectOption('#chooser', AUTO, { force: true });
  assert.equal((await stored(page)).view, AUTO);
  assert.deepEqual(errors, []);
});

test('a tab that shows the login form takes a #token= link that reaches it; a made-up one is said to be invalid', { skip }, async (t) => {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  await page.goto(`${relay.base}/blocks.json`);
  await page.evaluate(() => localStorage.clear());
  await page.goto(`${relay.base}/`);
  await page.waitForSelector('#login:not([hidden])');
  // only the fragment changes: the page is not loaded again
  await page.goto(`${relay.base}/#token=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA`);
  await page.waitForFunction(() => document.getElementById('login-msg').textContent === '链接里的登录无效，没有换账号');
  assert.equal(await page.isVisible('#login'), true);
  assert.equal(await page.evaluate(() => location.hash), '');
  await page.goto(`${relay.base}/#token=${accounts.xiaolin}`);
  await running(page);
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.equal((await stored(page)).token, accounts.xiaolin);
  assert.deepEqual(errors, []);
});

test('a stored session that no longer works gives way to a valid #token= without a question', { skip }, async (t) => {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const dialogs = [];
  page.on('dialog', (d) => (dialogs.push(d.message()), d.dismiss()));
  await page.goto(`${relay.base}/blocks.json`);
  await page.evaluate(() => localStorage.setItem('kelvane-token', 'ended-session-of-an-earlier-run'));
  await page.goto(`${relay.base}/#token=${accounts.xiaolin}`);
  await running(page);
  assert.equal((await stored(page)).token, accounts.xiaolin);
  assert.deepEqual(dialogs, []);
});

// Each way there: `via` the tunnelled page or a link on another site, the link's token, and
// the answer to the question when one is asked.
const CASES = [
  { via: 'tunnel', token: 'made-up', answer: 'dismiss', keeps: true },
  { via: 'tunnel', token: 'stranger', answer: 'dismiss', keeps: true },
  { via: 'outside', token: 'made-up', answer: 'dismiss', keeps: true },
  { via: 'outside', token: 'same', answer: 'dismiss', keeps: true },
  { via: 'outside', token: 'stranger', answer: 'dismiss', keeps: true },
  { via: 'tunnel', token: 'stranger', answer: 'accept', keeps: false },
];

for (const c of CASES) {
  test(`a #token= of ${c.token} from ${c.via === 'tunnel' ? 'a tunnelled page' : 'another site'}, answered ${c.answer}`, { skip }, async (t) => {
    assert.ok(ticket, 'a ticket was minted');
    const { page, token, dialogs, errors } = await signedIn(t);
    page.answer = c.answer;
    const linked = { 'made-up': 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', same: await login('xiaolin'), stranger: accounts.stranger }[c.token];
    const q = `?v=${encodeURIComponent(VIEW)}&t=${encodeURIComponent(linked)}`;
    if (c.via === 'tunnel') {
      await page.goto(`${relay.base}/t/${ticket}/${q}`);
    } else {
      await page.goto(`http://127.0.0.1:${outside.address().port}/${q}`);
      await page.tap('#go');
    }
    await page.waitForURL((u) => u.origin === relay.base && u.pathname === '/', { timeout: WAIT_MS });
    await running(page);
    assert.equal(await page.evaluate(() => location.hash), '', 'the fragment is gone');

    if (c.token === 'stranger') {
      assert.deepEqual(dialogs, ['这个链接要把登录从账号「xiaolin」换成「stranger」。\n换成「stranger」吗？取消就继续用「xiaolin」。']);
    } else {
      assert.deepEqual(dialogs, []);
    }
    if (c.token === 'made-up') {
      // (its text stays after it hides)
      await page.waitForFunction(() => document.getElementById('toast').textContent === '链接里的登录无效，没有换账号');
    }
    await page.waitForFunction(() => document.querySelector('#chooser option'));
    if (c.keeps) {
      // the session in use stays, and so does the view the user chose
      assert.deepEqual(await stored(page), { token, view: AUTO });
      assert.equal(await meStatus(token), 200);
      const viewShown = c.token === 'same' ? VIEW : AUTO;
      await page.waitForFunction((v) => document.querySelector('#chooser').value === v, viewShown);
      if (c.token !== 'same') assert.equal(await page.evaluate(() => location.search), '');
    } else {
      // switched: the stranger's session is stored, the old one ended; the link's view is
      // opened but the choice remembered in this browser is the user's
      assert.deepEqual(await stored(page), { token: linked, view: AUTO });
      for (const end = Date.now() + WAIT_MS; (await meStatus(token)) !== 401 && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
      assert.equal(await meStatus(token), 401);
      await page.waitForFunction((v) => document.querySelector('#chooser').value === v, VIEW);
    }
    // a reload asks nothing again
    await page.reload();
    await running(page);
    assert.equal(dialogs.length, c.token === 'stranger' ? 1 : 0);
    assert.equal((await stored(page)).token, c.keeps ? token : linked);
    assert.deepEqual(errors, []);
  });
}
