/*
 * Checks the header filters, the redirect rewriting, the plain error answer and the upload checks
 * against literal expected values. Most cases build a HeaderTable or base::Headers by hand, call
 * one policy function and compare the whole result or chosen headers. Tables of rows cover the
 * functions whose outcome depends on small differences in the input. The cases share nothing but
 * the port constant, so they can run in any order.
 */
#include "tunnel/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnel {
namespace {

// Passed as the ticket's port; a redirect to a loopback host is rewritten when it names this port.
constexpr int kPort = 5173;

TEST(RequestHeader, DropsHopCredentialsAndForwarding) {
  base::Headers in;
  // Connection names X-Custom, so the x-custom header added below must vanish although it is in no
  // fixed list.
  in.add("Connection", "keep-alive, X-Custom");
  in.add("Keep-Alive", "timeout=5");
  in.add("x-custom", "1");
  in.add("Cookie", "a=b");
  in.add("Authorization", "Bearer t");
  in.add("Origin", "https://relay");
  in.add("Referer", "https://relay/t/x/");
  in.add("X-Forwarded-For", "1.2.3.4");
  in.add("X-Real-IP", "1.2.3.4");
  in.add("Accept-Encoding", "gzip, br");
  in.add("Host", "relay");
  // The two spellings of Accept must end up under one key, in the order added.
  in.add("accept", "text/html");
  in.add("Accept", "*/*");
  in.add("Sec-WebSocket-Key", "k");
  in.add("Sec-WebSocket-Protocol", "chat");
  in.add("X-Tunnel-Authorization", "Bearer app");
  // Comparing the whole table also proves that nothing unexpected gets through, which separate
  // lookups would miss.
  HeaderTable plain = tunnelRequestHeader(in, false);
  // gzip, which the browser takes, is asked of the app; the app's own Authorization goes as
  // Authorization, the browser's never.
  EXPECT_EQ(plain, (HeaderTable{{"Accept", {"text/html", "*/*"}}, {"Accept-Encoding", {"gzip"}},
                                {"Authorization", {"Bearer app"}}}));

  // The same input as a websocket: the subprotocol now passes, the key still does not, and no
  // Accept-Encoding is set.
  HeaderTable ws = tunnelRequestHeader(in, true);
  EXPECT_EQ(ws, (HeaderTable{{"Accept", {"text/html", "*/*"}}, {"Authorization", {"Bearer app"}},
                             {"Sec-Websocket-Protocol", {"chat"}}}));
  // Even an empty request gets an Accept-Encoding, "identity", because the browser named no gzip.
  base::Headers bare;
  EXPECT_EQ(tunnelRequestHeader(bare, false), (HeaderTable{{"Accept-Encoding", {"identity"}}}));
  EXPECT_EQ(in.get("Cookie"), "a=b");  // the browser's table is left alone
}

// The rows pair each coding with its weight and its position: "*, gzip;q=0" shows that an explicit
// refusal wins over a wildcard standing before it.
TEST(RequestHeader, AcceptsGzip) {
  struct row {
    const char* value;
    bool gzip;
  } rows[] = {
      {"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true}, {"gzip;q=0", false}, {"gzip;q=0.000", false},
      {"*", true},                 {"*;q=0", false},               {"br, *;q=0.1", true}, {"*, gzip;q=0", false},
      {"identity", false},         {"", false},                    {"x-gzip", true},
  };
  // The streamed value names the failing row, as all rows share this one assertion.
  for (const auto& r : rows) EXPECT_EQ(tunnelAcceptsGzip(r.value), r.gzip) << r.value;
}

TEST(ResponseHeader, FiltersAndSetsSecurity) {
  // Mixes headers that must vanish, for their name, their value or being named by Connection, with
  // some that must survive, such as Etag.
  HeaderTable agent = {
      {"Set-Cookie", {"s=1"}},
      {"Content-Security-Policy", {"default-src 'self'"}},
      {"Access-Control-Allow-Credentials", {"true"}},
      {"Access-Control-Foo", {"x"}},
      {"Cache-Control", {"max-age=60"}},
      {"content-type", {"text/html"}},
      {"Content-Type", {"charset=x"}},
      {"Connection", {"X-Drop"}},
      {"X-Drop", {"1"}},
      {"Bad Name", {"1"}},
      {"X-Long", {std::string(kHeaderValueMaxBytes + 1, 'a'), "short"}},
      {"X-Crlf", {"a\r\nb"}},
      {"Etag", {"\"v1\""}},
  };
  base::Headers out;
  // Set beforehand to show that tunnelSecurity replaces a value already in the answer.
  out.set("X-Frame-Options", "SAMEORIGIN");
  tunnelResponseHeader(out, agent, kPort, "a/b");
  EXPECT_FALSE(out.has("Set-Cookie"));
  EXPECT_FALSE(out.has("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(out.has("Access-Control-Foo"));
  EXPECT_FALSE(out.has("X-Drop"));
  EXPECT_FALSE(out.has("Bad Name"));
  EXPECT_FALSE(out.has("X-Crlf"));
  // The value one byte over the limit is left out on its own; its valid neighbour under the same
  // name stays.
  EXPECT_EQ(out.values("X-Long"), std::vector<std::string_view>{"short"});
  // "content-type" and "Content-Type" are separate keys in the agent's table and merge under the
  // canonical name with both values.
  EXPECT_EQ(out.values("Content-Type").size(), 2u);
  EXPECT_EQ(out.get("Etag"), "\"v1\"");
  // The app's "max-age=60" is copied first and then replaced.
  EXPECT_EQ(out.get("Cache-Control"), "no-store");
  EXPECT_EQ(out.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(out.get("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads; frame-ancestors 'none'");
  EXPECT_EQ(out.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(out.get("Access-Control-Expose-Headers"), "*");
  EXPECT_EQ(out.get("Cross-Origin-Resource-Policy"), "cross-origin");
  EXPECT_EQ(out.get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(out.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(out.get("X-Content-Type-Options"), "nosniff");
}

// The differing lengths "5" and "6" cost the answer its Content-Length. Both redirect headers
// climb one level, since "a/b" holds one slash.
TEST(ResponseHeader, ConflictingFramingLosesLengthAndRedirectsStayBelow) {
  HeaderTable agent = {{"Content-Length", {"5", "6"}},
                       {"Location", {"http://localhost:5173/login?x=1"}},
                       {"Content-Location", {"/doc"}}};
  base::Headers out;
  tunnelResponseHeader(out, agent, kPort, "a/b");
  EXPECT_FALSE(out.has("Content-Length"));
  EXPECT_EQ(out.get("Location"), "../login?x=1");
  EXPECT_EQ(out.get("Content-Location"), "../doc");
}

TEST(Location, StaysBelowTheTicket) {
  struct row {
    const char* value;
    const char* rest;
    const char* want;
  } rows[] = {
      {"http://localhost:5173/login?x=1", "a/b", "../login?x=1"},
      {"/login", "", "login"},
      {"/", "a/b", "../"},
      {"/", "", "./"},
      {"http://127.0.0.2:5173/x", "", "x"},
      {"https://[::1]:5173/x#frag", "a/", "../x#frag"},
      {"http://0.0.0.0:5173", "", "./"},
      {"http://user@LOCALHOST:5173/p", "", "p"},
      {"http://localhost:5174/x", "", "http://localhost:5174/x"},
      {"http://localhost/x", "", "http://localhost/x"},
      {"http://example.com:5173/x", "", "http://example.com:5173/x"},
      {"//localhost:5173/x", "", "x"},
      {"//evil.example/x", "", "//evil.example/x"},
      {"http://localhost:5173//evil.example/x", "", ".//evil.example/x"},
      {"next/page", "a/b", "next/page"},
      {"?q=1", "a", "?q=1"},
      {"/a:b", "", "./a:b"},
      {"/?x=1", "", "?x=1"},
      {"/a/b", "c/d", "../a/b"},
      {"mailto:x@y", "", "mailto:x@y"},
      {"http://localhost:5173/%zz", "", "http://localhost:5173/%zz"},  // does not parse
      {"http://localhost:5173/a b", "", "a%20b"},
      {"", "a", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(tunnelLocation(r.value, kPort, r.rest), r.want) << r.value << " from " << r.rest;
}

TEST(Up, OneStepPerSlash) {
  EXPECT_EQ(tunnelUp(""), "./");
  EXPECT_EQ(tunnelUp("index.html"), "./");
  EXPECT_EQ(tunnelUp("a/"), "../");
  // Two slashes, two steps; the last segment "c" counts for nothing, as it is the document and not
  // a directory.
  EXPECT_EQ(tunnelUp("a/b/c"), "../../");
}

TEST(StripHop, RemovesNamedAndFixedNames) {
  // Names come from two Connection values, with a list, spaces and lower case, so splitting,
  // trimming and canonical spelling are all exercised.
  HeaderTable h = {{"Connection", {"close, X-A", " x-b "}}, {"X-A", {"1"}}, {"X-B", {"1"}},
                   {"Te", {"trailers"}},  {"Upgrade", {"h2c"}},  {"X-Keep", {"1"}}};
  stripHop(h);
  EXPECT_EQ(h, (HeaderTable{{"X-Keep", {"1"}}}));
}

TEST(ErrorPage, PlainTextWithSecurityHeaders) {
  base::ResponseWriter w;
  tunnelError(w, 404, "预览链接无效");
  EXPECT_EQ(w.status(), 404);
  // pending() is compared whole, prefix and final newline included.
  EXPECT_EQ(w.pending(), "Kelvane 预览：预览链接无效\n");
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().get("X-Frame-Options"), "DENY");
}

TEST(UploadedHeader, CanonicalAndChecked) {
  auto ok = canonicalizeTunnelHeader({{"content-type", {"a"}}, {"CONTENT-TYPE", {"b"}}, {"x-y-z", {"1"}}});
  // ASSERT and not EXPECT, because the next lines dereference the result.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("Content-Type").size(), 2u);
  EXPECT_TRUE(ok->contains("X-Y-Z"));
  struct row {
    HeaderTable h;
    const char* error;
  } bad[] = {
      {{{"", {"a"}}}, "invalid header name"},
      {{{"a b", {"a"}}}, "invalid header name"},
      {{{"a:b", {"a"}}}, "invalid header name"},
      {{{"\xc3\xa9", {"a"}}}, "invalid header name"},
      {{{std::string(kHeaderNameMaxBytes + 1, 'a'), {"a"}}}, "invalid header name"},
      {{{"A", {std::string("a\0b", 3)}}}, "invalid header value"},
      {{{"A", {"a\nb"}}}, "invalid header value"},
      {{{"A", {std::string(kHeaderValueMaxBytes + 1, 'v')}}}, "invalid header value"},
  };
  // Each row breaks one rule, so the expected text shows which check refused it.
  for (const auto& b : bad) {
    auto r = canonicalizeTunnelHeader(b.h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.error);
  }
  // Name and value of exactly the maximum size pass; together with the "+ 1" rows above this fixes
  // both limits as inclusive.
  EXPECT_TRUE(canonicalizeTunnelHeader({{std::string(kHeaderNameMaxBytes, 'a'), {std::string(kHeaderValueMaxBytes, 'v')}}}));
}

// Transfer-Encoding alone is no conflict, since a length must be present for one; "5" beside " 5 "
// is none either, because the spaces are trimmed.
TEST(Framing, Conflicts) {
  struct row {
    HeaderTable h;
    bool conflict;
  } rows[] = {
      {{{"Content-Length", {"5"}}}, false},
      {{{"Content-Length", {"5", " 5 "}}}, false},
      {{{"Content-Length", {"5", "6"}}}, true},
      {{{"Content-Length", {"5, 5"}}}, true},
      {{{"Content-Length", {"5"}}, {"Transfer-Encoding", {"chunked"}}}, true},
      {{{"Transfer-Encoding", {"chunked"}}}, false},
      {{}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(hasConflictingTunnelFraming(r.h), r.conflict);
}

}  // namespace
}  // namespace tunnel
