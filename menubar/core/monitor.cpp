#include "menubar/core/monitor.h"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>

#include "menubar/core/privacy.h"

namespace kelvane {
namespace {

constexpr std::string_view kNoAssertion = "未能创建系统防休眠断言（IOPMAssertion）。";

}  // namespace

double residentMemoryMB() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

Monitor::Monitor(std::string resourcesDir, MonitorPlatform platform)
    : loginItemStatus(LaunchAtLoginManager::currentStatus(*platform.loginItems)),
      sleepAssertion(*platform.power),
      resources(std::move(resourcesDir)),
      platform_(std::move(platform)),
      self_(std::make_shared<Monitor*>(this)) {
  if (!platform_.syncPauseMarker) platform_.syncPauseMarker = PrivacyPauseController::sync;
  if (!platform_.residentMemoryMB) platform_.residentMemoryMB = kelvane::residentMemoryMB;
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
  Scheduler* scheduler = platform_.scheduler;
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
  std::string symbol = privacyPaused           ? "hand.raised.circle.fill"
                       : (running && online) ? "antenna.radiowaves.left.and.right"
                                             : "square.stack.3d.up.fill";
  if (menuBarIcon.symbol != symbol) menuBarIcon.symbol = symbol;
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
