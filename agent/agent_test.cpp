// The agent's scan timing, wake signals and pushes on the wire, against a spy that records
// every push.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <optional>
#include <thread>

#include "agent/agent_testing.h"
#include "base/log.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using base::SteadyTime;
using testing::fakeSource;
using testing::pushSpy;
using testing::within;

TEST(TaskSet, AFullSetRunsNothingMoreUntilATaskEnds) {
  std::latch release(1);
  std::atomic<int> ran{0};
  taskSet tasks(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tasks.spawn([&](std::stop_token) {
    release.wait();
    ++ran;
  }));
  EXPECT_FALSE(tasks.spawn([&](std::stop_token) { ++ran; }));
  release.count_down();
  EXPECT_TRUE(within(testing::kHang, [&] { return ran == 3; }));
  EXPECT_TRUE(within(testing::kHang, [&] { return tasks.spawn([&](std::stop_token) { ++ran; }); }));
  EXPECT_TRUE(within(testing::kHang, [&] { return ran == 4; }));
}

TEST(ScanTiming, AdaptiveDelays) {
  SteadyTime now = SteadyTime{} + 1000s;
  SteadyTime never{};
  struct {
    const char* what;
    nanoseconds hot, idle;
    bool ax;
    int64_t deferred;
    SteadyTime burst, change;
    bool stop;
    nanoseconds want;
  } cases[] = {
      {"ax burst", 12ms, 180ms, true, 0, now + 1s, never, false, 12ms},
      {"slow burst", 500ms, 2500ms, false, 0, now + 1s, never, false, 80ms},
      {"reply streaming", 200ms, 1s, false, 0, never, never, true, 80ms},
      {"ax no change yet", 12ms, 180ms, true, 0, never, never, false, 180ms},
      {"fast no change yet", 12ms, 12ms, false, 0, never, never, false, 12ms},
      {"slow no change yet", 500ms, 2500ms, false, 0, never, never, false, 2500ms},
      {"ax recent", 12ms, 180ms, true, 0, never, now - 1s, false, 80ms},
      {"plain recent", 200ms, 1s, false, 0, never, now - 1s, false, 200ms},
      {"slow recent", 500ms, 2500ms, false, 0, never, now - 1s, false, 500ms},
      {"settling", 500ms, 2500ms, false, 0, never, now - 2s, false, 160ms},
      {"older", 12ms, 180ms, true, 0, never, now - 5s, false, 320ms},
      {"ax 7 to 15 s", 12ms, 180ms, true, 0, never, now - 10s, false, 180ms},
      {"ax quiet", 12ms, 180ms, true, 0, never, now - 20s, false, 600ms},
      {"ax quiet but deferred", 12ms, 180ms, true, 3, never, now - 20s, false, 180ms},
      {"fast quiet", 12ms, 12ms, false, 0, never, now - 20s, false, 12ms},
      {"slow quiet", 500ms, 2500ms, false, 0, never, now - 20s, false, 2500ms},
  };
  for (auto& c : cases)
    EXPECT_EQ(adaptivePollDelay(now, c.burst, c.change, c.stop, c.ax, c.deferred, c.hot, c.idle), c.want) << c.what;
}

TEST(WakeSignal, NeverBlocksAndEndsAWaitAtOnce) {
  wakeSignal w;
  w.notify();
  w.notify();  // merged with the pending one
  std::stop_source stop;
  EXPECT_TRUE(w.wait(10s, stop.get_token()));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.wait(5ms, stop.get_token()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5ms);
  std::jthread later([&] { w.notify(); });
  EXPECT_TRUE(w.wait(10s, stop.get_token()));
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(w.wait(10s, stop.get_token()));
}

struct syncFixture : ::testing::Test {
  pushSpy spy;
  fakeSource* src = nullptr;
  std::unique_ptr<Agent> a;
  void SetUp() override {
    auto s = std::make_unique<fakeSource>("chat");
    src = s.get();
    std::vector<std::unique_ptr<capture::Driver>> d;
    d.push_back(std::move(s));
    a = std::make_unique<Agent>(spy.url(), "tok", std::move(d));
  }
  syncOut pass() {
    auto held = a->lock("chat");
    return a->sync(*src);
  }
};

TEST_F(syncFixture, GrowingLastItemSendsOnlyTheAppendedText) {
  src->setMessages({"hi", "Hello"});
  EXPECT_EQ(pass().changes.appeared, std::vector<std::string>{"messages"});
  src->setMessages({"hi", "Hello world"});
  auto out = pass();
  EXPECT_EQ(out.changes.changed, std::vector<std::string>{"messages"});
  EXPECT_FALSE(out.err);
  src->setMessages({"hi", "Hello world\nagain"});
  pass();
  EXPECT_TRUE(pass().changes.empty());  // nothing new: nothing sent
  auto p = spy.taken();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], "@=chat\n@chat/messages list\nhi\nHello\n");
  EXPECT_EQ(p[1], "@>chat/messages 1  world\n");
  EXPECT_EQ(p[2], "@>chat/messages 1 \n\tagain\n");
}

TEST_F(syncFixture, FailedPushIsRepeatedAndALossMakesTheNextPushWhole) {
  src->setMessages({"a"});
  pass();
  spy.status = 503;
  src->setMessages({"a", "b"});
  auto failed = pass();
  ASSERT_TRUE(failed.err);
  EXPECT_TRUE(failed.pushFailed);
  EXPECT_EQ(failed.err->text(), "推送失败 503 <nil>");
  spy.status = 200;
  EXPECT_FALSE(pass().err);
  a->resyncAll();
  pass();
  auto p = spy.taken();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[1], "@+chat/messages\nb\n");
  EXPECT_EQ(p[2], p[1]);
  EXPECT_EQ(p[3], "@=chat\n@chat/messages list\na\nb\n");
}

TEST_F(syncFixture, ScanErrorPushesNothing) {
  src->err = "探针没有回答";
  auto out = pass();
  ASSERT_TRUE(out.err);
  EXPECT_FALSE(out.pushFailed);
  EXPECT_TRUE(spy.taken().empty());
}

TEST(SharedAtom, StampsVersionsOnlyWithAShareId) {
  Agent a("http://127.0.0.1:1", "t", {});
  capture::Atom term;
  term.Name = "screen.1";
  term.Kind = "term";
  term.Attrs["rev"] = "abc";
  capture::Atom press;
  press.Name = "send";
  press.Kind = "press";
  capture::Atom text;
  text.Name = "t";
  text.Kind = "text";
  EXPECT_EQ(a.sharedAtom(nullptr, term).Attrs, term.Attrs);
  EXPECT_EQ(a.sharedAtom(nullptr, press).Attrs, press.Attrs);
  a.share = std::string(48, 'f');
  auto st = a.sharedAtom(nullptr, term);
  EXPECT_EQ(st.Attrs["rev"], a.share + ".abc");
  EXPECT_EQ(st.Attrs["paneRev"], "abc");
  EXPECT_EQ(a.sharedAtom(nullptr, press).Attrs["share"], a.share);
  EXPECT_EQ(a.sharedAtom(nullptr, text).Attrs, text.Attrs);
  EXPECT_EQ(term.Attrs.size(), 1u);  // the source's atom is left alone
}

TEST(Coalescing, KeysAndTheLatestJobWins) {
  struct {
    const char* addr;
    const char* verb;
    std::optional<std::string> key;
  } cases[] = {
      {"calc/display", "set", "calc/display:set"},
      {"agent/model", "pick", "agent/model:pick"},
      {"agent/threads", "open", "agent/threads:open"},
      {"agent/messages", "open", std::nullopt},
      {"calc/7", "press", std::nullopt},
      {"calc", "set", std::nullopt},
      {"/x", "set", std::nullopt},
      {"calc/", "set", std::nullopt},
  };
  for (auto& c : cases) {
    wire::Job j;
    j.Addr = c.addr;
    j.Verb = c.verb;
    EXPECT_EQ(coalesceKey(j), c.key) << c.addr << " " << c.verb;
  }
  Agent a("http://127.0.0.1:1", "t", {});
  uint64_t older = a.coalesceBegin("calc/display:set");
  uint64_t newer = a.coalesceBegin("calc/display:set");
  EXPECT_TRUE(a.coalesceSuperseded("calc/display:set", older));
  EXPECT_FALSE(a.coalesceSuperseded("calc/display:set", newer));
  EXPECT_FALSE(a.coalesceSuperseded("calc/other:set", 0));
}

// A fast source that counts its scans and budgets and can be made to fail.
class countingSource final : public capture::Driver, public capture::Faster, public capture::Budgeter {
 public:
  explicit countingSource(bool fast) : fast_(fast) {}
  base::Result<void> Act(const capture::Atom&, const std::string&, const std::string&) override { return {}; }
  std::string App() override { return "chat"; }
  bool Fast() override { return fast_; }
  void Budget(int64_t n) override {
    std::lock_guard l(mu);
    budgets.push_back(n);
  }
  base::Result<std::vector<capture::Atom>> Scan() override {
    std::lock_guard l(mu);
    ++scans;
    if (!err.empty()) return base::fail(err);
    capture::Atom a;
    a.Name = "n";
    a.Kind = "text";
    a.Value = value;
    return std::vector<capture::Atom>{a};
  }
  int scanCount() {
    std::lock_guard l(mu);
    return scans;
  }
  std::mutex mu;
  std::string err, value = "1";
  std::vector<int64_t> budgets;

 private:
  bool fast_;
  int scans = 0;
};

// Records what the scan loop hands to the executor after each pass.
class runnerSpy final : public JobRunner {
 public:
  wire::JobResult Do(const wire::Job& j) override { wire::JobResult r;
    r.ID = j.ID;
    r.Outcome = "ok";
    return r;
  }
  void Video(const wire::Job&) override {}
  void scanned(capture::Driver&, base::SteadyTime, const syncOut& s) override {
    std::lock_guard l(mu);
    passes.push_back({!s.err, s.first, s.changes});
  }
  struct pass {
    bool ok, first;
    diff changes;
  };
  std::mutex mu;
  std::vector<pass> passes;
};

struct loopFixture : ::testing::Test {
  pushSpy spy;
  countingSource* src = nullptr;
  runnerSpy runner;
  std::unique_ptr<Agent> a;
  std::jthread loop;
  std::vector<std::string> logged;
  std::mutex logMu;
  void start(bool fast, std::string err = "") {
    base::log::setSink([this](std::string_view l) {
      std::lock_guard g(logMu);
      logged.emplace_back(l);
    });
    auto s = std::make_unique<countingSource>(fast);
    src = s.get();
    src->err = std::move(err);
    std::vector<std::unique_ptr<capture::Driver>> d;
    d.push_back(std::move(s));
    a = std::make_unique<Agent>(spy.url(), "tok", std::move(d));
    a->executor = &runner;
    loop = std::jthread([this](std::stop_token st) { a->loop(*src, st); });
  }
  void TearDown() override {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
    base::log::setSink(nullptr);
  }
  int linesWith(std::string_view text) {
    std::lock_guard g(logMu);
    return static_cast<int>(std::count_if(logged.begin(), logged.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
};

TEST_F(loopFixture, AFailureIsLoggedOnceAndItsRecoveryOnce) {
  start(true, "探针没有回答");
  ASSERT_TRUE(within(testing::kHang, [&] { return src->scanCount() >= 5; }));
  {
    std::lock_guard l(src->mu);
    src->err.clear();
  }
  int now = src->scanCount();
  ASSERT_TRUE(within(testing::kHang, [&] { return src->scanCount() >= now + 3; }));
  EXPECT_EQ(linesWith("chat：探针没有回答"), 1);
  EXPECT_EQ(linesWith("chat：恢复了"), 1);
  // The first pass has the full budget, the ones right after it the bounded one.
  std::lock_guard l(src->mu);
  ASSERT_GE(src->budgets.size(), 2u);
  EXPECT_EQ(src->budgets[0], kBudgetFull);
  EXPECT_EQ(src->budgets[1], kBudgetLoop);
}

TEST_F(loopFixture, EveryPassReachesTheExecutorWithItsChanges) {
  start(true);
  ASSERT_TRUE(within(testing::kHang, [&] {
    std::lock_guard l(runner.mu);
    return runner.passes.size() >= 2;
  }));
  {
    std::lock_guard l(src->mu);
    src->value = "2";
  }
  // The pass that saw the change; quiet passes follow it.
  std::optional<runnerSpy::pass> changed;
  ASSERT_TRUE(within(testing::kHang, [&] {
    std::lock_guard l(runner.mu);
    for (const auto& p : runner.passes)
      if (!p.changes.changed.empty()) changed = p;
    return changed.has_value();
  }));
  std::lock_guard l(runner.mu);
  EXPECT_TRUE(runner.passes[0].first);
  EXPECT_EQ(runner.passes[0].changes.appeared, std::vector<std::string>{"n"});
  EXPECT_FALSE(runner.passes[1].first);
  EXPECT_TRUE(runner.passes[1].changes.empty());
  EXPECT_EQ(changed->changes.changed, std::vector<std::string>{"n"});
}

TEST_F(loopFixture, AWakeEndsALongIdleWaitAtOnce) {
  // Slow timing and no change seen yet (the scans fail): 2.5 s between passes.
  start(false, "还没有窗口");
  a->ready.wait();
  EXPECT_EQ(src->scanCount(), 1);
  auto woken = std::chrono::steady_clock::now();
  a->wakeAll();
  ASSERT_TRUE(within(testing::kHang, [&] { return src->scanCount() == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - woken, 2s) << "well before the idle wait ends";
}

}  // namespace
}  // namespace agent
