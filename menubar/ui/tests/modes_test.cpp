#include "menubar/ui/present/modes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kelvane {
namespace {

// A folder holding a probe stand-in that runs the given shell text.
std::string probeDir(const std::string& name, const std::string& script) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("kelvane-probe-" + name);
  std::filesystem::create_directories(dir);
  auto probe = dir / "probe";
  std::ofstream(probe) << "#!/bin/sh\n" << script << "\n";
  ::chmod(probe.c_str(), 0755);
  return dir.string();
}

TEST(Modes, DiagnoseAccess) {
  struct Case {
    const char* name;
    const char* script;
    std::string out;
    int status;
  } cases[] = {
      {"yes", "printf 'yes\\n'", "app-ax-ok\nprobe-ax-ok\n", 0},
      {"no", "printf 'no\\n'", "app-ax-ok\nprobe-ax-denied\n", 0},
      {"yes-bare", "printf 'yes'", "app-ax-ok\nprobe-unavailable\n", 1},
      {"yes-fails", "printf 'yes\\n'; exit 1", "app-ax-ok\nprobe-unavailable\n", 1},
      {"other", "printf 'maybe\\n'", "app-ax-ok\nprobe-unavailable\n", 1},
  };
  for (const auto& c : cases) {
    auto r = diagnoseAccess(true, probeDir(c.name, c.script));
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  auto missing = diagnoseAccess(false, std::string("/nonexistent-kelvane"));
  EXPECT_EQ(missing.out, "app-ax-denied\nprobe-unavailable\n");
  EXPECT_EQ(missing.status, 1);
  auto unknown = diagnoseAccess(true, std::nullopt);
  EXPECT_EQ(unknown.out, "app-ax-ok\n");
  EXPECT_EQ(unknown.status, 1);
}

TEST(Modes, HangingProbeIsKilledAtTheLimit) {
  // A probe that answers and then never exits, and one that never answers.
  for (const char* script : {"printf 'yes\\n'; exec sleep 600", "exec sleep 600"}) {
    auto dir = probeDir(script[0] == 'p' ? "hang-after" : "hang", script);
    auto start = std::chrono::steady_clock::now();
    auto r = diagnoseAccess(true, dir, std::chrono::milliseconds(300));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out, "app-ax-ok\nprobe-unavailable\n") << script;
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(took, std::chrono::seconds(30));
  }
}

// Whether a process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Modes, AForkingProbeEndsWithItsChildren) {
  // The probe's own child keeps the answer pipe open and would outlive the limit.
  auto dir = probeDir("forks", "sleep 600 & echo $! > \"$(dirname \"$0\")/child.pid\"; exec sleep 600");
  auto r = diagnoseAccess(true, dir, std::chrono::milliseconds(300));
  EXPECT_EQ(r.out, "app-ax-ok\nprobe-unavailable\n");
  pid_t child = 0;
  std::ifstream(dir + "/child.pid") >> child;
  ASSERT_GT(child, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended(child) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended(child)) << "the probe's child still runs";
}

TEST(Modes, OnlyTheFirstArgumentCounts) {
  char p[] = "kelvane", a[] = "--diagnose-access", b[] = "--other";
  char* first[] = {p, a};
  char* second[] = {p, b, a};
  char* none[] = {p};
  EXPECT_EQ(modeOf(2, first), "--diagnose-access");
  EXPECT_EQ(modeOf(3, second), std::nullopt);
  EXPECT_EQ(modeOf(1, none), std::nullopt);
}

}  // namespace
}  // namespace kelvane
