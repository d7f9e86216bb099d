/*
 * Checks opening a conversation from the Antigravity sidebar against scripted window trees. Each
 * scenario is written to a temporary directory as JSON, a probe answers from it, and
 * openGravityCatalogItem runs on a window scanned from the "start" outline. The logged requests
 * are then compared with the expected actions in order. Two further tests cover refused and moved
 * calls, and the sidebar scan with the host lookup.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/chat_testing.h"
#include "apps/gravity_catalog.h"
#include "apps/gravity_testing.h"
#include "base/json.h"
#include "capture/ax_driver.h"
#include "capture/dump_outline.h"

namespace apps {
namespace {

using capture::Atom;
using capture::Item;

// An Antigravity window whose sidebar holds the given lines (indented under the sidebar).
std::string window(const std::string& sidebar, const std::string& page = "cur") {
  // Node order matters to the tests below: the window is node 0 and the web area node 1.
  std::string out = "Window \"Antigravity\" id=w1 f=0,0,1200,800\n"
                    "  WebArea \"Antigravity\" dest=\"http://127.0.0.1:9000/c/" +
                    page + "\" id=h1 f=0,0,1200,800\n";
  // An empty string leaves out the whole landmark, which is how the closed sidebar is staged.
  if (!sidebar.empty()) {
    out += "    Group \"Sidebar\" sub=AXLandmarkNavigation f=0,0,250,800\n";
    std::string_view rest = sidebar;
    // Each line gets six blanks in front, one level below the sidebar group, and keeps its own
    // indent, so the button in kCollapsed stays a child of its heading. Blank lines are dropped.
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(line.size() < rest.size() ? line.size() + 1 : rest.size());
      if (!line.empty()) out += "      " + std::string(line) + "\n";
    }
  }
  out += "    Group f=250,0,950,800\n"
         "      Group \"Breadcrumb\" sub=AXLandmarkNavigation\n"
         "        Link \"orvik\"\n"
         "        Button \"Current\" press\n"
         "      Group\n"
         "        Heading \"Conversation Log\"\n"
         "        StaticText v=\"hello\"\n"
         "      Group\n"
         "        TextArea \"Message input\" set f=260,700,500,80\n";
  return out;
}

constexpr char kLink[] = "Link \"Target\" dest=\"http://127.0.0.1:9000/c/target\" press\n";
constexpr char kOther[] = "Link \"Other\" dest=\"http://127.0.0.1:9000/c/other\" press\n";
constexpr char kCollapsed[] = "Heading \"orvik\" v=3\n  Button \"orvik\" press\n";

// One scenario: the trees the probe can show, the rules that swap them and the expected outcome. A
// "start" tree is required, since the scan reads it with at(), and moved is compared only where
// want is not empty.
struct openCase {
  const char* name;
  std::map<std::string, std::string> trees;  // name -> window outline; "start" is shown first
  std::string rules;                          // JSON array
  std::string project;
  std::string want;                           // empty: opened
  bool moved;
  std::vector<std::string> log;  // the do requests, "act label", in order
};

// The expected logs fix the limits of the search: a single expanding press, at most three presses
// of "Show 5 more", and scrolling before giving up. In the moved case the link is there after the
// press but the page is now /c/elsewhere, so the open ends without pressing it.
TEST(GravityOpen, OnScenarios) {
  const openCase cases[] = {
      {"a mounted link is pressed", {{"start", window(std::string(kCollapsed) + kOther + kLink)}}, "[]", "orvik", "",
       false, {"press Target"}},
      {"a link not laid out is scrolled into view first",
       {{"start", window(std::string(kCollapsed) + "Link \"Target\" dest=\"http://127.0.0.1:9000/c/target\" press "
                                                   "f=0,700,250,2\n")}},
       "[]", "orvik", "", false, {"scroll_to_visible Target", "press Target"}},
      {"a collapsed project is expanded once, then its link pressed",
       {{"start", window(std::string(kCollapsed) + "Heading \"last\" v=3\n")},
        {"expanded", window(std::string(kCollapsed) + kLink + "Heading \"last\" v=3\n")}},
       R"([{"match": {"op": "do", "act": "press", "label": "orvik"}, "tree": "expanded"}])", "orvik", "", false,
       {"press orvik", "press Target"}},
      {"an expand that shows nothing is never pressed again",
       {{"start", window(std::string(kCollapsed) + "Heading \"last\" v=3\n")}}, "[]", "orvik",
       "已在 Antigravity 侧栏找到项目「orvik」，但未找到目标会话，请在 Mac 上展开或确认会话是否仍存在", false,
       {"press orvik", "scroll_to_visible last"}},
      {"show more is pressed at most three times",
       {{"start", window(std::string(kCollapsed) + kOther + "Button \"Show 5 more\" press\n")}}, "[]", "orvik",
       "已在 Antigravity 侧栏找到项目「orvik」，但未找到目标会话，请在 Mac 上展开或确认会话是否仍存在", false,
       {"press Show 5 more", "press Show 5 more", "press Show 5 more", "scroll_to_visible orvik",
        "scroll_to_visible Show 5 more"}},
      {"the sidebar closed", {{"start", window("")}}, "[]", "orvik",
       "Antigravity 侧栏当前未展开，请在 Mac 上打开侧栏后重试", false, {}},
      {"the page changes during the open",
       {{"start", window(std::string(kCollapsed) + "Heading \"last\" v=3\n")},
        {"moved", window(std::string(kCollapsed) + kLink + "Heading \"last\" v=3\n", "elsewhere")}},
       R"([{"match": {"op": "do", "act": "press", "label": "orvik"}, "tree": "moved"}])", "orvik",
       "moved：Antigravity 当前会话已变化，未继续切换", true, {"press orvik"}},
      {"a project never found", {{"start", window(std::string(kCollapsed) + kOther)}}, "[]", "ghost",
       "滚动 Antigravity 侧栏后未找到项目「ghost」，请在 Mac 上检查侧栏状态", false,
       {"scroll_to_visible orvik", "scroll_to_visible Other"}},
      {"no project given", {{"start", window(kOther)}}, "[]", "", "滚动 Antigravity 侧栏后未找到目标会话，请在 Mac 上核对",
       false, {"scroll_to_visible Other", "scroll_to_visible Other"}},
  };
  for (const openCase& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/gravity-open-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    base::json::Object trees;
    for (const auto& [name, outline] : c.trees) {
      auto json = capture::outline::toJSON(outline, kGravityBundle);
      ASSERT_TRUE(json) << json.error().text();
      trees.emplace(name, *base::json::parse(*json));
    }
    base::json::Object scenario;
    scenario.emplace("log", dir + "/requests.jsonl");
    scenario.emplace("trees", std::move(trees));
    base::json::Object apps;
    // The app begins on "start"; a rule that matches a request names the tree shown afterwards, as
    // with "expanded" once "orvik" is pressed.
    apps.emplace(kGravityBundle, "start");
    scenario.emplace("apps", std::move(apps));
    scenario.emplace("rules", *base::json::parse(c.rules));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // probe gets its path.
    std::ofstream(dir + "/scenario.json") << base::json::encode(scenario);

    testing::ChatWindow w{std::string(kGravityBundle)};
    w.d->Probe = testing::scenarioProbe(dir, dir + "/scenario.json");
    std::vector<Atom> atoms = w.scanOutline(c.trees.at("start"));
    int host = -1;
    for (const auto& n : w.d->dump->Nodes)
      if (n.Role == "AXWebArea") host = n.i;
    Atom threads;
    threads.Name = "threads";
    threads.Kind = "list";
    threads.ref = host;
    Item item;
    item.Text = "Target";
    item.Group = c.project;
    // The id is padded with blanks, yet the scenarios expect the /c/target link to be found, so
    // matching has to trim it.
    item.Attrs = {{"convId", " target "}, {"catalog", "1"}, {"sidebar", "1"}};
    auto r = openGravityCatalogItem(*w.d, threads, item);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(base::isMoved(r.error()), c.moved);
    }
    // Operations other than "do" are skipped. A log that was never created reads as empty, which
    // equals the closed sidebar's expectation of no actions.
    std::vector<std::string> log;
    std::ifstream in(dir + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::parse(line);
      if (!v || !v->is_object()) continue;
      const auto& o = v->get_object();
      if (base::json::getString(o, "op").value_or("") != "do") continue;
      log.push_back(base::json::getString(o, "act").value_or("") + " " + base::json::getString(o, "label").value_or(""));
    }
    EXPECT_EQ(log, c.log);
    // With an error code, a failed cleanup neither throws nor fails the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// Each call has one thing wrong: an item without convId, an index past the nodes, a node that
// isn't a host, or no dump. The wrong node counts as moved, the others as refused. error() is read
// directly, so each call has to fail.
TEST(GravityOpen, Refusals) {
  testing::ChatWindow w{std::string(kGravityBundle)};
  w.scanOutline(window(kLink));
  Atom threads;
  threads.Name = "threads";
  threads.Kind = "list";
  Item item;
  item.Attrs = {{"convId", "target"}};
  threads.ref = 1;  // the host
  Item none;
  EXPECT_TRUE(base::isRefused(openGravityCatalogItem(*w.d, threads, none).error()));
  threads.ref = 99999;
  EXPECT_TRUE(base::isRefused(openGravityCatalogItem(*w.d, threads, item).error()));
  threads.ref = 0;  // the window, not a host
  EXPECT_TRUE(base::isMoved(openGravityCatalogItem(*w.d, threads, item).error()));
  w.d->dump.reset();
  threads.ref = 1;
  EXPECT_TRUE(base::isRefused(openGravityCatalogItem(*w.d, threads, item).error()));
}

// Rows keep document order and duplicates: two "Other" links give two L:other rows and a convCount
// of 2. The "Projects" heading yields no row, and M rows carry the project above them.
TEST(GravityOpen, SidebarStateAndHosts) {
  capture::Dump d = testing::outlineDump("//! bundle=com.google.antigravity version=1.0\n" +
                                         window(std::string(kCollapsed) + kOther + kOther +
                                                "Button \"Show 5 more\" press\nButton \"显示更多\" press\n"
                                                "Heading \"Projects\" v=3\nHeading \"late\" v=3\n"));
  const capture::Node* host = &d.Nodes[1];
  const capture::Node* sidebar = gravityHostSidebar(host, d.Nodes);
  ASSERT_TRUE(sidebar);
  gravitySidebarState s = scanGravitySidebarState(sidebar);
  std::vector<std::string> keys;
  for (const auto& r : s.rows) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"H:orvik", "L:other", "L:other", "M:orvik:Show 5 more", "M:orvik:显示更多",
                                            "H:late"}));
  // Here the signature holds the first and last row keys, then 6, the number of rows above.
  EXPECT_EQ(s.signature, "H:orvik|H:late|6");
  const gravityMountedProject& p = s.projects.at("orvik");
  EXPECT_EQ(p.convCount, 2);
  ASSERT_TRUE(p.showMoreBtn);
  EXPECT_EQ(p.showMoreBtn->label(), "Show 5 more");
  EXPECT_FALSE(p.isLastProj);
  EXPECT_TRUE(s.projects.at("late").isLastProj);
  // An empty id finds the one host present, while an unknown id does not fall back to it.
  EXPECT_EQ(findGravityHostByID(d.Nodes, "h1", "", ""), host);
  EXPECT_EQ(findGravityHostByID(d.Nodes, "nope", "", ""), nullptr) << "an id names its host or none";
  EXPECT_EQ(findGravityHostByID(d.Nodes, "", "", ""), host);
}

}  // namespace
}  // namespace apps
