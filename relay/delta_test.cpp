/*
 * Checks the patch chosen for each kind of block change and its exact event text, then the hub's
 * numbering, log limits and treatment of a subscriber that stops reading. The hub tests drive
 * emitDelta and inspect the log directly.
 */
#include "relay/delta.h"

#include <gtest/gtest.h>

#include "relay/hub.h"
#include "relay/hub_testing.h"

namespace relay {
namespace {

TEST(DeltaPatch, Operations) {
  // Head line and two items, so a first difference at index 2 means append and at index 1 means
  // tail or splice.
  const std::string list = "@d/a/l list\none\ntwo\n";
  struct Case {
    const char* name;
    std::string oldBlock, newBlock;
    deltaAtomPatch want;
    std::string json;  // the data of the event with rev 5
  };
  const Case cases[] = {
      {"new block", "", list, {"d/a/l", "set", list, 0, "", 0},
       R"({"rev":5,"prevRev":4,"updated":[{"addr":"d/a/l","op":"set","raw":"@d/a/l list\none\ntwo\n"}]})"},
      {"head changed", list, "@d/a/l list x\none\ntwo\n", {"d/a/l", "set", "@d/a/l list x\none\ntwo\n", 0, "", 0}, ""},
      {"appended", list, list + "three\n<&>\n", {"d/a/l", "append", "three\n<&>\n", 0, "", 0},
       R"({"rev":5,"prevRev":4,"updated":[{"addr":"d/a/l","op":"append","raw":"three\n\u003c\u0026\u003e\n"}]})"},
      {"last grows", list, "@d/a/l list\none\ntwo!\n\tmore\n", {"d/a/l", "tail", "", 1, "!\nmore", 0},
       R"({"rev":5,"prevRev":4,"updated":[{"addr":"d/a/l","op":"tail","item":1,"delta":"!\nmore"}]})"},
      {"only item grows", "@d/a/l list\nhel\n", "@d/a/l list\nhello\n", {"d/a/l", "tail", "", 0, "lo", 0},
       R"({"rev":5,"prevRev":4,"updated":[{"addr":"d/a/l","op":"tail","delta":"lo"}]})"},
      {"replaced from 0", list, "@d/a/l list\nx\n", {"d/a/l", "splice", "x\n", 0, "", 0},
       R"({"rev":5,"prevRev":4,"updated":[{"addr":"d/a/l","op":"splice","raw":"x\n"}]})"},
      {"cut", list, "@d/a/l list\none\n", {"d/a/l", "splice", "", 0, "", 1},
       R"({"rev":5,"prevRev":4,"updated":[{"addr":"d/a/l","op":"splice","from":1}]})"},
  };
  for (const Case& c : cases) {
    deltaAtomPatch p = computeDeltaPatch("d/a/l", c.oldBlock, c.newBlock);
    EXPECT_EQ(p, c.want) << c.name;
    // An empty json skips the encoding check; the patch itself is compared in every case.
    if (!c.json.empty()) {
      EXPECT_EQ(formatDeltaSSE(5, 4, {p}, {}), "id: 5\nevent: delta\ndata: " + c.json + "\n\n") << c.name;
    }
  }
  EXPECT_EQ(formatDeltaSSE(2, 1, {}, {"d/a/l"}), "id: 2\nevent: delta\ndata: {\"rev\":2,\"prevRev\":1,\"removed\":[\"d/a/l\"]}\n\n");
  // An empty snapshot still yields one data line, so the event is not left without data.
  EXPECT_EQ(formatResetSSE(0, ""), "id: 0\nevent: reset\ndata: \n\n");
  EXPECT_EQ(formatResetSSE(3, "@d/a/x text\n@d/a/y text\n"), "id: 3\nevent: reset\ndata: @d/a/x text\ndata: @d/a/y text\n\n");
}

TEST(DeltaHub, LogStaysWithinItsByteBudget) {
  hub h;
  constexpr int kEdits = 150;  // far below the count limit: only the byte budget cuts
  testing::editScreen(kEdits, [&](const std::string& was, const std::string& now) { h.emitDelta("d/term/screen", was, now); });
  size_t bytes = 0;
  for (const auto& m : h.delta->log) bytes += m.sse->size();
  // logBytes is kept by adding and subtracting, so it is recounted here to show that trimming did
  // not let it drift.
  EXPECT_EQ(bytes, h.delta->logBytes);
  EXPECT_LT(h.delta->log.size(), size_t{kEdits});
  EXPECT_LE(bytes, kDeltaLogMaxBytes);
  EXPECT_GT(h.delta->log.size(), 1u);
  EXPECT_EQ(h.delta->log.back().rev, h.delta->rev);
}

TEST(DeltaHub, RevisionsLogAndDrop) {
  hub h;
  auto q = std::make_shared<deltaQueue>(kDeltaQueueLen);
  h.deltas().subs.add(q);
  h.emitDelta("d/a/x", "", "@d/a/x text 1\n");
  // Equal texts use up no revision, so the removal below gets 2.
  h.emitDelta("d/a/x", "@d/a/x text 1\n", "@d/a/x text 1\n");
  h.emitDelta("d/a/x", "@d/a/x text 1\n", "");
  EXPECT_EQ(h.delta->rev, 2u);
  auto first = q->tryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rev, 1u);
  EXPECT_TRUE(first->sse->starts_with("id: 1\nevent: delta\ndata: {\"rev\":1,\"prevRev\":0,"));
  // Nothing reads the queue now. One event is still in it, so 600 more exceed its 512 places; the
  // hub closes it and drops the subscriber.
  for (int i = 0; i < 600; ++i) h.emitDelta("d/a/x", "", "@d/a/x text 1\n");
  EXPECT_TRUE(q->closed());
  EXPECT_TRUE(h.delta->subs.empty());
  // Revision 2602 is reached. The cut at 2049 events left 1026 to 2049, so the log ends with 1577
  // events, from 1026 on.
  for (int i = 0; i < 2000; ++i) h.emitDelta("d/a/x", "", "@d/a/x text 1\n");
  EXPECT_LE(h.delta->log.size(), kDeltaLogMax);
  EXPECT_EQ(h.delta->log.back().rev, h.delta->rev);
  // Holds only if the logged revisions are consecutive, which a resuming client depends on.
  EXPECT_EQ(h.delta->log.front().rev, h.delta->rev - h.delta->log.size() + 1);
}

}  // namespace
}  // namespace relay
