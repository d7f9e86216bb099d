#include "relay/link.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay/link_testing.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::LiveRelay;

class LinkTest : public ::testing::Test {
 protected:
  static testing::liveWaits shortWaits() {
    testing::liveWaits w;
    w.jobs.act = 5s;
    w.link.keepalive = 150ms;
    return w;
  }
  void SetUp() override { ASSERT_TRUE(relay.ok); }

  // Waits (bounded) until the block of that key is stored.
  bool stored(const std::string& key, std::string* text = nullptr) {
    for (auto end = std::chrono::steady_clock::now() + base::testing::kHang; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lk(relay.r->mu);
        auto& blocks = relay.r->hubOf("bob").blocks;
        if (auto it = blocks.find(key); it != blocks.end()) {
          if (text) *text = it->second;
          return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool queueJob(const std::string& device, Job j) {
    std::lock_guard lk(relay.r->mu);
    return jobQueue(*relay.r, relay.r->hubOf("bob"), device)->tryPush(std::move(j));
  }

  LiveRelay relay{shortWaits()};
};

TEST_F(LinkTest, UpStreamAppliesPushesAndSkipsWhatItDoesNotKnow) {
  FakeDevice dev(relay, relay.mac);
  ASSERT_TRUE(dev.openUp());
  ASSERT_TRUE(dev.sendRaw("P\n\nA 10\n@x/y text\n\n"));
  std::string text;
  ASSERT_TRUE(stored("mac/x/y", &text));
  EXPECT_EQ(text, "@mac/x/y text\n");
  // An unknown letter and a result nobody waits for are read and the stream goes on.
  ASSERT_TRUE(dev.sendRaw("Z 3\nabc\n"));
  ASSERT_TRUE(dev.send('R', "{}"));
  ASSERT_TRUE(dev.send('R', "not json"));
  ASSERT_TRUE(dev.send('A', "@x/z text two\n"));
  ASSERT_TRUE(stored("mac/x/z", &text));
  EXPECT_EQ(text, "@mac/x/z text two\n");
}

TEST_F(LinkTest, UpStreamEndsOnABadHeader) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      {"no blank", "A10\n", 200, ""},
      {"short", "A\n", 200, ""},
      {"not a number", "A x\n", 200, ""},
      {"negative", "A -1\n", 200, ""},
      {"over 8 MiB", "A 8388609\n", 200, ""},
      {"over-long header", "A " + std::string(5000, '1') + "\n", 413, "{\"error\":\"帧头过长\"}\n"},
  };
  for (const auto& c : cases) {
    FakeDevice dev(relay, relay.mac);
    ASSERT_TRUE(dev.openUp()) << c.name;
    ASSERT_TRUE(dev.sendRaw(c.bytes)) << c.name;
    auto res = dev.up()->responseBlocking(5s);
    ASSERT_TRUE(res) << c.name << ": " << res.error().text();
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
  }
}

TEST_F(LinkTest, UpStreamTakesAPayloadOfExactly8MiB) {
  FakeDevice dev(relay, relay.mac);
  ASSERT_TRUE(dev.openUp());
  std::string head = "@x/big text ";
  std::string payload = head + std::string(kUpPayloadMaxBytes - head.size() - 1, 'a') + "\n";
  ASSERT_EQ(payload.size(), kUpPayloadMaxBytes);
  ASSERT_TRUE(dev.send('A', payload));
  std::string text;
  ASSERT_TRUE(stored("mac/x/big", &text));
  EXPECT_EQ(text.size(), kUpPayloadMaxBytes + 4);
}

TEST_F(LinkTest, RevokingTheDeviceEndsItsUpStream) {
  FakeDevice dev(relay, relay.mac);
  ASSERT_TRUE(dev.openUp());
  ASSERT_TRUE(dev.sendRaw("P\n"));
  EXPECT_FALSE(relay.r->NewDevice("bob", "mac").empty());
  auto res = dev.up()->responseBlocking(5s);
  EXPECT_TRUE(res || !res.error().is(base::ErrorKind::timeout)) << res.error().text();
}

TEST_F(LinkTest, DownStreamStartsWithAKeepaliveAndRepeatsIt) {
  FakeDevice dev(relay, relay.mac);
  auto t0 = std::chrono::steady_clock::now();  // before the stream and its first keepalive
  ASSERT_TRUE(dev.openDown());
  EXPECT_EQ(dev.down()->headers().get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(dev.down()->headers().get("Cache-Control"), "no-cache");
  EXPECT_EQ(dev.down()->headers().get("X-Accel-Buffering"), "no");
  auto next = dev.down()->readLineBlocking(kFrameHeaderMaxBytes, base::testing::kHang);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "P\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(LinkTest, DownStreamWritesJobsAsFramesAndNeverAnExpiredOne) {
  FakeDevice dev(relay, relay.mac);
  ASSERT_TRUE(dev.openDown());
  Job stale;
  stale.ID = "stale";
  stale.Addr = "x/y";
  stale.Verb = "press";
  stale.Deadline = base::Clock::system().now() - 1s;
  Job fresh = stale;
  fresh.ID = "fresh";
  fresh.Deadline = base::Clock::system().now() + 10s;
  ASSERT_TRUE(queueJob("mac", stale));
  ASSERT_TRUE(queueJob("mac", fresh));
  // The frame as it is on the wire: "J <n>\n", the job's JSON, a line feed.
  std::string json = wire::encodeJob(fresh);
  auto head = dev.down()->readLineBlocking(kFrameHeaderMaxBytes, 5s);
  while (head && *head == "P\n") head = dev.down()->readLineBlocking(kFrameHeaderMaxBytes, 5s);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "J " + std::to_string(json.size()) + "\n");
  auto payload = dev.down()->readFullBlocking(json.size() + 1, 5s);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, json + "\n");
  EXPECT_EQ(relay.queued("mac"), 0u);
}

TEST_F(LinkTest, ActionRoundTripThroughTheStreams) {
  FakeDevice dev(relay, relay.mac);
  ASSERT_TRUE(dev.openDown());
  ASSERT_TRUE(dev.openUp());
  base::Client client;
  auto pending = std::async(std::launch::async, [&] {
    return client.fetchBlocking(relay.request("POST", "/api/act", relay.session,
                                              R"({"addr":"mac/notes/send","verb":"press","arg":"hi"})"));
  });
  auto job = dev.nextJob();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Addr, "notes/send");
  EXPECT_EQ(job->Arg, "hi");
  // The other device's stream cannot answer it: once its next frame is applied, the forged
  // result has been dropped.
  FakeDevice other(relay, relay.pc);
  ASSERT_TRUE(other.openUp());
  ASSERT_TRUE(other.answer(*job, "ok", "forged"));
  ASSERT_TRUE(other.send('A', "@x/after text\n"));
  ASSERT_TRUE(stored("pc/x/after"));
  EXPECT_EQ(relay.resultsHeld(job->ID), 0u);
  EXPECT_EQ(relay.waiting(), 1u);
  ASSERT_TRUE(dev.answer(*job, "changed", "已按下"));
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"outcome":"changed","detail":"已按下"})"
                       "\n");
}

// The device is offline as soon as its last down stream ends (its agent closed the link),
// not 45 s later; another stream still open keeps it online.
TEST_F(LinkTest, TheLastDownStreamEndingTakesTheDeviceOfflineAtOnce) {
  auto status = [&] {
    std::string text;
    return stored("mac/_/status", &text) ? text : std::string();
  };
  auto online = [&] {
    std::lock_guard lk(relay.r->mu);
    return relay.r->hubOf("bob").online["mac"];
  };
  auto links = [&] {
    std::lock_guard lk(relay.r->mu);
    return relay.r->hubOf("bob").links["mac"];
  };
  auto until = [](auto cond) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  };
  FakeDevice first(relay, relay.mac), second(relay, relay.mac);
  ASSERT_TRUE(first.openDown());
  ASSERT_TRUE(second.openDown());
  EXPECT_EQ(status(), "@mac/_/status text online\n");
  first.close();
  ASSERT_TRUE(until([&] { return links() == 1; }));
  EXPECT_TRUE(online());
  second.close();
  ASSERT_TRUE(until([&] { return !online(); }));
  EXPECT_EQ(status(), "@mac/_/status text offline\n");
  // the agent back: online again
  FakeDevice again(relay, relay.mac);
  ASSERT_TRUE(again.openDown());
  EXPECT_TRUE(online());
  EXPECT_EQ(status(), "@mac/_/status text online\n");
}

}  // namespace
}  // namespace relay
