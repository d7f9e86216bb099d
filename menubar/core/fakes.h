#pragma once
// Stand-ins for the machine's services in the core's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "menubar/core/account.h"
#include "menubar/core/apps.h"
#include "menubar/core/keep_awake.h"
#include "menubar/core/login_item.h"
#include "menubar/core/monitor.h"

namespace kelvane::testing {

class CountingAssertions final : public PowerAssertions {
 public:
  bool refuse = false;
  int created = 0, released = 0;
  std::optional<uint32_t> create(std::string_view name) override {
    EXPECT_EQ(name, "Kelvane Keep-Awake");
    if (refuse) return std::nullopt;
    return static_cast<uint32_t>(++created);
  }
  void release(uint32_t id) override {
    EXPECT_EQ(id, static_cast<uint32_t>(created));
    ++released;
  }
};

class FakeLoginItems final : public LoginItems {
 public:
  State now = State::notRegistered;
  State afterCall = State::enabled;
  std::optional<std::string> failure;
  std::string bundle = "/Applications/Kelvane.app";
  int reads = 0;
  State state() override {
    ++reads;
    return now;
  }
  base::Result<void> registerApp() override { return call(); }
  base::Result<void> unregisterApp() override { return call(); }
  std::string bundlePath() override { return bundle; }

 private:
  base::Result<void> call() {
    now = afterCall;
    if (failure) return base::fail(*failure);
    return {};
  }
};

// Tasks run when the test says, in the order of their due time.
class FakeScheduler final : public DelayScheduler {
 public:
  struct Task {
    std::chrono::milliseconds delay;
    std::function<void()> run;
  };
  std::vector<Task> tasks;
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    tasks.push_back({delay, std::move(task)});
  }
  void runAll() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.erase(tasks.begin());
      t.run();
    }
  }
};

class FakeApps final : public RunningApps {
 public:
  std::vector<RunningApp> apps;
  std::map<std::string, std::string> installed;
  std::vector<std::string> calls;
  std::vector<RunningApp> list() override { return apps; }
  void unhide(int32_t pid) override { calls.push_back("unhide " + std::to_string(pid)); }
  void activate(int32_t pid) override { calls.push_back("activate " + std::to_string(pid)); }
  std::optional<std::string> locate(const std::string& id) override {
    auto it = installed.find(id);
    if (it == installed.end()) return std::nullopt;
    return it->second;
  }
};

class FakeOpener final : public Opener {
 public:
  std::vector<std::string> opened;
  std::optional<std::string> failure;
  void open(const std::string& target, Done done) override {
    opened.push_back("open " + target);
    done(failure);
  }
  void openInTerminal(const std::string& script, Done done) override {
    opened.push_back("terminal " + script);
    done(failure);
  }
};

class FakeChild final : public AgentChild {
 public:
  bool alive = true;
  std::vector<int> signals;
  bool running() override { return alive; }
  void signal(int sig) override { signals.push_back(sig); }
};

// The model's machine made of the fakes above; the power marker folder under dir does not exist.
inline MonitorPlatform fakeMachine(DelayScheduler& scheduler, CountingAssertions& power, FakeLoginItems& login,
                                   FakeApps& apps, FakeOpener& opener, const std::string& dir) {
  MonitorPlatform p;
  p.scheduler = &scheduler;
  p.power = &power;
  p.loginItems = &login;
  p.apps = &apps;
  p.opener = &opener;
  p.powerRoot = dir + "/no-power";
  return p;
}

// An account's platform on loop with its data (and login vault) in support, suggesting the
// device name "host-mac".
inline AccountPlatform testAccountPlatform(WorkLoop* loop, const std::string& support) {
  AccountPlatform a;
  a.loop = loop;
  a.vault = LoginVault(std::string(kDefaultVaultService), support);
  a.supportDir = support;
  a.suggestedDevice = [] { return std::string("host-mac"); };
  return a;
}

}  // namespace kelvane::testing
