#pragma once
// Helpers shared by the tests of the agent: a source whose atoms a test sets, a bounded wait
// for a condition, and a relay stand-in that records pushes and views.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/io.h"
#include "base/testing.h"
#include "capture/driver.h"

namespace agent::testing {

using namespace std::chrono_literals;

// A source whose atoms the test sets.
class fakeSource final : public capture::Driver, public capture::Faster {
 public:
  explicit fakeSource(std::string app, bool fast = false) : app_(std::move(app)), fast_(fast) {}
  bool Fast() override { return fast_; }
  base::Result<void> Act(const capture::Atom&, const std::string&, const std::string&) override { return {}; }
  std::string App() override { return app_; }
  base::Result<std::vector<capture::Atom>> Scan() override {
    std::lock_guard l(mu);
    if (!err.empty()) return base::fail(err);
    return atoms;
  }
  void setMessages(std::vector<std::string> texts) {
    capture::Atom a;
    a.Name = "messages";
    a.Kind = "list";
    for (auto& t : texts) {
      capture::Item it;
      it.Text = t;
      a.Items.push_back(std::move(it));
    }
    std::lock_guard l(mu);
    atoms = {a};
  }
  std::mutex mu;
  std::vector<capture::Atom> atoms;
  std::string err;

 private:
  std::string app_;
  bool fast_;
};

using base::testing::kHang;

template <class F>
bool within(std::chrono::milliseconds bound, F pred) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A relay stand-in that records every push (answered with `status`) and every view (answered
// with `viewStatus`).
class pushSpy {
 public:
  pushSpy() : io(1), server(io, [this](base::Request& req, base::ResponseWriter& w) { return handle(req, w); }) {
    EXPECT_TRUE(server.listen("127.0.0.1:0"));
  }
  ~pushSpy() {
    server.stop();
    io.stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/"; }
  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return pushes;
  }
  std::vector<std::string> viewsTaken() {
    std::lock_guard l(mu);
    return views;
  }
  std::atomic<int> status{200};
  std::atomic<int> viewStatus{200};

 private:
  boost::asio::awaitable<void> handle(base::Request& req, base::ResponseWriter& w) {
    if (req.path() == "/api/agent/view") {
      auto body = co_await req.readBody(1 << 20);
      {
        std::lock_guard l(mu);
        if (body) views.push_back(*body);
      }
      w.reply(viewStatus, "text/plain", "no such route");
      co_return;
    }
    if (req.path() != "/api/agent/push") {
      w.writeHeader(404);
      co_return;
    }
    auto body = co_await req.readBody(1 << 20);
    {
      std::lock_guard l(mu);
      if (body) pushes.push_back(*body);
    }
    w.writeHeader(status);
  }
  std::mutex mu;
  std::vector<std::string> pushes, views;
  base::IoThreads io;
  base::HttpServer server;
};

}  // namespace agent::testing
