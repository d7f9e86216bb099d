#include "menubar/core/vdisplay_control.h"

#include "menubar/core/vdisplay_manager.h"

namespace kelvane {
namespace {

class ManagerControl final : public VirtualDisplayControl {
 public:
  ManagerControl(KelvaneVirtualDisplayManager::Ptr m, bool supported) : m_(std::move(m)), supported_(supported) {}

  bool supported() override { return supported_; }
  bool isActive() override { return m_->isActive(); }
  uint32_t displayID() override { return m_->displayID(); }
  Rect currentBounds() override { return m_->currentBounds(); }
  std::string currentModeDescription() override { return m_->currentModeDescription(); }
  std::vector<VirtualWindowRecord> trackedWindows() override { return m_->trackedWindows(); }
  std::optional<int> graceRemainingSeconds() override { return m_->graceRemainingSeconds(); }
  double reconnectGraceSeconds() override { return m_->reconnectGraceSeconds(); }
  void setCallbacks(Callbacks c) override {
    m_->onUnexpectedTermination = std::move(c.onUnexpectedTermination);
    m_->onGraceStateChange = std::move(c.onGraceStateChange);
    m_->onGraceAutoTeardown = std::move(c.onGraceAutoTeardown);
  }
  void startAsync(VirtualDisplayPreset p, std::function<void(base::Result<StartedDisplay>)> done) override {
    m_->startAsync(p, std::move(done));
  }
  void switchPresetAsync(VirtualDisplayPreset p, std::function<void(base::Result<StartedDisplay>)> done) override {
    m_->switchPresetAsync(p, std::move(done));
  }
  void teardownAsync(bool restore, std::function<void()> done) override { m_->teardownAsync(restore, std::move(done)); }
  void teardown(bool restore) override { m_->teardown(restore); }
  void handleSessionDisconnected() override { m_->handleSessionDisconnected(); }
  bool handleSessionReconnected() override { return m_->handleSessionReconnected(); }
  bool cancelDisconnectGrace() override { return m_->cancelDisconnectGrace(); }
  base::Result<VirtualWindowRecord> moveWindowToVirtualDisplay(const std::string& b) override {
    return m_->moveWindowToVirtualDisplay(b);
  }
  void openDedicatedWindowOnVirtualDisplay(const std::string& b,
                                           std::function<void(base::Result<VirtualWindowRecord>)> done) override {
    m_->openDedicatedWindowOnVirtualDisplay(b, std::move(done));
  }
  base::Result<int> restoreWindowToMainDisplay(const std::string& b) override {
    return m_->restoreWindowToMainDisplay(b);
  }
  int restoreAllWindowsToMainDisplay() override { return m_->restoreAllWindowsToMainDisplay(); }
  void pruneStaleTrackedWindows() override { m_->pruneStaleTrackedWindows(); }
  std::vector<VirtualQuickApp> quickLaunchApps() override { return m_->quickLaunchApps(); }
  std::vector<VirtualQuickApp> otherRunningGUIApps() override { return m_->otherRunningGUIApps(); }

 private:
  KelvaneVirtualDisplayManager::Ptr m_;
  bool supported_;
};

}  // namespace

std::unique_ptr<VirtualDisplayControl> KelvaneVirtualDisplayManager::control() {
  return std::make_unique<ManagerControl>(shared_from_this(), isSupported(env_.runtime));
}

}  // namespace kelvane
