#include <gtest/gtest.h>

#include "base/error.h"
#include "capture/ax_driver.h"
#include "capture/ax_testing.h"

namespace capture {
namespace {

using testing::atomNamed;
using testing::itemOf;
using testing::namesOf;
using testing::treeOf;
using testing::windowOutline;
using namespace std::chrono_literals;

class AXAct : public testing::AXFixture {
 protected:
  // A source that has read its app once.
  std::unique_ptr<AXDriver> scanned(const std::string& bundle, std::string_view outline, std::vector<Pack> packs = {},
                                    std::shared_ptr<ChatHooks> chat = nullptr, std::string_view rules = "[]",
                                    const base::json::Object& extra = {}) {
    oneApp(bundle, outline, rules, extra);
    auto d = driver(bundle, std::move(packs), std::move(chat));
    d->Budget(1800);
    auto r = d->Scan();
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return d;
  }
  // The do requests the probe received.
  std::vector<base::json::Object> dos() const {
    std::vector<base::json::Object> out;
    for (auto& r : requests())
      if (r.at("op").as_string() == "do") out.push_back(r);
    return out;
  }
  static Atom atomAt(std::string name, std::string kind, int ref, Attrs attrs = {}) {
    Atom a;
    a.Name = std::move(name);
    a.Kind = std::move(kind);
    a.ref = ref;
    a.Attrs = std::move(attrs);
    return a;
  }
};

constexpr std::string_view kCodex = R"(Window "Codex"
  Button "Sidebar" press
  WebArea "Thread" dest="app://thread/1"
    TextArea "Message" set v="hello"
    Button "Send" press
)";

std::string mailTree() { return testing::sourceDir() + "/testdata/dumps/mail-inbox.json"; }

TEST_F(AXAct, DoRequestsAsSent) {
  const std::string bundle = "com.example.mail";
  scenario({{"start", base::json::Value(mailTree())}}, {{bundle, "start"}});
  auto d = driver(bundle);
  auto r = d->Scan();
  ASSERT_TRUE(r) << r.error().text();
  const Atom* messages = atomNamed(*r, "Messages");
  const Atom* search = atomNamed(*r, "Search_mail");
  const Atom* compose = atomNamed(*r, "Compose");
  ASSERT_TRUE(messages && search && compose) << ::testing::PrintToString(namesOf(*r));
  Atom versioned = *compose;
  versioned.Attrs["rev"] = "0123456789abcdef01234567";

  ASSERT_TRUE(d->Act(*messages, "open", "1"));
  ASSERT_TRUE(d->Act(*messages, "act", "0:Archive"));
  ASSERT_TRUE(d->Act(*search, "set", "hello"));
  ASSERT_TRUE(d->Act(*compose, "press", ""));
  ASSERT_TRUE(d->Act(versioned, "press", ""));

  auto raw = rawLines();
  ASSERT_EQ(raw.size(), 6u);
  EXPECT_EQ(raw[1],
            R"({"act":"press","arg":"1","browser":false,"bundle":"com.example.mail","chatPage":-1,"chatRoot":-1,)"
            R"("chatURL":"","composing":false,"draftIndex":-1,"idx":12,"label":"Bob Li","linkDocument":"",)"
            R"("linkRoot":-1,"linkTarget":"","op":"do","role":"AXRow","scope":"","strict":false,"windowScope":"w:1"})");
  struct Want {
    int64_t idx;
    const char* act;
    const char* role;
    const char* label;
    const char* arg;
    bool strict;
  };
  const Want want[] = {
      {12, "press", "AXRow", "Bob Li", "1", false},
      {10, "press", "AXButton", "Archive", "", false},  // the row's action node; no argument
      {3, "set", "AXSearchField", "Search mail", "hello", false},
      {2, "press", "AXButton", "Compose", "", false},
      {2, "press", "AXButton", "Compose", "", true},  // a control with a version is strict
  };
  auto sent = dos();
  ASSERT_EQ(sent.size(), std::size(want));
  for (size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(sent[k].at("idx").as_int64(), want[k].idx);
    EXPECT_EQ(sent[k].at("act").as_string(), want[k].act);
    EXPECT_EQ(sent[k].at("role").as_string(), want[k].role);
    EXPECT_EQ(sent[k].at("label").as_string(), want[k].label);
    EXPECT_EQ(sent[k].at("arg").as_string(), want[k].arg);
    EXPECT_EQ(sent[k].at("strict").as_bool(), want[k].strict);
  }
  EXPECT_FALSE(d->force);
}

TEST_F(AXAct, RefusalsAndMissingTargets) {
  const std::string bundle = "com.example.mail";
  scenario({{"start", base::json::Value(mailTree())}}, {{bundle, "start"}});
  auto d = driver(bundle);
  auto before = d->Act(atomAt("ghost", "press", 2), "press", "");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "这一项没有可按的元素") << "no tree yet";
  auto r = d->Scan();
  ASSERT_TRUE(r);
  Atom messages = *atomNamed(*r, "Messages");
  Atom rows = atomAt("rows", "list", 5);
  rows.Items = {itemOf("Alpha", {}, 5), itemOf("Beta", {}, 12)};
  rows.Items[0].lacks = "Open";
  Atom longRows = rows;
  longRows.Items[0].Text = std::string(31, 'x');

  struct Case {
    const Atom* atom;
    const char* verb;
    const char* arg;
    const char* text;
    bool refused;
  };
  Atom ghost = atomAt("ghost", "press", -1);
  Atom beyond = atomAt("beyond", "press", 999);
  const Case cases[] = {
      {&messages, "open", "3", "没有第 3 项", false},
      {&messages, "open", "x", "没有第 x 项", false},
      {&messages, "open", "-1", "没有第 -1 项", false},
      {&messages, "act", "0", "没有第 0 项", false},
      {&messages, "act", "5:Archive", "没有第 5:Archive 项", false},
      {&messages, "act", "0:Nope", "refused：「Alice Chen · Quarterly report」上没有「Nope」", true},
      {&messages, "act", "1:Flag", "refused：「Bob Li · Lunch on Friday? · Ye…」上的「Flag」现在是灰的", true},
      {&rows, "open", "0", "refused：「Alpha」上没有「Open」（多半它已经是当前的）", true},
      {&longRows, "pick", "0", "refused：「xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…」上没有「Open」（多半它已经是当前的）", true},
      {&ghost, "press", "", "这一项没有可按的元素", false},
      {&beyond, "set", "x", "这一项没有可按的元素", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.arg);
    auto e = d->Act(*c.atom, c.verb, c.arg);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.text);
    EXPECT_EQ(base::isRefused(e.error()), c.refused);
  }
  EXPECT_TRUE(dos().empty());
}

TEST_F(AXAct, SwitchShownAsTwoChoices) {
  const std::string bundle = "com.example.switch";
  auto d = scanned(bundle, "Window \"Prefs\"\n  CheckBox \"Wi-Fi\" press v=1\n");
  Atom sw = atomAt("Wi-Fi", "pick", 1);
  sw.Value = "on";
  sw.Items = {itemOf("off", {}, 1), itemOf("on", {}, 1)};
  ASSERT_TRUE(d->Act(sw, "pick", "1"));
  EXPECT_TRUE(dos().empty()) << "already on: nothing to press";
  ASSERT_TRUE(d->Act(sw, "pick", "0"));
  auto sent = dos();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("idx").as_int64(), 1);
  EXPECT_EQ(sent[0].at("act").as_string(), "press");
  EXPECT_EQ(sent[0].at("arg").as_string(), "0");
}

TEST_F(AXAct, MovedControlMakesTheNextScanWhole) {
  const std::string bundle = "com.example.notes";
  auto d = scanned(bundle, "Window \"Notes\"\n  Button \"New note\" press\n  Button \"Delete\" press\n", {}, nullptr,
                   R"([{"match": {"op": "do", "idx": 1}, "error": "moved：控件已移动", "code": 3},
                       {"match": {"op": "do", "idx": 2}, "error": "stale element", "code": 3},
                       {"match": {"op": "do", "idx": 0}, "error": "app not running: com.example.notes", "code": 2}])");
  struct Case {
    int ref;
    const char* text;
    bool moved;
  };
  const Case cases[] = {
      {1, "moved：控件已移动", true},  // the word once
      {2, "moved：stale element", true},
      {0, "app not running: com.example.notes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    d->force = false;
    auto e = d->Act(atomAt("b", "press", c.ref), "press", "");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.text);
    EXPECT_EQ(base::isMoved(e.error()), c.moved);
    EXPECT_EQ(d->force, c.moved);
  }
  // After a moved answer the whole app is read again, and the atoms come from it.
  d->force = false;
  ASSERT_FALSE(d->Act(atomAt("b", "press", 1), "press", ""));
  clock.advance(100ms);
  auto after = d->Scan();
  ASSERT_TRUE(after);
  EXPECT_EQ(lastOp(), "scan");
  EXPECT_NE(atomNamed(*after, "Delete"), nullptr);
  EXPECT_FALSE(d->force);
}

TEST_F(AXAct, SharingModesRefuse) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* app;  // the pack's app name, empty for none
    bool granted;
    Atom atom;
    bool sent;  // the action reaches the probe
  };
  const std::string bundle = "com.example.sharing";
  auto front = atomAt("front", "press", -1);
  auto plain = atomAt("New_note", "press", 1);
  auto withRev = atomAt("New_note", "press", 1, {{"rev", "r1"}});
  auto link = atomAt("link-1", "press", 1, {{"readingLink", "1"}, {"rev", "r1"}});
  const Case cases[] = {
      {"picture only: even front", {{"KELVANE_ONLY_BUNDLE", bundle}}, "", true, front, false},
      {"picture only", {{"KELVANE_ONLY_BUNDLE", bundle}}, "", true, withRev, false},
      {"pinned chat: front", {{"KELVANE_WINDOW_APP", bundle}}, "claude", true, front, false},
      {"pinned chat: no version", {{"KELVANE_WINDOW_APP", bundle}}, "claude", true, plain, false},
      {"pinned chat: window not granted", {{"KELVANE_WINDOW_APP", bundle}}, "claude", false, withRev, false},
      {"pinned chat: granted, versioned", {{"KELVANE_WINDOW_APP", bundle}}, "claude", true, withRev, true},
      {"pinned browser: not a reading link", {{"KELVANE_WINDOW_APP", bundle}}, "browser", true, withRev, false},
      {"web chat without its own browser window", {}, "grokweb", true, withRev, false},
      {"another app's window is pinned", {{"KELVANE_WINDOW_APP", "com.other"}}, "", false, plain, true},
  };
  oneApp(bundle, "Window \"Notes\"\n  Button \"New note\" press\n", "[]",
         base::json::parse(R"({"windowScope": "w:3"})")->get_object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Pack> packs;
    if (*c.app) packs.push_back(packOf("match bundle=" + bundle + "\napp " + c.app + "\n"));
    std::shared_ptr<ChatHooks> chat;
    if (c.granted) chat = std::make_shared<testing::GrantedWindow>();
    // The sharing mode is switched on after the scan: only the action is under test.
    env.clear();
    auto src = driver(bundle, packs, chat);
    src->Budget(1800);
    (void)src->Scan();
    env = c.env;
    freshLog();
    auto r = src->Act(c.atom, "press", "");
    EXPECT_EQ(!requests().empty(), c.sent);
    if (!c.sent) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::isRefused(r.error())) << r.error().text();
    }
  }
}

TEST_F(AXAct, ChatContextOfTheDoRequest) {
  const std::string bundle = "com.example.codex";
  auto d = scanned(bundle, kCodex);
  ASSERT_TRUE(d->chatApp());
  struct Case {
    Atom atom;
    const char* verb;
    const char* arg;
    const char* error;  // empty: sent
    int64_t chatRoot;
    const char* chatURL;
    bool composing;
  };
  const Case cases[] = {
      {atomAt("send", "press", 1), "press", "", "moved", 0, "", false},
      {atomAt("stop", "press", 1), "press", "", "moved", 0, "", false},
      {atomAt("Sidebar", "press", 1), "press", "", "", -1, "", false},  // not a composer control
      {atomAt("send", "press", 4), "press", "", "", 2, "app://thread/1", false},
      {atomAt("draft", "fill", 3, {{"context", "c1"}}), "set", "hi", "", 2, "app://thread/1", true},
      {atomAt("draft", "fill", 3), "set", "hi", "", 2, "app://thread/1", false},  // no conversation
      {atomAt("draft", "fill", 3, {{"context", "c1"}}), "press", "", "", 2, "app://thread/1", false},
      // An atom that consumes an editor needs the chat actions.
      {atomAt("send", "press", 4, {{"consumes", "draft"}}), "press", "", "moved", 0, "", false},
  };
  size_t sentBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atom.Name + " " + c.verb + " " + std::to_string(c.atom.ref));
    auto r = d->Act(c.atom, c.verb, c.arg);
    auto sent = dos();
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(base::isMoved(r.error()));
      EXPECT_EQ(sent.size(), sentBefore) << "nothing sent";
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(sent.size(), sentBefore + 1);
    sentBefore = sent.size();
    const auto& s = sent.back();
    EXPECT_EQ(s.at("chatRoot").as_int64(), c.chatRoot);
    EXPECT_EQ(s.at("chatURL").as_string(), c.chatURL);
    EXPECT_EQ(s.at("chatPage").as_int64(), -1);
    EXPECT_EQ(s.at("draftIndex").as_int64(), -1);
    EXPECT_EQ(s.at("composing").as_bool(), c.composing);
  }
}

TEST_F(AXAct, AnswerFieldHoldsText) {
  auto d = scanned("com.example.codex", kCodex);
  Atom field = atomAt("questionText", "fill", 3);
  EXPECT_TRUE(d->matchesAnswer(field, "hello"));
  EXPECT_FALSE(d->matchesAnswer(field, "hell"));
  EXPECT_FALSE(d->matchesAnswer(atomAt("send", "press", 4), ""));  // not a text field
  EXPECT_FALSE(d->matchesAnswer(atomAt("gone", "fill", 99), "hello"));
}

TEST_F(AXAct, FrontBringsTheAppForward) {
  const std::string bundle = "com.example.front";
  auto d = scanned(bundle, windowOutline(3));
  ASSERT_TRUE(d->Act(atomAt("front", "press", -1), "press", ""));
  EXPECT_TRUE(d->force);
  auto raw = rawLines();
  EXPECT_EQ(raw.back(), R"({"bundle":"com.example.front","op":"front"})");

  // The chat app's own front button also opens a warm-up window.
  freshLog();
  const std::string grok = "com.example.grok";
  auto g = scanned(grok, windowOutline(3));
  g->grokOpenRev = "r1";
  auto refused = g->Act(atomAt("front", "press", -1), "press", "now");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::isRefused(refused.error()));
  EXPECT_EQ(g->grokOpenRev, "r1");
  clock.advance(5s);
  ASSERT_TRUE(g->Act(atomAt("front", "press", -1), "press", ""));
  EXPECT_TRUE(g->grokOpenRev.empty());
  EXPECT_EQ(g->warmUntil, clock.steady() + kWarmWindow);
  EXPECT_EQ(lastOp(), "front");
}

TEST_F(AXAct, BrowserAddressAndReadingLinks) {
  constexpr std::string_view page = R"(Window "Page"
  WebArea "Doc" dest="https://example.com/doc"
    Link "Next" dest="https://example.com/next" press
    Link "Bad" dest="ftp://example.com/x" press
  Link "Outside" dest="https://example.com/o" press
)";
  const std::string chrome = "com.google.Chrome";
  auto d = scanned(chrome, page, {packOf("match bundle=com.google.Chrome\napp browser\n")});
  Atom nav = atomAt("navigate", "fill", -1);
  ASSERT_TRUE(d->Act(nav, "set", "https://example.com/a?b=1"));
  auto bad = d->Act(nav, "set", "javascript:alert(1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "refused: 只支持 HTTP 或 HTTPS 网页地址");
  EXPECT_EQ(opener.calls, (std::vector<std::pair<std::string, std::string>>{{chrome, "https://example.com/a?b=1"}}));

  struct Case {
    int ref;
    const char* arg;
    bool sent;
  };
  const Case cases[] = {{2, "", true}, {2, "x", false}, {3, "", false}, {4, "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    freshLog();
    auto r = d->Act(atomAt("link-" + std::to_string(c.ref), "press", c.ref, {{"readingLink", "1"}}), "press", c.arg);
    if (!c.sent) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::isRefused(r.error()));
      EXPECT_TRUE(dos().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    auto sent = dos();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("linkTarget").as_string(), "https://example.com/next");
    EXPECT_EQ(sent[0].at("linkDocument").as_string(), "https://example.com/doc");
    EXPECT_EQ(sent[0].at("linkRoot").as_int64(), 1);
    EXPECT_EQ(sent[0].at("browser").as_bool(), true);
  }

  // Another browser, or a reading link outside the browser app, is refused.
  freshLog();
  const std::string other = "org.example.browser";
  auto o = scanned(other, page, {packOf("match bundle=org.example.browser\napp browser\n")});
  auto r = o->Act(nav, "set", "https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  freshLog();
  auto notes = scanned("com.example.reader", page);
  auto l = notes->Act(atomAt("link-2", "press", 2, {{"readingLink", "1"}}), "press", "");
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::isRefused(l.error()));
  EXPECT_EQ(opener.calls.size(), 1u);
}

TEST_F(AXAct, AntigravityPanesAndSidebar) {
  const std::string bundle = "com.example.antigravity";
  auto d = scanned(bundle, windowOutline(6));
  Atom panes = atomAt("threads", "list", -1, {{"source", "gravityPanes"}});
  panes.Items = {itemOf("Pane", {{"pane", "p1"}}, 1), itemOf("Off", {{"pane", "p2"}, {"disabled", "1"}}, 2),
                 itemOf("Plain", {}, 3), itemOf("Catalog", {{"sidebar", "1"}, {"catalog", "1"}, {"convId", "c9"}}, 4),
                 itemOf("Folder", {{"sidebar", "1"}}, 5)};
  Atom sidebar = panes;
  sidebar.Attrs["source"] = "gravitySidebar";
  struct Case {
    const Atom* atom;
    const char* verb;
    const char* arg;
    bool ok;
    int64_t pressed;  // node pressed, -1 when none
  };
  const Case cases[] = {
      {&panes, "open", "0", true, -1},    // the pane is selected without a request
      {&panes, "press", "0", false, -1},  // only open
      {&panes, "open", "1", false, -1},   // disabled
      {&panes, "open", "9", false, -1},
      {&panes, "open", "2", false, -1},   // neither pane nor sidebar item
      {&panes, "open", "3", false, -1},   // catalog items need the adapter
      {&panes, "open", "4", true, 5},     // a sidebar row is pressed
      {&sidebar, "open", "2", true, 3},
      {&sidebar, "open", "3", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atom->Attrs.at("source") + " " + c.verb + " " + c.arg);
    freshLog();
    d->gravitySelection.clear();
    auto r = d->Act(*c.atom, c.verb, c.arg);
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().text());
    if (!r) {
      EXPECT_TRUE(base::isRefused(r.error()));
    }
    auto sent = dos();
    ASSERT_EQ(sent.size(), c.pressed >= 0 ? 1u : 0u);
    if (c.pressed >= 0) {
      EXPECT_EQ(sent[0].at("idx").as_int64(), c.pressed);
    }
  }
  ASSERT_TRUE(d->Act(panes, "open", "0"));
  EXPECT_EQ(d->gravitySelection, "p1");
}

}  // namespace
}  // namespace capture
