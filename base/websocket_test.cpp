#include "base/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bounded_queue.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/net_test_util.h"
#include "base/testing.h"
#include "base/router.h"
#include "base/scoped_env.h"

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
    router.handle("GET /strict", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      WebSocketOptions o;
      o.sameOrigin = true;
      auto ws = co_await acceptWebSocket(req, w, o);
      if (!ws) co_return;
      auto m = co_await (*ws)->read();
      if (m) co_await (*ws)->write(m->data, m->binary);
    });
    router.handle("GET /deny", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      httpError(w, "no", 401);
      co_return;
    });
    // Upgrades and then never reads, so the client's writes back up.
    router.handle("GET /stall", [this](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
      WebSocketOptions o;
      auto ws = co_await acceptWebSocket(req, w, o);
      if (!ws) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, 5s);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)this;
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
  ASSERT_TRUE((*ws)->writeBlocking("hello", false, testing::kHang));
  auto m = (*ws)->readBlocking(testing::kHang);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "hello");
  EXPECT_FALSE(m->binary);
  ASSERT_TRUE((*ws)->writeBlocking(std::string("\0\1\2", 3), true, testing::kHang));
  auto b = (*ws)->readBlocking(testing::kHang);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data, std::string("\0\1\2", 3));
  EXPECT_TRUE(b->binary);
  ASSERT_TRUE((*ws)->pingBlocking("tick", testing::kHang));
  // The pong is seen while a read is under way.
  ASSERT_TRUE((*ws)->writeBlocking("after ping", false, testing::kHang));
  auto a = (*ws)->readBlocking(testing::kHang);
  ASSERT_TRUE(a);
  auto pf = pong.get_future();
  ASSERT_EQ(pf.wait_for(testing::kHang), std::future_status::ready);
  EXPECT_EQ(pf.get(), "tick");
  // The server closes with a code of its own.
  ASSERT_TRUE((*ws)->writeBlocking("close please", false, testing::kHang));
  auto end = (*ws)->readBlocking(testing::kHang);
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
  ASSERT_TRUE((*ws)->writeBlocking(std::string(64, 'a'), false, testing::kHang));
  ASSERT_TRUE((*ws)->readBlocking(testing::kHang));
  ASSERT_TRUE((*ws)->writeBlocking(std::string(65, 'a'), false, testing::kHang));
  auto r = (*ws)->readBlocking(testing::kHang);
  ASSERT_FALSE(r);
  EXPECT_EQ((*ws)->closeCode(), kWsCloseTooBig);
  auto f = serverEnd.get_future();
  ASSERT_EQ(f.wait_for(testing::kHang), std::future_status::ready);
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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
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
  ASSERT_TRUE((*ws)->writeBlocking("secure", false, testing::kHang));
  auto m = (*ws)->readBlocking(testing::kHang);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "secure");
  EXPECT_TRUE((*ws)->closeBlocking(kWsCloseNormal, "", testing::kHang));
}

TEST_F(WebSocketTest, OriginRuleAndRefusedHandshakeStatus) {
  start();
  std::string strict = "ws://127.0.0.1:" + std::to_string(server->port()) + "/strict";
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {{nullptr, true}, {"http://127.0.0.1:PORT", true}, {"https://evil.example", false}, {"null", false}};
  for (const auto& c : cases) {
    WebSocketOptions o;
    o.handshakeStatus = std::make_shared<int>(-1);
    if (c.origin) {
      std::string origin = c.origin;
      if (auto k = origin.find("PORT"); k != std::string::npos) origin.replace(k, 4, std::to_string(server->port()));
      o.headers.set("Origin", origin);
    }
    auto ws = dialWebSocketBlocking(strict, o);
    EXPECT_EQ(ws.has_value(), c.ok) << (c.origin ? c.origin : "none");
    EXPECT_EQ(*o.handshakeStatus, c.ok ? 101 : 403) << (c.origin ? c.origin : "none");
    if (!ws) {
      EXPECT_NE(ws.error().text().find("403"), std::string::npos);
      continue;
    }
    ASSERT_TRUE((*ws)->writeBlocking("x", false, testing::kHang));
    EXPECT_EQ((*ws)->readBlocking(testing::kHang).value_or(WsMessage{}).data, "x");
  }
  WebSocketOptions o;
  o.handshakeStatus = std::make_shared<int>(-1);
  EXPECT_FALSE(dialWebSocketBlocking("ws://127.0.0.1:" + std::to_string(server->port()) + "/deny", o));
  EXPECT_EQ(*o.handshakeStatus, 401);
  EXPECT_FALSE(dialWebSocketBlocking("ws://127.0.0.1:1/none", o));
  EXPECT_EQ(*o.handshakeStatus, 0);
}

TEST_F(WebSocketTest, WriteDeadlineDropsAStalledPeer) {
  start();
  // Dialled on the context the writes run on: the test's context outlives their last step.
  auto dialed = asio::co_spawn(io.context(0), dialWebSocket("ws://127.0.0.1:" + std::to_string(server->port()) + "/stall"),
                               asio::use_future);
  ASSERT_EQ(dialed.wait_for(60s), std::future_status::ready);
  auto ws = dialed.get();
  ASSERT_TRUE(ws) << ws.error().text();
  WebSocket* sock = ws->get();
  auto writes = [sock]() -> asio::awaitable<Result<void>> {
    std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 256; ++i) {
      auto r = co_await sock->write(chunk, true, 150ms);
      if (!r) co_return r;
    }
    co_return Result<void>{};
  };
  auto f = asio::co_spawn(io.context(0), writes(), asio::use_future);
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::timeout)) << r.error().text();
}

// A CONNECT proxy for one connection that sends every tunnel to 127.0.0.1.
class ConnectProxy {
 public:
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port = 0;
  std::string asked;  // the CONNECT head, once the thread is joined or the tunnel is up

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    asked = head;
    auto colon = head.find(':', 8);
    int target = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(head.c_str() + colon + 1)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{c, POLLIN, 0}, {target, POLLIN, 0}};
    char buf[65536];
    for (bool open = true; open && ::poll(fds, 2, 3000) > 0;) {
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
    }
    ::close(target);
    ::close(c);
  }
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(WebSocketTest, DialsThroughTheEnvironmentsProxy) {
  start();
  {
    testing::ScopedEnv a("HTTP_PROXY", "http://proxy.test:3128"), b("http_proxy", nullptr),
        c("HTTPS_PROXY", nullptr), d("https_proxy", "proxy.test:3129"), e("NO_PROXY", "skip.test,.inner.test");
    EXPECT_EQ(webSocketProxyFor("ws://voice.test/x"), "http://proxy.test:3128");
    EXPECT_EQ(webSocketProxyFor("wss://voice.test/x"), "proxy.test:3129");
    EXPECT_EQ(webSocketProxyFor("ws://127.0.0.1:9/x"), "");
    EXPECT_EQ(webSocketProxyFor("ws://localhost:9/x"), "");
    EXPECT_EQ(webSocketProxyFor("ws://skip.test/x"), "");
    EXPECT_EQ(webSocketProxyFor("ws://a.inner.test/x"), "");
    EXPECT_EQ(webSocketProxyFor("ws://inner.test.other/x"), "http://proxy.test:3128");
  }
  ConnectProxy proxy;
  std::string target = "ws://voice.test:" + std::to_string(server->port()) + "/ws";
  testing::ScopedEnv a("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str()), b("NO_PROXY", nullptr),
      c("no_proxy", nullptr);
  WebSocketOptions o;
  o.envProxy = true;
  auto ws = dialWebSocketBlocking(target, o);
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->writeBlocking("via proxy", false, testing::kHang));
  EXPECT_EQ((*ws)->readBlocking(testing::kHang).value_or(WsMessage{}).data, "via proxy");
  EXPECT_EQ(proxy.asked.substr(0, proxy.asked.find('\r')), "CONNECT voice.test:" + std::to_string(server->port()) + " HTTP/1.1");
  // Without envProxy the name is resolved directly, and does not exist (a .test name has no
  // address in this test program, see http_client_test.cpp).
  EXPECT_FALSE(dialWebSocketBlocking(target));
}

}  // namespace
}  // namespace base
