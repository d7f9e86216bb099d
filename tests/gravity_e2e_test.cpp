// orvik up with Antigravity showing two conversation panes through the real probe: the web
// client gets the pane list and the current pane's messages, and opening the other pane's
// row switches the current pane at the next scan.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/e2e.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "tests/up_testing.h"

namespace {

namespace json = base::json;
using base::e2e::eventually;
using base::testing::TempDir;

// Takes the rev from the header line of the thread list. [^\n]* keeps the match on that line, and
// \b keeps it from starting inside a longer word. Without a match the result is empty.
std::string threadsRev(const std::string& atoms) {
  std::string rev;
  RE2::PartialMatch(atoms, R"(@mac/antigravity/threads list\t[^\n]*\brev=(\S+))", &rev);
  return rev;
}

TEST(GravityUp, PanesAndOpeningTheOtherPane) {
  TempDir tmp;
  tests::UpProcess up;
  const std::string src = ORVIK_TEST_SOURCE_DIR;
  // The scenario file decides what the probe reports and the packs folder comes from the test
  // data, so the run needs no real Antigravity.
  ASSERT_TRUE(up.start("com.google.antigravity", tmp / "home", tmp / "data",
                       {"ORVIK_PROBE_SCENARIO=" + src + "/testdata/probe/gravity-panes.json",
                        "ORVIK_PROBE_LOG=" + (tmp / "probe.jsonl")},
                       {"-packs", src + "/testdata/packs"}));
  std::string atoms;
  // The snapshot is kept outside the lambda. The checks below and the rev sent with the action
  // then all come from the very state that ended the wait.
  ASSERT_TRUE(eventually([&] {
    atoms = up.atoms();
    return atoms.find("@mac/antigravity/title text Parser refactor") != std::string::npos;
  })) << atoms;
  EXPECT_NE(atoms.find("source=gravityPanes"), std::string::npos) << atoms;
  EXPECT_NE(atoms.find("Done: two files now."), std::string::npos) << atoms;
  // The line break in front and the tab behind tie the match to the start of a list row. The bare
  // words could also appear in a title or a message.
  EXPECT_NE(atoms.find("\nDocs pass\t"), std::string::npos) << atoms;

  json::Object body;
  body.emplace("addr", "mac/antigravity/threads");
  body.emplace("verb", "open");
  // The row is named by its position and, in item, by its title; rev says which state of the list
  // both were read from. All three must describe the same snapshot.
  body.emplace("arg", "1");
  body.emplace("item", "Docs pass");
  body.emplace("rev", threadsRev(atoms));
  auto act = up.call("POST", "/api/act", json::encode(body));
  // The reply only tells that the action was taken. The new current pane appears with a later
  // scan, so the title is polled for afterwards.
  ASSERT_EQ(act.status, 200) << act.body;
  ASSERT_TRUE(eventually([&] {
    atoms = up.atoms();
    return atoms.find("@mac/antigravity/title text Docs pass") != std::string::npos;
  })) << act.body << "\n" << atoms;
  // The message and the Stop control come from the same snapshot as the new title, so the content
  // has switched along with the name.
  EXPECT_NE(atoms.find("Working on it."), std::string::npos) << atoms;
  EXPECT_NE(atoms.find("@mac/antigravity/stop press Stop"), std::string::npos) << atoms;
}

}  // namespace

namespace {

// The do requests the app received, "act label", in order.
std::vector<std::string> gravityDoLog(const std::string& path) {
  // A log that cannot be opened gives no lines and so an empty list, which then fails the
  // comparison with the expected steps.
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    // Lines that are not JSON objects are passed over, such as a last line that is still being
    // written.
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    // The log holds other operations too; only "do" lines count here. One with act "press" and
    // label "tools" becomes "press tools".
    if (json::getString(o, "op").value_or("") != "do") continue;
    out.push_back(json::getString(o, "act").value_or("") + " " + json::getString(o, "label").value_or(""));
  }
  return out;
}

// A catalog store in the app's folder lists the conversations of a collapsed project; opening
// one expands the project, presses its link and confirms the conversation shown.
TEST(GravityUp, CatalogConversationOpened) {
  TempDir tmp;
  const std::string src = ORVIK_TEST_SOURCE_DIR;
  const std::string store = tmp / "gemini";
  // Two of the three conversations belong to p-tools and one to p-orvik. The project files written
  // below give these ids their names, so the store has to hold both parts before orvik starts.
  auto made = base::run({"sh", src + "/testdata/gravity/make-store.sh", store}, base::e2e::kHang,
                        "INSERT INTO conversation_summaries VALUES "
                        "('conv-cur','Current work','','p-orvik','','2026-01-05','app','',0,0),"
                        "('conv-lint','Lint rules','','p-tools','CASCADE_RUN_STATUS_RUNNING','2026-01-04','app','',0,0),"
                        "('conv-old','Old lint','','p-tools','','2026-01-03','app','',0,0);\n");
  ASSERT_TRUE(made && made->status.ok()) << (made ? made->err : made.error().text());
  // The stream is a temporary and closes at the end of the statement, so the file is complete on
  // disk before the process reads it.
  std::ofstream(store + "/config/projects/orvik.json") << R"({"id":"p-orvik","name":"orvik"})";
  std::ofstream(store + "/config/projects/tools.json") << R"({"id":"p-tools","name":"tools"})";
  tests::UpProcess up;
  const std::string log = tmp / "probe.jsonl";
  ASSERT_TRUE(up.start("com.google.antigravity", tmp / "home", tmp / "data",
                       {"ORVIK_PROBE_SCENARIO=" + src + "/testdata/probe/gravity-catalog.json",
                        "ORVIK_PROBE_LOG=" + log, "KELVANE_AG_GEMINI_DIR=" + store},
                       {"-packs", src + "/testdata/packs"}));
  std::string atoms;
  ASSERT_TRUE(eventually([&] {
    atoms = up.atoms();
    // Waits for a conversation of the collapsed project, which shows that the store has been read
    // and merged into the list.
    return atoms.find("\nOld lint\t") != std::string::npos;
  })) << atoms;
  EXPECT_NE(atoms.find("source=gravitySidebar"), std::string::npos) << atoms;
  EXPECT_EQ(atoms.find("展开 tools 会话"), std::string::npos) << "the collapsed row is replaced\n" << atoms;
  std::string rev;
  RE2::PartialMatch(atoms, R"(@mac/antigravity/threads list\t[^\n]*\brev=(\S+))", &rev);

  json::Object body;
  body.emplace("addr", "mac/antigravity/threads");
  body.emplace("verb", "open");
  // Position 1 counted from 0. It fits the dates in the store with the newest first: Current work,
  // Lint rules, Old lint.
  body.emplace("arg", "1");
  body.emplace("item", "Lint rules");
  body.emplace("rev", rev);
  auto act = up.call("POST", "/api/act", json::encode(body));
  ASSERT_EQ(act.status, 200) << act.body;
  // The reply itself already carries the confirmed outcome, so the steps have been carried out by
  // now and the log can be read without waiting.
  EXPECT_EQ(base::e2e::jsonField(act.body, "outcome"), "confirmed") << act.body << "\n" << atoms;
  EXPECT_EQ(base::e2e::jsonField(act.body, "detail"), "已核对当前会话") << act.body;
  // The comparison is exact: a missing step, another order or an extra press would all fail. The
  // project must be expanded before the conversation's link can be pressed.
  EXPECT_EQ(gravityDoLog(log), (std::vector<std::string>{"scroll_to_visible tools", "scroll_to_visible tools",
                                                         "press tools", "press Lint rules"}));
  ASSERT_TRUE(eventually([&] {
    atoms = up.atoms();
    return atoms.find("@mac/antigravity/title text Lint rules") != std::string::npos;
  })) << atoms;
}

}  // namespace
