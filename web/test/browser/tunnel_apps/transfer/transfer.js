// A 50 MB upload made in the page (the bytes follow pattern(), as the test's app expects),
// posted with fetch; the app's answer is shown.
export function pattern(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >> 11)) & 255;
  return b;
}

document.getElementById('up').addEventListener('click', async () => {
  const out = document.getElementById('upload');
  try {
    const r = await fetch('/upload', { method: 'POST', body: new Blob([pattern(50_000_000)]), headers: { 'Content-Type': 'application/octet-stream' } });
    out.textContent = `${r.status} ${await r.text()}`;
  } catch (e) {
    out.textContent = `failed ${e}`;
  }
});
