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

namespace kelvane {

inline constexpr std::chrono::milliseconds kActivateRefreshDelay{350};
inline constexpr size_t kAuditEventsMax = 200;
inline constexpr std::chrono::seconds kWindowTelemetryEvery{6};
inline constexpr double kMemoryRepublishMB = 2;

// Main-thread work after a delay.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// The running agent child, as far as the model signals it.
class AgentChild {
 public:
  virtual ~AgentChild() = default;
  virtual bool running() = 0;
  virtual void signal(int sig) = 0;
};

// What the model asks of the machine; every service has a fake in the tests.
struct MonitorPlatform {
  const base::Clock* clock = &base::Clock::system();
  Scheduler* scheduler = nullptr;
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

// What the diagnostics show; the status loop keeps relayHealth.
struct DoctorSnapshot {
  std::optional<RelayHealth> relayHealth;
  friend bool operator==(const DoctorSnapshot&, const DoctorSnapshot&) = default;
};

struct MenuBarIconState {
  std::string symbol = "square.stack.3d.up.fill";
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
  // Ends the telemetry loop; windowVisible stays as it is.
  void endTelemetryLoop() { telemetryLoop_ = 0; }

  void setPrivacyPaused(bool paused);
  void setKeepAwake(bool on);
  void setLaunchAtLogin(bool on);
  void refreshLoginItemStatus();
  void syncMenuBarIcon();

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

  MonitorPlatform platform_;
  uint64_t telemetryLoop_ = 0;  // the running loop's number; 0 when none runs
  uint64_t telemetryLoops_ = 0;
  std::shared_ptr<Monitor*> self_;
};

// Texts of the privacy pause when its marker could not be written or removed.
inline constexpr std::string_view kPauseMarkerNotWritten = "未能写入隐私暂停标记，隐私暂停未开启";
inline constexpr std::string_view kPauseMarkerNotRemoved = "未能移除隐私暂停标记，隐私暂停仍在生效";

}  // namespace kelvane
