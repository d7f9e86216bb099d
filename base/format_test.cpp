#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error err("坏了");
  const Error* nil = nullptr;
  Case cases[] = {
      {format("设备 %s → %s，来源 %d 个", "mac", "https://r", 3), "设备 mac → https://r，来源 3 个"},
      {format("%v|%v|%v|%v", 42, -7, true, "x"), "42|-7|true|x"},
      {format("%v", 1.5), "1.5"},
      {format("%v", 1e6), "1e+06"},
      {format("%v", 123456.0), "123456"},
      {format("%v", 0.0001), "0.0001"},
      {format("%v", 0.00001), "1e-05"},
      {format("%v", nil), "<nil>"},
      {format("%w", err), "坏了"},
      {format("%05d|%-4d|%4d|%+d", 42, 7, 7, 3), "00042|7   |   7|+3"},
      {format("%.2f|%f", 3.14159, 2.0), "3.14|2.000000"},
      {format("%x|%X|%x", 255, 255, "ab"), "ff|FF|6162"},
      {format("%04o|%o|%o", 0644u, 8, "s"), "0644|10|%!o(string=s)"},
      {format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {format("%.3s", "你好世界"), "你好世"},
      {format("100%%"), "100%"},
      {format("%d"), "%!d(MISSING)"},
      {format("%d", "s"), "%!d(string=s)"},
      {format("a", 1), "a%!(EXTRA int=1)"},
      {format("%4s|%-4s|", "你", "你"), "   你|你   |"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfTakesKindOfWrappedError) {
  Error e = errorf("%w：%s", refusedError(), "不能点");
  EXPECT_EQ(e.text(), "refused：不能点");
  EXPECT_TRUE(isRefused(e));
  Error plain = errorf("%s：%w", "前缀", movedError());
  EXPECT_TRUE(isMoved(plain));
  EXPECT_FALSE(isMoved(errorf("%v", movedError())));
}

TEST(Format, JSONNumbers) {
  struct Case {
    double v;
    const char* want;
  };
  Case cases[] = {{0, "0"}, {1, "1"}, {-2.5, "-2.5"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
                  {1e-6, "0.000001"}, {1e-7, "1e-7"}, {123.456, "123.456"}, {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(formatFloatJSON(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace base
