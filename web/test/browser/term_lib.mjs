// Terminal page tests against real servers: private tmux servers and `orvik up term` on them.
import { mkdtemp, mkdir, writeFile } from 'node:fs/promises';
import { rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startOrvik } from './lib.mjs';

export function hasTmux() {
  try {
    execFileSync('tmux', ['-V'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// A private tmux server with one session running a plain shell; `tmux(...)` runs a command on it.
export function tmuxServer(session, { cols = 80, rows = 24 } = {}) {
  const sock = `orvik-termweb-${process.pid}-${session}`;
  const tmux = (...args) => execFileSync('tmux', ['-L', sock, '-f', '/dev/null', ...args], { encoding: 'utf8' }).trim();
  tmux('new-session', '-d', '-s', session, '-x', String(cols), '-y', String(rows),
    'env', 'PS1=$ ', 'HISTFILE=/dev/null', 'TERM=xterm-256color', 'bash', '--norc', '--noprofile', '-i');
  const socket = tmux('display-message', '-p', '#{socket_path}');
  const kill = () => {
    try {
      tmux('kill-server');
    } catch { /* gone */ }
    rmSync(socket, { force: true });
  };
  return { sock, tmux, kill };
}

// `orvik up term` on that server with the views {name: text}: {proc, home, base, token}.
// env adds to its environment (KELVANE_TERM_STREAM=1: the desktop app's live feed).
export async function startTermUp(bin, sock, views, env = {}) {
  const home = await mkdtemp(path.join(tmpdir(), 'orvik-termweb-'));
  const dir = path.join(home, 'views');
  await mkdir(dir);
  for (const [name, text] of Object.entries(views)) await writeFile(path.join(dir, `${name}.txt`), text);
  return startOrvik(bin, ['up', '-name', 'mac', '-addr', '127.0.0.1:0', '-data', path.join(home, 'data'), '-views', dir, 'term'], home, {
    ORVIK_TMUX_SOCKET: sock,
    ...env,
  });
}
