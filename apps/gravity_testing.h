#pragma once
// For the Antigravity tests: a stand-in probe bound to one scenario file, so that every test
// gets a probe child of its own (the source keeps one child per probe path).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

namespace apps::testing {

// A script in dir that runs the stand-in probe on scenario; its path serves as the probe path.
inline std::string scenarioProbe(const std::string& dir, const std::string& scenario) {
  static std::atomic<int> serial{0};
  std::string path = dir + "/probe-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  std::ofstream(path) << "#!/bin/sh\nexec '" << ORVIK_TEST_PROBE_PATH << "' --scenario '" << scenario << "' \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace apps::testing
