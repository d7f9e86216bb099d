// The files browser on a phone (390×844, touch) against a real `orvik up files:<folder>` over
// a generated tree: listing pages, greyed folders, back level by level, search, previews,
// an edit saved and undone, a change on the Mac in between, and hostile names drawn as text.
// Screenshots of each screen go to ORVIK_WEB_SHOTS, light and dark.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, writeFile, readFile, rm, copyFile, utimes } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { browser, shotsDir, watchErrors, REPO, startUp, stop, request, HANG_MS } from './lib.mjs';

const BIN = process.env.ORVIK_BIN;
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const skip = BIN ? false : 'ORVIK_BIN is not set';
const MANY = 420;
const HOSTILE = '<img src=x onerror=alert(1)>.md';
const LONG_CJK = '这是一个非常非常长的中文文件名用来看看它在手机上会不会把一行撑破然后横着滚动起来.txt';
const VIEW = readFileSync(path.join(REPO, 'testdata/views/文件.txt'), 'utf8');

// A tiny one-page PDF.
function pdfBytes() {
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>',
    '<< /Length 35 >>\nstream\n0 0 1 rg 20 20 160 160 re f\nendstream',
  ];
  let out = '%PDF-1.4\n';
  const at = [];
  objs.forEach((o, i) => {
    at.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n${at.map((n) => `${String(n).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

async function layTree(dir) {
  const w = async (p, text) => {
    await mkdir(path.dirname(path.join(dir, p)), { recursive: true });
    await writeFile(path.join(dir, p), text);
  };
  for (let i = 0; i < MANY; i++) await w(`many/file-${String(i).padStart(3, '0')}.txt`, `file ${i}\n`);
  await w('a/b/c/deep.txt', 'deep\n');
  await w('.git/config', '[core]\n');
  await w('.hidden-note', 'dot\n');
  await w('id_rsa', 'not for the phone\n');
  await w(LONG_CJK, '长名字\n');
  await w(HOSTILE, '# 标题 <b>粗</b>\n\n<script>alert(1)</script>\n\n<img src=x onerror=alert(2)>\n\n- [x] 做完了\n- [ ] 还没做\n\n```js\nconst a = 1; // 注释\n```\n\n| 列一 | 列二 |\n|---|---|\n| `代码` | **粗** |\n');
  await w('notes/需求说明.md', '# 需求说明\n\n第一段 *强调* 与 [链接](http://example.invalid "标题")。\n\n> 引用的一句\n\n1. 一\n2. 二\n');
  await w('notes/需求草稿.txt', '草稿\n');
  const lines = [];
  for (let i = 1; lines.join('\n').length < 200 * 1024; i++) lines.push(`line ${i} ${'x'.repeat(60)} end`);
  await w('logs/app.log', `${lines.join('\n')}\n`);
  await w('logs/one-line.txt', `${'y'.repeat(100 * 1024)}\nend\n`);
  await w('logs/big.txt', `${'z'.repeat(99)}\n`.repeat(3000));
  await w('src/main.js', '// entry\nexport function main(n) {\n  const s = "text";\n  return n * 42;\n}\n');
  await w('src/tool.py', '# tool\ndef run(x):\n    return x + 1\n');
  await w('edit.txt', 'one\ntwo\nthree\n');
  await w('race.txt', 'before\n');
  await copyFile(path.join(REPO, 'web/icon-192.png'), path.join(dir, 'pics/icon.png'));
  await w('pics/doc.pdf', pdfBytes());
  await w('video.mkv', Buffer.from([0, 1, 2, 3, 0, 0, 0, 5]));
  // a fixed time far in the past for the big folder, so its rows do not count as changed now
  const old = new Date('2024-05-01T10:00:00Z');
  await utimes(path.join(dir, 'many/file-000.txt'), old, old);
}

let up;
let b;
let dir;

before(async () => {
  if (skip) return;
  dir = await mkdtemp(path.join(tmpdir(), 'orvik-files-web-'));
  await mkdir(path.join(dir, 'pics'), { recursive: true });
  await layTree(dir);
  [up, b] = await Promise.all([startUp(BIN, dir), browser(PHONE)]);
  const saved = await request(up.port, 'POST', '/api/views', JSON.stringify({ name: '文件', text: VIEW }), up.token);
  assert.equal(saved.status, 200, saved.text);
});
after(async () => {
  await b?.close();
  await stop(up);
  if (dir) await rm(dir, { recursive: true, force: true });
});

// entry animations finished (the spinner's endless one aside)
const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity));

const shot = async (page, name) => {
  const d = shotsDir();
  if (!d) return;
  await page.evaluate(() => document.fonts.ready);
  await settled(page);
  await page.screenshot({ path: path.join(d, `files-${name}.png`) });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.screenshot({ path: path.join(d, `files-${name}-dark.png`) });
  await page.emulateMedia({ colorScheme: 'light' });
};

async function open(t) {
  const page = await b.ctx.newPage();
  t.after(() => page.close());
  const errors = watchErrors(page);
  page.on('dialog', (d) => {
    errors.push(`dialog ${d.message()}`);
    d.dismiss();
  });
  await page.goto(`${up.base}/?view=${encodeURIComponent('文件')}#token=${up.token}`);
  await page.evaluate(() => localStorage.removeItem('orvik-files'));
  await page.reload();
  await page.waitForSelector('.fb .fb-row');
  return { page, errors };
}

const title = (page) => page.textContent('.fb .fb-large');
const row = (page, name) => page.locator('.fb-body .fb-row', { has: page.locator('.fb-row-name', { hasText: name }) }).first();
const rowCount = (page) => page.$$eval('.fb-body .fb-list > .fb-row', (r) => r.length);
const waitTitle = (page, t) => page.waitForFunction((t) => document.querySelector('.fb .fb-large')?.textContent === t, t);
const scrollDown = (page, sel = '.fb-scroll') => page.$eval(sel, (s) => (s.scrollTop = s.scrollHeight));

test('browsing: the root with greyed folders, a long folder paged on scroll, back level by level, names drawn as text', { skip }, async (t) => {
  const { page, errors } = await open(t);
  assert.equal(await title(page), path.basename(dir));
  // the fences' folders and files are greyed, with their notes
  const git = row(page, '.git');
  assert.equal(await git.count(), 0, 'dot files are hidden by default');
  const key = row(page, 'id_rsa');
  assert.match(await key.getAttribute('class'), /locked/);
  assert.match(await key.locator('.fb-row-sub').textContent(), /内容不出这台 Mac$/);
  // a hostile name is text: no element came out of it
  assert.equal(await row(page, HOSTILE).locator('.fb-row-name').textContent(), HOSTILE);
  assert.equal(await page.$$eval('.fb img', (imgs) => imgs.filter((i) => i.getAttribute('src') === 'x').length), 0);
  // nothing scrolls sideways, even with a long name
  assert.equal(await page.$eval('.fb-scroll', (s) => s.scrollWidth <= s.clientWidth), true);
  await shot(page, 'root');

  // one "⋯" on the page, the browser's: its menu also leads to the shell's panel
  const mores = () => page.$$eval('.view .el-page:not([hidden]) :is(.nav-more, .fb-more)', (bs) => bs.filter((b) => b.getClientRects().length).length);
  assert.equal(await mores(), 1);
  await page.tap('.fb-more');
  await page.locator('.fb-menu-item', { hasText: '界面与设置' }).tap();
  await page.waitForSelector('body.sheet-open');
  await page.tap('#done-btn');
  await page.waitForFunction(() => !document.body.classList.contains('sheet-open'));

  // hidden files through the folder menu: .git shows greyed and does not open
  await page.tap('.fb-more');
  await page.locator('.fb-menu-item', { hasText: '显示隐藏文件' }).tap();
  await row(page, '.git').waitFor();
  assert.match(await row(page, '.git').locator('.fb-row-sub').textContent(), /默认不进$/);
  await row(page, '.git').tap();
  await page.waitForSelector('.fb-snack');
  assert.equal(await page.textContent('.fb-snack'), '「.git」默认不进：里面多是密钥、钥匙串或版本库的内部');
  assert.equal(await title(page), path.basename(dir));
  await page.tap('.fb-more');
  await page.locator('.fb-menu-item', { hasText: '显示隐藏文件' }).tap();

  // a long folder: the first page, the next on scroll, then the count
  await row(page, 'many').tap();
  await waitTitle(page, 'many');
  await page.waitForFunction(() => document.querySelectorAll('.fb-body .fb-list > .fb-row').length === 150);
  await shot(page, 'many');
  for (const end = Date.now() + HANG_MS; (await rowCount(page)) < MANY && Date.now() < end;) {
    await scrollDown(page);
    await page.waitForTimeout(100);
  }
  await page.waitForFunction((n) => document.querySelectorAll('.fb-body .fb-list > .fb-row').length === n, MANY);
  await page.waitForSelector('.fb-count');
  assert.equal(await page.textContent('.fb-count'), `${MANY} 项`);
  // names in natural order, no row twice
  const names = await page.$$eval('.fb-body .fb-row-name', (n) => n.map((x) => x.textContent));
  assert.equal(new Set(names).size, MANY);
  assert.equal(names[0], 'file-000.txt');
  // a refresh asks for every row held at once, from the start, past the Mac's cache
  const asked = page.waitForRequest((r) => r.url().includes('/files/ls?') && r.url().includes('p=many'));
  await page.tap('.fb-more');
  await page.locator('.fb-menu-item', { hasText: '刷新' }).tap();
  const q = new URL((await asked).url()).searchParams;
  assert.deepEqual([q.get('o'), q.get('l'), q.get('fresh')], ['0', String(MANY), '1']);

  // three levels down and back with the browser's back, level by level
  await page.goBack();
  await waitTitle(page, path.basename(dir));
  for (const name of ['a', 'b', 'c']) {
    await row(page, name).tap();
    await waitTitle(page, name);
  }
  assert.deepEqual(await page.$$eval('.fb-crumb', (c) => c.map((x) => x.textContent)), [path.basename(dir), 'a', 'b', 'c']);
  await shot(page, 'deep');
  for (const want of ['b', 'a', path.basename(dir)]) {
    await page.goBack();
    await waitTitle(page, want);
  }
  // a breadcrumb leaves no history entries behind
  await row(page, 'a').tap();
  await waitTitle(page, 'a');
  await row(page, 'b').tap();
  await waitTitle(page, 'b');
  const len = await page.evaluate(() => history.length);
  await page.locator('.fb-crumb', { hasText: path.basename(dir) }).tap();
  await waitTitle(page, path.basename(dir));
  assert.equal(await page.evaluate(() => history.length), len);
  assert.deepEqual(errors, []);
});

test('live changes: a file made on the Mac shows in the folder shown and on the recent tab; the home screen; a wide screen', { skip }, async (t) => {
  const { page, errors } = await open(t);
  await row(page, 'notes').tap();
  await waitTitle(page, 'notes');
  await writeFile(path.join(dir, 'notes', '刚写的.txt'), '新内容\n');
  await row(page, '刚写的.txt').waitFor();
  // The row may come with the folder's refresh, its dot with the recent list after it.
  await row(page, '刚写的.txt').locator('.fb-dot').waitFor();
  assert.equal(await row(page, '刚写的.txt').locator('.fb-dot').count(), 1);
  await page.tap('.fb-tab:has-text("最近")');
  await waitTitle(page, '最近');
  await row(page, '刚写的.txt').waitFor();
  assert.match(await row(page, '刚写的.txt').locator('.fb-row-sub').textContent(), /^notes · \d\d:\d\d$/);
  await shot(page, 'recent');
  // a recent file opens its preview, with the reveal tool
  await row(page, '刚写的.txt').tap();
  await page.waitForSelector('.fb-preview .fb-code-line');
  // the flash is brief: noted as it happens, however late the test looks
  await page.evaluate(() => {
    window.flashed = [];
    new MutationObserver((ms) => ms.forEach((m) => m.target.classList?.contains('flash') && window.flashed.push(m.target.dataset.path)))
      .observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'] });
  });
  await page.tap('.fb-tool[aria-label="在文件夹中显示"]');
  await waitTitle(page, 'notes');
  await page.waitForFunction(() => window.flashed.some((p) => p?.endsWith('/刚写的.txt')));
  // up to the home screen: the Mac under 位置
  await page.tap('.fb-tab:has-text("浏览")');
  await waitTitle(page, path.basename(dir));
  await page.tap('.fb-back');
  await waitTitle(page, '浏览');
  assert.deepEqual(await page.$$eval('.fb-body .fb-section-title', (x) => x.map((e) => e.textContent)), ['位置']);
  assert.equal(await page.textContent('.fb-body .fb-row-sub'), 'mac');
  await shot(page, 'home');
  // a long press (touch held) on a folder: its menu, and the folder made a favourite
  await page.tap('.fb-body .fb-row');
  await waitTitle(page, path.basename(dir));
  await settled(page);
  const box = await row(page, 'notes').boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const at = [{ x: box.x + 60, y: box.y + box.height / 2 }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at });
  await page.waitForSelector('.fb-menu');
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  assert.deepEqual(await page.$$eval('.fb-menu-label', (l) => l.map((x) => x.textContent)), ['打开', '复制路径', '添加到个人收藏', '显示简介']);
  assert.equal(await title(page), path.basename(dir), 'the tap after the hold opened nothing');
  await page.locator('.fb-menu-item', { hasText: '添加到个人收藏' }).tap();
  assert.equal(await page.textContent('.fb-snack'), '已添加到个人收藏');
  await page.tap('.fb-back');
  await waitTitle(page, '浏览');
  assert.deepEqual(await page.$$eval('.fb-body .fb-section-title', (x) => x.map((e) => e.textContent)), ['位置', '个人收藏']);
  await row(page, 'notes').tap();
  await waitTitle(page, 'notes');
  assert.deepEqual(await page.$$eval('.fb-crumb', (c) => c.map((x) => x.textContent)), [path.basename(dir), 'notes']);
  // a wide screen: side bar, no tab bar
  await page.setViewportSize({ width: 1024, height: 768 });
  await page.locator('.fb-side-row', { hasText: path.basename(dir) }).tap();
  await waitTitle(page, path.basename(dir));
  assert.equal(await page.locator('.fb-side-row', { hasText: 'notes' }).count(), 1, 'the favourite in the side bar');
  assert.equal(await page.isVisible('.fb-tabs'), false);
  await shot(page, 'wide');
  assert.deepEqual(errors, []);
});

test('search: results under the folder, with reveal', { skip }, async (t) => {
  const { page, errors } = await open(t);
  await page.tap('.fb-search-input');
  await page.waitForSelector('.fb-search-cancel:not([hidden])');
  assert.equal(await page.textContent('.fb-body .fb-note'), `按名字搜「${path.basename(dir)}」和它下面的所有文件夹`);
  await page.fill('.fb-search-input', '需求');
  await page.waitForSelector('.fb-body .fb-count');
  const names = await page.$$eval('.fb-body .fb-row-name', (n) => n.map((x) => x.textContent).sort());
  assert.deepEqual(names, ['需求草稿.txt', '需求说明.md']);
  assert.match(await page.textContent('.fb-body .fb-count'), /^2 个结果 · /);
  await shot(page, 'search');
  await page.fill('.fb-search-input', '没有这种名字');
  await page.waitForSelector('.fb-empty-title');
  assert.equal(await page.textContent('.fb-empty-title'), '没有找到');
  // reveal from the item menu: the folder opens with the file flashed
  await page.fill('.fb-search-input', '需求说明');
  await page.waitForSelector('.fb-body .fb-count');
  await row(page, '需求说明.md').click({ button: 'right' });
  await page.locator('.fb-menu-item', { hasText: '在文件夹中显示' }).tap();
  await waitTitle(page, 'notes');
  await page.waitForSelector('.fb-row.flash');
  assert.deepEqual(errors, []);
});

test('previews: a long log in chunks, code, Markdown as text-built elements, binary, and back closing the preview', { skip }, async (t) => {
  const { page, errors } = await open(t);
  await row(page, 'logs').tap();
  await waitTitle(page, 'logs');
  await row(page, 'app.log').tap();
  await page.waitForSelector('.fb-preview .fb-code-line');
  const more = await page.textContent('.fb-pv-more');
  assert.match(more, /^继续载入（已显示 6\d(\.\d)? KB，共 2\d\d KB）$/);
  await shot(page, 'log');
  for (const end = Date.now() + HANG_MS; (await page.$('.fb-pv-more')) && Date.now() < end;) {
    await scrollDown(page, '.fb-pv-body');
    await page.waitForTimeout(100);
  }
  await page.waitForSelector('.fb-pv-more', { state: 'detached' });
  const lines = await page.$$eval('.fb-code-line', (l) => l.map((x) => x.textContent));
  const want = (await readFile(path.join(dir, 'logs/app.log'), 'utf8')).trimEnd().split('\n');
  assert.equal(lines.length, want.length);
  assert.ok(lines.every((l, i) => l === want[i]), 'no line split between chunks');
  // back closes the preview and leaves the folder shown
  await page.goBack();
  await page.waitForSelector('.fb-preview', { state: 'detached' });
  assert.equal(await title(page), 'logs');
  // a chunk that ends inside a long line: the next one goes on in the same line
  await row(page, 'one-line.txt').tap();
  await page.waitForSelector('.fb-preview .fb-pv-more');
  await scrollDown(page, '.fb-pv-body');
  await page.waitForSelector('.fb-pv-more', { state: 'detached' });
  assert.deepEqual(await page.$$eval('.fb-code-line', (l) => l.map((x) => x.textContent.length)), [100 * 1024, 3]);
  await page.goBack();
  await page.waitForSelector('.fb-preview', { state: 'detached' });
  // over 256 KB: no edit in the item menu, none in the preview
  await row(page, 'big.txt').click({ button: 'right' });
  await page.waitForSelector('.fb-menu');
  assert.deepEqual(await page.$$eval('.fb-menu-label', (l) => l.map((x) => x.textContent)), ['预览', '复制路径', '发给 Agent…', '显示简介']);
  await page.keyboard.press('Escape');
  await row(page, 'big.txt').tap();
  await page.waitForSelector('.fb-preview .fb-code-line');
  assert.equal(await page.isVisible('.fb-pv-btn:text("编辑")'), false);
  await page.goBack();
  await page.waitForSelector('.fb-preview', { state: 'detached' });
  await page.goBack();
  await waitTitle(page, path.basename(dir));

  // code with colours and line numbers
  await row(page, 'src').tap();
  await waitTitle(page, 'src');
  await row(page, 'main.js').tap();
  await page.waitForSelector('.fb-preview .tk-keyword');
  assert.deepEqual(await page.$$eval('.fb-preview .tk-keyword', (k) => k.map((x) => x.textContent)), ['export', 'function', 'const', 'return']);
  assert.equal(await page.textContent('.fb-preview .tk-comment'), '// entry');
  await shot(page, 'code');
  await page.tap('.fb-pv-btn:text("完成")');
  await page.waitForSelector('.fb-preview', { state: 'detached' });
  await page.goBack();
  await waitTitle(page, path.basename(dir));

  // Markdown with raw HTML: typeset, every tag shown as text
  await row(page, HOSTILE).tap();
  await page.waitForSelector('.fb-preview .fb-md h1');
  const md = await page.$('.fb-preview .fb-md');
  assert.equal(await md.$$eval('script, img, b', (x) => x.length), 0);
  assert.equal(await page.textContent('.fb-preview .fb-md h1'), '标题 <b>粗</b>');
  assert.match(await md.textContent(), /<script>alert\(1\)<\/script>/);
  assert.equal(await md.$$eval('.fb-md-box', (x) => x.map((e) => e.textContent).join('|')), '✓|');
  assert.equal(await md.$$eval('table td', (x) => x.length), 2);
  await shot(page, 'markdown');
  await page.tap('.fb-tool[aria-label="看源文件"]');
  await page.waitForSelector('.fb-preview .fb-code-line');
  await shot(page, 'markdown-source');
  await page.goBack();
  await page.waitForSelector('.fb-preview', { state: 'detached' });

  // mkv is no preview kind: read as text, found binary
  await row(page, 'video.mkv').tap();
  await page.waitForSelector('.fb-pv-card-msg');
  assert.equal(await page.textContent('.fb-pv-card-msg'), '二进制文件：在手机上不能预览');
  await page.goBack();
  await page.waitForSelector('.fb-preview', { state: 'detached' });
  // a secret file is never fetched
  await row(page, 'id_rsa').tap();
  await page.waitForSelector('.fb-pv-card-msg');
  assert.match(await page.textContent('.fb-pv-card-msg'), /^看名字像密钥或凭据/);
  await shot(page, 'locked');
  await page.goBack();
  assert.deepEqual(errors, []);
});

test('pictures and PDF pages are data: addresses, zoomed with a double tap', { skip }, async (t) => {
  const probe = await request(up.port, 'GET', '/api/fetch/mac/files/img?p=pics/icon.png&w=200', undefined, up.token);
  if (probe.status === 404) return t.skip(`the files source has no img yet: ${probe.text}`);
  const { page, errors } = await open(t);
  await row(page, 'pics').tap();
  await waitTitle(page, 'pics');
  await page.waitForSelector('.fb-row img.fb-thumb.loaded');
  assert.equal(await page.$$eval('.fb img', (imgs) => imgs.every((i) => i.src.startsWith('data:image/'))), true);
  await shot(page, 'pics');
  await row(page, 'icon.png').tap();
  await page.waitForFunction(() => /×/.test(document.querySelector('.fb-pv-sub')?.textContent || ''));
  assert.match(await page.textContent('.fb-pv-sub'), /^192 × 192 · 原图 /);
  await settled(page);
  const frame = await page.$('.fb-zoom');
  const box = await frame.boundingBox();
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForFunction(() => document.querySelector('.fb-zoom').dataset.scale === '2.5');
  await shot(page, 'picture');
  await page.goBack();
  await page.waitForSelector('.fb-preview', { state: 'detached' });
  await row(page, 'doc.pdf').tap();
  await page.waitForSelector('.fb-pv-caption');
  assert.match(await page.textContent('.fb-pv-caption'), /^第 1 页，共 1 页 · 手机上只预览第一页$/);
  await shot(page, 'pdf');
  assert.deepEqual(errors, []);
});

test('send to an agent: the agents of another Mac, the path or the content of the file shown', { skip }, async (t) => {
  const paired = await request(up.port, 'POST', '/api/pair', '', up.token);
  assert.equal(paired.status, 200, paired.text);
  const reg = await request(up.port, 'POST', '/api/agent/register', JSON.stringify({ Code: JSON.parse(paired.text).code, Device: 'studio' }), '');
  assert.equal(reg.status, 200, reg.text);
  const pushed = await request(up.port, 'POST', '/api/agent/push', '@codex/draft fill 先看看\n@codex/send press 发送\n@codex/search fill\n', JSON.parse(reg.text).token);
  assert.equal(pushed.status, 200, pushed.text);
  const { page, errors } = await open(t);
  await row(page, 'src').tap();
  await waitTitle(page, 'src');
  await row(page, 'tool.py').tap();
  await page.waitForSelector('.fb-preview .fb-code-line');
  await page.tap('.fb-tool[aria-label="发给 Agent"]');
  await page.waitForSelector('.fb-sheet .fb-seg');
  // only the input fields count as agents; the search field is no target
  assert.deepEqual(await page.$$eval('.fb-sheet .fb-row-name', (n) => n.map((x) => x.textContent)), ['Codex']);
  assert.equal(await page.textContent('.fb-sheet .fb-row-sub'), 'studio');
  assert.equal(await page.inputValue('.fb-sheet textarea'), `先看看\n${path.join(dir, 'src/tool.py')}`);
  assert.equal(await page.textContent('.fb-sheet p.fb-note'), 'Codex 在 studio 上，读不到 mac 的文件：可以改成“放内容”。');
  await page.tap('.fb-seg-btn:text("放内容")');
  assert.equal(await page.inputValue('.fb-sheet textarea'), `先看看\ntool.py（${path.join(dir, 'src/tool.py')}）：\n\`\`\`\n# tool\ndef run(x):\n    return x + 1\n\n\`\`\``);
  await shot(page, 'send');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.fb-sheet', { state: 'detached' });
  assert.equal(await page.isVisible('.fb-preview'), true, 'Escape closes the topmost overlay only');
  assert.deepEqual(errors, []);
});

test('edit: the diff dialog, saved and undone; a change on the Mac in between gives the 409 and nothing is overwritten', { skip }, async (t) => {
  const { page, errors } = await open(t);
  await row(page, 'edit.txt').tap();
  await page.waitForSelector('.fb-preview .fb-code-line');
  await page.tap('.fb-pv-btn:text("编辑")');
  await page.waitForSelector('.fb-editor');
  await page.fill('.fb-editor', 'one\nTWO\nthree\nfour\n');
  await shot(page, 'editor');
  await page.tap('.fb-sheet-btn.strong');
  await page.waitForSelector('.fb-alert');
  assert.equal(await page.textContent('.fb-alert-msg'), '「edit.txt」从第 2 行起：增加 2 行，删除 1 行，存完 19 字节。存完可以撤销。');
  assert.deepEqual(await page.$$eval('.fb-diff-line', (l) => l.map((x) => x.textContent)), ['+ TWO', '- two', '+ four']);
  await shot(page, 'diff');
  await page.tap('.fb-alert-btn.ok');
  await page.waitForSelector('.fb-snack:has-text("已存储")');
  assert.equal(await readFile(path.join(dir, 'edit.txt'), 'utf8'), 'one\nTWO\nthree\nfour\n');
  // the preview shows the saved text
  await page.waitForFunction(() => [...document.querySelectorAll('.fb-code-line')].some((l) => l.textContent === 'four'));
  await page.tap('.fb-snack-act');
  await page.waitForSelector('.fb-snack:has-text("已撤销修改")');
  assert.equal(await readFile(path.join(dir, 'edit.txt'), 'utf8'), 'one\ntwo\nthree\n');
  await page.goBack();
  await page.waitForSelector('.fb-preview', { state: 'detached' });

  // the Mac changes the file while the phone edits it
  await row(page, 'race.txt').click({ button: 'right' });
  await page.locator('.fb-menu-item', { hasText: '编辑' }).tap();
  await page.waitForSelector('.fb-editor');
  await page.fill('.fb-editor', 'from the phone\n');
  await writeFile(path.join(dir, 'race.txt'), 'from the mac\n');
  await page.tap('.fb-sheet-btn.strong');
  await page.tap('.fb-alert-btn.ok');
  await page.waitForSelector('.fb-alert-title:text("没有存")');
  assert.equal(await page.textContent('.fb-alert-msg'), 'Mac 上的这个文件在你打开之后又被改过了，没有存。重新打开再改');
  await shot(page, 'conflict');
  assert.equal(await readFile(path.join(dir, 'race.txt'), 'utf8'), 'from the mac\n');
  await page.tap('.fb-alert-btn.ok');
  await page.waitForFunction(() => document.querySelector('.fb-editor')?.value === 'from the mac\n');
  await page.tap('.fb-sheet-btn:text("取消")');

  // a new file: a name with "/" is refused on the phone, a good one is made and can be undone
  await page.tap('.fb-more');
  await page.locator('.fb-menu-item', { hasText: '新建文本文件' }).tap();
  await page.waitForSelector('.fb-sheet .fb-input');
  await page.fill('.fb-sheet .fb-input', 'x/y.txt');
  await page.tap('.fb-sheet-btn:text("新建")');
  assert.equal(await page.textContent('.fb-sheet .fb-note.bad'), '文件名不对');
  await page.fill('.fb-sheet .fb-input', '新的.txt');
  await page.fill('.fb-sheet textarea', '你好\n');
  await shot(page, 'new');
  await page.tap('.fb-sheet-btn:text("新建")');
  await page.waitForSelector('.fb-snack:has-text("已新建「新的.txt」")');
  assert.equal(await readFile(path.join(dir, '新的.txt'), 'utf8'), '你好\n');
  await row(page, '新的.txt').waitFor();
  await page.tap('.fb-snack-act');
  await page.waitForSelector('.fb-snack:has-text("已撤销新建")');
  await assert.rejects(readFile(path.join(dir, '新的.txt')));
  // information
  await row(page, 'edit.txt').click({ button: 'right' });
  await page.locator('.fb-menu-item', { hasText: '显示简介' }).tap();
  await page.waitForSelector('.fb-info-row');
  const info = await page.$$eval('.fb-info-row', (r) => Object.fromEntries(r.map((x) => [x.firstChild.textContent, x.lastChild.textContent])));
  assert.equal(info['大小'], '14 字节');
  assert.equal(info['位置'], dir);
  assert.equal(info['权限'], '-rw-r--r--');
  await shot(page, 'info');
  assert.deepEqual(errors, []);
});
