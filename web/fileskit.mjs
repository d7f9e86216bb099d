// The files browser's parts that need no page: kinds by extension, the size, time and count
// texts, query strings, the thumbnail frame stream, the line difference of an edit, code
// colouring and the Markdown reader. Everything returns data; the page module builds elements.

export const PAGE = 150; // rows of one listing page
export const PAGE_MAX = 500; // rows of a refresh
export const EDIT_MAX = 262144; // the largest text edited on the phone, as on the Mac

const KIND_TABLE = [
  ['image', 'jpg jpeg png gif heic heif webp tif tiff bmp ico icns jp2 psd dng cr2 cr3 nef arw raf orf rw2', '图像', '#ff9500'],
  ['pdf', 'pdf', 'PDF 文稿', '#ff3b30'],
  ['md', 'md markdown mdx', 'Markdown 文稿', '#5856d6'],
  ['code', 'js mjs cjs ts tsx jsx go py rb rs swift kt kts java c h cc cpp hpp m mm cs php sh zsh bash fish lua dart scala sql r pl vue svelte zig ex exs', '源代码', '#007aff'],
  ['web', 'html htm css scss less xml svg', '网页 / 样式', '#af52de'],
  ['data', 'json jsonl yaml yml toml ini conf cfg lock csv tsv plist mod sum', '数据', '#34c759'],
  ['text', 'txt log text rtf', '纯文本', '#8e8e93'],
  ['archive', 'zip gz tgz bz2 xz 7z rar tar dmg pkg', '压缩包', '#a2845e'],
  ['video', 'mov mp4 m4v avi mkv webm', '视频', '#ff2d55'],
  ['audio', 'mp3 m4a wav aac flac ogg', '音频', '#ff2d55'],
  ['doc', 'doc docx pages epub', '文稿', '#007aff'],
  ['sheet', 'xls xlsx numbers', '表格', '#34c759'],
  ['slides', 'ppt pptx key', '演示文稿', '#ff9500'],
];
const BY_EXT = new Map();
export const KINDS = Object.create(null);
for (const [kind, exts, label, tint] of KIND_TABLE) {
  KINDS[kind] = { kind, label, tint };
  for (const x of exts.split(' ')) BY_EXT.set(x, KINDS[kind]);
}
KINDS.file = { kind: 'file', label: '文稿', tint: '#8e8e93' };
const PLAIN_NAMES = new Set(['readme', 'license', 'makefile', 'dockerfile', 'changelog']);
export const QUICKLOOK = new Set('svg mov mp4 m4v docx doc xlsx xls pptx ppt pages numbers key rtf epub'.split(' '));
const NOT_EDITABLE = new Set(['image', 'pdf', 'archive', 'video', 'audio', 'doc', 'sheet', 'slides']);

// Lower-cased text after the last dot; none when the last dot is the first character.
export function extOf(name) {
  const s = String(name);
  const i = s.lastIndexOf('.');
  return i > 0 ? s.slice(i + 1).toLowerCase() : '';
}

export function kindOf(name) {
  const x = extOf(name);
  if (x) return BY_EXT.get(x) || KINDS.file;
  return PLAIN_NAMES.has(String(name).toLowerCase()) ? KINDS.text : KINDS.file;
}

export const hasThumb = (e) => !e.dir && !e.lock && (['image', 'pdf'].includes(kindOf(e.name).kind) || QUICKLOOK.has(extOf(e.name)));
export const editable = (e) => !e.dir && !e.lock && (e.n == null || e.n < 0 || e.n <= EDIT_MAX) && !NOT_EDITABLE.has(kindOf(e.name).kind);

// A listing row [name, flags, n, t] (or a search row with a relative path) as an entry.
export function entryOf(row, folder) {
  const [name, flags, n, t] = row;
  const path = folder === null ? name : folder ? `${folder}/${name}` : name;
  const base = path.slice(path.lastIndexOf('/') + 1);
  return {
    name: base,
    path,
    dir: !!(flags & 1),
    lock: !!(flags & 2),
    link: !!(flags & 4),
    hidden: !!(flags & 8) || base.startsWith('.'),
    recent: !!(flags & 16),
    n: typeof n === 'number' ? n : -1,
    t: typeof t === 'number' ? t : 0,
  };
}

export const parentOf = (p) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
export const baseOf = (p) => p.slice(p.lastIndexOf('/') + 1);

// ---------------------------------------------------------------- texts

const trimZero = (s) => (s.endsWith('.0') ? s.slice(0, -2) : s);

export function fmtSize(n) {
  if (n === null || n === undefined || typeof n !== 'number' || n < 0 || Number.isNaN(n)) return '';
  if (n < 1000) return `${n} 字节`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1000;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  const t = v >= 100 ? String(Math.round(v)) : trimZero(v.toFixed(1));
  return `${t} ${units[u]}`;
}

const two = (n) => String(n).padStart(2, '0');
const dayStart = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

// Seconds since the epoch as the short text of a row, or with `long` the clock added.
export function fmtTime(sec, long = false, now = new Date()) {
  if (!sec) return '';
  const d = new Date(sec * 1000);
  const clock = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const today = dayStart(now);
  const day = dayStart(d);
  if (day === today) return long ? `今天 ${clock}` : clock;
  const yesterday = dayStart(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  if (day === yesterday) return long ? `昨天 ${clock}` : '昨天';
  const date = d.getFullYear() === now.getFullYear() ? `${d.getMonth() + 1}月${d.getDate()}日` : `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`;
  return long ? `${date} ${clock}` : date;
}

export function fmtKids(n) {
  if (n === null || n === undefined || n < 0) return '';
  return n > 1000 ? '1000+ 项' : `${n} 项`;
}

// Query text: null, empty and false values left out, lists as repeated keys, true as "1".
export function queryOf(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    for (const x of Array.isArray(v) ? v : [v]) {
      if (x === null || x === undefined || x === '' || x === false) continue;
      q.append(k, x === true ? '1' : String(x));
    }
  }
  return q.toString();
}

// ---------------------------------------------------------------- thumbnail frames

// Frames "<index> <type> <length>\n" + bytes, split out of a byte stream as it arrives.
export class FrameReader {
  constructor() {
    this.buf = new Uint8Array(0);
  }

  // Adds bytes; returns the frames now complete, as {index, type, bytes}.
  push(chunk) {
    if (chunk && chunk.length) {
      const b = new Uint8Array(this.buf.length + chunk.length);
      b.set(this.buf);
      b.set(chunk, this.buf.length);
      this.buf = b;
    }
    const out = [];
    let at = 0;
    for (;;) {
      const nl = this.buf.indexOf(10, at);
      if (nl < 0) break;
      const head = new TextDecoder().decode(this.buf.subarray(at, nl));
      const m = /^(\d+) (\S+) (\d+)$/.exec(head);
      if (!m) {
        this.buf = new Uint8Array(0); // a broken stream: nothing after it can be trusted
        return out;
      }
      const len = Number(m[3]);
      if (this.buf.length - (nl + 1) < len) break;
      out.push({ index: Number(m[1]), type: m[2], bytes: this.buf.slice(nl + 1, nl + 1 + len) });
      at = nl + 1 + len;
    }
    if (at) this.buf = this.buf.slice(at);
    return out;
  }
}

// ---------------------------------------------------------------- line difference

const LCS_MAX_CELLS = 250000;

// {add, del, ops: [[sign, line, line number]], at} of two texts split at line breaks.
export function lineDiff(oldText, newText) {
  const a = String(oldText).split('\n');
  const b = String(newText).split('\n');
  let p = 0;
  while (p < a.length && p < b.length && a[p] === b[p]) p++;
  let s = 0;
  while (s < a.length - p && s < b.length - p && a[a.length - 1 - s] === b[b.length - 1 - s]) s++;
  const am = a.slice(p, a.length - s);
  const bm = b.slice(p, b.length - s);
  const ops = [];
  if (am.length * bm.length <= LCS_MAX_CELLS) {
    const n = am.length;
    const m = bm.length;
    const w = m + 1;
    const L = new Uint32Array((n + 1) * w); // L[i][j]: common length of am[i..] and bm[j..]
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        L[i * w + j] = am[i] === bm[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && am[i] === bm[j]) {
        i++;
        j++;
      } else if (j < m && (i >= n || L[i * w + j + 1] >= L[(i + 1) * w + j])) {
        ops.push(['+', bm[j], p + j + 1]);
        j++;
      } else {
        ops.push(['-', am[i], p + i + 1]);
        i++;
      }
    }
  } else {
    am.forEach((l, i) => ops.push(['-', l, p + i + 1]));
    bm.forEach((l, j) => ops.push(['+', l, p + j + 1]));
  }
  return {
    add: ops.filter((o) => o[0] === '+').length,
    del: ops.filter((o) => o[0] === '-').length,
    ops,
    at: p + 1,
  };
}

export const utf8Length = (s) => new TextEncoder().encode(s).length;

// ---------------------------------------------------------------- code colouring

const STYLE_OF = new Map();
for (const [style, exts] of [
  ['js', 'js mjs cjs ts tsx jsx json jsonl vue svelte'],
  ['go', 'go'],
  ['py', 'py'],
  ['swift', 'swift'],
  ['sh', 'sh zsh bash fish rb pl r'],
  ['c', 'c h cc cpp hpp m mm java kt kts cs dart scala php'],
  ['rs', 'rs'],
  ['sql', 'sql lua'],
  ['css', 'css scss less'],
  ['conf', 'yaml yml toml ini conf cfg'],
  ['html', 'html htm xml svg plist'],
]) for (const x of exts.split(' ')) STYLE_OF.set(x, style);

const words = (s) => new Set(s.split(' '));
const KEYWORDS = {
  js: words('break case catch class const continue debugger default delete do else export extends finally for from function if import in instanceof let new of return super switch this throw try typeof var void while with yield async await static get set null undefined true false interface type enum implements private public protected readonly as'),
  go: words('break case chan const continue default defer else fallthrough for func go goto if import interface map package range return select struct switch type var nil true false iota'),
  py: words('and as assert async await break class continue def del elif else except finally for from global if import in is lambda nonlocal not or pass raise return try while with yield None True False self'),
  swift: words('associatedtype class deinit enum extension func import init inout internal let open operator private protocol public static struct subscript typealias var break case continue default defer do else fallthrough for guard if in repeat return switch where while as catch false is nil rethrows super self Self throw throws true try async await some any'),
  sh: words('if then else elif fi case esac for while until do done in function return local export readonly echo set unset shift exit def end class module require begin rescue ensure yield my sub use'),
  c: words('auto break case char const continue default do double else enum extern float for goto if inline int long register return short signed sizeof static struct switch typedef union unsigned void volatile while class public private protected virtual template typename namespace using new delete this true false nullptr bool import package extends implements interface final abstract fun val var object override func'),
  rs: words('as async await break const continue crate dyn else enum extern false fn for if impl in let loop match mod move mut pub ref return self Self static struct super trait true type unsafe use where while'),
  sql: words('select from where insert into values update set delete create table drop alter index join left right inner outer on and or not null is in as order by group having limit offset union all distinct primary key foreign references default local function end then if else elseif return for while do repeat until nil true false'),
};
const LINE_COMMENT = { py: '#', sh: '#', conf: '#', sql: '--' };
const LINE_MAX = 2000;
export const COLOUR_MAX = 2000000;

export const styleOf = (ext) => STYLE_OF.get(String(ext).toLowerCase()) || '';

// One line as [class, text] runs (class '' for plain text); `state` {block} carries an open
// block comment from line to line. Lines over 2,000 characters stay plain.
export function colourLine(line, style, state = { block: false }) {
  if (!style || line.length > LINE_MAX) return [[['', line]], state];
  const runs = [];
  const push = (cls, t) => {
    if (!t) return;
    const last = runs[runs.length - 1];
    if (last && last[0] === cls) last[1] += t;
    else runs.push([cls, t]);
  };
  const lc = style === 'html' ? '' : LINE_COMMENT[style] || (style === 'css' ? '' : '//');
  const [bOpen, bClose] = style === 'html' ? ['<!--', '-->'] : lc === '//' || style === 'css' ? ['/*', '*/'] : ['', ''];
  const kw = KEYWORDS[style];
  let block = state.block;
  let i = 0;
  let afterLt = false;
  while (i < line.length) {
    if (block) {
      const e = line.indexOf(bClose, i);
      if (e < 0) {
        push('tk-comment', line.slice(i));
        i = line.length;
        break;
      }
      push('tk-comment', line.slice(i, e + bClose.length));
      i = e + bClose.length;
      block = false;
      continue;
    }
    if (bOpen && line.startsWith(bOpen, i)) {
      block = true;
      push('tk-comment', bOpen);
      i += bOpen.length;
      continue;
    }
    if (lc && line.startsWith(lc, i)) {
      push('tk-comment', line.slice(i));
      break;
    }
    const c = line[i];
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      while (j < line.length && line[j] !== c) j += line[j] === '\\' ? 2 : 1;
      j = Math.min(j + 1, line.length);
      push('tk-string', line.slice(i, j));
      i = j;
      afterLt = false;
      continue;
    }
    const prev = i ? line[i - 1] : '';
    if (/[0-9]/.test(c) && !/[\w$]/.test(prev)) {
      const m = /^[0-9][0-9_.xXa-fA-FeEpP]*/.exec(line.slice(i));
      const end = i + m[0].length;
      if (!/[\w$]/.test(line[end] || '')) {
        push('tk-number', m[0]);
        i = end;
        continue;
      }
    }
    if (/[A-Za-z_$]/.test(c)) {
      const m = /^[A-Za-z_$][\w$]*/.exec(line.slice(i));
      const w = m[0];
      const hit = style === 'html' ? afterLt : kw && kw.has(style === 'sql' ? w.toLowerCase() : w);
      push(hit ? 'tk-keyword' : '', w);
      i += w.length;
      afterLt = false;
      continue;
    }
    afterLt = style === 'html' && (c === '<' || (c === '/' && prev === '<'));
    push('', c);
    i++;
  }
  return [runs, { block }];
}

// ---------------------------------------------------------------- Markdown

// Inline spans of one line: {t: 'text'|'code'|'strong'|'del'|'em'|'img'|'link', text, kids, title}.
export function inline(s) {
  const out = [];
  let text = '';
  const flush = () => {
    if (text) out.push({ t: 'text', text });
    text = '';
  };
  let i = 0;
  while (i < s.length) {
    const rest = s.slice(i);
    let m;
    if ((m = /^`([^`]+)`/.exec(rest))) {
      flush();
      out.push({ t: 'code', text: m[1] });
    } else if ((m = /^(\*\*|__)(?=\S)(.+?)\1/.exec(rest))) {
      flush();
      out.push({ t: 'strong', kids: inline(m[2]) });
    } else if ((m = /^~~(?=\S)(.+?)~~/.exec(rest))) {
      flush();
      out.push({ t: 'del', kids: inline(m[1]) });
    } else if ((m = /^\*(?! )([^*]+)\*/.exec(rest))) {
      flush();
      out.push({ t: 'em', kids: inline(m[1]) });
    } else if ((m = /^!\[([^\]]*)\]\(([^)\s]*)(?:\s+"[^"]*")?\)/.exec(rest))) {
      flush();
      out.push({ t: 'img', text: `🖼 ${m[1] || '图片'}` });
    } else if ((m = /^\[([^\]]+)\]\(([^)\s]*)(?:\s+"([^"]*)")?\)/.exec(rest))) {
      flush();
      out.push({ t: 'link', kids: inline(m[1]), title: m[2] });
    } else {
      text += s[i];
      i++;
      continue;
    }
    i += m[0].length;
  }
  flush();
  return out;
}

const cells = (line) => line.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim());

// Blocks of a Markdown text: {t: 'h', level, text} | {t: 'hr'} | {t: 'p', text} |
// {t: 'code', lang, lines} | {t: 'table', head, rows} | {t: 'quote', paras} |
// {t: 'list', ordered, items: [{text, task (null|true|false), sub}]}.
export function blocks(src) {
  const lines = String(src).replace(/\r/g, '').split('\n');
  const out = [];
  let para = null;
  let list = null;
  let quote = null;
  const end = () => {
    para = null;
    list = null;
    quote = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    let m;
    if ((m = /^\s*(```|~~~)\s*([\w+#.-]*)/.exec(line))) {
      end();
      const fence = m[1];
      const block = { t: 'code', lang: m[2] || '', lines: [] };
      for (i++; i < lines.length && !lines[i].trimStart().startsWith(fence); i++) block.lines.push(lines[i]);
      out.push(block);
      continue;
    }
    if (!line.trim()) {
      end();
      continue;
    }
    if ((m = /^(#{1,6}) (.*)$/.exec(line))) {
      end();
      out.push({ t: 'h', level: m[1].length, text: m[2].replace(/\s*#+\s*$/, '').trim() });
      continue;
    }
    if (/^ {0,3}([-*_])(\s*\1){2,}\s*$/.test(line)) {
      end();
      out.push({ t: 'hr' });
      continue;
    }
    if (/^\s*\|.*\|\s*$/.test(line) && i + 1 < lines.length && /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/.test(lines[i + 1])) {
      end();
      const table = { t: 'table', head: cells(line), rows: [] };
      for (i += 2; i < lines.length && /^\s*\|.*\|\s*$/.test(lines[i]); i++) table.rows.push(cells(lines[i]));
      i--;
      out.push(table);
      continue;
    }
    if ((m = /^\s*>\s?(.*)$/.exec(line))) {
      para = null;
      list = null;
      if (!quote) out.push((quote = { t: 'quote', paras: [] }));
      if (!m[1].trim()) quote.paras.push('');
      else if (quote.paras.length && quote.paras[quote.paras.length - 1]) quote.paras[quote.paras.length - 1] += ` ${m[1].trim()}`;
      else quote.paras.push(m[1].trim());
      continue;
    }
    if ((m = /^(\s*)([-*+]|\d+[.)]) (.*)$/.exec(line))) {
      para = null;
      quote = null;
      const ordered = /\d/.test(m[2]);
      if (!list || list.ordered !== ordered) out.push((list = { t: 'list', ordered, items: [] }));
      let text = m[3];
      let task = null;
      const tm = /^\[( |x|X)\] (.*)$/.exec(text);
      if (tm) {
        task = tm[1] !== ' ';
        text = tm[2];
      }
      list.items.push({ text, task, sub: m[1].length >= 2 });
      continue;
    }
    if (list && /^\s{2,}\S/.test(line)) {
      const last = list.items[list.items.length - 1];
      last.text += ` ${line.trim()}`;
      continue;
    }
    list = null;
    quote = null;
    if (para) para.text += ` ${line.trim()}`;
    else out.push((para = { t: 'p', text: line.trim() }));
  }
  return out;
}
