#pragma once
// Time that tests can set. Code that makes decisions on elapsed time takes a Clock&.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace base {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual SteadyTime steady() const = 0;
  // The system clock, shared.
  static Clock& system();
};

// A clock that moves only when told.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1767225600)));
  SysTime now() const override;
  SteadyTime steady() const override;
  void advance(std::chrono::nanoseconds d);
  void set(SysTime t);

 private:
  mutable std::mutex mu_;
  SysTime now_;
  SteadyTime steady_;
};

int64_t unixMillis(SysTime t);
SysTime fromUnixMillis(int64_t ms);
// RFC 3339 with nanoseconds, trailing zeros of the fraction trimmed; local offset unless utc.
std::string rfc3339Nano(SysTime t, bool utc = false);
// Parses RFC 3339 text: "T" or "t" between date and time, an optional fraction of any length
// (nanoseconds kept), then "Z", "z" or ±hh:mm, and nothing after.
bool parseRFC3339(std::string_view text, SysTime& out);

}  // namespace base
