#include "apps/chat_history.h"

#include <gtest/gtest.h>

#include "apps/chat_testing.h"
#include "base/digest.h"
#include "capture/ax_testing.h"

namespace apps {
namespace {

using capture::Atom;
using capture::Attrs;
using capture::ChatPrefix;
using capture::Item;

Item historyRow(std::string text, std::string group = "", Attrs attrs = {}) {
  Item it;
  it.Text = std::move(text);
  it.Group = std::move(group);
  it.Attrs = std::move(attrs);
  it.ref = -1;
  return it;
}

TEST(History, DigestChain) {
  // The root digest: the JSON array with the standard escapes; a row: its JSON, unescaped,
  // and a line feed, after the previous digest.
  ChatPrefix root = historyRoot("com.openai.codex", "codex", "a<b");
  EXPECT_EQ(prefixText(root), base::sha256Hex(R"(["com.openai.codex","codex","a\u003cb"])"));
  EXPECT_EQ(root.count, 0);
  EXPECT_FALSE(root.labeled);
  ChatPrefix one = historyNext(root, historyRow("x<y", "", {{"turnPart", "1"}, {"spans", "c0:1"}}));
  std::string raw(reinterpret_cast<const char*>(root.sum.data()), root.sum.size());
  EXPECT_EQ(prefixText(one), base::sha256Hex(raw + R"({"Text":"x<y","Group":"","Attrs":{"spans":"c0:1","turnPart":"1"}})" + "\n"));
  EXPECT_EQ(one.count, 1);
  EXPECT_FALSE(one.labeled);
  ChatPrefix two = historyNext(one, historyRow("hi", "我"));
  std::string raw1(reinterpret_cast<const char*>(one.sum.data()), one.sum.size());
  EXPECT_EQ(prefixText(two), base::sha256Hex(raw1 + R"({"Text":"hi","Group":"我","Attrs":null})" + "\n"));
  EXPECT_TRUE(two.labeled);
}

std::vector<ChatPrefix> fresh(const std::string& bundle, const std::string& app, const std::string& ctx,
                              const std::vector<Item>& rows) {
  std::vector<ChatPrefix> s{historyRoot(bundle, app, ctx)};
  for (const Item& r : rows) s.push_back(historyNext(s.back(), r));
  return s;
}

std::vector<std::string> texts(const std::vector<ChatPrefix>& s) {
  std::vector<std::string> out;
  for (const ChatPrefix& p : s) out.push_back(prefixText(p));
  return out;
}

// The cache follows the transcript: the same digests as computed afresh, whatever changed.
TEST(History, CachedSumsFollowTheTranscript) {
  testing::ChatWindow w("com.openai.codex");
  std::vector<Item> rows;
  for (int k = 0; k < 6; ++k) rows.push_back(historyRow("row " + std::to_string(k), k % 2 ? "Codex" : "我"));
  auto check = [&](const std::vector<Item>& r, const std::string& ctx, const char* what) {
    EXPECT_EQ(texts(cachedHistorySums(*w.d, r, ctx)), texts(fresh(w.d->Bundle, w.d->app, ctx, r))) << what;
  };
  check(rows, "c1", "first");
  rows.push_back(historyRow("row 6"));
  check(rows, "c1", "a row more");
  rows[3].Attrs["spans"] = "b0:1";
  check(rows, "c1", "a row changed inside");
  rows.resize(4);
  check(rows, "c1", "rows gone at the end");
  check(rows, "c2", "another conversation");
  check({}, "c2", "no rows");
}

Atom messagesOf(std::vector<Item> items) {
  Atom a;
  a.Name = "messages";
  a.Kind = "list";
  a.Items = std::move(items);
  a.ref = 3;
  return a;
}

TEST(History, ExposeHistory) {
  testing::ChatWindow w("com.openai.codex");
  std::vector<Item> rows;
  for (int k = 0; k < 10; ++k) rows.push_back(historyRow("row " + std::to_string(k), k % 2 ? "Codex" : "我"));
  std::vector<ChatPrefix> sums = fresh(w.d->Bundle, w.d->app, "ctx", rows);

  // Everything visible: no archive.
  std::vector<Atom> all = exposeHistory(*w.d, {messagesOf(rows)}, rows, "ctx");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Attrs, (Attrs{{"context", "ctx"}}));
  EXPECT_EQ(all[1].Name, "messagesMeta");
  EXPECT_EQ(all[1].Attrs, (Attrs{{"beforeUser", prefixText(sums[8])}, {"context", "ctx"}, {"historyEnd", prefixText(sums[10])}}));
  // Without a context nothing is added.
  EXPECT_EQ(exposeHistory(*w.d, {messagesOf(rows)}, rows, "").size(), 1u);

  // Four rows hidden, a user row first among the visible ones.
  std::vector<Item> tail(rows.begin() + 4, rows.end());
  Atom stale = messagesOf(tail);
  stale.Attrs = {{"beforeUser", "x"}, {"historyEnd", "y"}};
  std::vector<Atom> paged = exposeHistory(*w.d, {stale}, rows, "ctx");
  EXPECT_EQ(paged[0].Attrs, (Attrs{{"archive", prefixText(sums[5])}, {"context", "ctx"}, {"earlierCount", "4"}}));
  ASSERT_TRUE(paged[0].prior);
  EXPECT_EQ(paged[0].prior->count, 4);
  EXPECT_TRUE(paged[0].prior->labeled);
  EXPECT_EQ(prefixText(*paged[0].prior), prefixText(sums[4]));
  tail.resize(1);
  std::vector<Atom> oneUser = exposeHistory(*w.d, {messagesOf(tail)}, std::vector<Item>(rows.begin(), rows.begin() + 5), "ctx");
  EXPECT_EQ(oneUser[1].Attrs.at("beforeUser"), prefixText(*oneUser[0].prior));
}

std::string pageBody(const std::vector<Item>& rows, int64_t before) {
  chatArchive a;
  auto r = a.page("v", rows, before);
  if (!r) return std::to_string(r.error().Code) + " " + r.error().Msg;
  return (*r)->Body;
}

std::string pageRange(const std::vector<Item>& rows, int64_t before) {
  auto v = base::json::parse(pageBody(rows, before));
  if (!v || !v->is_object()) return pageBody(rows, before);
  const auto& o = v->get_object();
  return std::to_string(o.at("start").as_int64()) + ".." + std::to_string(o.at("end").as_int64()) + " " +
         std::to_string(o.at("items").as_array().size());
}

TEST(History, Pages) {
  struct Case {
    const char* what;
    std::vector<Item> rows;
    int64_t before;
    const char* range;
  };
  const Case cases[] = {
      {"100 rows of 100 bytes", std::vector<Item>(100, historyRow(std::string(100, 'x'))), 100, "60..100 40"},
      {"one row over the page's budget", {historyRow("a"), historyRow(std::string(200000, 'x'))}, 2, "1..2 1"},
      {"three rows of 60,000 bytes", std::vector<Item>(3, historyRow(std::string(60000, 'x'))), 3, "1..3 2"},
      {"the first rows", std::vector<Item>(5, historyRow("x")), 3, "0..3 3"},
      {"before past the rows", std::vector<Item>(5, historyRow("x")), 6, "409 历史范围已变化"},
      {"before 0", std::vector<Item>(5, historyRow("x")), 0, "409 历史范围已变化"},
  };
  for (const Case& c : cases) EXPECT_EQ(pageRange(c.rows, c.before), c.range) << c.what;
  EXPECT_EQ(pageBody({historyRow("a<b", "我", {{"spans", "c0:1"}, {"turnPart", "1"}, {"other", "x"}}), historyRow("c")}, 2),
            R"({"end":2,"items":[{"text":"a<b","group":"我","attrs":{"spans":"c0:1","turnPart":"1"}},)"
            R"({"text":"c","group":"","attrs":{}}],"start":0,"version":"v"})");
}

// The history fetch on a source that replays the long Codex thread through the probe.
class HistoryFetch : public capture::testing::AXFixture {
 protected:
  static constexpr const char* kBundle = "com.openai.codex";
  // The thread, and after any press the same thread with one message more.
  std::unique_ptr<capture::AXDriver> source() {
    std::string outline = testing::fixtureOutline("codex-long");
    std::string grown = outline;
    grown.insert(grown.find("      Group sub=LandmarkForm"),
                 "        Group\n          Heading \"你说：\"\n          StaticText v=\"one more\"\n");
    scenario({{"start", capture::testing::treeOf(outline, kBundle)}, {"grown", capture::testing::treeOf(grown, kBundle)}},
             {{kBundle, "start"}}, R"([{"match": {"op": "do"}, "tree": "grown"}])");
    return driver(kBundle, capture::LoadPacks(testing::chatSourceDir() + "/testdata/packs"), chatReader());
  }
  static wire::FetchResult fetch(capture::AXDriver& d, wire::FetchQuery q, std::string body = "") {
    return d.Fetch("history", q, body);
  }
  static std::string statusOf(const wire::FetchResult& r) {
    if (r) return "200";
    return std::to_string(r.error().Code) + " " + r.error().Msg;
  }
};

TEST_F(HistoryFetch, PagesBackToTheFirstRow) {
  auto d = source();
  auto scanned = d->Scan();
  ASSERT_TRUE(scanned) << scanned.error().text();
  const Atom* m = capture::testing::atomNamed(*scanned, "messages");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Items.size(), 200u);
  EXPECT_EQ(m->Attrs.at("earlierCount"), "120");
  std::string version = m->Attrs.at("archive");
  std::vector<std::string> pages;
  std::string first;
  for (std::string before = "120"; before != "0";) {
    auto r = fetch(*d, {{"version", {version}}, {"before", {before}}});
    ASSERT_TRUE(r) << statusOf(r);
    EXPECT_EQ((*r)->Type, "application/json");
    auto v = base::json::parse((*r)->Body);
    ASSERT_TRUE(v);
    const auto& o = v->get_object();
    EXPECT_EQ(o.at("version").as_string(), version);
    before = std::to_string(o.at("start").as_int64());
    pages.push_back(before + ".." + std::to_string(o.at("end").as_int64()));
    first = std::string(o.at("items").as_array().at(0).as_object().at("text").as_string());
    ASSERT_LT(pages.size(), 10u);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"80..120", "40..80", "0..40"}));
  EXPECT_EQ(first, "Turn 0: 请看一下 the parser");
  // The pending record is gone once the fetch is answered.
  EXPECT_EQ(d->historyRead, nullptr);
}

TEST_F(HistoryFetch, Refusals) {
  auto d = source();
  auto scanned = d->Scan();
  ASSERT_TRUE(scanned) << scanned.error().text();
  std::string version = capture::testing::atomNamed(*scanned, "messages")->Attrs.at("archive");
  const std::string bad = "400 历史请求无效", changed = "409 会话或历史已变化，请返回当前输出";
  struct Case {
    const char* what;
    wire::FetchQuery query;
    std::string body;
    std::string status;
  };
  const Case cases[] = {
      {"a body", {{"version", {version}}, {"before", {"120"}}}, "{}", bad},
      {"a third key", {{"version", {version}}, {"before", {"120"}}, {"x", {"1"}}}, "", bad},
      {"version twice", {{"version", {version, version}}, {"before", {"120"}}}, "", bad},
      {"before 0", {{"version", {version}}, {"before", {"0"}}}, "", bad},
      {"before not a number", {{"version", {version}}, {"before", {"12x"}}}, "", bad},
      {"a short version", {{"version", {version.substr(1)}}, {"before", {"120"}}}, "", bad},
      {"no before", {{"version", {version}}, {"x", {"120"}}}, "", bad},
      {"an unknown version", {{"version", {std::string(64, '0')}}, {"before", {"120"}}}, "", changed},
      {"before past the archived rows", {{"version", {version}}, {"before", {"121"}}}, "", "409 历史范围已变化"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusOf(fetch(*d, c.query, c.body)), c.status) << c.what;
  // Picture-only mode answers nothing of the conversation.
  env["KELVANE_ONLY_BUNDLE"] = kBundle;
  EXPECT_EQ(statusOf(fetch(*d, {{"version", {version}}, {"before", {"120"}}})), changed);
  env.erase("KELVANE_ONLY_BUNDLE");

  // A new message slides the visible window: the archive the phone saw is gone.
  ASSERT_TRUE(d->Act(*capture::testing::atomNamed(*scanned, "Add_files"), "press", ""));
  EXPECT_EQ(statusOf(fetch(*d, {{"version", {version}}, {"before", {"120"}}})), changed);
  const Atom* now = capture::testing::atomNamed(d->atoms, "messages");
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->Attrs.at("earlierCount"), "121");
}

}  // namespace
}  // namespace apps
