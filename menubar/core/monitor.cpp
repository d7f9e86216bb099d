#include "menubar/core/monitor.h"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>

#include "menubar/core/privacy.h"

namespace kelvane {
namespace {

constexpr std::string_view kNoAssertion = "未能创建系统防休眠抑制锁（logind inhibitor）。";

}  // namespace

double residentMemoryMB() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The status loop's hold on the virtual display, through the model's published state.
class Monitor::DisplaySession final : public SessionDisplay {
 public:
  DisplaySession(Monitor& m, VirtualDisplayControl& d) : m_(m), d_(d) {}
  bool active() override { return m_.virtualDisplayActive; }
  bool autoTeardownOnDisconnect() override { return m_.virtualDisplayAutoTeardownOnDisconnect; }
  void sessionDisconnected() override { d_.handleSessionDisconnected(); }
  bool sessionReconnected() override { return d_.handleSessionReconnected(); }
  void teardown(bool restoreWindows) override { d_.teardown(restoreWindows); }

 private:
  Monitor& m_;
  VirtualDisplayControl& d_;
};

Monitor::Monitor(std::string resourcesDir, MonitorPlatform platform)
    : loginItemStatus(LaunchAtLoginManager::currentStatus(*platform.loginItems)),
      virtualQuickApps(platform.display ? platform.display->quickLaunchApps() : std::vector<VirtualQuickApp>()),
      sleepAssertion(*platform.power),
      resources(std::move(resourcesDir)),
      virtualDisplaySupported(platform.display && platform.display->supported()),
      platform_(std::move(platform)),
      self_(std::make_shared<Monitor*>(this)) {
  if (!platform_.syncPauseMarker) platform_.syncPauseMarker = PrivacyPauseController::sync;
  if (!platform_.residentMemoryMB) platform_.residentMemoryMB = kelvane::residentMemoryMB;
  if (platform_.display) {
    sessionDisplay_ = std::make_unique<DisplaySession>(*this, *platform_.display);
    installDisplayCallbacks();
  }
}

void Monitor::installDisplayCallbacks() {
  // Each handler only posts; the posted work does nothing once the model is gone.
  std::weak_ptr<Monitor*> weak = self_;
  DelayScheduler* scheduler = platform_.scheduler;
  auto onMain = [weak, scheduler](std::function<void(Monitor&)> task) {
    scheduler->after(std::chrono::milliseconds(0), [weak, task = std::move(task)] {
      auto self = weak.lock();
      if (self && *self) task(**self);
    });
  };
  VirtualDisplayControl::Callbacks c;
  c.onUnexpectedTermination = [onMain] {
    onMain([](Monitor& m) {
      m.syncVirtualDisplayState();
      m.reportVirtualDisplay(std::string(kDisplayEndedBySystemNotice), false);
    });
  };
  c.onGraceStateChange = [onMain](std::optional<int> seconds) {
    onMain([seconds](Monitor& m) {
      m.publishIfChanged("virtualDisplayGraceRemaining", m.virtualDisplayGraceRemaining, seconds);
    });
  };
  c.onGraceAutoTeardown = [onMain] {
    onMain([](Monitor& m) {
      m.syncVirtualDisplayState();
      auto seconds = static_cast<long long>(m.platform_.display->reconnectGraceSeconds());
      m.reportVirtualDisplay("远控会话断开超过 " + std::to_string(seconds) + " 秒，已安全归位全部窗口并关闭虚拟工作屏。",
                             false);
    });
  };
  platform_.display->setCallbacks(std::move(c));
}

Monitor::~Monitor() { *self_ = nullptr; }

void Monitor::later(std::chrono::milliseconds delay, std::function<void(Monitor&)> task) {
  std::weak_ptr<Monitor*> weak = self_;
  platform_.scheduler->after(delay, [weak, task = std::move(task)] {
    auto self = weak.lock();
    if (self && *self) task(**self);
  });
}

SourcePresentation Monitor::sourcePresentation(Source s) const {
  auto now = platform_.clock->steady();
  std::optional<AppRuntimeStatus> runtime;
  if (auto it = appRuntime.find(s); it != appRuntime.end()) runtime = it->second;
  const Selection& scope = running ? shownScope() : selection;
  bool inScope = scope.has(s);
  bool live = running && inScope;
  std::optional<SourceEvidence> evidence;
  if (live && online) {
    evidence = liveReports.fresh(s, now);
    if (!accessibilityReady && selection.accessibilitySources().contains(s)) evidence.reset();
  }
  auto tip = RunningAppInspector::troubleshootingTip(s, runtime, evidence, live, accessibilityReady, signatureConflict);

  if (!isFree(s) && !accessibilityReady) return {"需授权", CraftTone::warn, true, tip};
  if (live) {
    if (!online) return {"等待中继", CraftTone::muted, false, tip};
    if (evidence == SourceEvidence::content || evidence == SourceEvidence::threads)
      return {"窗口已发现", CraftTone::good, false, tip};
    if (!evidence && liveReports.expired(s, now)) return {"状态已过期", CraftTone::warn, true, tip};
    if (!evidence) return {"正在核对", CraftTone::accent, false, tip};
    if (evidence == SourceEvidence::editor) return {"已绑定输入框", CraftTone::good, false, tip};
    CraftTone tone = CraftTone::good;
    if (evidence == SourceEvidence::missing || evidence == SourceEvidence::unreadable) tone = CraftTone::bad;
    else if (attention(*evidence)) tone = CraftTone::warn;
    return {std::string(label(*evidence)), tone, attention(*evidence), tip};
  }
  if (s == Source::files) {
    if (selection.fileDirectory()) return {"目录已选", CraftTone::good, false, std::nullopt};
    return {"待选目录", CraftTone::muted, false, std::nullopt};
  }
  if (s == Source::term) {
    if (selection.projectMode) return {"项目终端", CraftTone::accent, false, std::nullopt};
    if (runtime && runtime->running) return {"运行中", CraftTone::accent, false, std::nullopt};
    return {"按需启动", CraftTone::accent, false, std::nullopt};
  }
  if (!runtime) return {"待检测", CraftTone::muted, false, tip};
  if (!runtime->running) return {"未运行", CraftTone::muted, false, tip};
  if (runtime->hidden) return {"已隐藏", CraftTone::warn, true, tip};
  return {"窗口已发现", CraftTone::good, false, tip};
}

void Monitor::activateApp(Source s) {
  if (s == Source::term && running && shownScope().projectMode) {
    revealTerminal();
    return;
  }
  auto message = RunningAppInspector::activate(*platform_.apps, *platform_.opener, s, shownScope());
  if (message) {
    publish("error", error, std::move(*message));
    return;
  }
  later(kActivateRefreshDelay, [](Monitor& m) { m.refreshLocalTelemetry(); });
}

void Monitor::revealTerminal() {
  if (!home || !running) return;
  auto terminal = projectTerminal(shownScope(), *home, platform_.tmux);
  if (!terminal) {
    publish("error", error, terminal.error().text());
    return;
  }
  if (!*terminal) return;
  auto script = (*terminal)->launcher(*home);
  if (!script) {
    publish("error", error, script.error().text());
    return;
  }
  std::weak_ptr<Monitor*> weak = self_;
  DelayScheduler* scheduler = platform_.scheduler;
  platform_.opener->openInTerminal(*script, [weak, scheduler](std::optional<std::string> failure) {
    if (!failure) return;
    scheduler->after(std::chrono::milliseconds(0), [weak, text = std::move(*failure)] {
      auto self = weak.lock();
      if (self && *self) (*self)->publish("error", (*self)->error, text);
    });
  });
}

void Monitor::rescanNow() {
  refreshLocalTelemetry();
  if (process && process->running()) process->signal(SIGUSR1);
  later(std::chrono::milliseconds(0), [](Monitor& m) {
    if (m.pingRelayHealth) m.pingRelayHealth();
    if (!m.token.empty() && m.fetchTunnels) m.fetchTunnels();
  });
}

void Monitor::refreshLocalTelemetry() {
  publishIfChanged("appRuntime", appRuntime, RunningAppInspector::snapshot(*platform_.apps, shownScope()));
  double memory = std::round(platform_.residentMemoryMB());
  if (std::abs(memory - memoryMB) >= kMemoryRepublishMB) publish("memoryMB", memoryMB, memory);
  publishIfChanged("powerSummary", powerSummary, powerSourceSummary(platform_.powerRoot));
  refreshLoginItemStatus();
  if (checkAccess) checkAccess();
  if (running) {
    // An expiry the views have not seen yet: one copy of the working reports.
    auto now = platform_.clock->steady();
    for (Source s : shownScope().enabled) {
      if (liveReports.expired(s, now) != reports.expired(s, now)) {
        publish("reports", reports, liveReports);
        break;
      }
    }
  }
  if (VirtualDisplayControl* d = platform_.display) {
    if (virtualDisplayActive) {
      d->pruneStaleTrackedWindows();
      syncVirtualDisplayState();
    }
    publishIfChanged("virtualQuickApps", virtualQuickApps, d->quickLaunchApps());
    publishIfChanged("virtualOtherApps", virtualOtherApps, d->otherRunningGUIApps());
  }
}

void Monitor::refreshPopoverSnapshot() {
  refreshLocalTelemetry();
  later(std::chrono::milliseconds(0), [](Monitor& m) {
    if (!m.running && m.pingRelayHealth) m.pingRelayHealth();
    if (!m.token.empty() && m.fetchTunnels) m.fetchTunnels();
  });
}

void Monitor::setWindowVisible(bool visible) {
  windowVisible = visible;
  if (!visible) {
    telemetryLoop_ = 0;
    return;
  }
  telemetryLoop_ = ++telemetryLoops_;
  telemetryPass(telemetryLoop_);
}

void Monitor::telemetryPass(uint64_t loop) {
  if (loop != telemetryLoop_ || !windowVisible) return;
  refreshLocalTelemetry();
  if (!running && pingRelayHealth) pingRelayHealth();
  if (!token.empty() && fetchTunnels) fetchTunnels();
  later(kWindowTelemetryEvery, [loop](Monitor& m) { m.telemetryPass(loop); });
}

void Monitor::syncMenuBarIcon() {
  std::string_view symbol = menuBarSymbol(privacyPaused, running, online);
  if (menuBarIcon.symbol != symbol) menuBarIcon.symbol = std::string(symbol);
}

std::string Monitor::headerStatus() const {
  if (privacyPaused) return running ? "隐私暂停中" : "隐私暂停（待启动）";
  if (!running) return "未启动";
  return online ? "中继在线" : "等待设备上线";
}

void Monitor::setPrivacyPaused(bool paused) {
  publish("privacyPaused", privacyPaused, paused);
  syncMenuBarIcon();
  // The agent obeys the marker, not the switch: when the marker is not as asked, the switch
  // shows what the agent sees and the banner says why.
  if (!platform_.syncPauseMarker(paused, home)) {
    publish("privacyPaused", privacyPaused, !paused);
    syncMenuBarIcon();
    publish("error", error, std::string(paused ? kPauseMarkerNotWritten : kPauseMarkerNotRemoved));
  }
  publishIfChanged("status", status, headerStatus());
}

void Monitor::setKeepAwake(bool on) {
  bool ok = sleepAssertion.setEnabled(on);
  publish("keepAwakeEnabled", keepAwakeEnabled, ok);
  publish("powerSummary", powerSummary, powerSourceSummary(platform_.powerRoot));
  if (on && !ok) publish("error", error, std::string(kNoAssertion));
}

void Monitor::setLaunchAtLogin(bool on) {
  auto [status, notice] = LaunchAtLoginManager::setEnabled(*platform_.loginItems, on);
  publish("loginItemStatus", loginItemStatus, std::move(status));
  publish("loginItemNotice", loginItemNotice, std::move(notice));
}

void Monitor::refreshLoginItemStatus() {
  publishIfChanged("loginItemStatus", loginItemStatus, LaunchAtLoginManager::currentStatus(*platform_.loginItems));
}

}  // namespace kelvane

namespace kelvane {

// ---- the virtual display ----

void Monitor::syncVirtualDisplayState() {
  VirtualDisplayControl* d = platform_.display;
  if (!d) return;
  // Everything is read before anything is written.
  bool active = d->isActive();
  uint32_t id = d->displayID();
  Rect bounds = d->currentBounds();
  std::string mode = d->currentModeDescription();
  std::vector<VirtualWindowRecord> windows = d->trackedWindows();
  std::optional<int> grace = d->graceRemainingSeconds();
  publishIfChanged("virtualDisplayActive", virtualDisplayActive, active);
  publishIfChanged("virtualDisplayID", virtualDisplayID, id);
  publishIfChanged("virtualDisplayBounds", virtualDisplayBounds, bounds);
  publishIfChanged("virtualDisplayModeText", virtualDisplayModeText, std::move(mode));
  publishIfChanged("virtualWindows", virtualWindows, std::move(windows));
  publishIfChanged("virtualDisplayGraceRemaining", virtualDisplayGraceRemaining, grace);
}

void Monitor::reportVirtualDisplay(std::string text, bool isError) {
  publish("virtualDisplayNotice", virtualDisplayNotice, std::optional<std::string>(std::move(text)));
  publish("virtualDisplayNoticeIsError", virtualDisplayNoticeIsError, isError);
}

namespace {

std::string unavailableText() { return errorDescription(VirtualDisplayErrorKind::runtimeUnavailable); }

}  // namespace

void Monitor::setVirtualDisplayEnabled(bool on) {
  if (virtualDisplayBusy) return;
  publish("virtualDisplayNotice", virtualDisplayNotice, std::optional<std::string>());
  publish("virtualDisplayNoticeIsError", virtualDisplayNoticeIsError, false);
  VirtualDisplayControl* d = platform_.display;
  if (!d) return reportVirtualDisplay(unavailableText(), true);
  publish("virtualDisplayBusy", virtualDisplayBusy, true);
  VirtualDisplayPreset preset = virtualDisplayPreset;
  std::weak_ptr<Monitor*> weak = self_;
  if (on) {
    d->startAsync(preset, [weak, preset](base::Result<StartedDisplay> r) {
      auto self = weak.lock();
      if (!self || !*self) return;
      Monitor& m = **self;
      m.syncVirtualDisplayState();
      if (r)
        m.reportVirtualDisplay("虚拟工作屏已就绪（ID #" + std::to_string(r->displayID) + " · " +
                                   std::string(info(preset).shortLabel) + "）",
                               false);
      else
        m.reportVirtualDisplay(r.error().text(), true);
      m.publish("virtualDisplayBusy", m.virtualDisplayBusy, false);
    });
  } else {
    d->teardownAsync(true, [weak] {
      auto self = weak.lock();
      if (!self || !*self) return;
      Monitor& m = **self;
      m.syncVirtualDisplayState();
      m.reportVirtualDisplay("虚拟工作屏已关闭，托管窗口已全部归位至主屏。", false);
      m.publish("virtualDisplayBusy", m.virtualDisplayBusy, false);
    });
  }
}

void Monitor::setVirtualDisplayPreset(VirtualDisplayPreset preset) {
  if (preset == virtualDisplayPreset || virtualDisplayBusy) return;
  publish("virtualDisplayPreset", virtualDisplayPreset, preset);
  VirtualDisplayControl* d = platform_.display;
  if (!virtualDisplayActive || !d) return;
  publish("virtualDisplayNotice", virtualDisplayNotice, std::optional<std::string>());
  publish("virtualDisplayNoticeIsError", virtualDisplayNoticeIsError, false);
  publish("virtualDisplayBusy", virtualDisplayBusy, true);
  std::weak_ptr<Monitor*> weak = self_;
  d->switchPresetAsync(preset, [weak, preset](base::Result<StartedDisplay> r) {
    auto self = weak.lock();
    if (!self || !*self) return;
    Monitor& m = **self;
    m.syncVirtualDisplayState();
    if (r)
      m.reportVirtualDisplay("已切换虚拟屏分辨率至 " + std::string(info(preset).shortLabel) + "（ID #" +
                                 std::to_string(r->displayID) + "）",
                             false);
    else
      m.reportVirtualDisplay(r.error().text(), true);
    m.publish("virtualDisplayBusy", m.virtualDisplayBusy, false);
  });
}

void Monitor::cancelVirtualDisplayGraceCountdown() {
  VirtualDisplayControl* d = platform_.display;
  if (!d || !d->cancelDisconnectGrace()) return;
  syncVirtualDisplayState();
  reportVirtualDisplay("已取消断线自动关闭倒计时，虚拟工作屏保持开启。", false);
}

void Monitor::moveAppToVirtualDisplay(const std::string& bundleID, const std::string& appName) {
  if (virtualDisplayBusy) return;
  if (checkAccess) checkAccess();
  VirtualDisplayControl* d = platform_.display;
  if (!d) return reportVirtualDisplay(unavailableText(), true);
  auto r = d->moveWindowToVirtualDisplay(bundleID);
  syncVirtualDisplayState();
  if (!r) return reportVirtualDisplay(r.error().text(), true);
  std::string text = "已将 " + appName + " 移入虚拟工作屏";
  if (r->windowID != 0) text += "（窗口 #" + std::to_string(r->windowID) + "）";
  reportVirtualDisplay(std::move(text), false);
  refreshLocalTelemetry();
}

void Monitor::openDedicatedVirtualWindow(const std::string& bundleID, const std::string& appName,
                                         std::optional<Source> source) {
  if (virtualDisplayBusy) return;
  if (checkAccess) checkAccess();
  VirtualDisplayControl* d = platform_.display;
  if (!d) return reportVirtualDisplay(unavailableText(), true);
  publish("virtualDisplayBusy", virtualDisplayBusy, true);
  reportVirtualDisplay("正在为 " + appName + " 创建独立虚拟屏窗口…", false);
  std::weak_ptr<Monitor*> weak = self_;
  d->openDedicatedWindowOnVirtualDisplay(bundleID, [weak, bundleID, appName, source](
                                                       base::Result<VirtualWindowRecord> r) {
    auto self = weak.lock();
    if (!self || !*self) return;
    Monitor& m = **self;
    m.syncVirtualDisplayState();
    if (!r) {
      m.reportVirtualDisplay(r.error().text(), true);
      m.publish("virtualDisplayBusy", m.virtualDisplayBusy, false);
      return;
    }
    bool bind = !m.running && source && r->grant && m.selection.visualBundle(*source) == bundleID;
    std::string number = std::to_string(r->windowID);
    if (bind) {
      Selection next = m.selection;
      next.enabled.insert(*source);
      next.window = r->grant;
      m.publish("selection", m.selection, std::move(next));
      m.reportVirtualDisplay("已在虚拟屏新建 " + appName + " 独立窗口 #" + number + "，并自动绑定为远控窗口。", false);
    } else {
      m.reportVirtualDisplay(
          "已在虚拟屏新建 " + appName + " 独立窗口" + (r->windowID != 0 ? " #" + number : std::string()) + "。", false);
    }
    m.refreshLocalTelemetry();
    m.publish("virtualDisplayBusy", m.virtualDisplayBusy, false);
  });
}

void Monitor::restoreAppFromVirtualDisplay(const std::string& bundleID, const std::string& appName) {
  if (virtualDisplayBusy) return;
  if (checkAccess) checkAccess();
  VirtualDisplayControl* d = platform_.display;
  if (!d) return reportVirtualDisplay(unavailableText(), true);
  auto r = d->restoreWindowToMainDisplay(bundleID);
  if (!r) {
    syncVirtualDisplayState();
    return reportVirtualDisplay(r.error().text(), true);
  }
  if (!running && selection.window && selection.window->bundle == bundleID) {
    Selection next = selection;
    next.window.reset();
    next.pictureOnly = false;
    publish("selection", selection, std::move(next));
  }
  syncVirtualDisplayState();
  reportVirtualDisplay("已将 " + appName + " 的 " + std::to_string(*r) + " 个窗口归位至主屏。", false);
  refreshLocalTelemetry();
}

void Monitor::restoreAllVirtualWindows() {
  if (virtualDisplayBusy) return;
  VirtualDisplayControl* d = platform_.display;
  int moved = d ? d->restoreAllWindowsToMainDisplay() : 0;
  syncVirtualDisplayState();
  reportVirtualDisplay(moved < 1 ? std::string("当前没有待归位的虚拟屏窗口。")
                                 : "已将 " + std::to_string(moved) + " 个虚拟屏窗口全部归位至主屏。",
                       false);
  refreshLocalTelemetry();
}

bool Monitor::hasVirtualWindow(const std::string& bundleID) const {
  if (!virtualDisplayActive) return false;
  for (const auto& w : virtualWindows)
    if (w.bundleID == bundleID) return true;
  return false;
}

}  // namespace kelvane
