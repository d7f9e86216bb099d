// Helpers of the preview tunnel tests: a real `orvik relay` with sign-up and the user's Mac
// paired as a real `orvik agent`, or `orvik up` with both in one process; tickets minted for
// local apps, the fixture apps under tunnel_apps/ served as a dev server serves them, and a
// comparison of a page opened directly with the same page opened through the preview.
import http from 'node:http';
import { spawn, execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startRelay, startUp, stop, request } from './lib.mjs';

export const APPS = path.join(path.dirname(fileURLToPath(import.meta.url)), 'tunnel_apps');
export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const WAIT_MS = 20000;

const run = (bin, args, env) => new Promise((resolve, reject) => {
  execFile(bin, args, { env: { ...process.env, ...env } }, (e, out, err) => (e ? reject(new Error(`${e.message}\n${err}`)) : resolve(out)));
});

// The ticket of a local port on the device "mac", once the agent's tunnel connection is up.
async function mintOn(relayPort, token, port, entry) {
  const body = JSON.stringify({ device: 'mac', port, path: entry });
  for (const end = Date.now() + WAIT_MS; Date.now() < end;) {
    const m = await request(relayPort, 'POST', '/api/tunnel/tickets', body, token);
    if (m.status === 200) return JSON.parse(m.text).ticket;
    await new Promise((res) => setTimeout(res, 100));
  }
  throw new Error(`no ticket for port ${port}`);
}

const rssOf = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// The two ways a user previews: 'pair' (startPreviewPair) and 'up' (startPreviewUp).
export const MODES = ['pair', 'up'];
export const startPreview = (bin, mode) => (mode === 'up' ? startPreviewUp(bin) : startPreviewPair(bin));

// `orvik up` with the Mac "mac" in the same process, its relay signed in from the printed
// address: the same {relay, token, mint(port), rss(), close()} as startPreviewPair.
export async function startPreviewUp(bin) {
  const shared = await mkdtemp(path.join(tmpdir(), 'orvik-shared-'));
  const up = await startUp(bin, shared);
  return {
    relay: up,
    token: up.token,
    mint: (port, entry = '') => mintOn(up.port, up.token, port, entry),
    rss() {
      const one = rssOf(up.proc.pid);
      return { relay: one, agent: one };
    },
    async close() {
      await stop(up);
      await rm(shared, { recursive: true, force: true });
    },
  };
}

// A relay and an agent paired to it as device "mac" of user "xiaolin": {relay, agent, token,
// mint(port), rss(), close()}.
export async function startPreviewPair(bin) {
  const relay = await startRelay(bin);
  const r = await request(relay.port, 'POST', '/api/signup', JSON.stringify({ user: 'xiaolin', pass: 'a-long-pass-phrase' }));
  if (r.status !== 200) throw new Error(`signup: ${r.status} ${r.text}`);
  const token = JSON.parse(r.text).token;
  const agentHome = await mkdtemp(path.join(tmpdir(), 'orvik-agent-'));
  const shared = await mkdtemp(path.join(tmpdir(), 'orvik-shared-'));
  const env = { ORVIK_HOME: agentHome, HOME: agentHome };
  const code = JSON.parse((await request(relay.port, 'POST', '/api/pair', '', token)).text).code;
  await run(bin, ['pair', relay.base, code, '-name', 'mac'], env);
  const agent = spawn(bin, ['agent', `files:${shared}`], { env: { ...process.env, ...env }, stdio: ['pipe', 'ignore', 'ignore'] });
  return {
    relay,
    agent,
    token,
    // The ticket of a local port, once the agent's tunnel connection is up.
    mint: (port, entry = '') => mintOn(relay.port, token, port, entry),
    // Resident memory of the relay and the agent, in bytes.
    rss: () => ({ relay: rssOf(relay.proc.pid), agent: rssOf(agent.pid) }),
    async close() {
      if (agent.exitCode === null) {
        const gone = new Promise((res) => agent.once('exit', res));
        agent.kill();
        await gone;
      }
      await stop(relay);
      for (const d of [agentHome, shared]) await rm(d, { recursive: true, force: true });
    },
  };
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css' };

// A local app on loopback: `routes(req, res, url)` answers first when it returns true; then
// the files of tunnel_apps/<folder>, and, as a dev server of a single-page app does, its
// index.html for every other path without a file extension.
export async function startApp(folder, routes) {
  const root = path.join(APPS, folder);
  const seen = [];
  const server = http.createServer(async (req, res) => {
    seen.push(req);
    const url = new URL(req.url, 'http://x');
    try {
      if (routes && (await routes(req, res, url))) return;
      let file = url.pathname === '/' ? '/index.html' : url.pathname;
      if (!path.extname(file)) file = '/index.html';
      const body = await readFile(path.join(root, path.normalize(file)));
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    server,
    port: server.address().port,
    base: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((r) => {
      server.closeAllConnections?.();
      server.close(() => r());
    }),
  };
}

// An address as the app would show it on its own origin: the relay's origin and the
// ticket's path taken off.
export function appAddress(url, base) {
  const u = new URL(url);
  const p = u.pathname.startsWith(base) ? u.pathname.slice(base.length) || '/' : u.pathname;
  return p + u.search + u.hash;
}
