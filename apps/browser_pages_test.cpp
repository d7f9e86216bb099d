#include "apps/browser_pages.h"

#include <gtest/gtest.h>

#include "apps/chat_steps.h"
#include "apps/chat_testing.h"
#include "capture/browser.h"
#include "capture/chat_hooks.h"

namespace apps {
namespace {

using capture::Atom;
using capture::Dump;
using capture::Node;

// A page built by hand: nodes in pre-order with their depth.
struct Page {
  Node& add(int depth, std::string role, std::string value = "", std::vector<double> frame = {}) {
    Node n;
    n.Depth = depth;
    n.Role = std::move(role);
    n.Value = std::move(value);
    n.Frame = std::move(frame);
    d.Nodes.push_back(std::move(n));
    return d.Nodes.back();
  }
  const Dump* done() {
    d.link();
    return &d;
  }
  Dump d;
};

Atom linkPress(std::string name, int ref, std::string rev = "r1") {
  Atom a;
  a.Name = std::move(name);
  a.Kind = "press";
  a.ref = ref;
  a.Attrs = {{"rev", std::move(rev)}, {"role", "AXLink"}};
  return a;
}

const Atom* named(const std::vector<Atom>& atoms, std::string_view name) {
  for (const Atom& a : atoms)
    if (a.Name == name) return &a;
  return nullptr;
}

TEST(BrowserURLs, Table) {
  struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b#c", true},
      {"http://example.com", true},
      {"https://用户.example/路径", true},
      {"ftp://example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://exa\tmple.com/", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/\r\n", false},
      {"javascript:alert(1)", false},
      {"/relative/path", false},
      {"https:///nohost", false},
      {"https://example.com/" + std::string(4096 - 20, 'a'), true},
      {"https://example.com/" + std::string(4097 - 20, 'a'), false},
  };
  for (auto& c : cases) EXPECT_EQ(capture::validateBrowserURL(c.url).has_value(), c.ok) << c.url.substr(0, 60);
  auto r = capture::validateBrowserURL("file:///etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("只支持 HTTP 或 HTTPS 网页地址"), std::string::npos);

  EXPECT_TRUE(sameDestination("https://EXAMPLE.com", "https://example.com/"));
  EXPECT_FALSE(sameDestination("https://example.com/?a=1", "https://example.com/?a=2"));
  EXPECT_FALSE(sameDestination("https://example.com/#x", "https://example.com/#y"));
  EXPECT_FALSE(sameDestination("ftp://example.com/", "ftp://example.com/"));
  EXPECT_EQ(browserHost("https://Example.com:8443/x", true), "Example.com:8443");
  EXPECT_EQ(browserHost("https://example.com:8443/x", false), "example.com");
}

TEST(BrowserReading, JoinRules) {
  EXPECT_EQ(joinReadingText("hello", "world"), "hello world");
  EXPECT_EQ(joinReadingText("你好", "世界"), "你好世界");
  EXPECT_EQ(joinReadingText("hello", "，世界"), "hello，世界");
  EXPECT_EQ(joinReadingText("see (", "x"), "see (x");
  EXPECT_EQ(joinReadingText("end", ")"), "end)");
}

TEST(BrowserReading, StatusesWithoutAPage) {
  auto none = browserReading(nullptr, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Value, capture::kNoBrowserWindowText);

  Dump empty;
  auto front = browserReading(&empty, {});
  ASSERT_EQ(front.size(), 2u);
  EXPECT_EQ(front[0].Value, kNoPageWindowFrontText);
  EXPECT_EQ(front[1].Name, "front");
  EXPECT_EQ(front[1].Attrs.at("state"), "offscreen");
  empty.WindowScope = "w1";
  auto scoped = browserReading(&empty, {});
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0].Value, kScopedNoPageText);

  Page two;
  two.add(0, "AXWindow");
  two.add(1, "AXWebArea");
  two.add(1, "AXWebArea");
  two.add(2, "AXWebArea");  // inside the second: not a page of its own
  EXPECT_EQ(browserReading(two.done(), {}).back().Value, kManyPagesText);
  Page hidden;
  hidden.add(0, "AXWindow");
  hidden.add(1, "AXWebArea", "", {0, 0, 0, 10});
  EXPECT_EQ(browserReading(hidden.done(), {}).back().Value, kNoVisiblePageText);
  Page blank;
  blank.add(0, "AXWebArea");
  blank.add(1, "AXStaticText", "   ");
  EXPECT_EQ(browserReading(blank.done(), {}).back().Value, kNoReadableTextText);
}

TEST(BrowserReading, RowsLinksAndLines) {
  Page p;
  Node& area = p.add(0, "AXWebArea");                                        // 0
  area.Destination = "https://example.com/page";
  p.add(1, "AXHeading");                                                     // 1
  p.add(2, "AXStaticText", "Title");                                         // 2
  p.add(1, "AXGroup");                                                       // 3
  p.add(2, "AXStaticText", "Hello", {0, 100, 40, 16});                       // 4
  p.add(2, "AXStaticText", "world", {42, 101, 40, 16});                      // 5
  p.add(2, "AXStaticText", "，好", {82, 100, 20, 16});                       // 6
  Node& away = p.add(1, "AXLink");                                           // 7
  away.Destination = "https://other.example/x";
  p.add(2, "AXStaticText", "Other site");                                    // 8
  Node& self = p.add(1, "AXLink");                                           // 9
  self.Destination = "https://EXAMPLE.com/page";
  p.add(2, "AXStaticText", "This page");                                     // 10
  p.add(1, "AXButton");                                                      // 11
  p.add(2, "AXHeading");                                                     // 12
  p.add(3, "AXStaticText", "in a button");                                   // 13
  p.add(1, "AXHeading");                                                     // 14
  Node& inHeading = p.add(2, "AXLink");                                      // 15
  inHeading.Destination = "https://third.example/";
  p.add(3, "AXStaticText", "Heading link");                                  // 16
  Node& plain = p.add(1, "AXLink");                                          // 17
  plain.Destination = "https://fourth.example/";
  p.add(2, "AXStaticText", "keep name");                                     // 18
  p.d.WindowScope = "scope";
  std::vector<Atom> atoms = {linkPress("go/other", 7, "r7"), linkPress("self", 9), linkPress("go_third", 15, "r15"),
                             linkPress("plain", 17, "r17"), linkPress("link-x", -1)};
  auto out = browserReading(p.done(), atoms);
  const Atom* list = named(out, "messages");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Attrs.at("role"), "document");
  EXPECT_EQ(list->Attrs.at("disabled"), "1");
  EXPECT_EQ(list->Attrs.at("site"), "example.com");
  EXPECT_EQ(list->Attrs.at("context").size(), 24u);
  std::vector<std::pair<std::string, std::string>> rows;
  for (auto& it : list->Items) rows.emplace_back(it.Group, it.Text);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"标题", "Title"},
                                                                    {"正文", "Hello world，好"},
                                                                    {"链接", "Other site"},
                                                                    {"链接", "This page"},
                                                                    {"链接", "Heading link"},
                                                                    {"链接", "keep name"}}));
  // Followable links carry their press; the page's own link does not.
  EXPECT_TRUE(list->Items[3].Attrs.empty());
  const std::string other = list->Items[2].Attrs.at("action");
  EXPECT_TRUE(other.starts_with("link-"));
  EXPECT_EQ(other.size(), 5u + 24u);
  EXPECT_EQ(list->Items[2].Attrs.at("version"), "r7");
  EXPECT_EQ(list->Items[2].Attrs.at("site"), "other.example");
  EXPECT_EQ(list->Items[5].Attrs.at("action"), "plain");
  ASSERT_TRUE(named(out, other));
  EXPECT_EQ(named(out, other)->Attrs.at("readingLink"), "1");
  EXPECT_FALSE(named(out, "self")->Attrs.contains("readingLink"));
  EXPECT_TRUE(named(out, "plain")->Attrs.contains("readingLink"));

  // The pinned window keeps only the list and the presses it names.
  testing::ChatWindow win("com.apple.Safari");
  win.d->app = "browser";
  win.env = {{"KELVANE_WINDOW_APP", "com.apple.Safari"}, {"KELVANE_WINDOW_ID", "12:34:56"}};
  win.d->dump = p.d;
  auto pinned = pinnedReading(*win.d, out, nullptr);
  std::vector<std::string> kept;
  for (auto& a : pinned) kept.push_back(a.Name);
  EXPECT_EQ(kept, (std::vector<std::string>{"messages", other, list->Items[4].Attrs.at("action"), "plain"}));
  // A press whose version moved since the list was built goes too.
  out[0].Attrs["rev"] = "r8";
  for (auto& a : out)
    if (a.Name == "plain") a.Attrs["rev"] = "moved";
  EXPECT_EQ(pinnedReading(*win.d, out, nullptr).size(), 2u);

  base::Error err = base::fail("scan failed").error();
  struct {
    std::string name;
    std::function<void()> setup;
    const base::Error* err;
  } refusals[] = {
      {"scan error", [] {}, &err},
      {"no grant", [&] { win.env.erase("KELVANE_WINDOW_ID"); }, nullptr},
      {"no scope", [&] { win.d->dump->WindowScope.clear(); }, nullptr},
  };
  for (auto& c : refusals) {
    c.setup();
    auto r = pinnedReading(*win.d, out, c.err);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].Name, "readingStatus");
    EXPECT_EQ(r[0].Value, capture::kReadingUnavailableText);
  }
}

TEST(BrowserReading, LongPagesAreCut) {
  Page p;
  p.add(0, "AXWebArea");
  for (int i = 0; i < 100; ++i) p.add(1, "AXStaticText", "row " + std::to_string(i));
  auto out = browserReading(p.done(), {});
  const Atom* list = named(out, "messages");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Items.size(), 97u);
  EXPECT_EQ(list->Items.back().Text, kReadingCutText);
  EXPECT_EQ(list->Items.back().Group, "阅读范围");

  Page big;
  big.add(0, "AXWebArea");
  for (int i = 0; i < 3; ++i) big.add(1, "AXStaticText", std::string(30000, 'a' + i));
  list = nullptr;
  auto out2 = browserReading(big.done(), {});
  list = named(out2, "messages");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Items.size(), 3u);
  EXPECT_EQ(list->Items[2].Text, kReadingCutText);

  // A page already read by the chat reader keeps its own list.
  Atom existing;
  existing.Name = "messages";
  existing.Kind = "list";
  auto kept = browserReading(p.done(), {existing});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].Items.empty());
}

}  // namespace
}  // namespace apps

namespace apps {
namespace {

TEST(BrowserReading, ConfirmWindowLocation) {
  testing::ChatWindow win("com.apple.Safari");
  int asks = 0;
  std::vector<std::string> answers = {"not json", R"({"url": "https://a.example/old"})", R"({"Url": "https://A.example"})"};
  std::string lastScope;
  LocationProbe probe;
  probe.ask = [&](const base::json::Object& req) -> base::Result<std::string> {
    lastScope = req.contains("windowScope") ? std::string(req.at("windowScope").as_string()) : "";
    if (static_cast<size_t>(asks) >= answers.size()) return base::fail("probe gone");
    return answers[static_cast<size_t>(asks++)];
  };
  probe.wait = [&](std::chrono::milliseconds ms) { win.clock.advance(ms); };
  EXPECT_TRUE(confirmWindowLocation(*win.d, "https://a.example/", std::nullopt, "w1", probe));
  EXPECT_EQ(asks, 3);
  EXPECT_EQ(lastScope, "w1");
  EXPECT_TRUE(win.d->force);

  // Never the target: false once 2.5 s have passed, or at an earlier deadline.
  asks = 0;
  answers.assign(100, R"({"URL": "https://b.example/"})");
  win.d->force = false;
  auto t0 = win.clock.steady();
  EXPECT_FALSE(confirmWindowLocation(*win.d, "https://a.example/", std::nullopt, "", probe));
  EXPECT_GE(win.clock.steady() - t0, std::chrono::milliseconds(2500));
  EXPECT_LT(win.clock.steady() - t0, std::chrono::milliseconds(2700));
  EXPECT_TRUE(win.d->force);
  EXPECT_EQ(lastScope, "");
  t0 = win.clock.steady();
  EXPECT_FALSE(confirmWindowLocation(*win.d, "https://a.example/", t0 + std::chrono::milliseconds(300), "", probe));
  EXPECT_LT(win.clock.steady() - t0, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace apps

namespace apps {
namespace {

struct RecordingOpener : capture::BrowserOpener {
  base::Result<void> open(const std::string& bundle, const std::string& url) override {
    opened.emplace_back(bundle, url);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> opened;
};

TEST(BrowserReading, GrokLandingAndOpen) {
  testing::ChatWindow win("com.apple.Safari");
  win.d->app = "grokweb";
  win.env["KELVANE_GROK_SAFARI"] = "1";
  win.d->grokScope = "old";
  auto atoms = grokLanding(*win.d);
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0].Value, kGrokLandingText);
  EXPECT_EQ(atoms[1].Name, "openGrok");
  EXPECT_EQ(atoms[1].Attrs.at("risk"), "confirm");
  std::string rev = atoms[1].Attrs.at("rev");
  EXPECT_EQ(rev.size(), 24u);
  EXPECT_TRUE(win.d->grokScope.empty());
  EXPECT_EQ(grokLanding(*win.d)[1].Attrs.at("rev"), rev);  // kept until pressed

  RecordingOpener opener;
  struct {
    std::string name, verb, arg, scope;
  } refused[] = {{"set", "set", "", ""}, {"argument", "press", "x", ""}, {"chat page showing", "press", "", "chat"}};
  for (auto& c : refused) {
    win.d->grokScope = c.scope;
    EXPECT_FALSE(openGrok(*win.d, c.verb, c.arg, opener)) << c.name;
  }
  win.d->grokScope.clear();
  win.env.erase("KELVANE_GROK_SAFARI");
  EXPECT_FALSE(openGrok(*win.d, "press", "", opener));
  win.env["KELVANE_GROK_SAFARI"] = "1";
  ASSERT_TRUE(openGrok(*win.d, "press", "", opener));
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], std::make_pair(std::string("com.apple.Safari"), std::string(kGrokHome)));
  EXPECT_TRUE(win.d->grokOpenRev.empty());
  EXPECT_TRUE(win.d->force);
  EXPECT_NE(grokLanding(*win.d)[1].Attrs.at("rev"), rev);
}

}  // namespace
}  // namespace apps

namespace apps {
namespace {

// Reads back the source's atoms as they stand; the test changes its tree in between.
class scriptedHost final : public agent::execHost {
 public:
  explicit scriptedHost(capture::AXDriver& d) : d_(d) {}
  std::string share() override { return ""; }
  std::vector<capture::Driver*> drivers() override { return {&d_}; }
  agent::appLock lock(const std::string&, base::SysTime) override { return agent::appLock(mu_); }
  uint64_t coalesceBegin(const std::string&) override { return 0; }
  bool coalesceSuperseded(const std::string&, uint64_t) override { return false; }
  agent::syncOut sync(capture::Driver&) override {
    ++syncs;
    if (onSync) onSync();
    agent::syncOut out;
    for (auto& a : d_.atoms) out.atoms[a.Name] = a;
    return out;
  }
  void markWhole(const std::string&) override {}
  void notifyBurst(const std::string&) override {}
  void acted(const std::string&, base::SteadyTime) override {}
  std::chrono::nanoseconds settle() override { return std::chrono::nanoseconds(0); }
  void requireLauncher() override {}
  bool privacyPaused() override { return false; }
  std::function<void()> onSync;
  int syncs = 0;

 private:
  capture::AXDriver& d_;
  std::timed_mutex mu_;
};

TEST(BrowserSteps, LinkAndNavigationReadBack) {
  testing::ChatWindow win("com.apple.Safari");
  win.d->app = "browser";
  Page p;
  p.add(0, "AXWindow");
  p.add(1, "AXWebArea").Destination = "https://a.example/";
  p.add(2, "AXLink").Destination = "https://b.example/next";
  p.done();
  p.d.WindowScope = "w1";
  win.d->dump = p.d;
  scriptedHost host(*win.d);
  agent::executorOptions opt;
  opt.clock = &win.clock;
  opt.sleep = [&](std::chrono::nanoseconds d) { win.clock.advance(d); };
  agent::Executor ex(host, opt);

  std::vector<std::string> shown;  // the addresses the window reports, one per ask
  std::vector<std::string> scopes;
  LocationProbe probe;
  probe.ask = [&](const base::json::Object& req) -> base::Result<std::string> {
    scopes.push_back(req.contains("windowScope") ? std::string(req.at("windowScope").as_string()) : "");
    if (shown.empty()) return base::fail("probe gone");
    std::string url = shown.front();
    if (shown.size() > 1) shown.erase(shown.begin());
    return "{\"URL\":\"" + url + "\"}";
  };
  probe.wait = [&](std::chrono::milliseconds ms) { win.clock.advance(ms); };

  auto run = [&](const std::string& name, const std::string& verb, const std::string& arg, const Atom& atom,
                 std::chrono::seconds deadline = std::chrono::seconds(10)) {
    wire::Job j;
    j.ID = "j";
    j.Addr = "browser/" + name;
    j.Verb = verb;
    j.Arg = arg;
    j.Deadline = win.clock.now() + deadline;
    agent::jobRun r(ex, j);
    r.app = "browser";
    r.name = name;
    r.src = win.d.get();
    r.atom = atom;
    r.arg = arg;
    r.start = win.clock.steady();
    return browserAfterAct(r, probe);
  };
  Atom link = linkPress("link-1", 2);
  link.Attrs["readingLink"] = "1";
  Atom nav;
  nav.Name = "navigate";
  nav.Kind = "fill";
  nav.ref = -1;

  struct Case {
    const char* name;
    Atom atom;
    std::string verb, arg;
    std::vector<std::string> shown;
    std::string scopeAfter;  // the window scope the read-back finds
    std::string outcome, detail;
    std::string scopeAsked;
  } cases[] = {
      {"the link's page shows in the same window", link, "press", "", {"https://a.example/", "https://B.example/next"},
       "w1", "confirmed", std::string(kLinkConfirmedText), "w1"},
      {"the link opened, but the window changed", link, "press", "", {"https://b.example/next"}, "w2", "unknown",
       std::string(kLinkUnconfirmedText), "w1"},
      {"the link's page never shows", link, "press", "", {"https://a.example/"}, "w1", "unknown",
       std::string(kLinkUnconfirmedText), "w1"},
      {"an opened address read back", nav, "set", "https://c.example", {"https://c.example/"}, "w1", "confirmed",
       std::string(kNavigateConfirmedText), ""},
      {"an opened address not shown", nav, "set", "https://c.example", {}, "w1", "unknown",
       std::string(kNavigateUnconfirmedText), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    shown = c.shown;
    scopes.clear();
    win.d->dump->WindowScope = "w1";
    host.onSync = [&] { win.d->dump->WindowScope = c.scopeAfter; };
    auto got = run(c.atom.Name, c.verb, c.arg, c.atom);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Outcome, c.outcome);
    EXPECT_EQ(got->Detail, c.detail);
    ASSERT_FALSE(scopes.empty());
    EXPECT_EQ(scopes.front(), c.scopeAsked);
    EXPECT_TRUE(win.d->force);
    win.d->force = false;
  }
  // A link without a window scope is not checked; the wait ends at the job's deadline.
  win.d->dump->WindowScope = "";
  host.onSync = nullptr;
  scopes.clear();
  auto unscoped = run("link-1", "press", "", link);
  ASSERT_TRUE(unscoped);
  EXPECT_EQ(unscoped->Detail, kLinkUnconfirmedText);
  EXPECT_TRUE(scopes.empty());
  shown.clear();
  auto t0 = win.clock.steady();
  auto cut = run("navigate", "set", "https://c.example", nav, std::chrono::seconds(1));
  EXPECT_EQ(cut->Outcome, "unknown");
  EXPECT_LT(win.clock.steady() - t0, std::chrono::milliseconds(1300));
  // Any other job of the browser, and other apps, go on to the generic steps.
  EXPECT_FALSE(run("back", "press", "", linkPress("back", 1)));
}

}  // namespace
}  // namespace apps
