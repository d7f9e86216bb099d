// A dev server's client as Vite's is: a websocket to the server (its host and port from
// import.meta.url, subprotocol "vite-hmr"); an update message imports the changed module again
// under a computed specifier (base + path + a timestamp) and hands it to the page; when the
// socket is lost it pings the server (through a SharedWorker where one exists, else from the
// page) until the server answers, then reloads.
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

async function handleMessage(payload) {
  if (payload.type !== 'update') return;
  for (const update of payload.updates) {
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
