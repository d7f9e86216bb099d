#include "capture/controls.h"

#include <gtest/gtest.h>

namespace capture {
namespace {

TEST(ButtonID, KnownDigests) {
  EXPECT_EQ(buttonID(std::vector<std::string>{}), "e3b0c44298fc1c149afbf4c8");
  EXPECT_EQ(buttonID({"abc"}), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(buttonID({"a", "b"}), "59b271ae1bbcb1d31d419298");
  EXPECT_EQ(buttonID({"a", "", "b"}), "2d8dbcddf40617a662bcf1f1");
  EXPECT_EQ(buttonID(std::vector<std::string>{"a", "", "b"}), "2d8dbcddf40617a662bcf1f1");
}

TEST(ButtonID, VersionRule) {
  ButtonRegistry old{{"send", {"d1", "r1"}}};
  EXPECT_EQ(controlVersion(old, "send", "d1"), "r1");
  std::string fresh = controlVersion(old, "send", "d2");
  EXPECT_NE(fresh, "r1");
  EXPECT_EQ(fresh.size(), 24u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string other = controlVersion(old, "open", "d1");
  EXPECT_NE(other, "r1");
  EXPECT_NE(controlVersion({}, "send", "d1"), controlVersion({}, "send", "d1"));
}

}  // namespace
}  // namespace capture
