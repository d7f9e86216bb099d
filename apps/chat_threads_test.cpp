#include "apps/chat_threads.h"

#include <gtest/gtest.h>

#include "apps/chat_testing.h"

namespace apps {
namespace {

using capture::Atom;
using capture::Item;
using testing::ChatWindow;
using testing::fixtureOutline;
using namespace std::chrono_literals;

std::string swapped(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else text.replace(at, from.size(), to);
  return text;
}

// "group|text|attrs" per row, without the uid (a digest).
std::vector<std::string> threadRows(const Atom* a) {
  std::vector<std::string> out;
  if (!a) return out;
  for (const Item& it : a->Items) {
    std::string l = it.Group + "|" + it.Text + "|";
    for (const auto& [k, v] : it.Attrs)
      if (k != "uid" && k != "role") l += k + "=" + v + ";";
    out.push_back(l);
  }
  return out;
}

TEST(Threads, Labels) {
  struct Case {
    const char* label;
    bool more;
    const char* moreText;
    const char* project;
  };
  const Case cases[] = {
      {"Show 12 more", true, "显示更多会话 (Show 12 more)", ""},
      {"show  more", true, "显示更多会话 (show  more)", ""},
      {" 更多 ", true, "显示更多会话", ""},
      {"显示更多会话", true, "显示更多会话", ""},
      {"加载更多历史", true, "显示更多会话 (加载更多历史)", ""},
      {"Show more options", false, "显示更多会话 (Show more options)", ""},
      {"在 orvik 中开始新聊天", false, "", "orvik"},
      {"docs 的项目操作", false, "", "docs"},
      {"Start a new chat in My Project", false, "", "My Project"},
      {"Project actions for web", false, "", "web"},
      {"Web project actions", false, "", "Web"},
      {"在  中开始新聊天", false, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isCodexShowMoreLabel(c.label), c.more) << c.label;
    if (*c.moreText) {
      EXPECT_EQ(codexShowMoreText(c.label), c.moreText) << c.label;
    }
    EXPECT_EQ(extractCodexProjectActionName(c.label), c.project) << c.label;
  }
  EXPECT_TRUE(isCodexChatAction(" Archive chat "));
  EXPECT_FALSE(isCodexChatAction("Rename"));
}

TEST(Threads, ListsWithoutRows) {
  // A show-more button before any project and any row reads no row.
  ChatWindow w("com.openai.codex");
  std::string sidebar = fixtureOutline("codex-sidebar");
  size_t from = sidebar.find("        Group\n          Button \"orvik\"");
  size_t to = sidebar.find("    Group sub=LandmarkMain");
  std::string onlyMore = sidebar.substr(0, from) + "        Button \"Show 12 more\" press\n" + sidebar.substr(to);
  EXPECT_EQ(testing::named(w.scanOutline(onlyMore), "threads"), nullptr);

  // Two Grok lists that both qualify give no mixed list.
  std::string grok = fixtureOutline("grok-history");
  std::string list = grok.substr(grok.find("        List\n"), grok.find("    Group sub=LandmarkMain") - grok.find("        List\n"));
  ChatWindow g("ai.x.grok");
  EXPECT_NE(testing::named(g.scanOutline(grok), "threads"), nullptr);
  EXPECT_EQ(testing::named(g.scanOutline(swapped(grok, list, list + list)), "threads"), nullptr);
}

// A row that scrolls away stays as a cached row for its lifetime, before its project's more
// row; then it is gone. Without the sidebar the cached rows alone stand beside the thread.
TEST(Threads, CodexRowCacheOnTheSourceClock) {
  ChatWindow w("com.openai.codex");
  std::string sidebar = fixtureOutline("codex-sidebar");
  std::vector<Atom> first = w.scanOutline(sidebar);
  ASSERT_NE(testing::named(first, "threads"), nullptr);
  std::string docsUid = testing::named(first, "threads")->Items.at(1).Attrs.at("uid");

  std::string scrolled = swapped(sidebar, R"(          Group sub=ApplicationGroup
            Button "Write the docs" press
              StaticText v="Write the docs"
              Group sub=ApplicationStatus "Running"
            Button "Archive" press
)",
                                  "");
  w.clock.advance(100s);
  std::vector<Atom> later = w.scanOutline(scrolled);
  const std::vector<std::string> withCached = {
      "orvik|Fix the failing build|",
      "orvik|Write the docs|cached=1;sidebar=1;state=running;",
      "orvik|显示更多会话 (Show 12 more)|more=1;sidebar=1;",
      "docs|展开 docs 会话|collapsed=1;sidebar=1;",
      "notes|Plan the release|",
      "notes|Ship it|activitySection=今天;",
      "|Untitled chat|",
      "|显示更多会话|more=1;sidebar=1;",
  };
  EXPECT_EQ(threadRows(testing::named(later, "threads")), withCached);
  EXPECT_EQ(testing::named(later, "threads")->Items.at(1).Attrs.at("uid"), docsUid);

  // 900 s after it was last seen it stays; a second later it is gone.
  w.clock.advance(800s);
  EXPECT_EQ(threadRows(testing::named(w.scanOutline(scrolled), "threads")), withCached);
  w.clock.advance(1s);
  std::vector<std::string> gone = withCached;
  gone.erase(gone.begin() + 1);
  EXPECT_EQ(threadRows(testing::named(w.scanOutline(scrolled), "threads")), gone);

  // The sidebar closed: the rows seen last form the list, bound to the current page.
  std::string closed = sidebar.substr(0, sidebar.find("    Group sub=LandmarkNavigation")) +
                       sidebar.substr(sidebar.find("    Group sub=LandmarkMain"));
  w.clock.advance(10s);
  std::vector<Atom> noSidebar = w.scanOutline(closed);
  const Atom* cached = testing::named(noSidebar, "threads");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->Attrs.at("selection"), "page");
  EXPECT_EQ(cached->Attrs.at("cached"), "1");
  EXPECT_EQ(threadRows(cached), (std::vector<std::string>{
                              "orvik|Fix the failing build|cached=1;sidebar=1;",
                              "notes|Plan the release|cached=1;sidebar=1;",
                              "notes|Ship it|activitySection=今天;cached=1;sidebar=1;",
                              "|Untitled chat|cached=1;sidebar=1;",
                          }));
  EXPECT_FALSE(cached->Items.at(0).Attrs.at("uid").empty());
  // Another window scope starts a new cache.
  capture::Dump other = testing::outlineDump(closed);
  other.WindowScope = "w:2";
  EXPECT_EQ(testing::named(w.scan(std::move(other)), "threads"), nullptr);
}

Item rowItem(std::string group, std::string text, capture::Attrs attrs = {}) {
  Item it;
  it.Group = std::move(group);
  it.Text = std::move(text);
  it.Attrs = std::move(attrs);
  it.ref = 1;
  return it;
}

// The merge on atoms as the surface reader hands them over.
TEST(Threads, MergeKeysAndPlacement) {
  ChatWindow w("com.openai.codex");
  w.d->dump = testing::outlineDump("Window \"Codex\"\n");
  auto merged = [&](std::vector<Item> items) {
    Atom t;
    t.Name = "threads";
    t.Kind = "list";
    t.Items = std::move(items);
    std::vector<Atom> atoms{t};
    mergeCodexThreadCache(*w.d, atoms, w.clock.now());
    return atoms;
  };
  // Two visible rows with one key are one entry.
  merged({rowItem("a", "one", {{"uid", "u1"}}), rowItem("a", "one", {{"uid", "u1"}}), rowItem("b", "two", {{"uid", "u2"}}),
          rowItem("c", "three")});
  auto cache = std::dynamic_pointer_cast<codexThreadCache>(w.d->codexThreadCache);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->items.size(), 3u);
  // Renamed row "one" keeps its uid; the cached row gives it up. Group b's cached row ends
  // its run, group c has no item left and comes last.
  std::vector<Atom> out = merged({rowItem("a", "one renamed", {{"uid", "u1"}}), rowItem("b", "new")});
  EXPECT_EQ(threadRows(&out[0]), (std::vector<std::string>{"a|one renamed|", "a|one|cached=1;sidebar=1;", "b|new|",
                                                     "b|two|cached=1;sidebar=1;", "c|three|cached=1;sidebar=1;"}));
  EXPECT_EQ(out[0].Items[1].Attrs.count("uid"), 0u);
  EXPECT_EQ(out[0].Items[3].Attrs.at("uid"), "u2");
  // A locked screen leaves the atoms as they are.
  w.d->dump->Locked = true;
  EXPECT_EQ(merged({rowItem("z", "zz")})[0].Items.size(), 1u);
}

// Never more than 200 entries: the ones not on screen go first.
TEST(Threads, CacheBound) {
  ChatWindow w("com.openai.codex");
  w.d->dump = testing::outlineDump("Window \"Codex\"\n");
  auto mergeRows = [&](int from, int count) {
    Atom t;
    t.Name = "threads";
    t.Kind = "list";
    for (int k = from; k < from + count; ++k) t.Items.push_back(rowItem("g", "row " + std::to_string(k)));
    std::vector<Atom> atoms{t};
    mergeCodexThreadCache(*w.d, atoms, w.clock.now());
  };
  mergeRows(0, 150);
  mergeRows(150, 150);
  auto cache = std::dynamic_pointer_cast<codexThreadCache>(w.d->codexThreadCache);
  ASSERT_EQ(cache->items.size(), kThreadCacheEntries);
  EXPECT_EQ(cache->items.front().text, "row 100");
  EXPECT_EQ(cache->items.back().text, "row 299");
}

}  // namespace
}  // namespace apps
