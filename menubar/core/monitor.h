#pragma once
// The one model of the application (its first members: the share's state, the badges, the
// system services around sharing). Views observe it through willChange; everything runs on
// the main thread.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "menubar/core/apps.h"
#include "menubar/core/keep_awake.h"
#include "menubar/core/login_item.h"
#include "menubar/core/project_terminal.h"
#include "menubar/core/relay_client.h"
#include "menubar/core/reports.h"
#include "menubar/core/selection.h"
#include "menubar/core/vdisplay_control.h"
#include "menubar/core/window_choice.h"

namespace kelvane {

inline constexpr std::chrono::milliseconds kActivateRefreshDelay{350};
inline constexpr size_t kAuditEventsMax = 200;
inline constexpr std::chrono::seconds kWindowTelemetryEvery{6};
inline constexpr double kMemoryRepublishMB = 2;

// Main-thread work after a delay.
class DelayScheduler {
 public:
  virtual ~DelayScheduler() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The running agent child, as far as the model signals it.
class AgentChild {
 public:
  virtual ~AgentChild() = default;
  virtual bool running() = 0;
  virtual void signal(int sig) = 0;
};

// The virtual display as the supervision sees it.
class SessionDisplay {
 public:
  virtual ~SessionDisplay() = default;
  virtual bool active() = 0;
  virtual bool autoTeardownOnDisconnect() = 0;
  virtual void sessionDisconnected() = 0;
  // True when a disconnect countdown was cancelled.
  virtual bool sessionReconnected() = 0;
  virtual void teardown(bool restoreWindows) = 0;
};

enum class MissionTab { overview, apps, settings };
enum class DesktopAppearance { system, tokyoNight, porcelain, linen };

// What the model asks of the machine; every service has a fake in the tests.
struct MonitorPlatform {
  const base::Clock* clock = &base::Clock::system();
  DelayScheduler* scheduler = nullptr;
  PowerAssertions* power = nullptr;
  LoginItems* loginItems = nullptr;
  RunningApps* apps = nullptr;
  Opener* opener = nullptr;
  std::string powerRoot{kPowerSupplyRoot};
  // Writes or removes the privacy marker; whether it is as asked afterwards.
  std::function<bool(bool paused, const std::optional<std::string>& home)> syncPauseMarker;
  TmuxHost tmux = {};
  // The resident memory of this process in megabytes; 0 when unknown.
  std::function<double()> residentMemoryMB;
  // The virtual display manager; none where the system has no virtual displays.
  VirtualDisplayControl* display = nullptr;
};

// The resident size of this process from /proc/self/statm, in megabytes; 0 when unreadable.
double residentMemoryMB();

enum class CraftTone { good, warn, bad, accent, muted };

struct SourcePresentation {
  std::string badgeText;
  CraftTone tone = CraftTone::muted;
  bool needsAttention = false;
  std::optional<std::string> tip;
  friend bool operator==(const SourcePresentation&, const SourcePresentation&) = default;
};

// The self-test's findings; the status loop and the access check keep some fields current.
struct DoctorSnapshot {
  bool accessibilityOK = false;
  std::optional<bool> probeTrustOK;
  bool signatureConflict = false;
  bool screenCaptureOK = false;
  std::optional<RelayHealth> relayHealth;
  bool binariesOK = false;
  std::vector<std::string> missingBinaries;
  std::optional<std::string> tmuxPath;
  bool codesignValid = false;
  int duplicateInstances = 0;
  std::optional<int64_t> checkedAtMs;

  static constexpr int totalCount = 4;
  int readyCount() const {
    return (accessibilityOK && !signatureConflict) + screenCaptureOK + (relayHealth && relayHealth->ok) +
           (binariesOK && duplicateInstances == 0);
  }
  bool hasCriticalIssue() const {
    return !accessibilityOK || signatureConflict || (relayHealth && !relayHealth->ok) || !binariesOK ||
           duplicateInstances > 0;
  }
  friend bool operator==(const DoctorSnapshot&, const DoctorSnapshot&) = default;
};

inline constexpr std::string_view kIdleSymbol = "square.stack.3d.up.fill";
inline constexpr std::string_view kSharingSymbol = "antenna.radiowaves.left.and.right";
inline constexpr std::string_view kPausedSymbol = "hand.raised.circle.fill";

// The menu-bar symbol of a sharing state.
constexpr std::string_view menuBarSymbol(bool privacyPaused, bool running, bool online) {
  return privacyPaused ? kPausedSymbol : (running && online) ? kSharingSymbol : kIdleSymbol;
}

struct MenuBarIconState {
  std::string symbol{kIdleSymbol};
};

class Monitor {
 public:
  Monitor(std::string resources, MonitorPlatform platform);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Told the name of a published member before it is written.
  std::function<void(std::string_view member)> willChange;
  // The relay's side of a rescan; set by the relay client.
  std::function<void()> pingRelayHealth;
  std::function<void()> fetchTunnels;
  // Refreshes accessibilityReady; set by the supervision.
  std::function<void()> checkAccess;

  // Published members.
  bool privacyPaused = false;
  bool keepAwakeEnabled = false;
  std::optional<std::string> powerSummary;
  LoginItemStatus loginItemStatus;
  std::optional<std::string> loginItemNotice;
  std::vector<AuditEntry> auditEvents;
  std::map<Source, AppRuntimeStatus> appRuntime;
  Selection selection;
  std::string error;
  bool accessibilityReady = false;
  std::optional<Selection> sessionScope;
  bool signatureConflict = false;
  std::string status = "未启动";
  bool running = false;
  bool online = false;
  SourceReports reports;
  std::optional<int64_t> relayRTTMs;
  double memoryMB = 0;
  DoctorSnapshot doctor;
  std::optional<std::string> virtualDisplayNotice;
  bool virtualDisplayNoticeIsError = false;
  bool browsingWorkspaces = false;
  std::vector<LocalWorkspace> workspaces;
  std::string workspaceName;
  MissionTab selectedTab = MissionTab::overview;
  DesktopAppearance appearance = DesktopAppearance::system;
  bool doctorRunning = false;
  bool requestedAccess = false;
  bool diagnosing = false;
  bool virtualDisplayActive = false;
  uint32_t virtualDisplayID = 0;
  Rect virtualDisplayBounds;
  VirtualDisplayPreset virtualDisplayPreset = kDefaultPreset;
  std::string virtualDisplayModeText = "未开启";
  std::vector<VirtualWindowRecord> virtualWindows;
  bool virtualDisplayBusy = false;
  std::optional<int> virtualDisplayGraceRemaining;
  bool virtualDisplayAutoTeardownOnDisconnect = true;
  std::vector<VirtualQuickApp> virtualQuickApps;
  std::vector<VirtualQuickApp> virtualOtherApps;
  std::vector<WindowGrant> choices;
  bool choosing = false;
  std::optional<CropSource> cropping;

  // Members the views do not observe.
  SleepAssertionManager sleepAssertion;
  MenuBarIconState menuBarIcon;
  SourceReports liveReports;
  std::string token;
  std::optional<std::string> home;
  std::shared_ptr<AgentChild> process;
  const std::string resources;
  // Raised at every stop; a preparation that saw an older value does not launch.
  uint64_t generation = 0;
  bool windowVisible = false;
  const bool virtualDisplaySupported;

  const Selection& shownScope() const { return sessionScope ? *sessionScope : selection; }
  // The chosen sources that cannot be shared until Accessibility is granted.
  SourceSet waiting() const { return accessibilityReady ? SourceSet() : selection.accessibilitySources(); }

  SourcePresentation sourcePresentation(Source s) const;
  void activateApp(Source s);
  void revealTerminal();
  void rescanNow();
  void refreshLocalTelemetry();
  // Shown: the telemetry loop starts with a refresh at once; hidden: it ends.
  void setWindowVisible(bool visible);
  // The menu-bar popover opened: a refresh now, then the relay's side once.
  void refreshPopoverSnapshot();
  // Ends the telemetry loop; windowVisible stays as it is.
  void endTelemetryLoop() { telemetryLoop_ = 0; }

  void setPrivacyPaused(bool paused);
  void setKeepAwake(bool on);
  void setLaunchAtLogin(bool on);
  void refreshLoginItemStatus();
  void syncMenuBarIcon();

  // The virtual display: its state copied into the published members, and the operations of
  // the settings, each reporting in virtualDisplayNotice.
  void syncVirtualDisplayState();
  void setVirtualDisplayEnabled(bool on);
  void setVirtualDisplayPreset(VirtualDisplayPreset preset);
  void cancelVirtualDisplayGraceCountdown();
  void moveAppToVirtualDisplay(const std::string& bundleID, const std::string& appName);
  void openDedicatedVirtualWindow(const std::string& bundleID, const std::string& appName, std::optional<Source> source);
  void restoreAppFromVirtualDisplay(const std::string& bundleID, const std::string& appName);
  void restoreAllVirtualWindows();
  bool hasVirtualWindow(const std::string& bundleID) const;
  // The display as the status loop drives it; none without a manager.
  SessionDisplay* sessionDisplay() { return sessionDisplay_.get(); }

 private:
  template <class T>
  void publish(std::string_view member, T& field, T value) {
    if (willChange) willChange(member);
    field = std::move(value);
  }
  template <class T>
  void publishIfChanged(std::string_view member, T& field, T value) {
    if (!(field == value)) publish(member, field, std::move(value));
  }
  // A main-thread task that does nothing once the model is gone.
  void later(std::chrono::milliseconds delay, std::function<void(Monitor&)> task);
  std::string headerStatus() const;

  void telemetryPass(uint64_t loop);
  void reportVirtualDisplay(std::string text, bool isError);
  void installDisplayCallbacks();

  class DisplaySession;

  MonitorPlatform platform_;
  uint64_t telemetryLoop_ = 0;  // the running loop's number; 0 when none runs
  uint64_t telemetryLoops_ = 0;
  std::shared_ptr<Monitor*> self_;
  std::unique_ptr<SessionDisplay> sessionDisplay_;
};

inline constexpr std::string_view kDisplayEndedBySystemNotice = "系统已断开虚拟工作屏，窗口已自动交还桌面。";

// Texts of the privacy pause when its marker could not be written or removed.
inline constexpr std::string_view kPauseMarkerNotWritten = "未能写入隐私暂停标记，隐私暂停未开启";
inline constexpr std::string_view kPauseMarkerNotRemoved = "未能移除隐私暂停标记，隐私暂停仍在生效";

}  // namespace kelvane
