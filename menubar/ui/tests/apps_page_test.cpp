/*
 * Checks the apps page and its panel of saved workspaces without a window. Fixtures in JSON become
 * a model state or a FakeModel; the tests then read the presented cards and trees, or send named
 * actions through act() and look at what changed. FakeModel records the calls it gets in order, so
 * a test can tell an action stopped before the model from one the model itself refused. ViewState
 * holds what belongs to the view alone, such as an expanded group or a pending removal, and is
 * passed along with the model.
 */
#include "menubar/ui/present/apps_page.h"

#include <gtest/gtest.h>

#include "menubar/core/operations.h"
#include "menubar/ui/present/fake_model.h"
#include "menubar/ui/tests/views_testing.h"

namespace kelvane {
namespace {

namespace json = base::json;

ModelState appsState(std::string_view fixture) { return testing::fixtureState(fixture); }

// Each row gives a fixture, one source and the whole card expected for it. In these rows the
// status is nullopt exactly where the card has options; a StatusText with empty text is a
// different result, seen while sharing when the source is in scope but has no badge.
TEST(AppsPage, CardNamesStatusLinesAndOptions) {
  // Selection and session scope differ on purpose: Source::claude is selected but not in scope,
  // and the files source is in scope but not selected. The first must show an unlit dot with its
  // switch value still on, the second a lit dot with the value off. The tone given for
  // Source::claude must have no effect, as it is out of scope.
  constexpr const char* kRunning =
      R"({"running":true,"accessibilityReady":true,"selection":{"enabled":["Codex","Claude"]},
          "sessionScope":{"enabled":["Codex","项目文件"]},"sourceBadges":{"Codex":"窗口已发现"},
          "sourceTones":{"Codex":"good","Claude":"good"}})";
  struct Case {
    const char* fixture;
    Source source;
    const char* name;
    std::optional<StatusText> status;
    bool options;
    bool switchShown, switchOn, dotLit;
    // The defaults keep rows short: one that leaves out the last two fields expects an empty
    // folder title and no calibration.
    const char* folderTitle = "";
    bool calibrate = false;
  } cases[] = {
      {R"({})", Source::claude, "Claude", StatusText{"未选择"}, false, true, false, false},
      {R"({"selection":{"enabled":["Claude"]}})", Source::claude, "Claude", StatusText{"已勾选"}, false, true, true, false},
      {R"({"selection":{"enabled":["项目文件"]}})", Source::files, "项目文件", std::nullopt, true, true, true, false,
       "选择目录…"},
      {R"({"selection":{"enabled":["项目文件"],"fileDirectory":"/Users/me/Projects/demo"}})", Source::files, "项目文件",
       std::nullopt, true, true, true, false, "demo"},
      {R"({"selection":{"enabled":["Codex"]}})", Source::codex, "Codex", StatusText{"已勾选"}, false, true, true, false},
      {R"({"accessibilityReady":true,"selection":{"enabled":["Codex"]}})", Source::codex, "Codex", std::nullopt, true,
       true, true, false, "", true},
      {R"({"accessibilityReady":true})", Source::codex, "Codex", StatusText{"未选择"}, false, true, false, false},
      {R"({"selection":{"enabled":["浏览器"]}})", Source::browser, "浏览器", std::nullopt, true, true, true, false},
      {R"({"selection":{"enabled":["Ravlet"],"grok":"com.dunmere.ravlet.quorl"}})", Source::grok, "Grok · Quorl",
       std::nullopt, true, true, true, false},
      {R"({"selection":{"grok":"com.dunmere.ravlet.quorl"}})", Source::grok, "Grok · Quorl", StatusText{"未选择"}, false,
       true, false, false},
      {R"({"selection":{"enabled":["Ravlet"]}})", Source::grok, "Ravlet", std::nullopt, true, true, true, false},
      {R"({"selection":{"projectMode":true}})", Source::term, "项目终端", StatusText{"未选择"}, false, true, false, false},
      {R"({"selection":{"enabled":["Terminal"]}})", Source::term, "Terminal", StatusText{"已勾选"}, false, true, true,
       false},
      // While sharing: the session's scope, badges and dots, no switches and no options.
      {kRunning, Source::codex, "Codex", StatusText{"窗口已发现", CraftTone::good}, false, false, true, true},
      {kRunning, Source::claude, "Claude", StatusText{"未选择"}, false, false, true, false},
      {kRunning, Source::files, "项目文件", StatusText{"", CraftTone::muted}, false, false, false, true},
      {R"({"running":true,"selection":{"projectMode":true},"sessionScope":{"enabled":["Terminal"]}})", Source::term,
       "Terminal", StatusText{""}, false, false, false, true},
      {R"({"running":true,"sessionScope":{"enabled":["Terminal"],"projectMode":true}})", Source::term, "项目终端",
       StatusText{""}, false, false, false, true},
  };
  for (const auto& c : cases) {
    // A failure in the loop would otherwise show only the shared line of the EXPECT, not which
    // fixture and source it came from.
    SCOPED_TRACE(std::string(c.fixture) + " " + std::string(rawValue(c.source)));
    auto m = appsState(c.fixture);
    auto card = calmAppCard(m, c.source);
    EXPECT_EQ(card.name, c.name);
    EXPECT_EQ(card.status, c.status);
    EXPECT_EQ(card.hasOptions, c.options);
    // The free function and the card's field must agree, as both are checked against the same
    // value.
    EXPECT_EQ(hasOptions(m, c.source), c.options);
    EXPECT_EQ(card.switchShown, c.switchShown);
    EXPECT_EQ(card.switchOn, c.switchOn);
    EXPECT_EQ(card.dotLit, c.dotLit);
    EXPECT_EQ(card.folderTitle, c.folderTitle);
    EXPECT_EQ(card.calibrate, c.calibrate);
  }
}

// Colours are compared with the palette's roles and not with literal values, so a changed palette
// does not break the test, while a card that uses the wrong role does.
TEST(AppsPage, TileColoursAndTree) {
  auto m = appsState(R"({"selection":{"enabled":["Codex"]}})");
  ViewState v;
  auto p = DesktopPalette::resolve(m.appearance, ColorScheme::light);
  auto tree = presentAppsPage(m, v, p);
  const auto& primary = tree.at("primary").as_array();
  // An ASSERT, because the code below indexes the array; a wrong size ends the test here instead
  // of reading past the end.
  ASSERT_EQ(primary.size(), kPrimarySources.size());
  EXPECT_EQ(tree.at("secondary").as_array().size(), kSecondarySources.size());
  // These references point into tree, so they must not be used after tree is assigned again
  // further down.
  const auto& codex = primary[0].as_object();
  EXPECT_EQ(codex.at("id").as_string(), "codex");
  EXPECT_EQ(codex.at("symbolColor").as_string(), p[Role::accent].text());
  EXPECT_EQ(codex.at("tileFill").as_string(), p[Role::soft].text());
  // The second card is not selected and shows the off colours: muted symbol, quiet tile and
  // hairline dot, against accent and soft for the selected one above.
  const auto& gravity = primary[1].as_object();
  EXPECT_EQ(gravity.at("name").as_string(), "Antigravity");
  EXPECT_EQ(gravity.at("symbolColor").as_string(), p[Role::muted].text());
  EXPECT_EQ(gravity.at("tileFill").as_string(), p[Role::quiet].text());
  EXPECT_EQ(gravity.at("dotColor").as_string(), p[Role::hairline].text());
  EXPECT_EQ(tree.at("subtitle").as_string(), "勾选希望在手机上控制的应用");
  EXPECT_TRUE(tree.at("presetsShown").as_bool());
  EXPECT_EQ(tree.at("moreChevron").as_string(), "chevron.right");

  // The pickers show the selection's value; an unknown value selects no option.
  m = appsState(R"({"selection":{"enabled":["浏览器"],"browser":"com.apple.Safari"}})");
  // Plain auto keeps a copy, since the presented tree is a temporary that ends with this
  // statement. The card is found by its position, so a new order of the secondary sources changes
  // the 5.
  auto browser = presentAppsPage(m, v, p).at("secondary").as_array()[5].as_object();
  EXPECT_EQ(browser.at("options").as_string(), "browser");
  EXPECT_EQ(browser.at("pickerIndex").as_int64(), 1);
  EXPECT_EQ(browser.at("pickerWidth").as_int64(), 100);
  // Set directly on the state, past the picker, which would not accept a bundle it does not list.
  m.selection.browser = "org.example.other";
  browser = presentAppsPage(m, v, p).at("secondary").as_array()[5].as_object();
  EXPECT_EQ(browser.at("pickerIndex").as_int64(), -1);

  // The same page while sharing: the subtitle explains why the switches are gone, and the presets
  // button goes with them.
  m = appsState(R"({"running":true,"sessionScope":{"enabled":["Codex"]}})");
  tree = presentAppsPage(m, v, p);
  EXPECT_EQ(tree.at("subtitle").as_string(), "停止共享后可修改开关");
  EXPECT_FALSE(tree.at("presetsShown").as_bool());
}

// Three results are checked for each state: whether the group shows, and its terminal and scope
// bars. A selected browser opens the group without the user expanding it; the terminal alone does
// not, but adding a further tool to it does.
TEST(AppsPage, MoreToolsGroupAndItsBars) {
  // A window grant by itself leaves the group closed; once expanded, the group shows the scope
  // bar.
  constexpr const char* kWindow =
      R"({"selection":{"enabled":["Codex"],"window":{"bundle":"com.openai.codex","id":"1:2:3","title":"Codex"}}})";
  struct Case {
    const char* fixture;
    bool expanded;
    bool group, terminal, scope;
  } cases[] = {
      {R"({})", false, false, false, false},
      {R"({})", true, true, false, false},
      {R"({"selection":{"enabled":["浏览器"]}})", false, true, false, true},
      {R"({"selection":{"enabled":["Terminal"]}})", false, false, false, false},
      {R"({"selection":{"enabled":["Terminal"]}})", true, true, true, false},
      {R"({"selection":{"enabled":["Terminal","飞书"]}})", false, true, true, true},
      {kWindow, false, false, false, false},
      {kWindow, true, true, false, true},
      // While sharing the session's scope decides, and the terminal bar is gone.
      {R"({"running":true,"selection":{"enabled":["Terminal"]},"sessionScope":{"enabled":["Terminal","Clash"]}})",
       false, true, false, false},
      {R"({"running":true,"selection":{"enabled":["Clash"]},"sessionScope":{"enabled":["Codex"]}})", false, false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.expanded ? " expanded" : ""));
    auto m = appsState(c.fixture);
    ViewState v;
    v.showMoreTools = c.expanded;
    // Asked directly and again through the tree, so the presenter cannot drift from the rule.
    EXPECT_EQ(moreToolsShown(m, v), c.group);
    auto tree = presentAppsPage(m, v, DesktopPalette::resolve(m.appearance, ColorScheme::light));
    EXPECT_EQ(tree.at("groupShown").as_bool(), c.group);
    EXPECT_EQ(tree.at("terminalShown").as_bool(), c.terminal);
    EXPECT_EQ(tree.at("scopeShown").as_bool(), c.scope);
    // The arrow follows the user's own choice and not the group's visibility: with the browser
    // selected and nothing expanded, the group shows while the arrow still points right.
    EXPECT_EQ(tree.at("moreChevron").as_string(), c.expanded ? "chevron.down" : "chevron.right");
  }
}

// One model goes through a chain of actions, and later steps rely on earlier ones: a source
// switched off here is the reason a picker or the calibration is ignored further down.
TEST(AppsPage, SwitchesPickersAndButtons) {
  FakeModel f;
  // folderAnswer is what the fake folder panel will return. The old error is there to show that a
  // switch clears it.
  ASSERT_TRUE(f.parseInto(R"({"account":"a","pairing":{},"error":"旧错误","folderAnswer":"/Users/me/Projects/demo",
                              "selection":{"enabled":["Codex"]}})"));
  ViewState v;
  act(f, v, "apps.switch", json::Object{{"source", "项目文件"}, {"on", true}});
  EXPECT_TRUE(f.state.selection.has(Source::files));
  EXPECT_TRUE(f.state.error.empty());
  EXPECT_TRUE(f.calls.empty());  // no folder panel, no start
  // Switching files on only offers the choice of a folder; the title changes once the separate
  // folder action has run.
  EXPECT_EQ(calmAppCard(f.state, Source::files).folderTitle, "选择目录…");
  act(f, v, "apps.folder");
  EXPECT_EQ(f.calls, std::vector<std::string>{"folder(shareFiles: true)"});
  EXPECT_EQ(calmAppCard(f.state, Source::files).folderTitle, "demo");
  act(f, v, "apps.switch", json::Object{{"source", "Codex"}, {"on", false}});
  EXPECT_FALSE(f.state.selection.has(Source::codex));
  // A name that matches no source is dropped, and the selection stays at the files source alone.
  act(f, v, "apps.switch", json::Object{{"source", "不存在"}, {"on", true}});
  EXPECT_EQ(f.state.selection.enabled, SourceSet{Source::files});

  // The variant picker renames the card; unknown labels and cards without options are ignored.
  act(f, v, "apps.grok", "Quorl");
  EXPECT_EQ(f.state.selection.grok, kRavletBundle);  // the grok card is off: no picker
  act(f, v, "apps.switch", json::Object{{"source", "Ravlet"}, {"on", true}});
  act(f, v, "apps.grok", "Quorl");
  EXPECT_EQ(f.state.selection.grok, kQuorlBundle);
  EXPECT_EQ(calmAppCard(f.state, Source::grok).name, "Grok · Quorl");
  act(f, v, "apps.grok", "Ravlet");
  EXPECT_EQ(calmAppCard(f.state, Source::grok).name, "Ravlet");
  act(f, v, "apps.switch", json::Object{{"source", "浏览器"}, {"on", true}});
  act(f, v, "apps.browser", "Safari");
  EXPECT_EQ(f.state.selection.browser, kSafariBundle);
  act(f, v, "apps.browser", "Firefox");
  // A label the picker does not know leaves the earlier choice in place instead of clearing it.
  EXPECT_EQ(f.state.selection.browser, kSafariBundle);

  // Calibration only from a Codex card that offers it.
  act(f, v, "apps.calibrate");
  // Source::codex was switched off above, so there is no card to calibrate from. It takes both the
  // switch and accessibilityReady before the action sets learning.
  EXPECT_FALSE(v.learning);
  act(f, v, "apps.switch", json::Object{{"source", "Codex"}, {"on", true}});
  f.state.accessibilityReady = true;
  act(f, v, "apps.calibrate");
  EXPECT_TRUE(v.learning);

  act(f, v, "apps.more");
  EXPECT_TRUE(v.showMoreTools);
  // Emptied so that the comparison below covers just the two actions that follow.
  f.calls.clear();
  act(f, v, "apps.refresh");
  act(f, v, "apps.presets");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"rescanNow", "browseWorkspaces"}));
  EXPECT_TRUE(f.state.browsingWorkspaces);

  // While sharing the switches are read-only and "预设" is gone; refresh still works.
  FakeModel r;
  ASSERT_TRUE(r.parseInto(R"({"running":true,"error":"e","selection":{"enabled":["Codex"]},
                              "sessionScope":{"enabled":["Codex"]}})"));
  act(r, v, "apps.switch", json::Object{{"source", "Claude"}, {"on", true}});
  act(r, v, "apps.presets");
  act(r, v, "apps.refresh");
  EXPECT_EQ(r.state.selection.enabled, SourceSet{Source::codex});
  // The error stays because the refused switch does nothing at all; an accepted one would have
  // cleared it, as above.
  EXPECT_EQ(r.state.error, "e");
  EXPECT_EQ(r.calls, std::vector<std::string>{"rescanNow"});
}

// Showing the save card, enabling its button and enabling apply are three separate rules. The row
// with a window grant sets them apart: the card is hidden although the name would allow saving,
// and it is the only row where apply is off. The files source needs a directory before it can be
// saved, and names made of spaces, tabs or line breaks count as blank.
TEST(WorkspacePanel, SaveCardAndApplyEnablement) {
  struct Case {
    const char* fixture;
    bool saveShown, saveEnabled, apply;
  } cases[] = {
      {R"({})", false, false, true},
      {R"({"selection":{"enabled":["项目文件"]}})", false, false, true},
      {R"({"selection":{"enabled":["项目文件"],"fileDirectory":"/tmp"},"workspaceName":"a"})", true, true, true},
      {R"({"selection":{"enabled":["Codex"],"window":{"bundle":"com.openai.codex","id":"1:2:3","title":"t"}},
           "workspaceName":"a"})",
       false, true, false},
      {R"({"selection":{"enabled":["Claude"]},"workspaceName":"   "})", true, false, true},
      {R"({"selection":{"enabled":["Claude"]},"workspaceName":"\n\t \r"})", true, false, true},
      {R"({"selection":{"enabled":["Claude"]},"workspaceName":"  工作  "})", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto m = appsState(c.fixture);
    EXPECT_EQ(saveCardShown(m), c.saveShown);
    EXPECT_EQ(saveWorkspaceEnabled(m), c.saveEnabled);
    EXPECT_EQ(applyWorkspaceEnabled(m), c.apply);
  }
  LocalWorkspace w;
  w.name = "demo";
  w.sources = {Source::codex, Source::claude, Source::files};
  // Sources are joined in the order the workspace stores them, and an empty list gives an empty
  // text without a separator.
  EXPECT_EQ(workspaceSourcesText(w), "Codex · Claude · 项目文件");
  EXPECT_EQ(removeWorkspaceMessage(w), "移除「demo」？");
  w.sources.clear();
  EXPECT_EQ(workspaceSourcesText(w), "");
}

// A bound account that can open the panel, with a selection that can be saved because the files
// source has its directory. The two stored presets differ in their sources, so a test can tell
// which one was applied or removed.
constexpr const char* kPresets = R"({"account":"a","pairing":{"device":"d"},"selectedTab":"应用",
  "selection":{"enabled":["Claude","项目文件"],"fileDirectory":"/srv/work"},
  "storedWorkspaces":[{"id":"w1","name":"demo","sources":["Codex","Claude","项目文件"],"files":"/Users/me/demo"},
                      {"id":"w2","name":"写作","sources":["Claude"],"grok":"com.dunmere.ravlet.quorl"}]})";

// Goes through the refusals first and a successful save last, on the same model. Each refusal must
// leave the two stored presets as they were, so that the final count of three proves exactly one
// was added.
TEST(WorkspacePanel, SaveRefusalsAndOrder) {
  FakeModel f;
  ASSERT_TRUE(f.parseInto(kPresets));
  ViewState v;
  act(f, v, "apps.presets");
  ASSERT_EQ(mainPage(f.state), Page::workspaces);
  // A snapshot from before any name is typed, which is why the save card shows while its button is
  // off.
  auto tree = presentWorkspacePanel(f.state, v);
  ASSERT_EQ(tree.at("rows").as_array().size(), 2u);
  EXPECT_EQ(tree.at("rows").as_array()[0].as_object().at("sources").as_string(), "Codex · Claude · 项目文件");
  EXPECT_TRUE(tree.at("saveShown").as_bool());
  EXPECT_FALSE(tree.at("saveEnabled").as_bool());

  // Blank names never reach the model.
  act(f, v, "workspaces.name", "   ");
  act(f, v, "workspaces.save");
  // The last recorded call is still the one that opened the panel, so the save was stopped before
  // it got to the model.
  EXPECT_EQ(f.calls.back(), "browseWorkspaces");
  // A name equal to a stored one but for case is refused and kept.
  act(f, v, "workspaces.name", "Demo");
  act(f, v, "workspaces.save");
  EXPECT_EQ(f.state.error, kWorkspaceExistsText);
  // The typed name is kept after a refusal so that the user can correct it; only a successful save
  // empties the field.
  EXPECT_EQ(f.state.workspaceName, "Demo");
  EXPECT_EQ(f.state.workspaces.size(), 2u);
  EXPECT_TRUE(f.state.browsingWorkspaces);
  // A name of 49 characters is refused by the model.
  act(f, v, "workspaces.name", json::Value(std::string(49, 'x')));
  // The name is not blank, so the action is let through, and the refusal comes back as the model's
  // error.
  act(f, v, "workspaces.save");
  EXPECT_EQ(f.state.error, kBadWorkspaceName);
  // Saved without the spaces around it, at the top, and the field and error emptied.
  act(f, v, "workspaces.name", "  晚间  ");
  act(f, v, "workspaces.save");
  ASSERT_EQ(f.state.workspaces.size(), 3u);
  EXPECT_EQ(f.state.workspaces[0].name, "晚间");
  // The files source comes first although the fixture names it second: a saved preset does not
  // keep the order in which the selection was written.
  EXPECT_EQ(f.state.workspaces[0].sources, (std::vector<Source>{Source::files, Source::claude}));
  EXPECT_TRUE(f.state.workspaceName.empty());
  EXPECT_TRUE(f.state.error.empty());
  // "返回" closes the panel, drops the list and clears the error.
  f.state.error = "x";
  act(f, v, "workspaces.back");
  EXPECT_EQ(mainPage(f.state), Page::apps);
  // The list is dropped from the state on closing, and opening the panel asks the model for it
  // again.
  EXPECT_TRUE(f.state.workspaces.empty());
  EXPECT_TRUE(f.state.error.empty());
}

// Removal takes two steps: the trash action only puts the preset into the view state, and the
// alert's answer clears it, with or without a removal. The later parts check who refuses to apply
// a preset or open the panel, and when.
TEST(WorkspacePanel, ApplyRemoveAndTheAlert) {
  FakeModel f;
  ASSERT_TRUE(f.parseInto(kPresets));
  ViewState v;
  act(f, v, "apps.presets");
  // Trash, then "取消": nothing removed, nothing held.
  act(f, v, "workspaces.trash", "w2");
  ASSERT_TRUE(v.deleting);
  auto tree = presentWorkspacePanel(f.state, v);
  EXPECT_TRUE(tree.at("deleting").as_bool());
  EXPECT_EQ(tree.at("deleteMessage").as_string(), "移除「写作」？");
  act(f, v, "alert.workspace.cancel");
  EXPECT_FALSE(v.deleting);
  EXPECT_EQ(f.state.workspaces.size(), 2u);
  // Trash, then "移除": that preset goes.
  act(f, v, "workspaces.trash", "w2");
  act(f, v, "alert.workspace.confirm");
  EXPECT_FALSE(v.deleting);
  // The recorded id shows that the preset picked by the trash action was removed, and not simply
  // the first in the list.
  EXPECT_EQ(f.calls.back(), "removeWorkspace(w2)");
  ASSERT_EQ(f.state.workspaces.size(), 1u);
  // The list on screen and the stored one must both shrink, or the preset would return the next
  // time the panel opens.
  EXPECT_EQ(f.storedWorkspaces.size(), 1u);
  // "使用" replaces the selection and closes the panel on the apps page.
  act(f, v, "workspaces.apply", "w1");
  EXPECT_FALSE(f.state.browsingWorkspaces);
  EXPECT_EQ(mainPage(f.state), Page::apps);
  // Applying replaces and does not merge: the directory /srv/work of the earlier selection is
  // gone, and the card's title is the last part of the new path.
  EXPECT_EQ(f.state.selection.enabled, (SourceSet{Source::codex, Source::claude, Source::files}));
  EXPECT_EQ(f.state.selection.fileDirectory(), "/Users/me/demo");
  EXPECT_EQ(calmAppCard(f.state, Source::files).folderTitle, "demo");

  // With a window grant "使用" is disabled, and the model refuses anyway.
  FakeModel g;
  ASSERT_TRUE(g.parseInto(kPresets));
  // The grant is for a window of this source, so the source is selected along with it.
  g.state.selection.enabled.insert(Source::codex);
  g.state.selection.window = WindowGrant{"com.openai.codex", "1:2:3", "Codex", std::nullopt};
  act(g, v, "apps.presets");
  EXPECT_FALSE(presentWorkspacePanel(g.state, v).at("saveShown").as_bool());
  EXPECT_FALSE(presentWorkspacePanel(g.state, v).at("rows").as_array()[0].as_object().at("applyEnabled").as_bool());
  act(g, v, "workspaces.apply", "w1");
  // act() stops at the disabled button and nothing new is recorded. The direct call below goes
  // round that check, which shows that the model enforces the rule by itself and leaves the panel
  // open.
  EXPECT_EQ(g.calls.back(), "browseWorkspaces");
  g.applyWorkspace("w1");
  EXPECT_EQ(g.state.error, kRemoveWindowFirstText);
  EXPECT_TRUE(g.state.browsingWorkspaces);

  // The panel does not open while sharing, busy or unbound; an unreadable list is an error.
  for (int i = 0; i < 3; ++i) {
    FakeModel h;
    ASSERT_TRUE(h.parseInto(kPresets));
    // Each pass starts from a fresh model that could open the panel and breaks a single condition,
    // so a failure names the one no longer checked; the number printed with it is i.
    if (i == 0) h.state.running = true;
    if (i == 1) h.state.busy = true;
    if (i == 2) h.state.pairing.reset();
    act(h, v, "apps.presets");
    EXPECT_FALSE(h.state.browsingWorkspaces) << i;
  }
  FakeModel bad;
  ASSERT_TRUE(bad.parseInto(R"({"account":"a","pairing":{},"workspacesError":"工作区列表包含重复标识"})"));
  // Called on the model directly, so the error seen is the model's own and does not depend on how
  // act() handles the button.
  bad.browseWorkspaces();
  EXPECT_FALSE(bad.state.browsingWorkspaces);
  EXPECT_EQ(bad.state.error, "工作区列表包含重复标识");
}

}  // namespace
}  // namespace kelvane
