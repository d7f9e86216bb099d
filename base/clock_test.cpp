/*
 * Checks that time points, Unix milliseconds and RFC 3339 text convert into one another without
 * loss, and that a fake clock's steady time moves by exactly the amount advanced.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Clock, RFC3339AndMillis) {
  SysTime t = fromUnixMillis(1767225600123);
  EXPECT_EQ(unixMillis(t), 1767225600123);
  EXPECT_EQ(rfc3339Nano(t, true), "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(rfc3339Nano(fromUnixMillis(1767225600000), true), "2026-01-01T00:00:00Z");
  SysTime back;
  ASSERT_TRUE(parseRFC3339("2026-01-01T08:00:00.123+08:00", back));
  EXPECT_EQ(unixMillis(back), 1767225600123);
  // Written with the local offset, so the round trip must hold in whatever zone runs it.
  EXPECT_TRUE(parseRFC3339(rfc3339Nano(t), back));
  EXPECT_EQ(back, t);
  EXPECT_FALSE(parseRFC3339("2026-01-01 00:00:00Z", back));
  EXPECT_FALSE(parseRFC3339("2026-13-01T00:00:00Z", back));
  FakeClock c;
  auto s0 = c.steady();
  c.advance(std::chrono::seconds(5));
  EXPECT_EQ(c.steady() - s0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace base
