#include "menubar/ui/present/fake_model.h"

#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "menubar/core/operations.h"
#include "menubar/core/text.h"
#include "menubar/core/uuid.h"

namespace kelvane {
namespace {

namespace json = base::json;

WindowGrant grantFrom(const json::Object& o) {
  WindowGrant g;
  g.bundle = json::getString(o, "bundle").value_or("");
  g.id = json::getString(o, "id").value_or("");
  g.title = json::getString(o, "title").value_or("");
  if (auto c = json::getString(o, "crop"); c && !c->empty()) g.crop = *c;
  return g;
}

std::vector<WindowGrant> grantsFrom(const json::Object& o, std::string_view key) {
  std::vector<WindowGrant> out;
  if (auto list = json::getArray(o, key); list && *list)
    for (const auto& c : **list)
      if (c.is_object()) out.push_back(grantFrom(c.as_object()));
  return out;
}

std::optional<PixelSize> pixelsFrom(const json::Object& o, std::string_view key) {
  auto list = json::getArray(o, key);
  if (!list || !*list || (*list)->size() != 2) return std::nullopt;
  const auto& a = **list;
  if (!a[0].is_number() || !a[1].is_number()) return std::nullopt;
  int w = static_cast<int>(a[0].to_number<double>()), h = static_cast<int>(a[1].to_number<double>());
  if (w < 1 || h < 1 || w > 4000 || h > 4000) return std::nullopt;
  return PixelSize{w, h};
}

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
    s.window = grantFrom(**window);
  }
  if (auto b = json::getString(o, "browser", kChromeBundle)) s.browser = *b;
  if (auto g = json::getString(o, "grok", kRavletBundle)) s.grok = *g;
  return s;
}

base::Result<std::vector<LocalWorkspace>> presetsFrom(const json::Object& o, std::string_view key) {
  std::vector<LocalWorkspace> out;
  auto list = json::getArray(o, key);
  if (!list) return base::fail(list.error());
  if (!*list) return out;
  for (const auto& v : **list) {
    if (!v.is_object()) return base::fail(std::string(key) + ": preset");
    const json::Object& p = v.as_object();
    LocalWorkspace w;
    w.id = json::getString(p, "id").value_or("");
    w.name = json::getString(p, "name").value_or("");
    if (w.id.empty()) return base::fail(std::string(key) + ": id");
    auto names = json::getStrings(p, "sources");
    if (!names) return base::fail(names.error());
    for (const auto& n : *names) {
      auto src = sourceFromRaw(n);
      if (!src) return base::fail("未知来源：" + n);
      w.sources.push_back(*src);
    }
    if (auto f = json::getString(p, "files"); f && !f->empty()) w.files = SavedFolder{*f};
    if (auto t = json::getString(p, "terminal"); t && !t->empty()) w.terminal = SavedFolder{*t};
    w.project = json::getBool(p, "project", false).value_or(false);
    w.browser = json::getString(p, "browser", kChromeBundle).value_or(std::string(kChromeBundle));
    w.grok = json::getString(p, "grok", kRavletBundle).value_or(std::string(kRavletBundle));
    out.push_back(std::move(w));
  }
  return out;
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
  flag("virtualDisplayActive", m.virtualDisplayActive);
  if (auto p = json::find(o, "virtualDisplayGraceRemaining"); p && p->is_int64())
    m.virtualDisplayGraceRemaining = static_cast<int>(p->as_int64());
  if (!err.text().empty()) return base::fail(err);
  if (auto p = json::find(o, "relayHealthOK"); p && p->is_bool()) m.relayHealthOK = p->as_bool();
  if (auto p = json::find(o, "home"); p && p->is_string()) m.home = std::string(p->as_string());
  str("resources", m.resources);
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
  if (auto badges = json::getStringMap(o, "sourceBadges"); badges) {
    for (const auto& [name, text] : *badges) {
      auto src = sourceFromRaw(name);
      if (!src) return base::fail("sourceBadges：" + name);
      m.sourceBadges[*src] = text;
    }
  }
  str("workspaceName", m.workspaceName);
  auto presets = presetsFrom(o, "workspaces");
  if (!presets) return base::fail(presets.error());
  m.workspaces = std::move(*presets);
  m.choices = grantsFrom(o, "choices");
  if (auto c = json::getObject(o, "cropping"); c && *c) {
    const json::Object& co = **c;
    CropSource src;
    if (auto g = json::getObject(co, "grant"); g && *g) src.grant = grantFrom(**g);
    src.width = static_cast<int>(json::getInt(co, "width").value_or(0));
    src.height = static_cast<int>(json::getInt(co, "height").value_or(0));
    auto px = pixelsFrom(co, "pixels");
    if (!px || src.width < 1 || src.height < 1) return base::fail("cropping: width, height, pixels");
    src.image = FakeModel::syntheticSnapshot(px->width, px->height);
    m.cropping = std::move(src);
  }
  return m;
}

base::Result<ModelState> FakeModel::load(const std::string& path) {
  auto text = base::files::readBounded(path, 1 << 20);
  if (!text) return base::fail(text.error());
  auto m = parse(*text);
  if (!m) return base::fail(path + "：" + m.error().text());
  return m;
}

base::Result<> FakeModel::parseInto(std::string_view text) {
  auto m = parse(text);
  if (!m) return base::fail(m.error());
  state = std::move(*m);
  auto root = json::parse(text);
  const json::Object& o = root->as_object();
  onScreen = grantsFrom(o, "onScreen");
  if (auto px = pixelsFrom(o, "snapshot")) snapshotSize = *px;
  if (auto f = json::getString(o, "folderAnswer"); f && !f->empty()) folderAnswer = *f;
  if (auto sec = json::getString(o, "settingsSection"); sec && !sec->empty()) {
    settingsSection = settingsSectionFromRaw(*sec);
    if (!settingsSection) return base::fail("未知设置分区：" + std::string(*sec));
  }
  auto stored = presetsFrom(o, "storedWorkspaces");
  if (!stored) return base::fail(stored.error());
  storedWorkspaces = std::move(*stored);
  workspacesError = json::getString(o, "workspacesError").value_or("");
  showMoreTools = json::getBool(o, "showMoreTools", false).value_or(false);
  if (auto d = json::getString(o, "deleting"); d && !d->empty()) {
    auto it = std::find_if(state.workspaces.begin(), state.workspaces.end(),
                           [&](const LocalWorkspace& w) { return w.id == *d; });
    if (it == state.workspaces.end()) return base::fail("deleting：" + *d);
    deleting = *it;
  }
  if (auto h = json::getInt(o, "shotHeight"); h && *h >= 200 && *h <= 4000) shotHeight = static_cast<int>(*h);
  return {};
}

base::Result<> FakeModel::loadInto(const std::string& path) {
  auto text = base::files::readBounded(path, 1 << 20);
  if (!text) return base::fail(text.error());
  auto r = parseInto(*text);
  if (!r) return base::fail(path + "：" + r.error().text());
  return {};
}

RgbaImage FakeModel::syntheticSnapshot(int width, int height) {
  RgbaImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<size_t>(width) * height * 4);
  int bar = std::max(1, height / 14), side = width / 4;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t r = 246, g = 246, b = 248;
      if (y < bar) r = g = b = 226;
      else if (x < side) r = 234, g = 236, b = 240;
      else if (((y - bar) / std::max(1, height / 12)) % 2 == 1) r = 236, g = 242, b = 252;
      if (x > side + width / 20 && x < width - width / 20 && ((y - bar) % std::max(2, height / 12)) == height / 24)
        r = 70, g = 110, b = 200;  // a text line in each row
      if (y < bar && x < bar * 3 && (x / bar) < 3 && std::abs((x % bar) - bar / 2) < bar / 4 &&
          std::abs(y - bar / 2) < bar / 4)
        r = 230, g = 90, b = 80;  // window buttons
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  return img;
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
  state.workspaceName.clear();
  state.workspaces.clear();
  publish();
}

// The presets play out on storedWorkspaces, the account's file.
void FakeModel::browseWorkspaces() {
  log("browseWorkspaces");
  if (state.busy || state.running || state.account.empty() || !state.pairing) return;
  if (!workspacesError.empty()) {
    state.error = workspacesError;
  } else {
    state.workspaces = storedWorkspaces;
    state.workspaceName.clear();
    state.error.clear();
    state.browsingWorkspaces = true;
  }
  publish();
}

void FakeModel::saveWorkspace() {
  log("saveWorkspace");
  if (!state.browsingWorkspaces || state.busy || state.running) return;
  const Selection& sel = state.selection;
  std::string_view name = base::utf8::trimSpace(state.workspaceName);
  size_t chars = graphemes(name).size();
  bool control = false;
  base::utf8::forEach(name, [&](char32_t c, std::string_view, bool) { control |= base::utf8::isControl(c); });
  std::string refusal;
  if (chars < 1 || chars > kWorkspaceNameMaxChars || control) refusal = kBadWorkspaceName;
  else if (sel.window || sel.pictureOnly) refusal = kNoWindowPresets;
  else if (sel.missingDirectory()) refusal = kPresetNeedsFolders;
  else {
    std::string folded = base::utf8::fold(name);
    for (const auto& w : storedWorkspaces)
      if (base::utf8::fold(w.name) == folded) refusal = kWorkspaceExistsText;
  }
  if (!refusal.empty()) {
    state.error = refusal;
    publish();
    return;
  }
  LocalWorkspace w;
  w.id = randomUUID();
  w.name = std::string(name);
  w.sources.assign(sel.enabled.begin(), sel.enabled.end());
  if (sel.has(Source::files) && sel.fileDirectory()) w.files = SavedFolder{*sel.fileDirectory()};
  if (sel.has(Source::term) && sel.terminalDirectory()) w.terminal = SavedFolder{*sel.terminalDirectory()};
  w.project = sel.has(Source::term) && sel.projectMode;
  w.browser = sel.browser;
  w.grok = sel.grok;
  storedWorkspaces.insert(storedWorkspaces.begin(), std::move(w));
  state.workspaces = storedWorkspaces;
  state.workspaceName.clear();
  state.error.clear();
  publish();
}

void FakeModel::applyWorkspace(const std::string& id) {
  log("applyWorkspace(" + id + ")");
  if (!state.browsingWorkspaces || state.busy || state.running) return;
  auto it = std::find_if(state.workspaces.begin(), state.workspaces.end(),
                         [&](const LocalWorkspace& w) { return w.id == id; });
  if (it == state.workspaces.end()) return;
  if (state.selection.window) {
    state.error = kRemoveWindowFirstText;
    publish();
    return;
  }
  Selection s;
  s.enabled = SourceSet(it->sources.begin(), it->sources.end());
  s.projectMode = it->project && s.has(Source::term);
  s.browser = it->browser;
  s.grok = it->grok;
  if (it->files) s.setFileDirectory(it->files->path);
  if (it->terminal) s.setTerminalDirectory(it->terminal->path);
  state.selection = std::move(s);
  closeWorkspaces();
  checkAccess();
  state.error.clear();
  publish();
}

void FakeModel::removeWorkspace(const std::string& id) {
  log("removeWorkspace(" + id + ")");
  if (!state.browsingWorkspaces || state.busy || state.running) return;
  std::erase_if(storedWorkspaces, [&](const LocalWorkspace& w) { return w.id == id; });
  state.workspaces = storedWorkspaces;
  state.error.clear();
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

void FakeModel::chooseWindow() {
  log("chooseWindow");
  if (state.busy) return;
  state.error.clear();
  auto bundles = state.selection.visualBundles();
  state.choices.clear();
  for (const auto& g : onScreen)
    if (bundles.count(g.bundle)) state.choices.push_back(g);
  if (state.choices.empty()) state.error = "没有可共享的窗口";
  else state.choosing = true;
  publish();
}

void FakeModel::chooseRegion() {
  log("chooseRegion");
  if (state.busy) return;
  state.error.clear();
  if (!state.selection.window) {
    state.error = "请先选择一个窗口";
  } else {
    CropSource src;
    src.grant = *state.selection.window;
    src.image = syntheticSnapshot(snapshotSize.width, snapshotSize.height);
    src.width = snapshotSize.width * 4 / 5;
    src.height = snapshotSize.height * 4 / 5;
    state.cropping = std::move(src);
  }
  publish();
}

void FakeModel::folder(bool shareFiles) {
  log(shareFiles ? "folder(shareFiles: true)" : "folder(shareFiles: false)");
  if (!folderAnswer) return;  // the panel was cancelled
  if (shareFiles) state.selection.setFileDirectory(*folderAnswer);
  else state.selection.setTerminalDirectory(*folderAnswer);
  publish();
}

}  // namespace kelvane
