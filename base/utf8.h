#pragma once
// UTF-8 where an invalid byte decodes as U+FFFD and counts as one code point. Letter, digit
// and space classes and case mapping come from utf8proc.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;  // kReplacement for an invalid byte
  int len;      // bytes consumed, at least 1
  bool valid;
};

// Decodes the code point at byte offset i (i < s.size()).
Decoded decode(std::string_view s, size_t i);
std::string encode(char32_t cp);
void append(std::string& out, char32_t cp);

// Calls fn(cp, raw bytes, valid) for each code point.
template <class F>
void forEach(std::string_view s, F&& fn) {
  for (size_t i = 0; i < s.size();) {
    if (unsigned char c = static_cast<unsigned char>(s[i]); c < 0x80) {
      fn(static_cast<char32_t>(c), s.substr(i, 1), true);
      ++i;
      continue;
    }
    Decoded d = decode(s, i);
    fn(d.cp, s.substr(i, static_cast<size_t>(d.len)), d.valid);
    i += static_cast<size_t>(d.len);
  }
}

size_t count(std::string_view s);
bool valid(std::string_view s);
std::string toValid(std::string_view s);  // invalid bytes become U+FFFD
std::u32string runes(std::string_view s);
std::string fromRunes(std::u32string_view r);
// Byte offset of code point n (s.size() when n is past the end).
size_t offsetOf(std::string_view s, size_t n);
// The first n code points.
std::string cut(std::string_view s, size_t n);
// The first n code points followed by ellipsis when s is longer than n.
std::string truncate(std::string_view s, size_t n, std::string_view ellipsis = "…");

bool isLetter(char32_t c);
bool isDigit(char32_t c);   // decimal digits (Nd)
bool isNumber(char32_t c);  // any number (N*)
bool isSpace(char32_t c);   // Unicode white space
bool isUpper(char32_t c);
bool isLower(char32_t c);
bool isPunct(char32_t c);
bool isSymbol(char32_t c);
bool isMark(char32_t c);
bool isControl(char32_t c);
bool isPrint(char32_t c);  // letters, marks, numbers, punctuation, symbols and U+0020
bool isHan(char32_t c);

char32_t toLower(char32_t c);
char32_t toUpper(char32_t c);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Full Unicode case folding, for comparisons without regard to case.
std::string fold(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> fields(std::string_view s);

}  // namespace base::utf8
