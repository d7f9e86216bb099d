/*
 * Runs shellMatch over two tables of pattern, name and expected answer, one for classes, quoting
 * and multi-byte characters, the other for slashes.
 */
#include "base/shell_match.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// "?" has to take all three bytes of 读. "[" and "a[" are malformed and so do not match even the
// same text.
TEST(ShellMatch, ClassesEscapesAndRunes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"spam_*", "spam_3", true},   {"spam_*", "spam", false},    {"a?c", "abc", true},
      {"a*", "a/b", false},         {"[a-c]x", "bx", true},       {"[^a-c]x", "bx", false},
      {"\\*", "*", true},           {"[", "[", false},            {"a[", "a", false},
      {"*.txt", "读我.txt", true}, {"?", "读", true},            {"[]a]", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shellMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(ShellMatch, SlashesAndPaths) {
  struct Case {
    std::string pattern, name;
    bool match;
  } cases[] = {
      {"*.md", "a.md", true},       {"*.md", "docs/a.md", false}, {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/x/a.md", false}, {"a?c", "abc", true},     {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},       {"[^a-c]x", "bx", false},     {"[", "[", false},
      {"*", "", true},              {"\\*", "*", true},           {"build", "build", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shellMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace base
