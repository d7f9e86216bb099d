// The screen emulator: a byte parser for the xterm controls shells use, cells with interned
// styles, two screens, a bounded scrollback of encoded rows, and captures.
#include "sources/term_screen.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>

#include "base/utf8.h"
#include "sources/term_widths.h"

namespace sources {
namespace {

constexpr size_t kStylesMax = 8192;
constexpr size_t kMarksMax = 8192;
constexpr size_t kMovesMax = 4096;
constexpr int kParamMax = 99999;
constexpr size_t kParamsMax = 160;
constexpr int kRepeatMax = 65535;  // characters one repeat prints at most
constexpr int kTabEvery = 8;       // columns between the tab stops at the start

// Widths of the first two planes (text, emoji) looked up; past them, searched in the ranges.
constexpr char32_t kWidthsLookedUp = 0x20000;

const widthRange* findWidth(char32_t c) {
  const widthRange* end = std::end(kWidthRanges);
  const widthRange* r =
      std::upper_bound(std::begin(kWidthRanges), end, c, [](char32_t v, const widthRange& e) { return v < e.lo; });
  return r != std::begin(kWidthRanges) && c <= (r - 1)->hi ? r - 1 : nullptr;
}

struct widthTable {
  uint8_t w[kWidthsLookedUp];
};

constexpr widthTable makeWidths() {
  widthTable t{};
  for (auto& v : t.w) v = 1;
  for (const widthRange& r : kWidthRanges)
    for (char32_t c = r.lo; c <= r.hi && c < kWidthsLookedUp; ++c) t.w[c] = static_cast<uint8_t>(r.w);
  return t;
}

constexpr widthTable kWidths = makeWidths();

// The bytes that are one cell of width 1 whatever follows: printable ASCII, and those no UTF-8
// character starts with (each a U+FFFD).
struct oneCellBytes {
  bool is[256];
};

constexpr oneCellBytes makeOneCell() {
  oneCellBytes t{};
  for (int b = 0; b < 256; ++b) t.is[b] = (b >= 0x20 && b <= 0x7e) || (b >= 0x80 && (b < 0xc2 || b > 0xf4));
  return t;
}

constexpr oneCellBytes kOneCellTable = makeOneCell();
constexpr const bool* kOneCell = kOneCellTable.is;

// Per byte, for runs of noise: 1 one cell (its character in cp), 2 a control that is ignored,
// 0 anything else; what a repeat after it prints (0 after a control); and for a byte that starts
// a UTF-8 character, the range its second byte must lie in (lo, and hi - lo in span).
struct noiseBytes {
  uint8_t kind[256];
  char32_t cp[256];
  char32_t repeats[256];
  uint8_t lo[256], span[256];
  bool lead[256];
};

constexpr noiseBytes makeNoise() {
  noiseBytes t{};
  for (int b = 0; b < 256; ++b) {
    bool skipped = (b < 0x08 || (b > 0x0f && b < 0x20 && b != 0x1b) || b == 0x7f);
    t.kind[b] = kOneCellTable.is[b] ? 1 : skipped ? 2 : 0;
    t.cp[b] = b < 0x80 ? static_cast<char32_t>(b) : base::utf8::kReplacement;
    t.repeats[b] = b >= 0x80 || t.kind[b] == 1 ? t.cp[b] : 0;
    t.lead[b] = b >= 0xc2 && b <= 0xf4;
    t.lo[b] = b == 0xe0 ? 0xa0 : b == 0xf0 ? 0x90 : 0x80;
    t.span[b] = static_cast<uint8_t>((b == 0xed ? 0x9f : b == 0xf4 ? 0x8f : 0xbf) - t.lo[b]);
  }
  return t;
}

constexpr noiseBytes kNoise = makeNoise();

// The four bytes from p are all printable ASCII (one test, where text and noise differ clearly).
bool printable4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ((v | (v - 0x20202020u) | (v + 0x01010101u)) & 0x80808080u) == 0;
}

// The eight bytes from p are all printable ASCII.
bool printable8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return ((v | (v - 0x2020202020202020u) | (v + 0x0101010101010101u)) & 0x8080808080808080u) == 0;
}

// The end of the run of printable ASCII from p, at most to lim.
const char* printableEnd(const char* p, const char* lim) {
  while (lim - p >= 8 && printable8(p)) p += 8;
  while (p < lim && *p >= 0x20 && *p <= 0x7e) ++p;
  return p;
}

// The end of the parameter and intermediate bytes (0x20..0x3F) of a control sequence from p, at
// most to lim.
const char* paramEnd(const char* p, const char* lim) {
  for (uint64_t v; lim - p >= 8; p += 8) {
    std::memcpy(&v, p, 8);
    if ((v & 0xE0E0E0E0E0E0E0E0u) != 0x2020202020202020u) break;
  }
  while (p < lim && *p >= 0x20 && *p <= 0x3f) ++p;
  return p;
}

// A cell without marks written whole as two words: the character (marks 0), then the style and
// the width.
static_assert(sizeof(vcell) == 16 && offsetof(vcell, marks) == 4 && offsetof(vcell, st) == 8 &&
              offsetof(vcell, w) == 12 && std::endian::native == std::endian::little);
uint64_t styleWidth(uint32_t st, int w) { return uint64_t{st} | uint64_t{static_cast<uint8_t>(w)} << 32; }

void setCell(vcell* c, uint64_t cp, uint64_t stw) {
  auto* out = reinterpret_cast<unsigned char*>(c);
  std::memcpy(out, &cp, 8);
  std::memcpy(out + 8, &stw, 8);
}

// Cells of n printable ASCII bytes from p in style st.
void fillAscii(vcell* c, const char* p, int n, uint32_t st) {
  const uint64_t stw = styleWidth(st, 1);
  for (int i = 0; i < n; ++i) setCell(c + i, static_cast<unsigned char>(p[i]), stw);
}

int clampSize(int v, int lo, int hi) { return std::clamp(v, lo, hi); }

// The final bytes of the control sequences that end a pending wrap.
struct finalBytes {
  bool is[256];
};

constexpr finalBytes makeEndsWrap() {
  finalBytes t{};
  for (unsigned char c : std::string_view("@ABCDEFGHJKLMPXZadef`")) t.is[c] = true;
  return t;
}

constexpr finalBytes kEndsWrap = makeEndsWrap();

// DEC line drawing for the bytes 0x5F..0x7E; the bytes below print as themselves.
constexpr char32_t kLineDrawing[] = {
    0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};
constexpr char kLineDrawingFirst = 0x5f;

// A saturating add of non-negative numbers.
int addSat(int a, int b) { return a > INT_MAX - b ? INT_MAX : a + b; }

}  // namespace

size_t vt::vstyleHash::operator()(const vstyle& s) const {
  uint64_t v = (uint64_t{s.fg} << 32 | s.bg) * 0x9e3779b97f4a7c15ull;
  v ^= (uint64_t{s.ul} << 16 | s.f) * 0xc2b2ae3d27d4eb4full;
  return static_cast<size_t>(v ^ (v >> 29));
}

int vt::width(char32_t c) {
  if (c < kWidthsLookedUp) return kWidths.w[c];
  const widthRange* r = findWidth(c);
  return r ? r->w : 1;
}

vt::vt(int cols, int rows) {
  w = clampSize(cols, kColsMin, kColsMax);
  h = clampSize(rows, kRowsMin, kRowsMax);
  reset(false);
}

void vt::reset(bool keep) {
  // The scrollback's cells still point into the style and mark tables: on a full reset those stay.
  if (!keep) {
    histClear();
    scrolled = 0;
    styles.assign(1, vstyle{});
    styleBlank.assign(1, true);
    moves.clear();
    rehash(kStylesMax * 2);
    oddColours.clear();
    oddIdx.clear();
    marks.assign(1, std::string());
    markIdx.clear();
    styleLimit = kStylesMax;
    markLimit = kMarksMax;
  }
  stIdx = blankIdx = 0;
  main.assign(std::vector<vrow>(static_cast<size_t>(h), vrow(static_cast<size_t>(w))));
  alt = main;
  altOn = false;
  x = y = 0;
  top = 0;
  bot = h - 1;
  wrapNext = insert = appCursor = bpaste = origin = false;
  autowrap = showCur = true;
  lastCh = 0;
  tabs.assign(static_cast<size_t>(w), false);
  for (int c = kTabEvery; c < w; c += kTabEvery) tabs[static_cast<size_t>(c)] = true;
  saved = altSav = {};
  title.clear();
  state = 0;
  buf.clear();
  pend.clear();
  strEsc = osc = false;
  setCharsets({});
}

void vt::setCharsets(const charsets& c) {
  cs = c;
  gfx = cs.g[cs.gl];
}

// ---- styles and marks ----

namespace {

constexpr uint32_t kColBasic = 1u << 28, kColPalette = 2u << 28, kColRgb = 3u << 28, kColOdd = 15u << 28;
constexpr uint32_t kColValue = (1u << 28) - 1;

}  // namespace

std::string vt::colourText(uint32_t c, int lead) const {
  uint32_t v = c & kColValue;
  switch (c & ~kColValue) {
    case kColBasic: return std::to_string(v);
    case kColPalette: return std::to_string(lead) + ";5;" + std::to_string(v);
    case kColRgb:
      return std::to_string(lead) + ";2;" + std::to_string(v >> 16) + ";" + std::to_string((v >> 8) & 255) + ";" +
             std::to_string(v & 255);
    case kColOdd: return oddColours[v];
    default: return {};
  }
}

// The code of a colour's text: a short form when it writes back the same, else the text itself.
uint32_t vt::colour(const std::string& text, int lead) {
  if (text.empty()) return 0;
  std::vector<uint32_t> ns;
  std::string_view s = text;
  while (ns.size() < 6) {
    uint32_t v = 0;
    size_t d = 0;
    while (d < s.size() && d < 4 && s[d] >= '0' && s[d] <= '9') v = v * 10 + static_cast<uint32_t>(s[d++] - '0');
    if (d == 0) break;
    ns.push_back(v);
    s.remove_prefix(d);
    if (s.empty() || s[0] != ';') break;
    s.remove_prefix(1);
  }
  uint32_t c = 0;
  if (ns.size() == 1 && ns[0] < 256)
    c = kColBasic | ns[0];
  else if (ns.size() == 3 && ns[1] == 5 && ns[2] < 256)
    c = kColPalette | ns[2];
  else if (ns.size() == 5 && ns[1] == 2 && ns[2] < 256 && ns[3] < 256 && ns[4] < 256)
    c = kColRgb | ns[2] << 16 | ns[3] << 8 | ns[4];
  if (c && colourText(c, lead) == text) return c;
  auto [it, added] = oddIdx.emplace(text, static_cast<uint32_t>(oddColours.size()));
  if (added) oddColours.push_back(text);
  return kColOdd | it->second;
}

sgr vt::toSgr(const vstyle& s) const {
  sgr out;
  out.fg = colourText(s.fg, 38);
  out.bg = colourText(s.bg, 48);
  out.ul = colourText(s.ul, 58);
  out.f = s.f;
  return out;
}

vt::vstyle vt::fromSgr(const sgr& s) { return {colour(s.fg, 38), colour(s.bg, 48), colour(s.ul, 58), s.f}; }

// The common SGR forms straight onto a cell style: plain numbers without leading zeros and
// colours in range. False, with st untouched, for anything else, which sgr::apply then reads.
bool vt::quickSgr(std::string_view s, vstyle& st) const {
  if (s.empty()) {
    st = {};
    return true;
  }
  int ps[32];
  size_t n = 0;
  const char* p = s.data();
  const char* e = p + s.size();
  auto digit = [&](const char* at) { return at < e && static_cast<unsigned>(*at - '0') <= 9; };
  for (;;) {
    if (n == 32 || !digit(p)) return false;
    int v = *p++ - '0';
    if (digit(p)) {
      if (v == 0) return false;
      v = v * 10 + (*p++ - '0');
      if (digit(p)) {
        v = v * 10 + (*p++ - '0');
        if (digit(p)) return false;
      }
    }
    ps[n++] = v;
    if (p == e) break;
    if (*p++ != ';') return false;
  }
  vstyle v = st;
  for (size_t i = 0; i < n; ++i) {
    int c = ps[i];
    if (sgrFlagCode(c, v.f)) continue;
    switch (c) {
      case 0: v = {}; continue;
      case 39: v.fg = 0; continue;
      case 49: v.bg = 0; continue;
      case 59: v.ul = 0; continue;
      default: break;
    }
    if ((c >= 30 && c <= 37) || (c >= 90 && c <= 97)) {
      v.fg = kColBasic | static_cast<uint32_t>(c);
      continue;
    }
    if ((c >= 40 && c <= 47) || (c >= 100 && c <= 107)) {
      v.bg = kColBasic | static_cast<uint32_t>(c);
      continue;
    }
    if (c != 38 && c != 48 && c != 58) continue;
    uint32_t& into = c == 38 ? v.fg : c == 48 ? v.bg : v.ul;
    if (i + 4 < n && ps[i + 1] == 2) {
      if (ps[i + 2] > 255 || ps[i + 3] > 255 || ps[i + 4] > 255) return false;
      into = kColRgb | static_cast<uint32_t>(ps[i + 2] << 16 | ps[i + 3] << 8 | ps[i + 4]);
      i += 4;
    } else if (i + 2 < n && ps[i + 1] == 5) {
      if (ps[i + 2] > 255) return false;
      into = kColPalette | static_cast<uint32_t>(ps[i + 2]);
      i += 2;
    } else {
      return false;
    }
  }
  st = v;
  return true;
}

namespace {

bool oddColour(uint32_t c) { return (c & ~kColValue) == kColOdd; }

}  // namespace

bool vt::oddStyle(const vstyle& s) { return oddColour(s.fg) || oddColour(s.bg) || oddColour(s.ul); }

bool vt::blankStyle(const vstyle& s) { return s.bg == 0 && !(s.f & kSgrBlankFlags); }

namespace {

void appendNum(std::string& out, uint32_t v) {
  char b[12];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

}  // namespace

// What sgr::code writes for the style: its flags, then the colours.
void vt::appendCode(std::string& out, const vstyle& s) const {
  static constexpr std::pair<uint16_t, int> kFlags[] = {{1, 1},  {2, 2},  {4, 3},   {8, 4},  {16, 5},
                                                        {32, 7}, {64, 8}, {128, 9}, {256, 53}};
  bool first = true;
  auto sep = [&] {
    if (!first) out += ';';
    first = false;
  };
  for (auto [bit, code] : kFlags)
    if (s.f & bit) {
      sep();
      appendNum(out, static_cast<uint32_t>(code));
    }
  for (auto [c, lead] : {std::pair{s.fg, 38u}, std::pair{s.bg, 48u}, std::pair{s.ul, 58u}}) {
    if (c == 0) continue;
    sep();
    uint32_t v = c & kColValue;
    switch (c & ~kColValue) {
      case kColBasic: appendNum(out, v); break;
      case kColPalette:
        appendNum(out, lead);
        out += ";5;";
        appendNum(out, v);
        break;
      case kColRgb:
        appendNum(out, lead);
        out += ";2;";
        appendNum(out, v >> 16);
        out += ';';
        appendNum(out, (v >> 8) & 255);
        out += ';';
        appendNum(out, v & 255);
        break;
      default: out += oddColours[v]; break;
    }
  }
}

// An open-addressed table of style numbers (plus one, 0 for a free slot), n a power of two.
void vt::rehash(size_t n) {
  slots.assign(n, 0);
  for (size_t i = 0; i < styles.size(); ++i) {
    size_t at = vstyleHash{}(styles[i]) & (n - 1);
    while (slots[at]) at = (at + 1) & (n - 1);
    slots[at] = static_cast<uint32_t>(i + 1);
  }
}

uint32_t vt::intern(vstyle& s) {
  size_t mask = slots.size() - 1;
  size_t at = vstyleHash{}(s) & mask;
  for (; slots[at]; at = (at + 1) & mask)
    if (styles[slots[at] - 1] == s) return slots[at] - 1;
  if (styles.size() >= styleLimit) {
    sgr hold = toSgr(s);  // compacting renumbers the colour texts
    compact();
    s = fromSgr(hold);
    return intern(s);
  }
  auto i = static_cast<uint32_t>(styles.size());
  styles.push_back(s);
  if (styles.size() * 2 > slots.size())
    rehash(slots.size() * 2);
  else
    slots[at] = i + 1;
  styleBlank.push_back(blankStyle(s));
  return i;
}

void vt::restyle(vstyle s) {
  stIdx = intern(s);
  if (s.fg == 0 && s.ul == 0 && s.f == 0) {
    blankIdx = stIdx;
    return;
  }
  const vstyle& was = styles[blankIdx];
  if (was.bg == s.bg && was.fg == 0 && was.ul == 0 && was.f == 0) return;
  vstyle b;
  b.bg = s.bg;
  blankIdx = intern(b);
}

// Drops the styles and marks no cell uses any more; every cell is renumbered.
void vt::compact() {
  detachHist();
  sgr keep = toSgr(styles[stIdx]);
  std::vector<uint32_t> styleMap(styles.size(), UINT32_MAX), markMap(marks.size(), UINT32_MAX);
  std::vector<vstyle> keptStyles;
  std::vector<std::string> keptMarks;
  std::vector<uint8_t> keptBlank;
  keptStyles.push_back(vstyle{});
  keptBlank.push_back(true);
  keptMarks.emplace_back();
  styleMap[0] = 0;
  markMap[0] = 0;
  for (auto* screen : {&main, &alt})
    for (auto& row : *screen)
      for (auto& c : row) {
        if (styleMap[c.st] == UINT32_MAX) {
          styleMap[c.st] = static_cast<uint32_t>(keptStyles.size());
          keptStyles.push_back(std::move(styles[c.st]));
          keptBlank.push_back(styleBlank[c.st]);
        }
        c.st = styleMap[c.st];
        if (markMap[c.marks] == UINT32_MAX) {
          markMap[c.marks] = static_cast<uint32_t>(keptMarks.size());
          keptMarks.push_back(std::move(marks[c.marks]));
        }
        c.marks = markMap[c.marks];
      }
  // Only the texts of kept colours stay.
  std::vector<std::string> oldOdd = std::move(oddColours);
  oddColours.clear();
  oddIdx.clear();
  for (auto& st : keptStyles)
    for (auto [c, lead] : {std::pair{&st.fg, 38}, std::pair{&st.bg, 48}, std::pair{&st.ul, 58}})
      if ((*c & ~kColValue) == kColOdd) *c = colour(oldOdd[*c & kColValue], lead);
  styles = std::move(keptStyles);
  marks = std::move(keptMarks);
  markIdx.clear();
  for (size_t i = 1; i < marks.size(); ++i) markIdx.emplace(marks[i], static_cast<uint32_t>(i));
  styleLimit = std::max(kStylesMax, styles.size() * 2);
  markLimit = std::max(kMarksMax, marks.size() * 2);
  rehash(slots.size());
  styleBlank = std::move(keptBlank);
  moves.clear();
  // The current style and its blank come back through the table when they were dropped.
  styleLimit = std::max(styleLimit, styles.size() + 2);
  blankIdx = 0;  // its old number may be past the kept styles
  restyle(fromSgr(keep));
}

// ---- rows ----

void vt::blanks(vrow& row, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, static_cast<int>(row.size()));
  if (from >= to) return;
  // Copied from a row of blanks of the current style: whole cells at a time, not field by field.
  if (blankCells.size() < row.size() || blankCells.empty() || blankCells[0].st != blankIdx) {
    vcell b;
    b.st = blankIdx;
    blankCells.assign(std::max(row.size(), blankCells.size()), b);
  }
  std::memcpy(row.data() + from, blankCells.data(), static_cast<size_t>(to - from) * sizeof(vcell));
}

// A double-width character split at the left edge of column c: both its halves become blanks.
void vt::splitAt(vrow& row, int c) {
  if (c > 0 && c < w && row[static_cast<size_t>(c)].w == -1) blanks(row, c - 1, c + 1);
}

// Columns from..to-1 become blanks, and so does any double-width character they cut.
void vt::erase(vrow& row, int from, int to) {
  splitAt(row, from);
  splitAt(row, to);
  blanks(row, from, to);
}

// The cells from column at on move right by k; cells pushed past the last column are lost, and so
// is a character cut there or at the left. Cells at..at+k-1 are left to be written.
void vt::shiftRight(vrow& row, int at, int k) {
  splitAt(row, at);
  std::copy_backward(row.begin() + at, row.end() - k, row.end());
  if (row[static_cast<size_t>(w - 1)].w == 2) blanks(row, w - 1, w);
}

void vt::clearWide(vrow& row, int c) {
  if (c < 0 || c >= w) return;
  if (row[static_cast<size_t>(c)].w == -1 && c > 0) blanks(row, c - 1, c);
  if (row[static_cast<size_t>(c)].w == 2 && c + 1 < w) blanks(row, c + 1, c + 2);
}

std::string vt::rowText(const vrow& row) const { return lineText(row, styles.data()); }

// The same line segLine writes for the cells, their styles read from at: trailing spaces of blank
// styles dropped, and each change of style written as "0;" and its codes.
std::string vt::lineText(const vrow& row, const vstyle* at) const {
  size_t end = row.size();
  while (end > 0) {
    const vcell& c = row[end - 1];
    if (c.w != -1 && ((c.cp != 0 && c.cp != ' ') || c.marks || !blankStyle(at[c.st]))) break;
    --end;
  }
  std::string out;
  out.reserve(end + 8);
  uint32_t in = 0;
  for (size_t i = 0; i < end; ++i) {
    const vcell& c = row[i];
    if (c.w == -1) continue;
    if (c.st != in) {
      if (c.st == 0) {
        out += "\x1b[0m";
      } else {
        out += in == 0 ? "\x1b[" : "\x1b[0;";
        appendCode(out, at[c.st]);
        out += 'm';
      }
      in = c.st;
    }
    if (c.cp == 0)
      out += ' ';
    else if (c.cp < 0x80)
      out += static_cast<char>(c.cp);
    else
      base::utf8::append(out, c.cp);
    if (c.marks) out += marks[c.marks];
  }
  if (in != 0) out += "\x1b[0m";
  return out;
}

// The scrollback is a ring of lines; a dropped line's slot keeps its cells for the next line.
vt::hline& vt::histAt(size_t i) const {
  size_t at = histHead + i;  // i < hist.size()
  return hist[at < hist.size() ? at : at - hist.size()];
}

vt::hline& vt::histPush() {
  if (histLen == hist.size()) {
    std::rotate(hist.begin(), hist.begin() + static_cast<std::ptrdiff_t>(histHead), hist.end());
    histHead = 0;
    hist.emplace_back();
  }
  hline& l = histAt(histLen++);
  l.coded = l.local = false;
  return l;
}

void vt::histDrop(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    hline& l = histAt(i);
    l.text = std::string();
    l.st = std::vector<vstyle>();
  }
  histHead = (histHead + n) % std::max<size_t>(hist.size(), 1);
  histLen -= n;
  histFresh = std::min(histFresh, histLen);
}

void vt::histTrim() {
  if (histLen > kVtHistTrimOver) histDrop(histLen - kVtHistKeep);
}

void vt::histClear() {
  histDrop(histLen);
  histHead = 0;
}

// A row leaving the screen: its cells go into the scrollback as they are, written as text only
// when a capture asks for it (most lines of a flood are dropped unread). The row takes the room of
// the line the scrollback dropped from that slot, else a new row; its cells are left to be written.
void vt::keepRow(vrow& row) {
  scrolled = addSat(scrolled, 1);
  hline& l = histPush();
  std::swap(l.cells, row);
  row.resize(static_cast<size_t>(w));
  histFresh = std::min(histFresh + 1, histLen);
}

// Before the tables are renumbered: each scrollback line still numbered by them takes its own copy
// of its styles, or is written as text when it holds marks or colours kept as side texts.
// Only the lines that came since the last time are still numbered by the tables.
void vt::detachHist() {
  for (size_t i = histLen - histFresh; i < histLen; ++i) {
    hline& l = histAt(i);
    if (l.coded || l.local) continue;
    bool text = false;
    uint32_t from = 0, to = 0;
    l.st.assign(1, vstyle{});
    for (const vcell& c : l.cells) {
      if (c.marks || (c.st != from && c.st != 0 && oddStyle(styles[c.st]))) {
        text = true;
        break;
      }
      if (c.st != from) {
        from = c.st;
        if (from != 0) l.st.push_back(styles[from]);
      }
    }
    if (text) {
      l.st = {};
      histText(l);
      continue;
    }
    l.local = true;
    if (l.st.size() == 1) continue;  // plain: every cell is of style 0 either way
    uint32_t made = 0;
    from = to = 0;
    for (vcell& c : l.cells) {
      if (c.st != from) {
        from = c.st;
        to = from == 0 ? 0 : ++made;
      }
      c.st = to;
    }
  }
  histFresh = 0;
}

const std::string& vt::histText(hline& l) const {
  if (!l.coded) {
    l.text = lineText(l.cells, l.local ? l.st.data() : styles.data());
    l.cells = vrow();
    l.st = {};
    l.coded = true;
  }
  return l.text;
}


std::deque<std::string> vt::Hist() const {
  std::deque<std::string> out;
  for (size_t i = 0; i < histLen; ++i) out.push_back(histText(histAt(i)));
  return out;
}

// Rows a..b of the screen turned by n: row a+n becomes row a, the first n rows the last ones.
// The whole screen turns in place; a region's rows trade places.
void vt::turn(vscreen& scr, int a, int b, int n) {
  if (a == 0 && b == h - 1) {
    scr.rotate(static_cast<size_t>(n));
    return;
  }
  int len = b - a + 1;
  n %= len;
  if (n == 0) return;
  // The rows of a cycle of the rotation each move once.
  for (int start = 0, moved = 0; moved < len; ++start) {
    int i = start;
    vrow hold = std::move(scr[static_cast<size_t>(a + i)]);
    for (;;) {
      int from = (i + n) % len;
      ++moved;
      if (from == start) break;
      scr[static_cast<size_t>(a + i)] = std::move(scr[static_cast<size_t>(a + from)]);
      i = from;
    }
    scr[static_cast<size_t>(a + i)] = std::move(hold);
  }
}

void vt::up(int a, int b, int n, bool keep) {
  n = std::min(n, b - a + 1);
  if (n < 1) return;
  auto& scr = altOn ? alt : main;
  if (keep && a == 0 && !altOn) {
    for (int i = 0; i < n; ++i) keepRow(scr[static_cast<size_t>(i)]);
    histTrim();
  }
  turn(scr, a, b, n);
  for (int i = b - n + 1; i <= b; ++i) blanks(scr[static_cast<size_t>(i)], 0, w);
}

void vt::down(int a, int b, int n) {
  n = std::min(n, b - a + 1);
  if (n < 1) return;
  auto& scr = altOn ? alt : main;
  turn(scr, a, b, b - a + 1 - n);
  for (int i = a; i < a + n; ++i) blanks(scr[static_cast<size_t>(i)], 0, w);
}

// The character c printed n more times, a row at a time, as printing each would.
void vt::repeat(char32_t c, int n) {
  int cw = width(c);
  while (n > 0) {
    if (wrapNext && !autowrap) {
      put(c);  // the rest land on the last column, each like the one before
      break;
    }
    if (wrapNext || (cw == 2 && x == w - 1)) {
      put(c);  // the wrap, or a double-width character that does not fit, as printing does it
      --n;
      continue;
    }
    auto& row = (altOn ? alt : main)[static_cast<size_t>(y)];
    int k = std::min(n, (w - x) / cw);
    int cells = k * cw;
    if (insert) {
      shiftRight(row, x, cells);
    } else {
      if (row[static_cast<size_t>(x)].w == -1) clearWide(row, x);
      if (row[static_cast<size_t>(x + cells - 1)].w == 2) clearWide(row, x + cells - 1);
    }
    for (int i = x; i < x + cells; i += cw) {
      row[static_cast<size_t>(i)] = {c, 0, stIdx, static_cast<int8_t>(cw)};
      if (cw == 2) row[static_cast<size_t>(i) + 1] = {0, 0, stIdx, -1};
    }
    n -= k;
    x += cells;
    if (x >= w) {
      x = w - 1;
      wrapNext = true;
    }
  }
}

// The cursor to the n-th tab stop right of it (left for n below 0), or to the row's edge; a
// pending wrap stays when there is no stop to the right.
void vt::tab(int n) {
  for (; n > 0 && x < w - 1; --n) {
    do ++x;
    while (x < w - 1 && !tabs[static_cast<size_t>(x)]);
  }
  for (; n < 0 && x > 0; ++n) {
    wrapNext = false;
    do --x;
    while (x > 0 && !tabs[static_cast<size_t>(x)]);
  }
}

// DEC screen alignment: every cell an E, the region the whole screen, the cursor home.
void vt::alignFill() {
  for (auto& r : altOn ? alt : main) std::fill(r.begin(), r.end(), vcell{'E', 0, 0, 1});
  top = 0;
  bot = h - 1;
  home();
}

// How far the cursor moves up and down: to the scroll region's edge from inside it, else to the
// screen's.
int vt::upLimit() const { return y >= top ? top : 0; }
int vt::downLimit() const { return y <= bot ? bot : h - 1; }

void vt::lf() {
  wrapNext = false;
  if (y == bot)
    up(top, bot, 1, true);
  else if (y < h - 1)
    ++y;
}

// ---- printing ----

void vt::putAscii(char c) {
  if (gfx && c >= kLineDrawingFirst) {
    put(kLineDrawing[c - kLineDrawingFirst]);
    return;
  }
  lastCh = static_cast<unsigned char>(c);
  if (wrapNext) {
    if (autowrap) {
      x = 0;
      lf();
    }
    wrapNext = false;
  }
  auto& row = (altOn ? alt : main)[static_cast<size_t>(y)];
  vcell& cell = row[static_cast<size_t>(x)];
  if (insert)
    shiftRight(row, x, 1);
  else if (cell.w != 1)
    clearWide(row, x);
  cell.cp = static_cast<unsigned char>(c);
  cell.marks = 0;
  cell.st = stIdx;
  cell.w = 1;
  if (++x >= w) {
    x = w - 1;
    wrapNext = true;
  }
}

void vt::put(char32_t c) {
  int cw = width(c);
  if (cw == 0) {
    int t = wrapNext ? x : x - 1;
    if (t < 0 || t >= w) return;
    auto& row = (altOn ? alt : main)[static_cast<size_t>(y)];
    if (row[static_cast<size_t>(t)].w == -1 && t > 0) --t;
    vcell& cell = row[static_cast<size_t>(t)];
    std::string m = marks[cell.marks];
    if (m.size() >= kVtMarkBytes) return;
    base::utf8::append(m, c);
    if (auto it = markIdx.find(m); it != markIdx.end()) {
      cell.marks = it->second;
      return;
    }
    if (marks.size() >= markLimit) compact();
    cell.marks = static_cast<uint32_t>(marks.size());
    markIdx.emplace(m, cell.marks);
    marks.push_back(std::move(m));
    return;
  }
  lastCh = c;
  if (wrapNext && autowrap) {
    x = 0;
    lf();
  }
  wrapNext = false;
  if (cw == 2 && x == w - 1) {
    if (autowrap) {
      blanks((altOn ? alt : main)[static_cast<size_t>(y)], x, x + 1);
      x = 0;
      lf();
    } else {
      cw = 1;
    }
  }
  auto& row = (altOn ? alt : main)[static_cast<size_t>(y)];
  if (insert) {
    shiftRight(row, x, cw);
  } else {
    clearWide(row, x);
    if (cw == 2) clearWide(row, x + 1);
  }
  row[static_cast<size_t>(x)] = {c, 0, stIdx, static_cast<int8_t>(cw)};
  if (cw == 2) row[static_cast<size_t>(x + 1)] = {0, 0, stIdx, -1};
  x += cw;
  if (x >= w) {
    x = w - 1;
    wrapNext = true;
  }
}

// ---- the parser ----

void vt::Write(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (state == 0 && pend.empty()) {
      // Text, the bulk of most output; what it leaves goes the ways below. Line drawing goes
      // byte by byte.
      if (*p != 0x1b && !gfx) {
        const char* q = putText(p, end);
        if (q != p) {
          p = q;
          continue;
        }
      }
      if (*p >= 0x20 && *p <= 0x7e && !gfx) {
        p = putRun(p, end);
        continue;
      }
      // A whole control sequence of plain parameter bytes, read where it lies.
      if (*p == 0x1b && end - p >= 3 && p[1] == '[') {
        const char* q = p + 2;
        const char* lim = q + std::min<std::ptrdiff_t>(end - q, static_cast<std::ptrdiff_t>(kVtSeqMax));
        q = paramEnd(q, lim);
        if (q < end && *q >= 0x40 && *q <= 0x7e) {
          csi(static_cast<unsigned char>(*q), std::string_view(p + 2, static_cast<size_t>(q - p - 2)));
          p = q + 1;
          continue;
        }
      }
      auto lead = static_cast<unsigned char>(*p);
      if (lead >= 0x80) {
        // What utf8() does byte by byte: a byte that cannot continue the character ends it as one
        // U+FFFD and is read again on its own.
        if (lead < 0xc2 || lead > 0xf4) {
          ++p;
          put(base::utf8::kReplacement);
          continue;
        }
        int n = lead <= 0xdf ? 2 : lead <= 0xef ? 3 : 4;
        unsigned char lo = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
        unsigned char hi = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
        int k = 1;
        bool bad = false;
        for (; k < n && k < end - p; ++k) {
          auto b = static_cast<unsigned char>(p[k]);
          if (k == 1 ? b < lo || b > hi : (b & 0xc0) != 0x80) {
            bad = true;
            break;
          }
        }
        if (bad) {
          p += k;
          put(base::utf8::kReplacement);
          continue;
        }
        if (k == n) {
          char32_t cp = n == 2 ? lead & 0x1f : n == 3 ? lead & 0x0f : lead & 0x07;
          for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(p[i]) & 0x3f);
          p += n;
          put(cp);
          continue;
        }
      }
    }
    byte(static_cast<unsigned char>(*p++));
  }
}

// Text from p on, straight into the cells: runs of printable ASCII a row at a time, whole UTF-8
// characters of width 1 or 2, broken UTF-8 as utf8() reads it, and the controls other than ESC.
// Where it stopped: at an ESC, a shift between character sets, a zero-width character, a character
// the chunk cuts, or at once in insert mode.
const char* vt::putText(const char* p, const char* end) {
  if (insert) return p;
  vcell* row = (altOn ? alt : main)[static_cast<size_t>(y)].data();
  auto again = [&] { row = (altOn ? alt : main)[static_cast<size_t>(y)].data(); };
  while (p < end) {
    if (end - p >= 4 && printable4(p)) {
      // A run of printable ASCII: as much of it as fits on the row at once.
      if (wrapNext) {
        if (autowrap) {
          x = 0;
          lf();
          again();
        }
        wrapNext = false;
      }
      int room = w - x;
      const char* q = printableEnd(p, end - p > room ? p + room : end);
      int n = static_cast<int>(q - p);
      // Only the ends of the run can split a double-width character.
      if (row[x].w == -1) clearWide((altOn ? alt : main)[static_cast<size_t>(y)], x);
      if (row[x + n - 1].w == 2) clearWide((altOn ? alt : main)[static_cast<size_t>(y)], x + n - 1);
      fillAscii(row + x, p, n, stIdx);
      lastCh = static_cast<unsigned char>(p[n - 1]);
      x += n;
      if (x >= w) {
        x = w - 1;
        wrapNext = true;
      }
      p = q;
      continue;
    }
    {
      // Single cells and ignored controls mixed at random (noise), taken without a branch on
      // which of the two each byte is; whatever else comes, or a cell that needs more than a
      // store, goes the ways below.
      vcell scratch;
      vcell* into[2] = {&scratch, nullptr};
      const char* q = p;
      int cx = x;
      bool pending = wrapNext;
      const uint64_t stw = styleWidth(stIdx, 1);
      while (q < end) {
        auto nb = static_cast<unsigned char>(*q);
        unsigned kind = kNoise.kind[nb];
        if (kind == 0) {
          // A lead byte that the next byte cannot continue is one U+FFFD here too.
          if (!kNoise.lead[nb] || end - q < 2 ||
              static_cast<uint8_t>(static_cast<unsigned char>(q[1]) - kNoise.lo[nb]) <= kNoise.span[nb])
            break;
          kind = 1;
        }
        unsigned cell = kind & 1;
        vcell* at = row + cx;
        if (cell & (static_cast<unsigned>(pending) | static_cast<unsigned>(at->w != 1))) break;
        into[1] = at;
        setCell(into[cell], kNoise.cp[nb], stw);
        cx += static_cast<int>(cell);
        ++q;
        if (cx >= w) {
          cx = w - 1;
          pending = true;
        }
      }
      x = cx;
      wrapNext = pending;
      if (q != p) lastCh = kNoise.repeats[static_cast<unsigned char>(q[-1])];
      p = q;
      if (p == end) break;
    }
    auto b = static_cast<unsigned char>(*p);
    char32_t cp;
    int len = 1, cw = 1;
    if (kOneCell[b]) {
      // Printable ASCII, or a byte no UTF-8 character starts with: one cell either way.
      cp = b < 0x80 ? b : base::utf8::kReplacement;
      if (wrapNext) {
        if (autowrap) {
          x = 0;
          lf();
          again();
        }
        wrapNext = false;
      }
      vcell* c = row + x;
      if (c->w != 1) clearWide((altOn ? alt : main)[static_cast<size_t>(y)], x);
      setCell(c, cp, styleWidth(stIdx, 1));
      lastCh = cp;
      if (++x >= w) {
        x = w - 1;
        wrapNext = true;
      }
      ++p;
      continue;
    }
    if (b < 0x80) {
      if (b == 0x1b || b == 0x0e || b == 0x0f) break;
      if (b >= 0x08 && b <= 0x0d) {
        control(b);  // backspace, tab, line feeds, return; the other controls are ignored
        again();
      }
      ++p;
      continue;
    }
    // UTF-8 from a lead byte on, character after character while lead bytes follow.
    for (;;) {
      cp = base::utf8::kReplacement;
      len = 1;
      cw = 1;
      int n = b <= 0xdf ? 2 : b <= 0xef ? 3 : 4;
      unsigned char lo = b == 0xe0 ? 0xa0 : b == 0xf0 ? 0x90 : 0x80;
      unsigned char hi = b == 0xed ? 0x9f : b == 0xf4 ? 0x8f : 0xbf;
      int k = 1;
      for (; k < n && k < end - p; ++k) {
        auto c = static_cast<unsigned char>(p[k]);
        if (k == 1 ? c < lo || c > hi : (c & 0xc0) != 0x80) break;
      }
      if (k == n) {
        cp = n == 2 ? b & 0x1f : n == 3 ? b & 0x0f : b & 0x07;
        for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(p[i]) & 0x3f);
        len = n;
        cw = cp < kWidthsLookedUp ? kWidths.w[cp] : width(cp);
        if (cw == 0) return p;
      } else if (k == end - p) {
        return p;  // cut by the chunk's end: utf8() keeps the start
      } else {
        len = k;  // the byte that broke it is read again
      }
      if (wrapNext && autowrap) {
        x = 0;
        lf();
        again();
      }
      wrapNext = false;
      if (cw == 2 && x == w - 1) {
        if (autowrap) {
          blanks((altOn ? alt : main)[static_cast<size_t>(y)], x, x + 1);
          x = 0;
          lf();
          again();
        } else {
          cw = 1;
        }
      }
      vcell* c = row + x;
      if (c->w != 1) clearWide((altOn ? alt : main)[static_cast<size_t>(y)], x);
      if (cw == 2 && c[1].w != 1) clearWide((altOn ? alt : main)[static_cast<size_t>(y)], x + 1);
      c[0] = {cp, 0, stIdx, static_cast<int8_t>(cw)};
      if (cw == 2) c[1] = {0, 0, stIdx, -1};
      lastCh = cp;
      x += cw;
      if (x >= w) {
        x = w - 1;
        wrapNext = true;
      }
      p += len;
      if (p == end || !kNoise.lead[static_cast<unsigned char>(*p)]) break;
      b = static_cast<unsigned char>(*p);
    }
  }
  return p;
}

// Printable ASCII from p on, a row at a time; where the run stopped.
const char* vt::putRun(const char* p, const char* end) {
  while (p < end && *p >= 0x20 && *p <= 0x7e) {
    if (insert) {
      putAscii(*p++);
      continue;
    }
    if (wrapNext) {
      if (autowrap) {
        x = 0;
        lf();
      }
      wrapNext = false;
    }
    auto& row = (altOn ? alt : main)[static_cast<size_t>(y)];
    int room = w - x;
    const char* q = printableEnd(p, end - p > room ? p + room : end);
    int n = static_cast<int>(q - p);
    // Only the ends of the run can split a double-width character.
    if (row[static_cast<size_t>(x)].w == -1) clearWide(row, x);
    if (row[static_cast<size_t>(x + n - 1)].w == 2) clearWide(row, x + n - 1);
    fillAscii(&row[static_cast<size_t>(x)], p, n, stIdx);
    lastCh = static_cast<unsigned char>(p[n - 1]);
    x += n;
    if (x >= w) {
      x = w - 1;
      wrapNext = true;
    }
    p = q;
  }
  return p;
}

void vt::byte(unsigned char c) {
  switch (state) {
    case 0:
      ground(c);
      return;
    case 1:
      if (c < 0x20)
        inSeq(c);
      else
        esc(c);
      return;
    case 2:
      if (c >= 0x40 && c <= 0x7e) {
        state = 0;
        csi(c, buf);
        buf.clear();
      } else if (c < 0x20) {
        inSeq(c);
      } else if (c != 0x7f && buf.size() < kVtSeqMax) {
        buf += static_cast<char>(c);
      }
      return;
    case 3:
    case 4:
      str(c);
      return;
    default:
      // After ESC and an intermediate byte: more intermediates, then the final byte.
      if (c < 0x20)
        inSeq(c);
      else if (c >= 0x30 && c != 0x7f)
        escFinal(escInter, c);
      return;
  }
}

// A control byte inside an escape or control sequence, as a terminal's parser takes it: ESC starts
// a new sequence, CAN and SUB cancel it, and the others act at once while the sequence goes on.
void vt::inSeq(unsigned char c) {
  if (c == 0x1b || c == 0x18 || c == 0x1a) {
    state = c == 0x1b ? 1 : 0;
    buf.clear();
    return;
  }
  control(c);
}

void vt::ground(unsigned char c) {
  if (c >= 0x80 || !pend.empty()) {
    utf8(c);
    return;
  }
  if (c == 0x1b)
    state = 1;
  else if (c >= 0x20 && c <= 0x7e)
    putAscii(static_cast<char>(c));
  else
    control(c);
}

// The control bytes other than ESC: backspace, tab, line feeds and return act, the others are
// ignored.
void vt::control(unsigned char c) {
  lastCh = 0;
  switch (c) {
    case 0x08:
      x = std::max(x - 1, 0);
      wrapNext = false;
      return;
    case 0x09:
      tab(1);
      return;
    case 0x0a:
    case 0x0b:
    case 0x0c:
      lf();
      return;
    case 0x0d:
      x = 0;
      wrapNext = false;
      return;
    case 0x0e:
    case 0x0f: {
      charsets next = cs;
      next.gl = c == 0x0e ? 1 : 0;  // shift out to G1, shift in to G0
      setCharsets(next);
      return;
    }
    default:
      return;
  }
}

void vt::utf8(unsigned char c) {
  pend += static_cast<char>(c);
  auto lead = static_cast<unsigned char>(pend[0]);
  size_t need = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
  bool bad = need == 0;
  if (!bad && pend.size() >= 2) {
    auto b = static_cast<unsigned char>(pend.back());
    unsigned char lo = 0x80, hi = 0xbf;
    if (pend.size() == 2) {
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    }
    bad = b < lo || b > hi;
  }
  if (bad) {
    // One U+FFFD for what was gathered; the byte that broke it is read again on its own.
    bool again = pend.size() >= 2;
    pend.clear();
    put(base::utf8::kReplacement);
    if (again) ground(c);
    return;
  }
  if (pend.size() < need) return;
  char32_t cp = need == 2 ? lead & 0x1f : need == 3 ? lead & 0x0f : lead & 0x07;
  for (size_t i = 1; i < need; ++i) cp = (cp << 6) | (static_cast<unsigned char>(pend[i]) & 0x3f);
  pend.clear();
  put(cp);
}

vt::cursor vt::here() const { return {x, y, toSgr(styles[stIdx]), wrapNext, cs, origin}; }

void vt::restore(const cursor& c) {
  x = std::min(c.x, w - 1);
  y = std::min(c.y, h - 1);
  restyle(fromSgr(c.st));
  wrapNext = c.wrap && x == w - 1;
  setCharsets(c.cs);
  origin = c.origin;
  if (origin) y = std::clamp(y, top, bot);  // the region may have changed since
}

// The cursor to the first column of the first row, of the scroll region in origin mode.
void vt::home() {
  x = 0;
  y = origin ? top : 0;
  wrapNext = false;
}

void vt::esc(unsigned char c) {
  state = 0;
  if (c != '[') lastCh = 0;
  if (c >= 0x20 && c <= 0x2f) {
    state = 5;
    escInter = c;
    return;
  }
  switch (c) {
    case '7':
      saved = here();
      return;
    case '8':
      restore(saved);
      return;
    case 'D':
      lf();
      return;
    case 'H':
      tabs[static_cast<size_t>(x)] = true;
      return;
    case 'E':
      x = 0;
      lf();
      return;
    case 'M':
      wrapNext = false;
      if (y == top)
        down(top, bot, 1);
      else if (y > 0)
        --y;
      return;
    case 'P':
    case 'X':
    case '^':
    case '_':
      state = 4;
      osc = false;
      strEsc = false;
      buf.clear();
      return;
    case '[':
      state = 2;
      buf.clear();
      return;
    case ']':
      state = 3;
      osc = true;
      strEsc = false;
      buf.clear();
      return;
    case 'c':
      reset(true);
      return;
    default:
      return;
  }
}

// The final byte of an escape sequence with an intermediate: character set designations (DEC line
// drawing for "0", any other set as ASCII); the rest have no effect.
void vt::escFinal(unsigned char inter, unsigned char c) {
  state = 0;
  lastCh = 0;
  charsets next = cs;
  switch (inter) {
    case '#':
      if (c == '8') alignFill();
      return;
    case '(':
      next.g[0] = c == '0';
      break;
    case ')':
      next.g[1] = c == '0';
      break;
    case '-':
      next.g[1] = false;  // a 96-character set
      break;
    default:
      return;
  }
  setCharsets(next);
}

void vt::str(unsigned char c) {
  if (c == 0x07) {
    endStr();
    return;
  }
  if (strEsc) {
    strEsc = false;
    if (c == '\\') {
      endStr();
      return;
    }
  } else if (c == 0x1b) {
    strEsc = true;
    return;
  }
  if (osc && buf.size() < kVtOscMax) buf += static_cast<char>(c);
}

void vt::endStr() {
  lastCh = 0;
  if (osc) {
    size_t semi = buf.find(';');
    if (semi != std::string::npos) {
      std::string_view kind(buf.data(), semi);
      if (kind == "0" || kind == "2")
        title = base::utf8::truncate(base::utf8::toValid(std::string_view(buf).substr(semi + 1)), kVtTitleChars);
    }
  }
  state = 0;
  osc = strEsc = false;
  buf.clear();
}

// A style change: the common forms straight onto the style, others through sgr::apply.
void vt::sgrSeq(std::string_view seq) {
  vstyle quick = styles[stIdx];
  if (quickSgr(seq, quick)) {
    restyle(quick);
    return;
  }
  // Colour parameters are copied into captured lines: only digits and separators may get there.
  if (!std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= ';'; })) return;
  // Programs repeat a few style changes: each change from a style is remembered.
  std::string key(reinterpret_cast<const char*>(&stIdx), sizeof stIdx);
  key += seq;
  if (auto mv = moves.find(key); mv != moves.end()) {
    stIdx = mv->second.first;
    blankIdx = mv->second.second;
    return;
  }
  sgr next = toSgr(styles[stIdx]);
  next.apply(seq);
  restyle(fromSgr(next));
  if (moves.size() >= kMovesMax) moves.clear();
  moves.emplace(std::move(key), std::pair{stIdx, blankIdx});
}

void vt::csi(unsigned char final, std::string_view seq) {
  // A marker or intermediate byte is never among '0'..';'.
  char32_t last = lastCh;
  lastCh = 0;
  if (final == 'm') {
    sgrSeq(seq);
    return;
  }
  std::string_view s = seq;
  char marker = 0, inter = 0;
  if (!s.empty() && (s[0] == '<' || s[0] == '=' || s[0] == '>' || s[0] == '?')) {
    marker = s[0];
    s.remove_prefix(1);
  }
  size_t tail = s.size();
  while (tail > 0 && s[tail - 1] >= 0x20 && s[tail - 1] <= 0x2f) --tail;
  if (tail < s.size()) inter = s[tail];
  s = s.substr(0, tail);

  int ps[kParamsMax];
  size_t np = 0;
  if (!s.empty()) {
    size_t i = 0;
    while (np < kParamsMax) {
      int v = 0;
      bool digits = true;
      while (i < s.size() && s[i] != ';') {
        char c = s[i++];
        if (c == ':') digits = false;
        if (!digits) continue;
        if (c >= '0' && c <= '9')
          v = std::min(v * 10 + (c - '0'), kParamMax);
        else
          digits = false, v = 0;
      }
      ps[np++] = v;
      if (i >= s.size()) break;
      ++i;
    }
  }
  auto P = [&](size_t i, int def) { return i < np && ps[i] > 0 ? ps[i] : def; };
  bool plain = !marker && !inter;
  auto& scr = altOn ? alt : main;
  auto& row = scr[static_cast<size_t>(y)];

  switch (final) {
    case 'c':
      if (inter || !reply) return;
      if (!marker && P(0, 0) == 0) reply("\x1b[?62;22c");
      if (marker == '>') reply("\x1b[>1;10;0c");
      return;
    case 'h':
    case 'l':
      if (inter) return;
      if (marker == '?') {
        for (size_t i = 0; i < np; ++i) mode(ps[i], final == 'h');
      } else if (!marker) {
        for (size_t i = 0; i < np; ++i)
          if (ps[i] == 4) insert = final == 'h';
      }
      return;
    case 'p':
      if (!marker && inter == '!') {
        restyle(vstyle{});
        top = 0;
        bot = h - 1;
        autowrap = showCur = true;
        appCursor = insert = origin = false;
        setCharsets({});
      }
      return;
    default:
      break;
  }
  if (!plain) return;
  // Cursor motion, erasing and inserting end a pending wrap; other sequences keep it.
  if (kEndsWrap.is[final]) wrapNext = false;
  switch (final) {
    case '@': {
      int k = std::min(P(0, 1), w - x);
      shiftRight(row, x, k);
      blanks(row, x, x + k);
      return;
    }
    case 'A':
      y = std::max(y - P(0, 1), upLimit());
      return;
    case 'B':
      y = std::min(addSat(y, P(0, 1)), downLimit());
      return;
    case 'e':
      y = std::min(addSat(y, P(0, 1)), origin ? bot : h - 1);
      return;
    case 'C':
    case 'a':
      x = std::min(addSat(x, P(0, 1)), w - 1);
      return;
    case 'D':
      x = std::max(x - P(0, 1), 0);
      return;
    case 'E':
      x = 0;
      y = std::min(addSat(y, P(0, 1)), downLimit());
      return;
    case 'F':
      x = 0;
      y = std::max(y - P(0, 1), upLimit());
      return;
    case 'G':
    case '`':
      x = std::min(P(0, 1) - 1, w - 1);
      return;
    case 'H':
    case 'f':
      y = origin ? std::min(addSat(top, P(0, 1) - 1), bot) : std::min(P(0, 1) - 1, h - 1);
      x = std::min(P(1, 1) - 1, w - 1);
      return;
    case 'd':
      y = origin ? std::min(addSat(top, P(0, 1) - 1), bot) : std::min(P(0, 1) - 1, h - 1);
      return;
    case 'J':
      switch (P(0, 0)) {
        case 0:
          erase(row, x, w);
          for (int i = y + 1; i < h; ++i) blanks(scr[static_cast<size_t>(i)], 0, w);
          return;
        case 1:
          for (int i = 0; i < y; ++i) blanks(scr[static_cast<size_t>(i)], 0, w);
          erase(row, 0, x + 1);
          return;
        case 2:
          for (auto& r : scr) blanks(r, 0, w);
          return;
        case 3:
          histClear();
          scrolled = 0;
          return;
        default:
          return;
      }
    case 'K':
      switch (P(0, 0)) {
        case 0:
          erase(row, x, w);
          return;
        case 1:
          erase(row, 0, x + 1);
          return;
        case 2:
          blanks(row, 0, w);
          return;
        default:
          return;
      }
    case 'L':
      if (top <= y && y <= bot) down(y, bot, P(0, 1));
      return;
    case 'M':
      if (top <= y && y <= bot) up(y, bot, P(0, 1), false);
      return;
    case 'P': {
      int k = std::min(P(0, 1), w - x);
      splitAt(row, x);
      splitAt(row, x + k);
      std::copy(row.begin() + x + k, row.end(), row.begin() + x);
      blanks(row, w - k, w);
      return;
    }
    case 'S':
      up(top, bot, P(0, 1), true);
      return;
    case 'T':
      down(top, bot, P(0, 1));
      return;
    case 'X':
      erase(row, x, std::min(addSat(x, P(0, 1)), w));
      return;
    case 'r': {
      int t = P(0, 1) - 1;
      int b = (np > 1 && ps[1] > 0 ? ps[1] : h) - 1;
      if (t < b && b < h) {
        top = t;
        bot = b;
        home();
      }
      return;
    }
    case 's':
      if (seq.empty()) saved = here();
      return;
    case 'u':
      restore(saved);
      return;
    case 'n': {
      if (!reply) return;
      int q = P(0, 0);
      if (q == 5) reply("\x1b[0n");
      if (q == 6) reply("\x1b[" + std::to_string(y + 1 - (origin ? top : 0)) + ";" + std::to_string(x + 1) + "R");
      return;
    }
    case 'Z':
      tab(-P(0, 1));
      return;
    case 'b':
      if (last) repeat(last, std::min(P(0, 1), kRepeatMax));
      return;
    case 'g':
      if (P(0, 0) == 0) tabs[static_cast<size_t>(x)] = false;
      if (P(0, 0) == 3) tabs.assign(tabs.size(), false);
      return;
    default:
      return;
  }
}

void vt::mode(int m, bool on) {
  switch (m) {
    case 1:
      appCursor = on;
      return;
    case 6:
      origin = on;
      home();
      return;
    case 7:
      autowrap = on;
      return;
    case 25:
      showCur = on;
      return;
    case 47:
    case 1047:
    case 1049:
      if (on == altOn) {
        if (m != 1049) return;
        // Again on the alternate screen: it is cleared, and the cursor saved on entry stays saved.
        // Off while on the normal screen: the cursor still comes back.
        if (on) {
          for (auto& r : alt) blanks(r, 0, w);
          wrapNext = false;
        } else {
          restore(altSav);
        }
        return;
      }
      if (on && m == 1049) altSav = here();
      top = 0;
      bot = h - 1;
      wrapNext = false;
      if (on) {
        for (auto& r : alt) blanks(r, 0, w);
        altOn = true;
      } else {
        altOn = false;
        if (m == 1049) restore(altSav);  // with the pending wrap saved on entry
      }
      return;
    case 1048:
      if (on)
        altSav = here();
      else
        restore(altSav);
      return;
    case 2004:
      bpaste = on;
      return;
    default:
      return;
  }
}

// ---- size and capture ----

void vt::rebuild(vscreen& screen, int r, bool keep, int nw, int nh) {
  size_t drop = 0;
  if (r >= nh) {
    drop = static_cast<size_t>(r - nh + 1);
    if (keep)
      for (size_t i = 0; i < drop; ++i) keepRow(screen[i]);
  }
  std::vector<vrow> next(static_cast<size_t>(nh), vrow(static_cast<size_t>(nw)));
  for (size_t i = 0; i < static_cast<size_t>(nh) && drop + i < screen.size(); ++i) {
    const vrow& old = screen[drop + i];
    size_t n = std::min(old.size(), static_cast<size_t>(nw));
    std::copy(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(n), next[i].begin());
    if (n < old.size() && n > 0 && next[i][n - 1].w == 2) next[i][n - 1] = vcell{};
  }
  screen.assign(std::move(next));
}

void vt::Resize(int cols, int rows) {
  cols = clampSize(cols, kColsMin, kColsMax);
  rows = clampSize(rows, kRowsMin, kRowsMax);
  if (cols == w && rows == h) return;
  rebuild(main, altOn ? altSav.y : y, true, cols, rows);
  rebuild(alt, altOn ? y : 0, false, cols, rows);
  // Kept bounded like a scroll: repeated resizes would otherwise grow it without end.
  histTrim();
  // Tab stops stay; new columns get the stops of a fresh screen.
  tabs.resize(static_cast<size_t>(cols), false);
  for (int c = (w + kTabEvery - 1) / kTabEvery * kTabEvery; c < cols; c += kTabEvery) tabs[static_cast<size_t>(c)] = true;
  w = cols;
  h = rows;
  if (y >= rows) y = rows - 1;
  // The main screen's cursor behind the alternate one moved with its rows too.
  if (altOn && altSav.y >= rows) altSav.y = rows - 1;
  x = std::min(x, cols - 1);
  top = 0;
  bot = h - 1;
  wrapNext = false;
}

termCap vt::Cap(int n) const {
  termCap c;
  const auto& scr = altOn ? alt : main;
  c.Lines.reserve(scr.size());
  for (const auto& r : scr) c.Lines.push_back(rowText(r));
  size_t k = std::min(static_cast<size_t>(std::max(n, 0)), histLen);
  c.Above.reserve(k);
  for (size_t i = histLen - k; i < histLen; ++i) c.Above.push_back(histText(histAt(i)));
  c.CX = wrapNext ? w : x;
  c.CY = y;
  c.Show = showCur;
  c.HSize = scrolled;
  c.Alt = altOn;
  c.W = w;
  c.H = h;
  return c;
}

}  // namespace sources
