// The page's offline copy: its own files are fetched from the relay first (a current copy
// costs a 304) and kept; when the relay cannot be reached the kept copy is served, so the
// page opens and shows that it is connecting instead of a browser error. Nothing else (the
// relay's API, tunnels, fetches) is touched.
const CACHE = 'orvik-page';
const SLOW_MS = 5000; // with a kept copy, a relay slower than this is treated as unreachable

const scope = () => new URL(self.registration.scope);

// The cache key of a request for one of the page's files, or null for anything else. The
// page's files sit directly in the scope; the page itself is kept under the scope's address.
function keyOf(request) {
  if (request.method !== 'GET') return null;
  const url = new URL(request.url);
  const s = scope();
  if (url.origin !== s.origin || !url.pathname.startsWith(s.pathname)) return null;
  const rel = url.pathname.slice(s.pathname.length);
  if (rel === '' || rel === 'index.html') return s.href;
  if (!/^[\w.-]+\.(?:mjs|js|css|json|svg|png|webmanifest)$/.test(rel) || rel === 'sw.js') return null;
  return url.origin + url.pathname;
}

async function keep(cache, key, res) {
  if (!res.ok || res.type !== 'basic') return;
  const old = await cache.match(key);
  if (old && old.headers.get('ETag') && old.headers.get('ETag') === res.headers.get('ETag')) return;
  await cache.put(key, res);
}

async function answer(request, key) {
  const cache = await caches.open(CACHE);
  const kept = await cache.match(key);
  const net = fetch(request).then(async (res) => {
    await keep(cache, key, res.clone()).catch(() => {});
    return res;
  });
  if (!kept) return net;
  let timer = 0;
  const slow = new Promise((resolve) => (timer = setTimeout(() => resolve(kept), SLOW_MS)));
  try {
    return await Promise.race([net, slow]);
  } catch {
    return kept;
  } finally {
    clearTimeout(timer);
  }
}

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (e) => {
  const key = keyOf(e.request);
  if (key) e.respondWith(answer(e.request, key));
});

// The page names the files it loaded before this worker took over; the missing ones are kept.
self.addEventListener('message', (e) => {
  const files = Array.isArray(e.data?.keep) ? e.data.keep : [];
  e.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    for (const url of files) {
      let request;
      try {
        request = new Request(url);
      } catch {
        continue;
      }
      const key = keyOf(request);
      if (!key || (await cache.match(key))) continue;
      try {
        await keep(cache, key, await fetch(request));
      } catch { /* offline: kept next time */ }
    }
  })());
});
