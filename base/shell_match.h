#pragma once
// Shell-style patterns: '*' matches any run of characters but '/', '?' one character but '/',
// '[…]' a class of characters (with ranges and '^' negation), a backslash quotes the next one. A
// malformed pattern never matches.
#include <string_view>

namespace base {

bool shellMatch(std::string_view pattern, std::string_view name);

}  // namespace base
