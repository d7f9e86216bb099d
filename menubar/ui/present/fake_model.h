#pragma once
// A model for the views without relay, agent or system: its state comes from a JSON fixture
// and every operation is logged; the few effects the views rely on are played out.
//   {"account": "…", "pairing": {"device": "…"}, "accessibilityReady": true, "running": false,
//    "online": false, "privacyPaused": false, "signatureConflict": false, "relayHealthOK": false,
//    "error": "…", "busy": false, "selectedTab": "我的电脑", "browsingWorkspaces": false,
//    "appearance": "Tokyo Night", "deviceName": "…", "replacing": false, "signup": false,
//    "address": "…", "username": "…", "password": "…", "remembered": false, "reconnect": false,
//    "repairDevice": "…", "requestedAccess": false, "keepAwakeEnabled": false, "tunnels": 0,
//    "hostName": "…", "selection": {"enabled": ["Codex", …], "fileDirectory": "…",
//    "projectMode": false, "window": {"bundle", "id", "title", "crop"}, "pictureOnly": false},
//    "sessionScope": {… as selection}, "sourceTones": {"Codex": "good", …},
//    "choices": [grant, …], "onScreen": [grant, …], "snapshot": [1500, 1000],
//    "cropping": {"grant": grant, "width": 1200, "height": 800, "pixels": [1500, 1000]},
//    "folderAnswer": "/path", "settingsSection": "通用", "loginItemStatus": "enabled",
//    "virtualDisplaySupported": true, "virtualDisplayBusy": false,
//    "virtualDisplayPreset": "桌面紧凑 (1440×900 HiDPI)", "virtualDisplayAutoTeardownOnDisconnect": true,
//    "virtualWindows": [{"bundleID", "appName", "windowID", "title"}, …],
//    "virtualQuickApps": [{"id", "name", "icon", "source", "running"}, …], "virtualOtherApps": […],
//    "virtualDisplayNotice": "…", "virtualDisplayNoticeIsError": false,
//    "doctor": {"accessibilityOK", "signatureConflict", "screenCaptureOK", "relayHealth": {"ok", "rttMs"},
//               "checkedAt": "2026-01-01T08:00:00Z"}, "doctorRunning": false,
//    "tunnels": [{"ticket", "device", "port"}, …] (or a count),
//    "auditEvents": [{"id", "time": "2026-01-01T08:00:00Z", "app", "action", "outcome"}, …],
//    "loginItemAnswer": "requiresApproval", "virtualDisplayAnswer": "…", "doctorAnswer": {… as doctor},
//    "promptAnswer": false, "windowSize": [920, 900], "sourceBadges": {"Codex": "窗口已发现", …},
//    "workspaceName": "…", "workspaces": [preset, …], "storedWorkspaces": [preset, …],
//    "workspacesError": "…", "showMoreTools": false, "deleting": "<preset id>"}
//   preset: {"id", "name", "sources": ["Codex", …], "files": "/path", "terminal": "/path",
//            "project": false, "browser": "…", "grok": "…"}
// onScreen, snapshot, folderAnswer, settingsSection, loginItemAnswer (what turning launch at
// login on gives; enabled when absent), virtualDisplayAnswer (the error a start fails with),
// doctorAnswer, promptAnswer, storedWorkspaces, workspacesError and the window's state
// (settingsSection, showMoreTools, deleting, windowSize: what kelvane-shot renders the window at)
// are read by load/parseInto only. The virtual display is supported unless the fixture says not.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "menubar/ui/present/model.h"

namespace kelvane {

class FakeModel : public ViewModel {
 public:
  static base::Result<ModelState> parse(std::string_view json);
  static base::Result<ModelState> load(const std::string& path);
  // The state and the answers of the window list, the snapshot and the folder panel.
  base::Result<> loadInto(const std::string& path);
  base::Result<> parseInto(std::string_view json);
  // A synthetic window picture of these pixels: a title bar, a sidebar and rows.
  static RgbaImage syntheticSnapshot(int width, int height);

  // Every call, as "name" or "name(argument)".
  std::vector<std::string> calls;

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

  // What the window list, the snapshot and the folder panel give.
  std::vector<WindowGrant> onScreen;
  PixelSize snapshotSize{1500, 1000};
  std::optional<std::string> folderAnswer;
  // The settings section the window opens on (the window's own state, not the model's).
  std::optional<SettingsSection> settingsSection;
  // The window's size for pictures of the fixture ("windowSize": [w, h]).
  std::optional<PixelSize> windowSize;
  LoginItemStatus::Kind loginItemAnswer = LoginItemStatus::enabled;
  std::optional<std::string> virtualDisplayAnswer;
  // What a doctor check finds when it finishes; without one the check keeps running.
  std::optional<DoctorSnapshot> doctorAnswer;
  // The Accessibility prompt's answer.
  bool promptAnswer = false;
  // What the model put on the clipboard last.
  std::string pasteboard;
  // The account's stored presets, and the error reading them gives (when not empty).
  std::vector<LocalWorkspace> storedWorkspaces;
  std::string workspacesError;
  // The apps page's expander and the preset awaiting removal.
  bool showMoreTools = false;
  std::optional<LocalWorkspace> deleting;

 private:
  void log(std::string call);
  // The tray symbol of the pause, running and online flags, as the real model derives it.
  void syncMenuBarSymbol();
  void vdNotice(std::string text, bool isError);
  uint32_t nextWindow_ = 4101;
  bool shutDown_ = false;
  int minted_ = 0;
};

inline constexpr int64_t kFakeDoctorTime = 1767225600000;  // what a check run by the fake records
inline constexpr uint32_t kFakeDisplayID = 3;
inline constexpr std::string_view kSignupPasswordTooShort = "注册密码至少 10 个字符";
inline constexpr std::string_view kBadWorkspaceName = "请输入 1 到 48 个字符的工作区名称";
inline constexpr std::string_view kNoWindowPresets = "工作区不能保存单窗口或裁切授权，请先移除窗口选择";
inline constexpr std::string_view kPresetNeedsFolders = "请先补充所选来源的目录";
inline constexpr std::string_view kBadDeviceName = "设备名可用 1–24 个汉字、字母、数字或短横线，开头不能是短横线";

}  // namespace kelvane
