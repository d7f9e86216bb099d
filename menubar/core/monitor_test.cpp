#include "menubar/core/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "base/process.h"
#include "base/testing.h"
#include "menubar/core/fakes.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using namespace kelvane::testing;
using std::chrono::seconds;

class MonitorTest : public ::testing::Test {
 public:  // the cases of a table set the fixture up
  TempDir tmp;
  base::FakeClock clock;
  FakeScheduler scheduler;
  CountingAssertions power;
  FakeLoginItems login;
  FakeApps apps;
  FakeOpener opener;
  std::vector<std::string> changes;
  std::unique_ptr<Monitor> m;

  void SetUp() override { make(); }
  void make(std::function<void(MonitorPlatform&)> adjust = {}) {
    MonitorPlatform p;
    p.clock = &clock;
    p.scheduler = &scheduler;
    p.power = &power;
    p.loginItems = &login;
    p.apps = &apps;
    p.opener = &opener;
    p.powerRoot = tmp / "no-power";
    if (adjust) adjust(p);
    m = std::make_unique<Monitor>(tmp / "Kelvane.app/Contents/Resources", std::move(p));
    m->willChange = [this](std::string_view name) { changes.emplace_back(name); };
  }
  void share(SourceSet scope) {
    Selection s;
    s.enabled = scope;
    m->sessionScope = s;
    m->running = true;
    m->online = true;
  }
  void report(std::string_view line) {
    m->liveReports.accept(line, m->shownScope().enabled, clock.steady(), clock.now());
  }
};

TEST_F(MonitorTest, BadgeRows) {
  using T = CraftTone;
  struct Case {
    std::string name;
    Source source;
    std::function<void(MonitorTest&)> setup;
    std::string badge;
    CraftTone tone;
    bool attention;
  };
  const Case cases[] = {
      {"no permission, stopped", Source::codex, [](MonitorTest&) {}, "需授权", T::warn, true},
      {"no permission, sharing", Source::codex, [](MonitorTest& t) { t.share({Source::codex}); }, "需授权", T::warn, true},
      {"folder without permission", Source::files, [](MonitorTest&) {}, "待选目录", T::muted, false},
      {"relay offline", Source::codex,
       [](MonitorTest& t) {
         t.m->accessibilityReady = true;
         t.share({Source::codex});
         t.report("source codex editor");
         t.m->online = false;
       },
       "等待中继", T::muted, false},
      {"editor", Source::codex,
       [](MonitorTest& t) { t.m->accessibilityReady = true; t.share({Source::codex}); t.report("source codex editor"); },
       "已绑定输入框", T::good, false},
      {"threads", Source::codex,
       [](MonitorTest& t) { t.m->accessibilityReady = true; t.share({Source::codex}); t.report("source codex threads"); },
       "窗口已发现", T::good, false},
      {"stale after 20 s", Source::codex,
       [](MonitorTest& t) {
         t.m->accessibilityReady = true;
         t.share({Source::codex});
         t.report("source codex editor");
         t.clock.advance(seconds(20));
       },
       "状态已过期", T::warn, true},
      {"before the first line", Source::codex,
       [](MonitorTest& t) { t.m->accessibilityReady = true; t.share({Source::codex}); }, "正在核对", T::accent, false},
      {"question", Source::codex,
       [](MonitorTest& t) { t.m->accessibilityReady = true; t.share({Source::codex}); t.report("source codex question"); },
       "等待回答", T::warn, true},
      {"missing folder", Source::files,
       [](MonitorTest& t) { t.share({Source::files}); t.report("source files missing"); }, "检查项目目录", T::bad, true},
      {"readable folder", Source::files,
       [](MonitorTest& t) { t.share({Source::files}); t.report("source files folder"); }, "目录可读", T::good, false},
      {"enabled now but not in the agent's scope", Source::claude,
       [](MonitorTest& t) {
         t.m->accessibilityReady = true;
         t.share({Source::codex});
         t.m->selection.enabled = {Source::claude};
         t.m->appRuntime[Source::claude] = {true, false, true, 7, "com.anthropic.claudefordesktop"};
       },
       "已隐藏", T::warn, true},
      {"folder chosen", Source::files,
       [](MonitorTest& t) { t.m->selection.setFileDirectory(t.tmp.path()); }, "目录已选", T::good, false},
      {"project terminal", Source::term, [](MonitorTest& t) { t.m->selection.projectMode = true; }, "项目终端",
       T::accent, false},
      {"terminal running", Source::term,
       [](MonitorTest& t) { t.m->appRuntime[Source::term] = {true, false, false, 3, "com.apple.Terminal"}; }, "运行中",
       T::accent, false},
      {"terminal on demand", Source::term, [](MonitorTest&) {}, "按需启动", T::accent, false},
      {"not looked at yet", Source::slack, [](MonitorTest& t) { t.m->accessibilityReady = true; }, "待检测", T::muted,
       false},
      {"not running", Source::slack,
       [](MonitorTest& t) {
         t.m->accessibilityReady = true;
         t.m->appRuntime[Source::slack] = {false, false, false, std::nullopt, "com.tinyspeck.slackmacgap"};
       },
       "未运行", T::muted, false},
      {"running", Source::clash,
       [](MonitorTest& t) { t.m->appRuntime[Source::clash] = {true, false, false, std::nullopt, "clash"}; }, "窗口已发现",
       T::good, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    c.setup(*this);
    auto p = m->sourcePresentation(c.source);
    EXPECT_EQ(p.badgeText, c.badge);
    EXPECT_EQ(p.tone, c.tone);
    EXPECT_EQ(p.needsAttention, c.attention);
  }
}

TEST_F(MonitorTest, WaitingFollowsTheSelectionNotTheScope) {
  m->selection.enabled = {Source::codex, Source::files};
  share({Source::claude});
  EXPECT_EQ(m->waiting(), SourceSet{Source::codex});
  EXPECT_EQ(m->shownScope().enabled, SourceSet{Source::claude});
  m->accessibilityReady = true;
  EXPECT_TRUE(m->waiting().empty());
}

TEST_F(MonitorTest, BadgeTips) {
  EXPECT_EQ(m->sourcePresentation(Source::codex).tip, "需先在系统设置中授予 Kelvane「辅助功能」权限");
  m->signatureConflict = true;
  EXPECT_EQ(m->sourcePresentation(Source::codex).tip,
            "检测到旧签名授权冲突：请在「设置 → 权限检查」中移除旧条目并重新授权");
  m->accessibilityReady = true;
  share({Source::grokweb});
  report("source grokweb noPage");
  EXPECT_EQ(m->sourcePresentation(Source::grokweb).tip, "请在 Safari 聚焦窗口打开 grok.com 页面后再点击「立即重扫」");
  EXPECT_EQ(m->sourcePresentation(Source::files).tip, std::nullopt);
}

TEST_F(MonitorTest, ActivateApp) {
  m->selection.enabled = {Source::codex};
  apps.apps = {{"com.openai.codex", "Codex", 10, false, true, false},
               {"com.openai.codex", "Codex", 11, false, false, false},
               {"org.clash.verge", "Clash Verge", 12, false, false, true}};
  m->activateApp(Source::codex);
  EXPECT_EQ(apps.calls, (std::vector<std::string>{"unhide 11", "activate 11"}));
  EXPECT_EQ(m->error, "");
  ASSERT_EQ(scheduler.tasks.size(), 1u);
  EXPECT_EQ(scheduler.tasks[0].delay, std::chrono::milliseconds(350));
  scheduler.runAll();
  EXPECT_TRUE(m->appRuntime.at(Source::codex).running);
  EXPECT_EQ(m->appRuntime.at(Source::codex).pid, 11);

  m->activateApp(Source::clash);  // the only Clash has ended
  EXPECT_EQ(m->error, "未检测到正在运行的 Clash 桌面客户端");
  m->activateApp(Source::files);
  EXPECT_EQ(m->error, "请先选择项目文件目录");
  m->activateApp(Source::slack);
  EXPECT_EQ(m->error, "本机未找到 Slack 应用（com.tinyspeck.slackmacgap）");
  apps.installed["com.tinyspeck.slackmacgap"] = "/usr/share/applications/slack.desktop";
  m->error.clear();
  m->activateApp(Source::slack);
  EXPECT_EQ(opener.opened, std::vector<std::string>{"open /usr/share/applications/slack.desktop"});
  EXPECT_EQ(m->error, "");

  // A task that outlives the model does nothing.
  m->activateApp(Source::codex);
  m.reset();
  scheduler.runAll();
}

TEST_F(MonitorTest, TerminalOfAProjectOpensItsLauncher) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  std::string home = tmp / "home", proj = tmp / "proj";
  fs::create_directories(home);
  fs::create_directories(proj);
  Selection s;
  s.enabled = {Source::term};
  s.projectMode = true;
  s.setTerminalDirectory(proj);
  m->activateApp(Source::term);  // nothing runs: the terminal app is looked for instead
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_EQ(m->error, "本机未找到 Terminal 应用（com.apple.Terminal）");
  m->error.clear();
  m->home = home;
  m->sessionScope = s;
  m->running = true;
  m->activateApp(Source::term);
  auto t = ProjectTerminal::make(home, proj);
  ASSERT_TRUE(t);
  std::string script = home + "/Terminal-" + t->socket + ".command";
  EXPECT_EQ(opener.opened, std::vector<std::string>{"terminal " + script});
  EXPECT_TRUE(apps.calls.empty());
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  opener.failure = "no terminal emulator";
  m->revealTerminal();
  EXPECT_EQ(m->error, "");  // reported on the main thread
  scheduler.runAll();
  EXPECT_EQ(m->error, "no terminal emulator");
}

TEST_F(MonitorTest, RescanSignalsOnlyARunningAgent) {
  int pings = 0, tunnelFetches = 0;
  m->pingRelayHealth = [&] { ++pings; };
  m->fetchTunnels = [&] { ++tunnelFetches; };
  apps.apps = {{"com.openai.codex", "Codex", 10, true, false, false}};
  m->rescanNow();
  EXPECT_TRUE(m->appRuntime.at(Source::codex).active);
  scheduler.runAll();
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(tunnelFetches, 0);
  auto child = std::make_shared<FakeChild>();
  m->process = child;
  m->token = "t";
  m->rescanNow();
  scheduler.runAll();
  EXPECT_EQ(child->signals, std::vector<int>{SIGUSR1});
  EXPECT_EQ(tunnelFetches, 1);
  child->alive = false;
  m->rescanNow();
  EXPECT_EQ(child->signals.size(), 1u);
}

TEST_F(MonitorTest, PauseStatusAndMarker) {
  struct Case {
    bool paused, running, online;
    std::string status, icon;
  };
  const Case cases[] = {
      {true, true, true, "隐私暂停中", "hand.raised.circle.fill"},
      {true, false, false, "隐私暂停（待启动）", "hand.raised.circle.fill"},
      {false, true, true, "中继在线", "antenna.radiowaves.left.and.right"},
      {false, true, false, "等待设备上线", "square.stack.3d.up.fill"},
      {false, false, true, "未启动", "square.stack.3d.up.fill"},
  };
  std::string home = tmp / "home";
  for (const Case& c : cases) {
    make();
    m->home = home;
    m->running = c.running;
    m->online = c.online;
    m->setPrivacyPaused(c.paused);
    EXPECT_EQ(m->status, c.status);
    EXPECT_EQ(m->menuBarIcon.symbol, c.icon);
    EXPECT_EQ(m->privacyPaused, c.paused);
    EXPECT_EQ(fs::exists(home + "/privacy-pause"), c.paused);
    EXPECT_EQ(m->error, "");
  }
  // Before any account: the flag, icon and status change and no file is written.
  make();
  m->setPrivacyPaused(true);
  EXPECT_TRUE(m->privacyPaused);
  EXPECT_EQ(m->status, "隐私暂停（待启动）");
  EXPECT_EQ(m->error, "");
}

TEST_F(MonitorTest, PauseSpringsBackWhenTheMarkerFails) {
  std::string home = tmp / "home-is-a-file";
  base::testing::writeFile(home, "x");
  m->home = home;
  m->running = m->online = true;
  m->status = "中继在线";
  m->setPrivacyPaused(true);
  EXPECT_FALSE(m->privacyPaused);
  EXPECT_EQ(m->error, "未能写入隐私暂停标记，隐私暂停未开启");
  EXPECT_EQ(m->status, "中继在线");
  EXPECT_EQ(m->menuBarIcon.symbol, "antenna.radiowaves.left.and.right");

  bool removable = false;
  make([&](MonitorPlatform& p) {
    p.syncPauseMarker = [&](bool paused, const std::optional<std::string>&) { return paused || removable; };
  });
  m->home = tmp / "home";
  m->running = true;
  m->setPrivacyPaused(true);
  EXPECT_EQ(m->status, "隐私暂停中");
  m->setPrivacyPaused(false);
  EXPECT_TRUE(m->privacyPaused);
  EXPECT_EQ(m->error, "未能移除隐私暂停标记，隐私暂停仍在生效");
  EXPECT_EQ(m->status, "隐私暂停中");
  EXPECT_EQ(m->menuBarIcon.symbol, "hand.raised.circle.fill");
  removable = true;
  m->setPrivacyPaused(false);
  EXPECT_FALSE(m->privacyPaused);
  EXPECT_EQ(m->status, "等待设备上线");
}

TEST_F(MonitorTest, KeepAwake) {
  fs::create_directories(tmp / "power/BAT0");
  base::testing::writeFile(tmp / "power/BAT0/type", "Battery\n");
  base::testing::writeFile(tmp / "power/BAT0/status", "Discharging\n");
  make([&](MonitorPlatform& p) { p.powerRoot = tmp / "power"; });
  m->setKeepAwake(true);
  m->setKeepAwake(true);
  EXPECT_TRUE(m->keepAwakeEnabled);
  EXPECT_EQ(power.created, 1);
  EXPECT_EQ(m->powerSummary, "电池供电");
  m->setKeepAwake(false);
  EXPECT_FALSE(m->keepAwakeEnabled);
  power.refuse = true;
  m->setKeepAwake(true);
  EXPECT_FALSE(m->keepAwakeEnabled);
  EXPECT_EQ(m->error, "未能创建系统防休眠抑制锁（logind inhibitor）。");
  m->error.clear();
  m->setKeepAwake(false);
  EXPECT_EQ(m->error, "");
}

TEST_F(MonitorTest, LoginItem) {
  EXPECT_EQ(m->loginItemStatus.kind, LoginItemStatus::disabled);
  login.afterCall = LoginItems::State::requiresApproval;
  m->setLaunchAtLogin(true);
  EXPECT_EQ(m->loginItemStatus.label(), "需在系统设置确认");
  EXPECT_EQ(m->loginItemNotice, "请在「系统设置 → 通用 → 登录项」中允许 Kelvane。");
  login.afterCall = LoginItems::State::notRegistered;
  m->setLaunchAtLogin(false);
  EXPECT_EQ(m->loginItemNotice, std::nullopt);
  changes.clear();
  m->refreshLoginItemStatus();
  EXPECT_TRUE(changes.empty());
  login.now = LoginItems::State::enabled;
  m->refreshLoginItemStatus();
  EXPECT_EQ(changes, std::vector<std::string>{"loginItemStatus"});
}

TEST_F(MonitorTest, QuietTelemetryPublishesNothing) {
  double memory = 100.4;
  make([&](MonitorPlatform& p) { p.residentMemoryMB = [&] { return memory; }; });
  int accessChecks = 0;
  m->checkAccess = [&] { ++accessChecks; };
  m->refreshLocalTelemetry();
  EXPECT_EQ(m->memoryMB, 100);
  changes.clear();
  struct Step {
    double memory;
    double shown;
  };
  // Rounded, and republished only on a move of 2 MB or more.
  for (Step st : {Step{101.4, 100}, Step{101.6, 102}, Step{100.6, 102}, Step{99.5, 100}}) {
    memory = st.memory;
    m->refreshLocalTelemetry();
    EXPECT_EQ(m->memoryMB, st.shown) << st.memory;
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"memoryMB", "memoryMB"}));
  EXPECT_EQ(accessChecks, 5);

  // While sharing, an expiry not yet shown copies the working reports once.
  // (The same line again only renews the working copy's time.)
  share({Source::codex, Source::claude});
  report("source codex editor");
  report("source claude editor");
  m->reports = m->liveReports;
  clock.advance(seconds(10));
  report("source codex editor");
  report("source claude editor");
  changes.clear();
  m->refreshLocalTelemetry();
  EXPECT_TRUE(changes.empty());
  clock.advance(kStateFresh - seconds(5));
  m->refreshLocalTelemetry();
  EXPECT_EQ(changes, std::vector<std::string>{"reports"});
  EXPECT_EQ(m->reports, m->liveReports);
  changes.clear();
  m->refreshLocalTelemetry();
  EXPECT_TRUE(changes.empty());
}

TEST_F(MonitorTest, TelemetryLoopFollowsTheWindow) {
  int pings = 0, tunnels = 0;
  m->pingRelayHealth = [&] { ++pings; };
  m->fetchTunnels = [&] { ++tunnels; };
  m->setWindowVisible(true);
  EXPECT_EQ(pings, 1) << "a refresh at once";
  EXPECT_EQ(tunnels, 0) << "no token";
  ASSERT_EQ(scheduler.tasks.size(), 1u);
  EXPECT_EQ(scheduler.tasks[0].delay, kWindowTelemetryEvery);
  auto next = [&] {
    auto t = std::move(scheduler.tasks);
    scheduler.tasks.clear();
    for (auto& x : t) x.run();
  };
  m->token = "t";
  next();
  EXPECT_EQ(pings, 2);
  EXPECT_EQ(tunnels, 1);
  m->running = true;
  next();
  EXPECT_EQ(pings, 2) << "while sharing the status loop measures the relay";
  EXPECT_EQ(tunnels, 2);

  // Hidden: the pending pass ends the loop; shown again: a fresh loop, the old one stays dead.
  m->setWindowVisible(false);
  next();
  EXPECT_TRUE(scheduler.tasks.empty());
  EXPECT_EQ(tunnels, 2);
  m->setWindowVisible(true);
  m->setWindowVisible(false);
  m->setWindowVisible(true);
  EXPECT_EQ(tunnels, 4);
  next();
  EXPECT_EQ(tunnels, 5) << "one loop only";
  EXPECT_EQ(scheduler.tasks.size(), 1u);
}

TEST_F(MonitorTest, PopoverRefreshAsksTheRelayOnceAndStartsNoLoop) {
  int pings = 0, tunnels = 0;
  m->pingRelayHealth = [&] { ++pings; };
  m->fetchTunnels = [&] { ++tunnels; };
  m->token = "t";
  m->refreshPopoverSnapshot();
  EXPECT_FALSE(m->appRuntime.empty());  // the local refresh ran at once
  scheduler.runAll();
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(tunnels, 1);
  EXPECT_TRUE(scheduler.tasks.empty());
  m->running = true;
  m->token.clear();
  m->refreshPopoverSnapshot();
  scheduler.runAll();
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(tunnels, 1);
}

TEST_F(MonitorTest, MemoryOfThisProcess) {
  double mb = residentMemoryMB();
  EXPECT_GT(mb, 1);
  EXPECT_LT(mb, 1 << 16);
}

}  // namespace
}  // namespace kelvane
