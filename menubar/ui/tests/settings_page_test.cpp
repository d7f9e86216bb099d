/*
 * Drives the settings page through a fake model and checks what it would show. A JSON fixture
 * fills a FakeModel, act() applies a named control event to the model and a ViewState, and
 * presentWindow() turns both into a JSON tree whose values are compared. The chosen section lives
 * in the ViewState, while switches, theme and virtual display live in the model state. The model's
 * calls list tells whether an event got through or was refused. A tree held in a variable is a
 * snapshot, so it has to be built again after each act().
 */
#include "menubar/ui/present/settings_page.h"

#include <gtest/gtest.h>

#include "menubar/ui/present/fake_model.h"

namespace kelvane {
namespace {

namespace json = base::json;

// Shown with every fixture below: the three featured apps a test needs.
constexpr std::string_view kQuickApps = R"("virtualQuickApps":[
    {"id":"com.openai.codex","name":"Codex","icon":"chevron.left.forwardslash.chevron.right","source":"Codex","running":false},
    {"id":"com.apple.Terminal","name":"Terminal","icon":"terminal.fill","source":"Terminal","running":true},
    {"id":"com.google.Chrome","name":"Chrome","icon":"globe","source":"浏览器","running":true}])";

// The quick apps come first and extra after them. A test that passes its own "virtualQuickApps"
// thus repeats the key and counts on the later one winning, as the empty list in
// CardPartsAndDisabledRules does.
std::string settingsFixture(std::string_view extra) {
  std::string s = "{" + std::string(kQuickApps);
  // With nothing extra the comma must go too, since JSON allows no trailing comma.
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

FakeModel settingsModel(std::string_view extra) {
  FakeModel f;
  auto r = f.parseInto(settingsFixture(extra));
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a bad fixture the test is marked failed but carries on with the model as it is.
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return f;
}

// Walks a dotted path: "settings.general" takes "settings" as an object, then returns its
// "general" value. Each part before the last must name an object. The result refers into o, so o
// must outlive it.
const json::Value& settingsAt(const json::Object& o, std::string_view path) {
  const json::Object* cur = &o;
  while (true) {
    auto dot = path.find('.');
    const json::Value& v = cur->at(path.substr(0, dot));
    if (dot == std::string_view::npos) return v;
    path.remove_prefix(dot + 1);
    cur = &v.as_object();
  }
}

// Returns a copy, because the tree from presentWindow is a temporary that dies with this
// statement. The default ViewState will do for callers that check only values held in the model;
// pass v when the view matters.
json::Object generalTree(const FakeModel& f, const ViewState& v = {}) {
  return settingsAt(presentWindow(f.state, v, ColorScheme::light), "settings.general").as_object();
}

TEST(SettingsPage, PillsInOrderAndTheCurrentOne) {
  ViewState v;
  // First start: "通用" is current.
  auto pills = settingsPills(v);
  // Stops here on a wrong count, so the loop below cannot index past the end.
  ASSERT_EQ(pills.size(), 4u);
  const char* titles[] = {"通用", "权限与连接", "预览与记录", "账号"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pills[i].title, titles[i]);
    EXPECT_EQ(pills[i].current, i == 0);
  }
  FakeModel f = settingsModel("");
  // The expected colours come from the same palette lookup for the system theme in light mode, so
  // a changed colour value does not break this test, only a wrong role does.
  auto p = DesktopPalette::resolve(DesktopAppearance::system, ColorScheme::light);
  for (const char* title : titles) {
    act(f, v, "settings.pill", json::String(title));
    EXPECT_EQ(rawValue(v.settingsSection), title);
    auto tree = presentWindow(f.state, v, ColorScheme::light);
    EXPECT_EQ(settingsAt(tree, "settings.section").as_string(), title);
    for (const auto& pill : settingsAt(tree, "settings.pills").as_array()) {
      // Compared for every pill after every click, which also proves that the previous pill loses
      // its solid fill.
      bool current = pill.at("title").as_string() == title;
      EXPECT_EQ(pill.at("current").as_bool(), current);
      EXPECT_EQ(pill.at("fill").as_string(), p[current ? Role::solid : Role::quiet].text());
      EXPECT_EQ(pill.at("fg").as_string(), p[current ? Role::onSolid : Role::muted].text());
    }
  }
  // A name that is no section changes nothing; the pills never reach the model.
  act(f, v, "settings.pill", json::String("高级"));
  // The loop ended on "账号", so account is what must survive the unknown name.
  EXPECT_EQ(v.settingsSection, SettingsSection::account);
  EXPECT_TRUE(f.calls.empty());
}

// The check is due only when the access section is open and the model holds no doctor result yet.
TEST(SettingsPage, AppearRunsTheFirstDoctorCheckOnAccessOnly) {
  struct Case {
    SettingsSection section;
    const char* extra;
    bool runs;
  } cases[] = {
      {SettingsSection::access, R"("doctorAnswer":{})", true},  // the check finishes at once
      {SettingsSection::access, R"("doctor":{"checkedAt":"2026-01-01T07:50:00Z"})", false},
      {SettingsSection::general, "", false},
      {SettingsSection::preview, "", false},
      {SettingsSection::account, "", false},
  };
  for (const auto& c : cases) {
    FakeModel f = settingsModel(c.extra);
    ViewState v;
    v.settingsSection = c.section;
    // Asked before act(), because the check that act() starts changes the answer.
    EXPECT_EQ(settingsAppearRunsDoctor(f.state, v), c.runs) << rawValue(c.section) << c.extra;
    act(f, v, "settings.appear");
    EXPECT_EQ(f.calls, c.runs ? std::vector<std::string>{"runDoctorCheck"} : std::vector<std::string>{});
    // Opened again after the check ran: nothing more.
    act(f, v, "settings.appear");
    // In the first case the fixture's doctorAnswer has by now been stored as the result, so the
    // count stays at 1.
    EXPECT_EQ(f.calls.size(), c.runs ? 1u : 0u);
  }
}

// Fixes the precedence: countdown, then active preset, then unsupported, then an empty default
// status. A grace value of 0 still counts as a countdown, so it is the presence of the value that
// decides, not its size. An active display shows its preset even where the system reports no
// support.
TEST(VirtualDisplay, HeaderStatusElement) {
  struct Case {
    const char* extra;
    DisplayStatus status;
  } cases[] = {
      // A countdown wins whatever the display and the system say.
      {R"("virtualDisplayGraceRemaining":9,"virtualDisplayActive":true)",
       {DisplayStatusKind::countdown, {"9s 后关闭", CraftTone::warn}, true}},
      {R"("virtualDisplayGraceRemaining":9,"virtualDisplayActive":false,"virtualDisplaySupported":false)",
       {DisplayStatusKind::countdown, {"9s 后关闭", CraftTone::warn}, true}},
      {R"("virtualDisplayGraceRemaining":0)", {DisplayStatusKind::countdown, {"0s 后关闭", CraftTone::warn}, true}},
      // On: the preset's short label.
      {R"("virtualDisplayActive":true)", {DisplayStatusKind::preset, {"1440×900 HiDPI", CraftTone::good}, false}},
      {R"x("virtualDisplayActive":true,"virtualDisplaySupported":false,"virtualDisplayPreset":"iPhone 竖屏 (430×932 HiDPI)")x",
       {DisplayStatusKind::preset, {"iPhone 430×932 HiDPI", CraftTone::good}, false}},
      // Off.
      {R"("virtualDisplaySupported":false)", {DisplayStatusKind::unsupported, {"系统不支持", CraftTone::warn}, false}},
      {"", {}},
  };
  for (const auto& c : cases) {
    FakeModel f = settingsModel(c.extra);
    EXPECT_EQ(virtualDisplayStatus(f.state), c.status) << c.extra;
  }
}

// The three action flags stand for new, move and restore, in that order. New is offered in every
// case; move needs a running app without a managed window, and restore needs a managed window
// while the display is on. In the last case the display is off, so Terminal's window is ignored
// and move is offered again.
TEST(VirtualDisplay, QuickAppTilesAndMenuActions) {
  // Codex not running, Terminal running, Chrome running with a managed window, and a managed
  // window of Codex while the display is off (which does not count).
  struct Case {
    const char* extra;
    const char* id;
    Role icon;
    StatusText state;
    VirtualAppActions actions;
  } cases[] = {
      {R"("virtualDisplayActive":true)", "com.openai.codex", Role::muted, {"未启动", CraftTone::muted}, {true, false, false}},
      {R"("virtualDisplayActive":true)", "com.apple.Terminal", Role::accent, {"运行中", CraftTone::muted}, {true, true, false}},
      {R"("virtualDisplayActive":true,"virtualWindows":[{"bundleID":"com.google.Chrome","windowID":12}])",
       "com.google.Chrome", Role::good, {"已在副屏", CraftTone::good}, {true, false, true}},
      {R"("virtualDisplayActive":true,"virtualWindows":[{"bundleID":"com.openai.codex","windowID":7}])",
       "com.openai.codex", Role::good, {"已在副屏", CraftTone::good}, {true, false, true}},
      {R"("virtualDisplayActive":false,"virtualWindows":[{"bundleID":"com.apple.Terminal","windowID":7}])",
       "com.apple.Terminal", Role::accent, {"运行中", CraftTone::muted}, {true, true, false}},
  };
  for (const auto& c : cases) {
    FakeModel f = settingsModel(c.extra);
    auto it = std::find_if(f.state.virtualQuickApps.begin(), f.state.virtualQuickApps.end(),
                           [&](const VirtualQuickApp& a) { return a.id == c.id; });
    // Guards the dereference of it below against an id that the fixture does not list.
    ASSERT_NE(it, f.state.virtualQuickApps.end());
    auto t = quickAppTile(f.state, *it);
    EXPECT_EQ(t.iconRole, c.icon) << c.extra << c.id;
    EXPECT_EQ(t.state, c.state) << c.extra << c.id;
    EXPECT_EQ(t.actions, c.actions) << c.extra << c.id;
  }
  // The tile and the menu offer the same actions under their own words.
  FakeModel f = settingsModel(R"("virtualDisplayActive":true,
      "virtualWindows":[{"bundleID":"com.google.Chrome","windowID":12}],
      "virtualOtherApps":[{"id":"com.google.Chrome","name":"Chrome","running":true},
                          {"id":"org.gimp.GIMP","name":"GIMP","running":true},
                          {"id":"org.example.Idle","name":"Idle","running":false}])");
  auto vd = settingsAt(generalTree(f), "vd").as_object();
  // Collects the titles in tree order, so the comparisons below check the order of the actions as
  // well as their presence.
  auto titles = [](const json::Value& entry) {
    std::vector<std::string> out;
    for (const auto& a : entry.at("actions").as_array()) out.emplace_back(a.at("title").as_string());
    return out;
  };
  const auto& tiles = vd.at("tiles").as_array();
  ASSERT_EQ(tiles.size(), 3u);
  // The tiles keep the fixture's order: Codex, Terminal, Chrome.
  EXPECT_EQ(titles(tiles[0]), (std::vector<std::string>{"新建"}));
  EXPECT_EQ(titles(tiles[1]), (std::vector<std::string>{"新建", "移入"}));
  EXPECT_EQ(titles(tiles[2]), (std::vector<std::string>{"新建", "归位"}));
  const auto& others = vd.at("otherApps").as_array();
  ASSERT_EQ(others.size(), 3u);
  EXPECT_EQ(others[0].at("name").as_string(), "Chrome");
  // Chrome is listed both as a tile and here, and its one managed window gives it the restore
  // action in both places.
  EXPECT_EQ(titles(others[0]), (std::vector<std::string>{"新建独立窗口", "归位到主屏"}));
  EXPECT_EQ(titles(others[1]), (std::vector<std::string>{"新建独立窗口", "移入当前窗口"}));
  EXPECT_EQ(titles(others[2]), (std::vector<std::string>{"新建独立窗口"}));
}

// Each row starts from the default fixture and changes as little as it can. In the third, the
// empty quick app list hides the grid, and two windows of the same app count as 2, so the count is
// of windows and not of apps.
TEST(VirtualDisplay, CardPartsAndDisabledRules) {
  struct Case {
    const char* extra;
    bool switchEnabled, actionsEnabled, managed, others, grid, notice;
    CraftTone noticeTone;
    const char* count;
  } cases[] = {
      // Off on a supported system: switch and presets usable, no managed row, no grid.
      {"", true, true, false, false, false, false, CraftTone::muted, "已托管 0 个窗口"},
      // On, nothing managed, no other apps: the count row with "全部归位" and no menu.
      {R"("virtualDisplayActive":true)", true, true, true, false, true, false, CraftTone::muted, "已托管 0 个窗口"},
      {R"("virtualDisplayActive":true,"virtualQuickApps":[],"virtualOtherApps":[{"id":"a.b","name":"AB"}],
          "virtualWindows":[{"bundleID":"a.b","windowID":1},{"bundleID":"a.b","windowID":2}])",
       true, true, true, true, false, false, CraftTone::muted, "已托管 2 个窗口"},
      // Busy: every display control waits.
      {R"("virtualDisplayActive":true,"virtualDisplayBusy":true)", false, false, true, false, true, false,
       CraftTone::muted, "已托管 0 个窗口"},
      // Unsupported: switch and presets disabled, the rest follows busy only.
      {R"("virtualDisplaySupported":false)", false, true, false, false, false, false, CraftTone::muted,
       "已托管 0 个窗口"},
      // Notices: empty text shows none; an error is drawn bad.
      {R"("virtualDisplayNotice":"")", true, true, false, false, false, false, CraftTone::muted, "已托管 0 个窗口"},
      {R"("virtualDisplayNotice":"虚拟工作屏已关闭。")", true, true, false, false, false, true, CraftTone::muted,
       "已托管 0 个窗口"},
      {R"("virtualDisplayNotice":"未能创建 Kelvane 虚拟显示器，请稍后重试。","virtualDisplayNoticeIsError":true)", true,
       true, false, false, false, true, CraftTone::bad, "已托管 0 个窗口"},
  };
  for (const auto& c : cases) {
    FakeModel f = settingsModel(c.extra);
    auto card = virtualDisplayCard(f.state);
    EXPECT_EQ(card.switchEnabled, c.switchEnabled) << c.extra;
    EXPECT_EQ(card.actionsEnabled, c.actionsEnabled) << c.extra;
    EXPECT_EQ(card.managedShown, c.managed) << c.extra;
    EXPECT_EQ(card.otherAppsShown, c.others) << c.extra;
    EXPECT_EQ(card.gridShown, c.grid) << c.extra;
    EXPECT_EQ(card.noticeShown, c.notice) << c.extra;
    // The tone matters only for a visible notice; in the other rows the table's value is a filler.
    if (c.notice) {
      EXPECT_EQ(card.noticeTone, c.noticeTone) << c.extra;
    }
    EXPECT_EQ(card.managedCount, c.count) << c.extra;
  }
}

TEST(VirtualDisplay, ControlsKeepToTheDisabledRules) {
  // Busy: nothing of the display reaches the model, but the auto-teardown switch still writes.
  FakeModel busy = settingsModel(R"("virtualDisplayActive":true,"virtualDisplayBusy":true,"virtualDisplayGraceRemaining":5,
      "virtualWindows":[{"bundleID":"com.google.Chrome","windowID":12}])");
  ViewState v;
  // The fixture has a countdown and a managed Chrome window so that keepOpen and restore would
  // otherwise be allowed. Busy is then the only reason left for refusing them.
  act(busy, v, "settings.vd.enabled", false);
  act(busy, v, "settings.vd.preset", json::String("桌面高清 (1920×1080 HiDPI)"));
  act(busy, v, "settings.vd.keepOpen");
  act(busy, v, "settings.vd.restoreAll");
  act(busy, v, "settings.vd.app", json::Object{{"id", "com.google.Chrome"}, {"action", "restore"}});
  act(busy, v, "settings.vd.app", json::Object{{"id", "com.openai.codex"}, {"action", "new"}});
  EXPECT_TRUE(busy.calls.empty());
  act(busy, v, "settings.vd.autoTeardown", false);
  EXPECT_FALSE(busy.state.virtualDisplayAutoTeardownOnDisconnect);
  EXPECT_FALSE(settingsAt(generalTree(busy), "vd.autoTeardown").as_bool());
  // The first card never waits either.
  act(busy, v, "settings.privacy", true);
  act(busy, v, "settings.appearance", json::String("Linen"));
  // Only the privacy switch shows up as a call. The teardown switch and the theme change the state
  // without being recorded, which is why they are checked through the state.
  EXPECT_EQ(busy.calls, std::vector<std::string>{"setPrivacyPaused(true)"});
  EXPECT_EQ(busy.state.appearance, DesktopAppearance::linen);

  // Unsupported: the switch and the presets do nothing.
  FakeModel none = settingsModel(R"("virtualDisplaySupported":false)");
  act(none, v, "settings.vd.enabled", true);
  act(none, v, "settings.vd.preset", json::String("桌面高清 (1920×1080 HiDPI)"));
  EXPECT_TRUE(none.calls.empty());

  // An action the app does not offer is refused: moving an app that is not running, restoring
  // one without a managed window, an app that is not listed.
  FakeModel f = settingsModel(R"("virtualDisplayActive":true)");
  // The display is on and not busy here, so each refusal comes from the app or the missing
  // countdown and not from the general rule.
  act(f, v, "settings.vd.app", json::Object{{"id", "com.openai.codex"}, {"action", "move"}});
  act(f, v, "settings.vd.app", json::Object{{"id", "com.apple.Terminal"}, {"action", "restore"}});
  act(f, v, "settings.vd.app", json::Object{{"id", "com.example.Missing"}, {"action", "new"}});
  act(f, v, "settings.vd.keepOpen");  // no countdown
  EXPECT_TRUE(f.calls.empty());
  // A picker title is not a preset.
  act(f, v, "settings.vd.preset", json::String("1920×1080"));
  EXPECT_TRUE(f.calls.empty());
}

// One continuous story: each step depends on the state left by the one before, so the steps cannot
// be reordered without changing the expected notices and counts.
TEST(VirtualDisplay, FakePlaysTheOperations) {
  FakeModel f = settingsModel("");
  ViewState v;
  act(f, v, "settings.vd.preset", json::String("iPad mini 横屏 (1133×744 HiDPI)"));
  EXPECT_EQ(f.state.virtualDisplayPreset, VirtualDisplayPreset::iPadMiniLandscape);
  EXPECT_FALSE(f.state.virtualDisplayNotice);  // off: only recorded for the next start
  act(f, v, "settings.vd.enabled", true);
  EXPECT_TRUE(f.state.virtualDisplayActive);
  // The notice names the preset recorded while the display was off, which shows that the start
  // used it.
  EXPECT_EQ(f.state.virtualDisplayNotice, "虚拟工作屏已就绪（ID #3 · iPad mini 1133×744 HiDPI）");
  auto vd = settingsAt(generalTree(f), "vd").as_object();
  EXPECT_TRUE(vd.at("switchOn").as_bool());
  EXPECT_EQ(vd.at("pill").at("text").as_string(), "iPad mini 1133×744 HiDPI");
  EXPECT_TRUE(vd.at("presets").as_array()[1].at("selected").as_bool());
  // Terminal runs: move it in, then the tile offers restore.
  act(f, v, "settings.vd.app", json::Object{{"id", "com.apple.Terminal"}, {"action", "move"}});
  EXPECT_EQ(f.calls.back(), "moveAppToVirtualDisplay(com.apple.Terminal, Terminal)");
  EXPECT_EQ(f.state.virtualDisplayNotice, "已将 Terminal 移入虚拟工作屏（窗口 #4101）");
  // Index 1 is Terminal in the fixture. Its move flag has turned off and its restore flag on.
  EXPECT_EQ(quickAppTile(f.state, f.state.virtualQuickApps[1]).actions, (VirtualAppActions{true, false, true}));
  act(f, v, "settings.vd.app", json::Object{{"id", "com.openai.codex"}, {"action", "new"}});
  EXPECT_EQ(f.calls.back(), "openDedicatedVirtualWindow(com.openai.codex, Codex, Codex)");
  // Two windows: the Terminal one moved in and the Codex one just opened.
  EXPECT_EQ(settingsAt(generalTree(f), "vd.managedCount").as_string(), "已托管 2 个窗口");
  act(f, v, "settings.vd.app", json::Object{{"id", "com.apple.Terminal"}, {"action", "restore"}});
  // Restoring one app takes back its own window only, so Codex's is left and the restoreAll below
  // reports 1.
  EXPECT_EQ(f.state.virtualDisplayNotice, "已将 Terminal 的 1 个窗口归位至主屏。");
  act(f, v, "settings.vd.restoreAll");
  EXPECT_EQ(f.state.virtualDisplayNotice, "已将 1 个虚拟屏窗口全部归位至主屏。");
  act(f, v, "settings.vd.restoreAll");
  // With nothing left to restore, the action is still accepted and answers with a plain notice,
  // not an error.
  EXPECT_EQ(f.state.virtualDisplayNotice, "当前没有待归位的虚拟屏窗口。");
  EXPECT_FALSE(f.state.virtualDisplayNoticeIsError);
  // A start that fails leaves the switch off with an error notice.
  FakeModel g = settingsModel(R"("virtualDisplayAnswer":"未能创建 Kelvane 虚拟显示器，请稍后重试。")");
  // The text in virtualDisplayAnswer makes the fake's start fail, and it comes back as the notice.
  act(g, v, "settings.vd.enabled", true);
  EXPECT_FALSE(settingsAt(generalTree(g), "vd.switchOn").as_bool());
  EXPECT_TRUE(settingsAt(generalTree(g), "vd.noticeShown").as_bool());
  auto p = DesktopPalette::resolve(DesktopAppearance::system, ColorScheme::light);
  EXPECT_EQ(settingsAt(generalTree(g), "vd.noticeColor").as_string(), p[Role::bad].text());
}

// Follows each switch from act() through the model and back into the tree, so a switch shows the
// state that resulted and not the one asked for.
TEST(SettingsPage, SwitchesShowWhatTheModelPublishes) {
  // First start: the theme reads "跟随系统"; the switches read the model's values.
  FakeModel f = settingsModel(R"("privacyPaused":true,"loginItemStatus":"requiresApproval",
                                 "loginItemAnswer":"requiresApproval")");
  ViewState v;
  auto g = generalTree(f);
  EXPECT_EQ(g.at("appearanceIndex").as_int64(), 0);
  EXPECT_EQ(g.at("appearances").as_array()[0].as_string(), "跟随系统");
  EXPECT_EQ(g.at("appearances").as_array().size(), 4u);
  EXPECT_TRUE(g.at("privacyPaused").as_bool());
  EXPECT_FALSE(g.at("keepAwake").as_bool());
  EXPECT_FALSE(g.at("launchAtLogin").as_bool());  // waiting for approval reads as off
  // Turned on, but the system holds it for approval: still off.
  act(f, v, "settings.launchAtLogin", true);
  // The request reaches the model even though the switch stays off afterwards.
  EXPECT_EQ(f.calls.back(), "setLaunchAtLogin(true)");
  EXPECT_FALSE(settingsAt(generalTree(f), "launchAtLogin").as_bool());
  // The fake gives this answer to the next request only, so the switch has to be turned on once
  // more before the new status shows.
  f.loginItemAnswer = LoginItemStatus::enabled;
  act(f, v, "settings.launchAtLogin", true);
  EXPECT_TRUE(settingsAt(generalTree(f), "launchAtLogin").as_bool());
  act(f, v, "settings.keepAwake", true);
  act(f, v, "settings.privacy", false);
  EXPECT_TRUE(settingsAt(generalTree(f), "keepAwake").as_bool());
  EXPECT_FALSE(settingsAt(generalTree(f), "privacyPaused").as_bool());
  act(f, v, "settings.appearance", json::String("Tokyo Night"));
  EXPECT_EQ(settingsAt(generalTree(f), "appearanceIndex").as_int64(), 1);
  // The palette follows the chosen theme.
  auto tree = presentWindow(f.state, v, ColorScheme::light);
  // Dark although ColorScheme::light is passed in: "Tokyo Night" decides for itself and does not
  // follow the system scheme.
  EXPECT_TRUE(settingsAt(tree, "dark").as_bool());
  // A fixture with an unknown login state or preset is refused.
  FakeModel bad;
  // Parsing has to fail rather than fall back to a default, or a mistyped fixture would quietly
  // test the wrong state. The preset below is refused because a bare size is not its full text.
  EXPECT_FALSE(bad.parseInto(R"({"loginItemStatus":"maybe"})"));
  EXPECT_FALSE(bad.parseInto(R"({"virtualDisplayPreset":"1440×900"})"));
}

}  // namespace
}  // namespace kelvane
