#include "menubar/ui/present/presenters.h"

#include <gtest/gtest.h>

#include <map>

#include "menubar/ui/present/fake_model.h"
#include "menubar/ui/tests/views_testing.h"

namespace kelvane {
namespace {

namespace json = base::json;

ModelState state(std::string_view fixture) { return testing::fixtureState(fixture); }

// A path into a presented tree: "gate.login.button.enabled".
const json::Value& at(const json::Object& o, std::string_view path) {
  const json::Value* v = nullptr;
  const json::Object* cur = &o;
  while (true) {
    auto dot = path.find('.');
    auto key = path.substr(0, dot);
    v = &cur->at(key);
    if (dot == std::string_view::npos) return *v;
    path.remove_prefix(dot + 1);
    cur = &v->as_object();
  }
}

TEST(Presenters, GateOrShell) {
  struct Case {
    const char* fixture;
    bool skipped;
    bool shell;
    int step;
  } cases[] = {
      {R"({})", false, false, 1},
      {R"({"account":"a"})", false, false, 2},
      {R"({"account":"a","pairing":{"device":"d"}})", false, false, 3},
      {R"({"account":"a","pairing":{"device":"d"}})", true, true, 3},
      {R"({"account":"a","pairing":{"device":"d"},"accessibilityReady":true})", false, true, 3},
      {R"({"account":"a","pairing":{"device":"d"},"running":true})", false, true, 3},
      {R"({"account":"","pairing":{"device":"d"},"accessibilityReady":true})", true, false, 1},
      {R"({"account":"a","accessibilityReady":true,"running":true})", true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    ViewState v;
    v.skippedAccessGate = c.skipped;
    auto m = state(c.fixture);
    EXPECT_EQ(showsMainShell(m, v), c.shell);
    EXPECT_EQ(onboardingStep(m), c.step);
  }
}

TEST(Presenters, StepCapsules) {
  for (int step = 1; step <= 3; ++step) {
    const char* fixtures[] = {R"({})", R"({"account":"a"})", R"({"account":"a","pairing":{}})"};
    auto m = state(fixtures[step - 1]);
    auto tree = presentWindow(m, {}, ColorScheme::light);
    auto caps = at(tree, "gate.capsules").as_array();
    auto p = DesktopPalette::porcelain();
    for (int i = 1; i <= 3; ++i) {
      const auto& c = caps[i - 1].as_object();
      EXPECT_EQ(c.at("width").as_int64(), i == step ? 24 : 8) << step << " " << i;
      EXPECT_EQ(c.at("fill").as_string(), (i <= step ? p[Role::accent] : p[Role::hairline]).text()) << step << " " << i;
    }
  }
}

TEST(Presenters, StatusDescriptor) {
  struct Case {
    const char* fixture;
    StatusText want;
  } cases[] = {
      {R"({"privacyPaused":true})", {"已暂停手机控制", CraftTone::warn}},
      {R"({"privacyPaused":true,"running":true,"online":true})", {"已暂停手机控制", CraftTone::warn}},
      {R"({})", {"未开启", CraftTone::muted}},
      {R"({"running":true,"online":true})", {"已开启 · 手机可直接连接", CraftTone::good}},
      {R"({"running":true})", {"正在重连…", CraftTone::warn}},
  };
  for (const auto& c : cases) EXPECT_EQ(statusDescriptor(state(c.fixture)), c.want) << c.fixture;
}

TEST(Presenters, FrameStatusBarPageAndDot) {
  struct Case {
    const char* fixture;
    StatusBar bar;
    Page page;
    bool dot;
  } cases[] = {
      {R"({"error":"x","busy":true,"accessibilityReady":true})", StatusBar::error, Page::overview, false},
      {R"({"busy":true,"accessibilityReady":true,"relayHealthOK":true})", StatusBar::busy, Page::overview, false},
      {R"({"accessibilityReady":true,"relayHealthOK":false,"selectedTab":"应用"})", StatusBar::none, Page::apps, true},
      {R"({"accessibilityReady":true,"signatureConflict":true,"selectedTab":"设置"})", StatusBar::none, Page::settings, true},
      {R"({"browsingWorkspaces":true,"accessibilityReady":true})", StatusBar::none, Page::workspaces, false},
      {R"({"browsingWorkspaces":true,"running":true,"selectedTab":"应用"})", StatusBar::none, Page::apps, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto m = state(c.fixture);
    EXPECT_EQ(statusBar(m), c.bar);
    EXPECT_EQ(mainPage(m), c.page);
    EXPECT_EQ(settingsAttention(m), c.dot);
  }
  // While the workspace panel is open no button is selected.
  auto m = state(R"({"browsingWorkspaces":true})");
  EXPECT_FALSE(navSelected(m, MissionTab::overview));
}

TEST(Presenters, CollapsedSidebarHidesPauseAndDot) {
  auto m = state(R"({"privacyPaused":true,"account":"a","pairing":{},"running":true})");
  ViewState v;
  auto open = presentWindow(m, v, ColorScheme::light);
  EXPECT_TRUE(at(open, "sidebar.pauseShown").as_bool());
  EXPECT_TRUE(at(open, "sidebar.nav").as_array()[2].as_object().at("showDot").as_bool());
  EXPECT_EQ(at(open, "sidebar.width").as_int64(), 208);
  v.sidebarCollapsed = true;
  auto shut = presentWindow(m, v, ColorScheme::light);
  EXPECT_FALSE(at(shut, "sidebar.pauseShown").as_bool());
  EXPECT_FALSE(at(shut, "sidebar.nav").as_array()[2].as_object().at("showDot").as_bool());
  EXPECT_EQ(at(shut, "sidebar.width").as_int64(), 62);
  EXPECT_EQ(at(shut, "sidebar.toggleTip").as_string(), "展开侧栏");
}

TEST(Presenters, ShareCapsule) {
  struct Case {
    const char* fixture;
    bool large;
    std::string label;
    Role fg, fill;
    double font, padH, padV;
    bool enabled, independent;
  } cases[] = {
      {R"({"running":true})", false, "停止共享", Role::bad, Role::badSoft, 13, 14, 7, true, false},
      {R"({"running":true})", true, "停止共享", Role::bad, Role::badSoft, 14, 22, 10, true, false},
      {R"({})", true, "开启手机控制", Role::muted, Role::quiet, 14, 22, 10, false, false},
      {R"({"selection":{"enabled":["Codex","Claude","Terminal"]}})", false, "开启手机控制（1 项）", Role::onSolid,
       Role::solid, 13, 14, 7, true, true},
      {R"({"accessibilityReady":true,"selection":{"enabled":["项目文件"]}})", false, "开启手机控制", Role::muted,
       Role::quiet, 13, 14, 7, false, false},
      {R"({"accessibilityReady":true,"selection":{"enabled":["Codex"]}})", false, "开启手机控制", Role::onSolid,
       Role::solid, 13, 14, 7, true, false},
      {R"({"selection":{"enabled":["Codex"]}})", false, "开启手机控制（0 项）", Role::muted, Role::quiet, 13, 14, 7,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto b = primaryShareButton(state(c.fixture), c.large);
    EXPECT_EQ(b.label, c.label);
    EXPECT_EQ(b.foreground, c.fg);
    EXPECT_EQ(b.fill, c.fill);
    EXPECT_EQ(b.fontSize, c.font);
    EXPECT_EQ(b.padH, c.padH);
    EXPECT_EQ(b.padV, c.padV);
    EXPECT_EQ(b.enabled, c.enabled);
    EXPECT_EQ(b.independentOnly, c.independent);
  }
}

TEST(Presenters, SolidButton) {
  auto big = solidPrimaryButton(std::string("bolt.fill"), 46, false, false);
  EXPECT_EQ(big.iconSize, 15);
  EXPECT_EQ(big.titleSize, 15.5);
  auto small = solidPrimaryButton(std::string("bolt.fill"), 45.9, false, false);
  EXPECT_EQ(small.iconSize, 13.5);
  EXPECT_EQ(small.titleSize, 14);
  auto busy = solidPrimaryButton(std::string("bolt.fill"), 42, true, false);
  EXPECT_TRUE(busy.spinner);
  EXPECT_FALSE(busy.showIcon);
  EXPECT_TRUE(busy.enabled);
  auto off = solidPrimaryButton(std::nullopt, 42, false, true);
  EXPECT_EQ(off.fillOpacity, 0.45);
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.showIcon);
}

TEST(Presenters, OnboardingEnableRulesAndTexts) {
  struct Case {
    const char* fixture;
    const char* path;
    json::Value want;
  } cases[] = {
      {R"({"username":"   ","password":"x"})", "gate.login.button.enabled", true},
      {R"({"username":"a","password":""})", "gate.login.button.enabled", false},
      {R"({"username":"a","password":"b","busy":true})", "gate.login.button.enabled", false},
      {R"({"username":"a","password":"b","busy":true})", "gate.login.button.spinner", true},
      {R"({"signup":true})", "gate.login.button.title", "注册并继续"},
      {R"({"signup":true})", "gate.login.passwordPlaceholder", "至少 10 位"},
      {R"({})", "gate.login.passwordPlaceholder", "输入密码"},
      {R"({"remembered":true})", "gate.login.rowShown", true},
      {R"({"remembered":true})", "gate.login.reconnectShown", false},
      {R"({"remembered":true})", "gate.login.clearShown", true},
      {R"({})", "gate.login.rowShown", false},
      {R"({"account":"a","deviceName":"  \n"})", "gate.bind.button.enabled", false},
      {R"({"account":"a","deviceName":"我的Mac"})", "gate.bind.button.enabled", true},
      {R"({"account":"a","repairDevice":"旧机"})", "gate.header.title", "重新绑定这台电脑"},
      {R"({"account":"a","repairDevice":"旧机"})", "gate.bind.repairText", "「旧机」原凭证已失效，请重新绑定。"},
      {R"({"account":"a","repairDevice":""})", "gate.bind.repairText", "「」原凭证已失效，请重新绑定。"},
      {R"({"account":"a"})", "gate.bind.repairShown", false},
      {R"({"account":"a","pairing":{}})", "gate.permission.button.title", "一键开启授权"},
      {R"({"account":"a","pairing":{},"requestedAccess":true})", "gate.permission.button.title", "前往系统设置"},
      {R"({"account":"a","pairing":{},"signatureConflict":true})", "gate.header.symbol", "exclamationmark.shield.fill"},
      {R"({"account":"a","pairing":{},"signatureConflict":true})", "gate.permission.revealShown", true},
      {R"({"account":"a","pairing":{}})", "gate.header.symbol", "hand.raised.fill"},
      {R"({"deviceName":""})", "alerts.replaceMessage", "「」原有连接将失效。"},
      {R"({"privacyPaused":true})", "privacyMenu", "恢复手机控制"},
      {R"({})", "privacyMenu", "暂停手机控制"},
  };
  for (const auto& c : cases) {
    auto tree = presentWindow(state(c.fixture), {}, ColorScheme::light);
    EXPECT_EQ(at(tree, c.path), c.want) << c.fixture << " " << c.path;
  }
}

TEST(Presenters, PopoverStatusAndAction) {
  struct Case {
    const char* fixture;
    StatusText status;
    PopoverAction action;
  } cases[] = {
      {R"({"privacyPaused":true,"running":true,"online":true})", {"已暂停", CraftTone::warn}, PopoverAction::stop},
      {R"({"running":true})", {"连接中", CraftTone::warn}, PopoverAction::stop},
      {R"({"running":true,"online":true})", {"已开启", CraftTone::good}, PopoverAction::stop},
      {R"({})", {"未登录", CraftTone::muted}, PopoverAction::none},
      {R"({"account":"a"})", {"待绑定", CraftTone::warn}, PopoverAction::none},
      {R"({"account":"a","pairing":{},"selection":{"enabled":["Codex"]}})", {"未开启", CraftTone::muted},
       PopoverAction::start},
      {R"({"account":"a","pairing":{},"selection":{"enabled":["项目文件"]}})", {"未开启", CraftTone::muted},
       PopoverAction::none},
  };
  for (const auto& c : cases) {
    auto m = state(c.fixture);
    EXPECT_EQ(popoverStatus(m), c.status) << c.fixture;
    EXPECT_EQ(popoverHeaderAction(m), c.action) << c.fixture;
  }
  auto busy = presentPopover(state(R"({"account":"a","pairing":{},"busy":true,"selection":{"enabled":["Codex"]}})"),
                             ColorScheme::light);
  EXPECT_EQ(busy.at("action").as_string(), "start");
  EXPECT_FALSE(busy.at("actionEnabled").as_bool());
}

TEST(Presenters, PopoverRowsAndOrder) {
  using S = Source;
  struct Case {
    const char* fixture;
    std::vector<Source> want;
  } cases[] = {
      {R"({})", {S::codex, S::gravity, S::claude, S::grok, S::workbuddy}},
      {R"({"selection":{"enabled":["项目文件","Codex","Terminal"]}})", {S::files, S::codex, S::term}},
      {R"({"running":true,"sessionScope":{"enabled":["项目文件","Codex","Terminal"]}})", {S::codex, S::term, S::files}},
      {R"({"running":true,"sessionScope":{"enabled":[]},"selection":{"enabled":["Slack"]}})", {S::slack}},
      {R"({"selection":{"enabled":["项目文件","Codex","Claude","Ravlet","Terminal","Antigravity","微信"]}})",
       {S::files, S::codex, S::claude, S::grok, S::term}},
  };
  for (const auto& c : cases) EXPECT_EQ(popoverSources(state(c.fixture)), c.want) << c.fixture;
  auto tree = presentPopover(state(cases[4].fixture), ColorScheme::dark);
  const auto& rows = tree.at("rows").as_array();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[3].as_object().at("divider").as_bool());
  EXPECT_FALSE(rows[4].as_object().at("divider").as_bool());
  EXPECT_FALSE(tree.at("previewShown").as_bool());
  auto one = presentPopover(state(R"({"tunnels":1})"), ColorScheme::dark);
  EXPECT_EQ(one.at("previewText").as_string(), "本地预览 · 1 个端口");
  auto paused = presentPopover(state(R"({"privacyPaused":true})"), ColorScheme::light);
  EXPECT_EQ(paused.at("tileSymbol").as_string(), "pause.fill");
  EXPECT_EQ(at(paused, "privacy.title").as_string(), "恢复控制");
  EXPECT_EQ(at(paused, "privacy.icon").as_string(), "play.fill");
  EXPECT_TRUE(at(paused, "privacy.active").as_bool());
}

TEST(Presenters, ChosenWindowAndCrop) {
  Selection s;
  s.enabled = {Source::codex, Source::browser};
  s.window = WindowGrant{std::string(kChromeBundle), "1:2:3", "Chrome · x  #2", std::nullopt};
  s.pictureOnly = true;
  keepChosenWindowInScope(s);  // still enabled
  EXPECT_TRUE(s.window);
  s.enabled.erase(Source::codex);
  keepChosenWindowInScope(s);  // another source removed
  EXPECT_TRUE(s.window);
  s.browser = std::string(kSafariBundle);
  keepChosenWindowInScope(s);
  EXPECT_FALSE(s.window);
  EXPECT_FALSE(s.pictureOnly);

  s.window = WindowGrant{std::string(kSafariBundle), "1:2:3", "t", std::nullopt};
  s.pictureOnly = false;
  saveCrop(s, "9:9:9", std::string("0,0,1,1,10,10"));  // replaced window: dropped
  EXPECT_FALSE(s.window->crop);
  EXPECT_FALSE(s.pictureOnly);
  saveCrop(s, "1:2:3", std::string("0,0,1,1,10,10"));
  EXPECT_EQ(s.window->crop, "0,0,1,1,10,10");
  EXPECT_TRUE(s.pictureOnly);
  saveCrop(s, "1:2:3", std::nullopt);  // cleared: picture-only stays
  EXPECT_FALSE(s.window->crop);
  EXPECT_TRUE(s.pictureOnly);
}

TEST(Presenters, ControlsCallTheModel) {
  struct Case {
    const char* fixture;
    std::vector<std::pair<const char*, json::Value>> controls;
    std::vector<std::string> calls;
  } cases[] = {
      {R"({})", {{"login.submit", nullptr}}, {}},
      {R"({})", {{"login.return", nullptr}}, {"authenticate"}},
      {R"({"username":"a","password":"b"})", {{"login.submit", nullptr}}, {"authenticate"}},
      {R"({"account":"a","deviceName":"  "})", {{"bind.submit", nullptr}}, {}},
      {R"({"account":"a","deviceName":"Mac"})", {{"bind.submit", nullptr}}, {"pair(replace: false)"}},
      {R"({"account":"a","pairing":{}})", {{"permission.primary", nullptr}}, {"requestAccess"}},
      {R"({"account":"a","pairing":{},"requestedAccess":true})", {{"permission.primary", nullptr}},
       {"showAccessSettings"}},
      {R"({})", {{"nav", "apps"}}, {"closeWorkspaces"}},
      {R"({"running":true})", {{"share", nullptr}}, {"stop"}},
      {R"({"selection":{"enabled":["Codex","项目文件"],"fileDirectory":"/tmp"}})", {{"share", nullptr}},
       {"prepare(independentOnly: true)"}},
      {R"({})", {{"share", nullptr}}, {}},
      {R"({"privacyPaused":true})", {{"menu.privacy", nullptr}}, {"setPrivacyPaused(false)"}},
      {R"({})", {{"app.active", nullptr}}, {"checkAccess", "refreshLoginItemStatus"}},
      {R"({})", {{"window.appear", nullptr}}, {"setWindowVisible(true)", "checkAccess"}},
      {R"({})", {{"alert.replace.confirm", nullptr}}, {"pair(replace: true)"}},
      {R"({})", {{"popover.quit", nullptr}}, {"shutdownForExit", "stop"}},
      {R"({})", {{"popover.source", "Codex"}}, {"activateApp(Codex)"}},
      {R"({"account":"a","pairing":{},"busy":true,"selection":{"enabled":["Codex"]}})", {{"popover.action", nullptr}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    FakeModel fake;
    fake.state = state(c.fixture);
    ViewState v;
    for (const auto& [name, arg] : c.controls) act(fake, v, name, arg);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

TEST(Presenters, FakeModelEffects) {
  FakeModel fake;
  ViewState v;
  fake.state = state(R"({"signup":true,"username":" bob ","password":"123456789"})");
  act(fake, v, "login.submit");
  EXPECT_EQ(fake.state.error, "注册密码至少 10 个字符");
  EXPECT_TRUE(fake.state.account.empty());
  act(fake, v, "password", "1234567890");
  act(fake, v, "login.submit");
  EXPECT_EQ(fake.state.account, "bob");
  EXPECT_EQ(onboardingStep(fake.state), 2);
  act(fake, v, "deviceName", "-bad");
  act(fake, v, "bind.submit");
  EXPECT_EQ(fake.state.error, std::string(kBadDeviceName));
  act(fake, v, "deviceName", "工作室-Mac");
  act(fake, v, "bind.submit");
  EXPECT_EQ(fake.state.pairing, PairingInfo{"工作室-Mac"});
  EXPECT_EQ(onboardingStep(fake.state), 3);
  EXPECT_FALSE(showsMainShell(fake.state, v));
  act(fake, v, "permission.later");
  EXPECT_TRUE(showsMainShell(fake.state, v));
  act(fake, v, "popover.open", "settings");
  EXPECT_EQ(fake.state.selectedTab, MissionTab::settings);
  act(fake, v, "popover.quit");
  act(fake, v, "app.willTerminate");
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "shutdownForExit"), 2);
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "stop"), 1);
}

TEST(ShareBars, ScopeBarStates) {
  const char* grant = R"("window":{"bundle":"com.openai.codex","id":"7:41:100","title":"Codex — 41"})";
  struct Case {
    std::string fixture;
    bool shown;
    ScopeBar bar;
  } cases[] = {
      {R"({"selection":{"enabled":["Codex"]}})", true, {"共享单个窗口画面", true, false}},
      {std::string(R"({"selection":{"enabled":["Codex"],)") + grant + "}}", true, {"Codex — 41", true, true}},
      // Running: the session's window, no buttons; without a grant no bar at all.
      {std::string(R"({"running":true,"selection":{"enabled":["Codex"]},"sessionScope":{"enabled":["Codex"],)") + grant + "}}",
       true, {"Codex — 41", false, false}},
      {R"({"running":true,"selection":{"enabled":["Codex"]},"sessionScope":{"enabled":["Codex"]}})", false,
       {"共享单个窗口画面", false, false}},
      {R"({"selection":{"enabled":["Terminal","项目文件"]}})", false, {"共享单个窗口画面", true, false}},
  };
  for (const auto& c : cases) {
    auto m = state(c.fixture);
    EXPECT_EQ(scopeBarShown(m), c.shown) << c.fixture;
    EXPECT_EQ(windowScopeBar(m), c.bar) << c.fixture;
  }
}

TEST(ShareBars, TerminalBar) {
  EXPECT_FALSE(terminalBarShown(state(R"({"selection":{"enabled":["Codex"]}})")));
  EXPECT_FALSE(terminalBarShown(state(R"({"running":true,"selection":{"enabled":["Terminal"]}})")));
  auto m = state(R"({"selection":{"enabled":["Terminal"]}})");
  EXPECT_TRUE(terminalBarShown(m));
  EXPECT_EQ(terminalPathText(m), "主目录");
  EXPECT_EQ(terminalPathText(state(R"({"selection":{"enabled":["Terminal"],"terminalDirectory":"/srv/p"}})")), "/srv/p");
}

TEST(ShareBars, PickRemoveAndFolder) {
  FakeModel f;
  ASSERT_TRUE(f.parseInto(R"({"selection":{"enabled":["Codex"]},
      "onScreen":[{"bundle":"com.openai.codex","id":"7:41:100","title":"Codex — 41"},
                  {"bundle":"com.openai.codex","id":"7:42:100","title":"Codex — 42"},
                  {"bundle":"com.other","id":"9:1:5","title":"Other"}]})"));
  ViewState v;
  act(f, v, "scope.choose");
  ASSERT_TRUE(f.state.choosing);
  ASSERT_EQ(f.state.choices.size(), 2u);  // only windows of enabled apps
  act(f, v, "picker.pick", json::String("7:42:100"));
  ASSERT_TRUE(f.state.selection.window);
  EXPECT_EQ(f.state.selection.window->id, "7:42:100");
  EXPECT_TRUE(f.state.selection.pictureOnly);
  EXPECT_FALSE(f.state.choosing);
  act(f, v, "sheet.picker.dismissed");
  EXPECT_TRUE(f.state.choices.empty());
  act(f, v, "scope.remove");
  EXPECT_FALSE(f.state.selection.window);
  EXPECT_FALSE(f.state.selection.pictureOnly);
  EXPECT_EQ(windowScopeBar(f.state).title, "共享单个窗口画面");

  // Nothing on screen: no sheet, the error instead.
  f.onScreen.clear();
  act(f, v, "scope.choose");
  EXPECT_FALSE(f.state.choosing);
  EXPECT_FALSE(f.state.error.empty());

  // A cancelled panel keeps the directory; a chosen one replaces it.
  f.state.selection.setTerminalDirectory("/old");
  act(f, v, "terminal.folder");
  EXPECT_EQ(f.state.selection.terminalDirectory(), "/old");
  f.folderAnswer = "/new";
  act(f, v, "terminal.folder");
  EXPECT_EQ(f.state.selection.terminalDirectory(), "/new");
  act(f, v, "terminal.mode", true);
  EXPECT_TRUE(f.state.selection.projectMode);
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "folder(shareFiles: false)"), 2);
}

TEST(CropSheet, FitScalesUpAndDown) {
  struct Case {
    int w, h;
    double scale, width, height;
  } cases[] = {{1500, 1000, 0.48, 720, 480}, {600, 200, 760.0 / 600, 760, 200 * 760.0 / 600}, {760, 480, 1, 760, 480}};
  for (const auto& c : cases) {
    auto f = cropFit(c.w, c.h);
    EXPECT_DOUBLE_EQ(f.scale, c.scale) << c.w;
    EXPECT_DOUBLE_EQ(f.width, c.width) << c.w;
    EXPECT_DOUBLE_EQ(f.height, c.height) << c.w;
  }
  EXPECT_NEAR(cropFit(600, 200).height, 253.33, 0.01);
}

TEST(CropSheet, DragClampsInAnyDirection) {
  auto fit = cropFit(1500, 1000);  // 720 × 480
  struct Case {
    double x0, y0, x1, y1;
    CropRect want;
  } cases[] = {
      {180, 48, 540, 288, {180, 48, 360, 240}},
      {540, 288, 180, 48, {180, 48, 360, 240}},  // up and to the left: the same rectangle
      {-50, -10, 900, 700, {0, 0, 720, 480}},    // leaves the snapshot: clamped to its edges
      {700, 100, 1000, 200, {700, 100, 20, 100}},
      {800, 100, 900, 200, {}},  // no overlap at all
  };
  for (const auto& c : cases) EXPECT_EQ(cropDragRect(fit, c.x0, c.y0, c.x1, c.y1), c.want) << c.x0 << "," << c.y0;
  EXPECT_FALSE(cropSelectionAccepted({0, 0, 23.9, 100}));
  EXPECT_FALSE(cropSelectionAccepted({0, 0, 100, 23.9}));
  EXPECT_TRUE(cropSelectionAccepted({0, 0, 24, 24}));
  EXPECT_FALSE(cropSelectionAccepted({}));
}

TEST(CropSheet, CropText) {
  CropSource src;
  src.width = 1200;
  src.height = 800;
  src.image = FakeModel::syntheticSnapshot(1500, 1000);
  EXPECT_EQ(cropText(src, {180, 48, 360, 240}), "1200,800,0.25,0.1,0.75,0.6");
  EXPECT_EQ(cropText(src, {0, 0, 720, 480}), "1200,800,0.0,0.0,1.0,1.0");
  EXPECT_EQ(cropText(src, {240, 160, 240, 160}), "1200,800,0.3333333333333333,0.3333333333333333,0.6666666666666666,0.6666666666666666");
  // Very small fractions in exponent form.
  EXPECT_EQ(cropText(src, {720.0 / 32768, 0, 720 - 720.0 / 32768, 480}), "1200,800,3.0517578125e-05,0.0,1.0,1.0");
}

TEST(CropSheet, SaveWholeAndCancel) {
  const char* fixture = R"({"selection":{"enabled":["Codex"],"pictureOnly":false,
      "window":{"bundle":"com.openai.codex","id":"7:41:100","title":"Codex","crop":"1,1,0.0,0.0,0.5,0.5"}}})";
  FakeModel f;
  ViewState v;
  auto open = [&] {
    ASSERT_TRUE(f.parseInto(fixture));
    f.snapshotSize = {1500, 1000};
    act(f, v, "scope.region");
    ASSERT_TRUE(f.state.cropping);
  };
  auto drag = [&](double x0, double y0, double x1, double y1) {
    act(f, v, "crop.drag", json::Object{{"x0", x0}, {"y0", y0}, {"x1", x1}, {"y1", y1}});
  };
  // The region: too small is refused, 24 points and more are saved with picture-only on.
  open();
  drag(10, 10, 33.9, 60);
  EXPECT_FALSE(presentWindow(f.state, v, ColorScheme::light)["bars"].as_object().at("crop").as_object().at("saveEnabled").as_bool());
  act(f, v, "crop.region");
  EXPECT_TRUE(f.state.cropping);
  drag(540, 288, 180, 48);
  act(f, v, "crop.region");
  EXPECT_FALSE(f.state.cropping);
  EXPECT_EQ(f.state.selection.window->crop, "1200,800,0.25,0.1,0.75,0.6");
  EXPECT_TRUE(f.state.selection.pictureOnly);
  EXPECT_EQ(v.cropRect, CropRect{});  // the next sheet starts empty
  // The whole window: the crop goes, picture-only is left as it was.
  open();
  act(f, v, "crop.whole");
  EXPECT_FALSE(f.state.selection.window->crop);
  EXPECT_FALSE(f.state.selection.pictureOnly);
  // Cancel keeps the grant.
  open();
  drag(0, 0, 100, 100);
  act(f, v, "crop.cancel");
  EXPECT_FALSE(f.state.cropping);
  EXPECT_EQ(f.state.selection.window->crop, "1,1,0.0,0.0,0.5,0.5");
  // A grant replaced while the sheet was open ignores the result.
  open();
  f.state.selection.window->id = "7:99:100";
  drag(0, 0, 100, 100);
  act(f, v, "crop.region");
  EXPECT_EQ(f.state.selection.window->crop, "1,1,0.0,0.0,0.5,0.5");
}

TEST(HomePage, StartButtonAndBanner) {
  struct Case {
    const char* fixture;
    bool banner;
    HomeStart start;
    const char* call;  // what pressing it calls, or "" for the jump to the access settings
  } cases[] = {
      // Only sources that need Accessibility: no banner, the button leads to the settings.
      {R"({"selection":{"enabled":["Codex","Claude"]}})", false,
       {"先开启辅助功能权限", "hand.raised.fill", HomeAction::openAccess, true}, ""},
      {R"({"selection":{"enabled":["项目文件","Codex","Claude"],"fileDirectory":"/srv"}})", true,
       {"开启手机控制（1 项）", "power", HomeAction::prepareIndependent, true}, "prepare(independentOnly: true)"},
      {R"({"selection":{"enabled":["项目文件"],"fileDirectory":"/srv"}})", true,
       {"开启手机控制", "power", HomeAction::prepare, true}, "prepare(independentOnly: false)"},
      {R"({"accessibilityReady":true})", false, {"开启手机控制", "power", HomeAction::prepare, false}, nullptr},
      {R"({"accessibilityReady":true,"selection":{"enabled":["项目文件"]}})", false,
       {"开启手机控制", "power", HomeAction::prepare, false}, nullptr},  // no folder chosen
      {R"({"running":true,"selection":{"enabled":["Codex"]},"sessionScope":{"enabled":["Codex"]}})", true,
       {"先开启辅助功能权限", "hand.raised.fill", HomeAction::openAccess, true}, ""},
  };
  for (const auto& c : cases) {
    FakeModel f;
    ASSERT_TRUE(f.parseInto(c.fixture));
    EXPECT_EQ(homeAccessBanner(f.state), c.banner) << c.fixture;
    EXPECT_EQ(homeStartButton(f.state), c.start) << c.fixture;
    ViewState v;
    act(f, v, "home.start");
    if (!c.call) EXPECT_TRUE(f.calls.empty()) << c.fixture;
    else if (!*c.call) {
      EXPECT_EQ(f.state.selectedTab, MissionTab::settings);
      EXPECT_EQ(v.settingsSection, SettingsSection::access);
    } else EXPECT_EQ(f.calls, std::vector<std::string>{c.call}) << c.fixture;
  }
}

TEST(HomePage, SourcesCardAndChips) {
  auto home = [](const char* fixture) {
    ModelState m = state(fixture);
    return presentWindow(m, ViewState{}, ColorScheme::light)["home"].as_object();
  };
  auto p = DesktopPalette::resolve(DesktopAppearance::system, ColorScheme::light);
  // Seven running: five rows, dividers under the first four, "还有 2 个"; dots take the tones.
  auto h = home(R"({"running":true,"selection":{"enabled":["Codex"]},
      "sessionScope":{"enabled":["微信","Codex","Claude","Antigravity","Terminal","Slack","飞书"],"projectMode":true},
      "sourceTones":{"Codex":"good"}})");
  const auto& rows = h.at("rows").as_array();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].at("name").as_string(), "Codex");  // catalogue order
  EXPECT_EQ(rows[0].at("dot").as_string(), p[Role::good].text());
  EXPECT_EQ(rows[2].at("name").as_string(), "项目终端");
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(rows[i].at("divider").as_bool(), i < 4);
  EXPECT_EQ(h.at("more").as_string(), "还有 2 个");
  EXPECT_EQ(h.at("sourcesTitle").as_string(), "正在控制的应用");
  // Exactly five: no overflow line. Not running: the selection, muted dots.
  h = home(R"({"selection":{"enabled":["Codex","Claude","Antigravity","Terminal","Slack"]}})");
  EXPECT_EQ(h.at("rows").as_array().size(), 5u);
  EXPECT_EQ(h.at("more").as_string(), "");
  EXPECT_EQ(h.at("rows").as_array()[0].at("dot").as_string(), p[Role::muted].withOpacity(0.45).text());
  EXPECT_EQ(h.at("sourcesLink").as_string(), "修改 ›");
  // Chips: none, the countdown instead of the display, keep-awake first.
  EXPECT_FALSE(home("{}").at("chipsShown").as_bool());
  h = home(R"({"keepAwakeEnabled":true,"virtualDisplayActive":true,"virtualDisplayGraceRemaining":12})");
  const auto& chips = h.at("chips").as_array();
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[0].at("text").as_string(), "保持唤醒");
  EXPECT_EQ(chips[1].at("text").as_string(), "虚拟副屏 12s");
  EXPECT_EQ(chips[1].at("symbol").as_string(), "timer");
  EXPECT_EQ(home(R"({"virtualDisplayActive":true})").at("chips").as_array()[0].at("text").as_string(), "虚拟副屏");
  // Paused: the tile.
  h = home(R"({"running":true,"privacyPaused":true})");
  EXPECT_EQ(h.at("tileSymbol").as_string(), "pause.fill");
  EXPECT_EQ(h.at("tileFill").as_string(), p[Role::warnSoft].text());
  // The Ravlet variant's name.
  EXPECT_EQ(sourceDisplayName(state(R"({"selection":{"grok":"com.dunmere.ravlet.quorl"}})"), Source::grok), "Grok · Quorl");
  EXPECT_EQ(sourceDisplayName(state("{}"), Source::grok), "Ravlet");
}

using testing::FakeDesktop;

TEST(HomePage, CopyMarkClearsAfterEachOwnDelay) {
  using namespace std::chrono_literals;
  FakeModel f;
  ASSERT_TRUE(f.parseInto(R"({"address":"https://relay.example/k"})"));
  FakeDesktop d;
  ViewState v;
  v.desktop = &d;
  act(f, v, "home.copy");
  EXPECT_TRUE(v.copiedAddress);
  EXPECT_EQ(presentWindow(f.state, v, ColorScheme::light)["home"].as_object().at("copyTitle").as_string(), "已复制");
  d.advance(1000ms);
  act(f, v, "home.copy");  // a second press within 1.8 s
  d.advance(799ms);
  EXPECT_TRUE(v.copiedAddress);
  d.advance(1ms);  // the first press's delay ends: the mark goes, though the second came later
  EXPECT_FALSE(v.copiedAddress);
  EXPECT_EQ(d.copied, (std::vector<std::string>{"https://relay.example/k", "https://relay.example/k"}));
  act(f, v, "home.open");
  EXPECT_EQ(d.opened, std::vector<std::string>{"https://relay.example/k"});
  act(f, v, "home.qr");
  EXPECT_TRUE(v.showWebQR);
  act(f, v, "home.qr.dismissed");
  EXPECT_FALSE(v.showWebQR);
  act(f, v, "home.apps");
  EXPECT_EQ(f.state.selectedTab, MissionTab::apps);
}

TEST(Presenters, FixtureErrors) {
  EXPECT_FALSE(FakeModel::parse("{"));
  EXPECT_FALSE(FakeModel::parse(R"({"appearance":"tokyoNight"})"));
  EXPECT_FALSE(FakeModel::parse(R"({"selection":{"enabled":["nope"]}})"));
  EXPECT_FALSE(FakeModel::parse(R"({"running":"yes"})"));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

TEST(AccountSettings, RowsAndButtons) {
  struct Case {
    const char* fixture;
    std::string device;
    bool unbind, logout;
  } cases[] = {
      // Idle: both ways out; a bound name wins over the typed one.
      {R"({"account":"bob","pairing":{"device":"studio"},"deviceName":"typed","address":"https://r.example"})", "studio",
       true, true},
      // Sharing: both disabled.
      {R"({"account":"bob","pairing":{"device":"studio"},"running":true})", "studio", false, false},
      // A logout in progress: only logout waits; unbinding stays available.
      {R"({"account":"bob","pairing":{"device":""},"deviceName":"typed","busy":true})", "typed", true, false},
      // Nothing bound or typed: the host's name would follow, then "Mac".
      {R"({"account":"bob"})", "Mac", true, true},
  };
  for (const auto& c : cases) {
    ModelState m = state(c.fixture);
    auto a = accountSection(m);
    ASSERT_EQ(a.rows.size(), 3u);
    EXPECT_EQ(a.rows[0], (AccountRow{"当前账号", "bob", false})) << c.fixture;
    EXPECT_EQ(a.rows[1], (AccountRow{"电脑名称", c.device, false})) << c.fixture;
    EXPECT_EQ(a.rows[2], (AccountRow{"服务器", m.address, true})) << c.fixture;
    EXPECT_EQ(a.unbindEnabled, c.unbind) << c.fixture;
    EXPECT_EQ(a.logoutEnabled, c.logout) << c.fixture;

    // The controls keep to the same rule, whatever the layout lets through.
    FakeModel f;
    ASSERT_TRUE(f.parseInto(c.fixture));
    ViewState v;
    act(f, v, "account.unbind");
    EXPECT_EQ(v.forgetting, c.unbind) << c.fixture;
    EXPECT_TRUE(f.calls.empty()) << c.fixture;  // only the frame's alert
    act(f, v, "account.logout");
    EXPECT_EQ(f.calls, c.logout ? std::vector<std::string>{"logout"} : std::vector<std::string>{}) << c.fixture;
  }
}

TEST(AccountSettings, ConfirmedUnbindingShowsTheGate) {
  FakeModel f;
  ASSERT_TRUE(f.parseInto(R"({"account":"bob","pairing":{"device":"studio"},"accessibilityReady":true,
                              "selectedTab":"设置","settingsSection":"账号","selection":{"enabled":["Codex"]}})"));
  ASSERT_EQ(f.settingsSection, SettingsSection::account);
  ViewState v;
  v.settingsSection = *f.settingsSection;
  ASSERT_TRUE(showsMainShell(f.state, v));
  act(f, v, "account.unbind");
  auto tree = presentWindow(f.state, v, ColorScheme::light);
  EXPECT_TRUE(at(tree, "alerts.forgetting").as_bool());
  EXPECT_EQ(at(tree, "settingsSection").as_string(), "账号");
  act(f, v, "alert.forget.confirm");
  EXPECT_FALSE(v.forgetting);
  EXPECT_EQ(f.calls, std::vector<std::string>{"forget"});
  EXPECT_FALSE(showsMainShell(f.state, v));
  EXPECT_EQ(onboardingStep(f.state), 2);
  EXPECT_TRUE(f.state.selection.enabled.empty());
  // A section name the window does not know is refused.
  FakeModel g;
  EXPECT_FALSE(g.parseInto(R"({"settingsSection":"高级"})"));
}

}  // namespace
}  // namespace kelvane
