#pragma once
// What the presenter tests share: a fixture's state, and a desktop that records the
// clipboard, the browser and the file manager and runs its timers on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "menubar/ui/present/fake_model.h"
#include "menubar/ui/present/presenters.h"

namespace kelvane::testing {

inline ModelState fixtureState(std::string_view fixture) {
  auto m = FakeModel::parse(fixture);
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  return m ? *m : ModelState{};
}

struct FakeDesktop : Desktop {
  std::vector<std::string> copied, opened, shown;
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers;
  std::chrono::milliseconds now{0};
  void copyText(const std::string& t) override { copied.push_back(t); }
  bool openURL(const std::string& u) override {
    opened.push_back(u);
    return true;
  }
  void after(std::chrono::milliseconds d, std::function<void()> fn) override { timers.emplace(now + d, std::move(fn)); }
  void showInFileManager(const std::string& path) override { shown.push_back(path); }
  void advance(std::chrono::milliseconds d) {
    now += d;
    while (!timers.empty() && timers.begin()->first <= now) {
      auto fn = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      fn();
    }
  }
};

}  // namespace kelvane::testing
