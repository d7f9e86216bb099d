/*
 * Filters a label's decoded code points in one pass into a name fragment, which seg then trims
 * further at the front.
 */
#include "wire/slug.h"

#include "base/utf8.h"

namespace wire {

namespace {

constexpr size_t kSlugMaxKept = 24;

bool slugKeeps(char32_t c) {
  switch (c) {
    case '-': case '.': case '+': case '%': case U'\u00D7': case U'\u00F7':
      return true;
    default:
      break;
  }
  // Below 0x100 only 0-9 count as digits; isDigit is never asked, so U+00B2 is dropped.
  if (c < 0x100) {
    if (c >= '0' && c <= '9') return true;
    return base::utf8::isLetter(c);
  }
  return base::utf8::isLetter(c) || base::utf8::isDigit(c);
}

}  // namespace

std::string slug(std::string_view label) {
  std::string out;
  size_t kept = 0;
  bool gap = false;
  for (size_t i = 0; i < label.size() && kept < kSlugMaxKept;) {
    base::utf8::Decoded d = base::utf8::decode(label, i);
    if (d.valid && slugKeeps(d.cp)) {
      // Written only once a kept character follows, so a trailing gap leaves nothing.
      if (gap && !out.empty()) out += '_';
      gap = false;
      out.append(label.substr(i, static_cast<size_t>(d.len)));
      ++kept;
    } else {
      gap = true;
    }
    i += static_cast<size_t>(d.len);
  }
  // Runs after the cut, so trimmed dots still used up the limit, and ". a" ends as "_a".
  size_t b = out.find_first_not_of('.');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('.');
  return out.substr(b, e - b + 1);
}

std::string seg(std::string_view label) {
  std::string s = slug(label);
  size_t b = s.find_first_not_of("+-.");
  if (b == std::string::npos) return {};
  return s.substr(b);
}

}  // namespace wire
