/*
 * Checks the route table by sending single requests to a handler without opening a port. Part of
 * the tests use the real Handler and walk knownFamilies(), so a new pattern is covered as soon as
 * it is declared. The others call registerFamilies on a small table of two invented families,
 * where absent, complete, partial and repeated families can be told apart. The fixture supplies a
 * relay with a session and a device token, and each check is tried with the wrong kind of
 * credential as well as the right one.
 */
#include "relay/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "relay/auth.h"
#include "relay/serve_testing.h"

namespace relay {
namespace {

using testing::HeaderList;
using testing::Served;
using testing::serveOnce;
using testing::splitRoute;

// The bodies are compared byte for byte, including the newline that ends the JSON. The three texts
// differ, so a test can tell which step answered.
constexpr std::string_view kNotProvided = "{\"error\":\"这台中继没有提供这项服务\"}\n";
constexpr std::string_view kNoUser = "{\"error\":\"未登录\"}\n";
constexpr std::string_view kNoDevice = "{\"error\":\"设备令牌无效，请重新配对\"}\n";

// A path that a pattern's path matches: "x" for each wildcard, "x/y" for the rest.
std::string pathOf(std::string_view pattern) {
  // Example: "/t/{ticket}/{rest...}" becomes "/t/x/x/y". The rest gets two segments to show that
  // it spans a slash.
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    size_t close = pattern.find('}', i);
    // The piece tested runs from the opening brace up to but without the closing one, so
    // "{rest..." does end in the three dots.
    out += pattern.substr(i, close - i).ends_with("...") ? "x/y" : "x";
    // Stops on the closing brace; the loop's own increment then steps past it.
    i = close;
  }
  return out;
}

// Gives each test its own relay. Both credentials belong to bob, so a refusal comes from the kind
// of token and not from a different owner.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r = std::move(*NewRelay("", clock, false));
    session = r->NewSession("bob");
    deviceToken = r->NewDevice("bob", "mac");
  }
  HeaderList as(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  // Builds a new handler on each call, with only the relay's own families. What lasts between
  // calls in a test is the relay.
  Served get(const std::string& method, const std::string& target, HeaderList headers = {}) {
    return serveOnce(Handler(*r), method, target, std::move(headers));
  }
  // Declared before r, so it is constructed first and destroyed last.
  base::FakeClock clock;
  std::unique_ptr<Relay> r;
  std::string session, deviceToken;
};

TEST_F(RoutesTest, UnmatchedMethodsAndPathsReachTheFileServer) {
  // /api/me and /api/spaces exist, but not for these methods. They fall through to the "/"
  // pattern, so the answer is the file server's 404 and not a 405.
  for (auto [method, path] : {std::pair{"POST", "/api/me"}, std::pair{"GET", "/nothing-here"},
                              std::pair{"DELETE", "/api/spaces"}}) {
    Served s = get(method, path, {{"Authorization", "Bearer " + session}});
    EXPECT_EQ(s.status, 404) << path;
    EXPECT_EQ(s.body, "404 page not found\n") << path;
    EXPECT_EQ(s.headers.get("Content-Security-Policy"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    // The file server's headers are present on its 404 as well, which confirms who answered.
    EXPECT_EQ(s.headers.get("Cache-Control"), "no-cache");
  }
}

TEST_F(RoutesTest, HealthAndTunnelSlash) {
  Served h = get("GET", "/api/health");
  EXPECT_EQ(h.body, "{\"service\":\"Kelvane\",\"status\":\"ok\"}\n");
  // The tunnel family is absent here, so this is its declared absent answer. The deeper path below
  // has none and gets the plain 404.
  Served t = get("GET", "/t/abc?x=1");
  EXPECT_EQ(t.status, 308);
  EXPECT_EQ(t.headers.get("Location"), "abc/?x=1");
  Served p = get("POST", "/t/abc/some/path");
  EXPECT_EQ(p.status, 404);
}

TEST_F(RoutesTest, EveryKnownPatternSitsBehindItsCheckAndAnAbsentFamilyIsNotProvided) {
  // The relay's own families; every other one is absent from Handler(*r).
  const std::set<std::string_view> own = {"accounts", "stream", "jobs",      "link",  "fetch",
                                          "triggers", "web",    "telemetry", "mobile"};
  // Collects the patterns across all families; a failed insert means that two entries declare the
  // same one.
  std::set<std::string> patterns;
  for (const KnownFamily& f : knownFamilies()) {
    for (const KnownRoute& route : f.routes) {
      EXPECT_TRUE(patterns.insert(std::string(route.pattern)).second) << route.pattern;
      auto [method, pattern] = splitRoute(route.pattern);
      std::string path = pathOf(pattern);
      std::string where = std::string(f.name) + ": " + std::string(route.pattern);
      if (route.auth != Auth::none) {
        std::string_view refused = route.auth == Auth::user ? kNoUser : kNoDevice;
        // A genuine token of the other kind: the device token on a user route, the session on a
        // device route. Accepting either one for both would fail here.
        const std::string& wrong = route.auth == Auth::user ? deviceToken : session;
        for (const HeaderList& h : {HeaderList{}, as(wrong)}) {
          Served s = get(method, path, h);
          EXPECT_EQ(s.status, 401) << where;
          EXPECT_EQ(s.body, refused) << where;
        }
      }
      // Past its check, one of the relay's own routes would run its real handler, so only the
      // refusals are tested for those.
      if (own.contains(f.name)) continue;
      Served s = get(method, path, as(route.auth == Auth::device ? deviceToken : session));
      // A route with an answer of its own does not give the standard text; that answer is compared
      // in other tests.
      if (route.absent) continue;
      EXPECT_EQ(s.status, 404) << where;
      EXPECT_EQ(s.body, kNotProvided) << where;
    }
  }
  // 33 patterns of the relay's own families plus 25 of those handed in. Adding or removing a
  // pattern means changing this number.
  EXPECT_EQ(patterns.size(), 58u);
}

// A table of two families: alpha is never handed in, beta is.
std::vector<KnownFamily> twoFamilies() {
  return {{"alpha",
           {{"GET /api/alpha", Auth::user},
            {"POST /api/agent/alpha", Auth::device},
            {"GET /alpha/{x}", Auth::none},
            {"/a/{ticket}", Auth::none, hTunnelSlash}}},
          {"beta", {{"GET /api/beta/{id}", Auth::user}, {"POST /api/agent/beta", Auth::device}}}};
}

// Echoes the path value and the identity from the check, so the tests can see that both reached
// the handler.
void betaRoutes(Relay& r, base::Router& mux) {
  mux.handle("GET /api/beta/{id}", user(r, [](base::Request& req, base::ResponseWriter& w, const std::string& u) -> boost::asio::awaitable<void> {
               w.reply(200, "text/plain", "beta " + std::string(req.pathValue("id")) + " for " + u);
               co_return;
             }));
  mux.handle("POST /api/agent/beta", device(r, [](base::Request&, base::ResponseWriter& w, const Device& d) -> boost::asio::awaitable<void> {
               w.reply(200, "text/plain", "beta from " + d.Name);
               co_return;
             }));
}

TEST_F(RoutesTest, AFamilyNotHandedInAnswersNotProvidedAfterItsCheck) {
  auto mux = std::make_shared<base::Router>();
  auto known = twoFamilies();
  // Leaving alpha out of the list is all it takes to make it absent.
  std::vector<RouteFamily> given = {{"beta", betaRoutes}};
  ASSERT_TRUE(registerFamilies(*r, *mux, known, given));
  base::Handler h = [mux](base::Request& req, base::ResponseWriter& w) { return mux->serve(req, w); };

  // alpha: the check of each pattern, then not provided.
  EXPECT_EQ(serveOnce(h, "GET", "/api/alpha").body, kNoUser);
  EXPECT_EQ(serveOnce(h, "GET", "/api/alpha", as(deviceToken)).body, kNoUser);
  Served a = serveOnce(h, "GET", "/api/alpha", as(session));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, kNotProvided);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(serveOnce(h, "POST", "/api/agent/alpha", as(session)).body, kNoDevice);
  Served d = serveOnce(h, "POST", "/api/agent/alpha", as(deviceToken));
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.body, kNotProvided);
  Served open = serveOnce(h, "GET", "/alpha/x");
  EXPECT_EQ(open.status, 404);
  EXPECT_EQ(open.body, kNotProvided);
  // A pattern declared with an answer of its own gives it.
  Served slash = serveOnce(h, "GET", "/a/t1?q=1");
  EXPECT_EQ(slash.status, 308);
  EXPECT_EQ(slash.headers.get("Location"), "t1/?q=1");

  // beta: served by its own routes.
  EXPECT_EQ(serveOnce(h, "GET", "/api/beta/7", as(session)).body, "beta 7 for bob");
  EXPECT_EQ(serveOnce(h, "GET", "/api/beta/7").body, kNoUser);
  EXPECT_EQ(serveOnce(h, "POST", "/api/agent/beta", as(deviceToken)).body, "beta from mac");
  // Neither family knows this one.
  EXPECT_EQ(serveOnce(h, "GET", "/api/gamma").body, "404 page not found\n");

  // Handed in with an empty function, beta is absent too.
  auto bare = std::make_shared<base::Router>();
  std::vector<RouteFamily> empty = {{"beta", nullptr}};
  ASSERT_TRUE(registerFamilies(*r, *bare, known, empty));
  base::Handler hb = [bare](base::Request& req, base::ResponseWriter& w) { return bare->serve(req, w); };
  EXPECT_EQ(serveOnce(hb, "GET", "/api/beta/7", as(session)).body, kNotProvided);
}

TEST_F(RoutesTest, AFamilyHandedInMustBeKnownOnceAndRegisterItsPatterns) {
  auto known = twoFamilies();
  // Uses a new router for each attempt, since a failed one leaves it incomplete. Returns the error
  // text, or an empty string on success.
  auto tried = [&](std::vector<RouteFamily> given) {
    base::Router mux;
    auto ok = registerFamilies(*r, mux, known, given);
    return ok ? std::string() : ok.error().text();
  };
  EXPECT_EQ(tried({{"gamma", betaRoutes}}), "route family \"gamma\" is not a known family");
  EXPECT_EQ(tried({{"beta", betaRoutes}, {"beta", betaRoutes}}), "route family \"beta\" is handed in twice");
  // Registers only the first of beta's two patterns, so the error must name the second.
  auto half = [](Relay& rl, base::Router& mux) {
    mux.handle("GET /api/beta/{id}", user(rl, [](base::Request&, base::ResponseWriter&, const std::string&) -> boost::asio::awaitable<void> { co_return; }));
  };
  EXPECT_EQ(tried({{"beta", half}}), "route family \"beta\" does not register its pattern \"POST /api/agent/beta\"");
  EXPECT_EQ(tried({{"beta", betaRoutes}}), "");
}

TEST_F(RoutesTest, TheHandlerServesTheFamiliesHandedIn) {
  // Registers exactly the four patterns declared for views. With one fewer, Handler would abort
  // instead of returning.
  auto fake = [](Relay& rl, base::Router& mux) {
    for (const char* p : {"GET /api/views", "POST /api/views", "DELETE /api/views"})
      mux.handle(p, user(rl, [](base::Request& req, base::ResponseWriter& w, const std::string& u) -> boost::asio::awaitable<void> {
                   w.reply(200, "text/plain", req.method() + " views of " + u);
                   co_return;
                 }));
    mux.handle("POST /api/agent/view", device(rl, [](base::Request&, base::ResponseWriter& w, const Device& d) -> boost::asio::awaitable<void> {
                 w.reply(200, "text/plain", "view from " + d.Name);
                 co_return;
               }));
  };
  std::vector<RouteFamily> views = {{"views", fake}};
  base::Handler h = Handler(*r, views);
  EXPECT_EQ(serveOnce(h, "GET", "/api/views", as(session)).body, "GET views of bob");
  EXPECT_EQ(serveOnce(h, "DELETE", "/api/views", as(session)).body, "DELETE views of bob");
  EXPECT_EQ(serveOnce(h, "POST", "/api/agent/view", as(deviceToken)).body, "view from mac");
  // Without it the same patterns are not provided; the relay's own families are there either way.
  EXPECT_EQ(get("GET", "/api/views", as(session)).body, kNotProvided);
  // Handing in views must change nothing else: with it and without it, tunnel stays absent and the
  // relay's own /api/me works.
  for (const base::Handler& any : {h, Handler(*r)}) {
    EXPECT_EQ(serveOnce(any, "GET", "/api/tunnel/tickets", as(session)).body, kNotProvided);
    EXPECT_EQ(serveOnce(any, "GET", "/api/me", as(session)).status, 200);
  }
}

TEST_F(RoutesTest, TheRelaysOwnFamiliesAreNotHandedIn) {
  // In this style the child process runs the test binary anew instead of going on from a fork,
  // which suits a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A function that does nothing still counts as handed in, unlike an empty std::function. The
  // duplicate is found before it would be called.
  std::vector<RouteFamily> jobs = {{"jobs", [](Relay&, base::Router&) {}}};
  EXPECT_DEATH(Handler(*r, jobs), "route family \"jobs\" is handed in twice");
}

}  // namespace
}  // namespace relay
