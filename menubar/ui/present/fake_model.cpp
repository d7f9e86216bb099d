/*
 * Plays the menu bar app's model without a system or server behind it: fixtures in JSON set the
 * starting state and the answers that outside parties would give, and each action changes that
 * state as if it had succeeded or been refused. parse builds a plain ModelState; parseInto also
 * loads the answers, such as the chosen folder or a display failure. Actions first record their
 * call in calls, then test their guards, change state and publish. Presets live twice, in
 * storedWorkspaces as the account's file and in state.workspaces as the list on screen, and
 * changes go to the stored list first.
 */
#include "menubar/ui/present/fake_model.h"

#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "menubar/core/doctor.h"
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
  // An empty crop counts as none, so crop stays unset instead of holding an empty string.
  if (auto c = json::getString(o, "crop"); c && !c->empty()) g.crop = *c;
  return g;
}

std::vector<WindowGrant> grantsFrom(const json::Object& o, std::string_view key) {
  std::vector<WindowGrant> out;
  // The first test covers a failed read and the second an absent list. Both give an empty result,
  // and entries that are not objects are skipped, so this reader never refuses a fixture.
  if (auto list = json::getArray(o, key); list && *list)
    for (const auto& c : **list)
      if (c.is_object()) out.push_back(grantFrom(c.as_object()));
  return out;
}

std::optional<PixelSize> pixelsFrom(const json::Object& o, std::string_view key) {
  auto list = json::getArray(o, key);
  // Needs exactly two numbers, width then height. Fractions are cut off before the range test, so
  // [1280.9, 800] gives 1280 by 800 and 0.5 becomes 0 and is refused. The upper bound keeps a
  // synthetic image at 4000 * 4000 * 4 bytes, 64 million, at most.
  if (!list || !*list || (*list)->size() != 2) return std::nullopt;
  const auto& a = **list;
  if (!a[0].is_number() || !a[1].is_number()) return std::nullopt;
  int w = static_cast<int>(a[0].to_number<double>()), h = static_cast<int>(a[1].to_number<double>());
  if (w < 1 || h < 1 || w > 4000 || h > 4000) return std::nullopt;
  return PixelSize{w, h};
}

// Starts from a default Selection and fills in what the object gives. An unknown source or an
// unreadable folder refuses the whole selection, so a typing error in a fixture shows up instead
// of silently testing less. Serves both the selection and the session scope.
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
  // Empty text means that no folder was chosen; the setter is then not called and the selection
  // has no directory.
  if (!dir->empty()) s.setFileDirectory(*dir);
  auto term = json::getString(o, "terminalDirectory");
  if (!term) return base::fail(term.error());
  if (!term->empty()) s.setTerminalDirectory(*term);
  auto project = json::getBool(o, "projectMode");
  auto picture = json::getBool(o, "pictureOnly");
  if (!project || !picture) return base::fail("selection: projectMode/pictureOnly");
  s.projectMode = *project;
  s.pictureOnly = *picture;
  // Absent means true here. A value that cannot be read leaves the default of Selection in place,
  // without an error.
  if (auto t = json::getBool(o, "tunnelEnabled", true)) s.tunnelEnabled = *t;
  auto window = json::getObject(o, "window");
  if (!window) return base::fail(window.error());
  if (*window) {
    // Set only when the fixture has a window object, since a present window blocks presets and
    // permits cropping.
    s.window = grantFrom(**window);
  }
  if (auto b = json::getString(o, "browser", kChromeBundle)) s.browser = *b;
  if (auto g = json::getString(o, "grok", kRavletBundle)) s.grok = *g;
  return s;
}

std::optional<LoginItemStatus::Kind> loginKindFromName(std::string_view n) {
  using K = LoginItemStatus::Kind;
  // Names are matched exactly; callers turn nullopt into an error that quotes the bad name.
  for (auto [name, k] : {std::pair{"enabled", K::enabled}, std::pair{"requiresApproval", K::requiresApproval},
                         std::pair{"disabled", K::disabled}, std::pair{"unavailable", K::unavailable}})
    if (n == name) return k;
  return std::nullopt;
}

// Reads one list of apps, used for both the quick and the other apps. An absent list is empty, but
// a broken entry refuses the fixture.
base::Result<std::vector<VirtualQuickApp>> quickAppsFrom(const json::Object& o, std::string_view key) {
  std::vector<VirtualQuickApp> out;
  auto list = json::getArray(o, key);
  if (!list) return base::fail(list.error());
  if (!*list) return out;
  for (const auto& e : **list) {
    if (!e.is_object()) return base::fail(std::string(key) + "：应为对象");
    const auto& a = e.as_object();
    VirtualQuickApp app;
    app.id = json::getString(a, "id").value_or("");
    app.name = json::getString(a, "name").value_or(app.id);
    app.icon = json::getString(a, "icon", "macwindow").value_or("macwindow");
    app.running = json::getBool(a, "running").value_or(false);
    // The source is optional: empty text leaves it unset, while a name that is given must be
    // known.
    if (auto src = json::getString(a, "source"); src && !src->empty()) {
      app.source = sourceFromRaw(*src);
      if (!app.source) return base::fail("未知来源：" + *src);
    }
    // The id is what fakeFindApp searches by, so an entry without one is refused.
    if (app.id.empty()) return base::fail(std::string(key) + "：缺少 id");
    out.push_back(std::move(app));
  }
  return out;
}

// Reads both the presets on screen and the stored ones. Each needs an id, because applying,
// removing and the deletion alert find a preset by it; the name is not checked here.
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
    // A folder is recorded only when its path is not empty, so applying the preset later leaves
    // that directory unset.
    if (auto f = json::getString(p, "files"); f && !f->empty()) w.files = SavedFolder{*f};
    if (auto t = json::getString(p, "terminal"); t && !t->empty()) w.terminal = SavedFolder{*t};
    w.project = json::getBool(p, "project", false).value_or(false);
    w.browser = json::getString(p, "browser", kChromeBundle).value_or(std::string(kChromeBundle));
    w.grok = json::getString(p, "grok", kRavletBundle).value_or(std::string(kRavletBundle));
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<VirtualWindowRecord> virtualWindowsFrom(const json::Object& o) {
  std::vector<VirtualWindowRecord> out;
  if (auto list = json::getArray(o, "virtualWindows"); list && *list)
    for (const auto& e : **list) {
      if (!e.is_object()) continue;
      const auto& w = e.as_object();
      VirtualWindowRecord r;
      r.bundleID = json::getString(w, "bundleID").value_or("");
      r.appName = json::getString(w, "appName").value_or(r.bundleID);
      r.windowID = static_cast<uint32_t>(json::getUint(w, "windowID").value_or(0));
      r.title = json::getString(w, "title").value_or(r.appName);
      // Same form as fakeRecord builds, bundle and number joined by "#", so bundle "a.b" with
      // window 7 becomes "a.b#7" whether it came from a fixture or an action.
      r.id = r.bundleID + "#" + std::to_string(r.windowID);
      out.push_back(std::move(r));
    }
  return out;
}

std::optional<CraftTone> toneFromName(std::string_view n) {
  // Inverts toneName by trying each tone, so the spelling is kept in one place. A new tone must be
  // added to this list to be usable in fixtures.
  for (auto t : {CraftTone::good, CraftTone::warn, CraftTone::bad, CraftTone::accent, CraftTone::muted})
    if (toneName(t) == n) return t;
  return std::nullopt;
}

base::Result<DoctorSnapshot> doctorFrom(const json::Object& o) {
  DoctorSnapshot d;
  // Passes the field's own value as the default, so an absent or unreadable flag keeps what
  // DoctorSnapshot starts with.
  auto flag = [&](std::string_view key, bool& field) {
    if (auto v = json::getBool(o, key, field)) field = *v;
  };
  flag("accessibilityOK", d.accessibilityOK);
  flag("signatureConflict", d.signatureConflict);
  flag("screenCaptureOK", d.screenCaptureOK);
  // Relay health stays unset without this object, which keeps "not measured" apart from "measured
  // and failing".
  if (auto h = json::getObject(o, "relayHealth"); h && *h) {
    RelayHealth r;
    r.ok = json::getBool(**h, "ok").value_or(false);
    r.rttMs = json::getInt(**h, "rttMs").value_or(0);
    d.relayHealth = r;
  }
  if (auto at = json::getString(o, "checkedAt"); at && !at->empty()) {
    // A given time must parse. When none is given checkedAtMs stays unset, and runDoctorCheck
    // later fills in a fixed time.
    base::SysTime t;
    if (!base::parseRFC3339(*at, t)) return base::fail("doctor.checkedAt：" + *at);
    d.checkedAtMs = base::unixMillis(t);
  }
  return d;
}

base::Result<std::vector<AuditEntry>> auditFrom(const json::Array& list) {
  std::vector<AuditEntry> out;
  for (const auto& v : list) {
    if (!v.is_object()) return base::fail("auditEvents: an object per entry");
    const json::Object& o = v.as_object();
    AuditEntry e;
    e.id = json::getString(o, "id").value_or("");
    // Numbers the entry by its position, as every earlier entry was kept or ended the read: the
    // third entry without an id becomes "audit-3".
    if (e.id.empty()) e.id = "audit-" + std::to_string(out.size() + 1);
    auto at = json::getString(o, "time").value_or("");
    if (!base::parseRFC3339(at, e.timestamp)) return base::fail("auditEvents.time：" + at);
    e.app = json::getString(o, "app").value_or("");
    e.action = json::getString(o, "action").value_or("");
    e.outcome = json::getString(o, "outcome").value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

void sortTickets(std::vector<TunnelTicket>& t) {
  // Orders tickets by port. The sort is stable, so tickets sharing a port keep the order in which
  // they were added.
  std::stable_sort(t.begin(), t.end(), [](const TunnelTicket& a, const TunnelTicket& b) { return a.port < b.port; });
}

std::string trimmed(std::string_view s) {
  // Strips these four ASCII characters only; preset names go through base::utf8::trimSpace
  // instead.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Reads a whole fixture into a fresh ModelState. Simple fields are optional and keep their
// defaults, while names that must match an enum are refused when unknown, with the offending text
// in the error. It touches no FakeModel object, so load can use it to get a state alone.
base::Result<ModelState> FakeModel::parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return base::fail(v.error());
  auto root = json::asObject(*v, "fixture");
  if (!root) return base::fail(root.error());
  const json::Object& o = **root;
  ModelState m;
  // str and flag store a failure here instead of returning, which keeps the long run of reads
  // flat. A later failure replaces an earlier one, and the test after the run reports it.
  base::Error err;
  auto str = [&](std::string_view key, std::string& field) {
    // The current value is the default, so an absent key changes nothing.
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
  // Looked up directly so that an absent or non-integer value leaves the countdown unset, which
  // differs from a countdown at zero.
  if (auto p = json::find(o, "virtualDisplayGraceRemaining"); p && p->is_int64())
    m.virtualDisplayGraceRemaining = static_cast<int>(p->as_int64());
  // The fake plays a display unless the fixture says the system has none.
  m.virtualDisplaySupported = true;
  flag("virtualDisplaySupported", m.virtualDisplaySupported);
  flag("virtualDisplayBusy", m.virtualDisplayBusy);
  flag("virtualDisplayAutoTeardownOnDisconnect", m.virtualDisplayAutoTeardownOnDisconnect);
  flag("virtualDisplayNoticeIsError", m.virtualDisplayNoticeIsError);
  if (auto p = json::find(o, "virtualDisplayNotice"); p && p->is_string())
    m.virtualDisplayNotice = std::string(p->as_string());
  if (!err.text().empty()) return base::fail(err);
  // Set only from a real boolean, so the health can also remain unknown. An explicit value here
  // wins over the doctor's below.
  if (auto p = json::find(o, "relayHealthOK"); p && p->is_bool()) m.relayHealthOK = p->as_bool();
  if (auto p = json::find(o, "home"); p && p->is_string()) m.home = std::string(p->as_string());
  str("resources", m.resources);
  if (auto p = json::find(o, "repairDevice"); p && p->is_string()) m.repairDevice = std::string(p->as_string());
  // Takes two forms. An array gives real tickets, and the count follows from them; a plain number
  // such as 3 sets tunnelCount to 3 and leaves the list empty.
  if (auto list = json::getArray(o, "tunnels"); list && *list) {
    for (const auto& t : **list) {
      if (!t.is_object()) return base::fail("tunnels: an object per ticket");
      const json::Object& to = t.as_object();
      TunnelTicket k;
      k.ticket = json::getString(to, "ticket").value_or("");
      k.device = json::getString(to, "device").value_or("");
      k.port = json::getInt(to, "port").value_or(0);
      k.host = "localhost";
      m.tunnels.push_back(std::move(k));
    }
    sortTickets(m.tunnels);
    m.tunnelCount = m.tunnels.size();
  } else if (auto n = json::getInt(o, "tunnels"); n && *n > 0) {
    m.tunnelCount = static_cast<size_t>(*n);
  }
  if (auto d = json::getObject(o, "doctor"); d && *d) {
    auto snap = doctorFrom(**d);
    if (!snap) return base::fail(snap.error());
    m.doctor = *snap;
    // The doctor's relay result stands in for the overall one unless the fixture names
    // relayHealthOK itself.
    if (m.doctor.relayHealth && !json::find(o, "relayHealthOK")) m.relayHealthOK = m.doctor.relayHealth->ok;
  }
  if (auto p = json::find(o, "doctorRunning"); p && p->is_bool()) m.doctorRunning = p->as_bool();
  if (auto list = json::getArray(o, "auditEvents"); list && *list) {
    auto events = auditFrom(**list);
    if (!events) return base::fail(events.error());
    m.auditEvents = std::move(*events);
  }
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
  // A loop over field pointers, with one entry here; the virtual app lists below use the same
  // shape for two.
  for (auto [key, field] : {std::pair{"selection", &m.selection}}) {
    auto sel = json::getObject(o, key);
    if (!sel) return base::fail(sel.error());
    if (*sel) {
      auto s = parseSelection(**sel);
      if (!s) return base::fail(s.error());
      *field = *s;
    }
  }
  // Read by the same rules as the selection. Without it sessionScope stays unset.
  if (auto scope = json::getObject(o, "sessionScope"); scope && *scope) {
    auto s = parseSelection(**scope);
    if (!s) return base::fail(s.error());
    m.sessionScope = *s;
  }
  if (auto tones = json::getStringMap(o, "sourceTones"); tones) {
    for (const auto& [name, tone] : *tones) {
      auto src = sourceFromRaw(name);
      auto t = toneFromName(tone);
      // Both halves must be known: a wrong source or a wrong tone refuses the fixture, and the
      // message shows the pair.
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
  if (auto k = json::getString(o, "loginItemStatus"); k && !k->empty()) {
    auto kind = loginKindFromName(*k);
    if (!kind) return base::fail("未知登录项状态：" + *k);
    m.loginItemStatus.kind = *kind;
  }
  if (auto pr = json::getString(o, "virtualDisplayPreset"); pr && !pr->empty()) {
    auto preset = presetFromRaw(*pr);
    if (!preset) return base::fail("未知虚拟屏预设：" + *pr);
    m.virtualDisplayPreset = *preset;
  }
  m.virtualWindows = virtualWindowsFrom(o);
  // Each key is paired with a pointer to the field it fills, so both lists share one path for
  // reading and errors.
  for (auto [key, field] : {std::pair{"virtualQuickApps", &m.virtualQuickApps}, std::pair{"virtualOtherApps", &m.virtualOtherApps}}) {
    auto apps = quickAppsFrom(o, key);
    if (!apps) return base::fail(apps.error());
    *field = std::move(*apps);
  }
  if (auto c = json::getObject(o, "cropping"); c && *c) {
    const json::Object& co = **c;
    CropSource src;
    if (auto g = json::getObject(co, "grant"); g && *g) src.grant = grantFrom(**g);
    src.width = static_cast<int>(json::getInt(co, "width").value_or(0));
    src.height = static_cast<int>(json::getInt(co, "height").value_or(0));
    auto px = pixelsFrom(co, "pixels");
    // A crop needs all its sizes. width and height describe the window and pixels the picture of
    // it, and they may differ, as on a scaled display.
    if (!px || src.width < 1 || src.height < 1) return base::fail("cropping: width, height, pixels");
    // The fixture gives a size and no image; the picture is drawn from it.
    src.image = FakeModel::syntheticSnapshot(px->width, px->height);
    m.cropping = std::move(src);
  }
  return m;
}

base::Result<ModelState> FakeModel::load(const std::string& path) {
  // Reads at most 1 << 20 bytes, 1 MiB. Errors from parse get the path in front, so a failing
  // fixture can be found among many.
  auto text = base::files::readBounded(path, 1 << 20);
  if (!text) return base::fail(text.error());
  auto m = parse(*text);
  if (!m) return base::fail(path + "：" + m.error().text());
  return m;
}

void FakeModel::syncMenuBarSymbol() {
  // The symbol is derived from privacyPaused, running and online. Code that changes any of them
  // must call this before publish, or the menu bar shows the old state.
  state.menuBarSymbol = std::string(menuBarSymbol(state.privacyPaused, state.running, state.online));
}

base::Result<> FakeModel::parseInto(std::string_view text) {
  auto m = parse(text);
  if (!m) return base::fail(m.error());
  // The state is replaced once parse has accepted the whole text, so a fixture it refuses leaves
  // the model untouched.
  state = std::move(*m);
  syncMenuBarSymbol();
  // Parses the text a second time for the keys that belong to the fake and not to ModelState.
  // Using the result without a test holds because parse has already accepted the same text as an
  // object.
  auto root = json::parse(text);
  const json::Object& o = root->as_object();
  onScreen = grantsFrom(o, "onScreen");
  if (auto px = pixelsFrom(o, "snapshot")) snapshotSize = *px;
  // The answers are overwritten only when the fixture gives them. Without a folder answer from any
  // fixture, folder acts as if the panel was cancelled.
  if (auto f = json::getString(o, "folderAnswer"); f && !f->empty()) folderAnswer = *f;
  if (auto k = json::getString(o, "loginItemAnswer"); k && !k->empty()) {
    auto kind = loginKindFromName(*k);
    if (!kind) return base::fail("未知登录项状态：" + *k);
    loginItemAnswer = *kind;
  }
  if (auto px = pixelsFrom(o, "windowSize")) windowSize = *px;
  if (auto e = json::getString(o, "virtualDisplayAnswer"); e && !e->empty()) virtualDisplayAnswer = *e;
  if (auto d = json::getObject(o, "doctorAnswer"); d && *d) {
    auto snap = doctorFrom(**d);
    if (!snap) return base::fail(snap.error());
    doctorAnswer = *snap;
  }
  if (auto a = json::getBool(o, "promptAnswer", false)) promptAnswer = *a;
  if (auto sec = json::getString(o, "settingsSection"); sec && !sec->empty()) {
    settingsSection = settingsSectionFromRaw(*sec);
    if (!settingsSection) return base::fail("未知设置分区：" + std::string(*sec));
  }
  // Kept apart from "workspaces": this is what browseWorkspaces will find, while "workspaces" is a
  // panel already filled.
  auto stored = presetsFrom(o, "storedWorkspaces");
  if (!stored) return base::fail(stored.error());
  storedWorkspaces = std::move(*stored);
  workspacesError = json::getString(o, "workspacesError").value_or("");
  showMoreTools = json::getBool(o, "showMoreTools", false).value_or(false);
  if (auto d = json::getString(o, "deleting"); d && !d->empty()) {
    // The alert must name a preset that is on screen, so the search runs over state.workspaces and
    // not over the stored list.
    auto it = std::find_if(state.workspaces.begin(), state.workspaces.end(),
                           [&](const LocalWorkspace& w) { return w.id == *d; });
    if (it == state.workspaces.end()) return base::fail("deleting：" + *d);
    deleting = *it;
  }
  return {};
}

// The counterpart of load for a whole fake: it fills the state and the answers too, with the same
// size limit and the path in front of errors.
base::Result<> FakeModel::loadInto(const std::string& path) {
  auto text = base::files::readBounded(path, 1 << 20);
  if (!text) return base::fail(text.error());
  auto r = parseInto(*text);
  if (!r) return base::fail(path + "：" + r.error().text());
  return {};
}

// Draws a plain window with a title bar, a sidebar and striped rows. The picture depends on the
// size alone, so equal sizes give equal bytes. Pixels are RGBA, row by row, four bytes each and
// fully opaque.
RgbaImage FakeModel::syntheticSnapshot(int width, int height) {
  RgbaImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<size_t>(width) * height * 4);
  // The bar is at least one pixel high because it divides x below. At 1280 by 800 the bar is 57
  // high and the side 320 wide.
  int bar = std::max(1, height / 14), side = width / 4;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t r = 246, g = 246, b = 248;
      // Later tests win over earlier ones: first the bar, side or stripe sets the colour, then
      // text and buttons paint over it. At height 800 a row is 66 high, so y 57 to 122 is plain
      // and 123 to 188 is tinted.
      if (y < bar) r = g = b = 226;
      else if (x < side) r = 234, g = 236, b = 240;
      else if (((y - bar) / std::max(1, height / 12)) % 2 == 1) r = 236, g = 242, b = 252;
      // One pixel high, halfway down a row: at height 800 the first falls on y 57 + 33 = 90. The
      // max keeps the divisor above zero in very low images.
      if (x > side + width / 20 && x < width - width / 20 && ((y - bar) % std::max(2, height / 12)) == height / 24)
        r = 70, g = 110, b = 200;  // a text line in each row
      // Repeats a square in the first three cells of the bar, each as wide as the bar is high.
      // With a bar of 57 the first covers x 15 to 41.
      if (y < bar && x < bar * 3 && (x / bar) < 3 && std::abs((x % bar) - bar / 2) < bar / 4 &&
          std::abs(y - bar / 2) < bar / 4)
        r = 230, g = 90, b = 80;  // window buttons
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  return img;
}

// Actions log before their guards, so calls also holds those that were refused. Actions that run
// other actions leave several entries, in the order they ran.
void FakeModel::log(std::string call) { calls.push_back(std::move(call)); }

// Accepts any name and password; the length of a new password is the one thing that can be
// refused. After a refusal the typed fields stay for another try.
void FakeModel::authenticate() {
  log("authenticate");
  if (state.busy) return;
  state.error.clear();
  // Counts graphemes, the characters a reader sees, so one emoji built from several code points
  // counts once. Ten are enough.
  if (state.signup && graphemes(state.password).size() < 10) {
    state.error = kSignupPasswordTooShort;
  } else {
    state.account = trimmed(state.username);
    // The trimmed name goes back into the field, so field and account agree, and the password is
    // dropped once it has served.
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

// Recorded only; the state stays as it is.
void FakeModel::restore(bool retry) { log(retry ? "restore(retry: true)" : "restore(retry: false)"); }

// Clears the remembered login and the typed fields but leaves the account itself alone, which is
// the task of logout.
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
  // A running session or work in progress must end first. Signing out also drops the pairing and
  // closes the presets panel, both of which belong to the account.
  if (state.running || state.busy) return;
  state.account.clear();
  state.pairing.reset();
  state.browsingWorkspaces = false;
  publish();
}

// replace shows up in the log alone; the new pairing takes the place of an old one either way.
void FakeModel::pair(bool replace) {
  log(replace ? "pair(replace: true)" : "pair(replace: false)");
  if (state.busy) return;
  state.error.clear();
  // Allows 1 to 24 letters or digits of any script, with hyphens after the first: "a-b" passes and
  // "-a" does not. The pattern is compiled once. RE2 expands the counted repeat into copies of
  // large Unicode classes, hence the memory limit of 64 MiB.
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
  // The selection was made for this device, so it returns to its defaults together with the
  // pairing.
  state.selection = Selection();
  state.browsingWorkspaces = false;
  publish();
}

void FakeModel::requestAccess() {
  log("requestAccess");
  // Asks only when access is missing and a selected source needs it. It marks the request and
  // grants nothing; requestAccessForDoctor plays the user's answer.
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
  // Exit may be announced more than once; later calls are logged and then do nothing.
  if (shutDown_) return;
  shutDown_ = true;
  state.keepAwakeEnabled = false;
  // stop publishes only when a session was running, so keepAwakeEnabled is cleared before it to be
  // part of that update.
  stop();
}

void FakeModel::setPrivacyPaused(bool paused) {
  log(paused ? "setPrivacyPaused(true)" : "setPrivacyPaused(false)");
  state.privacyPaused = paused;
  // The icon depends on the pause, so it is renewed before the new state goes out.
  syncMenuBarSymbol();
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
  // Empties the list on screen only. storedWorkspaces keeps the presets for the next visit.
  state.workspaces.clear();
  publish();
}

// The presets play out on storedWorkspaces, the account's file.
void FakeModel::browseWorkspaces() {
  log("browseWorkspaces");
  // Presets need an account and a pairing, and they cannot be opened during a session or other
  // work.
  if (state.busy || state.running || state.account.empty() || !state.pairing) return;
  if (!workspacesError.empty()) {
    // Plays a file that cannot be read: the error is shown and browsingWorkspaces is left
    // unchanged.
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
  // This is a view into state.workspaceName, so it holds only until that field is cleared. The
  // preset takes its own copy before then.
  std::string_view name = base::utf8::trimSpace(state.workspaceName);
  size_t chars = graphemes(name).size();
  bool control = false;
  base::utf8::forEach(name, [&](char32_t c, std::string_view, bool) { control |= base::utf8::isControl(c); });
  std::string refusal;
  // The first refusal wins, in the order name, window, folders, duplicate. A later problem appears
  // after the earlier one is solved.
  if (chars < 1 || chars > kWorkspaceNameMaxChars || control) refusal = kBadWorkspaceName;
  else if (sel.window || sel.pictureOnly) refusal = kNoWindowPresets;
  else if (sel.missingDirectory()) refusal = kPresetNeedsFolders;
  else {
    // Names are compared in folded form, so two that differ only in what folding removes count as
    // the same.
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
  // A folder is saved only if its source is enabled; one left over from a source since switched
  // off stays out of the preset.
  if (sel.has(Source::files) && sel.fileDirectory()) w.files = SavedFolder{*sel.fileDirectory()};
  if (sel.has(Source::term) && sel.terminalDirectory()) w.terminal = SavedFolder{*sel.terminalDirectory()};
  w.project = sel.has(Source::term) && sel.projectMode;
  w.browser = sel.browser;
  w.grok = sel.grok;
  // The newest preset goes first. The list on screen is then copied from the stored one, so both
  // keep the same order.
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
  // A preset would replace the whole selection, so a chosen window must be removed first. The
  // panel stays open with the error.
  if (state.selection.window) {
    state.error = kRemoveWindowFirstText;
    publish();
    return;
  }
  // Built from defaults and not from the old selection, so nothing the preset leaves out, such as
  // a folder, carries over.
  Selection s;
  s.enabled = SourceSet(it->sources.begin(), it->sources.end());
  // Project mode belongs to the terminal source and is dropped when the preset lacks it.
  s.projectMode = it->project && s.has(Source::term);
  s.browser = it->browser;
  s.grok = it->grok;
  if (it->files) s.setFileDirectory(it->files->path);
  if (it->terminal) s.setTerminalDirectory(it->terminal->path);
  state.selection = std::move(s);
  // Must come after the last use of it: closing clears state.workspaces, and the iterator dangles
  // from then on. One apply thus logs applyWorkspace, closeWorkspaces and checkAccess, and
  // publishes twice.
  closeWorkspaces();
  checkAccess();
  state.error.clear();
  publish();
}

void FakeModel::removeWorkspace(const std::string& id) {
  log("removeWorkspace(" + id + ")");
  if (!state.browsingWorkspaces || state.busy || state.running) return;
  // The id must not refer to a string inside storedWorkspaces, because entries move while they are
  // still being compared. An unknown id removes nothing but still publishes.
  std::erase_if(storedWorkspaces, [&](const LocalWorkspace& w) { return w.id == id; });
  state.workspaces = storedWorkspaces;
  state.error.clear();
  publish();
}

void FakeModel::prepare(bool independentOnly) {
  log(independentOnly ? "prepare(independentOnly: true)" : "prepare(independentOnly: false)");
}

// Ends a session: running, online and the scope go together, so that the cards fall back to the
// selection. Without a session the call is only logged.
void FakeModel::stop() {
  log("stop");
  if (!state.running) return;
  state.running = false;
  state.online = false;
  state.sessionScope.reset();
  syncMenuBarSymbol();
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
  // Offers the windows on screen whose bundle is among the selected visual sources, in onScreen
  // order. The old choices were cleared first, so repeated calls do not pile up.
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
    // A copy of the grant, so the crop keeps its window even if the selection changes.
    src.grant = *state.selection.window;
    src.image = syntheticSnapshot(snapshotSize.width, snapshotSize.height);
    // The window is four fifths of the picture's size, 1024 by 640 for 1280 by 800, so code that
    // confuses points with pixels gets a visibly wrong region.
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

// ---- the settings page ----

void FakeModel::setLaunchAtLogin(bool on) {
  log(on ? "setLaunchAtLogin(true)" : "setLaunchAtLogin(false)");
  // Switching on gives the fixture's answer, which may be that approval is needed; switching off
  // gives disabled whatever the fixture says.
  state.loginItemStatus.kind = on ? loginItemAnswer : LoginItemStatus::disabled;
  publish();
}

void FakeModel::requestAccessForDoctor() {
  log("requestAccessForDoctor");
  if (state.busy || state.accessibilityReady) return;  // granted: the trust check is all
  state.requestedAccess = true;
  // Plays the user's reply to the system prompt. If a doctorAnswer is set, the check below
  // replaces the doctor's own flag with that answer, while accessibilityReady keeps the reply.
  state.accessibilityReady = promptAnswer;
  state.doctor.accessibilityOK = promptAnswer;
  runDoctorCheck();
  publish();
}

void FakeModel::runDoctorCheck() {
  log("runDoctorCheck");
  if (state.doctorRunning) return;
  if (!doctorAnswer) {
    // Without an answer the check stays in flight, so a page can be shown while it runs. Further
    // calls then return at the guard.
    state.doctorRunning = true;
  } else {
    state.doctor = *doctorAnswer;
    // A fixed time in place of the clock keeps the results repeatable.
    if (!state.doctor.checkedAtMs) state.doctor.checkedAtMs = kFakeDoctorTime;
    // Copies the findings into the fields the rest of the interface reads. A check without relay
    // health leaves the earlier value standing.
    if (state.doctor.relayHealth) state.relayHealthOK = state.doctor.relayHealth->ok;
    state.signatureConflict = state.doctor.signatureConflict;
  }
  publish();
}

// Text and error flag are set together and then published, so callers use it as their last step
// and need no publish of their own.
void FakeModel::vdNotice(std::string text, bool isError) {
  state.virtualDisplayNotice = std::move(text);
  state.virtualDisplayNoticeIsError = isError;
  publish();
}

void FakeModel::setVirtualDisplayEnabled(bool on) {
  log(on ? "setVirtualDisplayEnabled(true)" : "setVirtualDisplayEnabled(false)");
  if (state.virtualDisplayBusy) return;
  if (on) {
    // An answer in the fixture is the text of a failure; the display then keeps the state it had.
    if (virtualDisplayAnswer) return vdNotice(*virtualDisplayAnswer, true);
    state.virtualDisplayActive = true;
    vdNotice("虚拟工作屏已就绪（ID #" + std::to_string(kFakeDisplayID) + " · " +
                 std::string(info(state.virtualDisplayPreset).shortLabel) + "）",
             false);
  } else {
    state.virtualDisplayActive = false;
    // Closing the display also ends a running countdown and empties the window list, since neither
    // means anything without it.
    state.virtualDisplayGraceRemaining.reset();
    state.virtualWindows.clear();
    vdNotice("虚拟工作屏已关闭，托管窗口已全部归位至主屏。", false);
  }
}

void FakeModel::setVirtualDisplayPreset(VirtualDisplayPreset preset) {
  log("setVirtualDisplayPreset(" + std::string(info(preset).pickerTitle) + ")");
  if (preset == state.virtualDisplayPreset || state.virtualDisplayBusy) return;
  state.virtualDisplayPreset = preset;
  // With no display up, the new preset is just stored for later use and needs no notice.
  if (!state.virtualDisplayActive) return publish();
  vdNotice("已切换虚拟屏分辨率至 " + std::string(info(preset).shortLabel) + "（ID #" + std::to_string(kFakeDisplayID) + "）",
           false);
}

void FakeModel::cancelVirtualDisplayGraceCountdown() {
  log("cancelVirtualDisplayGraceCountdown");
  state.virtualDisplayGraceRemaining.reset();
  publish();
}

namespace {
VirtualWindowRecord fakeRecord(const std::string& bundleID, const std::string& appName, uint32_t number) {
  VirtualWindowRecord r;
  r.id = bundleID + "#" + std::to_string(number);
  r.bundleID = bundleID;
  r.appName = appName;
  r.windowID = number;
  r.title = appName;
  return r;
}
const VirtualQuickApp* fakeFindApp(const ModelState& m, const std::string& bundleID) {
  // Quick apps are searched before the others. The pointer leads into the model's own list and
  // must not be kept past a change to it; null means the app is in neither.
  for (const auto* list : {&m.virtualQuickApps, &m.virtualOtherApps})
    for (const auto& a : *list)
      if (a.id == bundleID) return &a;
  return nullptr;
}
}  // namespace

void FakeModel::openDedicatedVirtualWindow(const std::string& bundleID, const std::string& appName,
                                           std::optional<Source> source) {
  log("openDedicatedVirtualWindow(" + bundleID + ", " + appName + ", " +
      (source ? std::string(rawValue(*source)) : std::string("nil")) + ")");
  if (state.virtualDisplayBusy) return;
  // Checked before a number is taken, so refused calls leave no gaps in the window numbers.
  if (!state.virtualDisplayActive) return vdNotice(errorDescription(VirtualDisplayErrorKind::notActive), true);
  // The counter is shared with moveAppToVirtualDisplay, so numbers do not repeat between the two.
  // The source appears in the log alone.
  uint32_t number = nextWindow_++;
  state.virtualWindows.push_back(fakeRecord(bundleID, appName, number));
  vdNotice("已在虚拟屏新建 " + appName + " 独立窗口 #" + std::to_string(number) + "。", false);
}

void FakeModel::moveAppToVirtualDisplay(const std::string& bundleID, const std::string& appName) {
  log("moveAppToVirtualDisplay(" + bundleID + ", " + appName + ")");
  if (state.virtualDisplayBusy) return;
  if (!state.virtualDisplayActive) return vdNotice(errorDescription(VirtualDisplayErrorKind::notActive), true);
  const auto* app = fakeFindApp(state, bundleID);
  // Only an app that is already running has a window to move, so it must be listed and marked as
  // running. Opening a new window has no such condition.
  if (!app || !app->running) return vdNotice(errorDescription(VirtualDisplayErrorKind::appNotRunning, bundleID), true);
  uint32_t number = nextWindow_++;
  state.virtualWindows.push_back(fakeRecord(bundleID, appName, number));
  vdNotice("已将 " + appName + " 移入虚拟工作屏（窗口 #" + std::to_string(number) + "）", false);
}

void FakeModel::restoreAppFromVirtualDisplay(const std::string& bundleID, const std::string& appName) {
  log("restoreAppFromVirtualDisplay(" + bundleID + ", " + appName + ")");
  if (state.virtualDisplayBusy) return;
  auto& w = state.virtualWindows;
  size_t before = w.size();
  std::erase_if(w, [&](const VirtualWindowRecord& r) { return r.bundleID == bundleID; });
  // The number removed is the difference in size: 5 before and 3 after means that 2 windows went
  // back. None at all is reported as an error.
  size_t count = before - w.size();
  if (count == 0) return vdNotice(errorDescription(VirtualDisplayErrorKind::nothingToRestore, bundleID), true);
  vdNotice("已将 " + appName + " 的 " + std::to_string(count) + " 个窗口归位至主屏。", false);
}

void FakeModel::restoreAllVirtualWindows() {
  log("restoreAllVirtualWindows");
  if (state.virtualDisplayBusy) return;
  // Counted before the list is cleared, as the notice needs the number. Unlike the restore of a
  // single app, finding none is an ordinary notice here.
  size_t count = state.virtualWindows.size();
  state.virtualWindows.clear();
  if (count < 1) return vdNotice("当前没有待归位的虚拟屏窗口。", false);
  vdNotice("已将 " + std::to_string(count) + " 个虚拟屏窗口全部归位至主屏。", false);
}

void FakeModel::copyDiagnosticReport() {
  log("copyDiagnosticReport");
  // Fixed facts in place of those of the machine keep the report the same wherever it is built.
  // Nothing is published, since the report goes to pasteboard and leaves the state alone.
  DoctorProbeEngine::SummaryFacts facts{"Linux", "1.0", "1", "/opt/Kelvane.app", "/home/kelvane", 64};
  pasteboard = DoctorProbeEngine::buildRedactedDiagnosticSummary(state.doctor, state.address, state.running, state.online,
                                                                  state.privacyPaused, state.keepAwakeEnabled,
                                                                  LoginItemStatus{}, facts);
}

void FakeModel::mintAndCopyTunnel(int64_t port) {
  log("mintAndCopyTunnel(" + std::to_string(port) + ")");
  if (!state.pairing || state.busy) return;
  state.error.clear();
  // Both ends are allowed: 1024 and 65535 pass, 1023 is refused.
  if (port < 1024 || port > 65535) {
    state.error = "端口须在 1024 到 65535 之间";
  } else {
    TunnelTicket t;
    // The counter keeps two tickets for one port apart: port 3000 with minted_ rising to 2 gives
    // "tk3000x2fake".
    t.ticket = "tk" + std::to_string(port) + "x" + std::to_string(++minted_) + "fake";
    t.device = state.pairing->device;
    t.port = port;
    t.host = "localhost";
    // Must come before the push, which moves the ticket's text away.
    pasteboard = state.address + "/t/" + t.ticket + "/";
    state.tunnels.push_back(std::move(t));
    // A new ticket is appended last, so the list is sorted again and the count taken from it.
    sortTickets(state.tunnels);
    state.tunnelCount = state.tunnels.size();
  }
  publish();
}

void FakeModel::closeTunnel(const std::string& ticket) {
  log("closeTunnel(" + ticket + ")");
  std::erase_if(state.tunnels, [&](const TunnelTicket& t) { return t.ticket == ticket; });
  // The count is taken from the list, so it also replaces a bare number that a fixture gave
  // without tickets.
  state.tunnelCount = state.tunnels.size();
  publish();
}

void FakeModel::closeAllTunnels() {
  log("closeAllTunnels");
  state.tunnels.clear();
  state.tunnelCount = 0;
  publish();
}

void FakeModel::clearAuditEvents() {
  log("clearAuditEvents");
  state.auditEvents.clear();
  publish();
}

}  // namespace kelvane
