/*
 * Checks the screen emulator from the outside: bytes go in through Write, Resize changes the size,
 * and the result is read back as captured lines, cursor, scrollback, title or device replies. The
 * table tests pin short byte streams to exact rows and cursor positions. The randomised tests
 * compare two routes to one state, such as one write against many small ones, or rows captured
 * before they scroll away against the scrollback they became. Their generators have fixed seeds,
 * so a failure comes back on the next run of the same build. Only the recordings test reads files.
 */
#include "sources/term_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/env.h"
#include "base/utf8.h"
#include "sources/term_widths.h"

namespace sources {
namespace {

// The screen's rows down to the last non-empty one.
std::vector<std::string> rows(const vt& v) {
  // Asking for 0 scrollback lines leaves just the visible rows. Only trailing empty rows go; an
  // empty row above text stays as "", so the expected lists still show on which row the text
  // stands.
  termCap c = v.Cap(0);
  while (!c.Lines.empty() && c.Lines.back().empty()) c.Lines.pop_back();
  return c.Lines;
}

// The screen comes back without a reply callback, so device queries in the bytes go unanswered.
vt fed(std::string_view bytes, int w = 80, int h = 24) {
  vt v(w, h);
  v.Write(bytes);
  return v;
}

// Sequences count rows and columns from 1, the expected cx and cy from 0. After a character in the
// last column the captured cx equals the width: ten digits on 10 columns give 10, and the next
// character then lands on row 1. The literals are split in places such as "\x1b" "7" because a hex
// escape takes in every hex digit after it, so "\x1b7" would be read as one number.
TEST(TermScreen, BytesToRows) {
  struct {
    const char* name;
    int w;
    std::string in;
    std::vector<std::string> rows;
    int cx, cy;
  } cases[] = {
      {"text", 80, "abc", {"abc"}, 3, 0},
      {"pending wrap", 10, "0123456789", {"0123456789"}, 10, 0},
      {"wraps on next char", 10, "0123456789X", {"0123456789", "X"}, 1, 1},
      {"return cancels wrap", 10, "0123456789\rX", {"X123456789"}, 1, 0},
      {"wide at last column wraps", 10, "123456789中", {"123456789", "中"}, 2, 1},
      {"wide at last column without autowrap", 10, "\x1b[?7l123456789中", {"123456789中"}, 10, 0},
      {"overwrite left half", 80, "中\x1b[1Gx", {"x"}, 1, 0},
      {"overwrite right half", 80, "中\x1b[2Gx", {" x"}, 2, 0},
      {"overwrite half keeps background", 80, "中\x1b[44m\x1b[1Gx", {"\x1b[44mx \x1b[0m"}, 1, 0},
      {"mark joins letter", 80, "e\xcc\x81", {"e\xcc\x81"}, 1, 0},
      {"mark joins wide left half", 80, "中\xcc\x81", {"中\xcc\x81"}, 2, 0},
      {"mark at column 0 dropped", 80, "\xcc\x81", {}, 0, 0},
      {"mark after pending wrap joins last cell", 10, "0123456789\xcc\x81", {"012345678" "9\xcc\x81"}, 10, 0},
      {"bad lead byte", 80, "\xff" "a", {"\xef\xbf\xbd" "a"}, 2, 0},
      {"emoji", 80, "\xf0\x9f\x98\x80!", {"\xf0\x9f\x98\x80!"}, 3, 0},
      {"ASCII designation prints nothing", 80, "\x1b(Bx", {"x"}, 1, 0},
      {"tab stops", 80, "a\tb", {"a       b"}, 9, 0},
      {"tab stops at last column", 10, "\t\t\tx", {"         x"}, 10, 0},
      {"backspace", 80, "ab\bc", {"ac"}, 2, 0},
      {"insert blanks", 80, "abcdef\x1b[3G\x1b[2@", {"ab  cdef"}, 2, 0},
      {"delete cells", 80, "abcdef\x1b[3G\x1b[2P", {"abef"}, 2, 0},
      {"erase cells", 80, "abcdef\x1b[3G\x1b[2X", {"ab  ef"}, 2, 0},
      {"erase to end of row", 80, "abcdef\x1b[3G\x1b[K", {"ab"}, 2, 0},
      {"erase to start of row", 80, "abcdef\x1b[3G\x1b[1K", {"   def"}, 2, 0},
      {"erase below", 80, "a\r\nb\r\nc\x1b[2;1H\x1b[J", {"a"}, 0, 1},
      {"erase above", 80, "a\r\nb\r\nc\x1b[2;1H\x1b[1J", {"", "", "c"}, 0, 1},
      {"insert mode", 80, "abc\x1b[1G\x1b[4hX", {"Xabc"}, 1, 0},
      {"style with stray bytes ignored", 80, "\x1b[31m\x1b[38;5;1\xf3mx", {"\x1b[31mx\x1b[0m"}, 1, 0},
      {"styles", 80, "\x1b[31mred\x1b[0m x", {"\x1b[31mred\x1b[0m x"}, 5, 0},
      {"private marker ignored", 80, "ab\x1b[?3D", {"ab"}, 2, 0},
      {"position clamps", 80, "\x1b[999;999H\x1b[999Ax", {std::string(79, ' ') + "x"}, 80, 0},
      {"left clamps", 80, "ab\x1b[999Dx", {"xb"}, 1, 0},
      {"huge count saturates", 80, "ab\x1b[99999999999999C", {"ab"}, 79, 0},
      {"region start below bottom ignored", 80, "abc\x1b[5;5r", {"abc"}, 3, 0},
      {"region past the screen ignored", 80, "abc\x1b[1;30r", {"abc"}, 3, 0},
      {"region moves the cursor home", 80, "abc\x1b[2;5r", {"abc"}, 0, 0},
      {"save and restore", 80, "ab\x1b" "7\x1b[5;5H\x1b" "8c", {"abc"}, 3, 0},
      {"reverse index at top scrolls down", 80, "a\x1bMb", {" b", "a"}, 2, 0},
      {"insert rows", 80, "a\r\nb\x1b[1;1H\x1b[L", {"", "a", "b"}, 0, 0},
      {"delete rows", 80, "a\r\nb\r\nc\x1b[1;1H\x1b[M", {"b", "c"}, 0, 0},
      {"device string ignored", 80, "\x1bPq#0;1\x1b\\x", {"x"}, 1, 0},
      {"long sequence cut", 80, "\x1b[" + std::string(1000, '1') + "Cx", {std::string(79, ' ') + "x"}, 80, 0},
      {"soft reset", 80, "\x1b[31m\x1b[?7l\x1b[!px", {"x"}, 1, 0},
  };
  // The checks in this loop are EXPECTs, so one failing case does not hide those after it;
  // SCOPED_TRACE adds the case's name to each message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt v = fed(c.in, c.w);
    EXPECT_EQ(rows(v), c.rows);
    // Captured a second time for the cursor, since rows() hands back only the lines. Cap is const,
    // so the first capture must not change what the second one shows.
    termCap cap = v.Cap(0);
    EXPECT_EQ(cap.CX, c.cx);
    EXPECT_EQ(cap.CY, c.cy);
  }
}

// Minimal streams that real programs send, drawn as xterm draws them.
TEST(TermScreen, DrawsAsXterm) {
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  // Unlike the table above, each case sets its height too, because many depend on the bottom row
  // or on a scroll region. For "\x1b[2;4r\x1b[3;1H\x1b[5AX" the region is rows 1 to 3 counted from
  // 0; the cursor starts on row 2, five steps up stop at row 1, and X is expected there.
  struct {
    const char* name;
    int w, h;
    std::string in;
    std::vector<std::string> rows;
    int cx, cy;
  } cases[] = {
      // Broken UTF-8: one U+FFFD for what was gathered, and the byte that broke it read again.
      {"latin-1 byte before return", 80, 5, "ab\xe9\r\ncd", {"ab" + R, "cd"}, 2, 1},
      {"cut character before a style", 80, 5, "x\xc3\x1b[1mB", {"x" + R + "\x1b[1mB\x1b[0m"}, 3, 0},
      {"cut character before a letter", 80, 5, "\xc3\x41", {R + "A"}, 2, 0},
      {"three bytes of four", 80, 5, "\xf0\x9f\x98" "A", {R + "A"}, 2, 0},
      {"two bytes of three before a return", 80, 5, "\xe4\xb8\r|", {"|"}, 1, 0},
      {"surrogate: each byte on its own", 80, 5, "\xed\xa0\x80|", {R + R + R + "|"}, 4, 0},
      {"overlong: each byte on its own", 80, 5, "\xc0\xaf|", {R + R + "|"}, 3, 0},
      {"past U+10FFFF", 80, 5, "\xf4\x90|", {R + R + "|"}, 3, 0},
      {"stray continuation bytes", 80, 5, "\x80\x80|", {R + R + "|"}, 3, 0},
      {"lead byte after a lead byte", 80, 5, "\xc3\xc3\xa9|", {R + "\xc3\xa9|"}, 3, 0},
      {"latin-1 text", 80, 5, "caf\xe9 cr\xe8me", {"caf" + R + " cr" + R + "me"}, 10, 0},
      // A pending wrap: kept by sequences that do not move the cursor, and by a tab.
      {"bracketed paste keeps the wrap", 10, 4, "0123456789\x1b[?2004hX", {"0123456789", "X"}, 1, 1},
      {"cursor hiding keeps the wrap", 10, 4, "0123456789\x1b[?25lX", {"0123456789", "X"}, 1, 1},
      {"status query keeps the wrap", 10, 4, "0123456789\x1b[6nX", {"0123456789", "X"}, 1, 1},
      {"window title stack keeps the wrap", 10, 4, "0123456789\x1b[22;0;0tX", {"0123456789", "X"}, 1, 1},
      {"style keeps the wrap", 10, 4, "0123456789\x1b[mX", {"0123456789", "X"}, 1, 1},
      {"modes keep the wrap", 10, 4, "0123456789\x1b[4l\x1b[?7l\x1b[?7hX", {"0123456789", "X"}, 1, 1},
      {"title keeps the wrap", 10, 4, "0123456789\x1b]0;t\x07\x07X", {"0123456789", "X"}, 1, 1},
      {"tab keeps the wrap", 10, 4, "0123456789\tX", {"0123456789", "X"}, 1, 1},
      {"scroll up keeps the wrap", 10, 4, "0123456789\x1b[SX", {"", "X"}, 1, 1},
      {"scroll down keeps the wrap", 10, 4, "0123456789\x1b[TX", {"", "X123456789"}, 1, 1},
      {"restore brings the wrap back", 10, 4, "0123456789\x1b" "7\x1b[3;3H\x1b" "8X", {"0123456789", "X"}, 1, 1},
      {"restore after printing", 10, 4, "0123456789\x1b[sY\x1b[uX", {"0123456789", "X"}, 1, 1},
      {"alternate screen and back", 10, 4, "0123456789\x1b[?1049h\x1b[?1049lX", {"0123456789", "X"}, 1, 1},
      {"cursor right ends the wrap", 10, 4, "0123456789\x1b[CX", {"012345678X"}, 10, 0},
      {"cursor to the same place ends it", 10, 4, "0123456789\x1b[1;10HX", {"012345678X"}, 10, 0},
      {"erasing ends it", 10, 4, "0123456789\x1b[KX", {"012345678X"}, 10, 0},
      {"inserting ends it", 10, 4, "0123456789\x1b[@X", {"012345678X"}, 10, 0},
      {"backspace ends it", 10, 4, "0123456789\bX", {"01234567X9"}, 9, 0},
      {"line feed ends it", 10, 4, "0123456789\nX", {"0123456789", "         X"}, 10, 1},
      {"reverse index ends it", 10, 4, "0123456789\x1bMX", {"         X", "0123456789"}, 10, 0},
      {"entering the alternate screen ends it", 10, 4, "0123456789\x1b[?1049hX", {"         X"}, 10, 0},
      // Control bytes inside a sequence.
      {"escape starts a new sequence", 80, 5, "\x1b[1\x1b[31mX", {"\x1b[31mX\x1b[0m"}, 1, 0},
      {"escape after a parameter separator", 80, 5, "ab\x1b[1;\x1b" "2CX", {"abCX"}, 4, 0},
      {"return acts inside a sequence", 80, 5, "abcdef\x1b[\r3CX", {"abcXef"}, 4, 0},
      {"backspace acts inside a sequence", 80, 5, "abcdef\x1b[3\bDX", {"abXdef"}, 3, 0},
      {"line feed acts inside a sequence", 80, 5, "abcdef\x1b[2\nCX", {"abcdef", "        X"}, 9, 1},
      {"cancel ends a sequence", 80, 5, "abcdef\x1b[3\x18" "CX", {"abcdefCX"}, 8, 0},
      {"substitute ends a sequence", 80, 5, "abcdef\x1b[3\x1a" "CX", {"abcdefCX"}, 8, 0},
      {"cancel after escape", 80, 5, "abc\x1b\x18X", {"abcX"}, 4, 0},
      {"escape after escape", 80, 5, "abc\x1b\x1b[CX", {"abc X"}, 5, 0},
      {"return after escape, the escape goes on", 80, 5, "abc\x1b\rX", {"abc"}, 0, 0},
      {"escape inside a designation", 80, 5, "abc\x1b(\x1b[1Cx", {"abc x"}, 5, 0},
      {"delete ignored inside a sequence", 80, 5, "ab\x1b[\x7f" "CX", {"ab X"}, 4, 0},
      {"controls inside a title are text", 80, 5, "ab\x1b]0;\rt\x07X", {"abX"}, 3, 0},
      {"cancel and substitute print nothing", 80, 5, "ab\x18\x1a" "cd", {"abcd"}, 4, 0},
      // DEC line drawing in G0 or G1, shift out and shift in.
      {"box corners and lines", 80, 5, "\x1b(0lqqk\x1b(Bx", {"┌──┐x"}, 5, 0},
      {"line drawing by shift out", 80, 5, "\x1b)0a\x0elqk\x0fl", {"a┌─┐l"}, 5, 0},
      {"every line drawing character", 80, 5, "\x1b(0_`abcdefghijklmnopqrstuvwxyz{|}~\x1b(B",
       {" ◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·"}, 32, 0},
      {"letters and digits stay", 80, 5, "\x1b(0ABZ09^\x1b(B", {"ABZ09^"}, 6, 0},
      {"restore brings line drawing back", 80, 5, "\x1b(0\x1b" "7\x1b(Bq\x1b" "8q", {"─"}, 1, 0},
      {"restore brings the shift back", 80, 5, "\x1b)0\x0e\x1b" "7\x0fq\x1b" "8q", {"─"}, 1, 0},
      {"soft reset ends line drawing", 80, 5, "\x1b(0\x1b[!pq", {"q"}, 1, 0},
      {"full reset ends line drawing", 80, 5, "\x1b)0\x0e\x1b" "cq", {"q"}, 1, 0},
      {"return inside a designation", 80, 5, "abc\x1b(\r0qq", {"──c"}, 2, 0},
      {"cancel inside a designation", 80, 5, "abc\x1b(\x18qX", {"abcqX"}, 5, 0},
      {"designation with an intermediate", 80, 5, "\x1b(%5x\x1b(\"?y", {"xy"}, 2, 0},
      {"a 96-character set in G1", 80, 5, "\x1b)0\x1b-A\x0eq\x0f", {"q"}, 1, 0},
      {"line drawing in insert mode", 80, 5, "ab\x1b[1G\x1b[4h\x1b(0q", {"─ab"}, 1, 0},
      {"line drawing across the wrap", 10, 3, "\x1b(0qqqqqqqqqqqq", {"──────────", "──"}, 2, 1},
      // The alternate screen of mode 1049, entered or left twice.
      {"leaving it again restores the cursor", 10, 5, "ab\x1b[?1049h\x1b[?1049l\x1b[4;1H\x1b[?1049lX", {"abX"}, 3, 0},
      {"leaving it unentered restores the cursor", 10, 5, "\x1b[3;3Hq\x1b[?1049lX", {"X", "", "  q"}, 1, 0},
      {"entering it again clears it", 10, 5, "\x1b[?1049h\x1b[3;3Hab\x1b[?1049hc", {"", "", "    c"}, 5, 2},
      {"the cursor saved on first entry comes back", 10, 5,
       "ab\x1b[?1049h\x1b[3;3Hab\x1b[?1049h\x1b[2;2Hc\x1b[?1049lX", {"abX"}, 3, 0},
      {"other alternate modes twice do nothing more", 10, 5, "\x1b[?47hab\x1b[?47h\x1b[?1047hc\x1b[?47l\x1b[?47lX",
       {"   X"}, 4, 0},
      // Cursor up and down stop at the scroll region's edges from inside it.
      {"up stops at the top", 10, 6, "\x1b[2;4r\x1b[3;1H\x1b[5AX", {"", "X"}, 1, 1},
      {"up from below the region stops at its top", 10, 6, "\x1b[2;4r\x1b[6;1H\x1b[5AX", {"", "X"}, 1, 1},
      {"up from above the region", 10, 6, "\x1b[2;4r\x1b[1;1H\x1b[AX", {"X"}, 1, 0},
      {"down stops at the bottom", 10, 6, "\x1b[2;4r\x1b[1;1H\x1b[5BX", {"", "", "", "X"}, 1, 3},
      {"down from below the region", 10, 6, "\x1b[2;4r\x1b[5;1H\x1b[5BX", {"", "", "", "", "", "X"}, 1, 5},
      {"next line stops at the bottom", 10, 6, "\x1b[2;4r\x1b[3;3H\x1b[5EX", {"", "", "", "X"}, 1, 3},
      {"previous line stops at the top", 10, 6, "\x1b[2;4r\x1b[3;3H\x1b[5FX", {"", "X"}, 1, 1},
      {"row down by count ignores the region", 10, 6, "\x1b[2;4r\x1b[3;3H\x1b[5eX", {"", "", "", "", "", "  X"}, 3, 5},
      // Repeating the character just printed.
      {"repeat", 80, 3, "a\x1b[3b", {"aaaa"}, 4, 0},
      {"repeat once by default and for 0", 80, 3, "a\x1b[b\x1b[0b", {"aa"}, 2, 0},
      {"repeat after a return does nothing", 80, 3, "a\r\x1b[3b", {"a"}, 0, 0},
      {"repeat after a style does nothing", 80, 3, "a\x1b[31m\x1b[3b", {"a"}, 1, 0},
      {"repeat after a repeat does nothing", 80, 3, "ab\x1b[2b\x1b[2b", {"abbb"}, 4, 0},
      {"repeat with nothing printed", 80, 3, "\x1b[3bx", {"x"}, 1, 0},
      {"repeat a double-width character", 80, 3, "中\x1b[2b", {"中中中"}, 6, 0},
      {"repeat leaves the marks out", 80, 3, "e\xcc\x81\x1b[2b", {"e\xcc\x81" "ee"}, 3, 0},
      {"repeat a line drawing character", 80, 3, "\x1b(0q\x1b[3b", {"────"}, 4, 0},
      {"repeat a character from a noisy run", 80, 3, "\x01x\x02y\x1b[2b", {"xyyy"}, 4, 0},
      {"repeat across the wrap", 10, 3, "abcdefghi\x1b[3b", {"abcdefghii", "ii"}, 2, 1},
      {"repeat without autowrap", 10, 3, "\x1b[?7labcdefghi\x1b[5b", {"abcdefghii"}, 10, 0},
      {"repeat a double-width character at the edge", 10, 3, "abcdefg中\x1b[b", {"abcdefg中", "中"}, 2, 1},
      {"repeat a double-width character after the edge", 10, 3, "abcdefgh中\x1b[b", {"abcdefgh中", "中"}, 2, 1},
      {"repeat over a double-width character", 10, 3, "x中中\x1b[1;1Hy\x1b[b", {"yy 中"}, 2, 0},
      {"repeat in insert mode", 10, 3, "abc\x1b[1G\x1b[4hx\x1b[2b", {"xxxabc"}, 3, 0},
      {"repeat stops at 65535", 10, 3, "a\x1b[99999b", {"aaaaaaaaaa", "aaaaaaaaaa", "aaaaaa"}, 6, 2},
      // Tab stops set and cleared, and back tab.
      {"all tab stops cleared", 20, 3, "\x1b[3g\tX", {"                   X"}, 20, 0},
      {"a tab stop cleared", 20, 3, "\x1b[1;9H\x1b[g\x1b[1;1H\tX", {"                X"}, 17, 0},
      {"a tab stop set", 20, 3, "ab\x1b[1;5H\x1bH\x1b[1;1H\tX\tY", {"ab  X   Y"}, 9, 0},
      {"tab stops set after clearing", 20, 3, "\t\x1bH\x1b[3g\rX\tY", {"X                  Y"}, 20, 0},
      {"back tab", 20, 3, "a\tb\tc\x1b[Zx\x1b[2Zy", {"a       y       x"}, 9, 0},
      {"back tab stops at column 0", 20, 3, "abc\x1b[5Zx", {"xbc"}, 1, 0},
      {"full reset brings the stops back", 20, 3, "\x1b[3g\x1b" "c\tX", {"        X"}, 9, 0},
      // Origin mode: rows count from the region's top and stay inside it.
      {"origin: position counts from the top", 20, 5, "\x1b[2;3r\x1b[?6h\x1b[1;1HX", {"", "X"}, 1, 1},
      {"origin: position stops at the bottom", 20, 5, "\x1b[2;3r\x1b[?6h\x1b[9;1HX", {"", "", "X"}, 1, 2},
      {"origin: row stops at the bottom", 20, 5, "\x1b[2;3r\x1b[?6h\x1b[9dX", {"", "", "X"}, 1, 2},
      {"origin: down stops at the bottom", 20, 5, "\x1b[2;3r\x1b[?6h\x1b[5eX\x1b[5BY", {"", "", "XY"}, 2, 2},
      {"origin: setting it homes to the top", 20, 5, "\x1b[2;3r\x1b[3;5H\x1b[?6hX", {"", "X"}, 1, 1},
      {"origin: a region homes to its top", 20, 5, "\x1b[?6h\x1b[2;3rX", {"", "X"}, 1, 1},
      {"origin: a refused region stays put", 20, 5, "\x1b[2;3r\x1b[?6h\x1b[5;5r X", {"", " X"}, 2, 1},
      {"origin: resetting homes to the screen", 20, 5, "\x1b[2;3r\x1b[?6h\x1b[2;1H\x1b[?6lX", {"X"}, 1, 0},
      {"origin: restore brings it back", 20, 5, "\x1b[2;3r\x1b[?6h\x1b" "7\x1b[?6l\x1b" "8\x1b[1;1HX", {"", "X"}, 1, 1},
      {"origin: soft reset ends it", 20, 5, "\x1b[2;3r\x1b[?6h\x1b[!p\x1b[1;1HX", {"X"}, 1, 0},
      // Screen alignment.
      {"alignment fills with E", 10, 3, "ab\x1b[31m\x1b#8", {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}, 0, 0},
      {"alignment resets the region", 10, 5, "\x1b[2;3r\x1b#8\x1b[3;1H\n\nX",
       {"EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "XEEEEEEEEE"}, 1, 4},
      {"return inside the alignment sequence", 10, 3, "ab\x1b#\r8X", {"XEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}, 1, 0},
      // Erasing, inserting and deleting through half of a double-width character clear it.
      {"erase cells from its right half", 10, 3, "ab中cd\x1b[1;4H\x1b[X", {"ab  cd"}, 3, 0},
      {"erase cells from its left half", 10, 3, "ab中cd\x1b[1;3H\x1b[X", {"ab  cd"}, 2, 0},
      {"erase cells ending in its left half", 10, 3, "ab中cd\x1b[1;2H\x1b[2X", {"a   cd"}, 1, 0},
      {"erase to the end from its right half", 10, 3, "ab中cd\x1b[1;4H\x1b[K", {"ab"}, 3, 0},
      {"erase to the start through its right half", 10, 3, "ab中cd\x1b[1;4H\x1b[1K", {"    cd"}, 3, 0},
      {"erase below from its right half", 10, 3, "ab中cd\x1b[1;4H\x1b[J", {"ab"}, 3, 0},
      {"erase above through its left half", 10, 3, "ab中cd\x1b[1;3H\x1b[1J", {"    cd"}, 2, 0},
      {"insert at its right half", 10, 3, "ab中cd\x1b[1;4H\x1b[@", {"ab   cd"}, 3, 0},
      {"insert at its left half moves it whole", 10, 3, "ab中cd\x1b[1;3H\x1b[@", {"ab 中cd"}, 2, 0},
      {"insert pushes its left half off the row", 10, 3, "abcdefgh中\x1b[1;1H\x1b[@", {" abcdefgh"}, 0, 0},
      {"insert pushes it to the row's end", 10, 3, "abcdefg中\x1b[1;1H\x1b[@", {" abcdefg中"}, 0, 0},
      {"delete at its right half", 10, 3, "ab中cd\x1b[1;4H\x1b[P", {"ab cd"}, 3, 0},
      {"delete at its left half", 10, 3, "ab中cd\x1b[1;3H\x1b[P", {"ab cd"}, 2, 0},
      {"delete before it moves it whole", 10, 3, "ab中cd\x1b[1;2H\x1b[P", {"a中cd"}, 1, 0},
      {"insert mode at its right half", 10, 3, "ab中cd\x1b[1;4H\x1b[4hX", {"ab X cd"}, 4, 0},
      {"insert mode at its left half", 10, 3, "ab中cd\x1b[1;3H\x1b[4hX", {"abX中cd"}, 3, 0},
      {"insert mode, a wide character pushes one off", 10, 3, "abcdefgh中\x1b[1;1H\x1b[4h中", {"中abcdefgh"}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound includes the full length, so cuts at 0 and at the end pass one empty piece and one
    // whole one; Write must take an empty piece without any effect. Each cut in between stops
    // inside a character, a sequence or a run, so the state carried from one Write to the next has
    // to be complete. For "a\x1b[3b" a cut at 3 leaves "\x1b[" open until the second call.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      // Whole, and cut in two at every byte.
      vt v(c.w, c.h);
      // A new screen for each cut keeps the cuts independent; both pieces go to the same one, in
      // order.
      v.Write(std::string_view(c.in).substr(0, cut));
      v.Write(std::string_view(c.in).substr(cut));
      // A failed ASSERT leaves the whole test function, so the first bad cut is the last one
      // reported and later cases do not run. It avoids one message per cut for the same fault.
      ASSERT_EQ(rows(v), c.rows) << "cut at " << cut;
      termCap cap = v.Cap(0);
      ASSERT_EQ(std::pair(cap.CX, cap.CY), std::pair(c.cx, c.cy)) << "cut at " << cut;
    }
  }
}

// Every code point takes the cells the table shared with the phone's painter gives it, by width()
// and on the screen, whole and byte by byte.
TEST(TermScreen, WidthsFromTheSharedTable) {
  // One entry for each value up to U+10FFFF, hence 0x110000 of them. Code points that no range
  // covers keep width 1, so the shared table needs to list only the exceptions. Both ends of a
  // range belong to it.
  std::vector<int8_t> want(0x110000, 1);
  for (const widthRange& r : kWidthRanges)
    for (char32_t c = r.lo; c <= r.hi; ++c) want[c] = r.w;
  // At 40 columns each probe ends at column 3 or before, so wrapping never affects the result.
  vt v(40, 3);
  std::string b;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(vt::width(c), want[c]) << std::hex << static_cast<uint32_t>(c);
    // width() is checked for these too, but they are not printed: below U+00A0 lie the control
    // characters, which act instead of printing, and surrogates have no valid UTF-8 form and would
    // show as replacement characters.
    if (c < 0xa0 || (c >= 0xD800 && c <= 0xDFFF)) continue;
    // The return goes back to column 0 and the letter gives a zero-width character a cell to join.
    // The cursor then ends at 1 plus the width: 1 for a combining mark, 2 for a normal character,
    // 3 for a double-width one.
    b = "\ra";
    base::utf8::append(b, c);
    v.Write(b);
    ASSERT_EQ(v.X(), 1 + want[c]) << std::hex << static_cast<uint32_t>(c);
    // Only multiples of 7 are also sent byte by byte, which keeps the loop over a million code
    // points short while still reaching every part of the range.
    if (c % 7) continue;
    v.Write("\ra");
    // Starts at 2 because the return and the letter, the first two bytes of b, were just written.
    for (size_t i = 2; i < b.size(); ++i) v.Write(b.substr(i, 1));
    ASSERT_EQ(v.X(), 1 + want[c]) << std::hex << static_cast<uint32_t>(c);
  }
  // What users see: decomposed Hangul and kana take the cells of the composed ones.
  vt d = fed("\u1100\u1161\u11a8|\u304b\u3099|\u2615\u26a1|\U0001F5A5|");
  // The syllable takes 2 cells, the kana with its voicing mark 2, the cup and the lightning sign 2
  // each, the desktop computer 1, and the four bars 1 each: 2 + 2 + 4 + 1 + 4 = 13.
  EXPECT_EQ(d.X(), 13);
}

// Output recorded from real programs in a pseudo-terminal at 40x12 (TERM=xterm-256color): a dialog
// box and the shell after it, a curses box, cat and grep --color of a Latin-1 file, bash prompts
// after a line that fills the row, and a line of mixed widths. Each ends on the screen and cursor
// xterm shows for the same bytes: the text of each cell without styles, and U+FFFF for the right
// half of a double-width character (before the marks of the character, as xterm prints its screen).
TEST(TermScreen, RecordingsDrawAsXterm) {
  // Drops style sequences and trailing spaces. It expects captured text, in which each ESC opens a
  // sequence that ends in m: i moves to that m and the loop steps past it. Text with any other
  // kind of escape must not be passed in.
  auto plain = [](const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        i = line.find('m', i);
        continue;
      }
      out += line[i];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  // A file that cannot be opened is reported here and read as an empty string. For a .screen file
  // the header check below then ends the test, as nothing can be parsed from an empty line.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // Needs ORVIK_SOURCE_DIR to name the source tree. Each recording is a pair of files with the
  // same stem: .bytes holds the raw output, .screen the expected screen.
  std::string dir = base::env::get("ORVIK_SOURCE_DIR") + "/testdata/term_screen/recordings/";
  std::mt19937 rng(9);
  for (const char* name : {"dialog-box", "dialog-exit", "curses-box", "latin1-cat", "bash-prompt", "mixed-width"}) {
    SCOPED_TRACE(name);
    std::string bytes = slurp(dir + name + ".bytes");
    std::istringstream screen(slurp(dir + name + ".screen"));
    int w = 0, h = 0, cx = 0, cy = 0;
    std::string head;
    std::getline(screen, head);
    // The first line gives size and cursor in the form "40x12 cursor 3,5", column before row and
    // both counted from 0, as they are compared with X() and Y(). The lines after it are the rows,
    // with empty rows at the end left out.
    ASSERT_EQ(std::sscanf(head.c_str(), "%dx%d cursor %d,%d", &w, &h, &cx, &cy), 4) << head;
    std::vector<std::string> want;
    for (std::string line; std::getline(screen, line);) want.push_back(line);
    // Round 0 writes everything at once; rounds 1 and 2 use pieces of 1 to 9 bytes. The generator
    // runs on across rounds and recordings, so the two rounds cut at different places.
    for (int round = 0; round < 3; ++round) {
      // Whole, then in pieces of a few bytes.
      vt v(w, h);
      for (size_t at = 0; at < bytes.size();) {
        // The remaining length caps the piece, so the last one ends exactly at the end and the
        // loop stops.
        size_t n = round == 0 ? bytes.size() : std::min<size_t>(1 + rng() % 9, bytes.size() - at);
        v.Write(std::string_view(bytes).substr(at, n));
        at += n;
      }
      std::vector<std::string> got;
      for (const vrow& r : v.Screen()) {
        std::string line;
        for (const vcell& c : r) {
          // The right half adds nothing, because its left half already put both the character and
          // the U+FFFF marker into the line.
          if (c.w == -1) continue;
          // Each cell is rendered as a row of its own to get its text with its marks. A blank
          // cell, or one holding a space, comes back empty after trimming, so the next line puts
          // one space back to keep the columns in step.
          std::string t = plain(v.rowText(vrow{c}));
          if (t.empty()) t = " ";
          // The marker goes behind the first character's bytes and ahead of its marks: with a
          // 3-byte character followed by an accent it is inserted at offset 3.
          if (c.w == 2) t.insert(static_cast<size_t>(base::utf8::decode(t, 0).len), "\xef\xbf\xbf");
          line += t;
        }
        got.push_back(plain(line));
      }
      while (!got.empty() && got.back().empty()) got.pop_back();
      EXPECT_EQ(got, want) << "round " << round;
      // Compared with X() and Y(), not with the captured cursor: X() stays below the width even
      // after a character in the last column, where CX equals the width.
      EXPECT_EQ(std::pair(v.X(), v.Y()), std::pair(cx, cy)) << "round " << round;
    }
  }
}

// Positions are reported as row;column from 1: after "abc" the cursor is at column 3 from 0, so
// the answer is 1;4. In origin mode the row counts from the region: "\x1b[2;3H" in a region that
// starts at row 2 puts the cursor on the third row of the screen, yet the report says 2;3. The
// case with an empty answer holds queries that must stay silent.
TEST(TermScreen, DeviceReplies) {
  struct {
    std::string in, out;
  } cases[] = {
      {"abc\x1b[6n", "\x1b[1;4R"},
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[c", "\x1b[?62;22c"},
      {"\x1b[0c", "\x1b[?62;22c"},
      {"\x1b[>c", "\x1b[>1;10;0c"},
      {"\x1b[1c\x1b[7n\x1b[?6n", ""},
      {"\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},  // in origin mode, from the region's top
  };
  for (const auto& c : cases) {
    vt v(80, 24);
    std::string got;
    // The callback appends, so several answers to one write would show up joined, and an unwanted
    // one fails the comparison.
    v.reply = [&](std::string_view b) { got += b; };
    v.Write(c.in);
    EXPECT_EQ(got, c.out) << c.in.substr(1);
    vt quiet(80, 24);
    quiet.Write(c.in);  // no callback: no answer, no failure
  }
}

// A row enters the scrollback only when scrolling pushes it out at row 0 of the main screen.
// "top\n\n\n" on 3 rows moves down twice and scrolls once, so 1 line is kept. A region that starts
// lower, the alternate screen, scrolling down and deleting rows add nothing. The count is limited
// by the region: scrolling a two-row region up by 5 keeps 2 lines.
TEST(TermScreen, Scrollback) {
  struct {
    const char* name;
    std::string in;
    int hsize;
  } cases[] = {
      {"line feed on the bottom row", "top\n\n\n", 1},
      {"region from row 0", "\x1b[1;2r\x1b[2;1H\n\n", 2},
      {"region below row 0", "\x1b[2;3r\x1b[3;1H\n\n", 0},
      {"alternate screen", "\x1b[?1049h\n\n\n\n\n", 0},
      {"scroll up sequence", "\x1b[2S", 2},
      {"scroll up in a region from row 0", "\x1b[1;2r\x1b[5S", 2},
      {"scroll up in a region below row 0", "\x1b[2;3r\x1b[2S", 0},
      {"scroll up on the alternate screen", "\x1b[?1049h\x1b[2S", 0},
      {"scroll down sequence", "\x1b[2T", 0},
      {"delete rows", "\x1b[2M", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt v = fed(c.in, 10, 3);
    // HSize is the number of lines held, whatever number was asked for, so it must agree with the
    // size of Hist().
    EXPECT_EQ(v.Cap(100).HSize, c.hsize);
    EXPECT_EQ(v.Hist().size(), static_cast<size_t>(c.hsize));
  }
  vt v = fed("one\r\ntwo\r\nthree\r\nfour", 10, 3);
  // Four lines on 3 rows push out one. Asking for 5 returns that single line, without padding.
  termCap cap = v.Cap(5);
  EXPECT_EQ(cap.Above, (std::vector<std::string>{"one"}));
  EXPECT_EQ(cap.Lines, (std::vector<std::string>{"two", "three", "four"}));
}

// Covers the trim: the scrollback may grow to kVtHistTrimOver lines, and the next one cuts it back
// to the newest kVtHistKeep.
TEST(TermScreen, ScrollbackBounded) {
  vt v(20, 3);
  for (int i = 0; i < 2203; ++i) v.Write(std::to_string(i) + "\r\n");
  // 2203 lines on 3 rows: 2201 have left the screen.
  EXPECT_EQ(v.Scrolled(), 2201);
  ASSERT_EQ(v.Hist().size(), 2000u);
  EXPECT_EQ(v.Hist().back(), "2200");
  EXPECT_EQ(v.Hist().front(), "201");
  EXPECT_EQ(v.Cap(10).Above.size(), 10u);
  // Erases the scrollback alone. The screen keeps its last two numbers, and its third row is the
  // empty one the cursor stands on.
  v.Write("\x1b[3J");
  EXPECT_EQ(v.Cap(10).HSize, 0);
  EXPECT_TRUE(v.Hist().empty());
  EXPECT_EQ(rows(v), (std::vector<std::string>{"2201", "2202"}));
}

// Mode 1049 saves the cursor on entry and restores it on exit; mode 47 only switches screens, so
// the cursor's position carries over in both directions.
TEST(TermScreen, AlternateScreens) {
  vt v = fed("main\r\nrow\x1b[1;3H\x1b[?1049h\x1b[5;5Hdrawn");
  EXPECT_TRUE(v.Cap(0).Alt);
  // "drawn" stands on the fifth row, and the four empty rows above it count. The main screen's
  // text must not show here.
  EXPECT_EQ(rows(v).size(), 5u);
  v.Write("\x1b[?1049l");
  EXPECT_FALSE(v.Cap(0).Alt);
  EXPECT_EQ(rows(v), (std::vector<std::string>{"main", "row"}));
  EXPECT_EQ(v.X(), 2);
  EXPECT_EQ(v.Y(), 0);

  // The cursor keeps column 6 and row 2 on entry. Moved to row 3, column 0 on the alternate
  // screen, it stays there after leaving.
  vt k = fed("\x1b[3;7H\x1b[?47h");
  EXPECT_EQ(k.X(), 6);
  EXPECT_EQ(k.Y(), 2);
  k.Write("\x1b[4;1H\x1b[?47l");
  EXPECT_EQ(k.Y(), 3);
  EXPECT_EQ(k.X(), 0);

  // Shrunk twice behind the alternate screen: the main screen's rows and cursor stay in step.
  vt twice = fed("top\x1b[20;1Hlow\x1b[?1049h");
  // The text "low" is on row 19. At 10 rows it has to move up to row 9, at 5 rows to row 4, and
  // the saved cursor with it. A saved row that was merely clamped while the rows stayed put would
  // no longer point at its text.
  twice.Resize(80, 10);
  twice.Resize(80, 5);
  twice.Write("\x1b[?1049l");
  EXPECT_EQ(twice.Y(), 4);
  EXPECT_EQ(rows(twice).back(), "low");

  // The saved place, row 19 and column 69, lies outside the 40x10 screen by the time it is
  // restored, so it has to be brought inside. The final write prints at that place and would reach
  // past the row if the cursor were out of range.
  vt s = fed("\x1b[20;70H\x1b[?1048h");
  s.Resize(40, 10);
  s.Write("\x1b[?1048l");
  EXPECT_LT(s.X(), 40);
  EXPECT_LT(s.Y(), 10);
  s.Write("x");
}

TEST(TermScreen, Titles) {
  vt v = fed("\x1b]2;build\x07");
  EXPECT_EQ(v.Title(), "build");
  // Title command 1 names only the icon and leaves the window title alone; 0 and 2 set it.
  v.Write("\x1b]1;icon\x07");
  EXPECT_EQ(v.Title(), "build");
  // 130 characters are cut to kVtTitleChars, and the ellipsis comes on top, so a title can hold
  // 121 characters. This title ends with ESC and a backslash, the others with BEL; both endings
  // count.
  v.Write("\x1b]0;" + std::string(130, 'x') + "\x1b\\");
  EXPECT_EQ(v.Title(), std::string(120, 'x') + "…");
  v.Write("\x1b]0;a\x1bxb\x07");  // an ESC without backslash is dropped, its byte kept
  EXPECT_EQ(v.Title(), "axb");
  v.Write("\x1b]0;\xff\x07");
  EXPECT_EQ(v.Title(), "\xef\xbf\xbd");
  // Nothing of the titles may reach the screen, the terminators included.
  EXPECT_TRUE(rows(v).empty());
}

TEST(TermScreen, Resize) {
  vt v(80, 24);
  // The last line has no line end, so the cursor stays behind its text on row 20, at column 65.
  for (int i = 0; i < 21; ++i) v.Write("row" + std::to_string(i) + std::string(60, '-') + (i < 20 ? "\r\n" : ""));
  ASSERT_EQ(v.Y(), 20);
  v.Resize(40, 10);
  // The cursor's row must fit on 10 rows: 20 - 9 = 11 rows leave at the top, and row 20 becomes
  // row 9.
  EXPECT_EQ(v.Scrolled(), 11);
  // Rows that leave go to the scrollback at their old width, all 64 characters, while the rows
  // that stay are cut to 40 columns. Text is not wrapped again at the new width.
  EXPECT_EQ(v.Hist().front(), "row0" + std::string(60, '-'));
  termCap c = v.Cap(0);
  ASSERT_EQ(c.Lines.size(), 10u);
  EXPECT_EQ(c.Lines[0], ("row11" + std::string(60, '-')).substr(0, 40));
  EXPECT_EQ(c.Lines[9], ("row20" + std::string(60, '-')).substr(0, 40));
  EXPECT_EQ(v.Y(), 9);
  // Column 65 is clamped to the last column of the new width.
  EXPECT_EQ(v.X(), 39);

  // The double-width character covers columns 9 and 10, so 10 columns would keep only its left
  // half. Half a character must not stay, so the cell becomes blank.
  vt wide = fed("abcdefghi中");
  wide.Resize(10, 5);
  EXPECT_EQ(rows(wide), (std::vector<std::string>{"abcdefghi"}));

  vt same = fed("x");
  same.Resize(80, 24);
  EXPECT_EQ(same.X(), 1);
  // The constructor brings sizes outside the limits into range instead of refusing them.
  vt clamped(1, 100000);
  EXPECT_EQ(clamped.W(), kColsMin);
  EXPECT_EQ(clamped.H(), kRowsMax);
}

// Four lines on 3 rows put one into the scrollback before the reset. ESC c clears the screen, the
// title, the style and the two modes, but keeps that line, the scrolled count and the reply
// callback, which still answers the query sent right after it.
TEST(TermScreen, FullResetKeepsScrollback) {
  vt v = fed("a\nb\nc\nd\x1b]2;t\x07\x1b[?1h\x1b[?2004h\x1b[31m", 10, 3);
  std::string got;
  v.reply = [&](std::string_view b) { got += b; };
  v.Write("\x1b" "c\x1b[5n");
  EXPECT_EQ(got, "\x1b[0n");
  EXPECT_EQ(v.Scrolled(), 1);
  EXPECT_EQ(v.Hist().size(), 1u);
  EXPECT_TRUE(v.Title().empty());
  EXPECT_FALSE(v.AppCursor());
  EXPECT_FALSE(v.BPaste());
  v.Write("x");
  // The x stands alone at the top left and without colour, so the old rows, the cursor and the red
  // style are all gone.
  EXPECT_EQ(rows(v), (std::vector<std::string>{"x"}));
}

TEST(TermScreen, StyleTableStaysBounded) {
  vt v(20, 3);
  // The pair i % 256 and i / 256 is different for each i, so 20000 distinct colours pass through a
  // table that must stay below 8192 entries. Styles no longer shown have to be dropped along the
  // way, and the cells still on the screen must follow their styles to the new numbers.
  for (int i = 0; i < 20000; ++i)
    v.Write("\x1b[38;2;" + std::to_string(i % 256) + ";" + std::to_string(i / 256) + ";1mx\xcc\x81");
  EXPECT_LT(v.StyleCount(), 8192u);
  EXPECT_LT(v.MarkCount(), 16384u);
  // The cells still show the styles they were written with.
  termCap c = v.Cap(0);
  // 20000 characters on 20 columns end exactly at the end of the bottom row, so row 2 is full of
  // the newest styles.
  EXPECT_NE(c.Lines[2].find("38;2;"), std::string::npos);
}

// Cells show a style change exactly as a captured line that holds it reads, odd forms too,
// while the style table is compacted under them.
TEST(TermScreen, StylesReadAsCapturedLinesDo) {
  // Next to well-formed parameters the list holds empty ones, leading zeros, colours cut short or
  // out of range, colon forms and very large numbers. Such forms may take a different path through
  // the parser, but the result must be the same.
  const char* params[] = {"",          "0",          "1;31",        "38;5;7",      "38;5;007",    "48;5;255",
                          "38;5;256",  "38;2;1;2;3", "48;2;0;0;0",  "48;2;300;1;1", "58;2;9;9;9", "38;2;1;2",
                          "38;5",      "38:5:9",     "38:2::1:2:3", "48:2:1:2:3",  "31:4",       "031",
                          "4:0",       "4;21;24",    "1;2;22",      "7;27;9;29",   "53;55;39;49", "59",
                          "5;25;8;28", "3;23",       "1;;4",        "97;107",      "90;100",      "6;10;26",
                          "0;38;5;1;48;5;2", "1234",  "99999999999", "38;5;1;48",  "38;2;10;20;30;5", ";"};
  std::mt19937 rng(11);
  vt v(60, 3);
  for (int i = 0; i < 30000; ++i) {
    std::string line;
    for (int k = 0; k < 3; ++k) {
      std::string p = params[rng() % std::size(params)];
      // About one parameter in three becomes a random RGB colour. That brings in new styles
      // throughout the run, far more than the table's limit of 8192, so it is compacted many times
      // while lines are compared.
      if (rng() % 3 == 0) p = "38;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";" + std::to_string(i % 256);
      // The styles build on each other, as nothing resets them within a line. The space after each
      // letter checks that a blank keeps its style as well.
      line += "\x1b[" + p + "m" + static_cast<char>('a' + k) + ' ';
    }
    // The reset has to come before the erase: erased cells take the current background, and a
    // colour left from the last round would fill the row.
    v.Write("\x1b[0m\x1b[2J\x1b[H" + line);
    // normLine, started from an empty style, supplies the expected text. The emulator's reading of
    // SGR codes and that function's are thus tied together: a change to one needs the matching
    // change to the other.
    std::string want = normLine(line, sgr{}).first;
    ASSERT_EQ(rows(v), (std::vector<std::string>{want})) << line;
  }
}

// Scrollback lines read as the rows did when they left the screen, whenever a capture first asks
// for them: across style and mark compactions, full resets, resizes and earlier captures.
TEST(TermScreen, ScrollbackReadsAsTheRowsLeft) {
  const char* params[] = {"1;31", "38;5;007", "38:2::1:2:3", "48;5;4", "4;53", "0", "7", "31:4", "44"};
  const char* letters[] = {"a", "b", "中", "😀", " ", "x"};
  std::mt19937 rng(5);
  vt v(30, 4);
  std::vector<std::string> left;
  // Records the top rows as they are captured now. It must run before the write or resize that
  // pushes them out, since afterwards they are no longer on the screen.
  auto leaving = [&](int drop) {
    termCap c = v.Cap(0);
    for (int i = 0; i < drop; ++i) left.push_back(c.Lines[static_cast<size_t>(i)]);
  };
  for (int i = 0; i < 6000; ++i) {
    std::string line;
    for (int k = 0; k < 4; ++k) {
      std::string p = params[rng() % std::size(params)];
      // Half of the styles get a background that rarely repeats, so the style table fills and is
      // compacted while lines in the scrollback still refer to it.
      if (rng() % 2) p = "48;2;" + std::to_string(i % 256) + ";" + std::to_string(rng() % 256) + ";" + std::to_string(k);
      line += "\x1b[" + p + "m" + letters[rng() % std::size(letters)];
      if (rng() % 3 == 0) {
        std::string mark;
        // Two marks out of 112 each give 12544 different pairs, which puts the mark table under
        // the same pressure.
        base::utf8::append(mark, 0x300 + rng() % 0x70);
        base::utf8::append(mark, 0x300 + rng() % 0x70);
        line += mark;
      }
    }
    v.Write(line);
    switch (rng() % 50) {
      // A full reset pushes no row into the scrollback, so nothing is recorded. The continue also
      // skips the line feed: the next line starts at the top left of an empty screen.
      case 0:
        v.Write("\x1b" "c");
        continue;
      case 1: {
        int h = v.H() == 4 ? 3 : 4;
        // With the cursor on row 3 and a new height of 3, 3 - 3 + 1 = 1 row leaves. If the cursor
        // still fits, none does. The change of width cuts no text, because a line takes at most
        // four double-width characters, 8 cells.
        if (v.Y() >= h) leaving(v.Y() - h + 1);
        v.Resize(v.W() == 30 ? 26 : 30, h);
        break;
      }
      case 2:
        // Turns some of the scrollback lines into text early, so that later compactions meet both
        // kinds of line, those already read and those still held as cells.
        v.Cap(static_cast<int>(rng() % 300));
        break;
      default:
        break;
    }
    // Only a line feed on the bottom row scrolls, and then by exactly one row.
    if (v.Y() == v.H() - 1) leaving(1);
    v.Write("\x1b[0m\r\n");
  }
  EXPECT_EQ(static_cast<size_t>(v.Scrolled()), left.size());
  // Trimmed lines are missing from the capture but not from left, so the comparison uses the
  // newest part of left, as long as the capture. The check for more than 1000 lines keeps it from
  // passing on a nearly empty scrollback.
  termCap c = v.Cap(static_cast<int>(kVtHistTrimOver));
  ASSERT_GE(left.size(), c.Above.size());
  ASSERT_GT(c.Above.size(), 1000u);
  std::vector<std::string> want(left.end() - static_cast<std::ptrdiff_t>(c.Above.size()), left.end());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(c.Above[i], want[i]) << i;
  EXPECT_LT(v.StyleCount(), 8192u);
}

// The same bytes give the same screen whether they come whole or a few bytes at a time (cut
// characters, sequences and runs take the byte-by-byte paths), double-width characters shifted
// and erased through included.
TEST(TermScreen, ChunksReadAsOneWrite) {
  // Some pieces are cut on purpose and run into whatever follows. "\xe4\xb8" and then "\x80\x80"
  // makes one whole character and a stray byte, and "\x1b[2\r" leaves its sequence open, so the
  // next piece is read as part of it.
  const char* pieces[] = {"plain text ", "中文", "😀", "e\xcc\x81", "\xcc\x81", "\xc3\x41", "\xff", "\xe4\xb8",
                          "\xf0\x9f\x98", "\x80\x80", "\r", "\n", "\t", "\b", "\x07", "\x7f", "\x1b[31m",
                          "\x1b[38;5;200;48;2;1;2;3m", "\x1b[0m", "\x1b[?7l", "\x1b[?7h",
                          "\x1b[3;5H", "\x1b[1;3r", "\x1b[r", "\x1b]0;t\x07",
                          "\x1b(B", "\x1b(0", "\x1b)0", "\x0e", "\x0f", "lqk", "\x1b[2\r", "\x1b[\x18",
                          "\x1b[2@", "\x1b[P", "\x1b[3X", "\x1b[K", "\x1b[1K", "\x1b[4h", "\x1b[4l", "\x1b[2D",
                          "\x1b[38:2::1:2:3m", "\x1b" "7", "\x1b" "8", "\x1bM", "abcdefghijklmnopqrstuvwxyz"};
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::string in;
    for (int i = 0; i < 300; ++i) in += pieces[rng() % std::size(pieces)];
    // The odd width means that a row of double-width characters cannot end flush with the edge, so
    // wrapping one cell early comes up often.
    vt whole(23, 5), bits(23, 5);
    whole.Write(in);
    for (size_t at = 0; at < in.size();) {
      size_t n = std::min<size_t>(1 + rng() % 7, in.size() - at);
      bits.Write(std::string_view(in).substr(at, n));
      at += n;
    }
    // 3000 is more than the scrollback can hold, so all of it is compared, not just its newest
    // lines.
    termCap a = whole.Cap(3000), b = bits.Cap(3000);
    ASSERT_EQ(a.Lines, b.Lines) << round;
    ASSERT_EQ(a.Above, b.Above) << round;
    ASSERT_EQ(std::pair(a.CX, a.CY), std::pair(b.CX, b.CY)) << round;
    ASSERT_EQ(a.HSize, b.HSize) << round;
  }
}

// Rows of a scroll region turned by inserting, deleting and scrolling: counts that split the
// region's rows into several cycles, on a screen whose ring already turned.
TEST(TermScreen, RegionsTurn) {
  // The eight rows hold 0 to 7, and "\x1b[2;7r" makes a region of 1 to 6. Deleting two there drops
  // 1 and 2, moves 3 to 6 up and leaves two blanks above 7, which does not move. Inserting three
  // moves 1 to 3 down and drops 4 to 6. A count above the region's size, 9 on three rows, just
  // empties it. Setting a region sends the cursor home, so cases that depend on its row place it
  // again.
  struct {
    const char* name;
    std::string in;
    std::vector<std::string> rows;
  } cases[] = {
      {"delete two of six", "\x1b[2;7r\x1b[2;1H\x1b[2M", {"0", "3", "4", "5", "6", "", "", "7"}},
      {"insert three of six", "\x1b[2;7r\x1b[2;1H\x1b[3L", {"0", "", "", "", "1", "2", "3", "7"}},
      {"scroll up four of six", "\x1b[2;7r\x1b[4S", {"0", "5", "6", "", "", "", "", "7"}},
      {"scroll down two of six", "\x1b[2;7r\x1b[2T", {"0", "", "", "1", "2", "3", "4", "7"}},
      {"delete all of a region", "\x1b[3;5r\x1b[3;1H\x1b[9M", {"0", "1", "", "", "", "5", "6", "7"}},
      {"reverse index at the top", "\x1b[3;6r\x1b[3;1H\x1bM", {"0", "1", "", "2", "3", "4", "6", "7"}},
      {"line feed at the bottom", "\x1b[3;6r\x1b[6;1H\n", {"0", "1", "3", "4", "5", "", "6", "7"}},
      {"the whole screen by three", "\x1b[3S", {"3", "4", "5", "6", "7"}},
      {"the whole screen down by five", "\x1b[5T", {"", "", "", "", "", "0", "1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the bottom row each line feed scrolls the whole screen by one, so on 8 rows the ring
    // starts at 0, 3, 0 after a full turn, and 5 after 13.
    for (int turned : {0, 3, 8, 13}) {
      vt v(10, 8);
      // Clears and goes home after turning, so the digits are written on the same rows in each run
      // and only the ring's start differs.
      v.Write("\x1b[8;1H" + std::string(static_cast<size_t>(turned), '\n') + "\x1b[2J\x1b[H0");
      for (int i = 1; i < 8; ++i) v.Write("\r\n" + std::to_string(i));
      v.Write(c.in);
      EXPECT_EQ(rows(v), c.rows) << "after " << turned << " line feeds";
    }
  }
}

// Where the rings of the screen and the scrollback start never shows: the same bytes after a
// cleared screen and scrollback give the same capture on a fresh screen and on one that scrolled
// any number of lines before, a full scrollback included; through scroll regions, the alternate
// screen, erasing the scrollback and resizes.
TEST(TermScreen, RingStartDoesNotShow) {
  // "resize" is not sent as bytes; feed recognises it and calls Resize instead.
  const char* pieces[] = {"line ", "\x1b[31mred\x1b[0m ", "中文", "e\xcc\x81", "\r\n", "\n", "\n\n\n", "\x1b[2;5r", "\x1b[r",
                          "\x1b[3L", "\x1b[2M", "\x1b[4S", "\x1b[2T", "\x1bM", "\x1b" "D", "\x1b[H", "\x1b[6;3H",
                          "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l", "\x1b[3J", "\x1b[J", "\x1b[2K",
                          "\x1b" "c", "resize"};
  // Erases the scrollback, then the screen, then goes home. Both screens get it, so they start
  // from the same visible state.
  const char* clear = "\x1b[3J\x1b[2J\x1b[H";
  std::mt19937 rng(13);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> in;
    for (int i = 0; i < 80; ++i) in.emplace_back(pieces[rng() % std::size(pieces)]);
    vt fresh(12, 6);
    fresh.Write(clear);
    // The size counter starts again with each call, so every screen goes through the same sizes at
    // the same points: 10x4, then 15x8, then 12x6, and round again.
    auto feed = [&](vt& v) {
      int size = 0;
      for (const auto& p : in) {
        if (p != "resize") {
          v.Write(p);
          continue;
        }
        static const std::pair<int, int> sizes[] = {{12, 6}, {10, 4}, {15, 8}};
        auto [w, h] = sizes[++size % 3];
        v.Resize(w, h);
      }
    };
    feed(fresh);
    termCap want = fresh.Cap(3000);
    // On 6 rows n lines push out n - 5: 1 and 5 push none, 6 and 7 one and two, which moves the
    // start of the ring. 2203 lines leave 2198 in the scrollback, just under the trim, and 2500 go
    // past it.
    for (int before : {1, 5, 6, 7, 2203, 2500}) {
      vt v(12, 6);
      // The coloured space would show if a cell from before the clearing came through. The reset
      // after it keeps that colour out of the clearing and out of the bytes that follow.
      for (int i = 0; i < before; ++i) v.Write(std::to_string(i) + "\x1b[44m \x1b[0m\r\n");
      v.Write(clear);
      feed(v);
      termCap got = v.Cap(3000);
      ASSERT_EQ(got.Lines, want.Lines) << round << " after " << before;
      ASSERT_EQ(got.Above, want.Above) << round << " after " << before;
      ASSERT_EQ(std::pair(got.CX, got.CY), std::pair(want.CX, want.CY)) << round << " after " << before;
      ASSERT_EQ(std::pair(got.HSize, got.Alt), std::pair(want.HSize, want.Alt)) << round << " after " << before;
    }
  }
}

}  // namespace
}  // namespace sources
