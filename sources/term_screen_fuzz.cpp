// Feeds bytes, resizes and captures to one screen emulator and checks what must always hold.
// Input: two size bytes, then chunks of a length byte, that many bytes to write, and an operation
// byte (1: resize by the next two bytes, 2: capture as many scrollback lines as the next byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"
#include "sources/term_screen.h"

namespace {

using sources::vt;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "term screen: %s\n", what);
  std::abort();
}

void checkCap(const vt& v, int n) {
  sources::termCap c = v.Cap(n);
  check(static_cast<int>(c.Lines.size()) == v.H(), "capture height");
  check(c.CX >= 0 && c.CX <= v.W() && c.CY >= 0 && c.CY < v.H(), "capture cursor");
  check(c.Above.size() <= static_cast<size_t>(std::max(n, 0)), "capture history");
  for (const auto& l : c.Lines) check(base::utf8::valid(l), "row encoding");
}

void checkState(const vt& v) {
  check(v.W() >= sources::kColsMin && v.W() <= sources::kColsMax, "width");
  check(v.H() >= sources::kRowsMin && v.H() <= sources::kRowsMax, "height");
  check(v.X() >= 0 && v.X() < v.W() && v.Y() >= 0 && v.Y() < v.H(), "cursor");
  const auto& scr = v.Screen();
  check(static_cast<int>(scr.size()) == v.H(), "rows");
  for (const auto& r : scr) check(static_cast<int>(r.size()) == v.W(), "row width");
  check(v.HistSize() <= sources::kVtHistTrimOver, "scrollback");
  check(v.Scrolled() >= 0, "scrolled");
  check(base::utf8::count(v.Title()) <= sources::kVtTitleChars + 1, "title");
  size_t cells = static_cast<size_t>(v.W() * v.H()) * 2;
  check(v.StyleCount() <= std::max<size_t>(8192, 2 * cells + 4), "style table");
  check(v.MarkCount() <= std::max<size_t>(16384, 2 * cells + 4), "mark table");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t i = 0;
  auto next = [&]() -> int { return i < size ? data[i++] : 0; };
  int w = 10 + next() % 491, h = 3 + next() % 298;
  vt v(w, h);
  std::string replies;
  v.reply = [&](std::string_view b) { replies.append(b.substr(0, 64)); };
  while (i < size) {
    size_t n = static_cast<size_t>(next());
    n = std::min(n, size - i);
    v.Write(std::string_view(reinterpret_cast<const char*>(data + i), n));
    i += n;
    checkState(v);
    switch (next() % 3) {
      case 1: {
        int nw = 10 + next() % 491, nh = 3 + next() % 298;
        v.Resize(nw, nh);
        check(v.W() == nw && v.H() == nh, "resize");
        checkState(v);
        break;
      }
      case 2:
        checkCap(v, next() * 10);
        break;
      default:
        break;
    }
    if (replies.size() > 4096) replies.clear();
  }
  checkCap(v, 3000);
  return 0;
}
