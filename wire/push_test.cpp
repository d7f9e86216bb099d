#include "wire/push.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wire {
namespace {

TEST(ParsePush, EntriesAndTheirFields) {
  const std::string text =
      "stray line\n"
      "@=app\n"
      "@app/title text Hello\tk=1\n"
      "\tmore\n"
      "@-app/gone\n"
      "@+app/list\nthree\n"
      "@~app/list 2\ntwo\nthree\n"
      "@>app/list 1 tail\n\tnext\n"
      "@app/last text no line feed";
  auto ops = parsePush(text);
  ASSERT_EQ(ops.size(), 7u);
  EXPECT_EQ(ops[0].marker, '=');
  EXPECT_EQ(ops[0].app, "app");
  EXPECT_EQ(ops[1].marker, 0);
  EXPECT_EQ(ops[1].addr, "app/title");
  EXPECT_EQ(ops[1].rest, " text Hello\tk=1");
  EXPECT_EQ(ops[1].body, "\tmore\n");
  EXPECT_EQ(ops[2].marker, '-');
  EXPECT_EQ(ops[2].body, "");
  EXPECT_EQ(ops[3].body, "three\n");
  EXPECT_EQ(ops[4].n, 2);
  EXPECT_EQ(ops[4].body, "two\nthree\n");
  EXPECT_EQ(ops[5].n, 1);
  EXPECT_EQ(ops[5].suffix, "tail");
  EXPECT_EQ(ops[5].body, "\tnext\n");
  EXPECT_EQ(ops[6].addr, "app/last");
  EXPECT_EQ(ops[6].rest, " text no line feed");
}

TEST(ParsePush, BadAddressesAndNumbers) {
  for (const char* text : {"@_/status text x\n", "@a/-b text\n", "@a text\n", "@a/b=c text\n", "@a/ text\n",
                           "@/b text\n", "@a/b@c text\n", "@=_\n", "@=a/b\n", "@\n"})
    EXPECT_TRUE(parsePush(text).empty()) << text;
  // A bad item number leaves the entry for the relay to judge.
  for (const char* text : {"@~a/b x\n", "@>a/b\n", "@~a/b 99999999999999999999\n"}) {
    auto ops = parsePush(text);
    ASSERT_EQ(ops.size(), 1u) << text;
    EXPECT_FALSE(ops[0].n) << text;
  }
}

TEST(PushWriter, EntriesReadBackAsWritten) {
  std::vector<std::string> oldItems = {"one\n", "two\n", "thr\n"};
  std::vector<std::string> grown = {"one\n", "two\n", "three\n\tand more\n"};
  std::string head = "@app/list list\n";
  auto join = [&](const std::vector<std::string>& items) {
    std::string s = head;
    for (const auto& i : items) s += i;
    return s;
  };
  std::string text;
  writeWholeHead(text, "app");
  text += delta("app", "list", join(oldItems), join(grown), &oldItems, &grown);
  writeGone(text, "app", "old");
  EXPECT_EQ(text, "@=app\n@>app/list 2 ee\n\tand more\n@-app/old\n");
  auto ops = parsePush(text);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].marker, '>');
  EXPECT_EQ(ops[1].n, 2);
  EXPECT_EQ(ops[1].suffix, "ee");
  EXPECT_EQ(ops[1].body, "\tand more\n");
  EXPECT_EQ(ops[2].addr, "app/old");
  // Without chunks the entry is the block itself.
  EXPECT_EQ(delta("app", "list", join(oldItems), join(grown), nullptr, &grown), join(grown));
}

}  // namespace
}  // namespace wire
