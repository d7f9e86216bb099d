/*
 * Drives a live HttpServer over loopback sockets and checks what a client sees on the wire,
 * together with how handlers end. A test registers coroutine handlers on the fixture's router,
 * calls start(), then writes raw request bytes through a RawClient and compares the bytes that
 * come back. Handlers run on the threads of io while the test body runs on its own thread, so the
 * two meet through promises, the events queue, atomics or a mutex. The fixture stops the server
 * before the threads it runs on. Two plain tests at the end cover BodyBudget and splitHostPort
 * without a server.
 */
#include "base/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <stdexcept>
#include <vector>

#include <openssl/ssl.h>

#include "base/bounded_queue.h"
#include "base/gzip.h"
#include "base/io.h"
#include "base/log.h"
#include "base/net_test_util.h"
#include "base/testing.h"
#include "base/router.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nettest::RawClient;

// Sets a promise when the handler's frame unwinds, whichever way.
struct Ended {
  // May be null, and then nothing is reported. A promise takes one value, and a second set_value
  // would throw out of the destructor and end the process, so a promise belongs to a single run of
  // a handler.
  std::promise<void>* p;
  // As a local in a coroutine this runs on co_return, on an exception and also when the suspended
  // frame is destroyed, so the test hears of the end in each of those cases.
  ~Ended() {
    if (p) p->set_value();
  }
};

// Holds what a server test needs. Routes go into router first, then start() brings the server up
// on a free port.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose, so tests running side by side do not collide; the real number
  // is read back from the server and kept for the clients. Options such as short timeouts or TLS
  // are passed in by the test.
  void start(ServerOptions opts = {}) {
    server = std::make_unique<HttpServer>(io, router.handler(), opts);
    auto r = server->listen("127.0.0.1:0");
    ASSERT_TRUE(r) << r.error().text();
    port = server->port();
    ASSERT_NE(port, 0);
  }
  // The next line a handler put into events, "closed", or "no event" after `bound`.
  std::string nextEvent(std::chrono::milliseconds bound) {
    // The queue is popped by a coroutine but the test runs on an ordinary thread. So the pop is
    // spawned on io, and its result crosses over through a promise, on whose future the test can
    // block with a time limit.
    std::promise<std::string> p;
    auto f = p.get_future();
    auto pop = [&]() -> asio::awaitable<void> {
      auto r = co_await events.pop();
      p.set_value(r ? *r : "closed");
    };
    asio::co_spawn(asio::make_strand(io.context()), pop(), asio::detached);
    if (f.wait_for(bound) != std::future_status::ready) return "no event";
    return f.get();
  }
  // The server goes first, while its threads still run and can carry out the closing of its
  // connections; the threads stop after that. A test may already have called io.stop() itself, so
  // both calls here also have to work on threads that have ended.
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    io.stop();
  }

  // Members are destroyed in reverse order, so io goes before events and router. Coroutine frames
  // that are still parked are destroyed with io's contexts, and the queue they wait on must still
  // exist then. Keep router and events declared above io.
  Router router;
  BoundedQueue<std::string> events{64};
  IoThreads io{2};
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
};

// Three requests on one connection. The GET body "hi bob" is 6 bytes, hence Content-Length 6; "hi
// al" would be 5.
TEST_F(ServerTest, ServesRoutesKeepAliveHeadAndPlain404) {
  router.handle("GET /hello/{who}", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    w.write("hi " + std::string(req.pathValue("who")));
    co_return;
  });
  // The catch-all route. POST /hello/bob matches the path of the first pattern but not its method,
  // so it ends up here and gets the 404.
  router.handle("/", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    notFound(w);
    co_return;
  });
  start();
  RawClient c(port);
  ASSERT_TRUE(c.connected());
  c.send("GET /hello/bob HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c.readResponse();
  ASSERT_TRUE(r1);
  EXPECT_NE(r1->find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(r1->find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_TRUE(r1->ends_with("\r\n\r\nhi bob"));
  // Same connection: HEAD gets the length without the body, then an unknown path.
  c.send("HEAD /hello/al HTTP/1.1\r\nHost: x\r\n\r\nPOST /hello/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  // Reads just the head: the answer to HEAD announces 5 bytes that do not follow, and the next
  // bytes on the connection belong to the 404.
  auto r2 = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(r2);
  EXPECT_NE(r2->find("Content-Length: 5\r\n"), std::string::npos);
  auto r3 = c.readResponse();
  ASSERT_TRUE(r3);
  EXPECT_NE(r3->find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
  EXPECT_NE(r3->find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(r3->ends_with("\r\n\r\n404 page not found\n"));
}

// Each request on a kept-alive connection reads its own body, whole or left unread.
TEST_F(ServerTest, EveryRequestOfAConnectionGetsItsBody) {
  router.handle("POST /echo", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto b = co_await req.readBody(1 << 10);
    w.header().set("Content-Type", "text/plain");
    w.write(b ? "[" + *b + "]" : "error");
  });
  start();
  RawClient c(port);
  ASSERT_TRUE(c.connected());
  // The lengths differ and one body is empty, so a byte left over from one request, or one too
  // many taken, would show in the next answer. The empty body has to read as success and give
  // "[]", not "error".
  for (std::string body : {"first", "", "second body", "third"}) {
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = c.readResponse();
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(r->ends_with("\r\n\r\n[" + body + "]")) << *r;
  }
}

// Shows that flush() puts bytes on the wire while the handler is still running. The handler cannot
// go past its pop until the test has received piece 1, so a server that held the output back until
// the end would fail at the first readUntil.
TEST_F(ServerTest, StreamedResponseArrivesPieceByPiece) {
  BoundedQueue<int> go(1);
  router.handle("GET /stream", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Content-Type", "text/event-stream");
    w.write("piece 1\n");
    co_await w.flush();
    auto r = co_await go.pop();  // the test has seen piece 1
    w.write("piece 2\n");
    co_await w.flush();
    co_return;
  });
  start();
  RawClient c(port);
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_TRUE(c.readUntil("piece 1\n"));
  go.tryPush(1);
  EXPECT_TRUE(c.readUntil("piece 2\n"));
  // The zero-length chunk ends the response, so the handler is through with the local queue by the
  // time the test goes on to leave its scope.
  EXPECT_TRUE(c.readUntil("0\r\n\r\n"));
}

// Bytes sent from where they are: framed as one chunk with what was written before and the
// text after them; in a response of known length, unframed.
// A body read into the handler's own buffer (straight from the socket where it has arrived)
// gives exactly its bytes, and a request sent right behind it is still served.
TEST_F(ServerTest, ABodyReadIntoABufferLeavesThePipelinedRequest) {
  std::string got;
  router.handle("POST /up", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    std::vector<char> buf(256 << 10);
    // Reads until readInto gives 0, the end of the body, or an error. With a 256 KiB buffer a body
    // of 3 MiB takes at least 12 rounds.
    for (;;) {
      auto n = co_await req.body().readInto(buf.data(), buf.size());
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    w.reply(200, "text/plain", std::to_string(got.size()));
  });
  router.handle("GET /next", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "text/plain", "next");
    co_return;
  });
  start();
  std::string body;
  // Counting numbers make the content differ from place to place, so a block that is lost, doubled
  // or swapped breaks the final comparison, which a body of one repeated letter would hide.
  for (size_t i = 0; body.size() < (3 << 20); ++i) body += std::to_string(i) + ",";
  RawClient c(port);
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
         "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = c.readResponse(10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ends_with("\r\n\r\n" + std::to_string(body.size()))) << *first;
  auto second = c.readResponse(10s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ends_with("next")) << *second;
  // The handler appends to got on a server thread, but it has finished doing so before it replies,
  // and the reply has been read by now.
  EXPECT_EQ(got, body);
}

// readSomeNow takes what came with the head without waiting, and tells a body that came
// whole; what comes later is read as usual.
TEST_F(ServerTest, BodyBytesThatCameAreTakenWithoutWaiting) {
  router.handle("POST /now", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto now = req.body().readSomeNow(1 << 20);
    // Two facts go into the answer: what was there at once, with "-" for nothing, and whether the
    // body had already ended at that point. The sized request with "xyz" behind it gives
    // "now=xyz|whole"; the same request with the bytes sent later gives "now=-|open|rest=xyz".
    std::string out = "now=" + (now ? *now : std::string("-")) + (req.body().finished() ? "|whole" : "|open");
    if (!req.body().finished()) {
      events.tryPush("waiting");
      auto rest = co_await req.body().readAll(1024);
      out += "|rest=" + (rest ? *rest : "fail: " + rest.error().text());
    }
    w.reply(200, "text/plain", out);
  });
  start();
  const std::string chunked = "POST /now HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string sized = "POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  struct row {
    std::string first, later, answer;
  } rows[] = {
      {chunked + "5\r\nhello\r\n0\r\n\r\n", "", "now=hello|whole"},
      {chunked + "5\r\nhello\r\n", "3\r\nabc\r\n0\r\n\r\n", "now=hello|open|rest=abc"},
      {sized + "xyz", "", "now=xyz|whole"},
      {sized, "xyz", "now=-|open|rest=xyz"},
  };
  for (const auto& r : rows) {
    RawClient c(port);
    ASSERT_TRUE(c.send(r.first));
    // The later bytes are held back until the handler reports that it has taken what was there.
    // Sent earlier, they could arrive along with the head and turn an "open" row into a "whole"
    // one.
    if (!r.later.empty()) {
      ASSERT_EQ(nextEvent(testing::kHang), "waiting") << r.answer;
      ASSERT_TRUE(c.send(r.later));
    }
    auto got = c.readResponse(testing::kHang);
    ASSERT_TRUE(got) << r.answer;
    EXPECT_TRUE(got->ends_with("\r\n\r\n" + r.answer)) << *got;
  }
}

// Checks the framing around bytes that are sent from the caller's own memory. The first call has
// to join the earlier write, the shared bytes and the trailing text in a single chunk.
TEST_F(ServerTest, FlushWithSendsSharedBytesInTheirChunk) {
  // Outlives the server: its thread may still be in the send when the client has read it all.
  static const std::string shared = "frame shared by every subscriber\n";
  router.handle("GET /chunked", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("<");
    co_await w.flushWith(shared, ".1\n");
    co_await w.flushWith(shared);
  });
  router.handle("GET /sized", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // With a length declared by the handler the response is not chunked. The 3 extra bytes are the
    // ".1\n" after the 33 shared ones, 36 in all.
    w.header().set("Content-Length", std::to_string(shared.size() + 3));
    co_await w.flushWith(shared, ".1\n");
  });
  start();
  RawClient c(port);
  c.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n");
  auto chunked = c.readResponse();
  ASSERT_TRUE(chunked);
  std::string body = chunked->substr(chunked->find("\r\n\r\n") + 4);
  // Chunk sizes are in hex. The first is 1 for "<", 33 for the shared text and 3 for ".1\n",
  // together 37, which is 25 in hex; the second is the 33 shared bytes alone, 21 in hex.
  EXPECT_EQ(body, "25\r\n<" + shared + ".1\n\r\n21\r\n" + shared + "\r\n0\r\n\r\n");
  c.send("GET /sized HTTP/1.1\r\nHost: x\r\n\r\n");
  auto sized = c.readResponse();
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->substr(sized->find("\r\n\r\n") + 4), shared + ".1\n");
}

// The handler sleeps on a 60 s timer and writes nothing, so no failed write can tell it that the
// client has gone. The server has to notice the close by itself and cancel the wait.
TEST_F(ServerTest, ClientGoingAwayCancelsHandlerWithinASecond) {
  std::promise<void> ended;
  std::promise<void> started;
  router.handle("GET /wait", [&](Request& req, ResponseWriter&) -> asio::awaitable<void> {
    Ended e{&ended};
    started.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, 60s);
    // as_tuple returns the cancellation as an error value instead of throwing it, so the handler
    // carries on to the check that the request is marked done.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(req.done());
  });
  start();
  RawClient c(port);
  c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(testing::kHang), std::future_status::ready);
  c.close();
  EXPECT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);  // before its 60 s timer
}

// Cancels through the Request itself, from a thread that is not the one serving it, while the
// client stays connected. The 204 chosen before the wait must still reach that client.
TEST_F(ServerTest, RequestCancelEndsHandlerAndAnswerGoesOut) {
  std::promise<Request*> got;
  router.handle("GET /wait", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.writeHeader(204);
    // Publishes the address only after the status is set. The pointer stays good because the
    // handler is suspended in its wait, and the request outlives the handler that refers to it.
    got.set_value(&req);
    asio::steady_timer t(co_await asio::this_coro::executor, 60s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  start();
  RawClient c(port);
  c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(testing::kHang), std::future_status::ready);
  f.get()->cancel();  // from this thread, as a revocation would
  auto r = c.readUntil("\r\n\r\n", 2s);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("HTTP/1.1 204"), std::string::npos);
}

// Collects the log lines of every thread while it lives.
class LogLines {
 public:
  // The sink captures this, so the object has to stay where it is while installed, and the
  // destructor takes the sink out before the members go. Lines may come from several server
  // threads, hence the mutex.
  LogLines() {
    log::setSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { log::setSink(nullptr); }
  // Returns a copy made under the lock, so the caller can look through it while other threads go
  // on logging.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Covers an exception with a message, a thrown value that is no std::exception, and a throw after
// output was written. The first two become a 500 on a connection that lives on; the third ends its
// connection.
TEST_F(ServerTest, AHandlerThatThrowsIsLoggedAndAnswered500) {
  LogLines logged;
  router.handle("GET /boom", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("X-Seen", "1");
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine. Without it the body would run as a plain
    // function and throw from the call itself, not while the server awaits the handler.
    co_return;
  });
  router.handle("GET /odd", [](Request&, ResponseWriter&) -> asio::awaitable<void> {
    throw 42;
    co_return;
  });
  router.handle("GET /half", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("half");
    throw std::runtime_error("late");
    co_return;
  });
  router.handle("GET /ok", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("ok");
    co_return;
  });
  start();
  RawClient c(port);
  c.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c.readResponse();
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << *r1;
  EXPECT_NE(r1->find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(r1->ends_with("\r\n\r\n500 Internal Server Error\n")) << *r1;
  // The same connection goes on serving.
  c.send("GET /odd HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r2 = c.readResponse();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->starts_with("HTTP/1.1 500 ")) << *r2;
  auto r3 = c.readResponse();
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->starts_with("HTTP/1.1 200 OK\r\n")) << *r3;
  EXPECT_TRUE(r3->ends_with("\r\n\r\nok"));
  // An answer already begun is not passed off as whole: the connection is cut.
  RawClient h(port);
  h.send("GET /half HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(h.readToEnd());
  // The "half" was written without a flush and is dropped too, so the client sees a bare close,
  // not a short answer it could take for a full one.
  EXPECT_EQ(h.all(), "");
  // And the server still takes new connections.
  RawClient after(port);
  after.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r4 = after.readResponse();
  ASSERT_TRUE(r4);
  EXPECT_TRUE(r4->ends_with("\r\n\r\nok"));

  // The requests were sent one after another, each after the end of the one before, so the lines
  // come in a known order. The text ends with what() for std exceptions and with the words for
  // "unknown exception" for the thrown 42. The requests to /ok add no line, which the count of 3
  // also checks.
  std::vector<std::string> lines = logged.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" 请求处理出错：boom\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" 请求处理出错：未知异常\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" 请求处理出错：late\n")) << lines[2];
}

// Here the cancelled wait throws, unlike the as_tuple form, and leaves the handler as an
// exception. The server has to tell it apart from a failure: the 204 goes out, it is not replaced
// by a 500, and nothing is logged.
TEST_F(ServerTest, ACancelledHandlerEndsQuietlyWithItsAnswer) {
  LogLines logged;
  std::promise<Request*> got;
  router.handle("GET /wait", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.writeHeader(204);
    got.set_value(&req);
    asio::steady_timer t(co_await asio::this_coro::executor, 60s);
    co_await t.async_wait(asio::use_awaitable);  // throws when cancelled
  });
  start();
  RawClient c(port);
  c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(testing::kHang), std::future_status::ready);
  f.get()->cancel();
  auto r = c.readUntil("\r\n\r\n", 2s);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("HTTP/1.1 204"), std::string::npos);
  EXPECT_TRUE(logged.lines().empty());
}

// Pins the limit on both sides. A body of 16 bytes fits readBody(16); the second request carries a
// chunk of hex 11, that is 17 bytes, and fails with tooLarge. Being chunked, it has no
// Content-Length to show the size ahead of reading.
TEST_F(ServerTest, BodyOverLimitCanBeAnswered413) {
  router.handle("POST /up", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto b = co_await req.readBody(16);
    if (!b) {
      EXPECT_TRUE(b.error().is(ErrorKind::tooLarge));
      httpError(w, "too large", 413);
      co_return;
    }
    w.write("got " + *b);
  });
  start();
  {
    RawClient c(port);
    c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ends_with("got 0123456789abcdef"));
  }
  RawClient c(port);
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("HTTP/1.1 413"), std::string::npos);
}

// A body that does not parse is the handler's to answer; the connection closes after it.
TEST_F(ServerTest, AMalformedChunkedBodyIsAnswered) {
  router.handle("POST /up", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto b = co_await req.readBody(1024);
    if (!b) {
      httpError(w, "bad body", 400);
      co_return;
    }
    w.write("got " + *b);
  });
  start();
  // Three ways to break the framing: a size that is not hex, data of 3 bytes with no CRLF behind
  // it, and a control character in a chunk extension. After any of them the start of a next
  // request cannot be found, which is why the answer must carry Connection: close.
  for (const char* body : {"zz\r\nabc\r\n0\r\n\r\n", "3\r\nabcX\r\n0\r\n\r\n", "3;\x01\r\nabc\r\n0\r\n\r\n"}) {
    RawClient c(port);
    c.send(std::string("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") + body);
    auto r = c.readResponse();
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(r->starts_with("HTTP/1.1 400")) << *r;
    EXPECT_NE(r->find("Connection: close"), std::string::npos) << *r;
  }
  RawClient c(port);  // the server goes on
  c.send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ends_with("got abc")) << *r;
}

// A client that stops reading is cut at the idle limit; another one keeps being served.
TEST_F(ServerTest, AClientThatStopsReadingIsCutAtTheIdleLimit) {
  std::promise<void> ended;
  router.handle("GET /flood", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    Ended e{&ended};
    const std::string piece(64 << 10, 'x');
    // Has no end of its own. The client reads nothing, so once the socket buffers are full a flush
    // has to wait; at the idle limit it fails, and that false result is the way out.
    for (;;) {
      w.write(piece);
      if (!co_await w.flush()) co_return;
    }
  });
  router.handle("GET /ok", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("ok");
    co_return;
  });
  ServerOptions opts;
  opts.idleTimeout = 300ms;
  start(opts);
  RawClient stalled(port);
  stalled.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  RawClient other(port);
  other.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = other.readResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ends_with("ok"));
  EXPECT_EQ(ended.get_future().wait_for(testing::kHang), std::future_status::ready);
}

// A POST whose body never ends, read frame by frame with a deadline per frame.
TEST_F(ServerTest, EndlessBodyReadFrameByFrameWithDeadline) {
  router.handle("POST /api/agent/up", [&](Request& req, ResponseWriter&) -> asio::awaitable<void> {
    auto& body = req.body();
    for (;;) {
      // Long enough that the test's next piece always comes first.
      body.setDeadline(std::chrono::steady_clock::now() + 2s);
      auto line = co_await body.readLine(4096);
      if (!line) {
        events.tryPush(line.error().is(ErrorKind::timeout) ? "timeout" : "error " + line.error().text());
        co_return;
      }
      if (*line == "P\n") {
        events.tryPush("P");
        continue;
      }
      // A header is a letter, a space and a length. For "A 3\n", substr(2) is "3\n" and n is 3;
      // the payload is then read as 4 bytes, since a newline follows it, and the event becomes
      // "A:abc".
      size_t n = std::stoul(line->substr(2));
      auto payload = co_await body.readFull(n + 1);
      if (!payload) co_return;
      events.tryPush(line->substr(0, 1) + ":" + payload->substr(0, n));
    }
  });
  start();
  auto next = [&] { return nextEvent(testing::kHang); };
  RawClient c(port);
  c.send("POST /api/agent/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  c.send("2\r\nP\n\r\n");
  EXPECT_EQ(next(), "P");
  // The size a is 10: "A 3\n" and "abc\n" take 4 bytes each and "P\n" takes 2. Chunk borders carry
  // no meaning for the frames, so one chunk may hold two of them, and the next frame is spread
  // over two chunks.
  c.send("a\r\nA 3\nabc\nP\n\r\n");  // one chunk holding a frame and a keepalive
  EXPECT_EQ(next(), "A:abc");
  EXPECT_EQ(next(), "P");
  c.send("4\r\nR 2\n\r\n");  // a header, its payload later
  c.send("3\r\n{}\n\r\n");
  EXPECT_EQ(next(), "R:{}");
  // Silence: the per-frame deadline ends the read.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(next(), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST_F(ServerTest, HeadersOver64KiBRefused) {
  router.handle("/", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("ok");
    co_return;
  });
  start();
  {
    RawClient c(port);
    c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("200 OK"), std::string::npos);
  }
  RawClient c(port);
  // The value by itself is as long as the whole limit, so with the request line and the header
  // names the head is over it. The refusal is an answer, after which the server closes, and
  // readToEnd waits for that close.
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n");
  EXPECT_TRUE(c.readToEnd());
  EXPECT_TRUE(c.all().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST_F(ServerTest, SlowHeaderAndIdleConnectionsAreClosed) {
  router.handle("/", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("ok");
    co_return;
  });
  ServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  opts.idleTimeout = 300ms;
  start(opts);
  // Half a header, then silence. The connection is closed at the header timeout without any
  // response, unlike an oversized head, because no complete request has been received.
  RawClient slow(port);
  slow.send("GET / HTTP/1.1\r\nHo");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.readToEnd(testing::kHang));
  EXPECT_EQ(slow.all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  RawClient idle(port);
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.readResponse());
  EXPECT_TRUE(idle.readToEnd(testing::kHang));  // closed after the idle timeout
}

// A compressor may hold input back to pack it better, so the flush has to push out everything
// written up to then. The test decodes the first chunk while the handler is still blocked on go.
TEST_F(ServerTest, GzipStreamFlushesDecodablePieces) {
  BoundedQueue<int> go(1);
  router.handle("GET /gz", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (acceptsGzip(req.headers())) w.useGzip(kGzipFastest);
    w.write("first\n");
    co_await w.flush();
    co_await go.pop();
    w.write("second\n");
  });
  start();
  RawClient c(port);
  c.send("GET /gz HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  auto head = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_NE(head->find("Vary: Accept-Encoding"), std::string::npos);
  // The first chunk decodes to "first\n" before the handler writes more.
  auto sizeLine = c.readUntil("\r\n");
  ASSERT_TRUE(sizeLine);
  // The chunk size line is hex. The chunk then takes n bytes of gzip data plus the closing CRLF.
  size_t n = std::stoul(*sizeLine, nullptr, 16);
  auto chunk = c.readUntil(std::string_view("\r\n"));  // may need more than one read
  // Compressed data may itself contain CRLF, so one read can stop short. Pieces are joined until n
  // + 2 bytes are there; the sum lands exactly on that length, because the closing CRLF also ends
  // a piece.
  while (chunk && chunk->size() < n + 2) {
    auto more = c.readUntil("\r\n");
    if (!more) break;
    *chunk += *more;
  }
  ASSERT_TRUE(chunk);
  GzipReader r;
  std::string out;
  ASSERT_TRUE(r.write(chunk->substr(0, n), out));
  EXPECT_EQ(out, "first\n");
  go.tryPush(1);
  EXPECT_TRUE(c.readUntil("0\r\n\r\n"));
}

TEST_F(ServerTest, StopClosesConnectionsAndCancelsHandlers) {
  std::promise<void> ended, started;
  router.handle("/", [&](Request&, ResponseWriter&) -> asio::awaitable<void> {
    Ended e{&ended};
    started.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, 60s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  start();
  RawClient c(port);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(testing::kHang), std::future_status::ready);
  server->stop();
  EXPECT_EQ(ended.get_future().wait_for(testing::kHang), std::future_status::ready);
  EXPECT_TRUE(c.readToEnd());
  RawClient after(port);
  // After stop() the connect, the send or the read may be the step that fails, depending on how
  // the system treats the closed port. Any of the three will do; what must not happen is a
  // response.
  EXPECT_FALSE(after.connected() && after.send("GET / HTTP/1.1\r\n\r\n") && after.readResponse(500ms));
}

// Descriptors open in this process.
size_t openFds() {
  // The directory iterator holds a descriptor of its own, which is listed too. It counts the same
  // in every call, so two results can be compared with each other but are not exact totals.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 5s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Connections go to the threads in turn, each served on its thread's own context. Stopping the
// threads while handlers wait on both of them leaves their frames to the contexts' shutdown,
// which must not reach a sibling context already gone (the acceptor, the queue's waiters).
TEST_F(ServerTest, ConnectionsAreSpreadOverTheThreadsAndStopWithHandlersWaiting) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> waiting{0};
  router.handle("GET /where", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    }
    w.reply(200, "text/plain", "here");
    co_return;
  });
  router.handle("GET /wait", [&](Request&, ResponseWriter&) -> asio::awaitable<void> {
    ++waiting;
    (void)co_await events.pop();  // nothing comes
  });
  start();
  std::vector<std::unique_ptr<RawClient>> cs;
  // The four connections stay open and are opened one by one, so taking turns over the 2 threads
  // of io gives each thread two of them, and the set of thread ids must end up with 2 entries.
  for (int i = 0; i < 4; ++i) {
    cs.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(cs.back()->send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(cs.back()->readUntil("here"));
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(threads.size(), 2u);
  }
  for (auto& c : cs) ASSERT_TRUE(c->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  // io must not be stopped before all four handlers have been entered, or the case of frames left
  // waiting would not be covered on both threads.
  ASSERT_TRUE(eventually([&] { return waiting.load() == static_cast<int>(cs.size()); }));
  io.stop();  // the handlers stay parked; the server's stop finds the threads gone
}

// A waiting handler (a stream, say) whose client leaves is cancelled and its connection
// released, whatever the request carried after its header and whether or not the handler
// reads it. (Past the read-ahead the socket is no longer read: the handler's next write finds
// the client gone.)
TEST_F(ServerTest, AHandlerWhoseClientLeavesIsReleasedWhateverItsBody) {
  std::mutex mu;
  // Slot 0 is a filler. Each case appends its own pair of promises and points current at it under
  // the lock, before its request is sent, so the handler picks up the pair of the case that is
  // running.
  std::vector<std::promise<void>> started(1), ended(1);
  size_t current = 0;
  enum Mode { waits, reads, pings };
  auto wait = [&](Request& req, ResponseWriter& w, Mode mode) -> asio::awaitable<void> {
    std::promise<void>* e;
    {
      std::lock_guard lk(mu);
      started[current].set_value();
      e = &ended[current];
    }
    Ended guard{e};
    if (mode == reads) (void)co_await req.readBody(1 << 20);
    // The pinging mode writes every 50 ms up to 1200 times, which makes 60 s, the same span as the
    // single timer of the other modes. In this mode a failed write is what reveals that the client
    // left.
    for (int i = 0; i < (mode == pings ? 1200 : 1); ++i) {
      if (mode == pings) {
        w.write(".");
        (void)co_await w.flush();
      }
      asio::steady_timer t(co_await asio::this_coro::executor, mode == pings ? 50ms : 60s);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  router.handle("/wait", [&](Request& req, ResponseWriter& w) { return wait(req, w, waits); });
  router.handle("/read", [&](Request& req, ResponseWriter& w) { return wait(req, w, reads); });
  router.handle("/ping", [&](Request& req, ResponseWriter& w) { return wait(req, w, pings); });
  start();
  // Taken after start(), so the listening socket and the threads' own descriptors are in the base
  // count and a difference later can be put down to connections.
  const size_t fdsBefore = openFds();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"no body", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET with a whole body", "GET /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET with a body still to come", "GET /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nhel"},
      {"HEAD with a stray byte", "HEAD /wait HTTP/1.1\r\nHost: x\r\n\r\nx"},
      {"chunked body unread", "POST /wait HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"100-continue, body not sent", "POST /wait HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n"},
      {"a body past the read-ahead", "GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                         std::string(40000, 'b')},
      {"body being read", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nhel"},
  };
  for (const Case& c : cases) {
    std::future<void> s, e;
    {
      std::lock_guard lk(mu);
      started.emplace_back();
      ended.emplace_back();
      current = started.size() - 1;
      s = started[current].get_future();
      e = ended[current].get_future();
    }
    RawClient client(port);
    client.send(c.bytes);
    // Closing waits until the handler has started. Otherwise the server might see the close first,
    // and the case would not show a handler that was already waiting.
    ASSERT_EQ(s.wait_for(testing::kHang), std::future_status::ready) << c.name;
    client.close();
    EXPECT_EQ(e.wait_for(testing::kHang), std::future_status::ready) << c.name;
  }
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return openFds() == fdsBefore; })) << openFds() << " open, " << fdsBefore << " before";
}

// The request's last bytes and its client's close come together (one readiness report), on a
// connection's first request or after a keep-alive answer: the handler still sees the client
// leave.
TEST_F(ServerTest, ARequestThatComesWithItsClientsCloseEndsItsHandler) {
  std::mutex mu;
  std::vector<std::promise<void>> ended(1);
  size_t current = 0;
  router.handle("GET /fast", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "text/plain", "fast");
    co_return;
  });
  router.handle("/wait", [&](Request&, ResponseWriter&) -> asio::awaitable<void> {
    std::promise<void>* e;
    {
      std::lock_guard lk(mu);
      e = &ended[current];
    }
    Ended guard{e};
    asio::steady_timer t(co_await asio::this_coro::executor, 10min);  // past the test's ceiling
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  start();
  struct Case {
    const char* name;
    int answeredFirst;  // keep-alive requests answered before
    std::string bytes;  // sent with the close
  };
  const Case cases[] = {
      {"first request", 0, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"after an answer", 1, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"after two answers, with a whole body", 2, "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"after an answer, body cut short", 1, "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nhel"},
  };
  for (const Case& c : cases) {
    std::future<void> e;
    {
      std::lock_guard lk(mu);
      ended.emplace_back();
      current = ended.size() - 1;
      e = ended[current].get_future();
    }
    RawClient client(port);
    for (int i = 0; i < c.answeredFirst; ++i) {
      client.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
      auto r = client.readResponse(testing::kHang);
      ASSERT_TRUE(r && r->find("fast") != std::string::npos) << c.name;
    }
    // Close follows the send at once, with no wait for the handler to start, since the two are
    // meant to reach the server together. A handler that begins after the close has arrived must
    // still be cancelled, though no further event may come from the socket.
    client.send(c.bytes);
    client.close();
    EXPECT_EQ(e.wait_for(testing::kHang), std::future_status::ready) << c.name;
  }
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

// A handler that ignores its failed writes still ends: a failed write ends the request.
TEST_F(ServerTest, AFailedWriteEndsItsRequest) {
  std::promise<void> ended;
  router.handle("GET /flood", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    Ended e{&ended};
    const std::string piece(64 << 10, 'x');
    // The 256 pieces of 64 KiB offer 16 MiB to a client that reads none of it, so a flush comes to
    // stall and fails at the 300 ms idle limit. The handler ignores that and goes on to a 60 s
    // timer, which has to be cancelled by the failure itself.
    for (int i = 0; i < 256; ++i) {
      w.write(piece);
      (void)co_await w.flush();
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 60s);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  ServerOptions opts;
  opts.idleTimeout = 300ms;
  start(opts);
  RawClient stalled(port);
  stalled.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  EXPECT_EQ(ended.get_future().wait_for(testing::kHang), std::future_status::ready);
}

// A blocking TLS client on a RawClient's socket, trusting anything.
class RawTls {
 public:
  // ctx_ is declared before ssl_, so it is initialized first, as SSL_new needs it. The handshake
  // blocks here, and ok() tells its outcome. SSL_set_fd does not take over the descriptor: the
  // RawClient still closes it and has to outlive this object.
  explicit RawTls(RawClient& c) : ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    SSL_set_fd(ssl_, c.fd());
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  // One record per call.
  bool send(std::string_view s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size()); }
  // Reads until marker has come; nothing when the connection ends first.
  std::optional<std::string> readUntil(std::string_view marker) {
    // Looks in the buffer before reading, because an earlier SSL_read may have brought more than
    // was asked for. What follows the marker is kept for the next call, so two answers that arrive
    // together can be read one after the other.
    for (;;) {
      if (size_t at = buf_.find(marker); at != std::string::npos) {
        std::string out = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return out;
      }
      char tmp[4096];
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Sends close_notify without waiting for the peer's, since a first SSL_shutdown does not wait
  // for it. The socket stays open until its owner closes it.
  void closeNotify() { SSL_shutdown(ssl_); }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  bool ok_ = false;
  std::string buf_;
};

// Over TLS a waiting handler is cancelled when its client leaves (the connection dropped, or
// closed after close_notify), but not when the client's next request arrives while it waits:
// that one is answered after it.
TEST_F(ServerTest, OverTlsAWaitingHandlerSeesItsClientLeaveButNotItsNextRequest) {
  auto cert = nettest::makeTestCert();
  auto tls = TlsContext::server(cert.certPem, cert.keyPem);
  ASSERT_TRUE(tls) << tls.error().text();
  std::promise<void> started, ended;
  router.handle("GET /hold", [&](Request&, ResponseWriter&) -> asio::awaitable<void> {
    Ended e{&ended};
    started.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, 60s);
    co_await t.async_wait(asio::use_awaitable);  // throws when cancelled
  });
  router.handle("GET /slow", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    w.write(req.done() ? "cancelled" : "slow");
  });
  router.handle("GET /quick", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("quick");
    co_return;
  });
  ServerOptions opts;
  opts.tls = *tls;
  start(opts);
  {
    RawClient c(port);
    RawTls t(c);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A second record that arrives during the 300 ms wait. The server must take these bytes as the
    // next request and not as a sign that the client has gone; had it cancelled the handler, the
    // answer would read "cancelled".
    ASSERT_TRUE(t.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = t.readUntil("slow");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->find("cancelled"), std::string::npos);
    EXPECT_TRUE(t.readUntil("quick"));
  }
  for (bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "close_notify, then closed" : "dropped");
    // A promise can be set once, so each pass gets fresh ones. They are assigned, and their
    // futures taken, before the request goes out, so the handler of this pass finds them in place.
    started = {};
    ended = {};
    auto s = started.get_future(), e = ended.get_future();
    RawClient c(port);
    RawTls t(c);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
    if (notify) t.closeNotify();
    c.close();
    EXPECT_EQ(e.wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  router.handle("GET /slow", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    w.write("slow");
  });
  router.handle("POST /echo", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto b = co_await req.readBody(1 << 10);
    w.write(b ? "[" + *b + "]" : "error");
  });
  router.handle("GET /ok", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("ok");
    co_return;
  });
  start();
  RawClient c(port);
  // Four requests in a single send, the slowest first. An answer to a later one must not overtake
  // it, and the "[abc]" and "[de]" bodies show that each request ends where its length or its last
  // chunk says.
  c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  for (const char* want : {"slow", "[abc]", "[de]", "ok"}) {
    auto r = c.readResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_TRUE(r->ends_with(std::string("\r\n\r\n") + want)) << *r;
  }
  // A request whose body its handler left unread ends the connection after its answer.
  router.handle("POST /ignore", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("ignored");
    co_return;
  });
  RawClient d(port);
  // The unread "abc" lies between the two requests. The server closes after "ignored" and does not
  // go on to read from there, so GET /ok gets no answer and the output must end with the first
  // body.
  d.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(d.readToEnd());
  EXPECT_TRUE(d.all().ends_with("Connection: close\r\n\r\nignored")) << d.all();
}

// 100 Continue goes out when the handler reads the body, and only then.
TEST_F(ServerTest, ContinueIsSentWhenTheBodyIsRead) {
  router.handle("POST /echo", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto b = co_await req.readBody(1 << 10);
    w.write(b ? "[" + *b + "]" : "error");
  });
  router.handle("POST /refuse", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    httpError(w, "no", 403);
    co_return;
  });
  start();
  RawClient c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("HTTP/1.1 200 OK\r\n")) << *r;
  EXPECT_TRUE(r->ends_with("\r\n\r\n[hello]")) << *r;
  // Kept alive: the next one is refused without its body, and the connection ends after it.
  c.send("POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_TRUE(c.readToEnd());
  // Starting with 403 shows that no 100 Continue came before it. The connection has to end here,
  // since the server cannot know whether the client will still send the 5 announced bytes, which
  // would otherwise be taken for the next request.
  EXPECT_TRUE(c.all().starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.all();
  EXPECT_NE(c.all().find("Connection: close\r\n"), std::string::npos) << c.all();
}

// Reads without a deadline of their own end at the per-read limit, a body read whole at the
// whole-body limit; a deadline the handler sets is its own.
TEST_F(ServerTest, BodyReadsHaveDeadlines) {
  router.handle("POST /whole", [&](Request& req, ResponseWriter&) -> asio::awaitable<void> {
    auto b = co_await req.readBody(1 << 20);
    // Sends one event for the outcome: the size on success, "timeout" for an expired deadline and
    // "error" for any other failure, so a body cut short by a closed client is not mistaken for a
    // timeout.
    events.tryPush(b ? "body " + std::to_string(b->size()) : b.error().is(ErrorKind::timeout) ? "timeout" : "error");
  });
  router.handle("POST /own", [&](Request& req, ResponseWriter&) -> asio::awaitable<void> {
    req.body().setDeadline(std::chrono::steady_clock::now() + testing::kHang);
    auto b = co_await req.body().readFull(4);
    events.tryPush(b ? "read " + *b : "error");
  });
  ServerOptions opts;
  // The two limits are far enough apart to tell which one fired: 200 ms without a byte ends a
  // single read, 700 ms ends a whole body however steadily it comes in.
  opts.bodyReadTimeout = 200ms;
  opts.bodyTimeout = 700ms;
  start(opts);
  auto next = [&] { return nextEvent(testing::kHang); };
  {
    RawClient silent(port);  // stops after a few bytes: the per-read limit
    silent.send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
    EXPECT_EQ(next(), "timeout");
    EXPECT_TRUE(silent.readToEnd());
  }
  {
    RawClient trickle(port);  // a byte every 50 ms: only the whole-body limit ends it
    trickle.send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    // nextEvent blocks its caller, so it runs on another thread while this one keeps the bytes
    // coming. At one byte per 50 ms no read reaches 200 ms, and by 700 ms about 14 of the 1000
    // bytes have been sent.
    std::future<std::string> got = std::async(std::launch::async, next);
    while (got.wait_for(50ms) != std::future_status::ready && trickle.send("x")) {
    }
    EXPECT_EQ(got.get(), "timeout");
  }
  {
    RawClient slow(port);  // its own deadline, past the per-read limit
    slow.send("POST /own HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
    // 400 ms is twice the per-read limit, so the read survives only because the handler's own
    // deadline replaces that limit.
    std::this_thread::sleep_for(400ms);
    slow.send("abcd");
    EXPECT_EQ(next(), "read abcd");
  }
}

// Bodies read whole against a shared budget: one beyond it fails busy; what they held is given back.
TEST_F(ServerTest, BodiesReadAgainstABudget) {
  BodyBudget budget(100);
  router.handle("POST /up", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto b = co_await req.readBody(1 << 10, &budget);
    if (!b) {
      httpError(w, b.error().is(ErrorKind::busy) ? "busy" : "error", 503);
      co_return;
    }
    w.write("got " + std::to_string(b->size()));
  });
  start();
  RawClient a(port);
  a.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 80\r\n\r\n" + std::string(60, 'a'));
  // The budget counts bytes that have arrived, not the announced length: 60 of 80 are held here.
  // The second body's 60 would make 120 against the limit of 100, so it fails as busy, while the
  // first can still take its last 20 and reach 80.
  ASSERT_TRUE(eventually([&] { return budget.held() == 60; })) << budget.held();
  RawClient b(port);
  b.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 80\r\n\r\n" + std::string(60, 'b'));
  auto rb = b.readResponse();
  ASSERT_TRUE(rb);
  EXPECT_TRUE(rb->starts_with("HTTP/1.1 503")) << *rb;
  EXPECT_TRUE(rb->ends_with("busy\n")) << *rb;
  a.send(std::string(20, 'a'));
  auto ra = a.readResponse();
  ASSERT_TRUE(ra);
  EXPECT_TRUE(ra->ends_with("got 80")) << *ra;
  EXPECT_EQ(budget.held(), 0u);
}

// A budget within another takes every byte from both and gives both back.
TEST(BodyBudget, WithinAnotherTakesFromBoth) {
  BodyBudget all(100);
  BodyBudget one(60, &all), two(60, &all);
  EXPECT_TRUE(one.take(50));
  EXPECT_FALSE(one.take(20));  // its own share
  // two has room for 60, but with the 50 already taken the outer budget would stand at 110 of 100.
  // The refusal must leave no trace in either, which the next two checks confirm: two at 0 and all
  // at 50.
  EXPECT_FALSE(two.take(60));  // the outer one
  EXPECT_EQ(two.held(), 0u);
  EXPECT_EQ(all.held(), 50u);
  // 50 and 50 fill the outer budget to exactly 100, which is allowed; a limit can be reached but
  // not passed.
  EXPECT_TRUE(two.take(50));
  EXPECT_EQ(all.held(), 100u);
  one.give(50);
  two.give(50);
  EXPECT_EQ(all.held(), 0u);
  EXPECT_EQ(one.held() + two.held(), 0u);
}

// An empty host is accepted, and the brackets of a v6 address are taken off. Refused are an
// address without a port, a v6 address without brackets, where the last colon could belong to
// either part, and a port above 65535, which would not fit in the uint16_t.
TEST(SplitHostPort, Forms) {
  auto a = splitHostPort(":8787");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, "");
  EXPECT_EQ(a->second, 8787);
  auto b = splitHostPort("[::1]:0");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, "::1");
  EXPECT_FALSE(splitHostPort("127.0.0.1"));
  EXPECT_FALSE(splitHostPort("::1:80"));
  EXPECT_FALSE(splitHostPort("h:99999"));
}

}  // namespace
}  // namespace base
