/*
 * Derives what the settings page shows from model and window state, writes it into a tree with
 * colours resolved from the palette, and runs the page's controls. Small value builders for the
 * pills, the display status, the card and the app tiles come first, and the tree only formats
 * their results. actSettings builds the same card and app actions again before it acts, so a press
 * that arrives after the state has moved on is checked against the current state, not the drawn
 * one.
 */
#include "menubar/ui/present/settings_page.h"

#include <algorithm>

namespace kelvane {

namespace json = base::json;

std::vector<SettingsPill> settingsPills(const ViewState& v) {
  std::vector<SettingsPill> out;
  // The raw value serves as the pill's id as well as its title, and the pill control parses it
  // back into a section.
  for (auto s : kAllSettingsSections) out.push_back({s, std::string(rawValue(s)), s == v.settingsSection});
  return out;
}

bool settingsAppearRunsDoctor(const ModelState& m, const ViewState& v) {
  // A check is started only for the access section, and only while no finished check has left a
  // timestamp.
  return v.settingsSection == SettingsSection::access && !m.doctor.checkedAtMs;
}

DisplayStatus virtualDisplayStatus(const ModelState& m) {
  // The order of these tests is the priority: a countdown hides the preset label even while the
  // display is active, and an active display hides the unsupported notice. Presence is tested, not
  // the number, so 0 remaining still shows "0s 后关闭".
  if (m.virtualDisplayGraceRemaining)
    return {DisplayStatusKind::countdown,
            {std::to_string(*m.virtualDisplayGraceRemaining) + "s 后关闭", CraftTone::warn},
            true};
  if (m.virtualDisplayActive)
    return {DisplayStatusKind::preset, {std::string(info(m.virtualDisplayPreset).shortLabel), CraftTone::good}, false};
  if (!m.virtualDisplaySupported) return {DisplayStatusKind::unsupported, {"系统不支持", CraftTone::warn}, false};
  return {};
}

VirtualAppActions virtualAppActions(const VirtualQuickApp& app, bool has) {
  VirtualAppActions a;
  // Move needs a running app with no window on the virtual display and restore needs one that has
  // a window there, so the two are never offered together. An app that is neither running nor
  // present gets neither. The new-window action keeps its default.
  a.move = app.running && !has;
  a.restore = has;
  return a;
}

// Short titles for the tiles; menuTitle gives the longer ones for the submenu. The return after
// the switch is reached only by a value outside the enum.
std::string_view tileTitle(VirtualAppAction a) {
  switch (a) {
    case VirtualAppAction::newWindow: return "新建";
    case VirtualAppAction::move: return "移入";
    case VirtualAppAction::restore: return "归位";
  }
  return "";
}
std::string_view menuTitle(VirtualAppAction a) {
  switch (a) {
    case VirtualAppAction::newWindow: return "新建独立窗口";
    case VirtualAppAction::move: return "移入当前窗口";
    case VirtualAppAction::restore: return "归位到主屏";
  }
  return "";
}
// These ids go out in the tree and are compared again in actSettings through this same function,
// so both ends stay in step when one is renamed.
std::string_view actionId(VirtualAppAction a) {
  switch (a) {
    case VirtualAppAction::newWindow: return "new";
    case VirtualAppAction::move: return "move";
    case VirtualAppAction::restore: return "restore";
  }
  return "";
}

QuickAppTile quickAppTile(const ModelState& m, const VirtualQuickApp& app) {
  bool has = m.hasVirtualWindow(app.id);
  QuickAppTile t;
  t.id = app.id;
  t.name = app.name;
  t.icon = app.icon;
  // Having a window on the virtual display outranks the running flag, in the icon colour here and
  // in the state text below.
  t.iconRole = has ? Role::good : app.running ? Role::accent : Role::muted;
  t.state = has ? StatusText{"已在副屏", CraftTone::good}
                : StatusText{app.running ? "运行中" : "未启动", CraftTone::muted};
  t.actions = virtualAppActions(app, has);
  return t;
}

VirtualDisplayCard virtualDisplayCard(const ModelState& m) {
  VirtualDisplayCard c;
  c.status = virtualDisplayStatus(m);
  c.switchOn = m.virtualDisplayActive;
  // The switch also needs a supported system, while the other actions only wait for the model to
  // stop being busy.
  c.switchEnabled = !m.virtualDisplayBusy && m.virtualDisplaySupported;
  c.actionsEnabled = !m.virtualDisplayBusy;
  // The count, the tile grid and the other apps depend on an active display; the two lists also
  // have to be non-empty.
  c.managedShown = m.virtualDisplayActive;
  c.managedCount = "已托管 " + std::to_string(m.virtualWindows.size()) + " 个窗口";
  c.otherAppsShown = c.managedShown && !m.virtualOtherApps.empty();
  c.gridShown = c.managedShown && !m.virtualQuickApps.empty();
  // An absent notice and an empty one are both hidden.
  c.noticeShown = m.virtualDisplayNotice && !m.virtualDisplayNotice->empty();
  c.noticeTone = m.virtualDisplayNoticeIsError ? CraftTone::bad : CraftTone::muted;
  return c;
}

// ---- the tree ----

namespace {

std::string settingsColor(const DesktopPalette& p, Role r, double opacity = 1) {
  return p[r].withOpacity(opacity).text();
}

// Yields the same five fields as statusPillTree, with the outline being the text colour at reduced
// opacity.
json::Object settingsToneTree(const StatusText& s, const DesktopPalette& p) {
  return {{"text", s.text},
          {"tone", std::string(toneName(s.tone))},
          {"fg", settingsColor(p, foregroundRole(s.tone))},
          {"bg", settingsColor(p, backgroundRole(s.tone))},
          {"outline", settingsColor(p, foregroundRole(s.tone), pillOutlineOpacity(p))}};
}

json::Array settingsActionList(const VirtualAppActions& a, bool menu) {
  json::Array out;
  auto add = [&](VirtualAppAction x) {
    out.push_back(json::Object{{"action", std::string(actionId(x))},
                               {"title", std::string(menu ? menuTitle(x) : tileTitle(x))}});
  };
  // Only offered actions are listed, always in the order new, move, restore. An action that does
  // not apply is left out rather than shown disabled.
  if (a.newWindow) add(VirtualAppAction::newWindow);
  if (a.move) add(VirtualAppAction::move);
  if (a.restore) add(VirtualAppAction::restore);
  return out;
}

json::Object settingsGeneralTree(const ModelState& m, const DesktopPalette& p) {
  json::Array appearances;
  // index ends as the position of the current appearance in kAllAppearances, so the third entry
  // gives 2. It stays 0 if none matches.
  int index = 0, i = 0;
  for (auto a : kAllAppearances) {
    appearances.push_back(json::String(std::string(rawValue(a))));
    if (a == m.appearance) index = i;
    ++i;
  }
  auto c = virtualDisplayCard(m);
  json::Array presets;
  for (auto pr : kAllPresets) {
    bool selected = pr == m.virtualDisplayPreset;
    presets.push_back(json::Object{{"id", std::string(rawValue(pr))},
                                   {"title", std::string(info(pr).pickerTitle)},
                                   {"selected", selected},
                                   {"fg", settingsColor(p, selected ? Role::accent : Role::muted)},
                                   {"fill", settingsColor(p, selected ? Role::soft : Role::quiet)}});
  }
  // Both lists are filled whatever the card's shown flags say; the flags travel beside them in the
  // tree.
  json::Array tiles, others;
  for (const auto& app : m.virtualQuickApps) {
    auto t = quickAppTile(m, app);
    tiles.push_back(json::Object{{"id", t.id},
                                 {"name", t.name},
                                 {"icon", t.icon},
                                 {"iconColor", settingsColor(p, t.iconRole)},
                                 {"state", t.state.text},
                                 {"stateColor", settingsColor(p, foregroundRole(t.state.tone))},
                                 {"actions", settingsActionList(t.actions, false)}});
  }
  // The other apps get the long menu titles, where the tiles above use the short ones.
  for (const auto& app : m.virtualOtherApps)
    others.push_back(json::Object{{"id", app.id},
                                  {"name", app.name},
                                  {"actions", settingsActionList(virtualAppActions(app, m.hasVirtualWindow(app.id)), true)}});
  std::string kind = c.status.kind == DisplayStatusKind::countdown    ? "countdown"
                     : c.status.kind == DisplayStatusKind::preset      ? "preset"
                     : c.status.kind == DisplayStatusKind::unsupported ? "unsupported"
                                                                       : "none";
  json::Object vd{{"status", kind},
                  {"pill", settingsToneTree(c.status.pill, p)},
                  {"keepOpenShown", c.status.keepOpenShown},
                  {"switchOn", c.switchOn},
                  {"switchEnabled", c.switchEnabled},
                  {"actionsEnabled", c.actionsEnabled},
                  {"presets", presets},
                  {"autoTeardown", m.virtualDisplayAutoTeardownOnDisconnect},
                  {"managedShown", c.managedShown},
                  {"managedCount", c.managedCount},
                  {"otherAppsShown", c.otherAppsShown},
                  {"otherApps", others},
                  {"gridShown", c.gridShown},
                  {"tiles", tiles},
                  {"noticeShown", c.noticeShown},
                  {"notice", m.virtualDisplayNotice.value_or("")},
                  {"noticeColor", settingsColor(p, foregroundRole(c.noticeTone))}};
  // Launch at login is derived from the login item's status, unlike the plain flags beside it.
  return {{"privacyPaused", m.privacyPaused},
          {"keepAwake", m.keepAwakeEnabled},
          {"launchAtLogin", m.loginItemStatus.isOn()},
          {"appearances", appearances},
          {"appearanceIndex", index},
          {"vd", vd}};
}

// Looks through the quick apps first, then the others, so an id in both lists resolves to the
// quick app. The pointer refers into the model's own vector and is good only until that list
// changes; null means neither list has the id.
const VirtualQuickApp* settingsFindApp(const ModelState& m, std::string_view id) {
  for (const auto* list : {&m.virtualQuickApps, &m.virtualOtherApps}) {
    auto it = std::find_if(list->begin(), list->end(), [&](const VirtualQuickApp& a) { return a.id == id; });
    if (it != list->end()) return &*it;
  }
  return nullptr;
}

}  // namespace

json::Object settingsTree(const ModelState& m, const ViewState& v, const DesktopPalette& p) {
  json::Array pills;
  for (const auto& pill : settingsPills(v))
    pills.push_back(json::Object{{"id", pill.title},
                                 {"title", pill.title},
                                 {"current", pill.current},
                                 {"fg", settingsColor(p, pill.current ? Role::onSolid : Role::muted)},
                                 {"fill", settingsColor(p, pill.current ? Role::solid : Role::quiet)}});
  // The general section is built even when another section is selected.
  return {{"section", std::string(rawValue(v.settingsSection))}, {"pills", pills}, {"general", settingsGeneralTree(m, p)}};
}

// ---- controls ----

bool actSettings(ViewModel& model, ViewState& view, std::string_view control, const json::Value& arg) {
  ModelState& m = model.state;
  // An argument of the wrong type becomes an empty string or false. An empty string is then left
  // to the parsers below, while a switch control without a boolean counts as off.
  std::string text = arg.is_string() ? std::string(arg.as_string()) : std::string();
  bool on = arg.is_bool() && arg.as_bool();
  // Taken once, before any control runs, so the checks below see the state as it was when the
  // press arrived.
  auto card = virtualDisplayCard(m);
  if (control == "settings.pill") {
    // Text that names no section changes nothing, yet the control still counts as handled.
    if (auto s = settingsSectionFromRaw(text)) {
      view.settingsSection = *s;
      model.edited();
    }
  } else if (control == "settings.appear") {
    if (settingsAppearRunsDoctor(m, view)) model.runDoctorCheck();
  } else if (control == "settings.privacy") model.setPrivacyPaused(on);
  else if (control == "settings.keepAwake") model.setKeepAwake(on);
  else if (control == "settings.launchAtLogin") model.setLaunchAtLogin(on);
  else if (control == "settings.appearance") {
    if (auto a = appearanceFromRaw(text)) {
      // Fields written directly here are followed by edited(); the controls that call a model
      // operation do not call it themselves.
      m.appearance = *a;
      model.edited();
    }
  } else if (control == "settings.vd.enabled") {
    // Repeats the switch's own enabled rule, so a press is dropped while the model is busy or the
    // system lacks support. The preset control below follows the same rule.
    if (card.switchEnabled) model.setVirtualDisplayEnabled(on);
  } else if (control == "settings.vd.preset") {
    if (auto pr = presetFromRaw(text); pr && card.switchEnabled) model.setVirtualDisplayPreset(*pr);
  } else if (control == "settings.vd.keepOpen") {
    // Acts only while a countdown is showing, as that is the one status that sets keepOpenShown.
    if (card.status.keepOpenShown && card.actionsEnabled) model.cancelVirtualDisplayGraceCountdown();
  } else if (control == "settings.vd.autoTeardown") {
    // This preference is not held back by the busy flag.
    m.virtualDisplayAutoTeardownOnDisconnect = on;
    model.edited();
  } else if (control == "settings.vd.restoreAll") {
    if (card.managedShown && card.actionsEnabled) model.restoreAllVirtualWindows();
  } else if (control == "settings.vd.app") {
    // {"id": bundle identifier, "action": "new" | "move" | "restore"}, for a tile or a submenu.
    if (!arg.is_object() || !card.actionsEnabled) return true;
    const auto& o = arg.as_object();
    // A missing id or action becomes an empty string, which matches no action below.
    auto id = json::getString(o, "id").value_or("");
    auto action = json::getString(o, "action").value_or("");
    const VirtualQuickApp* found = settingsFindApp(m, id);
    if (!found) return true;
    VirtualQuickApp app = *found;  // the operation may replace the lists
    // Worked out afresh for the app's current state. If a tile offered move but the window has
    // since arrived on the display, has is now true, move is no longer offered, and the press does
    // nothing.
    auto offered = virtualAppActions(app, m.hasVirtualWindow(app.id));
    if (action == actionId(VirtualAppAction::newWindow) && offered.newWindow)
      model.openDedicatedVirtualWindow(app.id, app.name, app.source);
    else if (action == actionId(VirtualAppAction::move) && offered.move)
      model.moveAppToVirtualDisplay(app.id, app.name);
    else if (action == actionId(VirtualAppAction::restore) && offered.restore)
      model.restoreAppFromVirtualDisplay(app.id, app.name);
  } else {
    // False is kept for names this function does not know. A known control that was disabled or
    // had a bad argument still returns true.
    return false;
  }
  return true;
}

}  // namespace kelvane
