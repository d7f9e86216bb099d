#pragma once
// The views' model over the real one: the core's Monitor with its account flows, supervision,
// diagnostics and operations. Its state is copied from them after every change they publish
// (on the next turn of the main loop) and after every operation; what the views wrote into
// the state goes back to them first. Everything runs on the main loop.
#include <memory>
#include <string>
#include <string_view>

#include "menubar/core/account.h"
#include "menubar/core/doctor.h"
#include "menubar/core/monitor.h"
#include "menubar/core/operations.h"
#include "menubar/core/supervisor.h"
#include "menubar/ui/present/model.h"

namespace kelvane {

struct MonitorModelPlatform {
  std::string resources;
  // The work loop is the account's; the others take it when theirs is not given, and the
  // supervision takes the model's scheduler likewise.
  MonitorPlatform monitor;
  AccountPlatform account;
  SupervisorPlatform supervisor;
  DiagnosticsPlatform diagnostics;
  OperationsPlatform operations;
};

class MonitorModel final : public ViewModel {
 public:
  explicit MonitorModel(MonitorModelPlatform platform);
  ~MonitorModel() override;
  MonitorModel(const MonitorModel&) = delete;
  MonitorModel& operator=(const MonitorModel&) = delete;

  Monitor& monitor() { return *monitor_; }
  Account& account() { return *account_; }
  Supervisor& supervisor() { return *supervisor_; }
  Diagnostics& diagnostics() { return *diagnostics_; }
  Operations& operations() { return *operations_; }

  // The views' writes handed to the core, then the core's state copied into state and published.
  void sync();
  void edited() override { sync(); }

  void authenticate() override;
  void restore(bool retry) override;
  void forgetLogin() override;
  void logout() override;
  void pair(bool replace) override;
  void forget() override;
  void requestAccess() override;
  void showAccessSettings() override;
  void revealApplication() override;
  void checkAccess() override;
  void refreshLoginItemStatus() override;
  void setWindowVisible(bool visible) override;
  void shutdownForExit() override;
  void setPrivacyPaused(bool paused) override;
  void setKeepAwake(bool on) override;
  void closeWorkspaces() override;
  void browseWorkspaces() override;
  void saveWorkspace() override;
  void applyWorkspace(const std::string& id) override;
  void removeWorkspace(const std::string& id) override;
  void prepare(bool independentOnly) override;
  void stop() override;
  void activateApp(Source s) override;
  void refreshPopoverSnapshot() override;
  void rescanNow() override;
  void chooseWindow() override;
  void chooseRegion() override;
  void folder(bool shareFiles) override;
  void setLaunchAtLogin(bool on) override;
  void runDoctorCheck() override;
  void setVirtualDisplayEnabled(bool on) override;
  void setVirtualDisplayPreset(VirtualDisplayPreset preset) override;
  void cancelVirtualDisplayGraceCountdown() override;
  void openDedicatedVirtualWindow(const std::string& bundleID, const std::string& appName,
                                  std::optional<Source> source) override;
  void moveAppToVirtualDisplay(const std::string& bundleID, const std::string& appName) override;
  void restoreAppFromVirtualDisplay(const std::string& bundleID, const std::string& appName) override;
  void restoreAllVirtualWindows() override;
  void requestAccessForDoctor() override;
  void copyDiagnosticReport() override;
  void mintAndCopyTunnel(int64_t port) override;
  void closeTunnel(const std::string& ticket) override;
  void closeAllTunnels() override;
  void clearAuditEvents() override;

 private:
  // Writes of the views (state against what was last copied) into the core.
  void push();
  void pull();
  // Runs op on the core with the views' writes handed over first, then syncs.
  template <class F>
  void forward(F&& op);
  void changeComing();

  WorkLoop* loop_;
  std::function<std::string()> hostName_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<Account> account_;
  std::unique_ptr<Diagnostics> diagnostics_;
  std::unique_ptr<Operations> operations_;
  std::unique_ptr<Supervisor> supervisor_;
  ModelState pulled_;
  bool syncQueued_ = false;
  std::shared_ptr<MonitorModel*> self_;
};

}  // namespace kelvane
