#pragma once
// What the views see of the model: its published state and the operations they call. The
// real model and the fake one (fixtures in JSON, every call logged) both stand behind it.
#include <optional>
#include <string>
#include <vector>

#include "menubar/core/monitor.h"
#include "menubar/core/window_choice.h"
#include "menubar/ui/present/design.h"

namespace kelvane {

std::string_view rawValue(MissionTab t);
std::optional<MissionTab> missionTabFromRaw(std::string_view raw);
std::string_view icon(MissionTab t);
std::string_view tabId(MissionTab t);  // "overview", "apps", "settings"

enum class SettingsSection { general, access, preview, account };
std::string_view rawValue(SettingsSection s);
std::optional<SettingsSection> settingsSectionFromRaw(std::string_view raw);

struct PairingInfo {
  std::string device;
  friend bool operator==(const PairingInfo&, const PairingInfo&) = default;
};

// The published members the views read.
struct ModelState {
  std::string account;
  std::optional<PairingInfo> pairing;
  bool accessibilityReady = false;
  bool running = false;
  bool online = false;
  bool privacyPaused = false;
  std::string menuBarSymbol{kIdleSymbol};  // the tray icon's
  bool signatureConflict = false;
  std::optional<bool> relayHealthOK;  // doctor.relayHealth: absent until the first ping
  std::string error;
  bool busy = false;
  Selection selection;
  std::optional<Selection> sessionScope;
  MissionTab selectedTab = MissionTab::overview;
  bool browsingWorkspaces = false;
  std::vector<LocalWorkspace> workspaces;  // the open panel's presets, newest first
  std::string workspaceName;               // the panel's name field
  DesktopAppearance appearance = DesktopAppearance::system;
  std::string deviceName;
  bool replacing = false;
  bool choosing = false;
  std::vector<WindowGrant> choices;
  std::optional<CropSource> cropping;  // the snapshot the crop sheet shows
  bool signup = false;
  std::string address;
  std::string username;
  std::string password;
  bool remembered = false;
  bool reconnect = false;
  std::optional<std::string> repairDevice;
  bool requestedAccess = false;
  bool keepAwakeEnabled = false;
  size_t tunnelCount = 0;
  std::string hostName;  // the machine's name, for displayDeviceName
  bool virtualDisplayActive = false;
  std::optional<int> virtualDisplayGraceRemaining;  // seconds
  std::optional<std::string> home;  // the account's agent home
  std::string resources;            // the application's resources folder
  // The tone of each source's badge (sourcePresentation(_:).tone); muted when absent.
  std::map<Source, CraftTone> sourceTones;
  // The settings page: launch at login, the self-test and the virtual display.
  LoginItemStatus loginItemStatus;
  DoctorSnapshot doctor;
  bool virtualDisplaySupported = false;
  bool virtualDisplayBusy = false;
  VirtualDisplayPreset virtualDisplayPreset = kDefaultPreset;
  bool virtualDisplayAutoTeardownOnDisconnect = true;
  std::vector<VirtualWindowRecord> virtualWindows;
  std::vector<VirtualQuickApp> virtualQuickApps;
  std::vector<VirtualQuickApp> virtualOtherApps;
  std::optional<std::string> virtualDisplayNotice;
  bool virtualDisplayNoticeIsError = false;
  // The settings' access and preview sections.
  bool doctorRunning = false;
  std::vector<TunnelTicket> tunnels;   // by port ascending
  std::vector<AuditEntry> auditEvents;  // newest first
  // The text of each source's badge (sourcePresentation(_:).badgeText); empty when absent.
  std::map<Source, std::string> sourceBadges;

  const Selection& shownScope() const { return sessionScope ? *sessionScope : selection; }
  SourceSet waiting() const { return accessibilityReady ? SourceSet() : selection.accessibilitySources(); }
  std::string displayDeviceName() const;
  // The display is on and one of its managed windows belongs to the app.
  bool hasVirtualWindow(const std::string& bundleID) const {
    if (!virtualDisplayActive) return false;
    for (const auto& w : virtualWindows)
      if (w.bundleID == bundleID) return true;
    return false;
  }
  CraftTone sourceTone(Source s) const {
    auto it = sourceTones.find(s);
    return it == sourceTones.end() ? CraftTone::muted : it->second;
  }
  std::string sourceBadge(Source s) const {
    auto it = sourceBadges.find(s);
    return it == sourceBadges.end() ? std::string() : it->second;
  }
};

// The operations the views call.
class ModelOps {
 public:
  virtual ~ModelOps() = default;
  virtual void authenticate() = 0;
  virtual void restore(bool retry) = 0;
  virtual void forgetLogin() = 0;
  virtual void logout() = 0;
  virtual void pair(bool replace) = 0;
  virtual void forget() = 0;
  virtual void requestAccess() = 0;
  virtual void showAccessSettings() = 0;
  virtual void revealApplication() = 0;
  virtual void checkAccess() = 0;
  virtual void refreshLoginItemStatus() = 0;
  virtual void setWindowVisible(bool visible) = 0;
  virtual void shutdownForExit() = 0;
  virtual void setPrivacyPaused(bool paused) = 0;
  virtual void setKeepAwake(bool on) = 0;
  virtual void closeWorkspaces() = 0;
  // The workspace presets: open the panel, save the selection under workspaceName, apply
  // and remove a preset by its id.
  virtual void browseWorkspaces() = 0;
  virtual void saveWorkspace() = 0;
  virtual void applyWorkspace(const std::string& id) = 0;
  virtual void removeWorkspace(const std::string& id) = 0;
  virtual void prepare(bool independentOnly) = 0;
  virtual void stop() = 0;
  virtual void activateApp(Source s) = 0;
  virtual void refreshPopoverSnapshot() = 0;
  virtual void rescanNow() = 0;
  // Lists the shareable windows into choices and sets choosing, or reports an error.
  virtual void chooseWindow() = 0;
  // Snapshots the chosen window into cropping, or reports an error.
  virtual void chooseRegion() = 0;
  // The folder panel: the files folder (shareFiles) or the terminal's.
  virtual void folder(bool shareFiles) = 0;
  // The settings page.
  virtual void setLaunchAtLogin(bool on) = 0;
  virtual void runDoctorCheck() = 0;
  virtual void setVirtualDisplayEnabled(bool on) = 0;
  virtual void setVirtualDisplayPreset(VirtualDisplayPreset preset) = 0;
  virtual void cancelVirtualDisplayGraceCountdown() = 0;
  virtual void openDedicatedVirtualWindow(const std::string& bundleID, const std::string& appName,
                                          std::optional<Source> source) = 0;
  virtual void moveAppToVirtualDisplay(const std::string& bundleID, const std::string& appName) = 0;
  virtual void restoreAppFromVirtualDisplay(const std::string& bundleID, const std::string& appName) = 0;
  virtual void restoreAllVirtualWindows() = 0;
  // The access section: the prompt with a doctor check after it, the check, the summary copy.
  virtual void requestAccessForDoctor() = 0;
  virtual void copyDiagnosticReport() = 0;
  // The preview section: preview tunnels and the audit log.
  virtual void mintAndCopyTunnel(int64_t port) = 0;
  virtual void closeTunnel(const std::string& ticket) = 0;
  virtual void closeAllTunnels() = 0;
  virtual void clearAuditEvents() = 0;
};

// The model the views run on: state they read and write, operations they call.
class ViewModel : public ModelOps {
 public:
  ModelState state;
  // Run after every change the model publishes.
  std::function<void()> changed;
  // The views wrote into state; the real model hands the writes on before publishing.
  virtual void edited() { publish(); }
 protected:
  void publish() {
    if (changed) changed();
  }
};

}  // namespace kelvane
