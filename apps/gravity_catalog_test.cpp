#include "apps/gravity_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/chat_testing.h"
#include "apps/gravity_hosts.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/testing.h"
#include "capture/ax_driver.h"

namespace apps {
namespace {

using capture::attrValue;
using capture::Item;
using capture::Node;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh catalog root; stores are made with the fixture script and the real sqlite3.
struct Root {
  Root() {
    char tmpl[] = "/tmp/gravity-catalog-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void sql(const std::string& text) const {
    std::string script = testing::chatSourceDir() + "/testdata/gravity/make-store.sh";
    auto r = base::run({"sh", script, dir}, base::testing::kHang, text);
    ASSERT_TRUE(r && r->status.ok()) << (r ? r->err : r.error().text());
  }
  void file(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel) << text;
  }
  void project(const std::string& file, const std::string& json) const { this->file("config/projects/" + file, json); }
  void note(const std::string& id, const std::string& text) const {
    file("antigravity/annotations/" + id + ".pbtxt", text);
  }
  std::string dir;
};

// One summaries row: id, title, project, time, and optionally preview and status.
std::string row(const std::string& id, const std::string& title, const std::string& project, const std::string& time,
                const std::string& preview = "", const std::string& status = "CASCADE_RUN_STATUS_IDLE") {
  auto q = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  return "INSERT INTO conversation_summaries VALUES (" + q(id) + "," + q(title) + "," + q(preview) + "," + q(project) +
         "," + q(status) + "," + q(time) + ",'app','',0,0);\n";
}

TEST(GravityCatalog, Root) {
  struct Case {
    const char* name;
    std::string bundle;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"another app", "com.example.app", {{"HOME", "/h"}}, ""},
      {"turned off", std::string(kGravityBundle), {{"HOME", "/h"}, {"KELVANE_AG_CATALOG", "0"}}, ""},
      {"any other switch value", std::string(kGravityBundle), {{"HOME", "/h"}, {"KELVANE_AG_CATALOG", "1"}},
       "/h/.gemini"},
      {"the folder trimmed", std::string(kGravityBundle), {{"HOME", "/h"}, {"KELVANE_AG_GEMINI_DIR", "  /data/g \t"}},
       "/data/g"},
      {"only blanks fall back to home", std::string(kGravityBundle),
       {{"HOME", "/h"}, {"KELVANE_AG_GEMINI_DIR", "   "}}, "/h/.gemini"},
      {"no home", std::string(kGravityBundle), {}, ""},
  };
  for (const Case& c : cases) {
    auto env = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(gravityCatalogRoot(c.bundle, env), c.want) << c.name;
  }
}

TEST(GravityCatalog, AnnotationScanner) {
  struct Case {
    const char* name;
    std::string text;
    std::string title;
    bool archived, pinned;
  };
  const Case cases[] = {
      {"adjacent quoted texts join", "title: \"Fix the \"\n  \"parser\"\npinned: true\n", "Fix the parser", false, true},
      {"octal escapes give the bytes of a character", "title: \"\\344\\270\\255 text\"", "中 text", false, false},
      {"escapes", "title: \"a\\\"b\\\\c\\td\"", "a\"b\\c d", false, false},
      {"a nested pinned does not pin", "meta {\n  pinned: true\n}\ntitle: \"Top\"\n", "Top", false, false},
      {"a title after a nested block counts", "a { title: \"inner\" b { c: 1 } }\ntitle: \"outer\"", "outer", false,
       false},
      {"comments and archived", "# title: \"no\"\narchived: true\n", "", true, false},
      {"a quoted flag leaves it", "pinned: \"true\"\narchived: false", "", false, false},
      {"an empty title keeps the earlier one", "title: \"first\"\ntitle: \"  \"", "first", false, false},
      {"white space collapsed", "title: \"  two\\n\\nlines  \"", "two lines", false, false},
      {"an unterminated text runs to the end", "title: \"open\\", "open\\", false, false},
      {"a field without a colon is passed over", "title \"x\" pinned: true", "", false, true},
  };
  for (const Case& c : cases) {
    GravityAnnotation a = parseGravityAnnotation(c.text);
    EXPECT_EQ(a.title, c.title) << c.name;
    EXPECT_EQ(a.archived, c.archived) << c.name;
    EXPECT_EQ(a.pinned, c.pinned) << c.name;
  }
}

TEST(GravityCatalog, SelectionOfTwelve) {
  auto convs = [](int pinned, int unpinned) {
    std::vector<gravityCatalogConv> out;
    for (int k = 0; k < pinned + unpinned; ++k) {
      gravityCatalogConv c;
      c.ID = "c" + std::to_string(k);
      c.LastModified = "2026-01-" + std::to_string(10 + k);
      c.Pinned = k < pinned;
      out.push_back(c);
    }
    return out;
  };
  struct Case {
    int pinned, unpinned;
    size_t wantPinned, wantUnpinned;
  };
  const Case cases[] = {{10, 10, 6, 6}, {10, 2, 10, 2}, {20, 0, 12, 0}, {0, 20, 0, 12}, {3, 4, 3, 4}, {2, 20, 2, 10}};
  for (const Case& c : cases) {
    auto got = selectGravityProjectConvs(convs(c.pinned, c.unpinned), 12);
    size_t p = 0, u = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      (got[k].Pinned ? p : u)++;
      if (k == 0) continue;
      if (got[k].Pinned == got[k - 1].Pinned) {
        EXPECT_GT(got[k - 1].LastModified, got[k].LastModified);
      }
      EXPECT_FALSE(got[k].Pinned && !got[k - 1].Pinned) << "pinned first";
    }
    EXPECT_EQ(p, c.wantPinned) << c.pinned << "/" << c.unpinned;
    EXPECT_EQ(u, c.wantUnpinned) << c.pinned << "/" << c.unpinned;
  }
}

TEST(GravityCatalog, URIAndQuery) {
  EXPECT_EQ(sqliteFileURI("/a b/c#d?e%f/ü.db", false), "file:/a%20b/c%23d%3Fe%25f/%C3%BC.db?mode=ro");
  EXPECT_EQ(sqliteFileURI("/x/$&+,:;=@~.db", true), "file:/x/$&+,:;=@~.db?mode=ro&immutable=1");
  EXPECT_EQ(gravityHostProjectID("http://127.0.0.1:9000/c/a?x=1&project=%20p%20&project=q"), "p");
  EXPECT_EQ(gravityHostProjectID("http://127.0.0.1:9000/c/a"), "");
  EXPECT_EQ(gravityHostProjectID("not a url?project=p"), "");
}

// Projects: plain, sidecars of every kind, the CLI project; rows filtered and titled.
TEST(GravityCatalog, ReadsProjectsRowsAndTitles) {
  Root r;
  r.project("a.json", R"({"id":" p1 ","name":"  orvik   app "})");
  r.project("b.json", R"({"id":"p2","name":"side","sidecar":{"x":1}})");
  r.project("c.json", R"({"id":"p3","name":"side false","sidecar":false})");
  r.project("d.json", R"({"id":"p4","name":"null sidecar","sidecar":null})");
  r.project("e.json", R"({"id":"p5","name":"bad/name"})");
  r.project("f.json", "not json");
  r.project("g.json", R"({"id":"default-cli-project","name":"My CLI"})");
  r.project(".json", R"({"id":"p6","name":"too short a name"})");
  std::string longPreview(300, 'x');
  r.sql(row("c1", "abc", "p1", "2026-01-03") + row("c2", "Fourteen chars", "p1", "2026-01-02") +
        row("c3", "", "p1", "2026-01-01", longPreview) + row("c4", "", "p1", "2026-01-04") +
        row("c5", "side row", "p2", "2026-01-05") + row("c6", "false sidecar", "p3", "2026-01-05") +
        row("c7", "null sidecar", "p4", "2026-01-06") + row("c8", "unset", "p1", "0001-01-01") +
        row("c9", "archived", "p1", "2026-01-07") + row("c10", "cli", "default-cli-project", "2026-01-08") +
        row("c11", "unknown project", "px", "2026-01-09") + row(" ", "no id", "p1", "2026-01-09") +
        row("../c1", "a path", "p1", "2026-01-09") + row("a\\b", "a back slash", "p1", "2026-01-09") +
        "INSERT INTO conversation_summaries VALUES ('k1','child','','p1','','2026-01-09','app','c1',1,0);\n"
        "INSERT INTO conversation_summaries VALUES ('k2','killed','','p1','','2026-01-09','app','',0,1);\n");
  r.note("c1", "title: \"Annotated title\"");
  r.note("c2", "title: \"Nine char\"");
  r.note("c9", "archived: true");
  auto snap = readGravityCatalog(r.dir);
  ASSERT_TRUE(snap) << snap.error().text();
  std::vector<std::string> names;
  for (const auto& p : snap->Projects) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"null sidecar", "orvik app"}));
  const auto& by = snap->ByConvID;
  EXPECT_EQ(by.at("c1").Title, "Annotated title");
  EXPECT_EQ(by.at("c2").Title, "Fourteen chars");
  EXPECT_EQ(by.at("c3").Title, std::string(240, 'x') + "…");
  EXPECT_EQ(by.at("c1").ProjectName, "orvik app");
  for (const char* gone : {"c4", "c5", "c6", "c8", "c9", "c11", "k1", "k2", "../c1", "a\\b"})
    EXPECT_FALSE(by.contains(gone)) << gone;
  ASSERT_TRUE(snap->CLIProject);
  EXPECT_EQ(snap->CLIProject->Name, "My CLI");
  EXPECT_EQ(snap->CLIProject->ID, "default-cli-project");
  EXPECT_EQ(by.at("c10").ProjectName, "My CLI");
  EXPECT_EQ(snap->Projects[1].LastModified, "2026-01-03");
}

TEST(GravityCatalog, WithoutTheCLIProjectFileItsRowsAreLeftOut) {
  Root r;
  r.project("a.json", R"({"id":"p1","name":"orvik"})");
  r.sql(row("c1", "one", "p1", "2026-01-01") + row("c2", "cli", "default-cli-project", "2026-01-02"));
  auto snap = readGravityCatalog(r.dir);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->CLIProject);
  EXPECT_FALSE(snap->ByConvID.contains("c2"));
}

TEST(GravityCatalog, CacheFreshnessStampAndFailedReads) {
  Root r;
  r.project("a.json", R"({"id":"p1","name":"orvik"})");
  r.sql(row("c1", "one", "p1", "2026-01-01"));
  base::FakeClock clock;
  GravityCatalog cat(&clock);
  GravityCatalogRef first = cat.load(r.dir);
  ASSERT_TRUE(first);
  EXPECT_EQ(cat.reads(), 1);
  r.sql(row("c2", "two", "p1", "2026-01-02"));
  clock.advance(1s);
  EXPECT_EQ(cat.load(r.dir), first) << "fresh within 2 s, without touching the disk";
  clock.advance(1500ms);
  GravityCatalogRef second = cat.load(r.dir);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->ByConvID.contains("c2"));
  clock.advance(3s);
  EXPECT_EQ(cat.load(r.dir), second) << "an unchanged stamp is confirmed";
  EXPECT_EQ(cat.reads(), 2);
  // A store the tool cannot read: the good snapshot stays.
  std::ofstream(r.dir + "/antigravity/conversation_summaries.db", std::ios::trunc) << "garbage, not a database";
  fs::remove(r.dir + "/antigravity/conversation_summaries.db-wal");
  fs::remove(r.dir + "/antigravity/conversation_summaries.db-shm");
  clock.advance(3s);
  EXPECT_EQ(cat.load(r.dir), second);
  EXPECT_EQ(cat.reads(), 3);
  clock.advance(1s);
  EXPECT_EQ(cat.load(r.dir), second);
  EXPECT_EQ(cat.reads(), 3) << "not tried again within 2 s";
  // A missing store clears the snapshot.
  fs::remove(r.dir + "/antigravity/conversation_summaries.db");
  clock.advance(3s);
  EXPECT_FALSE(cat.load(r.dir));
}

// Another sqlite3 holds the store locked: the read-only run times out on the lock and the
// immutable retry reads it.
TEST(GravityCatalog, ImmutableRetryOnALockedStore) {
  Root r;
  r.project("a.json", R"({"id":"p1","name":"orvik"})");
  r.sql("PRAGMA journal_mode=DELETE;\n" + row("c1", "one", "p1", "2026-01-01"));
  std::string db = r.dir + "/antigravity/conversation_summaries.db";
  base::SpawnOptions opt;
  opt.pipeStdin = true;
  opt.pipeStdout = true;
  opt.stderrToNull = true;
  auto holder = base::spawn({"sqlite3", "-batch", db}, opt);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->write("PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\nINSERT INTO conversation_summaries "
                            "(conversation_id) VALUES ('x');\nSELECT 'held';\n",
                            5s));
  for (;;) {
    auto line = holder->readLine(base::testing::kHang, 100);
    ASSERT_TRUE(line) << "the lock is never held";
    if (*line == "held") break;
  }
  auto rows = queryGravitySummaries(db);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ConversationID, "c1");
  holder->kill();
}

TEST(GravityCatalog, RecentConversations) {
  GravityCatalog cat;
  cat.recordRecent("b", "x");
  cat.recordRecent("b", "x");
  EXPECT_EQ(cat.recent("b"), std::vector<std::string>{"x"});
  for (int k = 0; k < 17; ++k) cat.recordRecent("b", "c" + std::to_string(k));
  auto list = cat.recent("b");
  ASSERT_EQ(list.size(), kGravityRecentConvs);
  EXPECT_EQ(list.front(), "c16");
  EXPECT_EQ(list.back(), "c1") << "the oldest pushed out";
  cat.recordRecent("b", "c5");
  EXPECT_EQ(cat.recent("b")[0], "c5");
  EXPECT_EQ(cat.recent("b").size(), kGravityRecentConvs);
  EXPECT_TRUE(cat.recent("").empty());
  cat.recordRecent("", "x");
  EXPECT_TRUE(cat.recent("other").empty());
}

// The merge on a sidebar with its own catalog root.
struct MergeFixture {
  MergeFixture() : w(std::string(kGravityBundle)) {
    w.env["KELVANE_AG_GEMINI_DIR"] = root.dir;
    host.Role = "AXWebArea";
    host.ID = "h1";
    host.Destination = "http://127.0.0.1:9000/c/open";
  }
  std::string uid(const std::string& conv) const { return capture::buttonID({"ag-conv", kGravityBundle, "h1", conv}); }
  Item mounted(const std::string& conv, const std::string& text, const std::string& group) {
    Item it;
    it.Text = text;
    it.Group = group;
    it.ref = 1;
    it.Attrs = {{"sidebar", "1"}, {"uid", uid(conv)}};
    read.rowByConv[conv] = read.rows.size();
    read.uidCount[uid(conv)]++;
    if (!group.empty()) read.openProjects.insert(group);
    read.rows.push_back(it);
    return it;
  }
  void special(const std::string& text, const std::string& group, const char* kind) {
    Item it;
    it.Text = text;
    it.Group = group;
    it.ref = 2;
    it.Attrs = {{"sidebar", "1"}, {kind, "1"}, {"uid", "u-" + text}};
    read.uidCount["u-" + text]++;
    if (std::string_view(kind) == "more") read.openProjects.insert(group);
    read.rows.push_back(it);
  }
  std::vector<std::string> merged() {
    base::FakeClock clock;
    GravityCatalog cat(&clock);
    for (const auto& id : recent) cat.recordRecent(kGravityBundle, id);
    mergeGravityCatalogItems(*w.d, host, read, cat);
    std::vector<std::string> out;
    for (const Item& it : read.rows) {
      std::string s = it.Group + "/" + it.Text;
      if (attrValue(it.Attrs, "catalog") == "1") s += "*";
      if (attrValue(it.Attrs, "on") == "1") s += " on";
      out.push_back(s);
    }
    return out;
  }
  Root root;
  testing::ChatWindow w;
  Node host;
  GravitySidebarRead read;
  std::vector<std::string> recent;
};

TEST(GravityMerge, Cases) {
  // Projects A (4 conversations), B (3), C (2, all mounted under A's heading), a CLI project.
  auto store = [](Root& r) {
    r.project("a.json", R"({"id":"pa","name":"A"})");
    r.project("b.json", R"({"id":"pb","name":"B"})");
    r.project("c.json", R"({"id":"pc","name":"C"})");
    r.project("cli.json", R"({"id":"default-cli-project","name":"CLI Project"})");
    r.sql(row("a1", "A one", "pa", "2026-01-14") + row("a2", "A two", "pa", "2026-01-13") +
          row("a3", "A three", "pa", "2026-01-12") + row("a4", "A four", "pa", "2026-01-11") +
          row("b1", "B one", "pb", "2026-01-09", "", "cascade_run_status_running") +
          row("b2", "B two", "pb", "2026-01-08") + row("b3", "B three", "pb", "2026-01-07") +
          row("c1", "C one", "pc", "2026-01-05") + row("cl1", "cli one", "default-cli-project", "2026-01-20"));
  };
  {
    SCOPED_TRACE("an open project gets its other conversations before its show-more row");
    MergeFixture f;
    store(f.root);
    f.mounted("a1", "A one", "A");
    f.mounted("a2", "A two", "A");
    f.special("显示更多会话", "A", "more");
    f.special("展开 B 会话", "B", "collapsed");
    EXPECT_EQ(f.merged(), (std::vector<std::string>{"A/A one", "A/A two", "A/A three*", "A/A four*", "A/显示更多会话",
                                                    "B/B one*", "B/B two*", "B/B three*", "C/C one*"}));
    EXPECT_EQ(f.read.uidCount["u-展开 B 会话"], 0) << "the dropped collapsed row is counted out";
    EXPECT_EQ(f.read.uidCount[f.uid("a3")], 1);
    const Item& b1 = f.read.rows[5];
    EXPECT_EQ(attrValue(b1.Attrs, "status"), "running");
    EXPECT_EQ(attrValue(b1.Attrs, "convId"), "b1");
    EXPECT_EQ(attrValue(b1.Attrs, "projectId"), "pb");
    EXPECT_EQ(attrValue(b1.Attrs, "uid"), f.uid("b1"));
    EXPECT_EQ(b1.ref, -1);
    EXPECT_FALSE(b1.Attrs.contains("pinned"));
    EXPECT_EQ(f.read.rowByConv["b1"], 5u);
  }
  {
    SCOPED_TRACE("a project shown only by its show-more row gets its rows right before it");
    MergeFixture f;
    store(f.root);
    f.special("显示更多会话", "A", "more");
    EXPECT_EQ(f.merged(), (std::vector<std::string>{"A/A one*", "A/A two*", "A/A three*", "A/A four*", "A/显示更多会话",
                                                    "B/B one*", "B/B two*", "B/B three*", "C/C one*"}));
  }
  {
    SCOPED_TRACE("a collapsed project whose conversations are all mounted keeps its row");
    MergeFixture f;
    store(f.root);
    f.mounted("c1", "C one", "");
    f.special("展开 C 会话", "C", "collapsed");
    auto got = f.merged();
    EXPECT_EQ(got[0], "C/C one") << "its group filled from the catalog";
    EXPECT_EQ(got[1], "C/展开 C 会话");
  }
  {
    SCOPED_TRACE("the open conversation, not mounted and not kept by a project, ends the list marked on");
    MergeFixture f;
    store(f.root);
    f.host.Destination = "http://127.0.0.1:9000/c/cl1";
    f.recent = {"a1"};  // already listed: not repeated
    f.mounted("a1", "A one", "A");
    auto got = f.merged();
    // The CLI project, newest, comes first among the projects the sidebar does not show.
    EXPECT_EQ(got, (std::vector<std::string>{"A/A one", "A/A two*", "A/A three*", "A/A four*",
                                             "CLI Project/cli one* on", "B/B one*", "B/B two*", "B/B three*",
                                             "C/C one*"}));
  }
  {
    SCOPED_TRACE("the CLI project only through the recent list on other pages");
    MergeFixture f;
    store(f.root);
    f.recent = {"cl1"};
    f.mounted("a1", "A one", "A");
    auto got = f.merged();
    EXPECT_EQ(got.back(), "CLI Project/cli one*");
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& s) { return s.starts_with("CLI"); }), 1);
  }
  {
    SCOPED_TRACE("no catalog: rows unchanged, the open conversation still recorded");
    MergeFixture f;
    f.w.env["KELVANE_AG_CATALOG"] = "0";
    f.mounted("a1", "A one", "A");
    base::FakeClock clock;
    GravityCatalog cat(&clock);
    mergeGravityCatalogItems(*f.w.d, f.host, f.read, cat);
    ASSERT_EQ(f.read.rows.size(), 1u);
    EXPECT_EQ(cat.recent(kGravityBundle), std::vector<std::string>{"open"});
  }
}

TEST(GravityMerge, GroupLimitCountsReplacedProjects) {
  MergeFixture f;
  std::string sql;
  for (int p = 0; p < 45; ++p) {
    std::string id = "p" + std::to_string(p);
    f.root.project(id + ".json", R"({"id":")" + id + R"(","name":"P)" + std::to_string(p) + R"("})");
    sql += row("c" + std::to_string(p), "conv " + std::to_string(p), id, "2026-02-" + std::to_string(10 + p % 18));
  }
  f.root.sql(sql);
  for (int p = 0; p < 5; ++p) f.special("展开 P" + std::to_string(p) + " 会话", "P" + std::to_string(p), "collapsed");
  auto got = f.merged();
  EXPECT_EQ(got.size(), 32u) << "5 replaced projects and 27 appended";
}

}  // namespace
}  // namespace apps
