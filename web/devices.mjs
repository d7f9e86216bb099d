// The user's paired Macs as the page tells of them, without a DOM: which are online (the
// relay's status atoms, else its device list, which a restarted relay still has), when this
// browser last saw each online, and the sentences said while none has anything to show.

export const SEEN_KEY = 'orvik-seen';
const SEEN_EVERY_MS = 60000; // a device online is noted at most this often

// [{name, online}] in name order: every device of the relay's list and of the status atoms;
// a status atom (live) wins over the list (as of its last asking).
export function presence(atoms, listed) {
  const on = new Map();
  for (const d of Array.isArray(listed) ? listed : []) {
    if (d && typeof d.name === 'string' && d.name) on.set(d.name, d.online === true);
  }
  for (const a of atoms.values()) if (a.app === '_' && a.name === 'status') on.set(a.device, a.value === 'online');
  return [...on.keys()].sort().map((name) => ({ name, online: on.get(name) }));
}

// The times devices were last seen online (ms since the epoch), as kept in `text`.
export function readSeen(text) {
  try {
    const v = JSON.parse(text || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// Notes the online devices as seen now; answers the new table, or null when nothing changed
// enough to be written.
export function noteSeen(seen, devices, now) {
  let out = null;
  for (const d of devices) {
    if (!d.online) continue;
    const was = Number(seen[d.name]) || 0;
    if (now - was < SEEN_EVERY_MS) continue;
    out ??= { ...seen };
    out[d.name] = now;
  }
  return out;
}

const two = (n) => String(n).padStart(2, '0');
const dayStart = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

// "刚才", "今天 14:05", "昨天 14:05", "5月3日 14:05" or with the year for another year.
export function whenText(ms, now = Date.now()) {
  const d = new Date(ms);
  const n = new Date(now);
  if (now - ms < SEEN_EVERY_MS * 2 && now >= ms) return '刚才';
  const clock = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const today = dayStart(n);
  if (dayStart(d) === today) return `今天 ${clock}`;
  if (dayStart(d) === dayStart(new Date(n.getFullYear(), n.getMonth(), n.getDate() - 1))) return `昨天 ${clock}`;
  const date = d.getFullYear() === n.getFullYear() ? `${d.getMonth() + 1}月${d.getDate()}日` : `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日`;
  return `${date} ${clock}`;
}

// The short note over a view that shows Macs gone offline (their last state), '' when the
// Macs it shows are all online; `shown` names the devices whose atoms the page holds.
export function awayText(devices, shown) {
  const off = devices.filter((d) => !d.online && shown.has(d.name)).map((d) => d.name);
  if (!off.length) return '';
  if (off.length === 1) return `${off[0]} 不在线`;
  return off.length === shown.size ? 'Mac 都不在线' : `${off.length} 台 Mac 不在线`;
}

// What the page says of paired devices none of which is online: {title, text}.
export function offlineText(devices, seen, now = Date.now()) {
  const names = devices.map((d) => d.name);
  const one = names.length === 1;
  const title = one ? `${names[0]} 不在线` : 'Mac 都不在线';
  const last = devices.map((d) => Number(seen[d.name]) || 0).filter((t) => t > 0);
  const since = last.length ? `，上次在线是${whenText(Math.max(...last), now)}` : '';
  const who = one ? `这台 Mac「${names[0]}」` : `「${names.join('」「')}」这 ${names.length} 台 Mac `;
  return { title, text: `${who}已经配对好了，只是现在没有连上中继${since}。` };
}
