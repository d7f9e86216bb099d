/*
 * Supplies wall and steady time through one interface, either from the system's clocks or from a
 * fake moved by hand, and converts wall time to and from Unix milliseconds and RFC 3339 text. The
 * fake guards both its times with one mutex and shifts them by the same amount, so deadlines on
 * either stay in step. The text functions work in UTC seconds plus a non-negative nanosecond part
 * and treat the zone offset separately.
 */
#include "base/clock.h"

#include <cstdio>
#include <ctime>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock c;
  return c;
}

// Steady time begins at 1000 hours whatever the start is, which leaves room to subtract from it
// without going below zero.
FakeClock::FakeClock(SysTime start) : now_(start), steady_(SteadyTime(std::chrono::hours(1000))) {}

SysTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

SteadyTime FakeClock::steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
}

void FakeClock::set(SysTime t) {
  std::lock_guard lock(mu_);
  // Must come before now_ is overwritten, since the step is measured from the old value.
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(t - now_);
  now_ = t;
}

int64_t unixMillis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SysTime fromUnixMillis(int64_t ms) { return SysTime(std::chrono::milliseconds(ms)); }

std::string rfc3339Nano(SysTime t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.25 s gives secs 0 and
  // frac -250000000, which become -1 and 750000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  if (utc) ::gmtime_r(&tt, &tm);
  else ::localtime_r(&tt, &tm);
  char buf[80];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%09lld", static_cast<long long>(frac));
    // Since frac is not zero, the trimming stops at a digit before it reaches the dot:
    // ".500000000" becomes ".5".
    std::string f(fb);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char ob[32];
    long a = off < 0 ? -off : off;
    std::snprintf(ob, sizeof ob, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += ob;
  }
  return out;
}

bool parseRFC3339(std::string_view s, SysTime& out) {
  auto num = [&](size_t at, size_t len, int& v) {
    if (at + len > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test precedes the direct indexing, so short input is refused without reading past
  // its end.
  if (!num(0, 4, Y) || s.size() < 19 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return false;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped; fewer are scaled up below, so ".5" becomes
      // 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return false;
    off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t t = ::timegm(&tm);
  // Local time minus its offset is UTC: 12:00+02:00 has off 7200 and gives 10:00. Failed parses
  // return earlier and leave out untouched.
  out = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(t - off) +
                                                                std::chrono::nanoseconds(nanos)));
  return true;
}

}  // namespace base
