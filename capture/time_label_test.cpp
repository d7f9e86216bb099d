#include "capture/time_label.h"

#include <gtest/gtest.h>

#include <ctime>

namespace capture {
namespace {

base::SysTime utc(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(TimeLabel, Recognition) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"10:30", true},
      {"5分钟前", true},
      {"Hello", false},
      {"", false},
      {"  9:05 pm ", true},
      {"昨天 23:05", true},
      {"周三 8:00", true},
      {"星期日 08:00", true},
      {"Yesterday 7:15 AM", true},
      {"Tue 10:00", true},
      {"3月4日 10:00", true},
      {"12/31 8:00", true},
      {"2 hours ago", true},
      {"< 1m", true},
      {"3d", true},
      {"5 mo", true},
      {"1年前", true},
      {"just now", true},
      {"Just Now", true},
      {"刚刚", true},
      {"不到 1 分钟前", true},
      {"a moment ago", true},
      {"moments ago", true},
      {"less than a minute ago", true},
      {"later", false},
      {"10:3", false},
      {"100:30", false},
      {"5 apples", false},
      {"version 2", false},
      {std::string(44, ' ') + "10:30" + std::string(44, ' '), true},  // trimmed first
      {"1 " + std::string(43, 'x') + " ago", false},
      {"10:30" + std::string(44, 'x'), false},  // 49 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(fastIsTime(c.text), c.want) << "[" << c.text << "]";
  EXPECT_TRUE(isTime("10:30"));
}

TEST(TimeLabel, SortableTime) {
  const base::SysTime now = utc(2024, 3, 1, 10, 0);  // a Friday
  struct Case {
    std::string text, want;
  } cases[] = {
      {"昨天 23:05", "2024-02-29 23:05"},
      {"12/31 8:00", "2023-12-31 08:00"},
      {"2 hours ago", "2024-03-01 08:00"},
      {"12:30 AM", "2024-03-01 00:30"},
      {"12:30 PM", "2024-03-01 12:30"},
      {"1:05 pm", "2024-03-01 13:05"},
      {"9:41", "2024-03-01 09:41"},
      {"today 7:00", "2024-03-01 07:00"},
      {"前天 6:00", "2024-02-28 06:00"},
      {"周五 9:00", "2024-02-23 09:00"},     // today's weekday goes back a week
      {"星期一 9:00", "2024-02-26 09:00"},
      {"周日 9:00", "2024-02-25 09:00"},
      {"周天 9:00", "2024-02-25 09:00"},
      {"周x 9:00", ""},
      {"Thursday 9:00", "2024-02-29 09:00"},
      {"sat 9:00", "2024-02-24 09:00"},
      {"3月1日 9:00", "2024-03-01 09:00"},
      {"3月2日 9:00", "2023-03-02 09:00"},
      {"13/1 9:00", ""},
      {"2/30 9:00", ""},
      {"25:00", ""},
      {"just now", "2024-03-01 10:00"},
      {"不到1分钟前", "2024-03-01 10:00"},
      {"90 sec ago", "2024-03-01 09:58"},
      {"3 days ago", "2024-02-27 10:00"},
      {"1w", "2024-02-23 10:00"},
      {"2 months ago", "2024-01-01 10:00"},
      {"1y", "2023-03-02 10:00"},
      {"5分钟前", "2024-03-01 09:55"},
      {"99999999999999 years ago", ""},
      {"Hello", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sortableTime(c.text, now, true), c.want) << c.text;
}

TEST(TimeLabel, Attrs) {
  base::FakeClock clock;
  EXPECT_FALSE(timeAttrs("", clock));
  auto only = timeAttrs("Hello", clock);
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, (Attrs{{"time", "Hello"}}));
  auto both = timeAttrs("just now", clock);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->at("time"), "just now");
  EXPECT_EQ(both->at("at"), sortableTime("just now", clock.now()));
}

}  // namespace
}  // namespace capture
