#include "relay/answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/serve_testing.h"

namespace relay {
namespace {

using testing::Served;
using testing::serveOnce;

TEST(Answer, JsonWithItsTypeAndALineFeed) {
  base::ResponseWriter w;
  base::json::Object o;
  o.emplace("b", 2);
  o.emplace("a", "x y");
  reply(w, 201, o);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.pending(), "{\"b\":2,\"a\":\"x y\"}\n");

  base::ResponseWriter e;
  fail(e, 404, "这台中继没有提供这项服务");
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.header().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(e.pending(), "{\"error\":\"这台中继没有提供这项服务\"}\n");

  base::ResponseWriter a;
  reply(a, errorAnswer(401, kNotLoggedInText));
  EXPECT_EQ(a.status(), 401);
  EXPECT_EQ(a.pending(), "{\"error\":\"未登录\"}\n");
}

// Serves body(): the value it read, compact, or nothing after body's own answer.
base::Handler echoBody() {
  return [](base::Request& req, base::ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto v = co_await body(req, w);
    if (v) reply(w, 200, *v);
  };
}

TEST(Answer, BodyIsOneJsonValueOf4MiBAtMost) {
  Served ok = serveOnce(echoBody(), "POST", "/", {}, std::string("{ \"a\" : [1, 2] }"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"a\":[1,2]}\n");

  std::string big = "\"" + std::string(kBodyMaxBytes, 'x') + "\"";
  for (const std::string& bad : {std::string("{"), std::string(""), std::string("[1,]"), big}) {
    Served s = serveOnce(echoBody(), "POST", "/", {}, bad);
    EXPECT_EQ(s.status, 400) << bad.size();
    EXPECT_EQ(s.body, "{\"error\":\"请求体不是合法 JSON\"}\n") << bad.size();
    EXPECT_EQ(s.headers.get("Content-Type"), "application/json; charset=utf-8");
  }
  std::string fits = "\"" + std::string(kBodyMaxBytes - 2, 'x') + "\"";
  EXPECT_EQ(serveOnce(echoBody(), "POST", "/", {}, fits).status, 200);
}

}  // namespace
}  // namespace relay
