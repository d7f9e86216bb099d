#pragma once
// Splitting text into lines.
#include <string_view>
#include <vector>

namespace base {

// The lines of s, each with its line feed (the last may lack one); no empty last piece.
inline std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t n = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// line without its line feed.
inline std::string_view withoutNewline(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

}  // namespace base
