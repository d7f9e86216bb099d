/*
 * Builds each log line with its time stamp first and takes the lock only to hand it to the sink or
 * standard error, so lines from several threads don't mix.
 */
#include "base/log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/env.h"

namespace base::log {
namespace {

std::mutex mu;
std::atomic<bool> timeOnly{false};
std::atomic<int> micro{-1};  // -1: from ORVIK_TRACE
std::function<void(std::string_view)> sink;

}  // namespace

void setTimeOnly(bool on) { timeOnly = on; }
void setMicroseconds(bool on) { micro = on ? 1 : 0; }
// The environment is read once, on the first call; later changes to the variable have no effect.
bool traceOn() {
  static const bool on = !env::get("ORVIK_TRACE").empty();
  return on;
}

void setSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

void line(std::string_view message) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  size_t n = 0;
  if (!timeOnly) n += std::strftime(stamp, sizeof stamp, "%Y/%m/%d ", &tm);
  n += std::strftime(stamp + n, sizeof stamp - n, "%H:%M:%S", &tm);
  bool us = micro < 0 ? traceOn() : micro > 0;
  if (us) n += static_cast<size_t>(std::snprintf(stamp + n, sizeof stamp - n, ".%06ld", static_cast<long>(tv.tv_usec)));
  std::string out(stamp, n);
  out += ' ';
  out += message;
  if (out.back() != '\n') out += '\n';
  std::lock_guard lock(mu);
  // The sink runs with mu held, so it must not call line or setSink itself.
  if (sink) {
    sink(out);
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace base::log
