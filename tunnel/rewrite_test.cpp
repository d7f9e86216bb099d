#include "tunnel/rewrite.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnel {
namespace {

const std::string kTicket = "AbCdEfGhIjKlMnOpQrStUvWxYz012_-9";

std::string js(const std::string& body, const std::string& rest = "") {
  auto out = tunnelRewriteJS(body, rest);
  return out ? *out : body;
}
std::string css(const std::string& body, const std::string& rest = "") {
  auto out = tunnelRewriteCSS(body, rest);
  return out ? *out : body;
}

// The output with the prelude shown as "@", where it was put.
std::string marked(const std::string& out) {
  std::string p(tunnelScriptPrelude());
  size_t at = out.find(p);
  return at == std::string::npos ? out : out.substr(0, at) + "@" + out.substr(at + p.size());
}

TEST(Classify, ByMediaType) {
  struct row {
    const char* type;
    Content want;
  } rows[] = {
      {"text/html; charset=utf-8", Content::html}, {" TEXT/HTML ", Content::html},
      {"text/css", Content::css},                  {"application/javascript", Content::js},
      {"text/javascript;charset=utf-8", Content::js}, {"application/x-javascript", Content::js},
      {"text/ecmascript", Content::js},            {"application/ecmascript", Content::js},
      {"application/json", Content::none},         {"", Content::none},
      {"text/htmlx", Content::none},
  };
  for (const auto& r : rows) EXPECT_EQ(tunnelClassifyContent(r.type), r.want) << r.type;
}

TEST(Candidate, RootRelativeOnly) {
  struct row {
    std::string ref;
    bool candidate;
  } rows[] = {
      {"/", true},
      {"/assets/app.js", true},
      {"//cdn.example/x.js", false},
      {"assets/app.js", false},
      {"https://x/y", false},
      {"", false},
      {"/t/" + kTicket + "/x", false},
      {"/t/" + kTicket, false},
      {"/t/" + kTicket + "?q", false},
      {"/relay/t/" + kTicket + "#f", false},
      {"/t/" + kTicket + "x", true},          // 33 characters: not a ticket
      {"/t/" + kTicket.substr(1) + "/", true},  // 31
      {"/a//t/" + kTicket, true},             // an empty segment before
      {"/t/" + kTicket.substr(0, 31) + "!", true},
  };
  for (const auto& r : rows) EXPECT_EQ(tunnelCandidate(r.ref), r.candidate) << r.ref;
}

TEST(RewriteJS, ModuleSpecifiers) {
  struct row {
    const char* name;
    std::string in, rest, want;
  } rows[] = {
      {"static import at the root", "import a from '/src/a.js';", "", "import a from './src/a.js';"},
      {"two folders deeper", "import a from \"/src/a.js\"", "x/y/m.js", "import a from \"../../src/a.js\""},
      {"export from", "export * from '/lib.js'", "", "export * from './lib.js'"},
      {"bare import", "import '/side.js';", "a/b", "import '../side.js';"},
      {"dynamic import", "const m = await import('/m.js')", "", "const m = await import('./m.js')"},
      {"dynamic import of a template", "import(`/p/${x}.js`)", "a/", "import(`../p/${x}.js`)"},
      {"comments between", "import /* c */ x // d\n from '/y.js'", "", "import /* c */ x // d\n from './y.js'"},
      {"the root alone", "import '/'", "", "import './'"},
      {"expression argument", "import(base + '/x.js')", "", "@import(__kvImp(base + '/x.js'))"},
      {"fetch", "fetch('/api/x')", "", "fetch('/api/x')"},
      {"method named from", "Array.from('/x')", "", "Array.from('/x')"},
      {"method named import", "loader.import('/x')", "", "loader.import('/x')"},
      {"protocol-relative", "import '//cdn/x.js'", "", "import '//cdn/x.js'"},
      {"already prefixed", "import '/t/" + kTicket + "/x.js'", "", "import '/t/" + kTicket + "/x.js'"},
      {"relative", "import './x.js'", "", "import './x.js'"},
      {"empty string", "import ''", "", "import ''"},
  };
  for (const auto& r : rows) EXPECT_EQ(marked(js(r.in, r.rest)), r.want) << r.name;
}

TEST(RewriteJS, DivisionRegexAndTemplatesKeepTheScannerInStep) {
  struct row {
    const char* name;
    std::string in, want;
  } rows[] = {
      {"division chain", "x = a / b / c; import '/q.js'", "x = a / b / c; import './q.js'"},
      {"regex with escaped slashes", "r = /a\\/'b\\/\"/g; import '/q.js'", "r = /a\\/'b\\/\"/g; import './q.js'"},
      {"regex holding a comment-like text", "r = /\\/\\/x/; import '/q.js'", "r = /\\/\\/x/; import './q.js'"},
      {"regex class with slash", "r = /[/]'/; import '/q.js'", "r = /[/]'/; import './q.js'"},
      {"regex after return", "function f(){return /'/}\nimport '/q.js'", "function f(){return /'/}\nimport './q.js'"},
      {"regex after paren", "f(/'/); import '/q.js'", "f(/'/); import './q.js'"},
      {"division after paren", "(a)/2/'x'; import '/q.js'", "(a)/2/'x'; import './q.js'"},
      {"division after bracket", "a[0] / 2 / ('/x'); import '/q.js'", "a[0] / 2 / ('/x'); import './q.js'"},
      {"template with objects and arrows", "s = `${ {a:1}.a } ${ (() => { return {b:2} })() }`; import '/q.js'",
       "s = `${ {a:1}.a } ${ (() => { return {b:2} })() }`; import './q.js'"},
      {"nested templates", "s = `a${`b${c}`}d`; import '/q.js'", "s = `a${`b${c}`}d`; import './q.js'"},
      {"string in a template is not a specifier", "s = `import '/no.js'`", "s = `import '/no.js'`"},
      {"import in a string is not a statement", "s = \"import '/no.js'\"", "s = \"import '/no.js'\""},
      {"increment then regex-like", "a++ / 2; import '/q.js'", "a++ / 2; import './q.js'"},
      {"division after an increment", "a ++ /'/; import '/q.js'", "a ++ /'/; import '/q.js'"},
      {"regex after a lone plus", "a + +/'/; import '/q.js'", "a + +/'/; import './q.js'"},
      {"regex after a keyword as a property", "x.return /'/; import '/q.js'", "x.return /'/; import './q.js'"},
      {"from as a property across a comment", "a./**/from '/q.js'", "a./**/from '/q.js'"},
      {"import after a number ending in a dot", "x = 1. import('/q.js')", "x = 1. import('./q.js')"},
      {"import as a property after spaces", "a. import('/q.js')", "a. import('/q.js')"},
  };
  for (const auto& r : rows) EXPECT_EQ(js(r.in), r.want) << r.name;
}

TEST(RewriteJS, UnclosedConstructsKeepEarlierRewrites) {
  EXPECT_EQ(js("import '/a.js'; s = 'open\nimport '/b.js'"), "import './a.js'; s = 'open\nimport './b.js'");
  EXPECT_EQ(js("import '/a.js'; r = /open\nimport '/b.js'"), "import './a.js'; r = /open\nimport './b.js'");
  EXPECT_EQ(js("import '/a.js'; /* never closed import '/b.js'"), "import './a.js'; /* never closed import '/b.js'");
  EXPECT_EQ(js("import '/a.js'; s = `never ${ closed"), "import './a.js'; s = `never ${ closed");
  EXPECT_EQ(js("import '/a.js'; s = `never closed"), "import './a.js'; s = `never closed");
}

TEST(RewriteJS, LimitsPassTheBodyOnUnchanged) {
  // Ten specifiers that each grow by 23 bytes would more than double the body.
  std::string many;
  for (int i = 0; i < 10; ++i) many += "import'/'\n";
  std::string deep = "a/b/c/d/e/f/g/h/i";  // prefix of 8 "../": 24 bytes for 1
  EXPECT_EQ(tunnelRewriteJS(many, deep), std::nullopt);  // more than twice the size
  EXPECT_NE(tunnelRewriteJS(many, "a/"), std::nullopt);

  std::string rest64, rest65;
  for (int i = 0; i < 64; ++i) rest64 += "a/";
  rest65 = rest64 + "b/";
  std::string one = "import '/x.js'" + std::string(1000, ' ');
  EXPECT_NE(tunnelRewriteJS(one, rest64), std::nullopt);
  EXPECT_EQ(tunnelRewriteJS(one, rest65), std::nullopt);

  std::string big = "import '/x.js';" + std::string(kRewriteMaxBytes, ' ');
  EXPECT_EQ(tunnelRewriteJS(big, ""), std::nullopt);
  EXPECT_EQ(tunnelRewriteJS("", ""), std::nullopt);

  // Just under 4 MiB: twice the size would be more, but the cap is 4 MiB.
  std::string nearCap = "import '/x.js';" + std::string(kRewriteMaxBytes - 16, ' ');
  EXPECT_EQ(tunnelRewriteJS(nearCap, "a/b"), std::nullopt);
  EXPECT_NE(tunnelRewriteJS(nearCap, "a"), std::nullopt);

  std::optional<std::string> out;
  EXPECT_TRUE(tunnelRewriteJSBounded("let x = 1", "./", 100, out));
  EXPECT_FALSE(out.has_value());
  EXPECT_FALSE(tunnelRewriteJSBounded("import '/abc'", "../../", 14, out));
  EXPECT_TRUE(tunnelRewriteJSBounded("import '/abc'", "../../", 19, out));
  EXPECT_EQ(*out, "import '../../abc'");
}

TEST(RewriteJS, AddressReadsGoThroughTheShim) {
  struct row {
    const char* name;
    std::string in, want;
  } rows[] = {
      {"bare read", "x = location.pathname", "@x = __kvLoc.pathname"},
      {"property of window", "p = window.location.href", "@p = window.__kvLocation.href"},
      {"optional chain", "p = w?.location", "@p = w?.__kvLocation"},
      {"document's, written", "document.location = '/x'", "@document.__kvLocation = '/x'"},
      {"pattern of window", "const { history, location } = window;", "@const { history, __kvLocation:__kvLoc } = window;"},
      {"minified pattern of window", "const{history:t,location:n}=window", "@const{history:t,__kvLocation:n}=window"},
      {"assigned pattern of window", "({ location } = window)", "@({ __kvLocation:__kvLoc } = window)"},
      {"pattern of a property of window", "const { location } = window.parent", "@const { location:__kvLoc } = window.parent"},
      {"pattern of props", "const { location } = props", "@const { location:__kvLoc } = props"},
      {"pattern in for-of", "for (const {location} of list) f(location)", "@for (const {location:__kvLoc} of list) f(__kvLoc)"},
      {"literal key and value", "x = { location: 1, a: location }", "@x = { location: 1, a: __kvLoc }"},
      {"literal shorthand", "x = { a, location }", "@x = { a, location:__kvLoc }"},
      {"nested shorthand", "x = { a: { location } }", "@x = { a: { location:__kvLoc } }"},
      {"parameter", "function f(base, location) { return location.pathname }",
       "@function f(base, __kvLoc) { return __kvLoc.pathname }"},
      {"class members", "class A { location() {} get location() { return 1 } static location = 2; m() { return location } }",
       "@class A { location() {} get location() { return 1 } static location = 2; m() { return __kvLoc } }"},
      {"object methods", "o = { location() {}, get location() { return 1 } }", "o = { location() {}, get location() { return 1 } }"},
      {"private name", "this.#location = 1", "this.#location = 1"},
      {"strings and parts of names", "s = 'location'; t = \"location\"; xlocation = location_ + $location",
       "s = 'location'; t = \"location\"; xlocation = location_ + $location"},
      {"template substitution", "s = `at ${location.hash} ${`${location}`}`", "@s = `at ${__kvLoc.hash} ${`${__kvLoc}`}`"},
      {"spread, typeof, ternary", "f(...location, typeof location, a ? location : b)",
       "@f(...__kvLoc, typeof __kvLoc, a ? __kvLoc : b)"},
      {"object after a ternary colon", "x = a ? b : { location }", "@x = a ? b : { location:__kvLoc }"},
      {"block", "if (x) { location.reload() }", "@if (x) { __kvLoc.reload() }"},
      {"import of the name", "import { location } from './x.js'", "@import { location as __kvLoc } from './x.js'"},
      {"import as the name", "import { a as location } from 'x'; location()", "@import { a as __kvLoc } from 'x'; __kvLoc()"},
      {"export of the name", "let location = 1; export { location }", "@let __kvLoc = 1; export { __kvLoc as location }"},
      {"export as", "export { location as l }", "@export { __kvLoc as l }"},
      {"re-export", "export { location } from './m.js'", "export { location } from './m.js'"},
      {"comments around", "x = window /* . */ . /* c */ location", "@x = window /* . */ . /* c */ __kvLocation"},
      {"after a regular expression", "r = /location/g; location.x", "@r = /location/g; __kvLoc.x"},
      {"directive first", "'use strict';location.reload()", "'use strict';@__kvLoc.reload()"},
      {"directive on its line", "\"use strict\"\nlocation.reload()", "\"use strict\"@\n__kvLoc.reload()"},
      {"a string that is no directive", "\"a\".concat(location)", "@\"a\".concat(__kvLoc)"},
      {"hashbang", "#!/usr/bin/env x\nlocation.reload()", "#!/usr/bin/env x\n@__kvLoc.reload()"},
      {"with a specifier", "import a from '/a.js'; location.href = a", "@import a from './a.js'; __kvLoc.href = a"},
      {"computed import", "m = await import(base + p.slice(1) + `?t=${t}`)", "@m = await import(__kvImp(base + p.slice(1) + `?t=${t}`))"},
      {"computed import with options", "import(u, { with: { type: 'json' } })", "@import(__kvImp(u), { with: { type: 'json' } })"},
      {"computed import across a comment", "import( /* @vite-ignore */ f(a, (b)) )", "@import( /* @vite-ignore */ __kvImp(f(a, (b)) ))"},
      {"template import not at the root", "import(`./p/${x}.js`)", "@import(__kvImp(`./p/${x}.js`))"},
      {"literal imports are the first pass's", "import('./a.js'); import(`/p/${x}`); import.meta.url", "import('./a.js'); import(`./p/${x}`); import.meta.url"},
      {"a method named import", "loader.import(x)", "loader.import(x)"},
  };
  for (const auto& r : rows) EXPECT_EQ(marked(js(r.in)), r.want) << r.name;
}

TEST(RegexScan, EndsAfterFlagsOrAtLineBreak) {
  EXPECT_EQ(scanJSRegex("/a\\/b/gi;", 0), 8u);
  EXPECT_EQ(scanJSRegex("/[/]/u", 0), 6u);
  EXPECT_EQ(scanJSRegex("/abc\nx", 0), 4u);
  EXPECT_EQ(scanJSRegex("/abc", 0), 4u);
}

TEST(RewriteCSS, ImportAndUrlReferences) {
  struct row {
    const char* name;
    std::string in, rest, want;
  } rows[] = {
      {"unquoted url", "a{background:url(/img/a.png)}", "", "a{background:url(./img/a.png)}"},
      {"quoted url with spaces", "a{background:url( \"/img/a.png\" )}", "css/x.css", "a{background:url( \"../img/a.png\" )}"},
      {"import string", "@import '/base.css';", "", "@import './base.css';"},
      {"import url", "@import url(/base.css);", "", "@import url(./base.css);"},
      {"upper case", "@IMPORT URL(/b.css);", "", "@IMPORT URL(./b.css);"},
      {"comment before", "@import /* c */ '/b.css';", "", "@import /* c */ './b.css';"},
      {"myurl", "a{b:myurl(/x)}", "", "a{b:myurl(/x)}"},
      {"at-rule beginning with import", "@imports '/x';", "", "@imports '/x';"},
      {"protocol-relative", "a{b:url(//cdn/x.png)}", "", "a{b:url(//cdn/x.png)}"},
      {"url in a string", "a{content:'url(/x)'}", "", "a{content:'url(/x)'}"},
      {"escaped paren", "a{b:url(/a\\)b.png)}", "", "a{b:url(./a\\)b.png)}"},
      {"already prefixed", "a{b:url(/t/" + kTicket + "/x)}", "", "a{b:url(/t/" + kTicket + "/x)}"},
      {"relative", "a{b:url(x.png)}", "", "a{b:url(x.png)}"},
      {"unclosed comment", "a{b:url(/x)} /* url(/y)", "", "a{b:url(./x)} /* url(/y)"},
  };
  for (const auto& r : rows) EXPECT_EQ(css(r.in, r.rest), r.want) << r.name;
}

}  // namespace
}  // namespace tunnel
