// The chat reader installed where cmd/ installs it: in the accessibility source and in the
// scan command.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "apps/chat_reader.h"
#include "apps/chat_testing.h"
#include "capture/ax_driver.h"
#include "capture/ax_testing.h"
#include "capture/pack.h"
#include "capture/scan_command.h"

namespace apps {
namespace {

using capture::Atom;
using capture::LoadPacks;
using capture::attrValue;
using capture::testing::atomNamed;
using capture::testing::namesOf;

class AXScan : public capture::testing::AXFixture {};

TEST_F(AXScan, ChatAppDraftsCanBeSentAndCarryVersions) {
  const std::string bundle = "com.example.codex";
  oneApp(bundle, R"(Window "Codex"
  WebArea "Thread" dest="app://thread/1"
    TextArea "Ask Codex" set v="hello"
    Button "Send" press
)");
  auto d = driver(bundle, {packOf("match bundle=com.example.codex\nbuttons versioned\n")}, chatReader());
  auto r = d->Scan();
  ASSERT_TRUE(r) << r.error().text();
  const Atom* draft = atomNamed(*r, "draft");
  ASSERT_NE(draft, nullptr) << ::testing::PrintToString(namesOf(*r));
  EXPECT_EQ(draft->Kind, "fill");
  EXPECT_FALSE(attrValue(draft->Attrs, "rev").empty());
  EXPECT_FALSE(attrValue(draft->Attrs, "context").empty());
  EXPECT_EQ(attrValue(draft->Attrs, "submit"), "1");
  ASSERT_TRUE(d->buttons);
  EXPECT_TRUE(d->buttons->contains("draft"));
  // The version holds while the control looks the same.
  std::string rev(attrValue(draft->Attrs, "rev"));
  d->Refresh();
  auto again = d->Scan();
  ASSERT_TRUE(again);
  EXPECT_EQ(attrValue(atomNamed(*again, "draft")->Attrs, "rev"), rev);
}

// The recorded chat windows through the probe, as `orvik up` shows them: Codex answering,
// stopped from the phone, then idle with its immediate send.
TEST_F(AXScan, ReplayedChatWindowsThroughTheProbe) {
  const std::string src = ORVIK_TEST_SOURCE_DIR;
  ::setenv("ORVIK_PROBE_SCENARIO", (src + "/testdata/probe/chat-apps.json").c_str(), 1);
  auto d = driver("com.openai.codex", LoadPacks(src + "/testdata/packs"), chatReader());
  auto r = d->Scan();
  ASSERT_TRUE(r) << r.error().text();
  const Atom* stop = atomNamed(*r, "stop");
  ASSERT_NE(stop, nullptr) << ::testing::PrintToString(namesOf(*r));
  EXPECT_EQ(atomNamed(*r, "send")->Value, "排队");
  EXPECT_EQ(attrValue(atomNamed(*r, "sendNow")->Attrs, "interruptPolicy"), "stop_then_send");
  ASSERT_TRUE(d->Act(*stop, "press", "")) << lastOp();
  d->forceFullScan();
  auto idle = d->Scan();
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_EQ(atomNamed(*idle, "stop"), nullptr);
  ASSERT_NE(atomNamed(*idle, "send"), nullptr);
  EXPECT_EQ(attrValue(atomNamed(*idle, "send")->Attrs, "mode"), "immediate");
  // The conversation stayed the same one.
  EXPECT_EQ(attrValue(atomNamed(*idle, "draft")->Attrs, "context"), attrValue(atomNamed(*r, "draft")->Attrs, "context"));

  auto grok = driver("ai.x.grok", LoadPacks(src + "/testdata/packs"), chatReader());
  auto sparse = grok->Scan();
  ASSERT_TRUE(sparse);
  EXPECT_EQ(namesOf(*sparse), (std::vector<std::string>{"status", "front"}));
}

// A recorded chat window with the chat packs: the chat atoms a phone would get.
TEST(ScanCommandChat, RecordedCodexWindow) {
  capture::ScanOptions o;
  o.dumpPath = testing::chatSourceDir() + "/testdata/dumps/codex-generating.json";
  o.packsDir = testing::chatSourceDir() + "/testdata/packs";
  o.chat = chatReader();
  std::ostringstream out, err;
  ASSERT_EQ(capture::runScan(o, out, err), 0) << err.str();
  for (std::string_view head : {"@codex/draft fill\t", "@codex/send press 排队\t", "@codex/sendQueue press 排队发送\t",
                                "@codex/sendNow press 立即发送\t", "@codex/stop press Stop generating\t"})
    EXPECT_NE(out.str().find("\n" + std::string(head)), std::string::npos) << head << "\n" << out.str();
  EXPECT_NE(err.str().find("插件包：codex"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace apps
