// orvik up with Antigravity showing two conversation panes through the real probe: the web
// client gets the pane list and the current pane's messages, and opening the other pane's
// row switches the current pane at the next scan.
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

std::string threadsRev(const std::string& atoms) {
  std::string rev;
  RE2::PartialMatch(atoms, R"(@mac/antigravity/threads list\t[^\n]*\brev=(\S+))", &rev);
  return rev;
}

TEST(GravityUp, PanesAndOpeningTheOtherPane) {
  TempDir tmp;
  tests::UpProcess up;
  const std::string src = ORVIK_TEST_SOURCE_DIR;
  ASSERT_TRUE(up.start("com.google.antigravity", tmp / "home", tmp / "data",
                       {"ORVIK_PROBE_SCENARIO=" + src + "/testdata/probe/gravity-panes.json",
                        "ORVIK_PROBE_LOG=" + (tmp / "probe.jsonl")},
                       {"-packs", src + "/testdata/packs"}));
  std::string atoms;
  ASSERT_TRUE(eventually([&] {
    atoms = up.atoms();
    return atoms.find("@mac/antigravity/title text Parser refactor") != std::string::npos;
  })) << atoms;
  EXPECT_NE(atoms.find("source=gravityPanes"), std::string::npos) << atoms;
  EXPECT_NE(atoms.find("Done: two files now."), std::string::npos) << atoms;
  EXPECT_NE(atoms.find("\nDocs pass\t"), std::string::npos) << atoms;

  json::Object body;
  body.emplace("addr", "mac/antigravity/threads");
  body.emplace("verb", "open");
  body.emplace("arg", "1");
  body.emplace("item", "Docs pass");
  body.emplace("rev", threadsRev(atoms));
  auto act = up.call("POST", "/api/act", json::encode(body));
  ASSERT_EQ(act.status, 200) << act.body;
  ASSERT_TRUE(eventually([&] {
    atoms = up.atoms();
    return atoms.find("@mac/antigravity/title text Docs pass") != std::string::npos;
  })) << act.body << "\n" << atoms;
  EXPECT_NE(atoms.find("Working on it."), std::string::npos) << atoms;
  EXPECT_NE(atoms.find("@mac/antigravity/stop press Stop"), std::string::npos) << atoms;
}

}  // namespace
