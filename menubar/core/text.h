#pragma once
// User-perceived characters (extended grapheme clusters).
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

std::vector<std::string_view> graphemes(std::string_view s);
// The characters whose first code point is a letter or a number, at most `limit` of them.
std::string lettersAndNumbers(std::string_view s, size_t limit);

}  // namespace kelvane
