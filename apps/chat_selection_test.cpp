/*
 * Runs the selection functions on small window outlines and hand-made atoms. The helpers build
 * rows, lists and drafts whose refs are written by hand as node indices, so adding or removing an
 * outline line shifts them. Most tests begin with a case that succeeds and then alter one detail
 * at a time to reach a refusal.
 */
#include "apps/chat_selection.h"

#include <gtest/gtest.h>

#include "capture/ax_driver.h"
#include "capture/controls.h"
#include "capture/dump_outline.h"

namespace apps {

using capture::AXDriver;
using capture::AXOptions;
using capture::Atom;
using capture::Attrs;
using capture::Dump;
using capture::Item;
using capture::Node;
using capture::buttonID;

namespace {

// ref must be the index of the row's node in the loaded outline; the group stays empty unless a
// test needs one.
Item row(std::string text, int ref, Attrs attrs, std::string group = "") {
  Item it;
  it.Text = std::move(text);
  it.Group = std::move(group);
  it.ref = ref;
  it.Attrs = std::move(attrs);
  return it;
}

// The fixed rev "r0" lets a test tell an untouched list from a bound one.
Atom threadsOf(std::vector<Item> rows, std::string rev = "r0") {
  Atom a;
  a.Name = "threads";
  a.Kind = "list";
  a.ref = 1;
  a.Attrs["rev"] = std::move(rev);
  a.Items = std::move(rows);
  return a;
}

// Window, web area, sidebar list with three rows; the second row is the app's current page.
constexpr std::string_view kSidebar = R"(Window "Codex"
  WebArea dest="app://-/index.html"
    List
      Button "Alpha"
      Button "Beta" cur
      Button "Gamma"
  WebArea "Other"
    Button "Delta" cur
)";

TEST(PageBinding, CurrentRow) {
  // Nodes are numbered in outline order from 0: window 0, first web area 1, list 2, Alpha 3, Beta
  // 4, Gamma 5, second web area 6, Delta 7. Beta and Delta are both marked current, but only nodes
  // that a row refers to are looked at.
  Dump d = capture::outline::load(kSidebar);
  // Alpha starts with an "on" mark although its node is not current, as if left from an earlier
  // page.
  std::vector<Atom> atoms = {threadsOf({row("Alpha", 3, {{"uid", "u1"}, {"on", "1"}}), row("Beta", 4, {{"uid", "u2"}}),
                                        row("Gamma", 5, {{"uid", "u3"}})})};
  bindCurrentPage("codex", d.Nodes, atoms);
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0].Attrs.at("selection"), "page");
  EXPECT_FALSE(atoms[0].Items[0].Attrs.contains("on"));  // the stale mark goes
  EXPECT_EQ(atoms[0].Items[1].Attrs.at("on"), "1");
  // The empty part is the group, which Beta does not have; it keeps its place among the parts.
  EXPECT_EQ(atoms[0].Attrs.at("rev"), buttonID({"r0", "current", "u2", "", "Beta"}));
  EXPECT_EQ(atoms[1].Name, "title");
  EXPECT_EQ(atoms[1].Value, "Beta");

  struct Case {
    const char* what;
    std::vector<Item> rows;
    const char* titleKind;
  };
  // Cases where no title is added. All but the fourth also leave the rev at "r0" and mark no row.
  const Case none[] = {
      {"two current rows", {row("Beta", 4, {{"uid", "u2"}}), row("Delta", 7, {{"uid", "u4"}})}, nullptr},
      {"no uid", {row("Beta", 4, {})}, nullptr},
      {"no text", {row("", 4, {{"uid", "u2"}})}, nullptr},
      {"title of another kind", {row("Beta", 4, {{"uid", "u2"}})}, "press"},
      {"other app", {row("Beta", 4, {{"uid", "u2"}})}, nullptr},
  };
  for (const Case& c : none) {
    std::vector<Atom> list = {threadsOf(c.rows)};
    if (c.titleKind) {
      Atom t;
      t.Name = "title";
      t.Kind = c.titleKind;
      t.Value = "kept";
      list.push_back(t);
    }
    // The last case uses a row that would bind under "codex", so the app name alone makes the
    // difference.
    bindCurrentPage(std::string_view(c.what) == "other app" ? "notes" : "codex", d.Nodes, list);
    if (c.titleKind) {
      // The row is current, yet a title of another kind keeps its value and gets no twin.
      ASSERT_EQ(list.size(), 2u) << c.what;
      EXPECT_EQ(list[1].Value, "kept");
      continue;
    }
    EXPECT_EQ(list.size(), 1u) << c.what;
    EXPECT_EQ(list[0].Attrs.at("rev"), "r0") << c.what;
    for (const Item& it : list[0].Items) EXPECT_FALSE(it.Attrs.contains("on")) << c.what;
  }
}

TEST(PageBinding, CodexPageContext) {
  Dump d = capture::outline::load(kSidebar, "com.openai.codex");
  // Taken by reference from the dump, since the function compares areas by address and a copy
  // would not match.
  const Node& area = d.Nodes[1];
  std::vector<std::string> parts = {"com.openai.codex", "codex"};
  // The rows have no uid because the page context is built from binding, group and text alone.
  Atom grouped = threadsOf({row("Alpha", 3, {}, "proj"), row("Beta", 4, {}, "proj"), row("Gamma", 5, {}, "proj")});
  EXPECT_EQ(codexPageContext("com.openai.codex", "codex", area, d.Nodes, &grouped, parts),
            buttonID({"codex-page", buttonID(parts), "proj", "Beta"}));
  // Same input as above except for the bundle, which is compared in full.
  EXPECT_EQ(codexPageContext("com.example.codex", "codex", area, d.Nodes, &grouped, parts), "");
  // Only the second Beta is current, yet the first has the same group and text, so the context
  // would not tell them apart.
  Atom twins = threadsOf({row("Beta", 3, {}, "proj"), row("Beta", 4, {}, "proj")});
  EXPECT_EQ(codexPageContext("com.openai.codex", "codex", area, d.Nodes, &twins, parts), "");
  // Nodes 4 and 7 are both marked current, so there is no single current row.
  Atom two = threadsOf({row("Beta", 4, {}, "proj"), row("Delta", 7, {}, "proj")});
  EXPECT_EQ(codexPageContext("com.openai.codex", "codex", area, d.Nodes, &two, parts), "");
  // A row without a group gets its identity from the mount.
  Atom mounted = threadsOf({row("Beta", 4, {{"activityMount", "m1"}})});
  EXPECT_EQ(codexPageContext("com.openai.codex", "codex", area, d.Nodes, &mounted, parts),
            buttonID({"codex-activity", buttonID(parts), "m1"}));

  // Scheme and host ignore case, and "/c/" is one of the accepted path prefixes.
  EXPECT_TRUE(isCodexAppURL("APP://Codex/c/123"));
  EXPECT_TRUE(isCodexAppURL("app://-"));
  EXPECT_FALSE(isCodexAppURL("app://example/c/1"));
  EXPECT_FALSE(isCodexAppURL("app://codex/settings"));
  EXPECT_FALSE(isCodexAppURL("https://codex/c/1"));
}

TEST(PageBinding, ActivityMounts) {
  Dump d = capture::outline::load(R"(WebArea dest="app://-/"
  Button "Fix build"
    Group sub=ApplicationGroup dom=t1
      StaticText v="Fix build"
  Button "Twice"
    Group sub=ApplicationGroup dom=t2
      StaticText v="Twice"
      StaticText v="Twice"
  Button "Shared dom"
    Group sub=ApplicationGroup dom=t1
      StaticText v="Shared dom"
)");
  // Node 1 is the first button and 2 its title group; the other buttons are 4 and 8. The stale
  // mount on the first row shows that a failed check also removes what was there.
  Atom threads = threadsOf({row("Fix build", 1, {{"activitySection", "today"}, {"activityMount", "stale"}}),
                            row("Twice", 4, {{"activitySection", "today"}}),
                            row("Shared dom", 8, {{"activitySection", "today"}})});
  bindActivityMounts(d.Nodes, threads, "w:1");
  // The first title group shares its DomID with the third: neither gets a mount.
  for (const Item& it : threads.Items) EXPECT_FALSE(it.Attrs.contains("activityMount")) << it.Text;

  // Node 9 is the title group of the third button. With its own id, "t1" and "t3" each occur once,
  // so the first and third rows pass.
  d.Nodes[9].DomID = "t3";
  bindActivityMounts(d.Nodes, threads, "w:1");
  EXPECT_EQ(threads.Items[0].Attrs.at("activityMount"), buttonID({"codex-title", "w:1", "app://-/", "t1", "Fix build"}));
  // Still refused: its group holds two texts equal to the row's, and exactly one is required.
  EXPECT_FALSE(threads.Items[1].Attrs.contains("activityMount"));
  EXPECT_TRUE(threads.Items[2].Attrs.contains("activityMount"));
}

AtomsByName byName(std::vector<Atom> atoms) {
  AtomsByName m;
  // std::move is only a cast, so the key is copied from a.Name before the assignment empties the
  // atom. Of two atoms with one name the later wins.
  for (Atom& a : atoms) m[a.Name] = std::move(a);
  return m;
}

// An empty argument leaves the attribute out altogether.
Atom draftOf(std::string binding, std::string context) {
  Atom a;
  a.Name = "draft";
  a.Kind = "fill";
  if (!binding.empty()) a.Attrs["binding"] = std::move(binding);
  if (!context.empty()) a.Attrs["context"] = std::move(context);
  return a;
}

TEST(PageBinding, PageOpened) {
  Attrs opened = {{"uid", "u2"}};
  // Both lists hold the same rows; only the "on" mark sits elsewhere.
  Atom on = threadsOf({row("Alpha", 3, {{"uid", "u1"}}), row("Beta", 4, {{"uid", "u2"}, {"on", "1"}})});
  Atom off = threadsOf({row("Alpha", 3, {{"uid", "u1"}, {"on", "1"}}), row("Beta", 4, {{"uid", "u2"}})});
  Atom twins = threadsOf({row("Beta", 3, {{"uid", "u2"}, {"on", "1"}}), row("Beta", 4, {{"uid", "u2"}, {"on", "1"}})});
  struct Case {
    const char* what;
    std::vector<Atom> before, after;
    Attrs attrs;
    const char* text;
    bool opened;
  };
  // The first five cases have no draft before, so the row alone decides. In the others the row is
  // fine and the draft decides: "same binding" fails although the context went from c1 to c2.
  const Case cases[] = {
      {"no draft before", {}, {on}, opened, "Beta", true},
      {"row not current", {}, {off}, opened, "Beta", false},
      {"two rows of one uid", {}, {twins}, opened, "Beta", false},
      {"other text", {}, {on}, opened, "Bet", false},
      {"catalog row, other text", {}, {on}, {{"uid", "u2"}, {"catalog", "1"}}, "Bet", true},
      {"conversation changed", {draftOf("b1", "c1")}, {on, draftOf("b2", "c2")}, opened, "Beta", true},
      {"same binding", {draftOf("b1", "c1")}, {on, draftOf("b1", "c2")}, opened, "Beta", false},
      {"same context", {draftOf("", "c1")}, {on, draftOf("", "c1")}, opened, "Beta", false},
      {"draft gone", {draftOf("", "c1")}, {on}, opened, "Beta", false},
      {"no context now", {draftOf("b1", "c1")}, {on, draftOf("b2", "")}, opened, "Beta", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pageOpened(byName(c.before), byName(c.after), c.text, "", c.attrs), c.opened) << c.what;
}

TEST(PageBinding, SelectedChatRow) {
  AXOptions opt;
  // Gives the same answer for every name, so the machine's own variables do not reach the driver
  // this way.
  opt.env = [](std::string_view) { return std::string(); };
  AXDriver d("com.openai.codex", "", {}, std::move(opt));
  d.app = "codex";
  d.dump = capture::outline::load(kSidebar);
  Atom threads = threadsOf({row("Alpha", 3, {{"uid", "u1"}}), row("Beta", 4, {{"uid", "u2"}, {"on", "1"}})});
  threads.Attrs["selection"] = "page";
  d.atoms = {threads};
  // Area 1 contains Beta, whose node index 4 is the result.
  EXPECT_EQ(selectedChatRow(d, 1).value(), 4);
  EXPECT_EQ(selectedChatRow(d, -1).value(), -1);
  // The current row lies in another web area than the target's.
  auto other = selectedChatRow(d, 6);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::isMoved(other.error()));
  // The phone saw a row as current that the app no longer marks.
  d.dump->Nodes[4].CurrentPage = false;
  auto gone = selectedChatRow(d, 1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::isMoved(gone.error()));
  // No current row at all.
  d.atoms[0].Items[1].Attrs.erase("on");
  // Page and row now agree that nothing is current, which is a plain -1 and not a move.
  EXPECT_EQ(selectedChatRow(d, 1).value(), -1);
  // A marked row whose node is gone.
  d.atoms[0].Items[1].Attrs["on"] = "1";
  // The outline has 8 nodes, so 99 resolves to none while the row still carries its mark.
  d.atoms[0].Items[1].ref = 99;
  EXPECT_FALSE(selectedChatRow(d, 1));
  d.app = "notes";
  // The list is still in the state that failed just above, but the app is checked first.
  EXPECT_EQ(selectedChatRow(d, 1).value(), -1);
}

}  // namespace
}  // namespace apps
