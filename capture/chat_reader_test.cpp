#include "capture/chat_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture/chat_testing.h"

namespace capture {
namespace {

using testing::ChatWindow;
using testing::fixtureOutline;
using testing::maskedBlocks;

struct FixtureCase {
  const char* name;
  const char* bundle;
  const char* app;
};

// Every recorded window of testdata/chat, read once; its atoms are the .atoms file beside it
// (ORVIK_UPDATE_FIXTURES=1 writes them anew, to be read over before committing).
const FixtureCase kFixtures[] = {
    {"codex-idle", "com.openai.codex", "codex"},
    {"codex-generating", "com.openai.codex", "codex"},
    {"codex-queued", "com.openai.codex", "codex"},
    {"codex-question", "com.openai.codex", "codex"},
    {"codex-two-conversations", "com.openai.codex", "codex"},
    {"claude-gateway", "com.anthropic.claudefordesktop", "claude"},
    {"grok-idle", "ai.x.grok", "grok"},
    {"grok-sparse", "ai.x.grok", "grok"},
    {"antigravity-locked-composer", "com.google.antigravity", "antigravity"},
};

TEST(ChatReader, RecordedWindows) {
  const char* update = std::getenv("ORVIK_UPDATE_FIXTURES");
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.name);
    ChatWindow w(c.bundle);
    EXPECT_EQ(w.d->App(), c.app);
    std::string got = maskedBlocks(w.scanOutline(fixtureOutline(c.name)), c.app);
    std::string path = testing::chatSourceDir() + "/testdata/chat/" + c.name + ".atoms";
    if (update && std::string_view(update) == "1") {
      std::ofstream(path) << got;
      continue;
    }
    EXPECT_EQ(got, testing::readText(path));
  }
}

// The dumps that orvik scan -dump and the probe scenarios replay are the outlines' own.
TEST(ChatReader, RecordedDumpsMatchTheirOutlines) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.name);
    std::string outline = fixtureOutline(c.name);
    auto [bundle, version] = testing::outlineHeader(outline);
    auto json = outline::toJSON(outline, bundle, version);
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json + "\n", testing::readText(testing::chatSourceDir() + "/testdata/dumps/" + c.name + ".json"));
  }
}

}  // namespace
}  // namespace capture
