#include "menubar/core/text.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace kelvane {

std::vector<std::string_view> graphemes(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool first = true;
  while (i < s.size()) {
    auto d = base::utf8::decode(s, i);
    if (!first && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                   static_cast<utf8proc_int32_t>(d.cp), &state)) {
      out.push_back(s.substr(start, i - start));
      start = i;
    }
    first = false;
    prev = d.cp;
    i += static_cast<size_t>(d.len);
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string lettersAndNumbers(std::string_view s, size_t limit) {
  std::string out;
  size_t n = 0;
  for (std::string_view g : graphemes(s)) {
    if (n == limit) break;
    char32_t c = base::utf8::decode(g, 0).cp;
    if (base::utf8::isLetter(c) || base::utf8::isNumber(c)) {
      out += g;
      ++n;
    }
  }
  return out;
}

}  // namespace kelvane
