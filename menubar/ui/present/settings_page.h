#pragma once
// The settings page: its section pills, the page's appear rule, and the general section with
// the switches, the theme and the virtual display card.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "menubar/ui/present/presenters.h"

namespace kelvane {

inline constexpr std::array<SettingsSection, 4> kAllSettingsSections = {
    SettingsSection::general, SettingsSection::access, SettingsSection::preview, SettingsSection::account};

struct SettingsPill {
  SettingsSection section = SettingsSection::general;
  std::string title;
  bool current = false;
  friend bool operator==(const SettingsPill&, const SettingsPill&) = default;
};
// One pill per section, in order; the window's section is the current one.
std::vector<SettingsPill> settingsPills(const ViewState& v);

// The page appeared: a first doctor check when it opens on the access section.
bool settingsAppearRunsDoctor(const ModelState& m, const ViewState& v);

// The status element of the virtual display header.
enum class DisplayStatusKind { countdown, preset, unsupported, none };
struct DisplayStatus {
  DisplayStatusKind kind = DisplayStatusKind::none;
  StatusText pill;              // absent for none
  bool keepOpenShown = false;   // "保持开启", with the countdown only
  friend bool operator==(const DisplayStatus&, const DisplayStatus&) = default;
};
DisplayStatus virtualDisplayStatus(const ModelState& m);

// What a featured or other app offers: a new window always, then move or restore.
struct VirtualAppActions {
  bool newWindow = true, move = false, restore = false;
  friend bool operator==(const VirtualAppActions&, const VirtualAppActions&) = default;
};
VirtualAppActions virtualAppActions(const VirtualQuickApp& app, bool has);
enum class VirtualAppAction { newWindow, move, restore };
std::string_view tileTitle(VirtualAppAction a);  // "新建", "移入", "归位"
std::string_view menuTitle(VirtualAppAction a);  // "新建独立窗口", "移入当前窗口", "归位到主屏"
std::string_view actionId(VirtualAppAction a);   // "new", "move", "restore"

struct QuickAppTile {
  std::string id, name, icon;
  Role iconRole = Role::muted;
  StatusText state;  // "已在副屏" good, "运行中" or "未启动" muted
  VirtualAppActions actions;
  friend bool operator==(const QuickAppTile&, const QuickAppTile&) = default;
};
QuickAppTile quickAppTile(const ModelState& m, const VirtualQuickApp& app);

// The virtual display card: which parts show and which controls are usable.
struct VirtualDisplayCard {
  DisplayStatus status;
  bool switchOn = false;
  bool switchEnabled = true;    // and the preset buttons
  bool actionsEnabled = true;   // "保持开启", "其他应用", "全部归位", the tile buttons
  bool managedShown = false;    // the count row, the menu and "全部归位"
  std::string managedCount;     // "已托管 n 个窗口"
  bool otherAppsShown = false;
  bool gridShown = false;
  bool noticeShown = false;
  CraftTone noticeTone = CraftTone::muted;
};
VirtualDisplayCard virtualDisplayCard(const ModelState& m);

base::json::Object settingsTree(const ModelState& m, const ViewState& v, const DesktopPalette& p);

// Runs a "settings.…" control; false when the name is not one of them.
bool actSettings(ViewModel& model, ViewState& view, std::string_view control, const base::json::Value& arg);

}  // namespace kelvane
