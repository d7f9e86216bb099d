#include "tunnel/html.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnel {
namespace {

// The page without the shim, for comparing markup.
std::string unshimmed(const std::optional<std::string>& page, std::string_view body) {
  std::string out = page ? *page : std::string(body);
  if (size_t at = out.find(tunnelPageShim()); at != std::string::npos) out.erase(at, tunnelPageShim().size());
  return out;
}

TEST(TunnelHTML, Rewriting) {
  struct row {
    const char* name;
    std::string body, rest, want;
  } rows[] = {
      {"root src", R"(<img src="/logo.png">)", "", R"(<img src="./logo.png">)"},
      {"two deep", R"(<img src="/logo.png">)", "a/b/", R"(<img src="../../logo.png">)"},
      {"protocol-relative", R"(<img src="//cdn/logo.png">)", "", R"(<img src="//cdn/logo.png">)"},
      {"unquoted", R"(<img src=/logo.png>)", "", R"(<img src=/logo.png>)"},
      {"data-src", R"(<img data-src="/logo.png">)", "", R"(<img data-src="/logo.png">)"},
      {"quote cut by an apostrophe", R"(<img src="/it's.png">)", "", R"(<img src="/it's.png">)"},
      {"already below a ticket", R"(<a href="/t/AbCdEfGhIjKlMnOpQrStUvWxYz012_-9/x">)", "",
       R"(<a href="/t/AbCdEfGhIjKlMnOpQrStUvWxYz012_-9/x">)"},
      {"form and root", R"(<form action="/"><button formaction='/go'>)", "x/",
       R"(<form action="../"><button formaction='../go'>)"},
      {"srcset", R"(<img srcset="/a.png 1x, /b.png 2x">)", "", R"(<img srcset="./a.png 1x, ./b.png 2x">)"},
      {"srcset with data", R"(<img srcset="data:image/png;base64,AA,BB 1x, /b.png 2x">)", "",
       R"(<img srcset="data:image/png;base64,AA,BB 1x, ./b.png 2x">)"},
      {"style attribute", R"x(<div style="background:url(/bg.png)">)x", "", R"x(<div style="background:url(./bg.png)">)x"},
      {"comment untouched", R"(<!-- <img src="/x.png"> --><img src="/y.png">)", "",
       R"(<!-- <img src="/x.png"> --><img src="./y.png">)"},
      {"inline module", R"(<script type="module">import a from "/app.js";</script>)", "",
       R"(<script type="module">import a from "./app.js";</script>)"},
      {"external script content", R"(<script src="/s.js">import a from "/app.js";</script>)", "",
       R"(<script src="./s.js">import a from "/app.js";</script>)"},
      {"import map", R"(<script type="importmap">{"imports":{"a":"/app.js"}}</script>)", "",
       R"(<script type="importmap">{"imports":{"a":"/app.js"}}</script>)"},
      {"json data", R"(<script type='application/json'>import a from "/app.js";</script>)", "",
       R"(<script type='application/json'>import a from "/app.js";</script>)"},
      {"style element unclosed", "<style>@import \"/a.css\";", "", "<style>@import \"./a.css\";"},
  };
  for (const auto& r : rows) EXPECT_EQ(unshimmed(tunnelRewriteHTML(r.body, r.rest), r.body), r.want) << r.name;
  // Deep paths are never rewritten.
  std::string deep(65, '/');
  EXPECT_FALSE(tunnelRewriteHTML(R"(<img src="/a">)", deep));
}

TEST(TunnelHTML, ShimPlace) {
  const std::string shim(tunnelPageShim());
  struct row {
    const char* name;
    std::string page;
    int64_t at;  // -1: none
  } rows[] = {
      {"after head", "<html><head><title>x</title></head>", 12},
      {"after meta charset", "<head><meta name=a><meta charset=utf-8><title>", 39},
      {"meta after a link is not looked at", "<head><link rel=x><meta charset=utf-8>", 6},
      {"self-closed head skipped", "<!doctype html><head/><body>", 15},
      {"doctype first", "<!doctype html><p>hi", 15},
      {"body only", "<p>a</p><body class=x><p>", 22},
      {"none", "<p>hello</p>", -1},
      {"comment skipped", "<!-- <head> --><html>", 21},
      {"marker present", "<head><script>window.__kvTunnel=1</script>", -1},
  };
  for (const auto& r : rows) EXPECT_EQ(tunnelShimInsertPos(r.page), r.at) << r.name;

  auto page = tunnelRewriteHTML("<html><head><title>x</title></head><body></body></html>", "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find(shim), 12u);
  auto again = tunnelRewriteHTML(*page, "");
  EXPECT_FALSE(again) << "a page with the shim gets no second one";
  // A page whose size plus the shim passes 4 MiB is rewritten but gets no shim.
  std::string big = "<head><img src=\"/a.png\">" + std::string((size_t{4} << 20) - 100, 'x');
  auto large = tunnelRewriteHTML(big, "");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->find("window.__kvTunnel"), std::string::npos);
  EXPECT_NE(large->find("src=\"./a.png\""), std::string::npos);
}

TEST(TunnelHTML, ScriptTypes) {
  struct row {
    std::string tag;
    bool js;
  } rows[] = {
      {"<script>", true},
      {"<script type=module>", true},
      {"<script type=\"text/javascript; charset=utf-8\">", true},
      {"<script type=' Module '>", true},
      {"<script type=\"\">", true},
      {"<script type=importmap>", false},
      {"<script type=\"text/template\">", false},
      {"<script defer src=\"/x.js\">", false},
  };
  for (const auto& r : rows) EXPECT_EQ(htmlScriptIsJS(r.tag), r.js) << r.tag;
  EXPECT_TRUE(htmlTagMatches("<SCRIPT>", 0, "script"));
  EXPECT_FALSE(htmlTagMatches("<scripts>", 0, "script"));
  EXPECT_EQ(htmlFindCloseTag("a</Style >b", 0, "style"), 1);
  EXPECT_EQ(htmlFindCloseTag("a</styles>", 0, "style"), -1);
  EXPECT_EQ(htmlFindCloseTag("a</style", 0, "style"), 1);
}

}  // namespace
}  // namespace tunnel
