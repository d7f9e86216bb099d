/*
 * Checks how an Antigravity window is read and steered, from address parsing up to the atoms a
 * projection answers with. The tests write a window as an indented text outline, which becomes a
 * dump; the lower-level ones hand nodes or hand-made rows straight to one function, the later ones
 * scan a whole fixture through ChatWindow. What links scans is the selection string kept on the
 * driver: a sidebar press or an opened pane changes it, and the next scan resolves it to a current
 * pane. Nodes are passed around as pointers into the dump, so a dump has to stay in place while
 * its nodes are in use.
 */
#include <gtest/gtest.h>

#include "apps/chat_parts.h"
#include "apps/chat_testing.h"
#include "apps/gravity_hosts.h"
#include "apps/gravity_panes.h"
#include "apps/gravity_sidebar.h"

namespace apps {
namespace {

using capture::Atom;
using capture::attrValue;
using capture::Dump;
using capture::Item;
using capture::Node;
using testing::ChatWindow;
using testing::outlineDump;

// The same bundle id stands in the header line that tree() writes. It also goes into pane keys and
// row identities, so the expected identities below depend on it.
constexpr char kBundle[] = "com.google.antigravity";

// The header line gives the dump its bundle; the body must bring its own Window line and its own
// indentation.
Dump tree(const std::string& body) { return outlineDump("//! bundle=com.google.antigravity version=1.0\n" + body); }

// Gives the node with this role after passing over skip earlier ones, in document order. The
// pointer goes into d.Nodes, so d must outlive it.
const Node* firstRole(const Dump& d, std::string_view role, size_t skip = 0) {
  // The role test comes first, so skip counts down on matching nodes alone. With skip 1 the first
  // match compares 1 with 0 and leaves 0, and the second match is returned.
  for (const Node& n : d.Nodes)
    if (n.Role == role && skip-- == 0) return &n;
  return nullptr;
}

// The two predicates are not opposites: a file address, a bare path and an empty string are
// neither loopback nor external.
TEST(GravityAddress, Loopback) {
  struct Case {
    const char* url;
    bool loopback, external;
  };
  const Case cases[] = {
      {"http://[::1]:8080/c/a", true, false},
      {"http://[::1]/c/a", true, false},
      {"http://[::1]x/c/a", false, true},
      {"HTTP://LOCALHOST:3000/c/a", true, false},
      {"  http://127.0.0.1/c/a  ", true, false},
      {"http://127.0.0.1", true, false},
      {"http://a.io", false, true},  // too short for loopback
      {"https://127.0.0.1/c/a", false, true},
      {"http://example.com/c/a", false, true},
      {"file:///tmp/x", false, false},
      {"/c/abc", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isLoopbackGravityURL(c.url), c.loopback);
    EXPECT_EQ(isExternalWebURL(c.url), c.external);
  }
}

// An address without a conversation id comes back unchanged, as "/c/abc/" shows: the trailing
// slash already costs it the id. A relative address keeps even its fragment.
TEST(GravityAddress, ConversationIdAndCanonicalForm) {
  struct Case {
    const char* url;
    const char* id;
    const char* canonical;
  };
  // With an id on a full address, the canonical form keeps just the project from the query. In the
  // "u:pw@" case the user part, x=1 and the fragment go, and "%20p%20" is decoded and trimmed to
  // "p". When project occurs twice the first value wins, and it is encoded again, so "my+app%26co"
  // keeps its plus sign and its escaped ampersand.
  const Case cases[] = {
      {"http://127.0.0.1:9000/c/abc?project=p", "abc", "http://127.0.0.1:9000/c/abc?project=p"},
      {"/c/abc#top", "abc", "/c/abc#top"},
      {"http://127.0.0.1:9000/c/abc/", "", "http://127.0.0.1:9000/c/abc/"},
      {"http://127.0.0.1:9000", "", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000/c/", "", "http://127.0.0.1:9000/c/"},
      {"http://u:pw@127.0.0.1:9000/c/a?x=1&project=%20p%20#frag", "a", "http://127.0.0.1:9000/c/a?project=p"},
      {"http://127.0.0.1:9000/c/a?project=my+app%26co&project=q", "a", "http://127.0.0.1:9000/c/a?project=my+app%26co"},
      {"  http://127.0.0.1:9000/c/a  ", "a", "http://127.0.0.1:9000/c/a"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(gravityConvID(c.url), c.id);
    EXPECT_EQ(gravityCanonicalDestination(c.url), c.canonical);
  }
}

// The prefix has to match whole, colon included, in any letter case. "Conversational tone" shares
// twelve letters with "Conversation:" and then has an "a" where the colon should be, so it is
// merely trimmed. Trimming covers the ideographic space U+3000 as well, also between prefix and
// text.
TEST(GravityAddress, BreadcrumbPrefix) {
  struct Case {
    const char* text;
    const char* prefix;
    const char* want;
  };
  const Case cases[] = {
      {"conversation: Fix it", "Conversation:", "Fix it"},
      {"  Conversational tone ", "Conversation:", "Conversational tone"},
      {"Project:orvik", "Project:", "orvik"},
      {"Proj", "Project:", "Proj"},
      {"\u3000Conversation:\u3000标题\u3000", "Conversation:", "标题"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripGravityBreadcrumbPrefix(c.text, c.prefix), c.want) << c.text;
}

// A page is taken for a host by its title, by its address, or by landmarks such as sidebar,
// breadcrumb, log and message input. How many landmarks are needed depends on the address: a
// loopback page with a conversation id passes with the sidebar alone, a file page needs sidebar,
// link and log together.
TEST(GravityHost, ByTitleAddressAndLandmarks) {
  struct Case {
    const char* name;
    std::string outline;
    bool host;
  };
  // The lines are indented by four and more blanks so that they land below the web area. The same
  // landmarks make a file page a host and leave an https page refused, even one titled
  // "Antigravity".
  const std::string sidebarLinkLog =
      "    Group \"Sidebar\" sub=AXLandmarkNavigation\n      Link \"a\" dest=\"/c/a\"\n"
      "    Heading \"Conversation Log\"\n";
  const Case cases[] = {
      {"en dash title on a loopback page", "WebArea \"Chat \u2013 Antigravity\" dest=\"http://127.0.0.1:9/c/a\"\n", true},
      {"en dash title on a file page", "WebArea \"Chat \u2013 Antigravity\" dest=\"file:///x/c/a\"\n", false},
      {"hyphen title anywhere", "WebArea \"Chat - Antigravity\" dest=\"file:///x\"\n", true},
      {"https is never a host",
       "WebArea \"Antigravity\" dest=\"https://127.0.0.1/c/a\"\n" + sidebarLinkLog, false},
      {"loopback page with a sidebar alone",
       "WebArea dest=\"http://127.0.0.1:9/c/a\"\n    Group \"sidebar\" sub=AXLandmarkNavigation\n", true},
      {"non-loopback sidebar and link without log or input",
       "WebArea dest=\"file:///x\"\n    Group \"Sidebar\" sub=AXLandmarkNavigation\n      Link \"a\" dest=\"/c/a\"\n",
       false},
      {"non-loopback sidebar, link and log", "WebArea dest=\"file:///x\"\n" + sidebarLinkLog, true},
      {"landmarks inside a nested web area do not count",
       "WebArea dest=\"http://127.0.0.1:9/\"\n    WebArea\n      Group \"Sidebar\" sub=AXLandmarkNavigation\n"
       "      TextArea \"Message input\"\n",
       false},
      {"landmarks inside a hidden node do not count",
       "WebArea dest=\"http://127.0.0.1:9/\"\n    Group f=0,0,0,10\n      Group \"Sidebar\" sub=AXLandmarkNavigation\n"
       "      TextArea \"Message input\"\n",
       false},
      {"loopback without id: sidebar and input",
       "WebArea dest=\"http://127.0.0.1:9/\"\n    Group \"Sidebar\" sub=AXLandmarkNavigation\n"
       "    TextArea \"message input\"\n",
       true},
      {"loopback with id: breadcrumb and input",
       "WebArea dest=\"http://localhost:9/c/a\"\n    Group \"Breadcrumb\" sub=AXLandmarkNavigation\n"
       "    TextArea \"Message input\"\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two blanks go before the first line of the outline only, which makes the web area a
    // child of the window. The later lines of a case carry their full indentation themselves.
    Dump d = tree("Window \"w\"\n  " + c.outline);
    // The outer web area comes first in the dump, so it is the one judged even in the case with a
    // nested one.
    EXPECT_EQ(isGravityHost(firstRole(d, "AXWebArea")), c.host);
  }
  EXPECT_FALSE(isGravityHost(nullptr));
}

// Containment is decided by a node's index range where it has one, and otherwise by walking up its
// parents. Both ways must agree, and a node counts as inside itself.
TEST(GravityHost, ContainmentFallsBackToParents) {
  Dump d = tree("Window \"w\"\n  Group\n    Button \"a\"\n  Button \"b\"\n");
  const Node& g = *firstRole(d, "AXGroup");
  // Copies, because their end is overwritten below; the nodes in the dump keep their ranges.
  Node a = *firstRole(d, "AXButton"), b = *firstRole(d, "AXButton", 1);
  EXPECT_TRUE(gravityInside(g, a));
  EXPECT_FALSE(gravityInside(g, b));
  EXPECT_TRUE(gravityInside(g, g));
  a.end = a.i;  // no valid range: the parent walk decides
  EXPECT_TRUE(gravityInside(g, a));
  b.end = b.i;
  EXPECT_FALSE(gravityInside(g, b));
}

// Scans the outline and joins the pane keys of the thread rows, with a blank after each key.
// Without a threads atom the result is empty, which the length check in the caller then reports.
std::string paneKeys(ChatWindow& w, const std::string& outline) {
  std::vector<Atom> atoms = w.scanOutline(outline);
  const Atom* t = testing::named(atoms, "threads");
  std::string keys;
  if (t)
    for (const Item& it : t->Items)
      if (!attrValue(it.Attrs, "pane").empty()) keys += std::string(attrValue(it.Attrs, "pane")) + " ";
  return keys;
}

// A pane's key must come out the same at the next scan of the same window, since the stored
// selection refers to a pane by it.
TEST(GravityPaneKey, StableAcrossScansAndScoped) {
  ChatWindow w(kBundle);
  std::string outline = testing::fixtureOutline("gravity-two-panes");
  std::string keys = paneKeys(w, outline);
  // Two keys of 24 characters, each with its blank, make 50. The length is asserted because the
  // second substr starts at 25 and would throw on a shorter string.
  ASSERT_EQ(keys.size(), 2 * 25u);
  EXPECT_NE(keys.substr(0, 24), keys.substr(25, 24));
  EXPECT_EQ(paneKeys(w, outline), keys);
  Dump scoped = outlineDump(outline);
  scoped.WindowScope = "1:2:3";
  w.scan(std::move(scoped));
  const Node* host = firstRole(*w.d->dump, "AXWebArea");
  // The base for three comparisons that change one argument each: the window scope, the last flag,
  // and the title. A key that ignored one of them would give two different panes the same key.
  std::string plain = gravityPaneKey(kBundle, *host, "orvik", "Parser refactor", "", false);
  EXPECT_NE(gravityPaneKey(kBundle, *host, "orvik", "Parser refactor", "1:2:3", false), plain);
  EXPECT_NE(gravityPaneKey(kBundle, *host, "orvik", "Parser refactor", "", true), plain);
  EXPECT_NE(gravityPaneKey(kBundle, *host, "orvik", "Other", "", false), plain);
}

// Each row as "text|group|attrs" with the identities left out.
std::string rowsText(const std::vector<Item>& rows) {
  std::string out;
  for (const Item& it : rows) {
    // A copy, so that taking out the uid leaves the caller's rows as they are. The uid is a hash
    // that would make the expected texts unreadable; a separate test checks it.
    capture::Attrs a = it.Attrs;
    a.erase("uid");
    out += it.Text + "|" + it.Group + "|" + capture::attrText(a) + "\n";
  }
  return out;
}

// Puts the sidebar lines, indented by six blanks, below a host with the id "h". The default
// address shows conversation "b", so a link to /c/b becomes the row marked on.
std::vector<Item> sidebarRows(ChatWindow& w, const std::string& sidebar, std::string dest = "http://127.0.0.1:9/c/b") {
  // The tree is stored in the driver before nodes are looked up, so that host and sidebar point
  // into the dump the driver itself holds.
  w.d->dump = tree("Window \"w\"\n  WebArea \"Antigravity\" id=h dest=\"" + dest +
                   "\"\n    Group \"Sidebar\" sub=AXLandmarkNavigation\n" + sidebar);
  const Node* host = firstRole(*w.d->dump, "AXWebArea");
  GravityServices services;
  return gravitySidebarItemsFromNode(*w.d, host, firstRole(*w.d->dump, "AXGroup"), services);
}

// One walk down the sidebar carries the current project along: a level 3 heading opens one, level
// 1 or 2 closes it, and links and buttons take the group in force where they stand.
TEST(GravitySidebar, Shapes) {
  struct Case {
    const char* name;
    const char* sidebar;
    const char* rows;
  };
  // In the duplicate case the first link makes the row and its text "A", and the second one only
  // adds the group "p". Among the show-more labels, blanks are folded, so "show  12 MORE" is shown
  // with one blank, while a bare "Show more" gives no row. Two show-more rows with one identity
  // are kept but disabled, since the identity no longer says which of them is meant.
  const Case cases[] = {
      {"links above the first project have no group; the open one is on",
       "      Link \"A\" dest=\"/c/a\"\n      Link \"B\" dest=\"/c/b\"\n      Heading \"p\" v=3\n",
       "A||sidebar=1\nB||on=1 sidebar=1\n"},
      {"the same conversation twice gives one row, grouped by the later link",
       "      Link \"A\" dest=\"/c/a\"\n      Heading \"p\" v=3\n      Link \"A again\" dest=\"/c/a\"\n",
       "A|p|sidebar=1\n"},
      {"a project with only an expand button is collapsed; one with nothing gives no row",
       "      Heading \"p\" v=3\n        Button \"p\"\n      Heading \"q\" v=3\n",
       "展开 p 会话|p|collapsed=1 sidebar=1\n"},
      {"a Projects heading keeps the project; level 1 and 2 close it",
       "      Heading \"p\" v=3\n      Heading \"Projects\" v=3\n      Link \"A\" dest=\"/c/a\"\n"
       "      Heading \"x\" v=2\n      Link \"B\" dest=\"/c/c\"\n",
       "A|p|sidebar=1\nB||sidebar=1\n"},
      {"headings valued 10 or empty change nothing",
       "      Heading \"p\" v=3\n      Heading \"q\" v=10\n      Heading \"r\"\n      Link \"A\" dest=\"/c/a\"\n",
       "A|p|sidebar=1\n"},
      {"show-more labels; outside a project none",
       "      Button \"Show 5 more\"\n      Heading \"p\" v=3\n      Button \"Show 5 more\"\n      Button \"显示更多\"\n"
       "      Button \"show  12 MORE\"\n      Button \"Show more\"\n",
       "显示更多会话 (Show 5 more)|p|more=1 sidebar=1\n显示更多会话|p|more=1 sidebar=1\n"
       "显示更多会话 (show 12 MORE)|p|more=1 sidebar=1\n"},
      {"equal show-more identities are all kept, disabled",
       "      Heading \"p\" v=3\n      Button \"Show 5 more\"\n      Button \"Show 5 more\"\n",
       "显示更多会话 (Show 5 more)|p|disabled=1 more=1 sidebar=1\n显示更多会话 (Show 5 more)|p|disabled=1 more=1 sidebar=1\n"},
      {"hidden, disabled, unlabelled and nested links give no row",
       "      Link \"A\" dest=\"/c/a\" f=0,0,0,0\n      Link \"B\" dest=\"/c/b\" off\n      Link dest=\"/c/c\"\n"
       "      WebArea\n        Link \"D\" dest=\"/c/d\"\n      Link \"E\" dest=\"/x/e\"\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatWindow w(kBundle);
    EXPECT_EQ(rowsText(sidebarRows(w, c.sidebar)), c.rows);
  }
}

// The expected identity is built from the bundle, the host's id "h" and the conversation id "a".
// The title is not part of it, so a renamed conversation keeps its identity.
TEST(GravitySidebar, IdentitiesMeetThePaneIdentity) {
  ChatWindow w(kBundle);
  std::vector<Item> rows = sidebarRows(w, "      Link \"A\" dest=\"/c/a\"\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(attrValue(rows[0].Attrs, "uid"), capture::buttonID({"ag-conv", kBundle, "h", "a"}));
}

// Finds the button that unfolds a project. A button labelled like the project, in any letter case,
// comes first; failing that, a different button is taken if it is the sole candidate. With two
// candidates there is no answer rather than a guess.
TEST(GravitySidebar, ExpandButton) {
  struct Case {
    const char* name;
    const char* heading;
    int want;  // the index among the heading's buttons, -1 none
  };
  // The index counts the buttons of the whole heading in document order, disabled and hidden ones
  // too. In the disabled case "x" is 0 and "inner" is 1.
  const Case cases[] = {
      {"labelled like the project wins over another", "  Button \"other\"\n  Button \"P\"\n", 1},
      {"one other enabled button", "  Button \"chevron\"\n", 0},
      {"two others and none like the project", "  Button \"a\"\n  Button \"b\"\n", -1},
      {"a disabled button is walked into", "  Button \"x\" off\n    Button \"inner\"\n", 1},
      {"hidden buttons are passed over", "  Button \"p\" f=0,0,0,0\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string indented;  // the heading's children, one level below it
    // Every heading text must end with a newline: without one find gives npos, nl + 1 becomes 0,
    // and rest would never get shorter.
    for (std::string_view rest = c.heading; !rest.empty();) {
      size_t nl = rest.find('\n');
      indented += "  " + std::string(rest.substr(0, nl + 1));
      rest.remove_prefix(nl + 1);
    }
    Dump d = tree("Window \"w\"\n  Heading \"p\" v=3\n" + indented);
    // The expectation is a node of the same dump, so the comparison below is by pointer and tells
    // apart buttons with equal labels.
    const Node* want = c.want < 0 ? nullptr : firstRole(d, "AXButton", static_cast<size_t>(c.want));
    EXPECT_EQ(gravityProjectHeadingButton(firstRole(d, "AXHeading"), "p"), want);
  }
  EXPECT_EQ(gravityProjectHeadingButton(nullptr, "p"), nullptr);
}

// A ref of -1 stands for a row without a node behind it; a row made from a link carries that
// node's index.
Item row(std::string text, std::string group, capture::Attrs attrs, int ref = -1) {
  Item it;
  it.Text = std::move(text);
  it.Group = std::move(group);
  it.Attrs = std::move(attrs);
  it.ref = ref;
  return it;
}

// Project and title are compared without their breadcrumb prefix, surrounding blanks and letter
// case. A row that fits both wins; if none does, rows that fit the title are considered, and among
// several of those the one marked on.
TEST(GravitySidebar, MatchPaneToRow) {
  std::vector<Item> rows = {
      row("Fix", "alpha", {{"uid", "u1"}, {"convId", " c1 "}}),
      row("fix ", "beta", {{"uid", "u2"}, {"on", "1"}}),
      row("Fix", "gamma", {{"uid", "u3"}, {"collapsed", "1"}}),
      row("Lone", "", {{"uid", "u4"}}),
      row("Twin", "a", {{"uid", "u5"}}),
      row("Twin", "b", {{"uid", "u6"}}),
  };
  struct Case {
    const char* project;
    const char* title;
    const char* uid;
  };
  // Traced for project "delta" with title "FIX": no row has that group, the titles of u1 and u2
  // fit, and u2 is on. The collapsed row u3 also reads "Fix" but is no conversation. "Twin" fits
  // two rows with neither on, so the match stays empty.
  const Case cases[] = {
      {"Project: Alpha", "Conversation: fix", "u1"},
      {"", "Fix", "u2"},        // title matches decide: the one on
      {"delta", "FIX", "u2"},   // no full match
      {"", "lone", "u4"},
      {"", "Twin", ""},         // two and none on
      {"", "", ""},
  };
  for (const Case& c : cases) {
    GravityPane p;
    p.project = c.project;
    p.title = c.title;
    GravityMatch m = matchGravityPaneToSidebar(rows, {}, p);
    EXPECT_EQ(m.uid, c.uid) << c.project << "/" << c.title;
  }
  GravityPane alpha;
  alpha.project = "alpha";
  alpha.title = "fix";
  GravityMatch m = matchGravityPaneToSidebar(rows, {}, alpha);
  EXPECT_EQ(m.convID, "c1");
  EXPECT_EQ(m.group, "alpha");
  // Without convId, the row's link gives the conversation id.
  Dump d = tree("Window \"w\"\n  Link \"Lone\" dest=\"/c/zz\"\n");
  // The ref is the link's index in the dump, which is why the nodes have to be passed along here:
  // the address /c/zz found there yields "zz".
  std::vector<Item> linked = {row("Lone", "", {{"uid", "u"}}, firstRole(d, "AXLink")->i)};
  GravityPane lone;
  lone.title = "Lone";
  EXPECT_EQ(matchGravityPaneToSidebar(linked, d.Nodes, lone).convID, "zz");
}

Atom threads(std::vector<Item> items) {
  Atom a;
  a.Name = "threads";
  a.Kind = "list";
  a.Items = std::move(items);
  return a;
}

// Compares the thread lists before and after a press. For a collapsed project it is enough that
// its row is gone or that its group has a row it did not have before; a show-more row may stay, so
// a new row or a changed label counts.
TEST(GravitySidebar, PressTookEffect) {
  Item collapsed = row("展开 p 会话", "p", {{"uid", "x"}, {"collapsed", "1"}});
  Item more = row("显示更多会话", "p", {{"uid", "m"}, {"more", "1"}});
  Item conv = row("A", "p", {{"uid", "a"}});
  Item conv2 = row("B", "p", {{"uid", "b"}});
  // Group "P" differs from "p" here: a new row in it does not prove that project "p" was unfolded.
  Item otherCase = row("C", "P", {{"uid", "c"}});
  struct Case {
    const char* name;
    std::vector<Atom> before, after;
    Item pressed;
    bool done;
  };
  const std::vector<Case> cases = {
      {"no list after", {threads({collapsed})}, {}, collapsed, false},
      {"collapsed row gone", {threads({collapsed})}, {threads({conv})}, collapsed, true},
      {"collapsed row still there, no new row", {threads({collapsed})}, {threads({collapsed, otherCase})}, collapsed,
       false},
      {"collapsed row still there, a new row", {threads({collapsed})}, {threads({collapsed, conv})}, collapsed, true},
      {"collapsed, no list before, a row after", {}, {threads({collapsed, conv})}, collapsed, true},
      {"show-more: one more row though it stays", {threads({conv, more})}, {threads({conv, conv2, more})}, more, true},
      {"show-more: nothing new", {threads({conv, more})}, {threads({conv, more})}, more, false},
      {"show-more: its label changed", {threads({conv, more})},
       {threads({conv, row("显示更多会话 (2)", "p", {{"uid", "m"}, {"more", "1"}})})}, more, true},
      {"a conversation row", {threads({conv})}, {threads({conv, conv2})}, conv, false},
  };
  for (const Case& c : cases) EXPECT_EQ(gravitySidebarActionDone(c.before, c.after, c.pressed), c.done) << c.name;
}

// Panes for the selection: a fake host per pane address.
struct Panes {
  std::vector<GravityPane> panes;
  std::map<std::string, int> keys;
  std::vector<Item> rows;
  Dump d = tree("Window \"w\"\n  WebArea \"h1\" dest=\"/c/one\"\n  WebArea \"h2\" dest=\"/c/two\"\n");
  void add(std::string key, std::string conv, std::string uid, int host = 0) {
    GravityPane p;
    // Copied and not moved, because the key is needed again for the count at the end.
    p.key = key;
    p.convID = std::move(conv);
    p.convUID = std::move(uid);
    p.host = firstRole(d, "AXWebArea", static_cast<size_t>(host));
    panes.push_back(std::move(p));
    keys[key]++;
  }
  // The selection is taken by value since gravityCurrentPane rewrites its argument. The answer
  // pairs the key of the chosen pane, or "-" for a negative index, with the selection as it was
  // left.
  std::pair<std::string, std::string> decide(std::string selection) {
    int k = gravityCurrentPane(selection, panes, keys, [this](const Node*) -> const std::vector<Item>& { return rows; });
    return {k < 0 ? "-" : panes[static_cast<size_t>(k)].key, selection};
  }
};

// A selection is empty, a plain pane key, the ambiguous marker, or pending: a key, a NUL and the
// identity of the awaited conversation, where the key may be missing. The cases pin which pane
// each form yields and which form it turns into.
TEST(GravitySelection, CurrentPaneTransitions) {
  // Built by count, because a "\0" literal converted to a string would stop at the NUL and be
  // empty.
  const std::string z(1, '\0');
  const std::string& amb = kGravityAmbiguous;
  struct Case {
    const char* name;
    std::vector<std::array<std::string, 3>> panes;  // key, convID, convUID
    std::string selection;
    std::string current, after;
    bool onRow = false;
  };
  // A pending "K1", NUL, "uT" with panes K1 and K3 moves to K3 once exactly K3 shows uT. While no
  // pane shows it, or two do, K1 stays current and the wait goes on. A plain key that no pane has
  // is cleared, but a key shared by two panes becomes the marker, which later scans do not resolve
  // by themselves.
  const std::vector<Case> cases = {
      {"empty, one unique pane: current, stays empty", {{"K1", "", ""}}, "", "K1", ""},
      {"empty, two panes, the first shows its host's conversation", {{"K1", "one", ""}, {"K2", "x", ""}}, "", "K1", "K1"},
      {"empty, two panes, the second open by its sidebar row", {{"K1", "", ""}, {"K2", "", "u2"}}, "", "K2", "K2", true},
      {"empty, two panes, none known", {{"K1", "", ""}, {"K2", "", ""}}, "", "-", ""},
      {"a plain key", {{"K1", "", ""}, {"K2", "", ""}}, "K2", "K2", "K2"},
      {"a key no pane has and none shares", {{"K1", "", ""}, {"K2", "", ""}}, "K9", "-", ""},
      {"a key two panes share", {{"K1", "", ""}, {"K1", "", ""}}, "K1", "-", amb},
      {"the marker stays", {{"K1", "", ""}, {"K2", "", ""}}, amb, "-", amb},
      {"pending, the old pane still shows its conversation", {{"K1", "", "u1"}, {"K2", "", ""}}, "K1" + z + "uT", "K1",
       "K1" + z + "uT"},
      {"pending, one pane shows the target under a new key", {{"K1", "", "u1"}, {"K3", "", "uT"}}, "K1" + z + "uT", "K3",
       "K3"},
      {"pending, the target under the same key", {{"K1", "", "uT"}}, "K1" + z + "uT", "K1", "K1" + z + "uT"},
      {"pending without key, the target shows", {{"K1", "", ""}, {"K2", "", "uT"}}, z + "uT", "K2", "K2"},
      {"pending without key, nothing shows it", {{"K1", "", ""}, {"K2", "", ""}}, z + "uT", "-", z + "uT"},
      {"pending, the target on two panes", {{"K1", "", "uT"}, {"K2", "", "uT"}}, "K1" + z + "uT", "K1",
       "K1" + z + "uT"},
      {"pending, its key now shared", {{"K1", "", ""}, {"K1", "", ""}}, "K1" + z + "uT", "-", amb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panes p;
    // The pane count before each add picks the host: the first pane gets /c/one, the second
    // /c/two. That is why conversation "one" on the first pane agrees with its host while "x" on
    // the second does not.
    for (const auto& [key, conv, uid] : c.panes) p.add(key, conv, uid, static_cast<int>(p.panes.size() % 2));
    // One sidebar row marked on, with the identity of the second pane; it is what makes that pane
    // current with nothing selected.
    if (c.onRow) p.rows = {row("r", "", {{"uid", "u2"}, {"on", "1"}})};
    auto [cur, after] = p.decide(c.selection);
    EXPECT_EQ(cur, c.current);
    EXPECT_EQ(after, c.after);
  }
}

// Covers the other ways the selection changes: following a sidebar press, giving the wait up, and
// opening a pane row.
TEST(GravitySelection, FollowClearSelectAndOpen) {
  const std::string z(1, '\0');
  ChatWindow w(kBundle);
  // Following appends a NUL and the target to the present key. An empty target or the marker
  // changes nothing, and a wait already under way keeps its first target: "T" stays when "U" is
  // asked for.
  auto follow = [&](std::string s, std::string_view target) {
    w.d->gravitySelection = std::move(s);
    followGravitySidebar(*w.d, target);
    return w.d->gravitySelection;
  };
  EXPECT_EQ(follow("K", "T"), "K" + z + "T");
  EXPECT_EQ(follow("", "T"), z + "T");
  EXPECT_EQ(follow("K", ""), "K");
  EXPECT_EQ(follow(kGravityAmbiguous, "T"), kGravityAmbiguous);
  EXPECT_EQ(follow("K" + z + "T", "U"), "K" + z + "T");
  // Clearing cuts the selection from the NUL on, so the pane that was current before the press is
  // selected again.
  auto clear = [&](std::string s) {
    w.d->gravitySelection = std::move(s);
    clearGravitySidebar(*w.d);
    return w.d->gravitySelection;
  };
  EXPECT_EQ(clear("K" + z + "T"), "K");
  EXPECT_EQ(clear("K"), "K");
  EXPECT_EQ(clear(kGravityAmbiguous), kGravityAmbiguous);

  // Row 0 has no pane, row 1 has one but is disabled, so row 2 is the one that can be opened.
  Atom list = threads({row("a", "", {}), row("b", "", {{"pane", "P1"}, {"disabled", "1"}}), row("c", "", {{"pane", "P2"}})});
  list.Attrs["source"] = "gravityPanes";
  struct Sel {
    const char* verb;
    const char* arg;
    bool ok;
  };
  for (const Sel& s : {Sel{"open", "2", true}, Sel{"open", "1", false}, Sel{"open", "0", false},
                       Sel{"open", "3", false}, Sel{"open", "x", false}, Sel{"press", "2", false}}) {
    // Reset before each try, so that a refused call is seen to leave the old selection untouched.
    w.d->gravitySelection = "old";
    auto r = w.d->chat().selectGravity(*w.d, list, s.verb, s.arg);
    EXPECT_EQ(r.has_value(), s.ok) << s.verb << s.arg;
    EXPECT_EQ(w.d->gravitySelection, s.ok ? "P2" : "old");
  }
  Item zeroPane = row("z", "", {{"pane", "P" + z + "T"}});
  EXPECT_FALSE(w.d->chat().selectGravity(*w.d, threads({zeroPane}), "open", "0").has_value());

  w.scanOutline(testing::fixtureOutline("gravity-two-panes"));
  // Copied out of the driver's atoms, because that list is replaced two lines further down.
  Atom panes = *testing::named(w.d->atoms, "threads");
  panes.Items[2].Text = "Parser refactor";  // two rows with that text now
  w.d->atoms = {panes};
  struct Open {
    const char* arg;
    const char* item;
    bool open;
  };
  // An item text, if given, decides over the index: "Docs pass" is found with index 0 and even
  // with 3. A text that two rows share, or none has, is refused although index 1 alone would be
  // accepted.
  for (const Open& o : {Open{"1", "", true}, Open{"1", "Docs pass", true}, Open{"0", "Docs pass", true},
                        Open{"3", "Docs pass", true}, Open{"2", "", false}, Open{"9", "", false},
                        Open{"1", "Parser refactor", false}, Open{"1", "nothing", false}}) {
    EXPECT_EQ(w.d->chat().isGravityPaneOpen(*w.d, {"open", o.arg, o.item}), o.open) << o.arg << "/" << o.item;
  }
  EXPECT_FALSE(w.d->chat().isGravityPaneOpen(*w.d, {"press", "1", ""}));
}

// Opening a pane row just records the choice; title, buttons and the on mark follow when the
// window is scanned again, here with the very same outline.
TEST(GravityPanes, OpeningTheOtherPaneSwitchesAtTheNextScan) {
  ChatWindow w(kBundle);
  std::string outline = testing::fixtureOutline("gravity-two-panes");
  std::vector<Atom> atoms = w.scanOutline(outline);
  const Atom* t = testing::named(atoms, "threads");
  ASSERT_TRUE(t);
  EXPECT_EQ(testing::named(atoms, "title")->Value, "Parser refactor");
  // Kept as a string of its own, since the next scan replaces atoms and with it everything t
  // points to. For the same reason t is looked up anew afterwards.
  std::string before = std::string(attrValue(t->Attrs, "rev"));
  ASSERT_TRUE(w.d->Act(*t, "open", "1").has_value());
  atoms = w.scanOutline(outline);
  EXPECT_EQ(testing::named(atoms, "title")->Value, "Docs pass");
  t = testing::named(atoms, "threads");
  EXPECT_EQ(t->Items[1].Attrs.at("on"), "1");
  EXPECT_NE(attrValue(t->Attrs, "rev"), before);  // the current row changed
  EXPECT_TRUE(testing::named(atoms, "stop"));
  EXPECT_FALSE(testing::named(atoms, "send"));
}

// Replaces the first occurrence. A missing text is reported as a failure, since the variant would
// otherwise equal the fixture and the case would test nothing.
std::string replacedOnce(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else text.replace(at, from.size(), to);
  return text;
}

// Variants of the two-pane window after the other pane was opened (its pane is current).
TEST(GravityPanes, PaneShapes) {
  const std::string base = testing::fixtureOutline("gravity-two-panes-other");
  // Has to match the fixture's line to the letter, blanks included, as replacedOnce searches for
  // it.
  const std::string stopLine = "        Button \"Stop\" press f=1355,820,30,30\n";
  struct Case {
    const char* name;
    std::string outline;
    const char* title;  // empty: no current pane
    bool send, stop;
  };
  // A send button is reported when there is exactly one candidate; with "send" and "Submit" side
  // by side neither is taken, while the stop button is unaffected. The last case starts from the
  // other fixture and moves the second pane's input next to its messages, so just the first pane
  // is left and becomes current.
  const Case cases[] = {
      {"one send and one stop", replacedOnce(base, stopLine, stopLine + "        Button \"Send\" press\n"), "Docs pass",
       true, true},
      {"two send-labelled buttons: no send",
       replacedOnce(base, stopLine, stopLine + "        Button \"send\" press\n        Button \"Submit\" press\n"),
       "Docs pass", false, true},
      {"the input inside the heading's own parent gives no pane; the other is the only one",
       replacedOnce(replacedOnce(testing::fixtureOutline("gravity-two-panes"),
                                 "        TextArea \"Message input\" set f=835,770,500,80\n", ""),
                    "          StaticText v=\"Working on it.\"\n",
                    "          StaticText v=\"Working on it.\"\n        TextArea \"Message input\" set\n"),
       "Parser refactor", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window per case, so that a selection stored by an earlier case cannot decide the
    // current pane.
    ChatWindow w(kBundle);
    std::vector<Atom> atoms = w.scanOutline(c.outline);
    const Atom* title = testing::named(atoms, "title");
    ASSERT_TRUE(title) << testing::maskedBlocks(atoms, "antigravity");
    EXPECT_EQ(title->Value, c.title);
    EXPECT_EQ(testing::named(atoms, "send") != nullptr, c.send);
    EXPECT_EQ(testing::named(atoms, "stop") != nullptr, c.stop);
  }
}

// An empty optional leaves the window to the generic reader, while a status atom is an answer in
// itself. No web area, or a loopback page not recognised as a host, gives the former; an external
// page, or a host without a conversation, gives the latter.
TEST(GravityPanes, AnswersNoneOnlyForTheGenericReader) {
  ChatWindow w(kBundle);
  ConversationParts parts;
  auto run = [&](const std::string& body) {
    // The dump is stored first, because the collected areas point into its nodes.
    w.d->dump = tree(body);
    std::vector<const Node*> areas;
    for (const Node& n : w.d->dump->Nodes)
      if (n.Role == "AXWebArea") areas.push_back(&n);
    return gravityPanes(*w.d, areas, parts, *parts.gravity);
  };
  EXPECT_FALSE(run("Window \"w\"\n  StaticText v=\"x\"\n"));
  EXPECT_FALSE(run("Window \"w\"\n  WebArea dest=\"http://127.0.0.1:9/\"\n"));
  auto ext = run("Window \"w\"\n  WebArea dest=\"https://example.com/\"\n");
  ASSERT_TRUE(ext);
  EXPECT_EQ(testing::maskedBlocks(*ext, "antigravity"),
            "@antigravity/status text 未识别到 Antigravity 会话，请在 Mac 打开会话后重试\tfallback=video\n");
  auto noLog = run("Window \"w\"\n  WebArea \"Antigravity\" dest=\"http://127.0.0.1:9/\"\n");
  ASSERT_TRUE(noLog);
  EXPECT_EQ(testing::maskedBlocks(*noLog, "antigravity"),
            "@antigravity/status text 在 Antigravity 打开会话后即可选择\tfallback=video\n");
}

// Row "a" gets its identity back from gravityUID, and only then does it collide with row "b". The
// check for shared identities therefore has to come after the restoring.
TEST(GravityPanes, RestoreMarksSharedIdentitiesAndVersionsTheCurrentRow) {
  Atom t = threads({row("a", "", {{"sidebar", "1"}, {"uid", "bound"}, {"gravityUID", "u"}}),
                    row("b", "", {{"sidebar", "1"}, {"uid", "u"}}), row("c", "", {{"uid", "u"}}),
                    row("d", "g", {{"pane", "P"}, {"on", "1"}})});
  t.Attrs["rev"] = "r0";
  std::vector<Atom> atoms = {t};
  restoreGravityThreadUIDs(atoms, "K");
  const std::vector<Item>& it = atoms[0].Items;
  EXPECT_EQ(it[0].Attrs.at("uid"), "u");
  EXPECT_FALSE(it[0].Attrs.contains("gravityUID"));
  EXPECT_EQ(attrValue(it[0].Attrs, "disabled"), "1");
  EXPECT_EQ(attrValue(it[1].Attrs, "disabled"), "1");
  // Row "c" has the identity "u" too but lacks the sidebar mark, so it is not disabled.
  EXPECT_EQ(attrValue(it[2].Attrs, "disabled"), "");  // not a marked row
  // The new rev hashes the old one with the selection "K" and the current row's pane, group and
  // text. A switch of panes thus changes rev even when the list itself is the same.
  EXPECT_EQ(atoms[0].Attrs.at("rev"), capture::buttonID({"r0", "current", "K", "P", "g", "d"}));
}

// The projection answers solely for a settled selection. The steps build on each other: a scan of
// the window sets the selection, which is spoiled, put back, and then used for the accepted scans.
TEST(GravityProjection, RefusalsAndSubmit) {
  const std::string z(1, '\0');
  ChatWindow w(kBundle);
  GravityProjection proj(*w.d);
  EXPECT_FALSE(proj.Scan().has_value());  // no tree
  w.scanOutline(testing::fixtureOutline("gravity-two-panes"));
  std::string key = w.d->gravitySelection;
  ASSERT_FALSE(key.empty());
  // Empty, ambiguous and pending selections get the same refusal, so the caller cannot tell them
  // apart by the error text.
  for (const std::string& s : {std::string(), kGravityAmbiguous, key + z + "T"}) {
    w.d->gravitySelection = s;
    auto r = proj.Scan();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), base::refusedError().text());
  }
  w.d->gravitySelection = key;
  // With this variable set even a settled selection is refused; clearing the environment makes the
  // same scan succeed.
  w.env["KELVANE_ONLY_BUNDLE"] = kBundle;
  EXPECT_FALSE(proj.Scan().has_value());
  w.env.clear();
  auto r = proj.Scan();
  ASSERT_TRUE(r.has_value());
  const Atom* draft = testing::named(*r, "draft");
  ASSERT_TRUE(draft);
  EXPECT_EQ(attrValue(draft->Attrs, "submit"), "1");
  EXPECT_FALSE(testing::named(*r, "windowPreview"));
  EXPECT_EQ(proj.App(), "antigravity");
  // An allowed window: the answer ends with the preview atom, the stored atoms do not.
  w.env = {{"KELVANE_WINDOW_APP", kBundle}, {"KELVANE_WINDOW_ID", "1:2:3"}};
  r = proj.Scan();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->back().Block("antigravity"), "@antigravity/windowPreview text 已授权窗口画面\n");
  EXPECT_FALSE(testing::named(w.d->atoms, "windowPreview"));
  // The record is the source's: the pushed flag goes through, an unchanged frame is never claimed.
  w.d->sameFrame = true;
  proj.setPushed(true);
  EXPECT_TRUE(w.d->pushed);
  EXPECT_FALSE(proj.unchangedSincePush());
  proj.forceFullScan();
  EXPECT_TRUE(w.d->force);
}

}  // namespace
}  // namespace apps
