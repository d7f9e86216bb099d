// The agent's link to the relay: the down stream's frames, the fallback to posting when the
// relay has no up stream, and the cut of a silent down stream.
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <latch>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent_testing.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "wire/job.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::fakeSource;
using testing::within;

// How the scripted relay's first down stream goes.
enum class downScript {
  jobs,         // a job, a job of exactly 1 MiB and then a header over the limit
  silentFirst,  // a keepalive, then silence
  trickle,      // one job whose frame comes in pieces, each pause shorter than the cut
  crowd,        // one job more than the agent runs at once
};

// A relay without the up stream whose down stream sends scripted frames: the first connection
// as its script says; the second one more job. The down stream sends nothing before the agent
// has given the up stream up, so that no result goes into an up stream already answered 404.
class scriptedRelay {
 public:
  explicit scriptedRelay(downScript script = downScript::jobs, std::chrono::milliseconds pause = {})
      : script_(script), pause_(pause), io(1), server(io, [this](base::Request& req, base::ResponseWriter& w) { return handle(req, w); }) {
    base::log::setSink([this](std::string_view line) {
      if (line.find("中继不支持常开的上行流") != std::string_view::npos) upGone = true;
    });
    EXPECT_TRUE(server.listen("127.0.0.1:0"));
  }
  ~scriptedRelay() {
    server.stop();
    io.stop();
    base::log::setSink(nullptr);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  std::vector<std::string> got(const std::string& path) {
    std::lock_guard l(mu);
    return posts[path];
  }
  static std::string frame(const std::string& payload) {
    return "J " + std::to_string(payload.size()) + "\n" + payload + "\n";
  }
  // Jobs j0 … j64: one more than the agent runs at once.
  static std::string crowd() {
    std::string all;
    for (size_t i = 0; i <= kJobThreadsMax; ++i) all += frame(job("j" + std::to_string(i)));
    return all;
  }
  static std::string job(const std::string& id, const std::string& verb = "press") {
    wire::Job j;
    j.ID = id;
    j.Addr = "chat/messages";
    j.Verb = verb;
    j.Deadline = std::chrono::system_clock::now() + 1h;
    return wire::encodeJob(j);
  }

 private:
  // Bounded: after a minute the script goes on anyway.
  template <class Done>
  boost::asio::awaitable<void> until(Done done) {
    constexpr auto kStep = 5ms;
    auto end = std::chrono::steady_clock::now() + testing::kHang;
    while (!done() && std::chrono::steady_clock::now() < end) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, kStep);
      (void)co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  boost::asio::awaitable<void> untilUpGone() {
    co_await until([this] { return upGone.load(); });
  }

  boost::asio::awaitable<void> handle(base::Request& req, base::ResponseWriter& w) {
    if (req.path() == "/api/agent/down") {
      co_await untilUpGone();
      int n = ++downs;
      bool silentFirst = script_ == downScript::silentFirst;
      // The jobs script reopens its stream only once a push has come: the reopening is a
      // stream loss the push after it must follow, however late the agent's scans run.
      if (n == 2 && script_ == downScript::jobs)
        co_await until([this] { return !got("/api/agent/push").empty(); });
      if (n == 1 && script_ == downScript::trickle) {
        std::string f = frame(job("slow"));
        constexpr size_t kPieces = 12;
        size_t piece = f.size() / kPieces + 1;
        for (size_t at = 0; at < f.size(); at += piece) {
          if (at > 0) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, pause_);
            (void)co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          }
          w.write(f.substr(at, piece));
          (void)co_await w.flush();
        }
        co_return;
      }
      if (n == 1 && silentFirst) {
        // A keepalive, then silence far beyond the agent's cut and the test's ceiling.
        w.write("P\n");
        (void)co_await w.flush();
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 10 * testing::kHang);
        (void)co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return;
      }
      if (n == 2 && silentFirst) {
        w.write(frame(job("after-silence")));
      } else if (n == 1 && script_ == downScript::crowd) {
        w.write(crowd());
      } else if (n == 1) {
        std::string big = job("big");
        big.resize(kOneMiB, ' ');  // trailing blanks after the JSON value are ignored
        w.write("P\n" + frame(job("one")) + frame(big) + "J " + std::to_string(kOneMiB + 1) + "\n");
      } else if (n == 2) {
        w.write(frame(job("video", "video")) + frame(job("three")));
      } else {
        w.writeHeader(503);
      }
      (void)co_await w.flush();
      co_return;
    }
    if (req.path() == "/api/agent/up") {
      w.writeHeader(404);
      co_return;
    }
    auto body = co_await req.readBody(1 << 20);
    std::lock_guard l(mu);
    posts[req.path()].push_back(body ? *body : "");
    w.writeHeader(200);
  }
  static constexpr size_t kOneMiB = size_t{1} << 20;
  downScript script_;
  std::chrono::milliseconds pause_;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> posts;
  std::atomic<int> downs{0};
  std::atomic<bool> upGone{false};
  base::IoThreads io;
  base::HttpServer server;
};

// Jobs that wait until the test lets them go.
class heldJobs final : public JobRunner {
 public:
  wire::JobResult Do(const wire::Job& job) override {
    started++;
    release.wait();
    wire::JobResult r;
    r.ID = job.ID;
    r.Outcome = "ok";
    return r;
  }
  void Video(const wire::Job&) override {}
  std::latch release{1};
  std::atomic<int> started{0};
};

TEST(Link, AJobBeyondThoseRunningAtOnceIsAnsweredBusy) {
  scriptedRelay fake(downScript::crowd);
  std::vector<std::unique_ptr<capture::Driver>> d;
  d.push_back(std::make_unique<fakeSource>("chat", true));
  Agent a(fake.url(), "tok", std::move(d));
  heldJobs held;
  a.executor = &held;
  std::jthread run([&a](std::stop_token st) { a.Run(st); });
  auto results = [&] {
    std::map<std::string, wire::JobResult> out;
    for (auto& body : fake.got("/api/agent/result"))
      if (auto v = base::json::parse(body))
        if (auto r = wire::decodeResult(*v)) out[r->ID] = *r;
    return out;
  };
  // The crowd's own results (a later down stream's job, arriving while all are held, is busy too).
  auto crowdResults = [&] {
    auto r = results();
    std::erase_if(r, [](const auto& kv) { return !kv.first.starts_with("j"); });
    return r;
  };
  const std::string last = "j" + std::to_string(kJobThreadsMax);
  ASSERT_TRUE(within(testing::kHang, [&] { return results().contains(last); }));
  EXPECT_EQ(crowdResults().size(), 1u);
  EXPECT_EQ(results()[last].Outcome, "failed");
  EXPECT_EQ(results()[last].Detail, kAgentBusyText);
  // The refusal can come before the last of the running jobs' threads has begun.
  EXPECT_TRUE(within(testing::kHang, [&] { return held.started.load() == static_cast<int>(kJobThreadsMax); }))
      << held.started.load();
  held.release.count_down();
  // Released, the others answer (a later down stream brings one job more).
  auto allAnswered = [&] {
    auto r = results();
    for (size_t i = 0; i < kJobThreadsMax; ++i)
      if (auto it = r.find("j" + std::to_string(i)); it == r.end() || it->second.Outcome != "ok") return false;
    return true;
  };
  EXPECT_TRUE(within(testing::kHang, allAnswered));
  run.request_stop();
}

TEST(Link, WithoutTheUpStreamJobsComeDownAndEverythingElseIsPosted) {
  scriptedRelay fake;
  auto s = std::make_unique<fakeSource>("chat", true);
  fakeSource* src = s.get();
  src->setMessages({"hi"});
  std::vector<std::unique_ptr<capture::Driver>> d;
  d.push_back(std::move(s));
  Agent a(fake.url(), "tok", std::move(d));
  std::jthread run([&a](std::stop_token st) { a.Run(st); });
  auto ids = [&] {
    std::set<std::string> out;
    for (auto& body : fake.got("/api/agent/result")) {
      auto v = base::json::parse(body);
      if (!v) continue;
      if (auto r = wire::decodeResult(*v)) out.insert(r->ID);
    }
    return out;
  };
  // A video request gets no result through the link.
  EXPECT_TRUE(within(testing::kHang, [&] { return ids() == std::set<std::string>{"one", "big", "three"}; }));
  // Nothing changed on the source, yet the stream losses made every later push whole.
  ASSERT_TRUE(within(testing::kHang, [&] { return fake.got("/api/agent/push").size() >= 2; }));
  for (auto& p : fake.got("/api/agent/push")) EXPECT_TRUE(p.starts_with("@=chat\n")) << p;
  run.request_stop();
}

TEST(Link, ASilentDownStreamIsCutAndReopenedAtOnce) {
  scriptedRelay fake(downScript::silentFirst);
  std::vector<std::unique_ptr<capture::Driver>> d;
  d.push_back(std::make_unique<fakeSource>("chat", true));
  Agent a(fake.url(), "tok", std::move(d));
  a.times.downQuiet = 100ms;
  std::jthread run([&a](std::stop_token st) { a.Run(st); });
  EXPECT_TRUE(within(testing::kHang, [&] {
    auto r = fake.got("/api/agent/result");
    return r.size() == 1 && r[0].find("after-silence") != std::string::npos;
  }));
  run.request_stop();
}

// A frame that keeps arriving is not silence: only a pause longer than the cut ends the stream.
TEST(Link, AFrameArrivingSlowlyIsNotCut) {
  constexpr auto kQuiet = 1200ms;
  scriptedRelay fake(downScript::trickle, 150ms);  // twelve pieces: 1650 ms in all, at most 150 ms apart
  std::vector<std::unique_ptr<capture::Driver>> d;
  d.push_back(std::make_unique<fakeSource>("chat", true));
  Agent a(fake.url(), "tok", std::move(d));
  a.times.downQuiet = kQuiet;
  std::jthread run([&a](std::stop_token st) { a.Run(st); });
  EXPECT_TRUE(within(testing::kHang, [&] {
    for (auto& r : fake.got("/api/agent/result"))
      if (r.find("\"slow\"") != std::string::npos) return true;
    return false;
  }));
  run.request_stop();
}

}  // namespace
}  // namespace agent
