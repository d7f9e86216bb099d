/*
 * Runs the same inputs through splitLines and splitAtNewlines to show where they differ, then
 * checks that withoutNewline removes a single line feed.
 */
#include "base/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using Pieces = std::vector<std::string_view>;

// The views collected here point into s, so its text must outlive the result.
Pieces piecesOf(std::string_view s) {
  Pieces out;
  for (std::string_view p : splitAtNewlines(s)) out.push_back(p);
  return out;
}

TEST(Lines, SplitKeepingOrDroppingTheLineFeeds) {
  struct Case {
    std::string in;
    Pieces lines;   // splitLines
    Pieces pieces;  // splitAtNewlines
  };
  // For "a\n" splitLines gives one line with its feed, while splitAtNewlines gives "a" and an
  // empty last piece.
  const Case cases[] = {
      {"", {}, {""}},
      {"\n", {"\n"}, {"", ""}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a\n"}, {"a", ""}},
      {"a\nb", {"a\n", "b"}, {"a", "b"}},
      {"a\n\nb\n", {"a\n", "\n", "b\n"}, {"a", "", "b", ""}},
      {"a\r\nb\r", {"a\r\n", "b\r"}, {"a\r", "b\r"}},  // a carriage return is text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitLines(c.in), c.lines) << c.in;
    EXPECT_EQ(piecesOf(c.in), c.pieces) << c.in;
  }
}

TEST(Lines, WithoutNewlineTakesOneLineFeedOnly) {
  EXPECT_EQ(withoutNewline("a\n"), "a");
  EXPECT_EQ(withoutNewline("a\n\n"), "a\n");
  EXPECT_EQ(withoutNewline("a\r\n"), "a\r");
  EXPECT_EQ(withoutNewline("a"), "a");
  EXPECT_EQ(withoutNewline(""), "");
}

}  // namespace
}  // namespace base
