// The model's virtual display operations on the simulated manager.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "menubar/core/fakes.h"
#include "menubar/core/monitor.h"
#include "menubar/core/testing.h"
#include "menubar/core/vdisplay_desktop.h"
#include "menubar/core/vdisplay_manager.h"
#include "menubar/core/vdisplay_sim.h"

namespace kelvane {
namespace {

using namespace kelvane::testing;
using P = VirtualDisplayPreset;

constexpr std::string_view kModelScene = R"({"apps": [
  {"bundle": "com.openai.codex", "name": "Codex", "pid": 101, "launch": 1700000000000,
   "windows": [{"number": 11, "title": "Chat", "frame": [100, 100, 800, 600]}]},
  {"bundle": "com.apple.Safari", "name": "Safari", "pid": 102, "launch": 1700000001000,
   "windows": [{"number": 21, "title": "Start", "frame": [50, 60, 1000, 700]}],
   "menus": [{"title": "File", "items": [
     {"title": "New Window", "spawns": {"title": "Blank", "frame": [40, 40, 900, 600]}, "delay": 300}]}]}
]})";

// The model's delays on the manager's virtual clock.
class OnVirtualTime final : public DelayScheduler {
 public:
  explicit OnVirtualTime(VirtualScheduler& s) : s_(s) {}
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    s_.postAfter(delay.count(), std::move(task));
  }

 private:
  VirtualScheduler& s_;
};

SimDisplayScript listedLate() {
  SimDisplayScript s;
  s.listAfterMs = 200;
  return s;
}

struct DisplayModel {
  base::testing::TempDir tmp;
  VirtualScheduler sched;
  OnVirtualTime delays{sched};
  SimDisplayServer server{sched};
  SimSelectorRuntime rt{server};
  std::unique_ptr<FakeDesktop> desk;
  KelvaneVirtualDisplayManager::Ptr manager;
  std::unique_ptr<VirtualDisplayControl> control;
  CountingAssertions power;
  FakeLoginItems login;
  FakeApps apps;
  FakeOpener opener;
  std::unique_ptr<Monitor> m;
  std::vector<std::string> changes;
  int accessChecks = 0;

  DisplayModel() {
    desk = std::move(*FakeDesktop::fromJSON(sched, kModelScene));
    manager = KelvaneVirtualDisplayManager::make({sched, rt, server, *desk, *desk}, 15, 1);
    control = manager->control();
    MonitorPlatform p = fakeMachine(delays, power, login, apps, opener, tmp.path());
    p.display = control.get();
    m = std::make_unique<Monitor>("/nonexistent", std::move(p));
    m->willChange = [this](std::string_view name) { changes.emplace_back(name); };
    m->checkAccess = [this] { ++accessChecks; };
  }
  ~DisplayModel() { KelvaneVirtualDisplayManager::teardownAllActive(); }
  int count(std::string_view name) const { return static_cast<int>(std::count(changes.begin(), changes.end(), name)); }
  std::string notice() const { return m->virtualDisplayNotice.value_or("<none>"); }
  void turnOn() {
    m->setVirtualDisplayEnabled(true);
    sched.drain();
    ASSERT_TRUE(m->virtualDisplayActive) << notice();
  }
};

TEST(MonitorVirtualDisplay, StartsOnceWhileBusyAndStops) {
  DisplayModel d;
  EXPECT_TRUE(d.m->virtualDisplaySupported);
  EXPECT_EQ(d.m->virtualDisplayModeText, "未开启");
  ASSERT_EQ(d.m->virtualQuickApps.size(), 6u);  // the featured apps, from construction
  d.server.scripts.push_back(listedLate());
  d.m->setVirtualDisplayEnabled(true);
  EXPECT_TRUE(d.m->virtualDisplayBusy);
  d.m->setVirtualDisplayEnabled(false);  // ignored while the first switch runs
  d.m->setVirtualDisplayPreset(P::desktopHD1920);
  d.m->moveAppToVirtualDisplay("com.openai.codex", "Codex");
  d.sched.drain();
  EXPECT_FALSE(d.m->virtualDisplayBusy);
  EXPECT_EQ(d.m->virtualDisplayPreset, P::desktopCompact1440);
  std::string id = std::to_string(d.manager->displayID());
  EXPECT_EQ(d.notice(), "虚拟工作屏已就绪（ID #" + id + " · 1440×900 HiDPI）");
  EXPECT_FALSE(d.m->virtualDisplayNoticeIsError);
  EXPECT_TRUE(d.m->virtualDisplayActive);
  EXPECT_EQ(d.m->virtualDisplayID, d.manager->displayID());
  EXPECT_EQ(d.m->virtualDisplayBounds, (Rect{1512, 0, 1440, 900}));
  EXPECT_EQ(d.m->virtualDisplayModeText, "1440×900 HiDPI (2880×1800px)");
  EXPECT_TRUE(d.m->virtualWindows.empty());

  d.m->setVirtualDisplayEnabled(false);
  d.sched.drain();
  EXPECT_EQ(d.notice(), "虚拟工作屏已关闭，托管窗口已全部归位至主屏。");
  EXPECT_FALSE(d.m->virtualDisplayActive);
  EXPECT_EQ(d.m->virtualDisplayModeText, "未开启");
  EXPECT_EQ(d.m->virtualDisplayID, 0u);
}

TEST(MonitorVirtualDisplay, FailuresAreNoticesNotTheBanner) {
  DisplayModel d;
  d.rt.missing.insert("CGVirtualDisplayMode");
  d.m->setVirtualDisplayEnabled(true);
  d.sched.drain();
  EXPECT_EQ(d.notice(), errorDescription(VirtualDisplayErrorKind::runtimeUnavailable));
  EXPECT_TRUE(d.m->virtualDisplayNoticeIsError);
  EXPECT_FALSE(d.m->virtualDisplayBusy);
  EXPECT_TRUE(d.m->error.empty());
  // A move without a display: the manager's sentence, after an access check.
  d.m->moveAppToVirtualDisplay("com.openai.codex", "Codex");
  EXPECT_EQ(d.notice(), "请先开启「虚拟工作屏」。");
  EXPECT_EQ(d.accessChecks, 1);
  EXPECT_TRUE(d.m->error.empty());
}

TEST(MonitorVirtualDisplay, PresetStoredWhileOffSwitchedWhileOn) {
  DisplayModel d;
  d.m->setVirtualDisplayPreset(P::desktopCompact1440);  // already chosen
  EXPECT_EQ(d.count("virtualDisplayPreset"), 0);
  d.m->setVirtualDisplayPreset(P::iPhonePortrait);
  EXPECT_EQ(d.m->virtualDisplayPreset, P::iPhonePortrait);
  EXPECT_EQ(d.m->virtualDisplayNotice, std::nullopt);
  EXPECT_FALSE(d.m->virtualDisplayBusy);
  EXPECT_TRUE(d.server.live().empty());
  d.turnOn();
  EXPECT_NE(d.notice().find("iPhone 430×932 HiDPI"), std::string::npos) << d.notice();
  d.server.scripts.push_back(listedLate());
  d.m->setVirtualDisplayPreset(P::desktopHD1920);
  EXPECT_TRUE(d.m->virtualDisplayBusy);
  d.sched.drain();
  EXPECT_EQ(d.notice(), "已切换虚拟屏分辨率至 1920×1080 HiDPI（ID #" + std::to_string(d.manager->displayID()) + "）");
  EXPECT_EQ(d.m->virtualDisplayBounds.width, 1920);
}

TEST(MonitorVirtualDisplay, MoveRestoreAndTheSharedWindow) {
  DisplayModel d;
  d.turnOn();
  d.m->moveAppToVirtualDisplay("com.openai.codex", "Codex");
  EXPECT_EQ(d.notice(), "已将 Codex 移入虚拟工作屏（窗口 #11）");
  ASSERT_EQ(d.m->virtualWindows.size(), 1u);
  EXPECT_TRUE(d.m->hasVirtualWindow("com.openai.codex"));
  EXPECT_FALSE(d.m->hasVirtualWindow("com.apple.Safari"));

  // The granted window is Codex's: restoring Safari's leaves it, restoring Codex's drops it.
  d.m->selection.window = WindowGrant{"com.openai.codex", "101:11:1700000000000", "Codex · Chat  #11", {}};
  d.m->selection.pictureOnly = true;
  d.m->restoreAppFromVirtualDisplay("com.apple.Safari", "Safari");
  EXPECT_EQ(d.notice(), "未检测到 com.apple.Safari 位于虚拟屏上的窗口。");
  EXPECT_TRUE(d.m->virtualDisplayNoticeIsError);
  EXPECT_TRUE(d.m->selection.window);

  d.m->running = true;  // an agent runs: the grant stays
  d.m->restoreAppFromVirtualDisplay("com.openai.codex", "Codex");
  EXPECT_EQ(d.notice(), "已将 Codex 的 1 个窗口归位至主屏。");
  EXPECT_TRUE(d.m->selection.window);
  d.m->running = false;
  d.m->moveAppToVirtualDisplay("com.openai.codex", "Codex");
  d.m->restoreAppFromVirtualDisplay("com.openai.codex", "Codex");
  EXPECT_FALSE(d.m->selection.window);
  EXPECT_FALSE(d.m->selection.pictureOnly);
  EXPECT_TRUE(d.m->virtualWindows.empty());

  d.m->restoreAllVirtualWindows();
  EXPECT_EQ(d.notice(), "当前没有待归位的虚拟屏窗口。");
  EXPECT_FALSE(d.m->virtualDisplayNoticeIsError);
  d.m->moveAppToVirtualDisplay("com.openai.codex", "Codex");
  d.m->restoreAllVirtualWindows();
  EXPECT_EQ(d.notice(), "已将 1 个虚拟屏窗口全部归位至主屏。");

  // A window whose number the system keeps to itself.
  d.desk->windowNumbers = false;
  d.desk->window("com.openai.codex", 11)->listed = false;
  d.m->moveAppToVirtualDisplay("com.openai.codex", "Codex");
  EXPECT_EQ(d.notice(), "已将 Codex 移入虚拟工作屏");
}

TEST(MonitorVirtualDisplay, ADedicatedWindowBindsOnlyWhenNothingRuns) {
  for (bool running : {false, true}) {
    DisplayModel d;
    d.turnOn();
    d.m->selection.browser = std::string(kSafariBundle);
    d.m->running = running;
    Selection before = d.m->selection;
    d.m->openDedicatedVirtualWindow("com.apple.Safari", "Safari", Source::browser);
    EXPECT_EQ(d.notice(), "正在为 Safari 创建独立虚拟屏窗口…");
    EXPECT_TRUE(d.m->virtualDisplayBusy);
    d.sched.drain();
    EXPECT_FALSE(d.m->virtualDisplayBusy);
    ASSERT_EQ(d.m->virtualWindows.size(), 1u) << d.notice();
    const auto& w = d.m->virtualWindows[0];
    std::string number = std::to_string(w.windowID);
    if (running) {
      EXPECT_EQ(d.notice(), "已在虚拟屏新建 Safari 独立窗口 #" + number + "。");
      EXPECT_EQ(d.m->selection, before);
    } else {
      EXPECT_EQ(d.notice(), "已在虚拟屏新建 Safari 独立窗口 #" + number + "，并自动绑定为远控窗口。");
      EXPECT_TRUE(d.m->selection.has(Source::browser));
      ASSERT_TRUE(d.m->selection.window);
      EXPECT_EQ(d.m->selection.window->id, "102:" + number + ":1700000001000");
      EXPECT_FALSE(d.m->selection.pictureOnly);
    }
  }
}

TEST(MonitorVirtualDisplay, CountdownCallbacksReachTheModel) {
  DisplayModel d;
  d.turnOn();
  d.m->cancelVirtualDisplayGraceCountdown();  // none runs: the notice stands
  std::string ready = d.notice();
  EXPECT_EQ(d.m->virtualDisplayNotice, ready);

  SessionDisplay* session = d.m->sessionDisplay();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->active());
  session->sessionDisconnected();
  d.sched.runUntil(d.sched.nowMs() + 2500);
  EXPECT_EQ(d.m->virtualDisplayGraceRemaining, 13);
  d.m->cancelVirtualDisplayGraceCountdown();
  EXPECT_EQ(d.notice(), "已取消断线自动关闭倒计时，虚拟工作屏保持开启。");
  d.sched.drain();
  EXPECT_EQ(d.m->virtualDisplayGraceRemaining, std::nullopt);

  // Run out: the manager tears down, the model says why.
  session->sessionDisconnected();
  d.sched.drain();
  EXPECT_EQ(d.notice(), "远控会话断开超过 15 秒，已安全归位全部窗口并关闭虚拟工作屏。");
  EXPECT_FALSE(d.m->virtualDisplayActive);
  EXPECT_EQ(d.m->virtualDisplayGraceRemaining, std::nullopt);
}

TEST(MonitorVirtualDisplay, TheSystemEndingTheDisplayAndAGoneModel) {
  DisplayModel d;
  d.turnOn();
  d.server.end(d.manager->displayID());
  d.sched.drain();
  EXPECT_EQ(d.notice(), "系统已断开虚拟工作屏，窗口已自动交还桌面。");
  EXPECT_FALSE(d.m->virtualDisplayActive);

  // Callbacks that arrive after the model went away change nothing.
  d.turnOn();
  d.m->sessionDisplay()->sessionDisconnected();
  d.m.reset();
  d.sched.drain();
  EXPECT_FALSE(d.manager->isActive());
}

TEST(MonitorVirtualDisplay, QuietRefreshPublishesNothing) {
  DisplayModel d;
  d.turnOn();
  d.m->moveAppToVirtualDisplay("com.openai.codex", "Codex");
  d.m->refreshLocalTelemetry();
  d.changes.clear();
  d.m->refreshLocalTelemetry();
  d.m->syncVirtualDisplayState();
  EXPECT_TRUE(d.changes.empty()) << d.changes.front();
  // A window closed behind the manager's back is pruned by the next refresh.
  d.desk->close("com.openai.codex", 11);
  d.m->refreshLocalTelemetry();
  EXPECT_TRUE(d.m->virtualWindows.empty());
  EXPECT_EQ(d.count("virtualWindows"), 1);
}

TEST(MonitorVirtualDisplay, WithoutAManagerTheControlsAreUnsupported) {
  base::testing::TempDir tmp;
  FakeScheduler sched;
  CountingAssertions power;
  FakeLoginItems login;
  FakeApps apps;
  FakeOpener opener;
  MonitorPlatform p = fakeMachine(sched, power, login, apps, opener, tmp.path());
  Monitor m("/nonexistent", std::move(p));
  EXPECT_FALSE(m.virtualDisplaySupported);
  EXPECT_EQ(m.sessionDisplay(), nullptr);
  m.setVirtualDisplayEnabled(true);
  EXPECT_EQ(m.virtualDisplayNotice, errorDescription(VirtualDisplayErrorKind::runtimeUnavailable));
  EXPECT_FALSE(m.virtualDisplayBusy);
  m.restoreAllVirtualWindows();
  EXPECT_EQ(m.virtualDisplayNotice, "当前没有待归位的虚拟屏窗口。");
}

}  // namespace
}  // namespace kelvane
