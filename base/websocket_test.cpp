#include "base/websocket.h"

#include <gtest/gtest.h>

#include <future>

#include "base/bounded_queue.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/net_test_util.h"
#include "base/router.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class WebSocketTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<TlsContext> tls = nullptr) {
    router.handle("GET /ws", [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      WebSocketOptions o;
      o.subprotocols = {"tamrel.v1", "tamrel.v2"};
      o.readLimit = 64;
      auto ws = co_await acceptWebSocket(req, w, o);
      if (!ws) co_return;
      for (;;) {
        auto m = co_await (*ws)->read();
        if (!m) {
          serverEnd.set_value(m.error());
          co_return;
        }
        if (m->data == "close please") {
          co_await (*ws)->close(4001, "bye");
          continue;
        }
        if (!co_await (*ws)->write(m->data, m->binary)) co_return;
      }
    });
    ServerOptions so;
    so.tls = tls;
    server = std::make_unique<HttpServer>(io, router.handler(), so);
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server->port()) + "/ws";
  }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    io.stop();
  }

  Router router;
  std::promise<Error> serverEnd;
  IoThreads io{2};
  std::unique_ptr<HttpServer> server;
  std::string url;
};

TEST_F(WebSocketTest, EchoWithSubprotocolPingAndClose) {
  start();
  WebSocketOptions o;
  o.subprotocols = {"other", "tamrel.v2"};
  auto ws = dialWebSocketBlocking(url, o);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->subprotocol(), "tamrel.v2");
  std::promise<std::string> pong;
  bool ponged = false;
  (*ws)->onControl([&](bool ping, std::string_view payload) {
    if (!ping && !ponged) {
      ponged = true;
      pong.set_value(std::string(payload));
    }
  });
  ASSERT_TRUE((*ws)->writeBlocking("hello", false, 2s));
  auto m = (*ws)->readBlocking(2s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "hello");
  EXPECT_FALSE(m->binary);
  ASSERT_TRUE((*ws)->writeBlocking(std::string("\0\1\2", 3), true, 2s));
  auto b = (*ws)->readBlocking(2s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data, std::string("\0\1\2", 3));
  EXPECT_TRUE(b->binary);
  ASSERT_TRUE((*ws)->pingBlocking("tick", 2s));
  // The pong is seen while a read is under way.
  ASSERT_TRUE((*ws)->writeBlocking("after ping", false, 2s));
  auto a = (*ws)->readBlocking(2s);
  ASSERT_TRUE(a);
  auto pf = pong.get_future();
  ASSERT_EQ(pf.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pf.get(), "tick");
  // The server closes with a code of its own.
  ASSERT_TRUE((*ws)->writeBlocking("close please", false, 2s));
  auto end = (*ws)->readBlocking(2s);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrorKind::closed));
  EXPECT_EQ((*ws)->closeCode(), 4001);
  EXPECT_EQ((*ws)->closeReason(), "bye");
}

TEST_F(WebSocketTest, ServerReadLimitClosesWith1009) {
  start();
  auto ws = dialWebSocketBlocking(url);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->subprotocol(), "");  // none offered
  ASSERT_TRUE((*ws)->writeBlocking(std::string(64, 'a'), false, 2s));
  ASSERT_TRUE((*ws)->readBlocking(2s));
  ASSERT_TRUE((*ws)->writeBlocking(std::string(65, 'a'), false, 2s));
  auto r = (*ws)->readBlocking(2s);
  ASSERT_FALSE(r);
  EXPECT_EQ((*ws)->closeCode(), kWsCloseTooBig);
  auto f = serverEnd.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(f.get().is(ErrorKind::tooLarge));
}

TEST_F(WebSocketTest, ReadTimesOutAndPlainRequestIsRefused) {
  start();
  auto ws = dialWebSocketBlocking(url);
  ASSERT_TRUE(ws);
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*ws)->readBlocking(200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::timeout));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  nettest::RawClient c(server->port());
  c.send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_NE(res->find("HTTP/1.1 400"), std::string::npos);
}

TEST_F(WebSocketTest, OverTls) {
  auto cert = nettest::makeTestCert();
  auto sctx = TlsContext::server(cert.certPem, cert.keyPem);
  ASSERT_TRUE(sctx);
  start(*sctx);
  WebSocketOptions o;
  o.tls = *TlsContext::client(cert.certPem);
  o.subprotocols = {"tamrel.v1"};
  auto ws = dialWebSocketBlocking(url, o);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->subprotocol(), "tamrel.v1");
  ASSERT_TRUE((*ws)->writeBlocking("secure", false, 2s));
  auto m = (*ws)->readBlocking(2s);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "secure");
  EXPECT_TRUE((*ws)->closeBlocking(kWsCloseNormal, "", 2s));
}

}  // namespace
}  // namespace base
