#pragma once
// The lines scripts/bench gathers from the desktop app's load drivers.
#include <cstdio>
#include <string>

namespace kelvane::dev {

// One row of the table: name, figure, reference, ratio, target ("-" where a field has nothing).
inline void summary(const std::string& name, const std::string& figure, const std::string& reference,
                    const std::string& ratio, const std::string& target) {
  std::printf("SUMMARY\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), figure.c_str(), reference.c_str(), ratio.c_str(),
              target.c_str());
}

// A target with its verdict: "< 16 ms: met" or "< 16 ms: MISSED".
inline std::string verdict(const std::string& target, bool met) { return target + (met ? ": met" : ": MISSED"); }

// printf into a string, for the fields of a row.
template <typename... A>
std::string text(const char* fmt, A... a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a...);
  return buf;
}

}  // namespace kelvane::dev
