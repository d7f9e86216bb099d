// A dev server's client as Vite's is: a websocket to the server (its host and port from
// import.meta.url, subprotocol "vite-hmr"); an update message imports the changed module again
// under a computed specifier (base + path + a timestamp) and hands it to the page; when the
// socket is lost it pings the server (through a SharedWorker where one exists, else from the
// page) until the server answers, then reloads. An error message shows the error overlay, a
// custom element with a shadow root, until the next update clears it. A style sheet's update
// puts a new <link> after the old one, its address made from the old one's href, and removes
// the old one once the new one loaded.
const importMetaUrl = new URL(import.meta.url);
const base = '/';
const socketProtocol = importMetaUrl.protocol === 'https:' ? 'wss' : 'ws';
const socketHost = `${importMetaUrl.hostname}:${importMetaUrl.port}${base}`;
const status = (s) => (document.getElementById('status').textContent = s);

function setupWebSocket(protocol, hostAndPath) {
  const socket = new WebSocket(`${protocol}://${hostAndPath}?token=dev`, 'vite-hmr');
  socket.addEventListener('open', () => status('connected'), { once: true });
  socket.addEventListener('message', async ({ data }) => handleMessage(JSON.parse(data)));
  socket.addEventListener('close', async ({ wasClean }) => {
    if (wasClean) return;
    status('Polling for restart...');
    await waitForSuccessfulPing(protocol, hostAndPath);
    location.reload();
  });
  return socket;
}

const overlayId = 'vite-error-overlay';
class ErrorOverlay extends HTMLElement {
  constructor(err) {
    super();
    this.root = this.attachShadow({ mode: 'open' });
    this.root.innerHTML = '<style>.window { position: fixed; inset: 0; background: rgba(0,0,0,0.66); color: #ff5555 }</style><div class="window"><pre class="message"></pre></div>';
    this.root.querySelector('.message').textContent = err.message;
    this.root.querySelector('.window').addEventListener('click', (e) => e.stopPropagation());
  }
}
if (customElements && !customElements.get(overlayId)) customElements.define(overlayId, ErrorOverlay);
const clearErrorOverlay = () => document.querySelectorAll(overlayId).forEach((n) => n.remove());

async function handleMessage(payload) {
  if (payload.type === 'error') {
    clearErrorOverlay();
    document.body.appendChild(new ErrorOverlay(payload.err));
    return;
  }
  if (payload.type !== 'update') return;
  clearErrorOverlay();
  for (const update of payload.updates) {
    if (update.type === 'css-update') {
      const cleanUrl = (u) => u.replace(/[?#].*$/s, '');
      const el = Array.from(document.querySelectorAll('link')).find((e) => cleanUrl(e.href).includes(update.path));
      const next = el.cloneNode();
      next.href = new URL(`${base}${update.path.slice(1)}?t=${update.timestamp}`, el.href).href;
      next.addEventListener('load', () => el.remove(), { once: true });
      el.after(next);
      continue;
    }
    const mod = await import(base + update.path.slice(1) + `?import&t=${update.timestamp}`);
    window.__hmrApply(update.path, mod);
  }
}

function ping(url) {
  return new Promise((resolve) => {
    const s = new WebSocket(url, 'vite-ping');
    s.addEventListener('open', () => {
      s.close();
      resolve(true);
    });
    s.addEventListener('error', () => resolve(false));
  });
}

async function waitForSuccessfulPing(protocol, hostAndPath) {
  const url = `${protocol}://${hostAndPath}`;
  if (typeof SharedWorker === 'undefined') {
    while (!(await ping(url))) await new Promise((r) => setTimeout(r, 200));
    return;
  }
  const blob = new Blob([`onconnect = (e) => { const port = e.ports[0]; port.postMessage('ready'); };`], { type: 'application/javascript' });
  const worker = new SharedWorker(URL.createObjectURL(blob));
  await new Promise((r) => worker.port.addEventListener('message', r, { once: true }, worker.port.start()));
  while (!(await ping(url))) await new Promise((r) => setTimeout(r, 200));
}

setupWebSocket(socketProtocol, socketHost);
