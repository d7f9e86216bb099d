#pragma once
// The job executor's host for tests of the chat steps: one source, a lock of its own, scans
// straight from the source (or through a hook), and nothing else.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/executor.h"
#include "capture/driver.h"

namespace apps::testing {

class FakeExecHost final : public agent::execHost {
 public:
  explicit FakeExecHost(capture::Driver& d, std::function<agent::syncOut(capture::Driver&)> sync = nullptr)
      : d_(d), sync_(std::move(sync)) {}
  std::string share() override { return ""; }
  std::vector<capture::Driver*> drivers() override { return {&d_}; }
  agent::appLock lock(const std::string&, base::SysTime) override { return agent::appLock(mu_); }
  uint64_t coalesceBegin(const std::string&) override { return 0; }
  bool coalesceSuperseded(const std::string&, uint64_t) override { return false; }
  agent::syncOut sync(capture::Driver& d) override {
    if (sync_) return sync_(d);
    agent::syncOut out;
    auto s = d.Scan();
    if (!s) {
      out.err = s.error();
      return out;
    }
    for (auto& a : *s) out.atoms[a.Name] = a;
    return out;
  }
  void markWhole(const std::string&) override {}
  void notifyBurst(const std::string&) override {}
  void acted(const std::string&, base::SteadyTime) override {}
  std::chrono::nanoseconds settle() override { return std::chrono::nanoseconds(0); }
  void requireLauncher() override {}
  bool privacyPaused() override { return false; }

 private:
  capture::Driver& d_;
  std::timed_mutex mu_;
  std::function<agent::syncOut(capture::Driver&)> sync_;
};

}  // namespace apps::testing
