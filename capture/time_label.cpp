#include "capture/time_label.h"

#include <re2/re2.h>

#include <cstdio>
#include <ctime>

#include "base/utf8.h"

namespace capture {

namespace {

constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kSecondsPerDay = 24 * kSecondsPerHour;
constexpr int64_t kDaysPerWeek = 7;
constexpr int64_t kDaysPerMonthLabel = 30;
constexpr int64_t kDaysPerYearLabel = 365;
// A relative age beyond this is not read.
constexpr int64_t kRelativeMaxSeconds = int64_t{10000} * kDaysPerYearLabel * kSecondsPerDay;

const RE2& clockRE() {
  static const RE2 re(
      "(?i)^(今天|昨天|前天|(?:星期|周).|today|yesterday|"
      "monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun|"
      "\\d{1,2}月\\d{1,2}日|\\d{1,2}/\\d{1,2})?\\s*(\\d{1,2}):(\\d{2})\\s*(am|pm)?$");
  return re;
}

const RE2& relativeRE() {
  static const RE2 re(
      "(?i)^(?:(just now|刚刚|a moment ago|moments ago|less than a minute ago|不到\\s*1\\s*分钟前)|"
      "<?\\s*(\\d+)\\s*(s|sec|secs|second|seconds|秒|m|min|mins|minute|minutes|分钟|"
      "h|hr|hrs|hour|hours|小时|d|day|days|天|w|wk|wks|week|weeks|周|mo|month|months|个月|"
      "y|yr|yrs|year|years|年)(?:\\s*(?:ago|前))?)$");
  return re;
}

bool hasASCIIDigit(std::string_view s) {
  for (char c : s)
    if (c >= '0' && c <= '9') return true;
  return false;
}

struct CivilTime {
  std::tm tm{};
  bool utc = false;
};

CivilTime civilTime(base::SysTime t, bool utc) {
  CivilTime c;
  c.utc = utc;
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  if (utc) gmtime_r(&s, &c.tm);
  else localtime_r(&s, &c.tm);
  return c;
}

// Normalises fields (day overflow and the like) through the zone.
std::time_t civilToTime(CivilTime& c) {
  c.tm.tm_isdst = -1;
  std::time_t s = c.utc ? timegm(&c.tm) : mktime(&c.tm);
  return s;
}

std::string minuteStamp(const CivilTime& c) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", c.tm.tm_year + 1900, c.tm.tm_mon + 1, c.tm.tm_mday,
                c.tm.tm_hour, c.tm.tm_min);
  return buf;
}

int weekdayOfChar(std::string_view ch) {
  static constexpr std::string_view chars[] = {"日", "一", "二", "三", "四", "五", "六"};
  if (ch == "天") return 0;
  for (int k = 0; k < 7; ++k)
    if (ch == chars[k]) return k;
  return -1;
}

int weekdayOfName(std::string_view lower) {
  static constexpr std::string_view names[] = {"sunday",   "monday", "tuesday", "wednesday",
                                               "thursday", "friday", "saturday"};
  for (int k = 0; k < 7; ++k)
    if (lower == names[k] || lower == names[k].substr(0, 3)) return k;
  return -1;
}

int daysInMonth(int month) {
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return days[month - 1];
}

std::string clockTime(std::string_view day, int hour, int minute, std::string_view ampm, base::SysTime now,
                      bool utc) {
  std::string half = base::utf8::lower(ampm);
  if (half == "am" && hour == 12) hour = 0;
  if (half == "pm" && hour < 12) hour += 12;
  if (hour > 23 || minute > 59) return {};
  CivilTime c = civilTime(now, utc);
  c.tm.tm_hour = 0;
  c.tm.tm_min = 0;
  c.tm.tm_sec = 0;
  std::string d = base::utf8::lower(day);
  if (d.empty() || d == "今天" || d == "today") {
  } else if (d == "昨天" || d == "yesterday") {
    c.tm.tm_mday -= 1;
  } else if (d == "前天") {
    c.tm.tm_mday -= 2;
  } else if (d.starts_with("星期") || d.starts_with("周")) {
    std::string_view ch = std::string_view(d).substr(d.starts_with("星期") ? std::string_view("星期").size()
                                                                            : std::string_view("周").size());
    int wd = weekdayOfChar(ch);
    if (wd < 0) return {};
    int back = (c.tm.tm_wday - wd + 7) % 7;
    c.tm.tm_mday -= back == 0 ? 7 : back;
  } else if (int wd = weekdayOfName(d); wd >= 0) {
    int back = (c.tm.tm_wday - wd + 7) % 7;
    c.tm.tm_mday -= back == 0 ? 7 : back;
  } else {
    int month = 0, mday = 0;
    if (!RE2::FullMatch(d, "(\\d{1,2})(?:月|/)(\\d{1,2})日?", &month, &mday)) return {};
    if (month < 1 || month > 12 || mday < 1 || mday > daysInMonth(month)) return {};
    std::time_t nowS = std::chrono::system_clock::to_time_t(now);
    c.tm.tm_mon = month - 1;
    c.tm.tm_mday = mday;
    CivilTime probe = c;
    if (civilToTime(probe) > nowS) c.tm.tm_year -= 1;
  }
  c.tm.tm_hour = hour;
  c.tm.tm_min = minute;
  civilToTime(c);
  return minuteStamp(c);
}

}  // namespace

bool fastIsTime(std::string_view text) {
  std::string_view t = base::utf8::trimSpace(text);
  if (t.empty() || t.size() > kTimeLabelMaxBytes) return false;
  char c = t[0];
  bool candidate = c == 'a' || c == 'A' || c == 'j' || c == 'J' || c == 'l' || c == 'L' || c == 'm' ||
                   c == 'M' || t == "刚刚" || t.starts_with("不到");
  if (hasASCIIDigit(t)) {
    // A clock needs its colon; a relative time starts with its number, '<' or one of the words.
    if (t.find(':') != std::string_view::npos && RE2::FullMatch(t, clockRE())) return true;
    bool relative = candidate || c == '<' || (c >= '0' && c <= '9');
    return relative && RE2::FullMatch(t, relativeRE());
  }
  return candidate && RE2::FullMatch(t, relativeRE());
}

std::string sortableTime(std::string_view text, base::SysTime now, bool utc) {
  std::string_view t = base::utf8::trimSpace(text);
  std::string day, ampm;
  std::string hour, minute;
  if (RE2::FullMatch(t, clockRE(), &day, &hour, &minute, &ampm))
    return clockTime(day, std::stoi(hour), std::stoi(minute), ampm, now, utc);
  std::string word, number, unit;
  if (!RE2::FullMatch(t, relativeRE(), &word, &number, &unit)) return {};
  if (!word.empty()) return minuteStamp(civilTime(now, utc));
  if (number.size() > 12) return {};
  int64_t n = std::stoll(number);
  std::string u = base::utf8::lower(unit);
  int64_t per = 0;
  if (u == "s" || u == "sec" || u == "secs" || u == "second" || u == "seconds" || u == "秒") per = 1;
  else if (u == "m" || u == "min" || u == "mins" || u == "minute" || u == "minutes" || u == "分钟")
    per = kSecondsPerMinute;
  else if (u == "h" || u == "hr" || u == "hrs" || u == "hour" || u == "hours" || u == "小时")
    per = kSecondsPerHour;
  else if (u == "d" || u == "day" || u == "days" || u == "天") per = kSecondsPerDay;
  else if (u == "w" || u == "wk" || u == "wks" || u == "week" || u == "weeks" || u == "周")
    per = kDaysPerWeek * kSecondsPerDay;
  else if (u == "mo" || u == "month" || u == "months" || u == "个月") per = kDaysPerMonthLabel * kSecondsPerDay;
  else per = kDaysPerYearLabel * kSecondsPerDay;
  if (n > kRelativeMaxSeconds / per) return {};
  return minuteStamp(civilTime(now - std::chrono::seconds(n * per), utc));
}

std::optional<Attrs> timeAttrs(std::string_view text, const base::Clock& clock) {
  if (text.empty()) return std::nullopt;
  Attrs a;
  a["time"] = std::string(text);
  std::string at = sortableTime(text, clock.now());
  if (!at.empty()) a["at"] = std::move(at);
  return a;
}

}  // namespace capture
