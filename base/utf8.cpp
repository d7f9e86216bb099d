/*
 * Reads, writes, classifies and maps UTF-8 text by code point. Decoding is the base: it yields a
 * length of at least 1 even for broken input, so the loops that step by it always move on. The
 * character tests use plain ranges or utf8proc's general categories. Case changes keep invalid
 * bytes as they are, whereas toValid writes the decoded replacement for them.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace base::utf8 {

// i must be below s.size(), as the first byte is read unchecked; later bytes are checked against
// the end. For 读, the bytes E8 AF BB give 0x8000 | 0xBC0 | 0x3B = U+8BFB.
Decoded decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
  // The lead bytes C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2, true};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t cp = ((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      // Refuses overlong forms and the surrogates D800 to DFFF, which are not characters in UTF-8.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t cp = ((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
    }
  }
  // Only one byte is consumed, so decoding picks up again at the very next byte and a valid
  // character there is not lost.
  return {kReplacement, 1, false};
}

void append(std::string& out, char32_t cp) {
  // Values that UTF-8 cannot carry are replaced first, so what is appended is well formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode(char32_t cp) {
  std::string s;
  append(s, cp);
  return s;
}

// An invalid byte counts as one.
size_t count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) ++i;
    else i += static_cast<size_t>(decode(s, i).len);
  }
  return n;
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    if (!d.valid) return false;
    i += static_cast<size_t>(d.len);
  }
  return true;
}

std::string toValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEach(s, [&](char32_t cp, std::string_view raw, bool ok) {
    if (ok) out += raw;
    else append(out, cp);
  });
  return out;
}

std::u32string runes(std::string_view s) {
  std::u32string r;
  r.reserve(s.size());
  forEach(s, [&](char32_t cp, std::string_view, bool) { r += cp; });
  return r;
}

std::string fromRunes(std::u32string_view r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) append(out, c);
  return out;
}

// The byte offset of code point n, or s.size() when the text is shorter, so cut and truncate need
// no length check of their own.
size_t offsetOf(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += static_cast<size_t>(decode(s, i).len);
  return i;
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, offsetOf(s, n))); }

// The ellipsis comes on top of the n code points. A text of exactly n is returned unchanged,
// because its offset is already the end.
std::string truncate(std::string_view s, size_t n, std::string_view ellipsis) {
  size_t off = offsetOf(s, n);
  if (off >= s.size()) return std::string(s);
  std::string out(s.substr(0, off));
  out += ellipsis;
  return out;
}

namespace {
// Values above the Unicode range count as unassigned and never reach utf8proc, whose argument is
// signed.
utf8proc_category_t cat(char32_t c) {
  if (c > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}
}  // namespace

bool isLetter(char32_t c) {
  // Setting bit 0x20 turns A to Z into a to z, so one range test serves both cases.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  auto k = cat(c);
  // This range and those below rely on utf8proc numbering related categories in a row; here from
  // upper-case to other letters.
  return k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO;
}
bool isDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return cat(c) == UTF8PROC_CATEGORY_ND;
}
bool isNumber(char32_t c) {
  auto k = cat(c);
  return k >= UTF8PROC_CATEGORY_ND && k <= UTF8PROC_CATEGORY_NO;
}
// Takes code points, not bytes: 0x85 and 0xA0 occur as trailing bytes of other characters, so text
// must be decoded first.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
bool isUpper(char32_t c) { return cat(c) == UTF8PROC_CATEGORY_LU; }
bool isLower(char32_t c) { return cat(c) == UTF8PROC_CATEGORY_LL; }
bool isPunct(char32_t c) {
  auto k = cat(c);
  return k >= UTF8PROC_CATEGORY_PC && k <= UTF8PROC_CATEGORY_PO;
}
bool isSymbol(char32_t c) {
  auto k = cat(c);
  return k >= UTF8PROC_CATEGORY_SM && k <= UTF8PROC_CATEGORY_SO;
}
bool isMark(char32_t c) {
  auto k = cat(c);
  return k >= UTF8PROC_CATEGORY_MN && k <= UTF8PROC_CATEGORY_ME;
}
bool isControl(char32_t c) { return cat(c) == UTF8PROC_CATEGORY_CC; }
// The plain blank is the only space that counts as printable; tabs and the wider Unicode spaces do
// not.
bool isPrint(char32_t c) {
  if (c == ' ') return true;
  return isLetter(c) || isMark(c) || isNumber(c) || isPunct(c) || isSymbol(c);
}
bool isHan(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3005 && c <= 0x3007) || (c >= 0x3021 && c <= 0x3029) ||
         (c >= 0x3038 && c <= 0x303B) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF);
}

char32_t toLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c > 0x10FFFF) return c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}
char32_t toUpper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  // UnicodeData gives ß no simple upper case; utf8proc maps it to ẞ.
  if (c > 0x10FFFF || c == 0xDF) return c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

namespace {
// Applies f to each valid code point. The result may differ in byte length from the input, so the
// reserve is only a first guess.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  forEach(s, [&](char32_t cp, std::string_view raw, bool ok) {
    if (!ok) out += raw;
    else if (cp < 0x80 && f(cp) < 0x80) out += static_cast<char>(f(cp));
    else append(out, f(cp));
  });
  return out;
}
}  // namespace

std::string lower(std::string_view s) { return mapRunes(s, toLower); }
std::string upper(std::string_view s) { return mapRunes(s, toUpper); }

// Full case folding, for comparing or looking up text: one character may become several, as ß
// becomes "ss".
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEach(s, [&](char32_t cp, std::string_view raw, bool ok) {
    if (!ok || cp < 0x80) {
      out += (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp + 32) : raw[0];
      if (!ok) out.append(raw.substr(1));
      return;
    }
    utf8proc_int32_t buf[8];
    int last = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 8, UTF8PROC_CASEFOLD, &last);
    // A negative n is an error and one above 8 means the buffer was too small; both keep the
    // character as it was.
    if (n <= 0 || n > 8) {
      out += raw;
      return;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) append(out, static_cast<char32_t>(buf[k]));
  });
  return out;
}

// Compares one code point with one, unlike fold, so ß does not equal "ss".
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded x = decode(a, i), y = decode(b, j);
    i += static_cast<size_t>(x.len);
    j += static_cast<size_t>(y.len);
    if (x.cp == y.cp) continue;
    // Going up and then down joins letters that share an upper case: σ and ς both pass through Σ
    // and come out as σ.
    if (toLower(toUpper(x.cp)) != toLower(toUpper(y.cp))) return false;
  }
  // Both texts must end together, or one is merely a prefix of the other.
  return i == a.size() && j == b.size();
}

// Returns a view into s, valid only as long as the text behind it. Invalid bytes are not space and
// stop the trimming on either side.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    if (unsigned char c = static_cast<unsigned char>(s[b]); c < 0x80) {
      if (!isSpace(c)) break;
      ++b;
      continue;
    }
    Decoded d = decode(s, b);
    if (!d.valid || !isSpace(d.cp)) break;
    b += static_cast<size_t>(d.len);
  }
  size_t e = s.size();
  while (e > b) {
    if (unsigned char c = static_cast<unsigned char>(s[e - 1]); c < 0x80) {
      if (!isSpace(c)) break;
      --e;
      continue;
    }
    // step back to the start of the last code point
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    Decoded d = decode(s, k);
    // The character found must end exactly at e. If it does not, the last byte is a stray one and
    // is decoded alone. For a trailing U+3000 (E3 80 80), k steps back two bytes, the length 3
    // fits and all three go.
    if (k + static_cast<size_t>(d.len) != e) {
      k = e - 1;
      d = decode(s, k);
    }
    if (!d.valid || !isSpace(d.cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// Splits at runs of white space, so no field is empty and a blank text gives none. start is npos
// while between fields; the results are views into s.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    Decoded d = c < 0x80 ? Decoded{c, 1, true} : decode(s, i);
    bool sp = d.valid && isSpace(d.cp);
    if (sp && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!sp && start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(d.len);
  }
  // A field that runs to the end has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace base::utf8
