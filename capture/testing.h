#pragma once
// Paths the capture tests need: the source tree (for testdata/) and the built probe.
#include <string>

#include "base/env.h"

namespace capture::testing {

inline std::string sourceDir() {
  std::string d = base::env::get("ORVIK_SOURCE_DIR");
  return d.empty() ? std::string(ORVIK_TEST_SOURCE_DIR) : d;
}

inline const std::string& probePath() {
  static const std::string p = [] {
    std::string e = base::env::get("ORVIK_TEST_PROBE");
    return e.empty() ? std::string(ORVIK_TEST_PROBE_PATH) : e;
  }();
  return p;
}

}  // namespace capture::testing
