// A login through a preview at phone size, behind a real relay with a paired `orvik agent`:
// the app of tunnel_apps/login (a form, an HttpOnly session cookie and a visible one, pages
// that read document.cookie, count visits in localStorage and sessionStorage, and call an API
// with an Authorization of their own) is walked the same directly and through its preview:
// signed in, a reload, a second tab, signed out. The relay's own cookie and token never
// reach the app.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browser, request } from './lib.mjs';
import { startPreviewPair, startApp, appAddress, PHONE } from './tunnel_lib.mjs';
import { loginApp } from './tunnel_apps/login/server.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';
const WAIT_MS = 15000;

let pair, b;
const apps = {};

before(async () => {
  if (skip) return;
  pair = await startPreviewPair(BIN);
  // One app for each walk, so that each starts signed out.
  for (const name of ['direct', 'preview']) {
    const login = loginApp();
    const app = await startApp('login', login.handler);
    apps[name] = { app, login, ticket: await pair.mint(app.port) };
  }
  b = await browser(PHONE);
  // The relay's own session cookie, as a relay behind a login proxy has one.
  await b.ctx.addCookies([{ name: 'relay_session', value: 'secret', url: pair.relay.base }]);
});

after(async () => {
  await b?.close();
  for (const { app } of Object.values(apps)) await app?.close();
  await pair?.close();
});

async function account(page, base) {
  await page.waitForFunction(() => window.results, null, { timeout: WAIT_MS });
  return { address: appAddress(page.url(), base), ...(await page.evaluate(() => window.results)) };
}

// The walk through the app at `root`, whose addresses have `base` below the root's origin.
async function walk(t, root, base) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const steps = {};
  await page.goto(`${root}/account`);
  steps.signedOut = appAddress(page.url(), base);
  await page.fill('input[name=name]', 'xiaolin');
  await Promise.all([page.waitForURL(/\/account$/), page.tap('#go')]);
  steps.signedIn = await account(page, base);
  await page.reload();
  steps.reloaded = await account(page, base);
  const tab = await b.ctx.newPage();
  t.after(() => tab.close());
  await tab.goto(`${root}/account`);
  steps.secondTab = await account(tab, base);
  await Promise.all([page.waitForURL(/\/login$/), page.tap('#out')]);
  await page.goto(`${root}/account`);
  steps.afterLogout = appAddress(page.url(), base);
  steps.errors = errors;
  return steps;
}

test('a login with a session cookie, storage and an API token works through the preview as directly', { skip }, async (t) => {
  const port = apps.direct.app.port;
  // Directly on "localhost": a host of its own, so the relay's cookie is not the app's there either.
  const direct = await walk(t, `http://localhost:${port}`, '');
  assert.deepEqual(direct.signedIn, {
    address: '/account', who: 'xiaolin', cookie: 'theme=dark', visits: '1', tabVisits: '1',
    me: { user: 'xiaolin', auth: 'Bearer app-token', cookies: ['seen', 'sid', 'theme'] }, xhr: 'Bearer from-xhr',
  });
  assert.equal(direct.secondTab.tabVisits, '1', 'a new tab starts its session storage empty');
  const { ticket } = apps.preview;
  const previewed = await walk(t, `${pair.relay.base}/t/${ticket}`, `/t/${ticket}`);
  assert.deepEqual(previewed, direct);
  for (const c of apps.preview.login.seenCookies) assert.doesNotMatch(c, /relay_session/);

  // The relay's token, sent by its own web client, never reaches the app either.
  const r = await request(pair.relay.port, 'GET', `/t/${ticket}/api/me`, undefined, pair.token);
  assert.equal(JSON.parse(r.text).auth, null);
});
