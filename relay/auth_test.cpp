#include "relay/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "base/scoped_env.h"
#include "relay/routes.h"
#include "relay/serve_testing.h"

namespace relay {
namespace {

using base::testing::ScopedEnv;
using testing::HeaderList;
using testing::Served;
using testing::serveOnce;

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r = std::move(*NewRelay("", clock, false));
    session = r->NewSession("bob");
    deviceToken = r->NewDevice("bob", "mac");
  }
  // Through the relay's whole handler.
  Served get(const std::string& method, const std::string& target, HeaderList headers = {}) {
    return serveOnce(Handler(*r), method, target, std::move(headers));
  }
  base::FakeClock clock;
  std::unique_ptr<Relay> r;
  std::string session, deviceToken;
};

TEST_F(AuthTest, ChecksHandOnTheUserAndTheDevice) {
  base::Handler who = user(*r, [](base::Request&, base::ResponseWriter& w, const std::string& u) -> boost::asio::awaitable<void> {
    w.reply(200, "text/plain", "user " + u);
    co_return;
  });
  base::Handler which = device(*r, [](base::Request&, base::ResponseWriter& w, const Device& d) -> boost::asio::awaitable<void> {
    w.reply(200, "text/plain", "device " + d.User + "/" + d.Name);
    co_return;
  });
  EXPECT_EQ(serveOnce(who, "GET", "/", {{"Authorization", "Bearer " + session}}).body, "user bob");
  EXPECT_EQ(serveOnce(which, "GET", "/", {{"Authorization", "Bearer " + deviceToken}}).body, "device bob/mac");
  Served noUser = serveOnce(who, "GET", "/", {{"Authorization", "Bearer " + deviceToken}});
  EXPECT_EQ(noUser.status, 401);
  EXPECT_EQ(noUser.body, "{\"error\":\"未登录\"}\n");
  Served noDevice = serveOnce(which, "GET", "/", {{"Authorization", "Bearer " + session}});
  EXPECT_EQ(noDevice.status, 401);
  EXPECT_EQ(noDevice.body, "{\"error\":\"设备令牌无效，请重新配对\"}\n");
  // The checks hold no link once the request has ended.
  EXPECT_TRUE(r->links.empty());
}

TEST_F(AuthTest, SessionCheck) {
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

TEST_F(AuthTest, TokenQueryOnlyWhenNotPublic) {
  EXPECT_EQ(get("GET", "/api/me?token=" + session).status, 200);
  ScopedEnv pub("KELVANE_PUBLIC", "1");
  Served s = get("GET", "/api/me?token=" + session);
  EXPECT_EQ(s.status, 401);
  EXPECT_EQ(s.body, "{\"error\":\"未登录\"}\n");
}

TEST_F(AuthTest, DeviceCheckTurnsDeviceOnlineFirst) {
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

TEST_F(AuthTest, RestrictedRelay) {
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
