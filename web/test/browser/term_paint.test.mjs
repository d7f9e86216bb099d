// The line painter in chromium: what each run looks like as drawn (colours from elements and
// highlights together), cell positions of wide and combining characters, the text a
// selection copies, nodes kept for a line of the same shape or whose runs moved, and more colours on the page at
// once than there are highlights.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serve, browser, watchErrors } from './lib.mjs';

const E = '\x1b';
let server;
let b;
let page;
let errors;

before(async () => {
  server = await serve();
  b = await browser({ viewport: { width: 1200, height: 600 } });
  page = await b.ctx.newPage();
  errors = watchErrors(page);
  await page.goto(`${server.base}/web/test/browser/harness.html`);
  await page.waitForSelector('body[data-ready="1"]');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(async () => {
    window.P = await import('/web/term_paint.mjs');
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = '/web/term.css';
    document.head.append(link);
    await new Promise((r) => link.addEventListener('load', r, { once: true }));
    const v = document.createElement('div');
    v.className = 'view';
    v.innerHTML = '<div class="term"><div class="term-grid" style="font-size:16px"></div></div>';
    document.body.append(v);
    window.grid = v.querySelector('.term-grid');
    // a page without highlights, where runs keep their colours inline
    const frame = document.createElement('iframe');
    frame.style.cssText = 'width: 1000px; height: 200px';
    document.body.append(frame);
    const fw = frame.contentWindow;
    Object.defineProperty(fw.CSS, 'highlights', { value: undefined });
    const fl = fw.document.createElement('link');
    fl.rel = 'stylesheet';
    fl.href = '/web/term.css';
    fw.document.head.append(fl);
    await new Promise((r) => fl.addEventListener('load', r, { once: true }));
    fw.document.body.innerHTML = v.outerHTML;
    const bare = fw.document.querySelector('.term-grid');
    const c = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    // a CSS colour as drawn over nothing: [r, g, b, alpha]
    const rgba = (css) => {
      c.clearRect(0, 0, 1, 1);
      c.fillStyle = 'rgba(0, 0, 0, 0)';
      c.fillStyle = css;
      c.fillRect(0, 0, 1, 1);
      const d = c.getImageData(0, 0, 1, 1).data;
      return [d[0], d[1], d[2], Math.round((d[3] / 255) * 100) / 100];
    };
    const texts = (line) => {
      const w = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      const out = [];
      let at = 0;
      for (let n; (n = w.nextNode());) {
        out.push({ n, at });
        at += n.data.length;
      }
      return out;
    };
    // The text node and offset of a line's text position.
    const point = (line, i) => {
      const ts = texts(line);
      const t = ts.findLast((x) => x.at <= i);
      return [t.n, i - t.at];
    };
    // How the character at position i of a line is drawn, from its elements and highlights.
    window.drawn = (line, i) => {
      const [node, off] = point(line, i);
      const el = node.parentElement;
      const getComputedStyle = (e, p) => e.ownerDocument.defaultView.getComputedStyle(e, p);
      const cs = getComputedStyle(el);
      let fg = cs.color;
      let bg = '';
      let alpha = 1;
      const lines = new Set(cs.textDecorationLine === 'none' ? [] : cs.textDecorationLine.split(' '));
      for (let e = el; e !== line.parentElement; e = e.parentElement) {
        const s = getComputedStyle(e);
        alpha *= Number(s.opacity);
        if (!bg && rgba(s.backgroundColor)[3] > 0) bg = s.backgroundColor;
        if (e !== el && s.textDecorationLine !== 'none') for (const d of s.textDecorationLine.split(' ')) lines.add(d);
      }
      const live = document.createRange();
      for (const [name, h] of CSS.highlights) {
        for (const r of h) {
          live.setStart(r.startContainer, r.startOffset);
          live.setEnd(r.endContainer, r.endOffset);
          if (!live.isPointInRange(node, off) || !live.isPointInRange(node, off + 1)) continue;
          const hs = getComputedStyle(el, `::highlight(${name})`);
          fg = hs.color;
          if (rgba(hs.backgroundColor)[3] > 0) bg = hs.backgroundColor;
          if (hs.textDecorationLine !== 'none') for (const d of hs.textDecorationLine.split(' ')) lines.add(d);
        }
      }
      const f = rgba(fg);
      f[3] = Math.round(f[3] * alpha * 100) / 100;
      const k = bg ? rgba(bg) : null;
      if (k) k[3] = Math.round(k[3] * alpha * 100) / 100;
      return { fg: f, bg: k, weight: cs.fontWeight, italic: cs.fontStyle === 'italic', lines: [...lines].sort().join(' '), blink: getComputedStyle(el).animationName === 'term-blink' || !!el.closest('.t-k') };
    };
    // The left edge of the character at position i of a line, in cells from the line's start.
    window.cellAt = (line, i) => {
      const [node, off] = point(line, i);
      const r = document.createRange();
      r.setStart(node, off);
      r.setEnd(node, off + 1);
      const probe = document.createElement('span');
      probe.textContent = '0'.repeat(10);
      probe.style.cssText = 'position:absolute;visibility:hidden';
      line.append(probe);
      const cell = probe.getBoundingClientRect().width / 10;
      probe.remove();
      return (r.getBoundingClientRect().left - line.getBoundingClientRect().left) / cell;
    };
    window.clearGrid = () => {
      for (const l of grid.children) P.unpaint(l);
      grid.replaceChildren();
    };
    window.line = (text, into = grid) => {
      const l = into.ownerDocument.createElement('div');
      l.className = 'term-line';
      into.append(l);
      P.paint(l, text);
      return l;
    };
    window.bareLine = (text) => line(text, bare);
  });
});
after(async () => {
  await b?.close();
  await server?.close();
});

const FG = [29, 29, 31, 1]; // the light palette's text colour
const BG = [255, 255, 255, 1];

test('runs as drawn: colours, inverse, dim, lines, hidden, bold, italic and blink, also together', async () => {
  const text = [
    `${E}[31mred `, `${E}[38;5;245mgrey${E}[0m `, `${E}[1;7minv${E}[0m `, `${E}[2mdim${E}[0m `, `${E}[2;44mdimbg${E}[0m `,
    `${E}[4;32mund${E}[0m `, `${E}[9mstk${E}[0m `, `${E}[4;9;53mall${E}[0m `, `${E}[8mhid${E}[0m `, `${E}[8;41mhidbg${E}[0m `,
    `${E}[3;38;2;1;2;3mital${E}[0m `, `${E}[5;96mblk${E}[0m `, `${E}[1;4;48;5;196;38;5;16mboldund${E}[0m `,
    `${E}[7mrev${E}[0m `, `${E}[4;58;2;9;8;7mulc${E}[0m plain`,
  ].join('');
  const cases = [
    ['red', { fg: [201, 39, 26, 1] }],
    ['grey', { fg: [138, 138, 138, 1] }],
    ['inv', { fg: BG, bg: FG, weight: '650' }],
    ['dim', { fg: [29, 29, 31, 0.58] }],
    ['dimbg', { fg: [29, 29, 31, 0.58], bg: [10, 95, 209, 0.58] }],
    ['und', { fg: [26, 127, 55, 1], lines: 'underline' }],
    ['stk', { lines: 'line-through' }],
    ['all', { lines: 'line-through overline underline' }],
    ['hid', { fg: [0, 0, 0, 0] }],
    ['hidbg', { fg: [0, 0, 0, 0], bg: [201, 39, 26, 1] }],
    ['ital', { fg: [1, 2, 3, 1], italic: true }],
    ['blk', { fg: [27, 152, 170, 1], blink: true }],
    ['boldund', { fg: [0, 0, 0, 1], bg: [255, 0, 0, 1], weight: '650', lines: 'underline' }],
    ['rev', { fg: BG, bg: FG }],
    ['ulc', { lines: 'underline' }],
    ['plain', {}],
  ];
  // drawn with highlights, and with colours inline where the browser has none
  const drawings = await page.evaluate(([text, probes]) => {
    clearGrid();
    return [line(text), bareLine(text)].map((l) => {
      const plain = l.textContent;
      return probes.map((p) => {
        const at = plain.indexOf(` ${p} `) >= 0 ? plain.indexOf(` ${p} `) + 1 : plain.indexOf(p);
        return [...p].map((_, k) => drawn(l, at + k));
      });
    });
  }, [text, cases.map((c) => c[0])]);
  drawings.forEach((got, n) => cases.forEach(([probe, want], k) => {
    const full = { fg: FG, bg: null, weight: '400', italic: false, lines: '', blink: false, ...want };
    for (const d of got[k]) assert.deepEqual(d, full, `${probe}${n ? ', inline' : ''}`);
  }));
  assert.deepEqual(errors, []);
});

test('wide and combining characters keep to their cells, plain, coloured and bold', async () => {
  // a b 中 文 é x 😀 z: cells 0 1 2 4 6 7 8 10
  const cases = [
    ['ab中文e\u0301x😀z', [0, 1, 2, 4, 6, 6, 7, 8, 8, 10]],
    [`${E}[31mab中文e\u0301x😀z`, [0, 1, 2, 4, 6, 6, 7, 8, 8, 10]],
    [`a${E}[1;32mb中文e\u0301x${E}[0m😀z`, [0, 1, 2, 4, 6, 6, 7, 8, 8, 10]],
    [`${E}[44m─┼─${E}[0m中·x`, [0, 1, 2, 3, 5, 6]],
  ];
  const got = await page.evaluate((cases) => {
    clearGrid();
    return cases.map(([text, cells]) => {
      const l = line(text);
      const at = [];
      for (let i = 0, n = 0; i < l.textContent.length && n < cells.length; n++) {
        at.push(Math.round(cellAt(l, i) * 100) / 100);
        i += 1;
      }
      return at;
    });
  }, cases);
  cases.forEach(([text, cells], k) => {
    // positions in UTF-16 units: the emoji takes two, both on its first cell
    got[k].forEach((c, i) => assert.ok(Math.abs(c - cells[i]) < 0.05, `${JSON.stringify(text)} char ${i}: ${c} not ${cells[i]}`));
  });
});

test('wide cells that turn bold or italic and back keep their elements, their cells and their colours', async () => {
  const got = await page.evaluate((E) => {
    clearGrid();
    const l = line(`ab ${E}[31m中文${E}[0m cd`);
    const cell = l.querySelector('.t-w');
    const look = () => [l.querySelector('.t-w') === cell, drawn(l, 3).weight, drawn(l, 3).italic, drawn(l, 3).fg, Math.round(cellAt(l, 4) * 100) / 100, Math.round(cellAt(l, 6) * 100) / 100];
    const out = [];
    for (const sgr of ['1;31', '3;1;32', '32']) {
      P.paint(l, `ab ${E}[${sgr}m中文${E}[0m cd`);
      out.push(look());
    }
    // dim over a background stays one element around the run
    P.paint(l, `ab ${E}[2;44m中文${E}[0m cd`);
    out.push(l.querySelector('.t-d')?.contains(l.querySelector('.t-w')) ?? false);
    return out;
  }, E);
  const RED = [201, 39, 26, 1];
  const GREEN = [26, 127, 55, 1];
  assert.deepEqual(got, [
    [true, '650', false, RED, 5, 8],
    [true, '650', true, GREEN, 5, 8],
    [true, '400', false, GREEN, 5, 8],
    true,
  ]);
});

test('runs in elements of their own keep their colours as they take a background, lose it and go plain', async () => {
  // the wide cells and the bold text each in elements of their own
  const steps = ['1;31', '1;31;44', '1;32', '0;31', '32;44', '0'];
  const got = await page.evaluate(([E, steps]) => {
    clearGrid();
    const l = line('x');
    return steps.map((sgr) => {
      P.paint(l, `ab ${E}[${sgr}m中文${E}[0m ${E}[${sgr}mcd${E}[0m`);
      return [drawn(l, 3), drawn(l, 6)].map((d) => [d.fg, d.bg, d.weight]);
    });
  }, [E, steps]);
  const RED = [201, 39, 26, 1];
  const GREEN = [26, 127, 55, 1];
  const BLUE = [10, 95, 209, 1];
  const want = [[RED, null, '650'], [RED, BLUE, '650'], [GREEN, null, '650'], [RED, null, '400'], [GREEN, BLUE, '400'], [FG, null, '400']];
  steps.forEach((sgr, i) => assert.deepEqual(got[i], [want[i], want[i]], `SGR ${sgr}`));
});

test('a selection copies the text without its sequences; no style is taken from the line', async () => {
  const got = await page.evaluate((E) => {
    clearGrid();
    const l = line(`${E}[31mred${E}[0m ${E}[1mbold 中文${E}[0m ${E}[38;2;1;2;3;background:url(x)mx${E}[38;2;1;2;3;background:url(y)m tail`);
    const sel = getSelection();
    sel.removeAllRanges();
    const r = document.createRange();
    r.selectNodeContents(l);
    sel.addRange(r);
    const copied = String(sel);
    sel.removeAllRanges();
    const rules = [...document.styleSheets].flatMap((s) => { try { return [...s.cssRules].map((x) => x.cssText); } catch { return []; } });
    return { copied, styles: [...l.querySelectorAll('[style]')].map((e) => e.getAttribute('style')), url: rules.some((t) => t.includes('url(')) };
  }, E);
  assert.equal(got.copied, 'red bold 中文 ackground:url(x)mxackground:url(y)m tail');
  assert.equal(got.url, false);
  for (const s of got.styles) assert.doesNotMatch(s, /url|background:/);
});

test('a line of the same shape keeps its nodes; in other colours or shapes it keeps what fits and draws right', async () => {
  const got = await page.evaluate((E) => {
    clearGrid();
    const l = line(`${E}[31mw00001${E}[0m ${E}[1;32mb0001${E}[0m 中 x`);
    const nodes = () => { const w = document.createTreeWalker(l, NodeFilter.SHOW_ALL); const a = []; for (let n; (n = w.nextNode());) a.push(n); return a; };
    const first = nodes();
    P.paint(l, `${E}[31mw00002${E}[0m ${E}[1;32mb0002${E}[0m 文 y`);
    const same = nodes();
    const kept = first.length === same.length && first.every((n, i) => n === same[i]);
    const sameText = l.textContent;
    const sameRed = drawn(l, 0).fg;
    // the same shape in other colours: nodes kept, colours follow
    P.paint(l, `${E}[34mw00003${E}[0m ${E}[1;31mb0003${E}[0m 文 y`);
    const recoloured = [drawn(l, 0).fg, drawn(l, 7).fg, drawn(l, 7).weight];
    P.paint(l, `${E}[1;31mw00004${E}[0m b0004 文 y`);
    const other = nodes();
    const moved = { wide: other.includes(l.querySelector('.t-w')) && same.includes(l.querySelector('.t-w')), gone: !other.includes(same[0]), count: l.childNodes.length, weight: drawn(l, 0).weight, plain: drawn(l, 7), text: l.textContent };
    // the same marks over other nodes: the colour moves with its text
    P.paint(l, `${E}[31mab${E}[0;1mcd`);
    P.paint(l, `${E}[1;31mab${E}[0mcd`);
    const swapped = [drawn(l, 0), drawn(l, 2)].map((d) => [d.fg, d.weight]);
    return { swapped, kept, sameText, sameRed, recoloured, ...moved };
  }, E);
  assert.equal(got.kept, true);
  assert.deepEqual(got.swapped, [[[201, 39, 26, 1], '650'], [FG, '400']]);
  assert.equal(got.sameText, 'w00002 b0002 文 y');
  assert.deepEqual(got.sameRed, [201, 39, 26, 1]);
  assert.deepEqual(got.recoloured, [[10, 95, 209, 1], [201, 39, 26, 1], '650']);
  assert.deepEqual([got.wide, got.gone, got.count], [true, true, 4], 'the wide cell is kept, the first text node went');
  assert.equal(got.weight, '650');
  assert.deepEqual(got.plain.fg, FG);
  assert.equal(got.plain.weight, '400');
  assert.equal(got.text, 'w00004 b0004 文 y');
});

test('more colours at once than highlights: every cell keeps its colour, and cleared lines give theirs back', async () => {
  const colour = (n) => [n % 256, (n >> 8) * 40, 200];
  const row = (from) => Array.from({ length: 200 }, (_, i) => `${E}[38;2;${colour(from + i).join(';')}m${String.fromCharCode(97 + ((from + i) % 26))}`).join('');
  const got = await page.evaluate(([rows, later]) => {
    clearGrid();
    const ls = rows.map((r) => line(r));
    const at = (l, i) => drawn(l, i).fg.slice(0, 3);
    const sample = [];
    ls.forEach((l, y) => { for (let i = y; i < 200; i += 23) sample.push([y * 200 + i, at(l, i)]); });
    const inline = grid.querySelectorAll('[style*="color"]').length;
    for (const l of ls) {
      P.unpaint(l);
      l.remove();
    }
    const empty = [...CSS.highlights.values()].every((h) => h.size === 0);
    const l = line(later);
    const after = [];
    for (let i = 0; i < 200; i += 17) after.push([1300 + i, at(l, i)]);
    return { sample, inline, empty, after };
  }, [Array.from({ length: 6 }, (_, y) => row(y * 200)), row(1300)]);
  assert.ok(got.inline > 0, 'colours past the highlights are drawn inline');
  for (const [n, fg] of [...got.sample, ...got.after]) assert.deepEqual(fg, colour(n), `colour ${n}`);
  assert.equal(got.empty, true);
  assert.deepEqual(errors, []);
});

test('a line painted over and over in place draws each text as a fresh line does', async () => {
  const mismatches = await page.evaluate((E) => {
    clearGrid();
    let seed = 7;
    const rnd = (n) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    const codes = ['0', '31', '1', '1;32', '2', '2;44', '3', '4;35', '5', '7', '8', '9', '38;5;208', '48;2;1;2;3', '22', '39'];
    const words = ['ab', 'cde ', '中文', 'e\u0301', '·', '😀', 'x', '   ', '─┼'];
    const texts = Array.from({ length: 60 }, () => {
      let s = '';
      for (let i = 0, n = 1 + rnd(8); i < n; i++) s += `${E}[${codes[rnd(codes.length)]}m${words[rnd(words.length)]}`;
      return s;
    });
    const kept = line('');
    const out = [];
    for (const t of texts) {
      P.paint(kept, t);
      const fresh = line(t);
      const look = (l) => Array.from({ length: l.textContent.length }, (_, i) => JSON.stringify(drawn(l, i))).concat(l.textContent);
      const a = look(kept);
      const b = look(fresh);
      if (a.join('\n') !== b.join('\n')) out.push(JSON.stringify(t));
      P.unpaint(fresh);
      fresh.remove();
    }
    return out;
  }, E);
  assert.deepEqual(mismatches, []);
});

test('lines off the page for a moment keep their colours; lines dropped without clearing give theirs back', async () => {
  const got = await page.evaluate(async (E) => {
    clearGrid();
    const kept = line(`${E}[38;2;7;7;7mkept`);
    const dropped = line(`${E}[38;2;8;8;8mdropped`);
    const other = document.createElement('div');
    // a redraw: the screen leaves the page and comes back while many lines are painted
    const host = grid.parentElement;
    grid.remove();
    dropped.remove();
    for (let i = 0; i < 5000; i++) P.paint(other, `${E}[3${i % 8}mline ${i}`);
    host.append(grid);
    await new Promise((r) => setTimeout(r, 800));
    const holds = (rgb) => [...CSS.highlights.values()].reduce((n, h) => n + [...h].filter((r) => r.startContainer.data?.startsWith(rgb)).length, 0);
    return { kept: drawn(kept, 0).fg, keptRanges: holds('kept'), droppedRanges: holds('dropped') };
  }, E);
  assert.deepEqual(got, { kept: [7, 7, 7, 1], keptRanges: 1, droppedRanges: 0 });
});

test('a line whose ranges were swept while it was off the page gets its colours back when painted again', async () => {
  const got = await page.evaluate(async (E) => {
    clearGrid();
    const back = line(`${E}[38;2;9;9;9mback${E}[0m x`);
    const other = document.createElement('div');
    back.remove();
    for (let i = 0; i < 5000; i++) P.paint(other, `${E}[3${i % 8}mline ${i}`);
    await new Promise((r) => setTimeout(r, 800));
    const holds = () => [...CSS.highlights.values()].reduce((n, h) => n + [...h].filter((r) => r.startContainer === back.firstChild).length, 0);
    const swept = holds();
    grid.append(back);
    // the same text, then the same shape in another colour
    P.paint(back, `${E}[38;2;9;9;9mback${E}[0m x`);
    const same = [drawn(back, 0).fg, holds()];
    P.paint(back, `${E}[38;2;6;6;6mback${E}[0m y`);
    return { swept, same, recoloured: [drawn(back, 0).fg, holds()] };
  }, E);
  assert.deepEqual(got, { swept: 0, same: [[9, 9, 9, 1], 1], recoloured: [[6, 6, 6, 1], 1] });
});
