/*
 * Captures log output through a sink and matches each line against a pattern for one combination
 * of the time settings.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <vector>

namespace base {
namespace {

TEST(Log, OneLinePerEventWithTimeOfDay) {
  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  log::setTimeOnly(true);
  log::setMicroseconds(false);
  log::printf("设备 %s → %s，来源 %d 个", "mac", "http://127.0.0.1:8787", 2);
  log::setMicroseconds(true);
  // The message brings its own line feed, and the pattern for it below allows only one.
  log::line("second\n");
  log::setTimeOnly(false);
  log::setMicroseconds(false);
  log::line("dated");
  // The sink refers to the local vector, so it must be removed before the test returns.
  log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d\d:\d\d:\d\d 设备 mac → http://127.0.0.1:8787，来源 2 个\n)")) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(\d\d:\d\d:\d\d\.\d{6} second\n)")) << lines[1];
  EXPECT_TRUE(RE2::FullMatch(lines[2], R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dated\n)")) << lines[2];
}

}  // namespace
}  // namespace base
