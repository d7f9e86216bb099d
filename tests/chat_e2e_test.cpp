// orvik up with a long recorded Codex thread through the real probe: the web client's atoms
// carry the conversation's tail, and the history fetch pages back through the rest.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "base/e2e.h"
#include "base/json.h"
#include "base/testing.h"
#include "tests/up_testing.h"

namespace {

namespace json = base::json;
using base::e2e::eventually;
using base::testing::TempDir;

class ChatUp : public ::testing::Test {
 protected:
  // Runs before each test with a new process; when a fatal assertion fails here, the test body is
  // skipped.
  void SetUp() override {
    const std::string src = ORVIK_TEST_SOURCE_DIR;
    ASSERT_TRUE(up.start("com.openai.codex", tmp / "home", tmp / "data",
                         {"ORVIK_PROBE_SCENARIO=" + src + "/testdata/probe/chat-long.json",
                          "ORVIK_PROBE_LOG=" + (tmp / "probe.jsonl")},
                         {"-packs", src + "/testdata/packs"}));
  }
  // The query is appended as it is, so callers must pass text that needs no URL escaping, such as
  // the hex and digits used here.
  base::e2e::HttpReply history(const std::string& query) {
    return up.call("GET", "/api/fetch/mac/codex/history?" + query);
  }

  TempDir tmp;
  tests::UpProcess up;
};

TEST_F(ChatUp, TailInTheAtomsAndEarlierPagesThroughTheFetch) {
  std::string atoms;
  ASSERT_TRUE(eventually([&] {
    atoms = up.atoms();
    return atoms.find("\n@mac/codex/messages list\t") != std::string::npos;
  })) << atoms;
  std::string version, earlier;
  // [^\n]* keeps the match on the atom's own line, whatever attributes stand before archive.
  ASSERT_TRUE(RE2::PartialMatch(atoms, R"(@mac/codex/messages list\t[^\n]*archive=([0-9a-f]{64}))", &version)) << atoms;
  ASSERT_TRUE(RE2::PartialMatch(atoms, R"(@mac/codex/messages list\t[^\n]*earlierCount=(\d+))", &earlier)) << atoms;
  // Items 0 to 119 are left out of the tail and can only be had through the fetch.
  EXPECT_EQ(earlier, "120");
  // The tail: the newest turns, not the oldest.
  EXPECT_NE(atoms.find("Turn 318: 请看一下"), std::string::npos);
  EXPECT_EQ(atoms.find("Turn 100: 请看一下"), std::string::npos);
  EXPECT_NE(atoms.find("\n@mac/codex/messagesMeta text\t"), std::string::npos);

  // Pages run backwards: before=120 returns the 40 items just ahead of it, 80 to 119, with end
  // exclusive. The start of one page is the before of the next, so 80 would come next.
  auto page = history("version=" + version + "&before=" + earlier);
  ASSERT_EQ(page.status, 200) << page.body;
  auto v = json::parse(page.body);
  ASSERT_TRUE(v && v->is_object()) << page.body;
  const auto& o = v->get_object();
  EXPECT_EQ(o.at("start").as_int64(), 80);
  EXPECT_EQ(o.at("end").as_int64(), 120);
  // The page repeats the version it was cut from, so a client can tell that it still belongs to
  // the same archive.
  EXPECT_EQ(o.at("version").as_string(), version);
  const auto& items = o.at("items").as_array();
  // Fatal, because items 0 and 1 are read next.
  ASSERT_EQ(items.size(), 40u);
  EXPECT_EQ(items.at(0).as_object().at("text").as_string(), "Turn 80: 请看一下 the parser");
  EXPECT_EQ(items.at(0).as_object().at("group").as_string(), "我");
  EXPECT_EQ(items.at(1).as_object().at("attrs").as_object().at("spans").as_string(), "h0:6,c36:45,b46:55");

  // Nothing lies before item 0, so this is a bad request and not an empty page.
  auto bad = history("version=" + version + "&before=0");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(base::e2e::jsonField(bad.body, "error"), "历史请求无效");
  // Has the right form, 64 hex digits, but matches no archive; that is why it gives a 409 conflict
  // and not a 400.
  auto unknown = history("version=" + std::string(64, 'a') + "&before=" + earlier);
  EXPECT_EQ(unknown.status, 409) << unknown.body;
  EXPECT_EQ(base::e2e::jsonField(unknown.body, "error"), "会话或历史已变化，请返回当前输出");
}

}  // namespace
