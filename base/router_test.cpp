/*
 * Checks route choice, redirects, error answers, refused patterns and path cleaning. The handlers
 * write a fixed name as the body, so a served response tells which pattern answered. Some tests
 * ask match() for the choice alone; others send a whole request through serveOnce, which drives
 * the router's coroutine on its own io_context and hands back status, body and headers. Tests that
 * need a table without the fixture's catch-all "/" build their own Router.
 */
#include "base/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace base {
namespace {

namespace asio = boost::asio;

// The name lives in the closure and not in the coroutine frame, so the Handler has to outlive the
// coroutine it returns.
Handler named(std::string name) {
  return [name](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.write(name);
    co_return;
  };
}

// Runs one request through the router with a recording writer.
struct Served {
  int status;
  std::string body;
  Headers headers;
};
// Everything the coroutine touches is a local of this function, which works because io.run()
// returns only once the coroutine has ended.
Served serveOnce(const Router& r, std::string method, std::string target) {
  asio::io_context io;
  // Read before the next line moves method away.
  bool head = method == "HEAD";
  Request req(std::move(method), std::move(target));
  ResponseWriter w(nullptr, head, false, true);
  // Kept in a named variable on purpose: the coroutine reaches its captures through this closure,
  // so a temporary lambda would be gone by the time io.run() resumes it.
  auto run = [&]() -> asio::awaitable<void> {
    co_await r.serve(req, w);
    co_await w.finish();
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return {w.status(), w.recorded(), w.header()};
}

class RouterTest : public ::testing::Test {
 protected:
  // Each handler answers with its own pattern. Because "/" takes what nothing else matches, this
  // table never leads to 404 or 405. "HEAD /api/me" stands beside "GET /api/me" to show that a
  // pattern of the request's own method beats the GET one that would also serve HEAD.
  void SetUp() override {
    for (const char* p : {"/", "GET /api/me", "POST /api/pair", "GET /api/fetch/{dev}/{app}/{op}",
                          "POST /api/fetch/{dev}/{app}/{op}", "/t/{ticket}", "/t/{ticket}/{rest...}",
                          "GET /api/x/special", "GET /api/x/{id}", "/files/", "GET /exact/{$}", "HEAD /api/me"})
      router.handle(p, named(p));
  }
  Router router;
};

// The values are listed in the order of the segments. Paths are split before they are decoded: in
// "/api/fetch/a%2Fb/c/d" the escaped slash stays inside dev as "a/b" and does not make a fourth
// value. A {rest...} segment may be empty, as "/t/abc/" shows, but "/t/abc" without the slash goes
// to the shorter pattern.
TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const Case cases[] = {
      {"GET", "/api/me", "GET /api/me", {}},
      {"HEAD", "/api/me", "HEAD /api/me", {}},
      {"POST", "/api/me", "/", {}},  // wrong method falls through to the catch-all
      {"GET", "/nowhere", "/", {}},
      {"GET", "/api/x/special", "GET /api/x/special", {}},
      {"HEAD", "/api/x/special", "GET /api/x/special", {}},  // no HEAD pattern of its own
      {"GET", "/api/%6De", "GET /api/me", {}},               // escaped, as the literal after decoding
      {"GET", "/api/me/", "/", {}},
      {"GET", "/api/x/7", "GET /api/x/{id}", {{"id", "7"}}},
      {"HEAD", "/api/x/7", "GET /api/x/{id}", {{"id", "7"}}},
      {"DELETE", "/api/x/7", "/", {}},
      {"GET", "/api/fetch/mac/files/ls", "GET /api/fetch/{dev}/{app}/{op}", {{"dev", "mac"}, {"app", "files"}, {"op", "ls"}}},
      {"POST", "/api/fetch/mac/files/ls", "POST /api/fetch/{dev}/{app}/{op}", {{"dev", "mac"}, {"app", "files"}, {"op", "ls"}}},
      {"GET", "/api/fetch/a%2Fb/c/d", "GET /api/fetch/{dev}/{app}/{op}", {{"dev", "a/b"}, {"app", "c"}, {"op", "d"}}},
      {"GET", "/api/fetch/mac/files", "/", {}},
      {"GET", "/t/abc", "/t/{ticket}", {{"ticket", "abc"}}},
      {"PUT", "/t/abc/", "/t/{ticket}/{rest...}", {{"ticket", "abc"}, {"rest", ""}}},
      {"GET", "/t/abc/x/y%20z", "/t/{ticket}/{rest...}", {{"ticket", "abc"}, {"rest", "x/y z"}}},
      {"GET", "/t/abc/1/2/3/4/5/6", "/t/{ticket}/{rest...}", {{"ticket", "abc"}, {"rest", "1/2/3/4/5/6"}}},  // longer than any pattern
      {"GET", "/api/x/7/8", "/", {}},
      {"GET", "/files/", "/files/", {}},
      {"GET", "/files/a/b", "/files/", {}},
      {"GET", "/exact/", "GET /exact/{$}", {}},
      {"GET", "/exact/more", "/", {}},
  };
  for (const auto& c : cases) {
    auto m = router.match(c.method, c.path);
    // A null handler ends the test here, with the request in the message, as the checks after it
    // would say nothing useful.
    ASSERT_NE(m.handler, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(m.pattern, c.pattern) << c.method << " " << c.path;
    EXPECT_EQ(m.values, c.values) << c.method << " " << c.path;
  }
}

// The general pattern goes in first, so a table that took the first match would answer "wild" to
// both requests.
TEST_F(RouterTest, RegistrationOrderDoesNotMatter) {
  Router r;
  r.handle("GET /api/x/{id}", named("wild"));
  r.handle("GET /api/x/special", named("literal"));
  EXPECT_EQ(serveOnce(r, "GET", "/api/x/special").body, "literal");
  EXPECT_EQ(serveOnce(r, "GET", "/api/x/other").body, "wild");
}

// "/" matches "/files" too, yet the redirect to the subtree wins over the catch-all. The query is
// carried over behind the added slash.
TEST_F(RouterTest, SubtreeRootWithoutSlashRedirects) {
  auto s = serveOnce(router, "GET", "/files?x=1");
  EXPECT_EQ(s.status, 301);
  EXPECT_EQ(s.headers.get("Location"), "/files/?x=1");
}

// Cleaning comes before matching, or "/" would have served these paths. In "/a/../api/me" the ".."
// takes away "a", which leaves "/api/me".
TEST_F(RouterTest, UncleanPathRedirects) {
  auto s = serveOnce(router, "GET", "/api//me");
  EXPECT_EQ(s.status, 301);
  EXPECT_EQ(s.headers.get("Location"), "/api/me");
  EXPECT_EQ(serveOnce(router, "GET", "/a/../api/me").headers.get("Location"), "/api/me");
}

// The redirect's own headers for paths below a prefix, before or after cleaning, and a
// location that cannot leave the link's attribute.
TEST(RouterPlain, RedirectsBelowAPrefixCarryItsHeaders) {
  Router r;
  r.handle("/t/{ticket}/{rest...}", named("t"));
  r.handle("GET /api/me", named("me"));
  r.redirectHeaders("/t/", [](Headers& h) { h.set("X-Below", "1"); });
  // The second row is below the prefix only after cleaning, the third only before it, and both
  // carry the header. "/tx/" shares the first letters of "/t/" but not its slash, so it does not
  // count.
  struct row {
    const char* target;
    const char* location;
    bool below;
  } rows[] = {
      {"/t/abc/x/../y", "/t/abc/y", true},
      {"//t/abc/y", "/t/abc/y", true},
      {"/t/../api/me", "/api/me", true},
      {"/api/./me", "/api/me", false},
      {"/tx/../api/me", "/api/me", false},
  };
  for (const auto& c : rows) {
    auto s = serveOnce(r, "GET", c.target);
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.headers.get("Location"), c.location) << c.target;
    EXPECT_EQ(s.headers.has("X-Below"), c.below) << c.target;
  }
  // The Location header keeps the target as it was sent, while the HTML body has the quotes, angle
  // brackets and ampersand escaped.
  auto quoted = serveOnce(r, "GET", "/api//me?a=\"><b>&'");
  EXPECT_EQ(quoted.headers.get("Location"), "/api/me?a=\"><b>&'");
  EXPECT_EQ(quoted.body, "<a href=\"/api/me?a=&#34;&gt;&lt;b&gt;&amp;&#39;\">Moved Permanently</a>.\n\n");
}

// There is no catch-all here, so a miss reaches the router's own answers. "POST /api/me/{x}" needs
// one more segment than "/api/me", so POST must not show up in Allow; HEAD does, because the GET
// pattern serves it.
TEST(RouterPlain, UnknownPathGetsPlain404AndWrongMethod405) {
  Router r;
  r.handle("GET /api/me", named("me"));
  r.handle("POST /api/me/{x}", named("x"));
  auto s = serveOnce(r, "GET", "/api/other");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, "404 page not found\n");
  EXPECT_EQ(s.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.headers.get("X-Content-Type-Options"), "nosniff");
  auto m = serveOnce(r, "DELETE", "/api/me");
  EXPECT_EQ(m.status, 405);
  EXPECT_EQ(m.headers.get("Allow"), "GET, HEAD");
  EXPECT_EQ(m.body, "Method Not Allowed\n");
  EXPECT_EQ(serveOnce(r, "GET", "/api/me").body, "me");
  // HEAD runs the GET handler: the body is dropped, but Content-Length still gives the 2 bytes of
  // "me".
  auto h = serveOnce(r, "HEAD", "/api/me");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.headers.get("Content-Length"), "2");
}

// Two patterns conflict when one request fits both and neither is the narrower. "GET /a/{x}" and
// "/a/b" both fit GET /a/b, but the first is narrower by method and the second by path.
TEST(RouterPlain, ConflictsAndMalformedPatternsAreRefused) {
  struct Case {
    std::vector<const char*> before;
    const char* pattern;
  };
  const Case cases[] = {
      {{"GET /a/{x}"}, "/a/b"},          // method more specific, path more general
      {{"/{x}/b"}, "/a/{y}"},            // overlapping paths
      {{"GET /a"}, "GET /a"},            // the same pattern twice
      {{"/a/{x}"}, "/a/{y}"},            // equivalent
      {{}, "GET a"},                     // no leading slash
      {{}, "/{x...}/b"},                 // multi not at the end
      {{}, "/{x}{y}"},                   // bad wildcard
      {{}, "/{$}/a"},                    // {$} not at the end
      {{}, "/a/{x}/{x}"},                // duplicate name
  };
  for (const auto& c : cases) {
    Router r;
    // An assertion, so that a row cannot pass because its setup was refused.
    for (auto* b : c.before) ASSERT_TRUE(r.tryHandle(b, named(b))) << b;
    EXPECT_FALSE(r.tryHandle(c.pattern, named(c.pattern))) << c.pattern;
  }
  // Overlap is accepted where one pattern lies wholly inside the other: "GET /a/b" in "GET
  // /a/{x}", that in "GET /", and that in "/".
  Router ok;
  EXPECT_TRUE(ok.tryHandle("/", named("")));
  EXPECT_TRUE(ok.tryHandle("GET /api/me", named("")));
  EXPECT_TRUE(ok.tryHandle("GET /", named("")));
  EXPECT_TRUE(ok.tryHandle("GET /a/{x}", named("")));
  EXPECT_TRUE(ok.tryHandle("GET /a/b", named("")));
}

// In "/a/../../b" the second ".." finds nothing left to remove, so the result is "/b". "/a/b/.."
// ends without a slash and so does its result.
TEST(CleanPath, ResolvesDotSegmentsKeepingTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"},
      {"/a/../../b", "/b"}, {"/a/b/..", "/a"}, {"/../", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace base
