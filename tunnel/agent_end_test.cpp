// The Mac's end of preview tunnels: its policies as tables, its reconnecting loop on a fake
// clock, and whole previews through a real relay and agent end against a small loopback web app.
#include "tunnel/agent_end.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/status.h"
#include "base/bounded_queue.h"
#include "base/gzip.h"
#include "base/net_test_util.h"
#include "base/router.h"
#include "base/scoped_env.h"
#include "relay/routes.h"
#include "tunnel/proxy.h"
#include "tunnel/tunnel_testing.h"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using testing::LiveTunnelRelay;
using testing::eventually;

TEST(TunnelPolicy, PortPolicy) {
  struct row {
    int64_t port;
    const char* allow;  // KELVANE_TUNNEL_ALLOW_PORTS, null for unset
    std::string_view error;  // empty: allowed
  } rows[] = {
      {1023, nullptr, kErrTunnelPortRange},   {1024, nullptr, ""},
      {65535, nullptr, ""},                   {65536, nullptr, kErrTunnelPortRange},
      {0, nullptr, kErrTunnelPortRange},      {9222, nullptr, kErrTunnelPortBlocked},
      {2375, nullptr, kErrTunnelPortBlocked}, {9222, " x, 9222 ,abc ", ""},
      {9229, " x, 9222 ,abc ", kErrTunnelPortBlocked}, {5173, "9222", ""},
  };
  for (const auto& r : rows) {
    ScopedEnv env("KELVANE_TUNNEL_ALLOW_PORTS", r.allow);
    auto got = tunnelPortAllowed(r.port);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << r.port;
    } else {
      ASSERT_FALSE(got) << r.port;
      EXPECT_EQ(got.error().text(), r.error) << r.port;
    }
  }
}

TEST(TunnelPolicy, GateOrder) {
  std::string pause = std::filesystem::temp_directory_path() / ("orvik-pause-" + std::to_string(::getpid()));
  std::ofstream(pause) << "1";
  agent::Agent shared("http://127.0.0.1:1", "tok", {});
  shared.share = "s1";  // under the menu-bar application, but with no sources
  agent::Agent plain("http://127.0.0.1:1", "tok", {});
  agent::Agent disabled("http://127.0.0.1:1", "tok", {});
  disabled.tunnelDisabled = true;
  struct row {
    const char* name;
    const char* pauseFile;
    const char* tunnel;
    const char* onlyBundle;
    const agent::Agent* a;
    std::string_view error;
  } rows[] = {
      {"pause first", pause.c_str(), "0", nullptr, &plain, kErrTunnelPaused},
      {"tunnels off", nullptr, "0", nullptr, &plain, kErrTunnelShareMode},
      {"one bundle", nullptr, nullptr, "com.x", &plain, kErrTunnelShareMode},
      {"no agent", nullptr, nullptr, nullptr, nullptr, ""},
      {"plain agent", nullptr, "1", nullptr, &plain, ""},
      {"disabled", nullptr, nullptr, nullptr, &disabled, kErrTunnelShareMode},
      {"share without sources", nullptr, nullptr, nullptr, &shared, kErrTunnelShareMode},
  };
  for (const auto& r : rows) {
    ScopedEnv p("KELVANE_PRIVACY_PAUSE_FILE", r.pauseFile);
    ScopedEnv t("KELVANE_TUNNEL", r.tunnel);
    ScopedEnv b("KELVANE_ONLY_BUNDLE", r.onlyBundle);
    auto got = tunnelAllowed(r.a);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().text(), r.error) << r.name;
    }
  }
  std::filesystem::remove(pause);
}

TEST(TunnelPolicy, LocalURLAndChecks) {
  struct row {
    int64_t port;
    bool tls;
    std::string path;
    std::string want;  // the URL, or the error text
    bool ok;
  } rows[] = {
      {5173, false, "/a/b?x=1", "http://127.0.0.1:5173/a/b?x=1", true},
      {5173, true, "/", "https://127.0.0.1:5173/", true},
      {5173, false, "//other/x", "http://127.0.0.1:5173//other/x", true},
      {5173, false, "x", std::string(kBadPathText), false},
      {5173, false, "", std::string(kBadPathText), false},
      {5173, false, "/a\r\nb", std::string(kBadPathText), false},
      {5173, false, "/a%zz", std::string(kBadPathText), false},
      {80, false, "/", std::string(kErrTunnelPortRange), false},
      {9222, false, "/", std::string(kErrTunnelPortBlocked), false},
  };
  for (const auto& r : rows) {
    auto got = tunnelLocalURL(r.port, r.tls, r.path);
    ASSERT_EQ(got.has_value(), r.ok) << r.path;
    EXPECT_EQ(got ? *got : got.error().text(), r.want) << r.path;
  }
  EXPECT_EQ(tunnelHostHeader(5173), "127.0.0.1:5173");
  EXPECT_TRUE(tunnelLoopbackControl("127.0.0.2", 5173));
  EXPECT_TRUE(tunnelLoopbackControl("::1", 5173));
  EXPECT_EQ(tunnelLoopbackControl("192.168.1.2", 5173).error().text(), kErrTunnelLoopback);
  EXPECT_EQ(tunnelLoopbackControl("localhost", 5173).error().text(), kErrTunnelLoopback);
  EXPECT_EQ(tunnelLoopbackControl("127.0.0.1", 9222).error().text(), kErrTunnelPortBlocked);
}

TEST(TunnelPolicy, LocalErrorTexts) {
  struct row {
    base::Error e;
    int status;
    std::string message;
  } rows[] = {
      {base::wrap(base::Error(std::string(kErrTunnelLoopback)), "dial"), 403, std::string(kErrTunnelLoopback)},
      {base::Error(std::string(kErrTunnelPaused)), 403, std::string(kErrTunnelPaused)},
      {base::Error("dial tcp 127.0.0.1:5173: Connection refused", base::ErrorKind::closed), 502,
       "Mac 上 localhost:5173 没有服务在监听"},
      {base::Error("i/o timeout", base::ErrorKind::timeout), 504, "Mac 上 localhost:5173 响应超时"},
      {base::Error("timeout awaiting response headers"), 504, "Mac 上 localhost:5173 响应超时"},
      {base::Error("websocket: bad handshake (status 200)"), 502, "Mac 上 localhost:5173 连接失败"},
  };
  for (const auto& r : rows) {
    auto got = tunnelLocalError(5173, r.e);
    EXPECT_EQ(got.status, r.status) << r.e.text();
    EXPECT_EQ(got.message, r.message) << r.e.text();
  }
}

// The waits between attempts against a relay that keeps failing, after a long session, and
// against a relay without tunnels, on a fake clock.
TEST(TunnelLoop, Backoff) {
  base::FakeClock clock;
  struct attempt {
    std::chrono::seconds lasts;
    bool noTunnel;
  };
  std::vector<attempt> script = {{0s, false}, {0s, false}, {0s, false}, {0s, false}, {0s, false},
                                 {0s, false}, {0s, false}, {31s, false}, {0s, false}, {0s, true},
                                 {0s, false}};
  std::vector<std::chrono::milliseconds> waits;
  size_t n = 0;
  LoopHooks h;
  h.now = [&] { return clock.steady(); };
  h.session = [&]() -> base::Result<void> {
    const auto& a = script[n++];
    clock.advance(a.lasts);
    if (a.noTunnel) return base::fail(std::string(kErrRelayNoTunnel));
    return base::fail("closed");
  };
  h.wait = [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    clock.advance(d);
    return n < script.size();
  };
  runTunnelLoop(h);
  std::vector<std::chrono::milliseconds> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 2s, 4s, 300s, 60s};
  EXPECT_EQ(waits, want);
}

// A relay that answers the control socket's handshake with 401 or 404 has no tunnels: the
// next attempt comes 5 minutes later; any other failure keeps the short wait.
TEST(TunnelLoop, RelayWithoutTunnelsRetriedAfterFiveMinutes) {
  std::atomic<int> status{404};
  base::IoThreads io(1);
  base::HttpServer server(io, [&status](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(status.load(), "text/plain", "no");
    co_return;
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  agent::Agent a("http://127.0.0.1:" + std::to_string(server.port()), "token", {});
  struct row {
    int status;
    std::chrono::milliseconds wait;
  } rows[] = {{404, 300s}, {401, 300s}, {500, 2s}};
  for (const auto& r : rows) {
    status = r.status;
    base::FakeClock clock;
    std::vector<std::chrono::milliseconds> waits;
    LoopHooks h;
    h.now = [&] { return clock.steady(); };
    h.session = [&] { return tunnelSession(a, {}); };
    h.wait = [&](std::chrono::milliseconds d) {
      waits.push_back(d);
      clock.advance(d);
      return false;
    };
    runTunnelLoop(h);
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{r.wait}) << r.status;
  }
  server.stop();
  io.stop();
}

TEST(TunnelProxy, BareTicketLocation) {
  EXPECT_EQ(relay::tunnelBareLocation("AbCdEfGhIjKlMnOpQrStUvWxYz012_-9", "x=1"), "AbCdEfGhIjKlMnOpQrStUvWxYz012_-9/?x=1");
  EXPECT_EQ(relay::tunnelBareLocation("abc", ""), "abc/");
  // A segment that would read as a scheme, or climb, stays a relative path below /t/.
  EXPECT_EQ(relay::tunnelBareLocation("javascript:alert(1)", ""), "javascript%3Aalert%281%29/");
  EXPECT_EQ(relay::tunnelBareLocation("evil.com:443", ""), "evil%2Ecom%3A443/");
  EXPECT_EQ(relay::tunnelBareLocation("a/b", ""), "a%2Fb/");
}

// ---- end to end

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"/app.css\"></head>"
    "<body><img src=\"/logo.png\"><script type=\"module\">import x from \"/app.js\";</script></body></html>";

// A small web app on loopback: pages, header echo, redirects, compressed bodies, an event
// stream, a stalled body, an upload echo and a websocket echo with a subprotocol.
class Fixture {
 public:
  explicit Fixture(std::string_view listen = "127.0.0.1:0") {
    r.handle("GET /{$}", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.header().set("ETag", "\"v1\"");
      w.header().set("Set-Cookie", "a=b");
      w.reply(200, "text/html; charset=utf-8", kPage);
      co_return;
    });
    r.handle("GET /peer", [](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.reply(200, "text/plain", req.remoteAddr());
      co_return;
    });
    r.handle("/headers", [](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      std::string out = req.method();
      for (auto name : {"Host", "Cookie", "Origin", "Authorization", "Accept-Encoding", "X-App", "Referer"})
        out += std::string("\n") + name + "=" + std::string(req.header(name));
      w.reply(200, "text/plain", out);
      co_return;
    });
    r.handle("GET /a/go", [this](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      (void)req;
      w.header().set("Location", "http://localhost:" + std::to_string(port()) + "/login?x=1");
      w.writeHeader(302);
      co_return;
    });
    r.handle("GET /go", [this](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      std::string to(req.query("to").value_or(""));
      if (to == "self") to = "http://localhost:" + std::to_string(port()) + "/login?x=1";
      w.header().set("Location", to);
      w.writeHeader(302);
      co_return;
    });
    r.handle("GET /gz", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.header().set("Content-Encoding", "gzip");
      w.reply(200, "text/html", base::gzip(kPage));
      co_return;
    });
    r.handle("GET /br", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.header().set("Content-Encoding", "br");
      w.reply(200, "text/html", "not really brotli <img src=\"/x.png\">");
      co_return;
    });
    r.handle("GET /big", [](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      size_t n = std::stoul(req.query("n").value_or("1"));
      w.header().set("Content-Type", req.query("type").value_or("application/octet-stream"));
      std::string piece(65536, 'a');
      piece.replace(0, 12, "<img src=/x>");
      for (size_t sent = 0; sent < n; sent += piece.size()) {
        auto f = co_await w.flushWith(std::string_view(piece).substr(0, std::min(piece.size(), n - sent)));
        if (!f) co_return;
      }
    });
    r.handle("GET /sse", [this](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.header().set("Content-Type", "text/event-stream");
      auto head = co_await w.flush();
      if (!head) co_return;
      for (int i = 1; i <= 3; ++i) {
        auto go = co_await events.pop();
        if (!go) co_return;
        auto f = co_await w.flushWith("data: " + std::to_string(i) + "\n\n");
        if (!f) co_return;
      }
    });
    r.handle("GET /stall", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.header().set("Content-Type", "text/plain");
      auto f = co_await w.flushWith("first");
      if (!f) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, 20s);
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    });
    // Of a declared length, small or not, cut short.
    for (std::string_view size : {"100", "4000000"}) {
      r.handle("GET /stall-" + std::string(size), [size](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
        w.header().set("Content-Type", "text/plain");
        w.header().set("Content-Length", size);
        auto f = co_await w.flushWith("first");
        if (!f) co_return;
        asio::steady_timer t(co_await asio::this_coro::executor, 20s);
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      });
    }
    r.handle("GET /drip", [this](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      // However it ends: a failed write, or cancelled once its client has gone.
      struct gone {
        std::atomic<bool>& flag;
        ~gone() { flag = true; }
      } marking{dripGone};
      w.header().set("Content-Type", "text/plain");
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (;;) {
        auto f = co_await w.flushWith("tick\n");
        if (!f) co_return;
        t.expires_after(20ms);
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    });
    r.handle("GET /hang", [](base::Request&, base::ResponseWriter&) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 4s);
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    });
    r.handle("POST /early", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.reply(413, "text/plain", "too big for me");
      co_return;
    });
    r.handle("POST /upload", [this](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      uploads.tryPush("began");
      auto b = co_await req.readBody(size_t{32} << 20);
      uploads.tryPush(b ? "whole " + std::to_string(b->size()) : "broken");
      w.reply(200, "text/plain", b ? std::to_string(b->size()) + " " + std::to_string(req.contentLength()) : "fail");
    });
    r.handle("GET /valid/{file}", [this](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      // Files with validators, answered 304 when the browser's match; what came is noted.
      std::string file(req.pathValue("file"));
      {
        std::lock_guard lk(validMu);
        ifNoneMatch = std::string(req.header("If-None-Match"));
        acceptEncoding = std::string(req.header("Accept-Encoding"));
      }
      struct kind {
        const char *type, *tag;
        std::string body;
      } k;
      if (file == "app.js") k = {"text/javascript", "\"v7\"", "import a from '/a.js';\n" + std::string(2000, ' ') + "a();\n"};
      else if (file == "weak.css") k = {"text/css", "W/\"c2\"", "a{background:url(/bg.png)}"};
      else if (file == "pic.png") k = {"image/png", "\"p1\"", "not really a png"};
      else if (file == "secret.json") k = {"application/json", "\"s1\"", "{\"secret\":1}"};
      else if (file == "plain.json") k = {"application/json", "\"j1\"", std::string(5000, 'j')};
      else k = {"application/json", "\"z1\"", std::string(4000, 'z')};
      w.header().set("ETag", k.tag);
      w.header().set("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
      if (file == "secret.json") w.header().set("Cache-Control", "no-store");
      if (req.header("If-None-Match") == k.tag) {
        w.writeHeader(304);
        co_return;
      }
      std::string body = k.body;
      if (file == "zipped.json" && req.header("Accept-Encoding") == "gzip") {
        body = base::gzip(body);
        w.header().set("Content-Encoding", "gzip");
      }
      w.reply(200, k.type, body);
    });
    r.handle("POST /count", [](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      // Reads the body piece by piece: its length and the sum of its bytes.
      size_t n = 0, sum = 0;
      for (;;) {
        auto piece = co_await req.body().readSome(size_t{1} << 20);
        if (!piece) break;
        n += piece->size();
        for (unsigned char c : *piece) sum += c;
      }
      w.reply(req.body().finished() ? 200 : 400, "text/plain", std::to_string(n) + " " + std::to_string(sum));
    });
    r.handle("GET /ws", [](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      base::WebSocketOptions o;
      o.subprotocols = {"chat"};
      o.readLimit = size_t{8} << 20;
      auto ws = co_await base::acceptWebSocket(req, w, o);
      if (!ws) co_return;
      for (;;) {
        auto m = co_await (*ws)->read();
        if (!m) co_return;
        auto wr = co_await (*ws)->write("echo:" + m->data.substr(0, 64) + ":" + std::to_string(m->data.size()), m->binary);
        if (!wr) co_return;
      }
    });
    server = std::make_unique<base::HttpServer>(io, r.handler());
    ok = server->listen(listen).has_value();
  }
  ~Fixture() {
    events.close();
    server->stop();
    io.stop();
  }
  int port() const { return server->port(); }

  base::BoundedQueue<char> events{16};
  // What the upload echo saw: "began", then "whole <bytes>" or "broken".
  struct {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> seen;
    void tryPush(std::string s) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
      cv.notify_all();
    }
    std::optional<std::string> next(std::chrono::milliseconds bound) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, bound, [&] { return !seen.empty(); })) return std::nullopt;
      std::string s = std::move(seen.front());
      seen.pop_front();
      return s;
    }
  } uploads;
  std::atomic<bool> dripGone{false};  // the endless stream's reader went away
  std::mutex validMu;                 // guards what /valid/ saw last
  std::string ifNoneMatch, acceptEncoding;
  std::pair<std::string, std::string> validSeen() {
    std::lock_guard lk(validMu);
    return {ifNoneMatch, acceptEncoding};
  }
  base::Router r;
  base::IoThreads io{1};
  std::unique_ptr<base::HttpServer> server;
  bool ok = false;
};

// The agent end of bob's mac, reconnecting at once.
class LiveAgent {
 public:
  LiveAgent(const LiveTunnelRelay& relay, AgentWaits waits = {})
      : a(relay.url(""), relay.mac, {}), th([this, waits](std::stop_token st) {
          while (!st.stop_requested()) {
            (void)tunnelSession(a, st, waits);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  agent::Agent a;
  std::jthread th;
};

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.ok);
    ASSERT_TRUE(app.ok);
    ASSERT_TRUE(eventually([&] { return relay.store->agentFor("bob", "mac") != nullptr; }));
  }
  std::string mint(int port, std::string extra = {}) {
    auto got = relay.mint("{\"device\":\"mac\",\"port\":" + std::to_string(port) + extra + "}");
    EXPECT_EQ(got.status, 200) << got.body;
    auto v = base::json::parse(got.body);
    if (!v || !v->is_object()) return {};
    auto t = base::json::getString(v->as_object(), "ticket");
    return t ? *t : std::string();
  }
  base::ClientResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string method = "GET", std::string body = {}) {
    base::ClientRequest q;
    q.method = std::move(method);
    q.url = relay.url(path);
    for (auto& [k, v] : headers) q.headers.set(k, v);
    q.body = std::move(body);
    base::ClientOptions o;
    o.timeout = 20s;
    o.passRedirects = true;
    auto got = base::Client(o).fetchBlocking(std::move(q));
    if (!got) ADD_FAILURE() << path << ": " << got.error().text();
    return got ? *got : base::ClientResponse{};
  }

  static Waits relayWaits() {
    Waits w;
    w.proxy.answer = 3s;
    w.proxy.slot = 2s;
    return w;
  }
  LiveTunnelRelay relay{relayWaits()};
  Fixture app;
  LiveAgent agentEnd{relay, agentWaits()};
  static AgentWaits agentWaits() {
    AgentWaits w;
    w.localIdle = 1s;
    return w;
  }
};

void expectSandboxed(const base::ClientResponse& r, const std::string& what) {
  EXPECT_EQ(r.headers.get("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads; frame-ancestors 'none'")
      << what;
}

TEST_F(TunnelEndToEnd, PageRewrittenWithFilteredHeaders) {
  std::string t = mint(app.port());
  auto page = get("/t/" + t + "/");
  ASSERT_EQ(page.status, 200) << page.body;
  expectSandboxed(page, "page");
  EXPECT_FALSE(page.headers.has("Set-Cookie"));
  EXPECT_FALSE(page.headers.has("ETag"));
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("href=\"./app.css\""), std::string::npos) << page.body;
  EXPECT_EQ(page.headers.get("Content-Length"), std::to_string(page.body.size()));

  // The page starts with the cookie the app set, kept for it by the relay.
  EXPECT_NE(page.body.find("var ST={\"c\":\"a=b\",\"l\":{}};"), std::string::npos);

  // The browser's Cookie and Authorization never reach the app; the app's own cookie and the
  // Authorization its script set do.
  auto h = get("/t/" + t + "/headers?q=1",
               {{"Cookie", "session=1"}, {"Origin", "http://evil"}, {"Authorization", "Bearer x"}, {"X-App", "yes"},
                {"Referer", "http://relay/"}});
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.body, "GET\nHost=127.0.0.1:" + std::to_string(app.port()) +
                        "\nCookie=a=b\nOrigin=\nAuthorization=\nAccept-Encoding=identity\nX-App=yes\nReferer=");
  auto own = get("/t/" + t + "/headers", {{"Authorization", "Bearer relay"}, {"X-Tunnel-Authorization", "Bearer app"}});
  EXPECT_NE(own.body.find("\nAuthorization=Bearer app\n"), std::string::npos) << own.body;
  // Another ticket of the same app has cookies of its own.
  std::string other = mint(app.port(), ",\"host\":\"127.0.0.1\"");
  ASSERT_NE(other, t);
  EXPECT_NE(get("/t/" + other + "/headers").body.find("\nCookie=\n"), std::string::npos);
}

// What a page's scripts change of the app's state goes to the relay: local storage entries
// and cookies, which later pages and requests of the same ticket start with.
TEST_F(TunnelEndToEnd, PageStateKeptPerTicket) {
  std::string t = mint(app.port());
  auto post = [&](const std::string& ticket, const std::string& body) {
    return get("/api/tunnel/page/" + ticket, {{"Content-Type", "text/plain"}}, "POST", body);
  };
  auto saved = post(t, R"({"path":"/a/page","set":{"token":"jwt-1","x":"1"},"cookies":["seen=1; path=/","sid=forged; httponly"]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"cookie\":\"seen=1\"}\n");
  expectSandboxed(saved, "page state");
  EXPECT_EQ(post(t, R"({"del":["x"]})").status, 200);
  auto page = get("/t/" + t + "/");
  EXPECT_NE(page.body.find("var ST={\"c\":\"seen=1; a=b\",\"l\":{\"token\":\"jwt-1\"}};"), std::string::npos);
  EXPECT_NE(get("/t/" + t + "/headers").body.find("\nCookie=seen=1; a=b\n"), std::string::npos);
  // A deletion from the script, and storage past its size is refused whole.
  EXPECT_EQ(post(t, R"({"cookies":["seen=; max-age=0"]})").body, "{\"cookie\":\"a=b\"}\n");
  auto full = post(t, "{\"set\":{\"big\":\"" + std::string(kStorageMaxBytes, 'x') + "\"}}");
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(relay.store->lookup(t)->page->storage().size(), 1u);
  // Not a ticket, a gone one, not JSON.
  EXPECT_EQ(post("short", "{}").status, 404);
  EXPECT_EQ(post(std::string(32, 'Z'), "{}").status, 404);
  EXPECT_EQ(post(t, "not json").status, 400);
  EXPECT_EQ(post(t, R"({"set":{"a":1}})").status, 400);
}

// Answers may be kept and checked again: the app's validators and encoding go through for what
// the tunnel passes as it is; a rewritten script is checked by the app's validator marked as
// the rewriting's, and goes to the browser compressed.
TEST_F(TunnelEndToEnd, ValidatorsAndCompression) {
  std::string t = mint(app.port());
  const std::pair<std::string, std::string> gz{"Accept-Encoding", "gzip, deflate, br"};
  auto js = get("/t/" + t + "/valid/app.js", {gz});
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(app.validSeen().second, "gzip");
  EXPECT_EQ(js.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(js.headers.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(js.headers.get("ETag"), "W/\"v7~kv1s\"");
  EXPECT_FALSE(js.headers.has("Last-Modified"));
  EXPECT_EQ(js.headers.get("Cache-Control"), "private, no-cache");
  EXPECT_EQ(js.headers.get("Content-Length"), std::to_string(js.body.size()));
  auto plain = base::gunzip(js.body, 1 << 20);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with("import a from '../a.js';")) << *plain;
  // Checked again: the app sees its own tag, the browser gets 304 and the marked one.
  auto again = get("/t/" + t + "/valid/app.js", {gz, {"If-None-Match", "W/\"v7~kv1s\""}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(app.validSeen().first, "\"v7\"");
  EXPECT_EQ(again.headers.get("ETag"), "W/\"v7~kv1s\"");
  // A weak tag stays weak; a tag of another generation of the rewriting reaches the app as it is.
  auto css = get("/t/" + t + "/valid/weak.css");
  EXPECT_EQ(css.headers.get("ETag"), "W/\"c2~kv1w\"");
  EXPECT_FALSE(css.headers.has("Content-Encoding")) << "the browser took no gzip";
  EXPECT_EQ(get("/t/" + t + "/valid/weak.css", {{"If-None-Match", "W/\"c2~kv1w\""}}).status, 304);
  EXPECT_EQ(app.validSeen().first, "W/\"c2\"");
  EXPECT_EQ(get("/t/" + t + "/valid/weak.css", {{"If-None-Match", "W/\"c2~kv0w\", \"x\""}}).status, 200);
  EXPECT_EQ(app.validSeen().first, "W/\"c2~kv0w\", \"x\"");

  // What is passed as it is keeps the app's validators, its 304 and its gzip.
  auto pic = get("/t/" + t + "/valid/pic.png", {gz});
  EXPECT_EQ(pic.headers.get("ETag"), "\"p1\"");
  EXPECT_EQ(pic.headers.get("Last-Modified"), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(pic.headers.get("Cache-Control"), "private, no-cache");
  EXPECT_EQ(get("/t/" + t + "/valid/pic.png", {{"If-None-Match", "\"p1\""}}).status, 304);
  auto zipped = get("/t/" + t + "/valid/zipped.json", {gz});
  EXPECT_EQ(zipped.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(base::gunzip(zipped.body, 1 << 20).value_or(""), std::string(4000, 'z'));
  // Text the app sent as it is is compressed toward a browser that takes gzip, its validator
  // weak; not for one that does not.
  auto json = get("/t/" + t + "/valid/plain.json", {gz});
  EXPECT_EQ(json.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(json.headers.get("ETag"), "W/\"j1\"");
  EXPECT_FALSE(json.headers.has("Content-Length"));
  EXPECT_EQ(base::gunzip(json.body, 1 << 20).value_or(""), std::string(5000, 'j'));
  EXPECT_LT(json.body.size(), 500u);
  auto unzipped = get("/t/" + t + "/valid/plain.json");
  EXPECT_FALSE(unzipped.headers.has("Content-Encoding"));
  EXPECT_EQ(unzipped.body, std::string(5000, 'j'));
  // The app's no-store is kept; a page, which carries the app's state, is never kept.
  EXPECT_EQ(get("/t/" + t + "/valid/secret.json").headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(get("/t/" + t + "/", {gz}).headers.get("Cache-Control"), "no-store");
}

TEST_F(TunnelEndToEnd, LocalConnectionKeptBetweenRequests) {
  std::string t = mint(app.port());
  // A connection goes back to the pool only after its answer is through, so the next request
  // may open a second one; from then on either may be reused.
  std::set<std::string> peers;
  for (int i = 0; i < 20; ++i) {
    auto r = get("/t/" + t + "/peer");
    ASSERT_EQ(r.status, 200) << r.body;
    if (!peers.insert(r.body).second) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "every request had a new local connection";
}

TEST_F(TunnelEndToEnd, RedirectsAndEncodings) {
  std::string t = mint(app.port());
  struct row {
    std::string path, location;
  } rows[] = {
      {"/a/go?to=self", "../login?x=1"},
      {"/go?to=/login", "login"},
      {"/go?to=https://example.com/x", "https://example.com/x"},
  };
  for (const auto& r : rows) {
    auto got = get("/t/" + t + r.path);
    EXPECT_EQ(got.status, 302) << r.path;
    EXPECT_EQ(got.headers.get("Location"), r.location) << r.path;
  }
  auto gz = get("/t/" + t + "/gz");
  ASSERT_EQ(gz.status, 200);
  EXPECT_FALSE(gz.headers.has("Content-Encoding"));
  EXPECT_NE(gz.body.find("<img src=\"./logo.png\">"), std::string::npos) << gz.body;
  auto br = get("/t/" + t + "/br");
  EXPECT_EQ(br.headers.get("Content-Encoding"), "br");
  EXPECT_EQ(br.body, "not really brotli <img src=\"/x.png\">");
  // Over 4 MiB of HTML goes out as it came, streamed.
  size_t big = (size_t{5} << 20) + 3;
  auto large = get("/t/" + t + "/big?type=text/html&n=" + std::to_string(big));
  ASSERT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), big);
  EXPECT_FALSE(large.headers.has("Content-Length"));
  EXPECT_TRUE(large.body.starts_with("<img src=/x>"));
}

// A browser body that breaks off mid-chunk reaches the local app broken, never as a whole
// (shorter) body.
TEST_F(TunnelEndToEnd, BrokenBrowserBodyNeverReachesTheAppWhole) {
  std::string t = mint(app.port());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    {
      base::nettest::RawClient browser(static_cast<uint16_t>(relay.server->port()));
      ASSERT_TRUE(browser.connected());
      std::string chunk(size_t{100} << 10, 'b');
      ASSERT_TRUE(browser.send("POST /t/" + t + "/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               "19000\r\n" + chunk + "\r\n10000\r\nonly a little"));
      auto began = app.uploads.next(base::testing::kHang);
      ASSERT_EQ(began.value_or(""), "began");
    }  // gone in the middle of the second chunk
    auto seen = app.uploads.next(base::testing::kHang);
    EXPECT_EQ(seen.value_or("(nothing)"), "broken");
  }
}

// A local app that answers before it reads the body (and then closes): its answer reaches
// the browser, whether the body fitted in the socket buffers or not.
TEST_F(TunnelEndToEnd, EarlyLocalAnswerReachesTheBrowser) {
  std::string t = mint(app.port());
  for (size_t n : {size_t{64} << 10, size_t{200} << 10, size_t{3} << 20}) {
    SCOPED_TRACE(n);
    auto up = get("/t/" + t + "/early", {}, "POST", std::string(n, 'u'));
    EXPECT_EQ(up.status, 413);
    EXPECT_EQ(up.body, "too big for me");
  }
}

TEST_F(TunnelEndToEnd, UploadsAndEventStream) {
  std::string t = mint(app.port());
  std::string body((size_t{3} << 20) + 5, 'u');
  auto up = get("/t/" + t + "/upload", {}, "POST", body);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, std::to_string(body.size()) + " " + std::to_string(body.size()));

  // Each event reaches the browser on its own (the answer's head goes with the first).
  base::ClientRequest q;
  q.url = relay.url("/t/" + t + "/sse");
  app.events.tryPush(1);
  auto s = base::Client().openBlocking(q);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ((*s)->status(), 200);
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) app.events.tryPush(1);
    auto line = (*s)->readLineBlocking(64, base::testing::kHang);
    ASSERT_TRUE(line) << i << ": " << line.error().text();
    EXPECT_EQ(*line, "data: " + std::to_string(i) + "\n");
    (void)(*s)->readLineBlocking(64, base::testing::kHang);
  }
}

// Bodies beyond what one piece holds stream through whatever their size, either way: an
// upload that takes longer to come than the relay waits for an answer still gets the app's,
// and a download is not cut.
// A phone that stops reading a download for 12 s (longer than a frame's write may wait, far
// short of the relay's own 75 s for the browser) still gets it whole: the agent's answer waits
// for the relay as long.
TEST_F(TunnelEndToEnd, ADownloadWhoseReaderStopsAWhileArrivesWhole) {
  std::string t = mint(app.port());
  base::ClientRequest q;
  const size_t n = size_t{80} << 20;
  q.url = relay.url("/t/" + t + "/big?n=" + std::to_string(n));
  auto s = base::Client().openBlocking(q);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ((*s)->status(), 200);
  size_t got = 0;
  bool paused = false;
  for (;;) {
    auto p = (*s)->readSomeBlocking(20s);
    if (!p) break;
    got += p->size();
    if (!paused && got > (size_t{4} << 20)) {
      paused = true;
      std::this_thread::sleep_for(12s);
    }
  }
  EXPECT_TRUE((*s)->finished());
  EXPECT_EQ(got, n);
}

TEST_F(TunnelEndToEnd, BigBodiesStreamThrough) {
  std::string t = mint(app.port());
  const std::string piece(size_t{1} << 20, 'z');
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "chunked");
    base::ClientRequest q;
    q.method = "POST";
    q.url = relay.url("/t/" + t + "/count");
    const size_t pieces = 40;
    if (declared) q.length = static_cast<int64_t>(pieces * piece.size());
    auto up = base::Client().uploadBlocking(q);
    ASSERT_TRUE(up) << up.error().text();
    for (size_t i = 0; i < pieces; ++i) ASSERT_TRUE((*up)->writeBlocking(piece, 10s)) << i;
    ASSERT_TRUE((*up)->finishBlocking(10s));
    auto answer = (*up)->responseBlocking(20s);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, std::to_string(pieces * piece.size()) + " " + std::to_string(pieces * piece.size() * 'z'));
  }
  // Slower than the relay's answer wait (3 s here): the wait counts from the body's last piece.
  {
    base::ClientRequest q;
    q.method = "POST";
    q.url = relay.url("/t/" + t + "/count");
    auto up = base::Client().uploadBlocking(q);
    ASSERT_TRUE(up) << up.error().text();
    const auto began = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (std::chrono::steady_clock::now() - began < 5s) {
      ASSERT_TRUE((*up)->writeBlocking("slow", 10s));
      sent += 4;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE((*up)->finishBlocking(10s));
    auto answer = (*up)->responseBlocking(20s);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_TRUE(answer->body.starts_with(std::to_string(sent) + " ")) << answer->body;
  }
  // 40 MiB down, read as it comes.
  base::ClientRequest q;
  const size_t n = size_t{40} << 20;
  q.url = relay.url("/t/" + t + "/big?n=" + std::to_string(n));
  auto s = base::Client().openBlocking(q);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ((*s)->status(), 200);
  size_t got = 0;
  for (;;) {
    auto p = (*s)->readSomeBlocking(10s);
    if (!p) break;
    got += p->size();
  }
  EXPECT_TRUE((*s)->finished());
  EXPECT_EQ(got, n);
}

// A socket bound to the loopback port of the family, not listening: a connect to it is refused.
int holdPort(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(TunnelEndToEnd, FailuresAsPages) {
  std::string t = mint(app.port());
  // Nothing listens on a port that did during the mint.
  Fixture gone;
  ASSERT_TRUE(gone.ok);
  std::string goneTicket = mint(gone.port());
  int gonePort = gone.port();
  gone.server->stop();
  // The server closes its listener on its own thread; then the port is held bound without
  // listening, so no other test's server takes it meanwhile.
  int hold4 = -1;
  for (int i = 0; i < 500 && hold4 < 0; ++i) {
    hold4 = holdPort(AF_INET, gonePort);
    if (hold4 < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(hold4, 0) << "the stopped server still listens";
  int hold6 = holdPort(AF_INET6, gonePort);
  struct row {
    std::string path, method;
    int status;
    std::string body;
  } rows[] = {
      {"/t/" + goneTicket + "/", "GET", 502, "Kelvane 预览：Mac 上 localhost:" + std::to_string(gonePort) + " 没有服务在监听\n"},
      {"/t/" + t.substr(1) + "/", "GET", 404, "Kelvane 预览：预览链接无效\n"},
      {"/t/" + std::string(32, 'Z') + "/", "GET", 404, "Kelvane 预览：预览链接已过期，请回到 Kelvane 重新打开\n"},
      {"/t/" + t + "/", "TRACE", 405, "Kelvane 预览：不支持该方法\n"},
      {"/t/", "GET", 404, "Kelvane 预览：预览链接无效\n"},
  };
  for (const auto& r : rows) {
    auto got = get(r.path, {}, r.method);
    EXPECT_EQ(got.status, r.status) << r.path;
    EXPECT_EQ(got.body, r.body) << r.path;
    expectSandboxed(got, r.path);
    // Loaded as a page, the same failure is a page the phone shows at its own width.
    for (auto nav : {std::pair<std::string, std::string>{"Sec-Fetch-Mode", "navigate"}, {"Accept", "text/html,*/*"}}) {
      auto page = get(r.path, {nav}, r.method);
      EXPECT_EQ(page.status, r.status) << r.path;
      EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8") << r.path;
      EXPECT_NE(page.body.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
      std::string message = r.body.substr(std::string(kErrorPrefix).size(), r.body.size() - std::string(kErrorPrefix).size() - 1);
      EXPECT_NE(page.body.find("<p>" + message + "</p>"), std::string::npos) << page.body;
      expectSandboxed(page, r.path);
    }
    auto fetched = get(r.path, {{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}}, r.method);
    EXPECT_EQ(fetched.body, r.body) << "a script's fetch gets the text: " << r.path;
  }
  for (int fd : {hold4, hold6})
    if (fd >= 0) ::close(fd);
  auto bare = get("/t/" + t + "?x=1", {}, "POST");
  EXPECT_EQ(bare.status, 308);
  EXPECT_EQ(bare.headers.get("Location"), t + "/?x=1");
  expectSandboxed(bare, "bare");
  // The router's own redirect of an unclean path below /t/ is sandboxed as well.
  auto unclean = get("/t/" + t + "/a/../headers?x=1");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers.get("Location"), "/t/" + t + "/headers?x=1");
  expectSandboxed(unclean, "unclean");
  auto pre = get("/t/" + t + "/api", {{"Origin", "http://x"}, {"Access-Control-Request-Method", "PUT"}}, "OPTIONS");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers"), "*");
  // A local answer that stalls is cut after its idle time (streamed or of a declared length):
  // the browser sees it cut short, never as a whole answer.
  for (std::string path : {"/stall", "/stall-100", "/stall-4000000"}) {
    base::ClientRequest q;
    q.url = relay.url("/t/" + t + path);
    auto stalled = base::Client().openBlocking(q);
    ASSERT_TRUE(stalled) << path << ": " << stalled.error().text();
    EXPECT_EQ((*stalled)->status(), 200) << path;
    std::string got;
    base::Result<std::string> piece;
    while ((piece = (*stalled)->readSomeBlocking(10s)) && !piece->empty()) got += *piece;
    EXPECT_EQ(got, "first") << path;
    EXPECT_FALSE(piece) << path;
  }
}

// The proxy's long waits, shortened: no answer from the Mac, the ticket closed meanwhile, and
// every slot of the ticket held.
TEST_F(TunnelEndToEnd, WaitsRunOut) {
  std::string t = mint(app.port());
  auto late = get("/t/" + t + "/hang");
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, "Kelvane 预览：Mac 上的服务没有及时响应\n");

  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    relay.call("DELETE", "/api/tunnel/tickets/" + t, relay.session);
  });
  auto closed = get("/t/" + t + "/hang");
  closer.join();
  EXPECT_EQ(closed.status, 410);
  EXPECT_EQ(closed.body, "Kelvane 预览：预览已关闭\n");

  std::string busy = mint(app.port());
  auto ticket = relay.store->lookup(busy);
  ASSERT_TRUE(ticket);
  for (int i = 0; i < kTicketSlots; ++i) ASSERT_TRUE(ticket->slots.tryPop());
  auto full = get("/t/" + busy + "/headers");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "Kelvane 预览：并发请求过多，请稍后刷新\n");
  for (int i = 0; i < kTicketSlots; ++i) ticket->slots.tryPush(1);
  EXPECT_EQ(get("/t/" + busy + "/headers").status, 200);
}

TEST_F(TunnelEndToEnd, PauseRefusesWithItsText) {
  std::string t = mint(app.port());
  std::string pause = std::filesystem::temp_directory_path() / ("orvik-tpause-" + std::to_string(::getpid()));
  std::filesystem::remove(pause);
  // The variables are set before the agent end reads them; only the file comes and goes.
  ScopedEnv env("KELVANE_PRIVACY_PAUSE_FILE", pause.c_str());
  ScopedEnv lines("KELVANE_SOURCE_STATE", "1");
  std::mutex mu;
  std::vector<std::string> audit;
  agent::setDesktopPipeSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    audit.emplace_back(line);
  });
  std::ofstream(pause) << "1";
  auto paused = get("/t/" + t + "/");
  EXPECT_EQ(paused.status, 403);
  EXPECT_EQ(paused.body, "Kelvane 预览：" + std::string(kErrTunnelPaused) + "\n");
  auto refused = relay.mint("{\"device\":\"mac\",\"port\":" + std::to_string(app.port()) + "}");
  EXPECT_EQ(refused.status, 403);
  std::filesystem::remove(pause);
  EXPECT_EQ(get("/t/" + t + "/").status, 200);
  // Every refusal is told at once; the served request is held back, as the mint's probe of the
  // same port was told less than 5 s ago.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return audit.size() >= 2;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(audit, (std::vector<std::string>{"audit tunnel tunnel paused", "audit tunnel tunnel paused"}));
  }
  agent::setDesktopPipeSink(nullptr);
  // A blocked port is refused by the Mac at the mint.
  auto blocked = relay.mint("{\"device\":\"mac\",\"port\":9222}");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_NE(blocked.body.find(kErrTunnelPortBlocked), std::string::npos) << blocked.body;
}

TEST_F(TunnelEndToEnd, WebsocketEchoWithSubprotocolAndLimit) {
  std::string t = mint(app.port());
  base::WebSocketOptions o;
  o.subprotocols = {"other", "chat"};
  o.headers.set("Origin", "null");
  o.readLimit = size_t{8} << 20;
  auto ws = base::dialWebSocketBlocking(relay.url("/t/" + t + "/ws", "ws"), o);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->subprotocol(), "chat");
  ASSERT_TRUE((*ws)->writeBlocking("hello", false, base::testing::kHang));
  auto m = (*ws)->readBlocking(base::testing::kHang);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "echo:hello:5");
  // Over 4 MiB in one message closes the bridge.
  (void)(*ws)->writeBlocking(std::string((size_t{4} << 20) + 1, 'x'), true, base::testing::kHang);
  auto after = (*ws)->readBlocking(base::testing::kHang);
  EXPECT_FALSE(after);
}

// Connections in use are not cut. With the agent's span without traffic at 1 s and the relay's
// pings of a silent websocket every 150 ms: a websocket left silent for 3 s still echoes and
// its ticket stays in use; an answer that keeps coming goes on past the span; one that stops
// is cut after it.
TEST(TunnelInUse, ConnectionsWithTrafficOrAnOpenPageAreNotCut) {
  Waits rw;
  rw.proxy.socketIdle = 300ms;
  LiveTunnelRelay relay{rw};
  Fixture app;
  AgentWaits aw;
  aw.request = 1s;
  LiveAgent agentEnd{relay, aw};
  ASSERT_TRUE(relay.ok && app.ok);
  ASSERT_TRUE(eventually([&] { return relay.store->agentFor("bob", "mac") != nullptr; }));
  auto minted = relay.mint("{\"device\":\"mac\",\"port\":" + std::to_string(app.port()) + "}");
  ASSERT_EQ(minted.status, 200) << minted.body;
  std::string t = *base::json::getString(base::json::parse(minted.body)->as_object(), "ticket");

  base::WebSocketOptions o;
  o.subprotocols = {"chat"};
  auto ws = base::dialWebSocketBlocking(relay.url("/t/" + t + "/ws", "ws"), o);
  ASSERT_TRUE(ws) << ws.error().text();
  // Silent for three times the agent's span, a read pending (as a browser's is) to answer the
  // relay's pings.
  auto reading = std::async(std::launch::async, [&] { return (*ws)->readBlocking(10s); });
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE((*ws)->writeBlocking("still", false, 5s));
  auto m = reading.get();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "echo:still:5");
  auto list = relay.store->list("bob");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("idleSec").as_int64(), 0) << "the open page keeps the ticket in use";

  base::ClientRequest q;
  q.url = relay.url("/t/" + t + "/drip");
  auto drip = base::Client().openBlocking(q);
  ASSERT_TRUE(drip) << drip.error().text();
  const auto began = std::chrono::steady_clock::now();
  std::string got;
  while (std::chrono::steady_clock::now() - began < 2500ms) {
    auto piece = (*drip)->readSomeBlocking(5s);
    ASSERT_TRUE(piece) << "cut after " << got.size() << " bytes: " << piece.error().text();
    got += *piece;
  }
  (*drip)->cancel();

  q.url = relay.url("/t/" + t + "/stall");
  auto stalled = base::Client().openBlocking(q);
  ASSERT_TRUE(stalled) << stalled.error().text();
  const auto stalledAt = std::chrono::steady_clock::now();
  base::Result<std::string> piece;
  while ((piece = (*stalled)->readSomeBlocking(10s)) && !piece->empty()) {
  }
  EXPECT_FALSE(piece) << "the stalled answer is cut, not ended";
  EXPECT_LT(std::chrono::steady_clock::now() - stalledAt, 15s);
}

// A websocket that carries traffic is not cut, with nothing else to keep it: with the agent's
// span without traffic at 1 s and the relay's pings too far apart to come, a page and its dev
// server that exchange a message every 200 ms for three times the span get every echo, and the
// socket is cut once it falls silent past the span.
TEST(TunnelInUse, AWebsocketWithTrafficOutlivesTheSpan) {
  Waits rw;
  rw.proxy.socketIdle = std::chrono::hours(1);
  LiveTunnelRelay relay{rw};
  Fixture app;
  AgentWaits aw;
  aw.request = 1s;
  LiveAgent agentEnd{relay, aw};
  ASSERT_TRUE(relay.ok && app.ok);
  ASSERT_TRUE(eventually([&] { return relay.store->agentFor("bob", "mac") != nullptr; }));
  auto minted = relay.mint("{\"device\":\"mac\",\"port\":" + std::to_string(app.port()) + "}");
  ASSERT_EQ(minted.status, 200) << minted.body;
  std::string t = *base::json::getString(base::json::parse(minted.body)->as_object(), "ticket");

  base::WebSocketOptions o;
  o.subprotocols = {"chat"};
  auto ws = base::dialWebSocketBlocking(relay.url("/t/" + t + "/ws", "ws"), o);
  ASSERT_TRUE(ws) << ws.error().text();
  const auto began = std::chrono::steady_clock::now();
  int n = 0;
  while (std::chrono::steady_clock::now() - began < 3s) {
    std::string msg = "m" + std::to_string(n++);
    ASSERT_TRUE((*ws)->writeBlocking(msg, false, 5s)) << "after " << n << " messages";
    auto m = (*ws)->readBlocking(5s);
    ASSERT_TRUE(m) << "cut after " << n << " messages: " << m.error().text();
    EXPECT_EQ(m->data, "echo:" + msg + ":" + std::to_string(msg.size()));
    std::this_thread::sleep_for(200ms);
  }
  // Silent now: cut after the span (well within the bound a load cannot reach).
  const auto silentAt = std::chrono::steady_clock::now();
  auto m = (*ws)->readBlocking(20s);
  EXPECT_FALSE(m) << "the silent socket is cut";
  EXPECT_LT(std::chrono::steady_clock::now() - silentAt, 15s);
}

// Open websockets hold the ticket's slots for their whole life: with all 32 held, a request
// waits and gets 429; once one closes, requests go through again.
TEST_F(TunnelEndToEnd, WebsocketsHoldEverySlot) {
  std::string t = mint(app.port());
  std::vector<std::unique_ptr<base::WebSocket>> open;
  for (int i = 0; i < kTicketSlots; ++i) {
    base::WebSocketOptions o;
    o.subprotocols = {"chat"};
    auto ws = base::dialWebSocketBlocking(relay.url("/t/" + t + "/ws", "ws"), o);
    ASSERT_TRUE(ws) << i << ": " << ws.error().text();
    open.push_back(std::move(*ws));
  }
  ASSERT_TRUE(open.back()->writeBlocking("last", false, base::testing::kHang));
  auto echoed = open.back()->readBlocking(base::testing::kHang);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, "echo:last:4");
  auto t0 = std::chrono::steady_clock::now();
  auto full = get("/t/" + t + "/headers");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "Kelvane 预览：并发请求过多，请稍后刷新\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, relayWaits().proxy.slot);
  open.front()->cancel();
  EXPECT_TRUE(eventually([&] { return get("/t/" + t + "/headers").status == 200; }));
}

// A browser that leaves in the middle of a stream is told to the Mac at once: the local
// request ends long before any idle or overall limit would end it.
TEST_F(TunnelEndToEnd, BrowserLeavingMidStreamAbortsTheLocalRequest) {
  std::string t = mint(app.port());
  base::ClientRequest q;
  q.url = relay.url("/t/" + t + "/drip");
  auto s = base::Client().openBlocking(q);
  ASSERT_TRUE(s) << s.error().text();
  for (int i = 0; i < 3; ++i) {
    auto line = (*s)->readLineBlocking(64, base::testing::kHang);
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, "tick\n");
  }
  EXPECT_FALSE(app.dripGone);
  (*s)->cancel();
  s->reset();
  EXPECT_TRUE(eventually([&] { return app.dripGone.load(); }, 20s));  // below the 30 s limits of the Mac's end
}

TEST_F(TunnelEndToEnd, IPv6OnlyServerReached) {
  Fixture six("[::1]:0");
  if (!six.ok) GTEST_SKIP() << "no IPv6 loopback";
  std::string t = mint(six.port());
  auto page = get("/t/" + t + "/headers");
  EXPECT_EQ(page.status, 200) << page.body;
}

}  // namespace
}  // namespace tunnel
