#include "wire/blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wire {
namespace {

TEST(Segments, WhatAnAddressMayHold) {
  for (std::string_view ok : {"mac", "我的Mac", "a.b_c~", "x+", "x+y", "名字.2"}) EXPECT_TRUE(validSegment(ok)) << ok;
  for (std::string_view bad :
       {"", "-mac", "+mac", "a/b", "a b", "a@b", "a|b", "a,b", "a*b", "a[b", "a}b", "a=b", "a\tb", "a\nb", "a\rb"})
    EXPECT_FALSE(validSegment(bad)) << bad;
}

TEST(BlockParts, HeadItemsAndGroups) {
  struct Case {
    const char* block;
    const char* head;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"@d/a/n text v\n", "@d/a/n text v\n", {}},
      {"@d/a/n text v\n\tmore\n", "@d/a/n text v\n\tmore\n", {}},
      {"@d/a/l list\none\n\tcont\ntwo\n", "@d/a/l list\n", {"one\n\tcont\n", "two\n"}},
      {"@d/a/l list\n# g\none\ntwo\n#\nthree\n", "@d/a/l list\n", {"# g\none\n", "two\n", "#\nthree\n"}},
      // A continuation line right after a group line starts an item; a trailing group is one too.
      {"@d/a/l list\n# g\n\tx\n# h\n", "@d/a/l list\n", {"# g\n\tx\n", "# h\n"}},
      {"@d/a/l list\none\n# g\n# h\ntwo", "@d/a/l list\n", {"one\n", "# g\n# h\ntwo"}},
  };
  for (const Case& c : cases) {
    blockParts p = parts(c.block);
    EXPECT_EQ(p.head, c.head) << c.block;
    EXPECT_EQ(std::vector<std::string>(p.items.begin(), p.items.end()), c.items) << c.block;
  }
}

TEST(BlockParts, HeadFieldsItemTextAndGrowth) {
  headInfo h = headFields("@d/a/n text two words\tk=1 j=2\n");
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.kind, "text");
  EXPECT_EQ(h.value, "two words");
  EXPECT_EQ(h.attrs, "k=1 j=2");
  EXPECT_FALSE(headFields("@d/a/n text v\n\tmore\n").ok);
  EXPECT_FALSE(headFields("@d/a/n\n").ok);
  EXPECT_EQ(headFields("@d/a/n list\n").value, "");

  EXPECT_EQ(itemText("# g\none\tk=1\n\ttwo\n"), "one\ntwo");
  EXPECT_EQ(itemText("\\-x\n"), "\\-x");

  struct Case {
    const char* oldItem;
    const char* newItem;
    bool want;
  };
  const Case cases[] = {
      {"hel\n", "hello\n", true},
      {"hello\n", "hello\n\tworld\n", true},
      {"# g\nhel\tk=1\n", "# g\nhello\tk=1\n", true},
      {"hel\tk=1\n", "hello\tk=2\n", false},   // attributes changed
      {"# g\nhel\n", "# h\nhello\n", false},   // group changed
      {"hel\n", "hex!\n", false},              // not a prefix
      {"\n", "x\n", false},                    // empty old text
      {"\\-a\n", "\\-ab\n", false},            // escaped text
      {"hello\n", "hel\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(grows(c.oldItem, c.newItem), c.want) << c.oldItem << " → " << c.newItem;
}

TEST(ItemStart, Offsets) {
  const std::string b = "@d/a/n list\n\thead cont\none\n\tc\n# g\ntwo\n#\n# h\nthree\n# tail\n";
  struct Case {
    int64_t n;
    std::optional<size_t> want;
  };
  size_t one = b.find("one"), g = b.find("# g"), lastGroup = b.find("# h"), tail = b.find("# tail");
  (void)tail;
  const Case cases[] = {{0, one}, {1, g}, {2, lastGroup}, {3, b.size()}, {4, std::nullopt}, {-1, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(itemStart(b, c.n), c.want) << c.n;
  EXPECT_EQ(itemStart("@d/a/n text", 0), std::nullopt);
  EXPECT_EQ(itemStart("@d/a/n text\n", 0), std::optional<size_t>(12));
}

TEST(AppendItem, Cases) {
  const std::string b = "@d/a/n list\none\ttag=1\ntwo\n\tline\n";
  struct Case {
    int64_t n;
    const char* suffix;
    const char* lines;
    const char* want;  // nullptr: not ok
  };
  const Case cases[] = {
      {0, "!", "", "@d/a/n list\none!\ttag=1\ntwo\n\tline\n"},
      {1, "!", "\tnext\n", "@d/a/n list\none\ttag=1\ntwo\n\tline!\n\tnext\n"},
      {1, "", "x\n", nullptr},
      {1, "", "\tx", nullptr},
      {2, "x", "", nullptr},
      {-1, "x", "", nullptr},
  };
  // An item followed by a group line that starts no item cannot grow.
  EXPECT_FALSE(appendItem(b + "# g\n", 1, "x", ""));
  for (const Case& c : cases) {
    auto got = appendItem(b, c.n, c.suffix, c.lines);
    if (c.want) {
      ASSERT_TRUE(got) << c.n;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.n << " " << c.lines;
    }
  }
}

}  // namespace
}  // namespace wire
