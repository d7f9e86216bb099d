// A watched pane's live feed without a DOM: its lines put back together from the history
// pages and the row (or ring slot) atoms beside its screen atom, the ring checksum that says
// whether the rows arrived whole, and the random keys of leases and typing tokens.

export const HISTORY_PAGE_LINES = 100;
const RING_SEPARATOR = 0x110000;

const count = (v) => (/^\d+$/.test(v ?? '') ? Number(v) : 0);

// 32-bit FNV-1a over the rows' code points, each row closed by a separator.
export function ringSum(rows) {
  let h = 2166136261;
  const mix = (cp) => {
    h = Math.imul(h ^ cp, 16777619) >>> 0;
  };
  for (const row of rows) {
    for (const ch of row) {
      const cp = ch.codePointAt(0);
      if (cp === 13) continue;
      mix(cp === 9 ? 32 : cp);
    }
    mix(RING_SEPARATOR);
  }
  return h >>> 0;
}

// Whether a screen atom comes with the live feed: its lines then live in atoms of their own.
export const isFeed = (screen) => screen.attrs.live !== undefined;

// The lines of a feed screen atom as items ({text}): its history lines (numbered from the
// attribute "first", a hundred to a page atom "history.<n>"), then its live rows ("row.<i>",
// or ring slots "slot.<j>" that keep their place while the screen scrolls). complete is false
// while a piece is missing or the rows do not add up to the checksum; missing lines are empty.
export function feedLines(atoms, screen) {
  const a = screen.attrs;
  const base = `${screen.device}/${screen.app}/`;
  const hist = count(a.history);
  const first = count(a.first);
  const live = count(a.live);
  const rows = count(a.rows);
  const ring = a.ring !== undefined && rows > 0;
  const lines = [];
  let complete = true;
  let page = null;
  let pageNo = -1;
  for (let j = 0; j < hist; j++) {
    const n = first + j;
    const no = Math.floor(n / HISTORY_PAGE_LINES);
    if (no !== pageNo) {
      pageNo = no;
      page = atoms.get(`${base}history.${no}`) ?? null;
    }
    const item = page?.items[n - Math.max(no * HISTORY_PAGE_LINES, first)];
    if (!item) complete = false;
    lines.push({ text: item?.text ?? '' });
  }
  const texts = [];
  for (let i = 0; i < live; i++) {
    const name = ring ? `slot.${(hist + first + i) % rows}` : `row.${i}`;
    const row = atoms.get(base + name);
    if (!row) complete = false;
    texts.push(row?.value ?? '');
  }
  if (complete && ring && String(ringSum(texts)) !== a.ring) complete = false;
  for (const text of texts) lines.push({ text });
  return { lines, complete };
}

// Lower-case letters and digits, as the Mac takes for lease keys and typing nonces.
export function randomKey(length = 16) {
  const bytes = new Uint8Array(length);
  globalThis.crypto.getRandomValues(bytes);
  return [...bytes].map((b) => (b % 36).toString(36)).join('');
}
