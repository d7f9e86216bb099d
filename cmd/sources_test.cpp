#include "cmd/sources.h"
#include "sources/utility.h"
#include "capture/ax_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/e2e.h"
#include "base/testing.h"

namespace cmd {
namespace {

TEST(SourceWords, FirstMatchingRowDecides) {
  struct {
    const char* word;
    wordKind kind;
    const char* arg;
  } cases[] = {
      {"com.ccswitch.desktop", wordKind::ccswitch, "com.ccswitch.desktop"},
      {"clash", wordKind::clash, ""},
      {"clash:", wordKind::clashAt, ""},
      {"clash:127.0.0.1:9090", wordKind::clashAt, "127.0.0.1:9090"},
      {"grokweb", wordKind::grokweb, "com.apple.Safari"},
      {"claude", wordKind::claude, ""},
      {"claude:", wordKind::claude, ""},
      {"claude:proj", wordKind::claude, "proj"},
      {"claude::x", wordKind::claude, ":x"},
      {"files:", wordKind::files, ""},
      {"files:~/work", wordKind::files, "~/work"},
      {"dump:a.json", wordKind::dump, "a.json"},
      {"term", wordKind::term, ""},
      {"term:dev", wordKind::term, "dev"},
      {"files", wordKind::bundle, "files"},
      {"Claude", wordKind::bundle, "Claude"},
      {"terminal", wordKind::bundle, "terminal"},
      {"video", wordKind::bundle, "video"},
      {"com.openai.codex", wordKind::bundle, "com.openai.codex"},
  };
  for (auto& c : cases) {
    sourceWord w = parseWord(c.word);
    EXPECT_EQ(w.kind, c.kind) << c.word;
    EXPECT_EQ(w.arg, c.arg) << c.word;
  }
  EXPECT_EQ(parseWord("video:a.b,c.d").bundles, (std::vector<std::string>{"a.b", "c.d"}));
  EXPECT_EQ(parseWord("video:").bundles, std::vector<std::string>{""});
}

TEST(SourceWords, BuildsInWordOrderAndNamesWhatIsMissing) {
  auto none = axDrivers({}, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = axDrivers({"dump:/nonexistent.json", "com.example.app", "dump:/nonexistent.json"}, "/nonexistent");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 3u);
  EXPECT_EQ((*two)[0]->App(), "dump");
  EXPECT_EQ((*two)[1]->App(), "app");
  auto files = axDrivers({"files:/tmp"}, "");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0]->App(), "files");
  EXPECT_TRUE(capture::capabilityOf<capture::Fetcher>(*(*files)[0]));
  auto builtIn = axDrivers({"clash:http://127.0.0.1:1", "clash", "claude:shop"}, "");
  ASSERT_TRUE(builtIn);
  ASSERT_EQ(builtIn->size(), 3u);
  EXPECT_EQ((*builtIn)[0]->App(), "clash");
  EXPECT_EQ((*builtIn)[1]->App(), "clash");
  EXPECT_FALSE(dynamic_cast<sources::utilityDriver*>((*builtIn)[0].get()));
  EXPECT_TRUE(dynamic_cast<sources::utilityDriver*>((*builtIn)[1].get()));
  auto tools = axDrivers({"com.ccswitch.desktop"}, "");
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0]->App(), "ccswitch");
  auto* filter = dynamic_cast<sources::utilityDriver*>((*tools)[0].get());
  ASSERT_TRUE(filter);
  EXPECT_TRUE(dynamic_cast<capture::AXDriver*>(&filter->wrapped()));
  EXPECT_EQ((*builtIn)[2]->App(), "claudecode");
  auto term = axDrivers({"term:dev"}, "");
  ASSERT_TRUE(term);
  ASSERT_EQ(term->size(), 1u);
  EXPECT_EQ((*term)[0]->App(), "term");
  EXPECT_TRUE(capture::isFast(*(*term)[0]));
  EXPECT_TRUE(capture::capabilityOf<capture::ticketedInput>(*(*term)[0]));
}

TEST(SourceWords, GrokWebPackIsBuiltIn) {
  capture::Pack p = grokWebPack();
  EXPECT_EQ(p.App, "grokweb");
  EXPECT_EQ(p.Bundle, "com.apple.Safari");
  EXPECT_TRUE(p.ButtonRemote);
  EXPECT_EQ(p.Rename.at("问问_Grok"), "draft");
  EXPECT_EQ(p.Rename.size(), 8u);
  // Without any pack folder the word still gives the grokweb app, and the chat reader's
  // reserved-window switch is on.
  auto built = axDrivers({"grokweb"}, "/nonexistent");
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 1u);
  EXPECT_EQ((*built)[0]->App(), "grokweb");
  const char* v = std::getenv("KELVANE_GROK_SAFARI");
  EXPECT_STREQ(v ? v : "", "1");
}

// The chat reader is installed where cmd/ builds the sources and the scan command: a recorded
// chat window carries its chat atoms (capture's stand-in alone gives no sendNow).
TEST(SourceWords, RecordedChatWindowsAreReadByTheChatReader) {
  const std::string src = ORVIK_TEST_SOURCE_DIR;
  const std::string dump = src + "/testdata/dumps/codex-generating.json";
  auto replay = axDrivers({"dump:" + dump}, src + "/testdata/packs");
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->size(), 1u);
  auto atoms = (*replay)[0]->Scan();
  ASSERT_TRUE(atoms) << atoms.error().text();
  EXPECT_TRUE(std::any_of(atoms->begin(), atoms->end(), [](const capture::Atom& a) { return a.Name == "sendNow"; }));

  base::testing::TempDir home;
  auto scan = base::e2e::runOrvik({"scan", "-dump", dump, "-packs", src + "/testdata/packs"}, home.path());
  EXPECT_EQ(scan.status.code, 0) << scan.err;
  EXPECT_NE(scan.out.find("\n@codex/sendNow press 立即发送\t"), std::string::npos) << scan.out;
}

}  // namespace
}  // namespace cmd
