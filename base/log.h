#pragma once
// The line logger: one line per event on standard error, with the date and time of day
// (only the time after setTimeOnly), and microseconds when ORVIK_TRACE is set.
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base::log {

void setTimeOnly(bool on);
void setMicroseconds(bool on);
bool traceOn();  // ORVIK_TRACE is not empty
// Replaces the output (tests); nullptr restores standard error.
void setSink(std::function<void(std::string_view line)> sink);

void line(std::string_view message);
template <class... A>
void printf(std::string_view fmt, const A&... a) {
  line(format(fmt, a...));
}
// Logged only when ORVIK_TRACE is set.
template <class... A>
void trace(std::string_view fmt, const A&... a) {
  if (traceOn()) line(format(fmt, a...));
}

}  // namespace base::log
