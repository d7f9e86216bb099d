#include "relay/jobs.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "relay/link_testing.h"

extern char** environ;

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::LiveRelay;

std::string act(const std::string& addr, const std::string& verb, const std::string& extra = "") {
  base::json::Object o;
  o.emplace("addr", base::json::String(addr));
  o.emplace("verb", base::json::String(verb));
  std::string text = base::json::encode(o);
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

class JobsTest : public ::testing::Test {
 protected:
  static testing::liveWaits shortWaits() {
    testing::liveWaits w;
    w.jobs.act = 600ms;
    w.jobs.poll = 400ms;
    return w;
  }
  void SetUp() override { ASSERT_TRUE(relay.ok); }

  base::Result<base::ClientResponse> post(const std::string& path, const std::string& token, std::string body) {
    return client.fetchBlocking(relay.request("POST", path, token, std::move(body)));
  }
  base::Result<base::ClientResponse> get(const std::string& path, const std::string& token) {
    return client.fetchBlocking(relay.request("GET", path, token));
  }
  // Starts an action and waits (bounded) until its job is queued or taken.
  std::future<base::Result<base::ClientResponse>> startAct(const std::string& body) {
    size_t before = relay.waiting();
    auto f = std::async(std::launch::async, [this, body] { return post("/api/act", relay.session, body); });
    for (auto end = std::chrono::steady_clock::now() + base::testing::kHang; std::chrono::steady_clock::now() < end;) {
      if (relay.waiting() > before) break;
      std::this_thread::sleep_for(1ms);
    }
    return f;
  }

  LiveRelay relay{shortWaits()};
  base::Client client;
};

TEST_F(JobsTest, FixedAnswers) {
  relay.online("mac");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {act("mac", "press"), 400, R"({"outcome":"refused","detail":"需要 addr（设备/app/名字）和 verb"})"},
      {act("mac/notes/send", ""), 400, R"({"outcome":"refused","detail":"需要 addr（设备/app/名字）和 verb"})"},
      {act("mac/notes/send", "press", "\"expect\":\"" + std::string(501, 'e') + "\""), 400,
       R"({"outcome":"refused","detail":"expect 太长（最多 500 字节）"})"},
      {act("tablet/notes/send", "press"), 503, R"({"outcome":"failed","detail":"设备 tablet 不在线，动作没有发出"})"},
      {"[1]", 400, R"({"error":"请求体不是合法 JSON"})"},
  };
  for (const auto& c : cases) {
    auto res = post("/api/act", relay.session, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer + "\n") << c.body;
  }
  EXPECT_EQ(relay.queued("mac"), 0u);
  EXPECT_EQ(relay.waiting(), 0u);
}

TEST_F(JobsTest, NobodyAnswersEndsUnknownAndTheJobIsNeverHandedOut) {
  relay.online("mac");
  auto res = post("/api/act", relay.session, act("mac/notes/send", "press", "\"expect\":\"" + std::string(500, 'e') + "\""));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"outcome":"unknown","detail":"设备没有在时限内回执；过期的动作不会再执行"})"
                       "\n");
  EXPECT_EQ(relay.waiting(), 0u);
  EXPECT_EQ(relay.queued("mac"), 1u);
  // Past its deadline the job is dropped by the poll instead of being delivered.
  {
    std::lock_guard lk(relay.r->mu);
    auto q = jobQueue(*relay.r, relay.r->hubOf("bob"), "mac");
    auto j = q->tryPop();
    ASSERT_TRUE(j);
    j->Deadline = base::Clock::system().now() - 1ms;
    ASSERT_TRUE(q->tryPush(*j));
  }
  auto poll = get("/api/agent/poll", relay.mac);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 204);
  EXPECT_EQ(poll->body, "");
  EXPECT_EQ(relay.queued("mac"), 0u);
}

TEST_F(JobsTest, FullQueueAnswersBusy) {
  relay.online("mac");
  {
    std::lock_guard lk(relay.r->mu);
    auto q = jobQueue(*relay.r, relay.r->hubOf("bob"), "mac");
    Job j;
    j.Deadline = base::Clock::system().now() + 10s;
    for (size_t i = 0; i < kJobQueueCap; ++i) {
      j.ID = "j" + std::to_string(i);
      ASSERT_TRUE(q->tryPush(j));
    }
  }
  auto res = post("/api/act", relay.session, act("mac/notes/send", "press"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, R"({"outcome":"failed","detail":"设备忙，动作没有发出"})"
                       "\n");
  EXPECT_EQ(relay.waiting(), 0u);
}

TEST_F(JobsTest, PollDeliversTheJobAndTheFirstResultFromItsDeviceWins) {
  relay.online("mac");
  auto pending = startAct(act("mac/notes/send", "press", R"("ARG":"hi","item":"row","rev":"s.1","expect":"sent")"));
  auto poll = get("/api/agent/poll", relay.mac);
  ASSERT_TRUE(poll);
  ASSERT_EQ(poll->status, 200);
  ASSERT_TRUE(poll->body.ends_with("}\n"));
  auto job = wire::decodeJob(*base::json::parse(poll->body));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->ID.size(), 32u);
  EXPECT_EQ(job->Addr, "notes/send");
  EXPECT_EQ(job->Verb, "press");
  EXPECT_EQ(job->Arg, "hi");
  EXPECT_EQ(job->Item, "row");
  EXPECT_EQ(job->Rev, "s.1");
  EXPECT_EQ(job->Expect, "sent");

  // Another device of the same account knows the id: its result is refused.
  std::string forged = R"({"id":")" + job->ID + R"(","outcome":"ok","detail":"forged"})";
  auto other = post("/api/agent/result", relay.pc, forged);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->body, "{\"ok\":true}\n");
  EXPECT_EQ(relay.resultsHeld(job->ID), 0u);
  EXPECT_EQ(relay.waiting(), 1u);

  std::string first = R"({"id":")" + job->ID + R"(","outcome":"confirmed","detail":"已发送","ms":12})";
  std::string second = R"({"id":")" + job->ID + R"(","outcome":"failed"})";
  ASSERT_TRUE(post("/api/agent/result", relay.mac, first));
  ASSERT_TRUE(post("/api/agent/result", relay.mac, second));
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"outcome":"confirmed","detail":"已发送","ms":12})"
                       "\n");

  // A late result finds nobody and is still acknowledged.
  auto late = post("/api/agent/result", relay.mac, first);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "{\"ok\":true}\n");
  auto bad = post("/api/agent/result", relay.mac, "{");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(JobsTest, AnEmptyPollEndsWith204) {
  auto t0 = std::chrono::steady_clock::now();
  auto poll = get("/api/agent/poll", relay.mac);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
}

TEST_F(JobsTest, PairingAgainAnswersTheWaitingActionAtOnce) {
  relay.online("mac");
  auto pending = startAct(act("mac/", "press"));  // an empty address is the device's to judge
  {
    std::lock_guard lk(relay.r->mu);
    auto j = jobQueue(*relay.r, relay.r->hubOf("bob"), "mac")->tryPop();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Addr, "");
  }
  EXPECT_FALSE(relay.r->NewDevice("bob", "mac").empty());
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"outcome":"unknown","detail":"设备已重新配对，请核对原设备上的执行结果"})"
                       "\n");
}

TEST_F(JobsTest, AnActionWhoseClientLeftIsForgotten) {
  relay.online("mac");
  {
    base::ClientRequest q = relay.request("POST", "/api/act", relay.session, act("mac/notes/send", "press"));
    base::ClientOptions opts;
    opts.timeout = 100ms;
    base::Client quick(opts);
    auto res = quick.fetchBlocking(q);
    EXPECT_FALSE(res);
  }
  for (auto end = std::chrono::steady_clock::now() + base::testing::kHang; relay.waiting() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(relay.waiting(), 0u);
  EXPECT_EQ(relay.queued("mac"), 1u);  // the job stays queued and may still run
}

// The trace switch is read once per process: the check runs again in a child with it on.
TEST(JobQueueTest, PutBackOnAFullQueueIsTraced) {
  if (!base::log::traceOn()) {
    base::SpawnOptions opt;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("ORVIK_TRACE=1");
    opt.env = env;
    auto run = base::run({"/proc/self/exe", "--gtest_filter=JobQueueTest.PutBackOnAFullQueueIsTraced"}, 30s, {},
                         1 << 20, opt);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.code, 0) << run->out << run->err;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
    return;
  }
  std::vector<std::string> lines;
  base::log::setSink([&lines](std::string_view l) { lines.emplace_back(l); });
  JobQueue q;
  Job j;
  for (size_t i = 0; i < kJobQueueCap; ++i) ASSERT_TRUE(q.tryPush(j));
  j.ID = "abcdefghij";
  EXPECT_FALSE(putBack(q, j, "mac"));
  base::log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("链路：mac 的任务队列已满，放回的任务 abcdef 丢失"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace relay
