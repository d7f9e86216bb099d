// Draws the app icon (the shapes of web/icon.svg) into RGBA pixels and PNG files.
import { deflateSync, inflateSync } from 'node:zlib';

const BLUE = [0x0a, 0x84, 0xff];
const GRID = 512;
const SUB = 4; // subsamples per pixel side

const inRoundRect = (x, y, rx, ry, w, h, r) => {
  if (x < rx || y < ry || x > rx + w || y > ry + h) return false;
  const cx = Math.min(Math.max(x, rx + r), rx + w - r);
  const cy = Math.min(Math.max(y, ry + r), ry + h - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
};

// Shapes in grid units; `mask` draws a full-bleed square and keeps the content in the safe circle.
function shapes(mask) {
  const k = mask ? 0.84 : 1;
  const t = (v) => 256 + (v - 256) * k;
  const half = 14 * k;
  const ring = { x: t(112), y: t(128), w: 288 * k, h: 200 * k, r: 28 * k };
  return {
    bg: (x, y) => (mask ? true : inRoundRect(x, y, 0, 0, GRID, GRID, 112)),
    white: (x, y) => {
      const outer = inRoundRect(x, y, ring.x - half, ring.y - half, ring.w + 2 * half, ring.h + 2 * half, ring.r + half);
      const inner = inRoundRect(x, y, ring.x + half, ring.y + half, ring.w - 2 * half, ring.h - 2 * half, ring.r - half);
      if (outer && !inner) return 1;
      const dots = [[176, 1], [256, 0.7], [336, 0.4]];
      for (const [cx, a] of dots) if ((x - t(cx)) ** 2 + (y - t(392)) ** 2 <= (24 * k) ** 2) return a;
      return 0;
    },
  };
}

export function iconPixels(size, mask = false) {
  const s = shapes(mask);
  const px = new Uint8Array(size * size * 4);
  const scale = GRID / size;
  for (let py = 0; py < size; py++) {
    for (let qx = 0; qx < size; qx++) {
      let bg = 0;
      let white = 0;
      for (let j = 0; j < SUB; j++) {
        for (let i = 0; i < SUB; i++) {
          const x = (qx + (i + 0.5) / SUB) * scale;
          const y = (py + (j + 0.5) / SUB) * scale;
          if (s.bg(x, y)) {
            bg++;
            white += s.white(x, y);
          }
        }
      }
      const n = SUB * SUB;
      const a = bg / n;
      const w = bg ? white / bg : 0;
      const o = (py * size + qx) * 4;
      for (let c = 0; c < 3; c++) px[o + c] = Math.round(BLUE[c] + (255 - BLUE[c]) * w);
      px[o + 3] = Math.round(a * 255);
    }
  }
  return px;
}

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
};

export function encodePNG(size, px) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) Buffer.from(px.buffer, y * size * 4, size * 4).copy(raw, y * (size * 4 + 1) + 1);
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([sig, chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

// Pixels of a PNG written by encodePNG (RGBA, 8 bits, no filters).
export function decodePNG(buf) {
  let off = 8;
  let size = 0;
  const idat = [];
  while (off < buf.length) {
    const len = buf.readUInt32BE(off);
    const type = buf.toString('ascii', off + 4, off + 8);
    const data = buf.subarray(off + 8, off + 8 + len);
    if (type === 'IHDR') size = data.readUInt32BE(0);
    if (type === 'IDAT') idat.push(data);
    off += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const px = new Uint8Array(size * size * 4);
  for (let y = 0; y < size; y++) px.set(raw.subarray(y * (size * 4 + 1) + 1, (y + 1) * (size * 4 + 1)), y * size * 4);
  return { size, px };
}

export const ICONS = [
  ['icon-192.png', 192, false],
  ['icon-512.png', 512, false],
  ['icon-maskable.png', 512, true],
];
