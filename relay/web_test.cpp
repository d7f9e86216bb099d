/*
 * Sends single requests through webFiles and compares the answers with the embedded assets
 * themselves, so the expected bodies follow whatever files are built in. Redirects, the plain 404,
 * the choice between plain and gzip form, and revalidation by ETag are each covered. Tests that
 * need a certain file skip when it is not embedded.
 */
#include "relay/web.h"

#include <gtest/gtest.h>

#include <string>

#include "base/assets.h"
#include "base/gzip.h"
#include "relay/serve_testing.h"

namespace relay {
namespace {

using testing::Served;

Served webGet(const std::string& method, const std::string& target, testing::HeaderList headers = {}) {
  return testing::serveOnce([](base::Request& req, base::ResponseWriter& w) { return webFiles(req, w); }, method, target,
                            std::move(headers));
}

TEST(WebFiles, ServesEmbeddedWebFiles) {
  // Keeps the last match. Index pages are left out because a path ending in /index.html is
  // redirected, not served.
  const base::assets::Asset* any = nullptr;
  for (const auto& a : base::assets::all())
    if (a.path.starts_with("web/") && !a.path.ends_with("/index.html")) any = &a;
  if (!any) GTEST_SKIP() << "no web files embedded";
  // Dropping the four characters of "web/" gives the request path: "web/app.mjs" becomes
  // "/app.mjs".
  std::string path = "/" + std::string(any->path.substr(4));
  Served s = webGet("GET", path);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, any->data);
  EXPECT_EQ(s.headers.get("Content-Type"), base::assets::contentType(any->path));
  EXPECT_EQ(s.headers.get("X-Content-Type-Options"), "nosniff");
  // A file asked for with a trailing slash is redirected to its plain name.
  EXPECT_EQ(webGet("GET", path + "/").status, 301);

  Served root = webGet("GET", "/");
  if (const auto* index = base::assets::find("web/index.html")) {
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, index->data);
    Served again = webGet("GET", "/index.html?x=1");
    EXPECT_EQ(again.status, 301);
    // The redirect target "./" gets the query appended, so x=1 survives as "./?x=1".
    EXPECT_EQ(again.headers.get("Location"), "./?x=1");
  } else {
    EXPECT_EQ(root.status, 404);
  }
}

TEST(WebFiles, UnknownPathsAnswerThePlain404WithTheHeaders) {
  // Three ways to miss: a well-formed path with no file, an escape that does not decode, and an
  // API path, which is just another missing file here because no router is involved.
  for (const char* path : {"/nothing-here", "/%zz", "/api/me"}) {
    Served s = webGet("GET", path);
    EXPECT_EQ(s.status, 404) << path;
    EXPECT_EQ(s.body, "404 page not found\n") << path;
    EXPECT_EQ(s.headers.get("Content-Security-Policy"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'");
    EXPECT_EQ(s.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(s.headers.get("Cache-Control"), "no-cache");
  }
}

TEST(WebFiles, TextGoesOutGzippedOnlyToClientsThatTakeIt) {
  const auto* file = base::assets::find("web/app.mjs");
  if (!file) GTEST_SKIP() << "no web files embedded";
  struct Case {
    const char* acceptEncoding;  // nullptr: no header
    bool gzip;
  };
  // A q of 0 refuses gzip however it is written, and a named gzip outranks "*": in "gzip;q=0, *"
  // the 0 decides. "gzipper" shows that the whole coding name is compared, not its beginning.
  const Case cases[] = {
      {nullptr, false},        {"gzip", true},           {"gzip, deflate, br", true}, {"br;q=1, gzip;q=0.5", true},
      {"GZIP", true},          {"x-gzip", true},         {"*", true},                 {"identity", false},
      {"gzip;q=0", false},     {"gzip; q=0.000", false}, {"*;q=0", false},            {"gzip;q=0, *", false},
      {"deflate, br", false},  {"gzipper", false},
  };
  for (const auto& c : cases) {
    testing::HeaderList h;
    if (c.acceptEncoding) h.push_back({"Accept-Encoding", c.acceptEncoding});
    Served s = webGet("GET", "/app.mjs", h);
    std::string what = c.acceptEncoding ? c.acceptEncoding : "(none)";
    ASSERT_EQ(s.status, 200) << what;
    // Expected on the plain answers too, since a cache must know that the body depends on the
    // request's Accept-Encoding.
    EXPECT_EQ(s.headers.get("Vary"), "Accept-Encoding") << what;
    EXPECT_EQ(s.headers.get("Content-Type"), "text/javascript; charset=utf-8") << what;
    if (c.gzip) {
      EXPECT_EQ(s.headers.get("Content-Encoding"), "gzip") << what;
      EXPECT_LT(s.body.size(), file->data.size() / 2) << what;
      auto plain = base::gunzip(s.body, file->data.size() + 1);
      ASSERT_TRUE(plain.has_value()) << what;
      EXPECT_EQ(*plain, file->data) << what;
    } else {
      EXPECT_FALSE(s.headers.has("Content-Encoding")) << what;
      EXPECT_EQ(s.body, file->data) << what;
    }
  }
  // pictures are sent as they are
  if (base::assets::find("web/icon-192.png")) {
    // Without a gzip form the answer does not vary, so Vary is absent, but the file still has its
    // validator.
    Served png = webGet("GET", "/icon-192.png", {{"Accept-Encoding", "gzip"}});
    EXPECT_FALSE(png.headers.has("Content-Encoding"));
    EXPECT_FALSE(png.headers.has("Vary"));
    EXPECT_FALSE(png.headers.get("ETag").empty());
  }
}

TEST(WebFiles, AReloadWithTheValidatorIsAnswered304) {
  if (!base::assets::find("web/index.html")) GTEST_SKIP() << "no web files embedded";
  Served plain = webGet("GET", "/");
  Served gz = webGet("GET", "/", {{"Accept-Encoding", "gzip"}});
  // The tags are taken from real answers, so no hash is written into the test. The two differ only
  // if the index page gets smaller under gzip.
  std::string tag(plain.headers.get("ETag")), gzTag(gz.headers.get("ETag"));
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_NE(tag, gzTag);  // two forms, two validators
  EXPECT_EQ(webGet("GET", "/").headers.get("ETag"), tag);

  struct Case {
    std::string method, ifNoneMatch;
    bool gzip;
    int status;
    std::string etag;  // of the answer
  };
  // A match is answered with the tag that matched, not the one the request's encoding would pick.
  // "*" matches the plain tag first, as that is tried first. POST ignores If-None-Match and gets
  // the full 200.
  const Case cases[] = {
      {"GET", tag, false, 304, tag},
      {"GET", gzTag, true, 304, gzTag},
      {"HEAD", gzTag, true, 304, gzTag},
      // the other form's validator still names the bytes the client holds
      {"GET", tag, true, 304, tag},
      {"GET", gzTag, false, 304, gzTag},
      {"GET", "W/" + tag, false, 304, tag},
      {"GET", "\"other\", " + gzTag, true, 304, gzTag},
      {"GET", "*", false, 304, tag},
      {"GET", "\"other\"", false, 200, tag},
      {"GET", "\"other\"", true, 200, gzTag},
      {"POST", tag, false, 200, tag},
  };
  for (const auto& c : cases) {
    testing::HeaderList h{{"If-None-Match", c.ifNoneMatch}};
    if (c.gzip) h.push_back({"Accept-Encoding", "gzip"});
    Served s = webGet(c.method, "/", h);
    std::string what = c.method + " " + c.ifNoneMatch + (c.gzip ? " gzip" : "");
    EXPECT_EQ(s.status, c.status) << what;
    EXPECT_EQ(s.headers.get("ETag"), c.etag) << what;
    EXPECT_EQ(s.headers.get("Cache-Control"), "no-cache") << what;
    // A 304 has no body, drops the content policy and returns before any Content-Encoding is set,
    // while Cache-Control stays.
    if (c.status == 304) {
      EXPECT_EQ(s.body, "") << what;
      EXPECT_FALSE(s.headers.has("Content-Security-Policy")) << what;
      EXPECT_FALSE(s.headers.has("Content-Encoding")) << what;
    }
  }
}

}  // namespace
}  // namespace relay
