#pragma once
// The apps page (one card per source, the more-tools group with the share bars) and the
// workspace panel (the save card, the presets, the removal alert), and their controls.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "menubar/ui/present/presenters.h"

namespace kelvane {

inline constexpr std::array<Source, 7> kPrimarySources = {Source::codex, Source::gravity, Source::claude, Source::grok,
                                                          Source::workbuddy, Source::dot, Source::term};
inline constexpr std::array<Source, 8> kSecondarySources = {Source::feishu, Source::wechat, Source::slack,
                                                            Source::boss, Source::files, Source::browser,
                                                            Source::ccswitch, Source::clash};

// The pickers' options: a label and the bundle identifier written into the selection.
struct PickerOption {
  std::string_view label, value;
};
inline constexpr std::array<PickerOption, 2> kBrowserOptions = {{{"Chrome", kChromeBundle}, {"Safari", kSafariBundle}}};
inline constexpr std::array<PickerOption, 2> kAppVariantOptions = {{{"Ravlet", kRavletBundle}, {"Quorl", kQuorlBundle}}};

// In the running session's scope while sharing, else in the selection.
bool cardEnabled(const ModelState& m, Source s);
// Only while not running and enabled: files, browser, grok, and codex with Accessibility.
bool hasOptions(const ModelState& m, Source s);

// One card of the apps page.
struct AppCard {
  std::string name;
  bool enabled = false;
  bool hasOptions = false;
  std::optional<StatusText> status;  // none: the line is left out
  bool switchShown = false;          // else the status dot
  bool switchOn = false;
  CraftTone dotTone = CraftTone::muted;
  bool dotLit = false;  // the tone's colour; else hairline
  std::string folderTitle;  // files: the folder's last component or "选择目录…"
  bool calibrate = false;   // codex: "校准模型菜单"
};
AppCard calmAppCard(const ModelState& m, Source s);

// The more-tools group: expanded, or holding an enabled source.
bool moreToolsShown(const ModelState& m, const ViewState& v);
std::string appsSubtitle(const ModelState& m);
bool presetsButtonShown(const ModelState& m);

// The workspace panel.
bool saveCardShown(const ModelState& m);
bool saveWorkspaceEnabled(const ModelState& m);
bool applyWorkspaceEnabled(const ModelState& m);
// The display names of a preset's sources, joined with " · ".
std::string workspaceSourcesText(const LocalWorkspace& w);
std::string removeWorkspaceMessage(const LocalWorkspace& w);

base::json::Object presentAppsPage(const ModelState& m, const ViewState& v, const DesktopPalette& p);
base::json::Object presentWorkspacePanel(const ModelState& m, const ViewState& v);

// Runs a control of the two pages ("apps.…", "workspaces.…", "alert.workspace.…"); false
// when the control is not theirs.
bool actAppsPage(ViewModel& model, ViewState& view, std::string_view control, const base::json::Value& arg);

}  // namespace kelvane
