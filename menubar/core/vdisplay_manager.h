#pragma once
// The one virtual display of the application: its life cycle on the display server, the
// windows placed on it with their remembered frames, and the countdown after a disconnect.
// Every operation runs on the main thread; the countdown and the display's end only post
// work to it.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "menubar/core/vdisplay_control.h"
#include "menubar/core/vdisplay_runtime.h"
#include "menubar/core/vdisplay_seams.h"
#include "menubar/core/vdisplay_values.h"

namespace kelvane {

inline constexpr std::string_view kVirtualDisplayName = "Kelvane Virtual";
inline constexpr std::string_view kVirtualDisplayQueue = "local.kelvane.virtual-display";
inline constexpr std::string_view kGraceQueue = "local.kelvane.virtual-display.grace";
// Refusing a start or teardown while one is waiting.
inline constexpr std::string_view kVirtualDisplayBusyText = "虚拟工作屏正在切换，请稍后再试。";

// A countdown on the scheduler. Ticks are counted under the lock and delivered by posting;
// a cancel wins over a tick or expiry already posted.
class VirtualDisplayGraceTimer {
 public:
  static constexpr double kDefaultDurationSeconds = 15;
  VirtualDisplayGraceTimer(Scheduler& s, double durationSeconds = kDefaultDurationSeconds, double tickInterval = 1);
  ~VirtualDisplayGraceTimer() { cancel(); }
  // onTick runs at once with the starting value, then after each tick; onExpire once at the end.
  void start(std::function<void(int)> onTick, std::function<void()> onExpire);
  bool cancel();
  bool isActive() const;
  int remainingSeconds() const;
  double durationSeconds() const { return duration_; }
  double tickInterval() const { return tick_; }

 private:
  void fire(uint64_t generation);
  Scheduler& sched_;
  double duration_, tick_;
  mutable std::mutex lock_;
  bool active_ = false;
  int remaining_ = 0;
  int ticksLeft_ = 0;
  int64_t intervalMs_ = 0;
  uint64_t generation_ = 0;
  std::optional<Scheduler::TaskID> timer_;
  std::function<void(int)> onTick_;
  std::function<void()> onExpire_;
};

class KelvaneVirtualDisplayManager : public std::enable_shared_from_this<KelvaneVirtualDisplayManager> {
 public:
  using Ptr = std::shared_ptr<KelvaneVirtualDisplayManager>;
  static Ptr make(VirtualDisplayEnv env, double reconnectGraceSeconds = 15, double graceTickInterval = 1);
  ~KelvaneVirtualDisplayManager();

  // State.
  bool isActive() const { return isActive_; }
  uint32_t displayID() const { return displayID_; }
  uint32_t lastSerialNum() const { return lastSerialNum_; }
  VirtualDisplayPreset preset() const { return preset_; }
  const std::vector<VirtualWindowRecord>& trackedWindows() const { return trackedWindows_; }
  const std::map<uint32_t, Rect>& savedWindowFrames() const { return savedWindowFrames_; }
  std::optional<int> graceRemainingSeconds() const { return graceRemainingSeconds_; }
  double reconnectGraceSeconds() const { return reconnectGraceSeconds_; }
  bool isGraceTimerActive() const { return graceTimer_.isActive(); }
  Rect currentBounds();
  std::string currentModeDescription();
  static bool isSupported(SelectorRuntime& rt) { return VirtualDisplayRuntime::isAvailable(rt); }

  // Callbacks, all on the main thread.
  std::function<void()> onUnexpectedTermination;
  std::function<void(std::optional<int>)> onGraceStateChange;
  std::function<void()> onGraceAutoTeardown;

  // Life cycle. The waits turn the scheduler; a start or teardown asked for meanwhile is refused.
  base::Result<StartedDisplay> start(VirtualDisplayPreset preset);
  base::Result<StartedDisplay> switchPreset(VirtualDisplayPreset preset) { return start(preset); }
  void teardown(bool restoreWindows);
  // The same as steps on the scheduler; done runs once at the end.
  void startAsync(VirtualDisplayPreset preset, std::function<void(base::Result<StartedDisplay>)> done);
  void switchPresetAsync(VirtualDisplayPreset preset, std::function<void(base::Result<StartedDisplay>)> done) {
    startAsync(preset, std::move(done));
  }
  void teardownAsync(bool restoreWindows, std::function<void()> done);

  // The disconnect countdown.
  void handleSessionDisconnected();
  bool handleSessionReconnected() { return cancelDisconnectGrace(); }
  bool cancelDisconnectGrace();

  // Window operations.
  base::Result<VirtualWindowRecord> moveWindowToVirtualDisplay(const std::string& bundleID);
  void openDedicatedWindowOnVirtualDisplay(const std::string& bundleID,
                                           std::function<void(base::Result<VirtualWindowRecord>)> done);
  base::Result<int> restoreWindowToMainDisplay(const std::string& bundleID);
  int restoreAllWindowsToMainDisplay();
  void pruneStaleTrackedWindows();
  bool hasWindowOnVirtualDisplay(const std::string& bundleID);
  std::optional<VirtualWindowRecord> trackedRecord(const std::string& bundleID) const;
  std::vector<VirtualQuickApp> quickLaunchApps();
  std::vector<VirtualQuickApp> otherRunningGUIApps();

  // Remembered frames.
  Rect recordOriginalFrame(const Rect& current, uint32_t windowID, const Rect& virtualBounds, const Rect& mainBounds);
  std::optional<Rect> savedOriginalFrame(uint32_t windowID) const;
  Rect restoreTargetFrame(uint32_t windowID, const Rect& fallbackOriginal, const Rect& mainBounds) const;
  void removeSavedFrame(uint32_t windowID);

  // The live managers of the process, and the exit hook's work: release every display, with
  // no callback, no accessibility call and no wait.
  static size_t activeInstanceCount();
  static void teardownAllActive();

  // The model's view of this manager.
  std::unique_ptr<VirtualDisplayControl> control();

 private:
  KelvaneVirtualDisplayManager(VirtualDisplayEnv env, double grace, double tick);
  struct StartState;
  struct OpenState;
  void cancelGraceAndReport();
  base::Result<CreatedDisplay> create(VirtualDisplayPreset preset);
  // 0: not yet; 1: ready.
  bool readyCheck(uint32_t id, int& goodBounds);
  bool listed(uint32_t id);
  StartedDisplay finishStart(CreatedDisplay created, VirtualDisplayPreset preset,
                             const std::vector<VirtualWindowRecord>& oldWindows,
                             const std::map<uint32_t, Rect>& oldFrames);
  std::optional<uint32_t> beginTeardown(bool restoreWindows);
  void forgetDisplay();
  void handleUnexpectedTermination(uint64_t token);
  void registerForCleanup();
  void unregister();
  void startStep(std::shared_ptr<StartState> st);
  // Turns the scheduler until the display has left the lists, for at most 50 steps.
  void waitUnlisted(std::optional<uint32_t> id, int waited, std::function<void()> then);
  void openStep(std::shared_ptr<OpenState> st);
  std::optional<DesktopApp> runningApp(const std::string& bundleID);
  std::optional<DesktopApp> appByPID(int32_t pid);
  base::Result<VirtualWindowRecord> placeNewWindow(AXElem e, const DesktopApp& app, const std::string& bundleID);
  VirtualWindowRecord makeRecord(const std::string& bundleID, const DesktopApp& app, AXElem e, uint32_t w,
                                 const Rect& original, const Rect& placed, bool newlyCreated);
  void upsertTracked(VirtualWindowRecord r);
  bool onDisplay(const Rect& f) { return frameIsInsideDisplay(f, currentBounds()); }

  VirtualDisplayEnv env_;
  VirtualDisplayGraceTimer graceTimer_;
  std::unique_ptr<DisplayObject> displayObject_;
  double reconnectGraceSeconds_;
  bool isActive_ = false;
  uint32_t displayID_ = 0;
  uint32_t lastSerialNum_ = 0;
  VirtualDisplayPreset preset_ = kDefaultPreset;
  std::vector<VirtualWindowRecord> trackedWindows_;
  std::map<uint32_t, Rect> savedWindowFrames_;
  std::optional<int> graceRemainingSeconds_;
  bool busy_ = false;          // a start or teardown is waiting
  uint64_t displayToken_ = 0;  // names the display whose end is being reported
  uint64_t nextToken_ = 0;
};

}  // namespace kelvane
