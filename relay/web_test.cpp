#include "relay/web.h"

#include <gtest/gtest.h>

#include <string>

#include "base/assets.h"
#include "relay/serve_testing.h"

namespace relay {
namespace {

using testing::Served;

Served webGet(const std::string& method, const std::string& target) {
  return testing::serveOnce([](base::Request& req, base::ResponseWriter& w) { return webFiles(req, w); }, method, target);
}

TEST(WebFiles, ServesEmbeddedWebFiles) {
  const base::assets::Asset* any = nullptr;
  for (const auto& a : base::assets::all())
    if (a.path.starts_with("web/") && !a.path.ends_with("/index.html")) any = &a;
  if (!any) GTEST_SKIP() << "no web files embedded";
  std::string path = "/" + std::string(any->path.substr(4));
  Served s = webGet("GET", path);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, any->data);
  EXPECT_EQ(s.headers.get("Content-Type"), base::assets::contentType(any->path));
  EXPECT_EQ(s.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(webGet("GET", path + "/").status, 301);

  Served root = webGet("GET", "/");
  if (const auto* index = base::assets::find("web/index.html")) {
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, index->data);
    Served again = webGet("GET", "/index.html?x=1");
    EXPECT_EQ(again.status, 301);
    EXPECT_EQ(again.headers.get("Location"), "./?x=1");
  } else {
    EXPECT_EQ(root.status, 404);
  }
}

TEST(WebFiles, UnknownPathsAnswerThePlain404WithTheHeaders) {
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

}  // namespace
}  // namespace relay
