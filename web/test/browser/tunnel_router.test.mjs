// History-mode routers through a preview at phone size: two small apps that use the browser
// the way React Router and vue-router do (tunnel_apps/react_router and vue_router, the latter
// with the base "/" and with "./"), served with a dev server's fallback to index.html, behind
// a real relay with a paired `orvik agent` and behind `orvik up`. The same walk (a deep link,
// app links, back and forward, a static link after pushState, a reload, a link opened in a
// new tab) is made on the app opened directly and through its preview: the views shown, what
// the app reads of its address and the address itself (below the ticket) are the same.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { browser } from './lib.mjs';
import { startPreview, startApp, appAddress, APPS, MODES, PHONE } from './tunnel_lib.mjs';

const BIN = process.env.ORVIK_BIN;
const skip = BIN ? false : 'ORVIK_BIN is not set';
const WAIT_MS = 15000;

let b;
const previews = {};
const apps = {};

before(async () => {
  if (skip) return;
  for (const mode of MODES) previews[mode] = await startPreview(BIN, mode);
  const vue = await readFile(path.join(APPS, 'vue_router/index.html'), 'utf8');
  // the vue app with a relative base, as a build with base "./" makes it
  const relative = (req, res, url) => {
    if (path.extname(url.pathname)) return false;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(vue.replace('data-base="/"', 'data-base="./"'));
    return true;
  };
  for (const [name, folder, routes] of [['react', 'react_router'], ['vue', 'vue_router'], ['vue ./', 'vue_router', relative]]) {
    const app = await startApp(folder, routes);
    apps[name] = { app, tickets: {} };
    for (const mode of MODES) apps[name].tickets[mode] = await previews[mode].mint(app.port);
  }
  b = await browser(PHONE);
});

after(async () => {
  await b?.close();
  for (const { app } of Object.values(apps)) await app.close();
  for (const p of Object.values(previews)) await p.close();
});

// What the page shows: the view, what the app read of its address, and the address.
async function seen(page, base, want) {
  await page.waitForFunction((w) => document.getElementById('view')?.textContent === w, want, { timeout: WAIT_MS }).catch(() => {});
  const shown = await page.evaluate(() => ({ view: document.getElementById('view')?.textContent ?? null, read: document.getElementById('seen')?.textContent ?? null }));
  return { ...shown, address: appAddress(page.url(), base) };
}

// The walk through the app whose root is `root` ("http://127.0.0.1:<port>" or the preview's
// "<relay>/t/<ticket>"); `base` is the path the address has below the root's origin.
async function walk(t, root, base) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const steps = [];
  const step = async (name, want) => steps.push({ name, ...(await seen(page, base, want)) });

  await page.goto(`${root}/users/42?tab=a#top`);
  await step('deep link', 'User 42 tab a');
  await page.tap('#nav a >> text=Home');
  await step('app link home', 'Home');
  // the page's own link, written for the deep address it was loaded at
  await page.tap('#static');
  await step('static link after pushState', 'About');
  await page.goBack();
  await step('back to the app', 'Home');
  await page.tap('#nav a >> text=User 7');
  await step('app link', 'User 7');
  await page.goBack();
  await step('back', 'Home');
  await page.goForward();
  await step('forward', 'User 7');
  await page.reload();
  await step('reload', 'User 7');
  const opened = b.ctx.waitForEvent('page');
  await page.click('#nav a >> text=User 8', { modifiers: ['Control'] });
  const tab = await opened;
  await tab.waitForLoadState();
  steps.push({ name: 'new tab', ...(await seen(tab, base, 'User 8 tab b')) });
  await tab.close();
  steps.push({ name: 'errors', errors });
  return steps;
}

for (const name of ['react', 'vue', 'vue ./']) {
  test(`a ${name} history router walks the same through its preview as directly, with a paired agent and with orvik up`, { skip }, async (t) => {
    const { app, tickets } = apps[name];
    const direct = await walk(t, app.base, '');
    assert.equal(direct[0].view, 'User 42 tab a', 'the walk works on the app itself');
    assert.deepEqual(direct.map((s) => s.view), ['User 42 tab a', 'Home', 'About', 'Home', 'User 7', 'Home', 'User 7', 'User 7', 'User 8 tab b', undefined]);
    for (const mode of MODES) {
      const ticket = tickets[mode];
      const previewed = await walk(t, `${previews[mode].relay.base}/t/${ticket}`, `/t/${ticket}`);
      assert.deepEqual(previewed, direct, mode);
    }
    assert.ok(!app.seen.some((r) => r.url.includes('/t/')), 'no request reached the app with the ticket in its path');
  });
}
