#include "relay/ingest.h"

#include <gtest/gtest.h>

#include "relay/delta.h"
#include "relay/stream.h"
#include "relay/stream2.h"

namespace relay {
namespace {

struct queued {
  Relay& r;
  hub& h;
  std::string device;
  std::string app;
};
std::vector<queued>* gQueued = nullptr;

bool recordResync(Relay& r, hub& h, const std::string& device, const std::string& app, base::SysTime) {
  if (gQueued) gQueued->push_back({r, h, device, app});
  return true;
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r = std::move(*NewRelay("", clock, false));
    h = &r->hubOf("bob");
    events = std::make_shared<eventQueue>(kEventQueueLen);
    h->subs.add(events);
    gQueued = &resyncs;
    setResyncQueuer(&recordResync);
  }
  void TearDown() override {
    setResyncQueuer(nullptr);
    gQueued = nullptr;
  }
  int push(std::string_view text, const std::string& device = "mac") {
    std::lock_guard lk(r->mu);
    return ingest(*r, *h, device, text);
  }
  // The event-stream data of every cast since the last call.
  std::vector<std::string> casts() {
    std::vector<std::string> out;
    while (auto t = events->tryPop()) out.push_back(**t);
    return out;
  }
  std::string block(const std::string& key) {
    auto it = h->blocks.find(key);
    return it == h->blocks.end() ? std::string("<none>") : it->second;
  }
  std::vector<std::string> resyncApps() {
    std::vector<std::string> out;
    for (const auto& q : resyncs) out.push_back(q.device + "/" + q.app);
    return out;
  }

  base::FakeClock clock;
  std::unique_ptr<Relay> r;
  hub* h = nullptr;
  std::shared_ptr<eventQueue> events;
  std::vector<queued> resyncs;
};

TEST_F(IngestTest, WholeBlocksAreStoredWithTheDeviceAndCountedWhenChanged) {
  EXPECT_EQ(push("junk before\n@chat/title text Hello\tk=v\n@chat/list list\none\n\tmore\ntwo"), 2);
  EXPECT_EQ(block("mac/chat/title"), "@mac/chat/title text Hello\tk=v\n");
  EXPECT_EQ(block("mac/chat/list"), "@mac/chat/list list\none\n\tmore\ntwo\n");
  EXPECT_EQ(casts(), (std::vector<std::string>{sse("atoms", "@mac/chat/title text Hello\tk=v\n"),
                                                sse("atoms", "@mac/chat/list list\none\n\tmore\ntwo\n")}));
  EXPECT_EQ(push("@chat/title text Hello\tk=v\n"), 0);
  EXPECT_TRUE(casts().empty());
  EXPECT_EQ(h->order, (std::vector<std::string>{"mac/chat/title", "mac/chat/list"}));
  // Removed and stored again: to the end of the order.
  EXPECT_EQ(push("@-chat/title\n@chat/title text Hi\n"), 2);
  EXPECT_EQ(h->order, (std::vector<std::string>{"mac/chat/list", "mac/chat/title"}));
}

TEST_F(IngestTest, InvalidBytesAreStoredAndSentAsReplacementCharacters) {
  const std::string fixed = "@mac/chat/title text a\xEF\xBF\xBD\xEF\xBF\xBD" "b\n";
  EXPECT_EQ(push("@chat/title text a\xff\xfe" "b\n"), 1);
  EXPECT_EQ(block("mac/chat/title"), fixed);
  EXPECT_EQ(casts(), std::vector<std::string>{sse("atoms", fixed)});
  // Keys too: an address with an invalid byte is the one with U+FFFD.
  EXPECT_EQ(push("@chat/n\xff text x\n"), 1);
  EXPECT_EQ(block("mac/chat/n\xEF\xBF\xBD"), "@mac/chat/n\xEF\xBF\xBD text x\n");
  // The same push again changes nothing.
  EXPECT_EQ(push("@chat/title text a\xff\xfe" "b\n"), 0);
}

TEST_F(IngestTest, BadAddressesAreIgnored) {
  for (const char* text : {"@a/b/c text x\n", "@_/status text online\n", "@+_/status\nx\n", "@a/-b text\n", "@a text\n",
                           "@a/b=c text\n", "@a/ text\n", "@/b text\n", "@a/b@c text\n", "@a b/c text\n"}) {
    EXPECT_EQ(push(text), 0) << text;
  }
  EXPECT_TRUE(h->blocks.empty());
  EXPECT_TRUE(resyncApps().empty());
}

TEST_F(IngestTest, FullPushRemovesWhatItLacksOfThatDeviceOnly) {
  push("@chat/a text 1\n@chat/b text 2\n@mail/c text 3\n");
  push("@chat/z text other\n", "ipad");
  casts();
  // Unchanged b counts as seen; a goes; mail and the other device stay.
  EXPECT_EQ(push("@=chat\n@chat/b text 2\n"), 1);
  EXPECT_EQ(casts(), (std::vector<std::string>{sse("atoms", "@-mac/chat/a\n")}));
  EXPECT_EQ(block("mac/chat/a"), "<none>");
  EXPECT_NE(block("mac/mail/c"), "<none>");
  EXPECT_NE(block("ipad/chat/z"), "<none>");
  // Only the "@=" line: every block of the app goes.
  EXPECT_EQ(push("@=chat\n"), 1);
  EXPECT_EQ(block("mac/chat/b"), "<none>");
  // A block before the first "@=" line is stored, not seen, and removed again; the second
  // "@=" line of the app is ignored.
  EXPECT_EQ(push("@chat/early text e\n@=chat\n@chat/late text l\n@=chat\n@chat/later text x\n"), 4);
  EXPECT_EQ(block("mac/chat/early"), "<none>");
  EXPECT_NE(block("mac/chat/late"), "<none>");
  EXPECT_NE(block("mac/chat/later"), "<none>");
  // The reserved app and bad names give no full push.
  EXPECT_EQ(push("@=_\n@=a/b\n@=+x\n"), 0);
}

TEST_F(IngestTest, ItemMarkers) {
  const std::string list = "@l/n list v\n\tvalue line\n# g\none\n\tcont\ntwo\tk=1\n# h\nthree\n";
  struct Case {
    const char* name;
    const char* push;
    int applied;
    const char* stored;  // block of mac/l/n afterwards
    const char* cast;    // event-stream data, empty when none
  };
  const Case cases[] = {
      {"append", "@+l/n\nfour\n", 1, "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\ntwo\tk=1\n# h\nthree\nfour\n",
       "@+mac/l/n\nfour\n"},
      {"append nothing", "@+l/n\n", 0, nullptr, ""},
      {"replace from 0", "@~l/n 0\n", 1, "@mac/l/n list v\n\tvalue line\n", "@~mac/l/n 0\n"},
      {"replace from 1 keeps the group of item 1 out", "@~l/n 1\nx\n", 1,
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\nx\n", "@~mac/l/n 1\nx\n"},
      {"replace from 2 takes its group line", "@~l/n  2 \nx\n", 1,
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\ntwo\tk=1\nx\n", "@~mac/l/n  2 \nx\n"},
      {"replace from the count appends", "@~l/n 3\nfour\n", 1,
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\ntwo\tk=1\n# h\nthree\nfour\n", "@~mac/l/n 3\nfour\n"},
      {"replace with an unreadable number", "@~l/n x\nfour\n", 0, nullptr, ""},
      {"grow item 1 before its attributes", "@>l/n 1 xyz\n\tmore\n", 1,
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\ntwoxyz\tk=1\n\tmore\n# h\nthree\n",
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\ntwoxyz\tk=1\n\tmore\n# h\nthree\n"},
      {"grow item 0 at its continuation line", "@>l/n 0 !\n", 1,
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont!\ntwo\tk=1\n# h\nthree\n",
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont!\ntwo\tk=1\n# h\nthree\n"},
      {"grow the last item", "@>l/n 2 s\n", 1, "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\ntwo\tk=1\n# h\nthrees\n",
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\ntwo\tk=1\n# h\nthrees\n"},
      {"grow with no suffix", "@>l/n 2\n\tx\n", 1,
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\ntwo\tk=1\n# h\nthree\n\tx\n",
       "@mac/l/n list v\n\tvalue line\n# g\none\n\tcont\ntwo\tk=1\n# h\nthree\n\tx\n"},
      {"grow with an unreadable number", "@>l/n z s\n", 0, nullptr, ""},
      {"remove", "@-l/n\n", 1, "<none>", "@-mac/l/n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    push("@-l/n\n");
    push(list);
    casts();
    std::string before = block("mac/l/n");
    EXPECT_EQ(push(c.push), c.applied);
    EXPECT_EQ(block("mac/l/n"), c.stored ? c.stored : before);
    auto got = casts();
    if (*c.cast) {
      EXPECT_EQ(got, (std::vector<std::string>{sse("atoms", c.cast)}));
    } else {
      EXPECT_TRUE(got.empty());
    }
    EXPECT_TRUE(resyncApps().empty());
  }
}

TEST_F(IngestTest, MarkersTheRelayCannotApplyAskForOneResyncPerFiveSeconds) {
  push("@l/n list\none\ntwo\n");
  const char* failing[] = {"@+l/gone\nx\n", "@~l/gone 0\n", "@>l/gone 0 x\n", "@~l/n 3\nx\n", "@~l/n -1\n",
                           "@>l/n 2 x\n",   "@>l/n 0 x\nnot a continuation\n", "@>l/n 0 x\n\n"};
  for (const char* text : failing) {
    resyncs.clear();
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(push(text), 0) << text;
    EXPECT_EQ(resyncApps(), (std::vector<std::string>{"mac/l"})) << text;
  }
  EXPECT_EQ(block("mac/l/n"), "@mac/l/n list\none\ntwo\n");
  // Within 5 s of the last request nothing more is asked, however many pushes fail.
  resyncs.clear();
  clock.advance(std::chrono::milliseconds(4999));
  push("@+l/gone\nx\n");
  push("@+l/gone\nx\n");
  EXPECT_TRUE(resyncApps().empty());
  clock.advance(std::chrono::milliseconds(1));
  // Apps are asked once each, in the order of their first failure.
  push("@+m/a\nx\n@+l/gone\nx\n@+m/b\nx\n");
  EXPECT_EQ(resyncApps(), (std::vector<std::string>{"mac/m", "mac/l"}));
}

}  // namespace
}  // namespace relay
