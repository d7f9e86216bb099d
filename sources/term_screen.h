#pragma once
// The screen emulator of the built-in terminals: keeps the visible screen, an alternate screen,
// the scrollback, the cursor, the style and the modes of one shell, and captures them as SGR-coded
// lines. Any bytes leave it consistent; the owner serialises every call.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sources/term.h"

namespace sources {

inline constexpr size_t kVtHistTrimOver = 2200;
inline constexpr size_t kVtHistKeep = 2000;
inline constexpr size_t kVtSeqMax = 256;
inline constexpr size_t kVtOscMax = 4096;
inline constexpr size_t kVtTitleChars = 120;
inline constexpr size_t kVtMarkBytes = 32;  // zero-width characters kept per cell

// One cell: its character (0 for a blank), the zero-width characters after it (an index into the
// mark table, 0 for none), its style (an index into the style table) and its width (1, 2, or -1 for
// the right half of a double-width character).
struct vcell {
  char32_t cp = 0;
  uint32_t marks = 0;
  uint32_t st = 0;
  int8_t w = 1;
};
using vrow = std::vector<vcell>;

// A screen's rows as a ring: scrolling the whole screen moves where it starts, no row moves.
class vscreen {
 public:
  template <class S, class R>
  struct iter {
    S* s;
    size_t i;
    R& operator*() const { return (*s)[i]; }
    iter& operator++() {
      ++i;
      return *this;
    }
    friend bool operator==(const iter&, const iter&) = default;
  };
  using iterator = iter<vscreen, vrow>;
  using const_iterator = iter<const vscreen, const vrow>;

  size_t size() const { return rows.size(); }
  vrow& operator[](size_t i) { return rows[at(i)]; }
  const vrow& operator[](size_t i) const { return rows[at(i)]; }
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, rows.size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows.size()}; }
  void assign(std::vector<vrow> r) {
    rows = std::move(r);
    head = 0;
  }
  // Row n becomes the first row, the rows above it the last ones.
  void rotate(size_t n) { head = at(n % rows.size()); }

 private:
  size_t at(size_t i) const {
    size_t a = head + i;
    return a < rows.size() ? a : a - rows.size();
  }
  std::vector<vrow> rows;
  size_t head = 0;
};

class vt {
 public:
  vt(int w, int h);

  void Write(std::string_view bytes);
  void Resize(int w, int h);
  termCap Cap(int n) const;
  std::string rowText(const vrow& row) const;
  static int width(char32_t c);

  // Answers to device queries; none when unset.
  std::function<void(std::string_view)> reply;

  int W() const { return w; }
  int H() const { return h; }
  const std::string& Title() const { return title; }
  bool AppCursor() const { return appCursor; }
  bool BPaste() const { return bpaste; }
  std::deque<std::string> Hist() const;  // the scrollback lines, oldest first
  size_t HistSize() const { return histLen; }
  int Scrolled() const { return scrolled; }
  int X() const { return x; }
  int Y() const { return y; }
  const vscreen& Screen() const { return altOn ? alt : main; }
  size_t StyleCount() const { return styles.size(); }
  size_t MarkCount() const { return marks.size(); }

 private:
  // Which character set each of G0 and G1 holds (true: DEC line drawing), and which of the two
  // prints.
  struct charsets {
    bool g[2] = {false, false};
    int gl = 0;
  };
  // A saved cursor: its place, style, pending wrap, character sets and origin mode.
  struct cursor {
    int x = 0, y = 0;
    sgr st;
    bool wrap = false;
    charsets cs;
    bool origin = false;
  };
  // A cell style: flags and three colours. A colour is 0 when unset, else its kind in the top four
  // bits (1 a basic code, 2 a palette index, 3 an RGB value, 15 any other text, by its index in
  // oddColours) and its value below.
  struct vstyle {
    uint32_t fg = 0, bg = 0, ul = 0;
    uint16_t f = 0;
    friend bool operator==(const vstyle&, const vstyle&) = default;
  };
  struct vstyleHash {
    size_t operator()(const vstyle& s) const;
  };
  // A scrollback line: its cells until a capture first needs its text (most lines of a flood
  // leave the scrollback unread).
  struct hline {
    std::string text;
    vrow cells;               // styles numbered in the style table, or in st once local
    std::vector<vstyle> st;
    bool coded = false, local = false;
  };

  void reset(bool keep);
  void byte(unsigned char c);
  void ground(unsigned char c);
  void control(unsigned char c);
  void inSeq(unsigned char c);
  void utf8(unsigned char c);
  void esc(unsigned char c);
  void escFinal(unsigned char inter, unsigned char c);
  void setCharsets(const charsets& c);
  void csi(unsigned char final, std::string_view seq);
  void sgrSeq(std::string_view seq);
  void str(unsigned char c);
  void endStr();
  void mode(int m, bool on);
  void put(char32_t c);
  void putAscii(char c);
  const char* putRun(const char* p, const char* end);
  const char* putText(const char* p, const char* end);
  void lf();
  void repeat(char32_t c, int n);
  void tab(int n);
  void home();
  void alignFill();
  int upLimit() const;
  int downLimit() const;
  void turn(vscreen& scr, int a, int b, int n);
  void up(int a, int b, int n, bool keep);
  void down(int a, int b, int n);
  void clearWide(vrow& row, int c);
  void splitAt(vrow& row, int c);
  void erase(vrow& row, int from, int to);
  void shiftRight(vrow& row, int at, int k);
  void blanks(vrow& row, int from, int to);
  void restyle(vstyle next);
  uint32_t intern(vstyle& s);
  bool quickSgr(std::string_view params, vstyle& st) const;
  sgr toSgr(const vstyle& s) const;
  vstyle fromSgr(const sgr& s);
  uint32_t colour(const std::string& text, int lead);
  std::string colourText(uint32_t c, int lead) const;
  void appendCode(std::string& out, const vstyle& s) const;
  static bool oddStyle(const vstyle& s);
  static bool blankStyle(const vstyle& s);
  void rehash(size_t n);
  void compact();
  hline& histAt(size_t i) const;
  hline& histPush();
  void histDrop(size_t n);
  void histTrim();
  void histClear();
  void keepRow(vrow& row);
  const std::string& histText(hline& l) const;
  void detachHist();
  std::string lineText(const vrow& row, const vstyle* at) const;
  void rebuild(vscreen& screen, int r, bool keep, int nw, int nh);
  cursor here() const;
  void restore(const cursor& c);

  int w = 0, h = 0;
  vscreen main, alt;
  bool altOn = false;
  int x = 0, y = 0;
  uint32_t stIdx = 0, blankIdx = 0;
  int top = 0, bot = 0;
  bool wrapNext = false, autowrap = true, showCur = true, appCursor = false, bpaste = false, insert = false;
  bool origin = false;     // cursor rows count from the scroll region's top and stay inside it
  char32_t lastCh = 0;     // the character just printed, for a repeat; 0 after anything else
  std::vector<bool> tabs;  // tab stops by column
  cursor saved, altSav;
  mutable std::vector<hline> hist;
  size_t histHead = 0, histLen = 0;
  size_t histFresh = 0;  // the newest lines, still numbered by the style and mark tables
  int scrolled = 0;
  std::string title;
  int state = 0;
  std::string buf, pend;
  bool strEsc = false;
  bool osc = false;
  unsigned char escInter = 0;  // the first intermediate byte after ESC (state 5)
  charsets cs;
  bool gfx = false;  // the set that prints is DEC line drawing: printable ASCII takes the slow path

  std::vector<vstyle> styles;
  std::vector<uint32_t> slots;
  std::vector<std::string> oddColours;
  std::unordered_map<std::string, uint32_t> oddIdx;
  std::vector<uint8_t> styleBlank;     // blank() of each style
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> moves;  // style, SGR text → style, blank
  std::vector<vcell> blankCells;  // blanks of blankIdx, at least a row's worth
  std::vector<std::string> marks;
  std::unordered_map<std::string, uint32_t> markIdx;
  size_t styleLimit = 0, markLimit = 0;
};

}  // namespace sources
