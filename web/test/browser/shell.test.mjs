// The page shell against a fake relay written here: login, token, stream2 with
// resumption and reset, the automatic view, the chooser and saving.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { serve, browser, watchErrors, REPO, HANG_MS } from './lib.mjs';

const TOKEN = 'tok-1';
let relay;
let server;
let b;

function freshRelay() {
  return {
    snapshot: '$3\n!1 d/app/x\n@d/app/x text 一\n!2 d/_/status\n@d/_/status text online\n',
    views: { 控制台: '#ui[c]\n  #page[home]@d/app\n    #nav[控制台]\n    #text[x]\n', 甲: '#ui[j]\n  #page[p]@d/app\n    #nav[甲]\n    #text[x]\n' },
    atoms2: 0,
    streams: [], // {since, res}
    posts: [],
    actReply: { status: 200, body: { outcome: 'confirmed' } },
    streamFirst: null, // text to answer the next stream2 request with, then end
    install: false, // whether /install answers 200 (the relay delivers the mobile app)
    installAsked: [], // methods of the requests of /install
  };
}

const json = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(body) + '\n');
};

async function readBody(req) {
  let s = '';
  for await (const c of req) s += c;
  return s ? JSON.parse(s) : null;
}

async function routes(req, res, url) {
  const p = url.pathname;
  if (p === '/install') {
    relay.installAsked.push(req.method);
    res.writeHead(relay.install ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end();
    return true;
  }
  if (!p.startsWith('/api/')) return false;
  const authed = req.headers.authorization === `Bearer ${TOKEN}` || url.searchParams.get('token') === TOKEN;
  if (p === '/api/login' || p === '/api/signup') {
    if (relay.loginDown) return req.socket.destroy(), true;
    const body = await readBody(req);
    relay.posts.push([p, body]);
    if (body.user === 'u' && body.pass === 'secret-pass') return json(res, 200, { token: TOKEN, user: 'u' }), true;
    return json(res, 401, { error: '用户名或密码不对' }), true;
  }
  if (!authed) return json(res, 401, { error: '未登录' }), true;
  switch (p) {
    case '/api/me':
      json(res, 200, { user: 'u', devices: [{ name: 'd', online: true }] });
      return true;
    case '/api/atoms2':
      relay.atoms2++;
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(relay.snapshot);
      return true;
    case '/api/stream2': {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-cache' });
      if (relay.streamFirst !== null) {
        const t = relay.streamFirst;
        relay.streamFirst = null;
        relay.streams.push({ since: url.searchParams.get('since'), res: null });
        res.end(t);
        return true;
      }
      res.write('.3\n');
      relay.streams.push({ since: url.searchParams.get('since'), res });
      return true;
    }
    case '/api/views':
      if (req.method === 'GET') json(res, 200, relay.views);
      else if (req.method === 'POST') {
        const body = await readBody(req);
        relay.posts.push([p, body]);
        relay.views[body.name] = body.text;
        json(res, 200, { ok: true });
      } else {
        relay.posts.push([p, url.searchParams.get('name')]);
        delete relay.views[url.searchParams.get('name')];
        json(res, 200, { ok: true });
      }
      return true;
    case '/api/act':
      relay.posts.push([p, await readBody(req)]);
      if (relay.actReply.down) req.socket.destroy();
      else if (relay.actReply.text !== undefined) {
        res.writeHead(relay.actReply.status, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end(relay.actReply.text);
      } else json(res, relay.actReply.status, relay.actReply.body);
      return true;
    case '/api/pair':
      json(res, 200, { code: 'ABCDEF0123456789ABCDEF01', minutes: 10 });
      return true;
    case '/api/logout':
      relay.posts.push([p, null]);
      json(res, 200, { ok: true });
      return true;
    default:
      json(res, 404, { error: 'no' });
      return true;
  }
}

before(async () => {
  server = await serve({ root: path.join(REPO, 'web'), prefix: '/', routes });
  b = await browser({ viewport: { width: 1280, height: 900 } });
});
after(async () => {
  for (const s of relay?.streams || []) s.res?.end();
  await b?.close();
  await server?.close();
});
beforeEach(async () => {
  for (const s of relay?.streams || []) s.res?.end();
  relay = freshRelay();
  await b.ctx.clearCookies();
});

async function open(t, hash = `#token=${TOKEN}`, query = '?debug') {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  await page.goto(`${server.base}/icon.svg`);
  await page.evaluate(() => localStorage.clear());
  await page.goto(`${server.base}/${query}${hash}`);
  return { page, errors };
}
const liveStream = async () => {
  for (const end = Date.now() + HANG_MS; !relay.streams.at(-1)?.res && Date.now() < end;) await new Promise((r) => setTimeout(r, 10));
  return relay.streams.at(-1).res;
};

test('a token in the fragment is stored and removed; the first visit opens 控制台, later the stored choice', async (t) => {
  const { page, errors } = await open(t);
  await page.waitForSelector('#app:not([hidden])');
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvane-token')), TOKEN);
  await page.waitForFunction(() => document.querySelector('#chooser').value === '控制台');
  assert.deepEqual(await page.$$eval('#chooser option', (o) => o.map((x) => x.value)), ['（自动：全部原子）', '控制台', '甲']);
  await page.waitForSelector('.view .el-page[data-page="home"]');
  await page.selectOption('#chooser', '甲');
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#chooser').value === '甲');
  assert.equal(await page.textContent('.view .nav-title'), '甲');
  assert.equal(await page.textContent('#devices'), 'd');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the shell loads the named themes once at start, the generation panel takes them from it', async (t) => {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const asked = [];
  page.on('request', (r) => /\/(themes|blocks)\.json$/.test(new URL(r.url()).pathname) && asked.push(new URL(r.url()).pathname));
  await page.goto(`${server.base}/#token=${TOKEN}`);
  await page.waitForSelector('#app:not([hidden])');
  await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/blocks.json')));
  assert.deepEqual(asked.sort(), ['/blocks.json', '/themes.json']);
});

test('stream2: a batch split over two chunks is applied at its end; resumption sends the sequence reached', async (t) => {
  const { page } = await open(t, `#token=${TOKEN}`, '?debug&view=%EF%BC%88%E8%87%AA%E5%8A%A8%EF%BC%9A%E5%85%A8%E9%83%A8%E5%8E%9F%E5%AD%90%EF%BC%89');
  await page.waitForSelector('.view [data-addr="d/app/x"]');
  let res = await liveStream(page);
  res.write('!3 d/app/y\n@d/app/y text 新的\n');
  // not applied before its batch end arrives (nothing to wait for: give the chunk a moment)
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await page.evaluate(() => orvikView.atoms.has('d/app/y')), false);
  res.write('.4\n');
  await page.waitForSelector('.view [data-addr="d/app/y"]'); // the automatic view rebuilt itself
  const n = relay.streams.length;
  res.end();
  for (const end = Date.now() + HANG_MS; relay.streams.length === n && Date.now() < end;) await new Promise((r) => setTimeout(r, 10));
  assert.equal(relay.streams.at(-1).since, '4', JSON.stringify(relay.streams.map((x) => x.since)));

  // with edits in the editor a new atom leaves the automatic view alone
  await page.evaluate(() => document.getElementById('tab-edit').hidden = false);
  await page.fill('#editor', '#ui[x]\n');
  res = await liveStream(page);
  res.write('!4 d/app/z\n@d/app/z text 不画\n.5\n');
  await page.waitForFunction(() => orvikView.atoms.has('d/app/z'));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.$$eval('.view [data-addr="d/app/z"]', (e) => e.length), 0);
  // a changed value still redraws its slot
  res.write('=1 二\n.6\n');
  await page.waitForFunction(() => document.querySelector('.view [data-addr="d/app/x"]').textContent === '二');
  await page.close();
});

test('a stream answer of only the reset line takes a new snapshot, not endless resumption', async (t) => {
  relay.streamFirst = '!reset\n';
  const { page } = await open(t);
  await page.waitForSelector('#app:not([hidden])');
  for (const end = Date.now() + HANG_MS; relay.streams.filter((s) => s.res).length === 0 && Date.now() < end;) await new Promise((r) => setTimeout(r, 10));
  assert.equal(relay.atoms2, 2);
  assert.equal(relay.streams.length, 2);
  await page.close();
});

test('a view that cannot be drawn is said so, with a way back to the automatic view', async (t) => {
  relay.views = { 控制台: '#ui[c]\n  #page[p]\n    #bogus[x]\n' };
  const { page } = await open(t);
  await page.waitForSelector('#broken:not([hidden])');
  assert.equal(await page.textContent('#standin-title'), '控制台');
  await page.click('#broken-auto');
  await page.waitForSelector('.view [data-addr="d/app/x"]');
  assert.equal(await page.isHidden('#standin'), true);
  assert.equal(await page.evaluate(() => document.querySelector('#chooser').value), '（自动：全部原子）');
  await page.close();
});

test('saving: no name or a faulty text posts nothing; a good one is saved', async (t) => {
  const { page } = await open(t);
  await page.waitForFunction(() => document.querySelector('#chooser').value === '控制台');
  await page.click('[data-tab="edit"]');
  const toastText = () => page.evaluate(() => document.getElementById('toast').textContent);
  await page.fill('#view-name', '');
  await page.click('#save-btn');
  assert.equal(await toastText(), '先起个名字');
  await page.fill('#view-name', '新');
  await page.fill('#editor', '#ui[x]\n  #page[p]\n    #bogus[x]\n');
  await page.click('#save-btn');
  assert.equal(await toastText(), '有问题的配置不会保存');
  assert.match(await page.textContent('#problems'), /ui 第 3 行：不认识 #bogus/);
  assert.deepEqual(relay.posts.filter(([p]) => p === '/api/views'), []);
  await page.fill('#editor', '#ui[x]\n  #page[p]@d/app\n    #text[x]\n');
  await page.click('#save-btn');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已保存 新');
  assert.deepEqual(relay.posts.filter(([p]) => p === '/api/views'), [['/api/views', { name: '新', text: '#ui[x]\n  #page[p]@d/app\n    #text[x]\n' }]]);
  // deleting asks, sends the name and falls back to the automatic view
  const asked = new Promise((r) => page.once('dialog', (d) => r(d.message()) || d.accept()));
  await page.click('#delete-btn');
  assert.equal(await asked, '删除界面「新」？');
  await page.waitForFunction(() => document.querySelector('#chooser').value === '（自动：全部原子）');
  assert.deepEqual(relay.posts.at(-1), ['/api/views', '新']);
});

test('an action answered 503 with an outcome shows the relay detail, not a generic error', async (t) => {
  relay.views = { 控制台: '#ui[c]\n  #page[home]@d/app\n    #press[go]\n' };
  relay.snapshot = '$1\n!1 d/app/go\n@d/app/go press 去\n';
  relay.actReply = { status: 503, body: { outcome: 'failed', detail: '设备 d 不在线，动作没有发出' } };
  const { page } = await open(t);
  await page.click('.view button[data-addr="d/app/go"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('失败'));
  assert.equal(await page.textContent('#toast'), '失败：设备 d 不在线，动作没有发出');
  assert.deepEqual(relay.posts.find(([p]) => p === '/api/act')[1], { addr: 'd/app/go', verb: 'press' });
  await page.close();
});

test('outcomes, refusals and failures reach the toast as Chinese sentences, never as raw words', async (t) => {
  relay.views = { 控制台: '#ui[c]\n  #page[home]@d/app\n    #press[go]\n' };
  relay.snapshot = '$1\n!1 d/app/go\n@d/app/go press 去\n';
  const cases = [
    // answer of api/act, toast
    [{ status: 200, body: { outcome: 'refused', detail: 'refused：只支持 HTTP 或 HTTPS 网页地址' } }, '被拒绝：只支持 HTTP 或 HTTPS 网页地址'],
    [{ status: 200, body: { outcome: 'refused', detail: 'refused: moved：控件已移动' } }, '被拒绝：控件已移动'],
    [{ status: 200, body: { outcome: 'refused', detail: 'refused' } }, '被拒绝'],
    [{ status: 200, body: { outcome: 'paused' } }, 'Mac 已开启隐私暂停，远控输入已暂停'],
    [{ status: 200, body: { outcome: 'ok' } }, '已执行'],
    [{ status: 200, body: { outcome: 'weird', detail: '说明' } }, '结果不明：说明'],
    [{ status: 500, text: 'internal error' }, '失败：出错了（500）'],
    [{ down: true }, '失败：连不上中继'],
  ];
  const { page } = await open(t);
  await page.waitForSelector('.view button[data-addr="d/app/go"]');
  for (const [reply, want] of cases) {
    relay.actReply = reply;
    await page.evaluate(() => (document.getElementById('toast').textContent = ''));
    await page.click('.view button[data-addr="d/app/go"]');
    await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
    assert.equal(await page.textContent('#toast'), want, JSON.stringify(reply));
    await page.waitForFunction(() => !document.querySelector('.view .pending'));
  }
  // the login form says so too
  await page.click('#logout-btn');
  await page.waitForSelector('#login:not([hidden])');
  relay.loginDown = true;
  await page.fill('#login-user', 'u');
  await page.fill('#login-pass', 'secret-pass');
  await page.click('#login-btn');
  await page.waitForFunction(() => document.getElementById('login-msg').textContent !== '');
  assert.equal(await page.textContent('#login-msg'), '连不上中继');
  await page.close();
});

test('login: the relay error shows under the form; success enters; logout returns to the form', async (t) => {
  const { page } = await open(t, '', '');
  await page.waitForSelector('#login:not([hidden])');
  await page.fill('#login-user', ' u ');
  await page.fill('#login-pass', 'wrong');
  await page.click('#login-btn');
  await page.waitForFunction(() => document.getElementById('login-msg').textContent === '用户名或密码不对');
  await page.fill('#login-pass', 'secret-pass');
  await page.click('#login-btn');
  await page.waitForSelector('#app:not([hidden])');
  assert.deepEqual(relay.posts.filter(([p]) => p === '/api/login').map(([, x]) => x.user), ['u', 'u']);
  await page.click('#logout-btn');
  await page.waitForSelector('#login:not([hidden])');
  assert.equal(await page.evaluate(() => localStorage.getItem('kelvane-token')), null);
  await page.close();
});

test('pairing shows the two commands with the page address', async (t) => {
  const { page } = await open(t, '#token=' + TOKEN, '');
  await page.waitForSelector('#app:not([hidden])');
  const msg = new Promise((r) => page.once('dialog', (d) => r(d.message()) || d.accept()));
  await page.evaluate(() => document.getElementById('pair-btn').click());
  assert.equal(await msg, `在要接入的 Mac 上运行（10 分钟内有效，只能用一次）：\n\norvik pair ${server.base} ABCDEF0123456789ABCDEF01\norvik agent <bundle id>…`);
  await page.close();
});

test('APK buttons show on Android browsers whose relay delivers the app, not inside the app shell', async (t) => {
  const android = 'Mozilla/5.0 (Linux; Android 14) Chrome/120 Mobile';
  const cases = [
    // user agent, relay delivers the app, hidden
    [android, true, false],
    [android, false, true],
    ['Mozilla/5.0 (Linux; Android 14) Chrome/120 Mobile FarliskApp/1', true, true],
    ['Mozilla/5.0 (Macintosh) Chrome/120', true, true],
  ];
  for (const [ua, install, hidden] of cases) {
    relay.install = install;
    relay.installAsked = [];
    const page = await b.ctx.newPage();
    t.after(() => page.close());
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.setUserAgentOverride', { userAgent: ua });
    await page.goto(`${server.base}/icon.svg`);
    await page.evaluate(() => localStorage.clear());
    const asked = ua === android && page.waitForResponse((r) => new URL(r.url()).pathname === '/install');
    await page.goto(`${server.base}/`);
    await page.waitForSelector('#login:not([hidden])');
    if (asked) {
      await asked;
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    }
    const shown = await page.evaluate(() => ['login-apk', 'apk-btn'].map((id) => !document.getElementById(id).hidden));
    assert.deepEqual(shown, [!hidden, !hidden], `${ua} install=${install}`);
    assert.deepEqual(relay.installAsked, ua === android ? ['HEAD'] : [], ua);
    await page.close();
  }
});
