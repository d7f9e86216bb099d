/*
 * Checks stream2's encoding from the bottom up: tokens and splice, escaping, the frame diff2 picks
 * for a change, and then the ids, sequence numbers and log that emit2 keeps. The first tests are
 * pure text in, text out. The Emit2 tests drive a hub directly, without a server or a lock, and
 * read its log to see which frames were made.
 */
#include "relay/stream2.h"

#include <gtest/gtest.h>

#include "relay/hub.h"
#include "relay/hub_testing.h"

namespace relay {
namespace {

TEST(Splice, HunksInCodePoints) {
  EXPECT_EQ(tokens("ab12.5c"), (std::vector<std::string_view>{"a", "b", "12.5", "c"}));
  EXPECT_EQ(tokens("é9"), (std::vector<std::string_view>{"é", "9"}));
  struct Case {
    const char* oldValue;
    const char* newValue;
    std::vector<hunk> want;
  };
  // Each hunk is position, code points deleted, text inserted. "héllo" has 5 code points but 6
  // bytes, so its hunk at 5 would show a byte count as 6.
  const Case cases[] = {
      {"Downloading: 12 of 40 files", "Downloading: 13 of 40 files", {{13, 2, "13"}}},
      {"a 1 b 2", "a 3 b 4", {{2, 1, "3"}, {6, 1, "4"}}},
      {"9 x", "10 x", {{0, 1, "10"}}},
      {"héllo", "héllo wörld", {{5, 0, " wörld"}}},
      {"abcabc", "abc", {{3, 3, ""}}},
      {"aaa", "aaaa", {{3, 0, "a"}}},
      {"状态：空闲", "状态：忙碌中", {{3, 2, "忙碌中"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(splice(c.oldValue, c.newValue), c.want) << c.oldValue << " → " << c.newValue;
}

TEST(Esc2, FrameStartsAreEscaped) {
  EXPECT_EQ(esc2("plain\nlines\n", false), "plain\nlines\n");
  // Only a line's first character matters: "$!?~>^" gets one backslash, not six.
  EXPECT_EQ(esc2("-minus\n+plus\n.dot\n=eq\n$!?~>^\n", false), "\\-minus\n\\+plus\n\\.dot\n\\=eq\n\\$!?~>^\n");
  // With the first line left alone "=head" passes as it is, while a tab, "#" or an empty line
  // never needs a backslash.
  EXPECT_EQ(esc2("=head\n-x\n\t-tab\n# -g\n\n", true), "=head\n\\-x\n\t-tab\n# -g\n\n");
}

// A list of five and a value of 26 code points, then one change each.
TEST(Diff2, FramesOfOneChange) {
  const std::string value = "@d/a/v text Downloading: 12 of 40 files\n";
  const std::string list = "@d/a/l list\nhello\nsecond\tk=1\nhel\n";
  struct Case {
    const char* name;
    std::string oldBlock, newBlock;
    std::string frame;
  };
  // All frames use id 7. A frame with "~" or "=" changes the value, "+" appends items, ">" extends
  // the last one and "^" cuts at an item index counted from 0.
  const Case cases[] = {
      {"a number in a long value: splice", value, "@d/a/v text Downloading: 13 of 40 files\n", "~7 13 2 13\n"},
      {"a short value: set line", "@d/a/v text 12\n", "@d/a/v text 13\n", "=7 13\n"},
      {"kind changes: bare block", value, "@d/a/v press Go\n", "@d/a/v press Go\n"},
      {"attributes change: bare block", value, "@d/a/v text Downloading\tk=1\n", "@d/a/v text Downloading\tk=1\n"},
      {"value of several lines: bare block", value, "@d/a/v text x\n\ty\n-z\n", "@d/a/v text x\n\ty\n\\-z\n"},
      {"item appended", list, list + "-new\n", "+7\n\\-new\n"},
      {"last item removed", list, "@d/a/l list\nhello\nsecond\tk=1\n", "^7 2\n"},
      {"middle item changed", list, "@d/a/l list\nhello\nSECOND\tk=1\nhel\n", "^7 1\nSECOND\tk=1\nhel\n"},
      {"last item grows", list, "@d/a/l list\nhello\nsecond\tk=1\nhello\n", ">7 2 lo\n"},
      {"last item grows a line", "@d/a/l list\nhello\n", "@d/a/l list\nhello\n\tworld\n", ">7 0 \n\tworld\n"},
      {"last item grows text and lines", "@d/a/l list\nhel\n", "@d/a/l list\nhello\n\tworld\n\t!\n",
       ">7 0 lo\n\tworld\n\t!\n"},
      {"list emptied", list, "@d/a/l list\n", "^7 0\n"},
      {"value and items", "@d/a/l list 1 of 2\nx\n", "@d/a/l list 2 of 2\nx\ny\n", "~7 0 1 2\n+7\ny\n"},
      {"nothing the client sees", "@d/a/l list\nx\n", "@d/a/l list\nx\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(diff2(7, c.oldBlock, c.newBlock), c.frame) << c.name;
}

TEST(Emit2, LogStaysWithinItsByteBudget) {
  hub h;
  constexpr int kEdits = 150;  // far below the count limit: only the byte budget cuts
  testing::editScreen(kEdits, [&](const std::string& was, const std::string& now) { h.emit2("d/term/screen", was, now); });
  size_t bytes = 0;
  for (const auto& f : h.v2->log) bytes += f.text->size();
  EXPECT_EQ(bytes, h.v2->logBytes);
  EXPECT_LT(h.v2->log.size(), size_t{kEdits});
  EXPECT_LE(bytes, kStream2LogMaxBytes);
  EXPECT_EQ(h.v2->log.back().seq, h.v2->seq);  // the newest frame stays
  // Sequence numbers in the log have no gaps, so its size gives the first one; resuming clients
  // depend on this.
  EXPECT_EQ(h.v2->log.front().seq, h.v2->seq - h.v2->log.size() + 1);
}

TEST(Emit2, IdsSequenceAndLog) {
  hub h;
  // Room for two frames only, so that the third overflows it.
  auto q = std::make_shared<v2queue>(2);
  h.stream2().subs.add(q);
  h.emit2("d/a/x", "", "@d/a/x text 1\n");
  h.emit2("d/a/y", "", "@d/a/y text -\n");
  EXPECT_EQ(q->size(), 2u);
  // The third frame finds the queue full: the subscriber is dropped.
  h.emit2("d/a/x", "@d/a/x text 1\n", "@d/a/x text 2\n");
  EXPECT_TRUE(q->closed());
  EXPECT_TRUE(h.v2->subs.empty());
  h.emit2("d/a/x", "@d/a/x text 2\n", "");
  h.emit2("d/a/never", "@d/a/never text\n", "");  // never sent: no frame
  h.emit2("d/a/x", "@d/a/x text 2\n", "@d/a/x text 2\n");
  h.emit2("d/a/x", "", "@d/a/x text 3\n");  // back again: same id, whole block
  h.views2("home");
  std::vector<std::string> frames;
  for (const auto& f : h.v2->log) frames.push_back(std::to_string(f.seq) + ":" + *f.text);
  // The unsent key and the unchanged text left no trace, not even a skipped number; x came back
  // with id 1, and views2 shares the same numbering.
  EXPECT_EQ(frames, (std::vector<std::string>{"1:!1 d/a/x\n@d/a/x text 1\n", "2:!2 d/a/y\n@d/a/y text -\n",
                                              "3:=1 2\n", "4:-1\n", "5:!1 d/a/x\n@d/a/x text 3\n",
                                              "6:?views home\n"}));
  for (int i = 0; i < 4100; ++i) h.views2("v");
  // Cut to the last 2048 when the 4097th frame came, then 9 more.
  EXPECT_EQ(h.v2->log.size(), kStream2LogKeep + 9);
  // Six frames plus 4100 make 4106. Frame 4097 cuts the log to 2050 to 4097, and nine more follow.
  EXPECT_EQ(h.v2->log.front().seq, 2050u);
  EXPECT_EQ(h.v2->log.back().seq, 4106u);
}

}  // namespace
}  // namespace relay
