#pragma once
// Helpers shared by the tests of the agent: a source whose atoms a test sets, and a bounded
// wait for a condition.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/driver.h"

namespace agent::testing {

using namespace std::chrono_literals;

// A source whose atoms the test sets.
class fakeSource final : public capture::Driver, public capture::Faster {
 public:
  explicit fakeSource(std::string app, bool fast = false) : app_(std::move(app)), fast_(fast) {}
  bool Fast() override { return fast_; }
  base::Result<void> Act(const capture::Atom&, const std::string&, const std::string&) override { return {}; }
  std::string App() override { return app_; }
  base::Result<std::vector<capture::Atom>> Scan() override {
    std::lock_guard l(mu);
    if (!err.empty()) return base::fail(err);
    return atoms;
  }
  void setMessages(std::vector<std::string> texts) {
    capture::Atom a;
    a.Name = "messages";
    a.Kind = "list";
    for (auto& t : texts) {
      capture::Item it;
      it.Text = t;
      a.Items.push_back(std::move(it));
    }
    std::lock_guard l(mu);
    atoms = {a};
  }
  std::mutex mu;
  std::vector<capture::Atom> atoms;
  std::string err;

 private:
  std::string app_;
  bool fast_;
};

template <class F>
bool within(std::chrono::milliseconds bound, F pred) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace agent::testing
