// The prompt box of the generation panel: a sentence in which recognised parameters (a
// theme, a number of columns, a radius in px) become capsules that can be dragged sideways.

const LATIN = /[A-Za-z0-9]/;
const NUM_BEFORE = /[A-Za-z0-9_.-]/;
const LABEL = /[\p{Script=Han}A-Za-z]{1,6}$/u;
const ZWSP = '\u200b';
const DRAG_PX = 6;
const HINT_FADE_MS = 900;
const ROLL_MS = 170;

// Tokens of a sentence: plain text, levels of a scale ("degree") and numbers of px ("num").
export function tokenize(text, scales = [], { caret = -1, dismissed = [] } = {}) {
  const words = [];
  for (const s of scales) {
    s.levels.forEach((lv, level) => {
      for (const w of lv.alts || [lv.text]) if (w) words.push({ w, lw: w.toLowerCase(), scale: s, level });
    });
  }
  words.sort((a, b) => b.w.length - a.w.length);
  const lower = text.toLowerCase();
  const gone = new Set(dismissed.map((d) => d.toLowerCase()));
  const out = [];
  let plain = 0;
  const flush = (end) => {
    if (end > plain) out.push({ kind: 'text', text: text.slice(plain, end), start: plain, end });
  };
  const atCaret = (end) => caret === text.length && end === caret;
  for (let i = 0; i < text.length; ) {
    let tok = null;
    const num = /^(\d+(?:\.\d+)?)px/i.exec(text.slice(i));
    if (num && !(i > 0 && NUM_BEFORE.test(text[i - 1])) && !LATIN.test(text[i + num[0].length] || '')) {
      const end = i + num[0].length;
      const before = text.slice(Math.max(0, i - 8), i).trimEnd();
      const label = (LABEL.exec(before) || [''])[0];
      tok = { kind: 'num', text: num[0], value: Number(num[1]), unit: 'px', label, start: i, end };
    } else {
      for (const c of words) {
        if (lower.startsWith(c.lw, i)) {
          const end = i + c.w.length;
          if (/^[A-Za-z]/.test(c.w) && ((i > 0 && LATIN.test(text[i - 1])) || LATIN.test(text[end] || ''))) continue;
          tok = { kind: 'degree', scale: c.scale.id, text: text.slice(i, end), level: c.level, levels: c.scale.levels.map((l) => l.text), start: i, end };
          break;
        }
      }
    }
    if (tok && (gone.has(tok.text.toLowerCase()) || atCaret(tok.end))) tok = null;
    if (!tok) {
      i++;
      continue;
    }
    flush(tok.start);
    out.push(tok);
    plain = tok.end;
    i = tok.end;
  }
  flush(text.length);
  return out;
}

const signature = (toks) => toks.map((t) => `${t.kind}:${t.text}`).join('\u0000');
const clamp = (n, lo, hi) => Math.min(hi, Math.max(lo, n));

export class Scrub {
  constructor(root, opts = {}) {
    this.root = root;
    this.opts = opts;
    this.tokens = [];
    this.dismissed = [];
    this.dragging = false;
    root.contentEditable = 'true';
    root.classList.add('scrub');
    root.setAttribute('role', 'textbox');
    if (opts.placeholder) root.dataset.placeholder = opts.placeholder;
    this.hint = document.createElement('div');
    this.hint.className = 'scrub-hint';
    this.hint.hidden = true;
    root.after(this.hint);
    this.composing = false;
    root.addEventListener('compositionstart', () => (this.composing = true));
    root.addEventListener('compositionend', () => {
      this.composing = false;
      this.recognise(true);
    });
    root.addEventListener('input', () => {
      if (!this.composing) this.recognise(true);
    });
    root.addEventListener('blur', () => this.recognise(false));
    root.addEventListener('paste', (e) => {
      e.preventDefault();
      const t = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
      document.execCommand('insertText', false, t);
    });
    root.addEventListener('keydown', (e) => this.key(e));
    root.addEventListener('pointerdown', (e) => this.down(e));
    this.render(tokenize('', this.scales()));
  }

  scales() {
    return (this.opts.scales && this.opts.scales()) || [];
  }

  get text() {
    return this.read().text;
  }

  set text(t) {
    this.dismissed = [];
    this.render(tokenize(String(t ?? ''), this.scales()));
  }

  focus() {
    this.root.focus();
    this.placeCaret(this.text.length);
  }

  // The sentence as plain text, and the caret's offset in it (-1 when outside).
  read() {
    let text = '';
    let caret = -1;
    const sel = window.getSelection();
    const at = sel && sel.rangeCount ? sel.getRangeAt(0) : null;
    const walk = (node) => {
      for (const n of node.childNodes) {
        if (at && at.startContainer === node && at.startOffset === [...node.childNodes].indexOf(n)) caret = text.length;
        if (n.nodeType === Node.TEXT_NODE) {
          const v = n.nodeValue;
          if (at && at.startContainer === n) caret = text.length + v.slice(0, at.startOffset).replaceAll(ZWSP, '').length;
          text += v.replaceAll(ZWSP, '');
        } else if (n.classList && n.classList.contains('cap')) {
          text += n.dataset.text;
        } else if (n.nodeName === 'BR') {
          continue;
        } else {
          walk(n);
        }
      }
      if (at && at.startContainer === node && at.startOffset === node.childNodes.length) caret = text.length;
    };
    walk(this.root);
    return { text, caret };
  }

  recognise(withCaret) {
    const { text, caret } = this.read();
    const toks = tokenize(text, this.scales(), { caret: withCaret ? caret : -1, dismissed: this.dismissed });
    if (signature(toks) === signature(this.tokens)) {
      this.tokens = toks;
      return;
    }
    this.render(toks);
    if (withCaret && caret >= 0) this.placeCaret(caret);
  }

  render(toks) {
    this.tokens = toks;
    const nodes = toks.map((t, i) => {
      if (t.kind === 'text') return document.createTextNode(t.text);
      const cap = document.createElement('span');
      cap.className = `cap cap-${t.kind}`;
      cap.contentEditable = 'false';
      cap.dataset.index = String(i);
      cap.dataset.text = t.text;
      if (t.locked) cap.classList.add('locked');
      const v = document.createElement('span');
      v.className = 'cap-value';
      v.textContent = t.text;
      cap.append('‹', v, '›');
      return cap;
    });
    nodes.push(document.createTextNode(ZWSP));
    this.root.replaceChildren(...nodes);
    this.root.classList.toggle('empty', !toks.length);
    if (this.opts.onRender) this.opts.onRender(this.tokens);
  }

  placeCaret(offset) {
    let left = offset;
    const sel = window.getSelection();
    if (!sel) return;
    const range = document.createRange();
    for (const n of this.root.childNodes) {
      const len = n.nodeType === Node.TEXT_NODE ? n.nodeValue.replaceAll(ZWSP, '').length : (n.dataset?.text || '').length;
      if (left <= len && n.nodeType === Node.TEXT_NODE) {
        range.setStart(n, left);
        range.collapse(true);
        sel.removeAllRanges();
        sel.addRange(range);
        return;
      }
      left -= len;
    }
    const last = this.root.lastChild;
    if (last) {
      range.setStart(last, last.nodeValue ? last.nodeValue.length : 0);
      range.collapse(true);
      sel.removeAllRanges();
      sel.addRange(range);
    }
  }

  key(e) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      if (this.opts.onSubmit) this.opts.onSubmit();
      return;
    }
    if (e.key !== 'Backspace') return;
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount || !sel.isCollapsed) return;
    const { startContainer: c, startOffset: o } = sel.getRangeAt(0);
    let prev = null;
    if (c === this.root) prev = this.root.childNodes[o - 1];
    else if (c.nodeType === Node.TEXT_NODE && c.nodeValue.slice(0, o).replaceAll(ZWSP, '') === '') prev = c.previousSibling;
    if (!prev || !prev.classList || !prev.classList.contains('cap')) return;
    e.preventDefault();
    const t = prev.dataset.text;
    this.dismissed.push(t);
    const textNode = document.createTextNode(t);
    prev.replaceWith(textNode);
    const r = document.createRange();
    r.setStart(textNode, t.length);
    r.collapse(true);
    sel.removeAllRanges();
    sel.addRange(r);
    this.recognise(true);
  }

  // Shows a value that changed in the program.
  setToken(i, value, locked) {
    const t = this.tokens[i];
    if (!t || t.kind === 'text') return;
    const old = t.kind === 'num' ? t.value : t.level;
    if (t.kind === 'num') {
      t.value = value;
      t.text = `${value}px`;
    } else {
      t.level = value;
      t.text = t.levels[value];
    }
    if (locked !== undefined) t.locked = locked;
    const cap = this.root.querySelector(`.cap[data-index="${i}"]`);
    if (!cap) return;
    cap.classList.toggle('locked', !!t.locked);
    cap.dataset.text = t.text;
    const v = cap.querySelector('.cap-value');
    if (v.textContent !== t.text) {
      v.textContent = t.text;
      this.roll(v, value > old);
    }
  }

  roll(el, up) {
    if (matchMedia('(prefers-reduced-motion: reduce)').matches || !el.animate) return;
    el.animate([{ transform: `translateY(${up ? 60 : -60}%)`, opacity: 0 }, { transform: 'none', opacity: 1 }], {
      duration: ROLL_MS, easing: 'cubic-bezier(.2,.9,.25,1)',
    });
  }

  showHint(t) {
    const text = this.opts.hint ? this.opts.hint(t) : '';
    clearTimeout(this.hintTimer);
    this.hint.textContent = text ? `↔ ${text}` : '';
    this.hint.hidden = !text;
  }

  track(cap, t) {
    if (t.kind !== 'degree' || t.levels.length > 8) return null;
    const tr = document.createElement('span');
    tr.className = 'cap-track';
    t.levels.forEach((_, i) => {
      const m = document.createElement('i');
      if (i === t.level) m.className = 'on';
      tr.append(m);
    });
    cap.append(tr);
    return tr;
  }

  down(e) {
    const cap = e.target instanceof Element ? e.target.closest('.cap') : null;
    if (!cap || !e.isPrimary) return;
    const i = Number(cap.dataset.index);
    const t = this.tokens[i];
    if (!t) return;
    e.preventDefault();
    cap.setPointerCapture?.(e.pointerId);
    const x0 = e.clientX;
    const start = t.kind === 'num' ? t.value : t.level;
    let moved = false;
    const trackEl = this.track(cap, t);
    this.showHint(t);
    if (this.opts.onScrub) this.opts.onScrub(t, 'start', i);
    const move = (ev) => {
      const dx = ev.clientX - x0;
      if (!moved && Math.abs(dx) <= DRAG_PX) return;
      moved = true;
      this.dragging = true;
      let v;
      let lo;
      let hi;
      if (t.kind === 'num') {
        [lo, hi] = [0, 28];
        v = start + Math.sign(dx) * (Math.abs(dx) / 5) ** 1.12;
      } else {
        [lo, hi] = [0, t.levels.length - 1];
        v = start + Math.sign(dx) * (t.levels.length <= 8 ? Math.abs(dx) / 34 : (Math.abs(dx) / 16) ** 1.12);
      }
      // past an end the capsule follows a rubber band
      const bound = v < lo ? lo : v > hi ? hi : null;
      if (bound !== null) {
        const steps = Math.abs(bound - start);
        const reach = t.kind === 'num' ? 5 * steps ** (1 / 1.12) : t.levels.length <= 8 ? 34 * steps : 16 * steps ** (1 / 1.12);
        const over = Math.max(0, Math.abs(dx) - reach);
        cap.style.transform = `translateX(${Math.sign(dx) * 7 * (1 - Math.exp(-over / 48))}px)`;
      } else {
        cap.style.transform = '';
      }
      const r = clamp(Math.round(v), lo, hi);
      const now = t.kind === 'num' ? t.value : t.level;
      if (r !== now) {
        this.setToken(i, r);
        if (trackEl) [...trackEl.children].forEach((m, k) => m.classList.toggle('on', k === r));
        this.showHint(t);
        if (this.opts.onScrub) this.opts.onScrub(t, 'change', i);
      }
    };
    const up = (ev) => {
      cap.removeEventListener('pointermove', move);
      cap.removeEventListener('pointerup', up);
      cap.removeEventListener('pointercancel', up);
      cap.style.transform = '';
      trackEl?.remove();
      const cancel = ev.type === 'pointercancel';
      if (!moved && !cancel && t.kind === 'degree') {
        this.setToken(i, (t.level + 1) % t.levels.length);
        if (this.opts.onScrub) this.opts.onScrub(t, 'change', i);
      }
      if (!cancel || moved) {
        this.setToken(i, t.kind === 'num' ? t.value : t.level, true);
        if (this.opts.onScrub) this.opts.onScrub(t, 'end', i);
      }
      this.dragging = false;
      this.hintTimer = setTimeout(() => (this.hint.hidden = true), HINT_FADE_MS);
    };
    cap.addEventListener('pointermove', move);
    cap.addEventListener('pointerup', up);
    cap.addEventListener('pointercancel', up);
  }
}
