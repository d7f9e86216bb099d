#pragma once
// The access section of the settings page: the permission and relay checks from the last
// doctor snapshot, their buttons, the diagnostic copy and showing the application's folder.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "menubar/ui/present/presenters.h"

namespace kelvane {

enum class AccessAction { requestAccess, openAccessibilitySettings, openScreenCaptureSettings, runDoctorCheck };

struct AccessRow {
  std::string id;  // "accessibility", "screenCapture", "server"
  std::string title, status;
  CraftTone tone = CraftTone::muted;
  std::string button;
  AccessAction action = AccessAction::runDoctorCheck;
  bool buttonEnabled = true;
  friend bool operator==(const AccessRow&, const AccessRow&) = default;
};

// The three check rows, from the snapshot and whether a check runs.
std::vector<AccessRow> accessRows(const DoctorSnapshot& doctor, bool doctorRunning);
std::string accessCopyTitle(const ViewState& v);
// Opening the section starts a check when none has finished yet.
bool accessAppearRunsCheck(const ModelState& m);

// This desktop has no privacy panes: the settings links open our help page at the part
// about the anchor's permission.
inline constexpr std::string_view kAccessHelpPage = "help/access.html";
std::string systemSettingsURL(std::string_view anchor, const std::string& resources);
// The application bundle the resources folder belongs to (<bundle>/Contents/Resources).
std::string applicationBundlePath(const std::string& resources);

// A status pill's tree {text, tone, fg, bg, outline}.
base::json::Object statusPillTree(std::string text, CraftTone tone, const DesktopPalette& p);
base::json::Object accessTree(const ModelState& m, const ViewState& v, const DesktopPalette& p);
// Runs an "access.*" control; false when the control is not one of them.
bool actAccess(ViewModel& model, ViewState& view, std::string_view control, const base::json::Value& arg);

}  // namespace kelvane
