// Load driver for the model at rest: notifications of a quiet telemetry pass (after the first
// one), the CPU an idle model spends with its window shown (one pass every 6 s) against a bare
// read of /proc, and the relay requests of one minute of sharing with the window hidden.
//
//   model_idle_load [--passes N]
#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/testing.h"
#include "menubar/core/account.h"
#include "menubar/core/monitor.h"
#include "menubar/core/relay_stub.h"
#include "menubar/core/running_apps_proc.h"
#include "menubar/core/supervisor.h"
#include "menubar/dev/summary.h"

namespace {

using namespace kelvane;
using dev::summary;
using dev::text;
using dev::verdict;
namespace fs = std::filesystem;

double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class NoAssertions final : public PowerAssertions {
 public:
  std::optional<uint32_t> create(std::string_view) override { return 1; }
  void release(uint32_t) override {}
};
class NoLoginItems final : public LoginItems {
 public:
  State state() override { return State::notRegistered; }
  base::Result<void> registerApp() override { return {}; }
  base::Result<void> unregisterApp() override { return {}; }
  std::string bundlePath() override { return "/Applications/Kelvane.app"; }
};
class NoOpener final : public Opener {
 public:
  void open(const std::string&, Done done) override { done(std::nullopt); }
  void openInTerminal(const std::string&, Done done) override { done(std::nullopt); }
};

// Delays on a clock the driver moves.
class VirtualDelays final : public DelayScheduler {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    tasks_.emplace(std::make_pair(now_ + delay.count(), seq_++), std::move(task));
  }
  // Runs what is due up to t, turning the loop after each task so posted answers land.
  void runUntil(int64_t t, ThreadWorkLoop& loop) {
    for (;;) {
      (void)loop.drain(std::chrono::seconds(10));
      auto it = tasks_.begin();
      if (it == tasks_.end() || it->first.first > t) break;
      now_ = it->first.first;
      auto task = std::move(it->second);
      tasks_.erase(it);
      task();
    }
    now_ = t;
  }
  int64_t now() const { return now_; }

 private:
  int64_t now_ = 0;
  uint64_t seq_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> tasks_;
};

struct Model {
  NoAssertions power;
  NoLoginItems login;
  NoOpener opener;
  ProcRunningApps apps;
  std::unique_ptr<Monitor> m;
  int notifications = 0;
  explicit Model(DelayScheduler& s, const std::string& resources = "/nonexistent") {
    MonitorPlatform p;
    p.scheduler = &s;
    p.power = &power;
    p.loginItems = &login;
    p.apps = &apps;
    p.opener = &opener;
    m = std::make_unique<Monitor>(resources, std::move(p));
    m->willChange = [this](std::string_view) { ++notifications; };
  }
};

int procReads(int n) {
  int entries = 0;
  for (int i = 0; i < n; ++i) {
    DIR* d = ::opendir("/proc");
    if (!d) return entries;
    while (::readdir(d)) ++entries;
    ::closedir(d);
  }
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 200;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--passes") passes = std::atoi(argv[i + 1]);

  // Quiet passes: after the first, nothing has changed and nothing is published.
  VirtualDelays delays;
  {
    Model model(delays);
    model.m->refreshLocalTelemetry();
    int first = model.notifications;
    model.notifications = 0;
    double c0 = cpuSeconds();
    for (int i = 0; i < passes; ++i) model.m->refreshLocalTelemetry();
    double perPass = (cpuSeconds() - c0) / passes;
    double c1 = cpuSeconds();
    procReads(passes);
    double refPerPass = (cpuSeconds() - c1) / passes;
    summary("model notifications per quiet telemetry pass", text("%.2f", double(model.notifications) / passes),
            text("%d first pass", first), "-", verdict("0", model.notifications == 0));
    double every = std::chrono::duration<double>(kWindowTelemetryEvery).count();
    summary("model idle CPU, window shown", text("%.4f %%", 100 * perPass / every),
            text("%.4f %% /proc read", 100 * refPerPass / every), text("%.1fx", refPerPass > 0 ? perPass / refPerPass : 0),
            "-");
  }

  // One minute of sharing with the window hidden: only the 15 s status round asks the relay.
  base::testing::TempDir tmp;
  std::string contents = tmp / "App/Contents";
  fs::create_directories(contents + "/MacOS");
  fs::create_directories(contents + "/Resources");
  std::ofstream(contents + "/MacOS/orvik") << "#!/bin/sh\nexec cat >/dev/null\n";
  fs::permissions(contents + "/MacOS/orvik", fs::perms::owner_all);
  fs::create_directories(tmp / "home");
  std::vector<std::string> replies{testing::RelayStub::reply(200, "{\"applied\":0}")};
  for (int i = 0; i < 20; ++i)
    replies.push_back(testing::RelayStub::reply(200, "{\"user\":\"u\",\"devices\":[{\"name\":\"mac\",\"online\":true}]}"));
  replies.push_back(testing::RelayStub::reply(200, "{\"applied\":0}"));
  testing::RelayStub stub(replies);
  ThreadWorkLoop loop;
  VirtualDelays clock;
  Model model(clock, contents + "/Resources");
  AccountPlatform ap;
  ap.loop = &loop;
  ap.vault = LoginVault(std::string(kDefaultVaultService), tmp / "data");
  ap.supportDir = tmp / "data";
  ap.suggestedDevice = [] { return std::string("mac"); };
  Account account(*model.m, std::move(ap));
  account.address = stub.address();
  account.pairing = Pairing{stub.address(), "device-token", "mac"};
  model.m->home = tmp / "home";
  model.m->token = "session-token";
  model.m->selection.enabled = {Source::codex};
  SupervisorPlatform sp;
  sp.loop = &loop;
  sp.scheduler = &clock;
  sp.launch.appEnv = {{"PATH", "/usr/bin:/bin"}, {"HOME", tmp.path()}};
  sp.accessibilityTrusted = [] { return true; };
  Supervisor sup(*model.m, account, std::move(sp));
  model.m->setWindowVisible(false);
  sup.prepare(false);
  (void)loop.drain(std::chrono::seconds(20));
  if (!model.m->running) {
    std::fprintf(stderr, "model_idle_load: the agent did not start: %s\n", model.m->error.c_str());
    return 1;
  }
  size_t before = stub.requests().size();
  int64_t start = clock.now();
  clock.runUntil(start + 60'000 - 1, loop);
  size_t hiddenMinute = stub.requests().size() - before;
  sup.stop();
  (void)loop.drain(std::chrono::seconds(20));
  summary("model relay requests per hidden minute", text("%zu", hiddenMinute), "4 (one each 15 s)", "-", verdict("4", hiddenMinute == 4));
  return 0;
}
