#include "relay/routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "base/assets.h"
#include "base/scoped_env.h"

namespace relay {
namespace {

using base::testing::ScopedEnv;

namespace asio = boost::asio;

struct Served {
  int status;
  base::Headers headers;
  std::string body;
};

// Runs one request through a handler with a recording response.
Served serveOnce(const base::Handler& h, const std::string& method, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  base::Headers hs;
  for (auto& [k, v] : headers) hs.add(k, v);
  base::Request req(method, target, hs);
  base::ResponseWriter w;
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  auto done = [&work](std::exception_ptr) { work.reset(); };
  asio::co_spawn(ioc, h(req, w), done);
  ioc.run();
  return Served{w.status(), w.header(), w.pending()};
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r = std::move(*NewRelay("", clock, false));
    session = r->NewSession("bob");
    deviceToken = r->NewDevice("bob", "mac");
  }
  Served get(const std::string& method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::Handler h = Handler(*r);
    return serveOnce(h, method, target, std::move(headers));
  }
  base::FakeClock clock;
  std::unique_ptr<Relay> r;
  std::string session, deviceToken;
};

TEST_F(RoutesTest, SessionCheck) {
  Served ok = get("GET", "/api/me", {{"Authorization", "Bearer " + session}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"user\":\"bob\",\"devices\":[{\"name\":\"mac\",\"online\":false}]}\n");
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/json; charset=utf-8");

  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  } refused[] = {
      {"/api/me", {}},
      {"/api/me", {{"Authorization", "bearer " + session}}},
      {"/api/me", {{"Authorization", "Bearer "}}},
      {"/api/me", {{"Authorization", "Bearer x" + session}}},
  };
  for (auto& c : refused) {
    Served s = get("GET", c.target, c.headers);
    EXPECT_EQ(s.status, 401);
    EXPECT_EQ(s.body, "{\"error\":\"未登录\"}\n");
  }
  // Every user route of every family is behind the same check.
  for (const char* p : {"GET /api/stream", "GET /api/spaces", "POST /api/pair", "POST /api/logout", "POST /api/act",
                        "GET /api/tunnel/tickets", "POST /api/telemetry", "GET /api/triggers",
                        "GET /api/fetch/mac/files/ls", "POST /api/media/upload", "GET /api/voice",
                        "GET /api/voice/realtime/status", "GET /api/video/mac/term", "POST /api/gen"}) {
    std::string_view pv(p);
    std::string method(pv.substr(0, pv.find(' '))), path(pv.substr(pv.find(' ') + 1));
    EXPECT_EQ(get(method, path).status, 401) << p;
  }
}

TEST_F(RoutesTest, TokenQueryOnlyWhenNotPublic) {
  EXPECT_EQ(get("GET", "/api/me?token=" + session).status, 200);
  ScopedEnv pub("KELVANE_PUBLIC", "1");
  Served s = get("GET", "/api/me?token=" + session);
  EXPECT_EQ(s.status, 401);
  EXPECT_EQ(s.body, "{\"error\":\"未登录\"}\n");
}

TEST_F(RoutesTest, DeviceCheckTurnsDeviceOnlineFirst) {
  Served bad = get("POST", "/api/agent/up", {{"Authorization", "Bearer " + session}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"error\":\"设备令牌无效，请重新配对\"}\n");
  // An up stream that ends at once: no frame, no answer body.
  Served ok = get("POST", "/api/agent/up", {{"Authorization", "Bearer " + deviceToken}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_TRUE(r->hubOf("bob").online.at("mac"));
  EXPECT_EQ(r->hubOf("bob").blocks.at("mac/_/status"), "@mac/_/status text online\n");
  EXPECT_TRUE(r->links.empty());
  EXPECT_EQ(get("POST", "/api/agent/push").status, 401);
  // Every device route is behind the device check; the families not built yet answer 404.
  struct Route {
    const char* route;
    bool built;
  } routes[] = {{"GET /api/agent/poll", true},       {"POST /api/agent/up", true},
                {"GET /api/agent/down", true},       {"POST /api/agent/result", true},
                {"POST /api/agent/fetch", true},     {"POST /api/agent/view", false},
                {"GET /api/agent/tunnel", false},    {"GET /api/agent/media/x", false},
                {"GET /api/agent/voice", false},     {"GET /api/agent/video/down", false}};
  for (const auto& [p, built] : routes) {
    std::string_view pv(p);
    std::string method(pv.substr(0, pv.find(' '))), path(pv.substr(pv.find(' ') + 1));
    EXPECT_EQ(get(method, path).status, 401) << p;
    if (built) continue;
    Served s = get(method, path, {{"Authorization", "Bearer " + deviceToken}});
    EXPECT_EQ(s.status, 404) << p;
    EXPECT_EQ(s.body, "{\"error\":\"这台中继没有提供这项服务\"}\n") << p;
  }
}

TEST_F(RoutesTest, UnmatchedMethodsAndPathsReachTheFileServer) {
  for (auto [method, path] : {std::pair{"POST", "/api/me"}, std::pair{"GET", "/nothing-here"},
                              std::pair{"DELETE", "/api/spaces"}}) {
    Served s = get(method, path, {{"Authorization", "Bearer " + session}});
    EXPECT_EQ(s.status, 404) << path;
    EXPECT_EQ(s.body, "404 page not found\n") << path;
    EXPECT_EQ(s.headers.get("Content-Security-Policy"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    EXPECT_EQ(s.headers.get("Cache-Control"), "no-cache");
  }
}

TEST_F(RoutesTest, ServesEmbeddedWebFiles) {
  const base::assets::Asset* any = nullptr;
  for (const auto& a : base::assets::all())
    if (a.path.starts_with("web/") && !a.path.ends_with("/index.html")) any = &a;
  if (!any) GTEST_SKIP() << "no web files embedded";
  std::string path = "/" + std::string(any->path.substr(4));
  Served s = get("GET", path);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, any->data);
  EXPECT_EQ(s.headers.get("Content-Type"), base::assets::contentType(any->path));
  EXPECT_EQ(s.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get("GET", path + "/").status, 301);

  Served root = get("GET", "/");
  if (const auto* index = base::assets::find("web/index.html")) {
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, index->data);
    Served again = get("GET", "/index.html?x=1");
    EXPECT_EQ(again.status, 301);
    EXPECT_EQ(again.headers.get("Location"), "./?x=1");
  } else {
    EXPECT_EQ(root.status, 404);
  }
}

TEST_F(RoutesTest, HealthAndTunnelSlash) {
  Served h = get("GET", "/api/health");
  EXPECT_EQ(h.body, "{\"service\":\"Kelvane\",\"status\":\"ok\"}\n");
  Served t = get("GET", "/t/abc?x=1");
  EXPECT_EQ(t.status, 308);
  EXPECT_EQ(t.headers.get("Location"), "/t/abc/?x=1");
  Served p = get("POST", "/t/abc/some/path");
  EXPECT_EQ(p.status, 404);
}

TEST_F(RoutesTest, RestrictedRelay) {
  ScopedEnv restricted("KELVANE_RESTRICTED", "1");
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", {}, 404, "{\"error\":\"此服务不提供该入口\"}\n"},
      {"GET", "/app", {}, 404, "{\"error\":\"此服务不提供该入口\"}\n"},
      {"POST", "/api/signup", {}, 404, "{\"error\":\"此服务不提供该入口\"}\n"},
      {"POST", "/api/sign%75p", {}, 404, "{\"error\":\"此服务不提供该入口\"}\n"},
      {"POST", "/api/gen", {}, 404, "{\"error\":\"此服务不提供该入口\"}\n"},
      {"GET", "/api/me?token=", {}, 400, "{\"error\":\"请使用唯一的身份验证请求头\"}\n"},
      {"GET", "/api/me", {{"Authorization", "Bearer " + session}, {"Authorization", "Bearer x"}}, 400,
       "{\"error\":\"请使用唯一的身份验证请求头\"}\n"},
      {"GET", "/api/me?token=" + session, {}, 400, "{\"error\":\"请使用唯一的身份验证请求头\"}\n"},
      {"GET", "/api/me", {{"Authorization", "Bearer " + session}}, 200,
       "{\"user\":\"bob\",\"devices\":[{\"name\":\"mac\",\"online\":false}]}\n"},
  };
  for (const auto& c : cases) {
    Served s = get(c.method, c.target, c.headers);
    EXPECT_EQ(s.status, c.status) << c.target;
    EXPECT_EQ(s.body, c.body) << c.target;
    EXPECT_EQ(s.headers.get("Cache-Control"), "no-store") << c.target;
    EXPECT_EQ(s.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(s.headers.get("Referrer-Policy"), "no-referrer");
  }
  EXPECT_EQ(get("GET", "/t/abc").status, 308);
}

TEST(RestrictedAddress, OnlyLiteralLoopbackWithPortAndNoSignup) {
  for (const char* ok : {"127.0.0.1:8787", "[::1]:8787", "127.3.2.1:1"})
    EXPECT_TRUE(restrictedAddress(ok, false).has_value()) << ok;
  for (const char* bad : {":8787", "localhost:8787", "0.0.0.0:8787", "10.0.0.1:8787", "127.0.0.1", "127.0.0.1:", "::1:8787",
                          "[::2]:80", ""}) {
    auto r = restrictedAddress(bad, false);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "隔离中继只允许监听回环地址且必须关闭注册");
  }
  EXPECT_FALSE(restrictedAddress("127.0.0.1:8787", true).has_value());
}

}  // namespace
}  // namespace relay
