#include "menubar/ui/present/fake_model.h"

#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "menubar/core/text.h"

namespace kelvane {
namespace {

namespace json = base::json;

base::Result<Selection> parseSelection(const json::Object& o) {
  Selection s;
  auto names = json::getStrings(o, "enabled");
  if (!names) return base::fail(names.error());
  for (const auto& n : *names) {
    auto src = sourceFromRaw(n);
    if (!src) return base::fail("未知来源：" + n);
    s.enabled.insert(*src);
  }
  auto dir = json::getString(o, "fileDirectory");
  if (!dir) return base::fail(dir.error());
  if (!dir->empty()) s.setFileDirectory(*dir);
  auto term = json::getString(o, "terminalDirectory");
  if (!term) return base::fail(term.error());
  if (!term->empty()) s.setTerminalDirectory(*term);
  auto project = json::getBool(o, "projectMode");
  auto picture = json::getBool(o, "pictureOnly");
  if (!project || !picture) return base::fail("selection: projectMode/pictureOnly");
  s.projectMode = *project;
  s.pictureOnly = *picture;
  auto window = json::getObject(o, "window");
  if (!window) return base::fail(window.error());
  if (*window) {
    WindowGrant g;
    g.bundle = json::getString(**window, "bundle").value_or("");
    g.id = json::getString(**window, "id").value_or("");
    g.title = json::getString(**window, "title").value_or("");
    if (auto c = json::getString(**window, "crop"); c && !c->empty()) g.crop = *c;
    s.window = g;
  }
  if (auto b = json::getString(o, "browser", kChromeBundle)) s.browser = *b;
  if (auto g = json::getString(o, "grok", kRavletBundle)) s.grok = *g;
  return s;
}

std::optional<CraftTone> toneFromName(std::string_view n) {
  for (auto t : {CraftTone::good, CraftTone::warn, CraftTone::bad, CraftTone::accent, CraftTone::muted})
    if (toneName(t) == n) return t;
  return std::nullopt;
}

std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::Result<ModelState> FakeModel::parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return base::fail(v.error());
  auto root = json::asObject(*v, "fixture");
  if (!root) return base::fail(root.error());
  const json::Object& o = **root;
  ModelState m;
  base::Error err;
  auto str = [&](std::string_view key, std::string& field) {
    auto r = json::getString(o, key, field);
    if (r) field = *r; else err = r.error();
  };
  auto flag = [&](std::string_view key, bool& field) {
    auto r = json::getBool(o, key, field);
    if (r) field = *r; else err = r.error();
  };
  str("account", m.account);
  str("error", m.error);
  str("deviceName", m.deviceName);
  str("address", m.address);
  str("username", m.username);
  str("password", m.password);
  str("hostName", m.hostName);
  flag("accessibilityReady", m.accessibilityReady);
  flag("running", m.running);
  flag("online", m.online);
  flag("privacyPaused", m.privacyPaused);
  flag("signatureConflict", m.signatureConflict);
  flag("busy", m.busy);
  flag("browsingWorkspaces", m.browsingWorkspaces);
  flag("replacing", m.replacing);
  flag("choosing", m.choosing);
  flag("signup", m.signup);
  flag("remembered", m.remembered);
  flag("reconnect", m.reconnect);
  flag("requestedAccess", m.requestedAccess);
  flag("keepAwakeEnabled", m.keepAwakeEnabled);
  if (!err.text().empty()) return base::fail(err);
  if (auto p = json::find(o, "relayHealthOK"); p && p->is_bool()) m.relayHealthOK = p->as_bool();
  if (auto p = json::find(o, "repairDevice"); p && p->is_string()) m.repairDevice = std::string(p->as_string());
  if (auto n = json::getInt(o, "tunnels"); n && *n > 0) m.tunnelCount = static_cast<size_t>(*n);
  if (auto pairing = json::getObject(o, "pairing"); pairing && *pairing)
    m.pairing = PairingInfo{json::getString(**pairing, "device").value_or("")};
  if (auto tab = json::getString(o, "selectedTab"); tab && !tab->empty()) {
    auto t = missionTabFromRaw(*tab);
    if (!t) return base::fail("未知标签：" + *tab);
    m.selectedTab = *t;
  }
  if (auto a = json::getString(o, "appearance"); a && !a->empty()) {
    auto t = appearanceFromRaw(*a);
    if (!t) return base::fail("未知主题：" + *a);
    m.appearance = *t;
  }
  for (auto [key, field] : {std::pair{"selection", &m.selection}}) {
    auto sel = json::getObject(o, key);
    if (!sel) return base::fail(sel.error());
    if (*sel) {
      auto s = parseSelection(**sel);
      if (!s) return base::fail(s.error());
      *field = *s;
    }
  }
  if (auto scope = json::getObject(o, "sessionScope"); scope && *scope) {
    auto s = parseSelection(**scope);
    if (!s) return base::fail(s.error());
    m.sessionScope = *s;
  }
  if (auto tones = json::getStringMap(o, "sourceTones"); tones) {
    for (const auto& [name, tone] : *tones) {
      auto src = sourceFromRaw(name);
      auto t = toneFromName(tone);
      if (!src || !t) return base::fail("sourceTones：" + name + " " + tone);
      m.sourceTones[*src] = *t;
    }
  }
  auto choices = json::getArray(o, "choices");
  if (!choices) return base::fail(choices.error());
  for (const auto& c : *choices ? **choices : json::Array{}) {
    if (!c.is_object()) continue;
    const auto& co = c.as_object();
    m.choices.push_back({json::getString(co, "bundle").value_or(""), json::getString(co, "id").value_or(""),
                         json::getString(co, "title").value_or(""), std::nullopt});
  }
  if (auto cropping = json::getBool(o, "cropping"); cropping) m.cropping = *cropping;
  return m;
}

base::Result<ModelState> FakeModel::load(const std::string& path) {
  auto text = base::files::readBounded(path, 1 << 20);
  if (!text) return base::fail(text.error());
  auto m = parse(*text);
  if (!m) return base::fail(path + "：" + m.error().text());
  return m;
}

void FakeModel::log(std::string call) { calls.push_back(std::move(call)); }

void FakeModel::authenticate() {
  log("authenticate");
  if (state.busy) return;
  state.error.clear();
  if (state.signup && graphemes(state.password).size() < 10) {
    state.error = kSignupPasswordTooShort;
  } else {
    state.account = trimmed(state.username);
    state.username = state.account;
    state.password.clear();
    state.signup = false;
    state.remembered = true;
    state.repairDevice.reset();
    state.reconnect = false;
    state.deviceName = state.hostName.empty() ? "Mac" : state.hostName;
  }
  publish();
}

void FakeModel::restore(bool retry) { log(retry ? "restore(retry: true)" : "restore(retry: false)"); }

void FakeModel::forgetLogin() {
  log("forgetLogin");
  state.username.clear();
  state.password.clear();
  state.error.clear();
  state.remembered = false;
  state.reconnect = false;
  publish();
}

void FakeModel::logout() {
  log("logout");
  if (state.running || state.busy) return;
  state.account.clear();
  state.pairing.reset();
  state.browsingWorkspaces = false;
  publish();
}

void FakeModel::pair(bool replace) {
  log(replace ? "pair(replace: true)" : "pair(replace: false)");
  if (state.busy) return;
  state.error.clear();
  static const re2::RE2 name(R"(^[\p{L}\p{N}][\p{L}\p{N}-]{0,23}$)", [] {
    re2::RE2::Options o;
    o.set_max_mem(64 << 20);
    return o;
  }());
  if (!re2::RE2::FullMatch(state.deviceName, name)) {
    state.error = kBadDeviceName;
  } else {
    state.pairing = PairingInfo{state.deviceName};
    state.repairDevice.reset();
  }
  publish();
}

void FakeModel::forget() {
  log("forget");
  if (state.running) return;
  state.pairing.reset();
  state.error.clear();
  state.selection = Selection();
  state.browsingWorkspaces = false;
  publish();
}

void FakeModel::requestAccess() {
  log("requestAccess");
  if (state.accessibilityReady || state.selection.accessibilitySources().empty() || state.busy) return;
  state.requestedAccess = true;
  publish();
}

void FakeModel::showAccessSettings() { log("showAccessSettings"); }
void FakeModel::revealApplication() { log("revealApplication"); }
void FakeModel::checkAccess() { log("checkAccess"); }
void FakeModel::refreshLoginItemStatus() { log("refreshLoginItemStatus"); }
void FakeModel::setWindowVisible(bool visible) { log(visible ? "setWindowVisible(true)" : "setWindowVisible(false)"); }

void FakeModel::shutdownForExit() {
  log("shutdownForExit");
  if (shutDown_) return;
  shutDown_ = true;
  state.keepAwakeEnabled = false;
  stop();
}

void FakeModel::setPrivacyPaused(bool paused) {
  log(paused ? "setPrivacyPaused(true)" : "setPrivacyPaused(false)");
  state.privacyPaused = paused;
  publish();
}

void FakeModel::setKeepAwake(bool on) {
  log(on ? "setKeepAwake(true)" : "setKeepAwake(false)");
  state.keepAwakeEnabled = on;
  publish();
}

void FakeModel::closeWorkspaces() {
  log("closeWorkspaces");
  state.browsingWorkspaces = false;
  publish();
}

void FakeModel::prepare(bool independentOnly) {
  log(independentOnly ? "prepare(independentOnly: true)" : "prepare(independentOnly: false)");
}

void FakeModel::stop() {
  log("stop");
  if (!state.running) return;
  state.running = false;
  state.online = false;
  state.sessionScope.reset();
  publish();
}

void FakeModel::activateApp(Source s) { log("activateApp(" + std::string(rawValue(s)) + ")"); }
void FakeModel::refreshPopoverSnapshot() { log("refreshPopoverSnapshot"); }
void FakeModel::rescanNow() { log("rescanNow"); }

}  // namespace kelvane
