#pragma once
// What the model asks of the virtual display manager. The manager lives in its own library
// above the core; the model holds it through this interface. Every call runs on the main
// thread; the callbacks may arrive from the manager's own work and only post to the model.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "menubar/core/vdisplay_values.h"

namespace kelvane {

struct StartedDisplay {
  uint32_t displayID = 0;
  Rect bounds;
};

class VirtualDisplayControl {
 public:
  virtual ~VirtualDisplayControl() = default;

  virtual bool supported() = 0;
  virtual bool isActive() = 0;
  virtual uint32_t displayID() = 0;
  virtual Rect currentBounds() = 0;
  virtual std::string currentModeDescription() = 0;
  virtual std::vector<VirtualWindowRecord> trackedWindows() = 0;
  virtual std::optional<int> graceRemainingSeconds() = 0;
  virtual double reconnectGraceSeconds() = 0;

  struct Callbacks {
    std::function<void()> onUnexpectedTermination;
    std::function<void(std::optional<int>)> onGraceStateChange;
    std::function<void()> onGraceAutoTeardown;
  };
  virtual void setCallbacks(Callbacks c) = 0;

  virtual void startAsync(VirtualDisplayPreset preset, std::function<void(base::Result<StartedDisplay>)> done) = 0;
  virtual void switchPresetAsync(VirtualDisplayPreset preset,
                                 std::function<void(base::Result<StartedDisplay>)> done) = 0;
  virtual void teardownAsync(bool restoreWindows, std::function<void()> done) = 0;
  virtual void teardown(bool restoreWindows) = 0;

  virtual void handleSessionDisconnected() = 0;
  virtual bool handleSessionReconnected() = 0;
  virtual bool cancelDisconnectGrace() = 0;

  virtual base::Result<VirtualWindowRecord> moveWindowToVirtualDisplay(const std::string& bundleID) = 0;
  virtual void openDedicatedWindowOnVirtualDisplay(const std::string& bundleID,
                                                   std::function<void(base::Result<VirtualWindowRecord>)> done) = 0;
  virtual base::Result<int> restoreWindowToMainDisplay(const std::string& bundleID) = 0;
  virtual int restoreAllWindowsToMainDisplay() = 0;
  virtual void pruneStaleTrackedWindows() = 0;
  virtual std::vector<VirtualQuickApp> quickLaunchApps() = 0;
  virtual std::vector<VirtualQuickApp> otherRunningGUIApps() = 0;
};

}  // namespace kelvane
