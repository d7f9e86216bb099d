/*
 * Turns the model and view state into the JSON trees of the apps page and the workspace panel, and
 * runs the controls those trees offer. Small predicates decide what is shown or enabled, and
 * actAppsPage asks many of them again before acting, so a press that arrives after the state
 * changed is ignored. calmAppCard settles a card in plain values; appCardTree then adds colours,
 * symbols and picker data. Edits made here are announced with model.edited(), while larger actions
 * are left to the model's own methods.
 */
#include "menubar/ui/present/apps_page.h"

#include <algorithm>

#include "base/utf8.h"

namespace kelvane {

namespace json = base::json;

bool cardEnabled(const ModelState& m, Source s) {
  return (m.running ? m.shownScope().enabled : m.selection.enabled).contains(s);
}

bool hasOptions(const ModelState& m, Source s) {
  if (m.running || !cardEnabled(m, s)) return false;
  switch (s) {
    case Source::files:
    case Source::browser:
    case Source::grok: return true;
    // Codex's option is the calibration entry, which calmAppCard offers under this same condition.
    case Source::codex: return m.accessibilityReady;
    default: return false;
  }
}

namespace {

// Trailing slashes go first, so "/srv/docs/" gives "docs" and not an empty name. The loop stops at
// one character, which keeps the root as "/"; a path without a slash comes back whole.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

}  // namespace

AppCard calmAppCard(const ModelState& m, Source s) {
  AppCard c;
  c.name = sourceDisplayName(m, s);
  c.enabled = cardEnabled(m, s);
  c.hasOptions = hasOptions(m, s);
  // The order of these tests matters. A running, enabled source shows its live badge; a card with
  // options shows no status, leaving the line to them; the rest say whether the source is ticked.
  // hasOptions is false while running, so the first two cases cannot meet.
  if (m.running && c.enabled) c.status = StatusText{m.sourceBadge(s), m.sourceTone(s)};
  else if (c.hasOptions) c.status.reset();
  else if (!c.enabled) c.status = StatusText{"未选择", CraftTone::muted};
  else c.status = StatusText{"已勾选", CraftTone::muted};
  c.switchShown = !m.running;
  // Reads the selection even while running, unlike c.enabled; the switch is hidden then, so the
  // two cannot disagree on screen.
  c.switchOn = m.selection.has(s);
  c.dotLit = m.running && c.enabled;
  c.dotTone = m.sourceTone(s);
  if (c.hasOptions && s == Source::files) {
    const auto& dir = m.selection.fileDirectory();
    c.folderTitle = dir ? lastPathComponent(*dir) : "选择目录…";
  }
  c.calibrate = c.hasOptions && s == Source::codex;
  return c;
}

bool moreToolsShown(const ModelState& m, const ViewState& v) {
  if (v.showMoreTools) return true;
  // An enabled secondary source keeps the group visible even when the user has folded it, so
  // nothing enabled is hidden from view.
  return std::any_of(kSecondarySources.begin(), kSecondarySources.end(),
                     [&](Source s) { return cardEnabled(m, s); });
}

std::string appsSubtitle(const ModelState& m) {
  return m.running ? "停止共享后可修改开关" : "勾选希望在手机上控制的应用";
}

bool presetsButtonShown(const ModelState& m) { return !m.running; }

bool saveCardShown(const ModelState& m) {
  // A preset holds sources and folders but no window, so a selection with a window, a missing
  // folder or no source offers nothing to save.
  return !m.selection.enabled.empty() && !m.selection.missingDirectory() && !m.selection.window;
}

// A name made of blanks alone counts as empty.
bool saveWorkspaceEnabled(const ModelState& m) { return !base::utf8::trimSpace(m.workspaceName).empty(); }

bool applyWorkspaceEnabled(const ModelState& m) { return !m.selection.window; }

std::string workspaceSourcesText(const LocalWorkspace& w) {
  std::string out;
  for (Source s : w.sources) {
    if (!out.empty()) out += " · ";
    out += rawValue(s);
  }
  return out;
}

std::string removeWorkspaceMessage(const LocalWorkspace& w) { return "移除「" + w.name + "」？"; }

// ---- trees ----

namespace {

std::string appsColor(const DesktopPalette& p, Role r) { return p[r].text(); }

json::Object appCardTree(const ModelState& m, const DesktopPalette& p, Source s) {
  auto c = calmAppCard(m, s);
  // "source" carries the raw value that apps.switch sends back through sourceFromRaw; "id" and
  // "options" carry the stream id, with "options" empty when the card has none.
  json::Object o{{"id", std::string(streamID(s))},
                 {"source", std::string(rawValue(s))},
                 {"name", c.name},
                 {"symbol", std::string(info(s).symbol)},
                 {"symbolColor", appsColor(p, c.enabled ? Role::accent : Role::muted)},
                 {"tileFill", appsColor(p, c.enabled ? Role::soft : Role::quiet)},
                 {"enabled", c.enabled},
                 {"statusShown", c.status.has_value()},
                 {"status", c.status ? c.status->text : std::string()},
                 {"statusColor", appsColor(p, c.status ? foregroundRole(c.status->tone) : Role::muted)},
                 {"switchShown", c.switchShown},
                 {"on", c.switchOn},
                 {"dotColor", appsColor(p, c.dotLit ? foregroundRole(c.dotTone) : Role::hairline)},
                 {"options", c.hasOptions ? std::string(streamID(s)) : std::string()},
                 {"folderTitle", c.folderTitle},
                 {"calibrate", c.calibrate}};
  if (c.hasOptions && (s == Source::browser || s == Source::grok)) {
    // Both option tables have the same array type, which lets one reference bind to either. Tables
    // of different lengths would not compile here.
    const auto& options = s == Source::browser ? kBrowserOptions : kAppVariantOptions;
    const std::string& value = s == Source::browser ? m.selection.browser : m.selection.grok;
    json::Array labels;
    // Stays -1 when the stored bundle matches no option, so no entry is marked. With kSafariBundle
    // selected the loop ends with 1.
    int index = -1;
    for (size_t i = 0; i < options.size(); ++i) {
      labels.emplace_back(options[i].label);
      if (options[i].value == value) index = static_cast<int>(i);
    }
    o["pickerTitle"] = s == Source::browser ? "浏览器" : "应用";
    o["pickerWidth"] = s == Source::browser ? 100 : 104;
    o["pickerOptions"] = std::move(labels);
    o["pickerIndex"] = index;
  }
  return o;
}

}  // namespace

json::Object presentAppsPage(const ModelState& m, const ViewState& v, const DesktopPalette& p) {
  json::Array primary, secondary;
  for (Source s : kPrimarySources) primary.push_back(appCardTree(m, p, s));
  for (Source s : kSecondarySources) secondary.push_back(appCardTree(m, p, s));
  // groupShown and moreOpen are separate: with the group folded and Slack enabled, the group is
  // shown while the chevron still points right.
  bool group = moreToolsShown(m, v);
  return {{"subtitle", appsSubtitle(m)},
          {"presetsShown", presetsButtonShown(m)},
          {"primary", std::move(primary)},
          {"secondary", std::move(secondary)},
          {"moreOpen", v.showMoreTools},
          {"moreChevron", v.showMoreTools ? "chevron.down" : "chevron.right"},
          {"groupShown", group},
          {"terminalShown", group && terminalBarShown(m)},
          {"scopeShown", group && scopeBarShown(m)}};
}

json::Object presentWorkspacePanel(const ModelState& m, const ViewState& v) {
  json::Array rows;
  // Depends on the selection's window and not on a preset, so one answer serves every row.
  bool apply = applyWorkspaceEnabled(m);
  for (const auto& w : m.workspaces)
    rows.push_back(json::Object{{"id", w.id}, {"name", w.name}, {"sources", workspaceSourcesText(w)},
                                {"applyEnabled", apply}});
  return {{"saveShown", saveCardShown(m)},
          {"name", m.workspaceName},
          {"saveEnabled", saveWorkspaceEnabled(m)},
          {"rows", std::move(rows)},
          // The alert belongs to the panel: it is up only while the panel is.
          {"deleting", v.deleting.has_value() && mainPage(m) == Page::workspaces},
          {"deleteMessage", v.deleting ? removeWorkspaceMessage(*v.deleting) : std::string()}};
}

// ---- controls ----

bool actAppsPage(ViewModel& model, ViewState& view, std::string_view control, const json::Value& arg) {
  // The result says whether the control belongs here, not whether it did anything: a refused or
  // malformed request still returns true, and false is left for unknown names.
  ModelState& m = model.state;
  auto text = [&] { return arg.is_string() ? std::string(arg.as_string()) : std::string(); };
  // Assigns and then announces, in that order, so whoever reacts to edited() sees the new value.
  auto write = [&](auto& field, auto value) {
    field = std::move(value);
    model.edited();
  };
  if (control == "apps.refresh") model.rescanNow();
  else if (control == "apps.presets") {
    if (presetsButtonShown(m)) model.browseWorkspaces();
  } else if (control == "apps.more") write(view.showMoreTools, !view.showMoreTools);
  else if (control == "apps.switch") {
    // {"source": raw value, "on": flag}; the switches exist only while not running.
    if (m.running || !arg.is_object()) return true;
    const auto& o = arg.as_object();
    auto src = o.find("source");
    auto on = o.find("on");
    // The argument comes in as loose JSON, so both keys and their types are checked before
    // as_string and as_bool are used.
    if (src == o.end() || !src->value().is_string() || on == o.end() || !on->value().is_bool()) return true;
    auto s = sourceFromRaw(std::string_view(src->value().as_string()));
    if (!s) return true;
    if (on->value().as_bool()) m.selection.enabled.insert(*s);
    else m.selection.enabled.erase(*s);
    // Clears the old error and, through write, also announces the change to the enabled set made
    // just above.
    write(m.error, std::string());
  } else if (control == "apps.folder") {
    if (hasOptions(m, Source::files)) model.folder(true);
  } else if (control == "apps.browser" || control == "apps.grok") {
    bool browser = control == "apps.browser";
    if (!hasOptions(m, browser ? Source::browser : Source::grok)) return true;
    const auto& options = browser ? kBrowserOptions : kAppVariantOptions;
    auto label = text();
    // The page sends the visible label, while the selection stores the bundle identifier: "Safari"
    // is looked up here and kSafariBundle is written. A label outside the table changes nothing.
    auto it = std::find_if(options.begin(), options.end(), [&](const PickerOption& o) { return o.label == label; });
    if (it == options.end()) return true;
    write(browser ? m.selection.browser : m.selection.grok, std::string(it->value));
  } else if (control == "apps.calibrate") {
    if (hasOptions(m, Source::codex)) write(view.learning, true);
  } else if (control == "workspaces.back") {
    model.closeWorkspaces();
    write(m.error, std::string());
  } else if (control == "workspaces.name") write(m.workspaceName, text());
  else if (control == "workspaces.save") {
    if (saveCardShown(m) && saveWorkspaceEnabled(m)) model.saveWorkspace();
  } else if (control == "workspaces.apply") {
    if (applyWorkspaceEnabled(m)) model.applyWorkspace(text());
  } else if (control == "workspaces.trash") {
    auto id = text();
    auto it = std::find_if(m.workspaces.begin(), m.workspaces.end(), [&](const LocalWorkspace& w) { return w.id == id; });
    // Keeps a copy of the preset, so the alert can still name it if the list changes meanwhile.
    if (it != m.workspaces.end()) write(view.deleting, std::optional<LocalWorkspace>(*it));
  } else if (control == "alert.workspace.confirm") {
    // The alert is taken down before the model acts, so a redraw caused by removeWorkspace no
    // longer shows it. The reset is needed because an optional that was moved from still holds a
    // value.
    auto held = std::move(view.deleting);
    view.deleting.reset();
    if (held) model.removeWorkspace(held->id);
    else model.edited();
  } else if (control == "alert.workspace.cancel") write(view.deleting, std::optional<LocalWorkspace>());
  else return false;
  return true;
}

}  // namespace kelvane
