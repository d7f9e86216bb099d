// Browser test helpers: a static file server over the repository (with room for fake
// relay routes) and headless chromium through playwright-core.
import http from 'node:http';
import net from 'node:net';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import { mkdirSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.webmanifest': 'application/manifest+json',
};

// Serves files under `root` at `prefix`; `routes(req, res, url)` answers first when it returns true.
export async function serve({ root = REPO, prefix = '/', routes } = {}) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    try {
      if (routes && (await routes(req, res, url))) return;
    } catch (e) {
      res.writeHead(500);
      res.end(String(e));
      return;
    }
    let p = decodeURIComponent(url.pathname);
    if (!p.startsWith(prefix)) {
      res.writeHead(404);
      return res.end('404 page not found');
    }
    p = p.slice(prefix.length);
    if (p === '' || p.endsWith('/')) p += 'index.html';
    const file = path.resolve(root, p);
    if (!file.startsWith(path.resolve(root))) {
      res.writeHead(403);
      return res.end();
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-cache' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end('404 page not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  server.keepAliveTimeout = 1;
  return {
    base,
    close: () => new Promise((r) => {
      server.closeAllConnections?.();
      server.close(() => r());
    }),
  };
}

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch { /* next */ }
  }
  throw new Error('chromium not on PATH');
}

// A ceiling for a test's waits on an event: only a hang reaches it.
export const HANG_MS = 60000;

// One browser per test file, with a fresh user-data folder; its waits have the ceiling above.
export async function browser(options = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), 'orvik-chromium-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 393, height: 852 },
    ...options,
  });
  ctx.setDefaultTimeout(HANG_MS);
  return {
    ctx,
    async close() {
      await ctx.close();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// Screenshot folder of this run (ORVIK_WEB_SHOTS), or none.
export function shotsDir() {
  const d = process.env.ORVIK_WEB_SHOTS;
  if (!d) return null;
  mkdirSync(d, { recursive: true });
  return d;
}

// Fails the page on uncaught errors so a broken module cannot pass silently.
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('response', (r) => r.status() === 404 && !r.url().endsWith('/favicon.ico') && errors.push(`404 ${r.url()}`));
  return errors;
}

// Controls under `root` whose hit area is smaller than 44×44: a circle of 44 px around the
// control's centre must land on it (its edge and its diagonals are probed). Text fields count;
// a control scrolled out of sight (out of the window, or hidden by its scroller's edge or a
// bar over it) is scrolled into it first.
export function smallTargets(page, root) {
  return page.evaluate((root) => {
    const out = [];
    const hits = (e, h) => !!h && (h === e || e.contains(h) || !!h.closest('label')?.contains(e));
    const probes = [[21, 0], [-21, 0], [0, 21], [0, -21], [15, 15], [15, -15], [-15, 15], [-15, -15]];
    for (const scope of document.querySelectorAll(root)) {
      for (const e of scope.querySelectorAll('button, select, a[href], [role="tab"], input:not([type="hidden"]), textarea')) {
        if (e.closest('[hidden], [inert]') || e.disabled) continue;
        let r = e.getBoundingClientRect();
        const cs = getComputedStyle(e);
        if (!r.width || !r.height || cs.visibility === 'hidden' || Number(cs.opacity) === 0) continue;
        // in sight: itself and the circle probed round it within the window, its centre not covered
        const seen = (r) => {
          const [x, y] = [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
          return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight &&
            x >= 22 && y >= 22 && x + 22 <= innerWidth && y + 22 <= innerHeight && hits(e, document.elementFromPoint(x, y));
        };
        if (!seen(r)) { // scrolled away: brought in
          e.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
          r = e.getBoundingClientRect();
          if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) continue;
        }
        const cx = (r.left + r.right) / 2;
        const cy = (r.top + r.bottom) / 2;
        const points = probes.map(([dx, dy]) => [cx + dx, cy + dy]).filter(([x, y]) => x >= 0 && y >= 0 && x < innerWidth && y < innerHeight);
        if (points.some(([x, y]) => !hits(e, document.elementFromPoint(x, y)))) {
          out.push(`${e.tagName.toLowerCase()} "${(e.getAttribute('aria-label') || e.textContent).trim().slice(0, 20)}" ${Math.round(r.width)}×${Math.round(r.height)}`);
        }
      }
    }
    return out;
  }, root);
}

// What fits the terminal grid: its font size, a digit's width per pixel of font, the scroll
// box's width and the height of the page body `bodySel` (0 without one).
export function termRoom(page, bodySel) {
  return page.evaluate((sel) => {
    const g = document.querySelector('.term-grid');
    const font = parseFloat(getComputedStyle(g).fontSize);
    const probe = document.createElement('span');
    probe.textContent = '0'.repeat(40);
    probe.style.cssText = 'position:absolute;visibility:hidden;font-size:100px;white-space:pre';
    g.append(probe);
    const ratio = probe.getBoundingClientRect().width / 4000;
    probe.remove();
    const width = document.querySelector('.term-scroll').clientWidth;
    return { font, ratio, width, height: sel ? document.querySelector(sel).clientHeight : 0 };
  }, bodySel);
}

// ---------------------------------------------------------------- real relays

const START_TIMEOUT_MS = HANG_MS;

// Runs orvik with `args` and `home` as its home, and waits for the address it prints:
// {proc, home, url, base, port, token}.
export async function startOrvik(bin, args, home, env = {}) {
  const proc = spawn(bin, args, {
    env: { ...process.env, ORVIK_HOME: home, HOME: home, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${args[0]} printed no address:\n${out}\n${err}`)), START_TIMEOUT_MS);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /打开：(\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on('exit', (code) => reject(new Error(`${args[0]} ended (${code}):\n${out}\n${err}`)));
  });
  const u = new URL(url);
  const token = new URLSearchParams(u.hash.slice(1)).get('token');
  return { proc, home, url, base: u.origin, port: Number(u.port), token };
}

// `orvik demo` on a free port with a temporary home: {proc, home, url, base, port, token}.
export async function startDemo(bin, env = {}) {
  const home = await mkdtemp(path.join(tmpdir(), 'orvik-demo-'));
  return startOrvik(bin, ['demo', '--addr', '127.0.0.1:0'], home, env);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Whether process pid holds a socket listening on the loopback port: a port picked free can be taken by
// another test before the child binds it, and a request would then reach that other one.
function listensOn(pid, port) {
  const inodes = new Set();
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[3] === '0A' && parseInt(f[1].split(':')[1], 16) === port) inodes.add(`socket:[${f[9]}]`);
  }
  if (!inodes.size) return false;
  try {
    return readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return inodes.has(readlinkSync(`/proc/${pid}/fd/${fd}`));
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

// A fresh `orvik relay` (open sign-up) with an empty data folder: {proc, home, base, port}.
export async function startRelay(bin) {
  const home = await mkdtemp(path.join(tmpdir(), 'orvik-relay-'));
  const deadline = Date.now() + START_TIMEOUT_MS;
  let err = '';
  // A relay that ends before it listens lost its port to someone else: again on another one.
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const proc = spawn(bin, ['relay', '-addr', `127.0.0.1:${port}`, '-data', path.join(home, 'data'), '-signup'], {
      env: { ...process.env, ORVIK_HOME: home, HOME: home },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    err = '';
    proc.stderr.on('data', (d) => (err += d));
    while (proc.exitCode === null) {
      if (listensOn(proc.pid, port)) return { proc, home, base: `http://127.0.0.1:${port}`, port, bin };
      if (Date.now() > deadline) {
        proc.kill();
        throw new Error(`relay did not listen:\n${err}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  throw new Error(`relay ended:\n${err}`);
}

// The relay of startRelay stopped and started again on its port and data folder, as after a
// restart of the server: the same {proc, home, base, port} with the new process.
export async function restartRelay(relay) {
  const gone = new Promise((r) => relay.proc.once('exit', r));
  relay.proc.kill();
  await gone;
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    const proc = spawn(relay.bin, ['relay', '-addr', `127.0.0.1:${relay.port}`, '-data', path.join(relay.home, 'data'), '-signup'], {
      env: { ...process.env, ORVIK_HOME: relay.home, HOME: relay.home },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    proc.stderr.on('data', (d) => (err += d));
    while (proc.exitCode === null) {
      if (listensOn(proc.pid, relay.port)) {
        relay.proc = proc;
        return relay;
      }
      if (Date.now() > deadline) {
        proc.kill();
        throw new Error(`relay did not listen again:\n${err}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    if (Date.now() > deadline) throw new Error(`relay ended:\n${err}`);
  }
}

// Ends a process started above and removes its home.
export async function stop(p) {
  if (!p) return;
  if (p.proc.exitCode === null && p.proc.signalCode === null) {
    const gone = new Promise((r) => p.proc.once('exit', r));
    p.proc.kill();
    await gone;
  }
  await rm(p.home, { recursive: true, force: true });
}

// One request on a connection of its own: {status, text}.
export function request(port, method, pathname, body, token) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const req = http.request({ host: '127.0.0.1', port, method, path: pathname, agent: false, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A TCP relay in front of a port that can cut every connection and refuse new ones.
export async function cutter(port) {
  const conns = new Set();
  let refusing = false;
  const server = net.createServer((c) => {
    if (refusing) return c.destroy();
    const up = net.connect(port, '127.0.0.1');
    const pair = [c, up];
    conns.add(pair);
    const end = () => {
      conns.delete(pair);
      c.destroy();
      up.destroy();
    };
    c.on('error', end).on('close', end);
    up.on('error', end).on('close', end);
    c.pipe(up);
    up.pipe(c);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    drop() {
      refusing = true;
      for (const [c, up] of conns) {
        c.destroy();
        up.destroy();
      }
    },
    restore() {
      refusing = false;
    },
    close() {
      this.drop();
      return new Promise((r) => server.close(() => r()));
    },
  };
}

// An HTTP proxy in front of a port that counts what each answer weighs as it came from the
// relay (status line, header fields and body as sent): `log` holds {path, status, bytes}.
// hold(path) keeps requests of that path waiting until the function it returns is called.
export async function meter(port) {
  const log = [];
  const gates = new Map();
  const server = http.createServer(async (req, res) => {
    const gate = gates.get(new URL(req.url, 'http://x').pathname);
    if (gate) await gate;
    const up = http.request({ host: '127.0.0.1', port, method: req.method, path: req.url, headers: req.headers, agent: false }, (ur) => {
      let bytes = `HTTP/1.1 ${ur.statusCode} ${ur.statusMessage}\r\n`.length + 2;
      for (let i = 0; i < ur.rawHeaders.length; i += 2) bytes += ur.rawHeaders[i].length + ur.rawHeaders[i + 1].length + 4;
      const entry = { path: new URL(req.url, 'http://x').pathname, status: ur.statusCode, bytes };
      log.push(entry);
      res.writeHead(ur.statusCode, ur.statusMessage, ur.rawHeaders);
      ur.on('data', (c) => {
        entry.bytes += c.length;
        res.write(c);
      });
      ur.on('end', () => res.end());
      ur.on('error', () => res.destroy());
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    log,
    hold(pathname) {
      let open;
      gates.set(pathname, new Promise((r) => (open = r)));
      return () => {
        gates.delete(pathname);
        open();
      };
    },
    close: () => new Promise((r) => {
      server.closeAllConnections?.();
      server.close(() => r());
    }),
  };
}

// `orvik up` sharing `folder` as the files source of device `name`: {proc, home, url, base, port, token}.
export async function startUp(bin, folder, name = 'mac') {
  const home = await mkdtemp(path.join(tmpdir(), 'orvik-up-'));
  return startOrvik(bin, ['up', '-name', name, `files:${folder}`, '-addr', '127.0.0.1:0', '-data', path.join(home, 'data')], home);
}
