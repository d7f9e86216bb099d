// The page checks each of its files' validators itself: fetched, then fetched again with the
// validator the answer carried, which the app confirms with 304.
const checks = {};
for (const f of ['/app.js', '/lib.js', '/style.css', '/logo.svg', '/data.json']) {
  const first = await fetch(f);
  const tag = first.headers.get('ETag');
  await first.arrayBuffer();
  const again = await fetch(f, { headers: { 'If-None-Match': tag } });
  checks[f] = { validator: tag !== null, again: again.status };
}
window.results = checks;
