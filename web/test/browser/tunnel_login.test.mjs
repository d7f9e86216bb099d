// A login through a preview at phone size, behind a real relay with a paired `orvik agent`
// and behind `orvik up`:
// the app of tunnel_apps/login (a form, an HttpOnly session cookie and a visible one, pages
// that read document.cookie, count visits in localStorage and sessionStorage, and call an API
// with an Authorization of their own) is walked the same directly and through its preview:
// signed in, a reload, a second tab, signed out. The relay's own cookie and token never
// reach the app, the app's cookies never reach the browser's jar of the relay's origin, and
// another ticket's app gets none of them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { browser, request } from './lib.mjs';
import { startPreview, startApp, appAddress, MODES, PHONE } from './tunnel_lib.mjs';
import { loginApp } from './tunnel_apps/login/server.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';
const WAIT_MS = 15000;

let b;
const previews = {};
const apps = {};

before(async () => {
  if (skip) return;
  // One app for each walk, so that each starts signed out.
  for (const name of ['direct', ...MODES]) {
    const login = loginApp();
    apps[name] = { app: await startApp('login', login.handler), login };
  }
  for (const mode of MODES) {
    const p = (previews[mode] = await startPreview(BIN, mode));
    apps[mode].ticket = await p.mint(apps[mode].app.port);
    // an app of another ticket on the same relay
    p.other = await p.mint(apps.direct.app.port);
  }
  b = await browser(PHONE);
  // The relay's own session cookie, as a relay behind a login proxy has one.
  for (const p of Object.values(previews)) await b.ctx.addCookies([{ name: 'relay_session', value: 'secret', url: p.relay.base }]);
});

after(async () => {
  await b?.close();
  for (const { app } of Object.values(apps)) await app?.close();
  for (const p of Object.values(previews)) await p.close();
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

test('a login with a session cookie, storage and an API token works through the preview as directly, with a paired agent and with orvik up', { skip }, async (t) => {
  const port = apps.direct.app.port;
  // Directly on "localhost": a host of its own, so the relay's cookie is not the app's there either.
  const direct = await walk(t, `http://localhost:${port}`, '');
  assert.deepEqual(direct.signedIn, {
    address: '/account', who: 'xiaolin', cookie: 'theme=dark', visits: '1', tabVisits: '1',
    me: { user: 'xiaolin', auth: 'Bearer app-token', cookies: ['seen', 'sid', 'theme'] }, xhr: 'Bearer from-xhr',
  });
  assert.deepEqual([direct.reloaded.visits, direct.reloaded.tabVisits], ['2', '2'], 'both storages last across a reload');
  assert.deepEqual([direct.secondTab.visits, direct.secondTab.tabVisits], ['3', '1'], 'a new tab shares local storage, starts its session storage empty');
  assert.equal(direct.afterLogout, '/login');
  for (const mode of MODES) {
    const p = previews[mode];
    const { ticket, login } = apps[mode];
    const previewed = await walk(t, `${p.relay.base}/t/${ticket}`, `/t/${ticket}`);
    assert.deepEqual(previewed, direct, mode);
    assert.ok(login.seenCookies.length > 0, mode);
    for (const c of login.seenCookies) assert.doesNotMatch(c, /relay_session/, mode);
    // The browser holds none of the app's cookies on the relay's origin: only the relay's own.
    assert.deepEqual((await b.ctx.cookies(p.relay.base)).map((c) => c.name), ['relay_session'], mode);

    // Another ticket's app on the same relay gets none of this app's cookies.
    const other = await b.ctx.newPage();
    t.after(() => other.close());
    await other.goto(`${p.relay.base}/t/${p.other}/api/me`);
    assert.deepEqual(JSON.parse(await other.textContent('body')), { user: null, auth: null, cookies: [] }, mode);

    // The relay's token, sent by its own web client, never reaches the app either.
    const r = await request(p.relay.port, 'GET', `/t/${ticket}/api/me`, undefined, p.token);
    assert.equal(JSON.parse(r.text).auth, null, mode);
  }
});
