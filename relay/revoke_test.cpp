// A logout ends the live requests of its session on a real server; other sessions go on.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "base/http_server.h"
#include "base/io.h"
#include "base/e2e.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/routes.h"

namespace relay {
namespace {

namespace asio = boost::asio;

// Which waiting requests are running, by user-supplied name.
struct Waiters {
  // Guards both sets; cv is notified after each change to them.
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> running;
  std::set<std::string> ended;

  // cond runs with m held, so it may read both sets directly but must not lock m itself. The
  // result is false if cond still fails after ten seconds, which turns a hang into a failed
  // assertion.
  bool waitFor(const std::function<bool()>& cond) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(10), cond);
  }
};

// Records the end in a destructor, so it happens however hWait is left: by returning, by an
// exception, or by its coroutine frame being destroyed while suspended.
struct markEnded {
  Waiters& w;
  std::string name;
  ~markEnded() {
    std::lock_guard lk(w.m);
    w.running.erase(name);
    w.ended.insert(name);
    w.cv.notify_all();
  }
};

asio::awaitable<void> hWait(Waiters& ws, base::Request& req, base::ResponseWriter& w) {
  std::string name = req.query("name").value_or("");
  markEnded mark{ws, name};
  {
    std::lock_guard lk(ws.m);
    ws.running.insert(name);
    ws.cv.notify_all();
  }
  // Longer than the ten seconds of waitFor, so a request seen to end in time was cut off and did
  // not run out its timer.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
  co_await t.async_wait(asio::use_awaitable);
  fail(w, 500, "not cancelled");
}

TEST(Revoke, LogoutEndsOnlyThatSessionsRequests) {
  std::unique_ptr<Relay> r = std::move(*NewRelay("", base::Clock::system(), false));
  std::string a = r->NewSession("bob");
  std::string b = r->NewSession("bob");
  // Declared outside the block below so that it outlives the server, whose handler holds a
  // reference to it.
  Waiters ws;
  {
    base::Router mux;
    mux.handle("GET /wait", user(*r, [&ws](base::Request& req, base::ResponseWriter& w, const std::string&) {
                 return hWait(ws, req, w);
               }));
    mux.handle("POST /api/logout", Handler(*r));
    base::IoThreads io(2);
    base::HttpServer server(io.context(), mux.handler());
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    uint16_t port = server.port();

    auto waitA = std::async(std::launch::async, [&] { return base::e2e::http(port, "GET", "/wait?name=a", "", base::e2e::bearerHeader(a)); });
    auto waitB = std::async(std::launch::async, [&] { return base::e2e::http(port, "GET", "/wait?name=b", "", base::e2e::bearerHeader(b)); });
    // Both requests must be inside the handler before the logout. The names differ because a set
    // would fold two equal ones into one.
    ASSERT_TRUE(ws.waitFor([&] { return ws.running.size() == 2; }));
    {
      std::lock_guard lk(r->mu);
      EXPECT_EQ(r->links.size(), 2u);
    }
    auto out = base::e2e::http(port, "POST", "/api/logout", "", base::e2e::bearerHeader(a));
    EXPECT_EQ(out.body, "{\"ok\":true}\n");
    ASSERT_TRUE(ws.waitFor([&] { return ws.ended.contains("a"); }));
    EXPECT_TRUE(ws.running.contains("b"));
    // The token itself is dead too: a new request with it is refused by the check and hWait never
    // starts.
    EXPECT_EQ(base::e2e::http(port, "GET", "/wait?name=c", "", base::e2e::bearerHeader(a)).status, 401);
    {
      std::lock_guard lk(r->mu);
      EXPECT_FALSE(r->links.contains(hashToken(a)));
      EXPECT_TRUE(r->links.contains(hashToken(b)));
    }
    // Request b is still sitting on its timer, so the server is stopped before the futures are
    // joined.
    server.stop();
    waitA.get();
    waitB.get();
    io.stop();
  }
  EXPECT_TRUE(r->links.empty());
}

}  // namespace
}  // namespace relay
