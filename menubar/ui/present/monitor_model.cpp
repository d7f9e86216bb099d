#include "menubar/ui/present/monitor_model.h"

#include "menubar/core/host_name.h"

namespace kelvane {

MonitorModel::MonitorModel(MonitorModelPlatform p)
    : loop_(p.account.loop), self_(std::make_shared<MonitorModel*>(this)) {
  hostName_ = p.account.hostName ? p.account.hostName : [] { return localHostName(); };
  if (!p.supervisor.loop) p.supervisor.loop = loop_;
  if (!p.supervisor.scheduler) p.supervisor.scheduler = p.monitor.scheduler;
  if (!p.diagnostics.loop) p.diagnostics.loop = loop_;
  if (!p.operations.loop) p.operations.loop = loop_;
  if (!p.account.closeWorkspaces)
    p.account.closeWorkspaces = [this] {
      if (operations_) operations_->closeWorkspaces();
    };
  monitor_ = std::make_unique<Monitor>(p.resources, std::move(p.monitor));
  account_ = std::make_unique<Account>(*monitor_, std::move(p.account));
  // The diagnostics' access check is the model's; the supervision keeps it.
  diagnostics_ = std::make_unique<Diagnostics>(*monitor_, *account_, std::move(p.diagnostics));
  operations_ = std::make_unique<Operations>(*monitor_, *account_, std::move(p.operations));
  supervisor_ = std::make_unique<Supervisor>(*monitor_, *account_, std::move(p.supervisor));
  monitor_->willChange = [this](std::string_view) { changeComing(); };
  pull();
}

MonitorModel::~MonitorModel() {
  *self_ = nullptr;
  monitor_->willChange = nullptr;
  changed = nullptr;
  supervisor_.reset();
  operations_.reset();
  diagnostics_.reset();
  account_.reset();
}

// The core tells of a change before it writes it: the copy waits for the next turn of the
// main loop, once for any number of changes.
void MonitorModel::changeComing() {
  if (syncQueued_ || !loop_) return;
  syncQueued_ = true;
  std::weak_ptr<MonitorModel*> weak = self_;
  loop_->post([weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->syncQueued_ = false;
    (*self)->sync();
  });
}

void MonitorModel::push() {
  Monitor& m = *monitor_;
  Account& a = *account_;
  const ModelState& s = state;
  const ModelState& was = pulled_;
  if (s.signup != was.signup) a.signup = s.signup;
  if (s.address != was.address) a.address = s.address;
  if (s.username != was.username) a.username = s.username;
  if (s.password != was.password) a.password = s.password;
  if (s.deviceName != was.deviceName) a.deviceName = s.deviceName;
  if (s.error != was.error) m.error = s.error;
  if (s.selectedTab != was.selectedTab) m.selectedTab = s.selectedTab;
  if (s.appearance != was.appearance) m.appearance = s.appearance;
  if (!(s.selection == was.selection)) m.selection = s.selection;
  if (s.choosing != was.choosing) m.choosing = s.choosing;
  if (!(s.choices == was.choices)) m.choices = s.choices;
  if (s.workspaceName != was.workspaceName) m.workspaceName = s.workspaceName;
  if (!s.cropping && was.cropping) m.cropping.reset();
  if (s.virtualDisplayAutoTeardownOnDisconnect != was.virtualDisplayAutoTeardownOnDisconnect)
    m.virtualDisplayAutoTeardownOnDisconnect = s.virtualDisplayAutoTeardownOnDisconnect;
}

void MonitorModel::pull() {
  const Monitor& m = *monitor_;
  const Account& a = *account_;
  ModelState s;
  s.account = a.account;
  if (a.pairing) s.pairing = PairingInfo{a.pairing->Device};
  s.accessibilityReady = m.accessibilityReady;
  s.running = m.running;
  s.online = m.online;
  s.privacyPaused = m.privacyPaused;
  s.menuBarSymbol = m.menuBarIcon.symbol;
  s.signatureConflict = m.signatureConflict;
  if (m.doctor.relayHealth) s.relayHealthOK = m.doctor.relayHealth->ok;
  s.error = m.error;
  s.busy = a.busy;
  s.selection = m.selection;
  s.sessionScope = m.sessionScope;
  s.selectedTab = m.selectedTab;
  s.browsingWorkspaces = m.browsingWorkspaces;
  s.workspaces = m.workspaces;
  s.workspaceName = m.workspaceName;
  s.appearance = m.appearance;
  s.deviceName = a.deviceName;
  // The replace alert is the views' own: the core has no such member.
  s.replacing = state.replacing;
  s.choosing = m.choosing;
  s.choices = m.choices;
  s.cropping = m.cropping;
  s.signup = a.signup;
  s.address = a.address;
  s.username = a.username;
  s.password = a.password;
  s.remembered = a.remembered;
  s.reconnect = a.reconnect;
  s.repairDevice = a.repairDevice;
  s.requestedAccess = m.requestedAccess;
  s.keepAwakeEnabled = m.keepAwakeEnabled;
  s.tunnelCount = a.tunnels.size();
  s.hostName = hostName_();
  s.virtualDisplayActive = m.virtualDisplayActive;
  s.virtualDisplayGraceRemaining = m.virtualDisplayGraceRemaining;
  s.home = m.home;
  s.resources = m.resources;
  for (Source src : kAllSources) {
    auto shown = m.sourcePresentation(src);
    s.sourceTones[src] = shown.tone;
    s.sourceBadges[src] = std::move(shown.badgeText);
  }
  s.loginItemStatus = m.loginItemStatus;
  s.doctor = m.doctor;
  s.virtualDisplaySupported = m.virtualDisplaySupported;
  s.virtualDisplayBusy = m.virtualDisplayBusy;
  s.virtualDisplayPreset = m.virtualDisplayPreset;
  s.virtualDisplayAutoTeardownOnDisconnect = m.virtualDisplayAutoTeardownOnDisconnect;
  s.virtualWindows = m.virtualWindows;
  s.virtualQuickApps = m.virtualQuickApps;
  s.virtualOtherApps = m.virtualOtherApps;
  s.virtualDisplayNotice = m.virtualDisplayNotice;
  s.virtualDisplayNoticeIsError = m.virtualDisplayNoticeIsError;
  s.doctorRunning = m.doctorRunning;
  s.tunnels = a.tunnels;
  s.auditEvents = m.auditEvents;
  state = s;
  pulled_ = std::move(s);
}

void MonitorModel::sync() {
  push();
  pull();
  publish();
}

template <class F>
void MonitorModel::forward(F&& op) {
  push();
  pull();
  op();
  sync();
}

void MonitorModel::chooseWindow() { forward([&] { operations_->chooseWindow(); }); }
void MonitorModel::chooseRegion() { forward([&] { operations_->chooseRegion(); }); }
void MonitorModel::folder(bool shareFiles) { forward([&] { account_->folder(shareFiles); }); }
void MonitorModel::authenticate() { forward([&] { account_->authenticate(); }); }
void MonitorModel::restore(bool retry) { forward([&] { account_->restore(retry); }); }
void MonitorModel::forgetLogin() { forward([&] { account_->forgetLogin(); }); }
void MonitorModel::logout() { forward([&] { account_->logout(); }); }
void MonitorModel::pair(bool replace) { forward([&] { account_->pair(replace); }); }
void MonitorModel::forget() { forward([&] { account_->forget(); }); }
void MonitorModel::requestAccess() { forward([&] { diagnostics_->requestAccess(); }); }
void MonitorModel::showAccessSettings() { forward([&] { diagnostics_->showAccessSettings(); }); }
// The core has nothing that shows the application in a file manager.
void MonitorModel::revealApplication() {}
void MonitorModel::checkAccess() {
  forward([&] {
    if (monitor_->checkAccess) monitor_->checkAccess();
  });
}
void MonitorModel::refreshLoginItemStatus() { forward([&] { monitor_->refreshLoginItemStatus(); }); }
void MonitorModel::setWindowVisible(bool visible) { forward([&] { monitor_->setWindowVisible(visible); }); }
void MonitorModel::shutdownForExit() { forward([&] { supervisor_->shutdownForExit(); }); }
void MonitorModel::setPrivacyPaused(bool paused) { forward([&] { monitor_->setPrivacyPaused(paused); }); }
void MonitorModel::setKeepAwake(bool on) { forward([&] { monitor_->setKeepAwake(on); }); }
void MonitorModel::closeWorkspaces() { forward([&] { operations_->closeWorkspaces(); }); }
void MonitorModel::browseWorkspaces() { forward([&] { operations_->browseWorkspaces(); }); }
void MonitorModel::saveWorkspace() { forward([&] { operations_->saveWorkspace(); }); }
void MonitorModel::applyWorkspace(const std::string& id) { forward([&] { operations_->applyWorkspace(id); }); }
void MonitorModel::removeWorkspace(const std::string& id) { forward([&] { operations_->removeWorkspace(id); }); }
void MonitorModel::prepare(bool independentOnly) { forward([&] { supervisor_->prepare(independentOnly); }); }
void MonitorModel::stop() { forward([&] { supervisor_->stop(); }); }
void MonitorModel::activateApp(Source s) { forward([&] { monitor_->activateApp(s); }); }
void MonitorModel::refreshPopoverSnapshot() { forward([&] { monitor_->refreshPopoverSnapshot(); }); }
void MonitorModel::rescanNow() { forward([&] { monitor_->rescanNow(); }); }
void MonitorModel::setLaunchAtLogin(bool on) { forward([&] { monitor_->setLaunchAtLogin(on); }); }
void MonitorModel::runDoctorCheck() { forward([&] { diagnostics_->runDoctorCheck(); }); }
void MonitorModel::setVirtualDisplayEnabled(bool on) { forward([&] { monitor_->setVirtualDisplayEnabled(on); }); }
void MonitorModel::setVirtualDisplayPreset(VirtualDisplayPreset preset) {
  forward([&] { monitor_->setVirtualDisplayPreset(preset); });
}
void MonitorModel::cancelVirtualDisplayGraceCountdown() {
  forward([&] { monitor_->cancelVirtualDisplayGraceCountdown(); });
}
void MonitorModel::openDedicatedVirtualWindow(const std::string& bundleID, const std::string& appName,
                                              std::optional<Source> source) {
  forward([&] { monitor_->openDedicatedVirtualWindow(bundleID, appName, source); });
}
void MonitorModel::moveAppToVirtualDisplay(const std::string& bundleID, const std::string& appName) {
  forward([&] { monitor_->moveAppToVirtualDisplay(bundleID, appName); });
}
void MonitorModel::restoreAppFromVirtualDisplay(const std::string& bundleID, const std::string& appName) {
  forward([&] { monitor_->restoreAppFromVirtualDisplay(bundleID, appName); });
}
void MonitorModel::restoreAllVirtualWindows() { forward([&] { monitor_->restoreAllVirtualWindows(); }); }
void MonitorModel::requestAccessForDoctor() { forward([&] { diagnostics_->requestAccessForDoctor(); }); }
void MonitorModel::copyDiagnosticReport() { forward([&] { diagnostics_->copyDiagnosticReport(); }); }
void MonitorModel::mintAndCopyTunnel(int64_t port) { forward([&] { operations_->mintAndCopyTunnel(port); }); }
void MonitorModel::closeTunnel(const std::string& ticket) { forward([&] { operations_->closeTunnel(ticket); }); }
void MonitorModel::closeAllTunnels() { forward([&] { operations_->closeAllTunnels(); }); }
void MonitorModel::clearAuditEvents() { forward([&] { supervisor_->clearAuditEvents(); }); }

}  // namespace kelvane
