/*
 * Tests the node questions on small hand-made trees. tree turns a list of depth, role, title,
 * value, frame and actions into a linked Dump, and the tests then address nodes by their place in
 * that list. Several cases sit exactly at a limit, with a partner one step beyond it. Rows for
 * itemParts take a fake clock, so the time attributes do not hang on the real one.
 */
#include <gtest/gtest.h>

#include "capture/dump.h"
#include "capture/predicates.h"

namespace capture {
namespace {

// Fields after role have defaults, but initialisation is positional: to give a frame, title and
// value must be filled in too, if only with "".
struct NodeShape {
  int depth;
  std::string role;
  std::string title = "";
  std::string value = "";
  std::vector<double> frame = {};
  std::vector<std::string> actions = {};
};

Dump tree(std::initializer_list<NodeShape> shapes) {
  Dump d;
  for (const NodeShape& s : shapes) {
    Node n;
    n.Depth = s.depth;
    n.Role = s.role;
    n.Title = s.title;
    n.Value = s.value;
    n.Frame = s.frame;
    n.Actions = s.actions;
    d.Nodes.push_back(std::move(n));
  }
  d.link();
  return d;
}

TEST(NodePredicates, HiddenAndPressable) {
  // Hidden needs four frame numbers with width or height below 1: 0.5 wide and 0.9 high qualify,
  // while a missing or two-number frame does not.
  Dump d = tree({{0, "AXGroup", "", "", {0, 0, 0.5, 20}},
                 {0, "AXGroup"},
                 {0, "AXGroup", "", "", {0, 0}},
                 {0, "AXGroup", "", "", {0, 0, 10, 0.9}},
                 {0, "AXGroup", "", "", {}, {"AXPress"}},
                 {0, "AXStaticText"},
                 {0, "AXDisclosureTriangle"}});
  EXPECT_TRUE(d.Nodes[0].hidden());
  EXPECT_FALSE(d.Nodes[1].hidden());
  EXPECT_FALSE(d.Nodes[2].hidden());
  EXPECT_TRUE(d.Nodes[3].hidden());
  EXPECT_TRUE(d.Nodes[4].pressable());
  EXPECT_FALSE(d.Nodes[5].pressable());
  EXPECT_TRUE(d.Nodes[6].pressable());
}

TEST(NodePredicates, StableAndMark) {
  Dump d = tree({{0, "AXWindow", "Notes"}, {1, "AXButton", "Go"}, {2, "AXImage"}, {1, "AXGroup"}});
  EXPECT_EQ(d.Nodes[0].stable(), "");
  EXPECT_EQ(d.Nodes[0].label(), "Notes");
  EXPECT_EQ(d.Nodes[1].stable(), "Go");
  // Marks the button and the image beneath it, leaving its sibling and parent alone; linking again
  // wipes the marks.
  d.Nodes[1].mark();
  EXPECT_TRUE(d.Nodes[1].used);
  EXPECT_TRUE(d.Nodes[2].used);
  EXPECT_FALSE(d.Nodes[3].used);
  EXPECT_FALSE(d.Nodes[0].used);
  d.link();
  EXPECT_FALSE(d.Nodes[1].used);
}

TEST(NodePredicates, LeafLike) {
  auto container = [](int texts, std::vector<std::string> extra) {
    Dump d;
    Node root;
    root.Role = "AXGroup";
    d.Nodes.push_back(root);
    for (int k = 0; k < texts; ++k) {
      Node t;
      t.Depth = 1;
      t.Role = "AXStaticText";
      d.Nodes.push_back(t);
    }
    for (const auto& r : extra) {
      Node t;
      t.Depth = 1;
      t.Role = r;
      d.Nodes.push_back(t);
    }
    d.link();
    return d;
  };
  // 11 texts and a button make 12 descendants of weight 1, both exactly at their limits; a twelfth
  // text goes over.
  EXPECT_TRUE(container(11, {"AXButton"}).Nodes[0].leafLike());
  EXPECT_FALSE(container(12, {"AXButton"}).Nodes[0].leafLike());
  EXPECT_FALSE(container(0, {"AXTextField"}).Nodes[0].leafLike());
  EXPECT_FALSE(container(0, {"AXButton", "AXButton"}).Nodes[0].leafLike());
  EXPECT_TRUE(container(0, {}).Nodes[0].leafLike());
  // Deeper descendants count too.
  Dump deep = tree({{0, "AXGroup"}, {1, "AXGroup"}, {2, "AXButton"}, {1, "AXLink"}});
  // The nested button and the link add up to weight 2 for node 0, while node 1 holds just the
  // button.
  EXPECT_FALSE(deep.Nodes[0].leafLike());
  EXPECT_TRUE(deep.Nodes[1].leafLike());
}

TEST(NodePredicates, HasFillListConvo) {
  Dump d = tree({{0, "AXGroup"},
                 {1, "AXGroup"},
                 {2, "AXTextArea"},
                 {1, "AXOutline"},
                 {1, "AXHeading", "You said:"},
                 {1, "AXHeading", "Settings:"},
                 {1, "AXHeading", "Claude 回复："}});
  EXPECT_TRUE(d.Nodes[0].hasFill());
  EXPECT_FALSE(d.Nodes[2].hasFill());  // not the node itself
  EXPECT_TRUE(d.Nodes[0].hasList());
  EXPECT_FALSE(d.Nodes[3].hasList());
  // Two speaker headings are needed; node 4 alone supplies one at most.
  EXPECT_TRUE(d.Nodes[0].convo());
  EXPECT_FALSE(d.Nodes[4].convo());
}

TEST(NodePredicates, Header) {
  Dump d = tree({{0, "AXGroup"}, {1, "AXStaticText", "", "Name"}, {1, "AXImage"}, {1, "AXTextField"}});
  // The image has no text and is passed over, so the caption before it is used.
  EXPECT_EQ(d.Nodes[3].header(), "Name");
  d.Nodes[1].Value = "Name of the recipient";
  // 21 characters exceed the limit of 12, and the result is empty instead of a shortened caption.
  EXPECT_EQ(d.Nodes[3].header(), "");

  // A hidden caption is skipped; the search climbs up to three levels.
  Dump up = tree({{0, "AXGroup"},
                  {1, "AXStaticText", "", "Top"},
                  {1, "AXGroup"},
                  {2, "AXStaticText", "", "Gone", {0, 0, 0, 0}},
                  {2, "AXGroup"},
                  {3, "AXButton"}});
  // Level one has no earlier sibling, level two just the hidden caption, and level three, the
  // group at index 2, follows "Top".
  EXPECT_EQ(up.Nodes[5].header(), "Top");
  Dump tooDeep = tree({{0, "AXGroup"},
                       {1, "AXStaticText", "", "Top"},
                       {1, "AXGroup"},
                       {2, "AXGroup"},
                       {3, "AXGroup"},
                       {4, "AXButton"}});
  // With one more group in between, "Top" would be found at a fourth level, which is not searched.
  EXPECT_EQ(tooDeep.Nodes[5].header(), "");
}

TEST(NodePredicates, Near) {
  Dump d = tree({{0, "AXWindow", "Notes"}, {1, "AXGroup", "Sidebar"}, {2, "AXGroup", "Notes"}, {3, "AXButton", "Go"}});
  std::set<std::string, std::less<>> titles{"Notes"};
  // The nearest group is labelled like the window title and is ruled out, so the next ancestor
  // answers.
  EXPECT_EQ(d.Nodes[3].near(titles), "Sidebar");
  EXPECT_EQ(d.Nodes[1].near(titles), "");
}

TEST(NodePredicates, Texts) {
  Dump d = tree({{0, "AXGroup"},
                 {1, "AXStaticText", "", "A"},
                 {1, "AXStaticText", "", "A"},
                 {1, "AXStaticText", "", "hidden", {0, 0, 0, 0}},
                 {1, "AXStaticText", "", "B"},
                 {1, "AXStaticText", "", "C"}});
  std::vector<std::string> out;
  d.Nodes[0].texts(2, out);
  // The repeated A is dropped, the hidden text skipped, and the walk stops at two entries before
  // C.
  EXPECT_EQ(out, (std::vector<std::string>{"A", "B"}));
  std::vector<std::string> full{"x", "y"};
  d.Nodes[0].texts(2, full);
  EXPECT_EQ(full.size(), 2u);
  std::vector<std::string> clipped;
  Dump longText = tree({{0, "AXStaticText", "", std::string(130, 'x') + "\n\ny"}});
  longText.Nodes[0].texts(1, clipped);
  ASSERT_EQ(clipped.size(), 1u);
  // The cut falls at 120 characters; the ellipsis comes on top.
  EXPECT_EQ(clipped[0], std::string(120, 'x') + "…");
}

TEST(NodePredicates, Presser) {
  Dump d = tree({{0, "AXRow"}, {1, "AXButton"}, {1, "AXButton", "Open"}});
  EXPECT_EQ(d.Nodes[0].presser(), &d.Nodes[2]);
  // Without the label demand, plain tree order wins and the unlabelled button comes first.
  EXPECT_EQ(d.Nodes[0].firstPress(false), &d.Nodes[1]);
  Dump none = tree({{0, "AXRow"}, {1, "AXButton"}});
  EXPECT_EQ(none.Nodes[0].presser(), &none.Nodes[1]);
  Dump nothing = tree({{0, "AXRow"}, {1, "AXStaticText"}});
  EXPECT_EQ(nothing.Nodes[0].presser(), nullptr);
}

TEST(NodePredicates, ItemParts) {
  base::FakeClock clock;
  Dump d = tree({{0, "AXRow"},
                 {1, "AXButton", "Alice, 10:24"},
                 {2, "AXStaticText", "", "Alice"},
                 {2, "AXStaticText", "", "10:24"},
                 {2, "AXStaticText", "", "Hi  there"}});
  auto p = d.Nodes[0].itemParts(clock);
  // The button's label starts with Alice, the first text, so it is not offered; 10:24 moves to the
  // attributes and the double space shrinks.
  EXPECT_EQ(p.text, "Alice · Hi there");
  ASSERT_TRUE(p.attrs);
  EXPECT_EQ(p.attrs->at("time"), "10:24");
  EXPECT_EQ(p.attrs->count("at"), 1u);

  Dump nine = tree({{0, "AXRow"},
                    {1, "AXStaticText", "", "1"}, {1, "AXStaticText", "", "2"}, {1, "AXStaticText", "", "3"},
                    {1, "AXStaticText", "", "4"}, {1, "AXStaticText", "", "5 apples"}, {1, "AXStaticText", "", "6"},
                    {1, "AXStaticText", "", "7"}, {1, "AXStaticText", "", "8"}, {1, "AXStaticText", "", "9"}});
  // "1" … are not time labels; eight parts are kept.
  EXPECT_EQ(nine.Nodes[0].itemParts(clock).text, "1 · 2 · 3 · 4 · 5 apples · 6 · 7 · 8");

  // A presser label that does not begin with the first text is offered first; duplicates drop.
  Dump lead = tree({{0, "AXRow"}, {1, "AXButton", "Open"}, {1, "AXStaticText", "", "Doc"}, {1, "AXStaticText", "", "Open"}});
  auto lp = lead.Nodes[0].itemParts(clock);
  EXPECT_EQ(lp.text, "Open · Doc");
  EXPECT_FALSE(lp.attrs);

  // Without text nodes, the visible texts of the row stand in.
  Dump bare = tree({{0, "AXRow"}, {1, "AXImage", "Photo"}});
  EXPECT_EQ(bare.Nodes[0].itemParts(clock).text, "Photo");
}

TEST(NodePredicates, VolatileIDs) {
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"7f3e9a10-4b2c", true}, {":r1a:", true},      {"_r_5f_", true},          {"item-12345", true},
      {"_private", true},      {"deadbeefcafe", true}, {"SidebarView", true},   {"radix-menu", true},
      {"send-button", false},  {"row-12", false},    {"SidebarViewController", false}, {"", false},
  };
  // 7f3e9a10-4b2c matches as eight hex digits, a dash and four more; deadbeefcafe as twelve hex
  // digits filling the whole ID.
  for (const auto& c : cases) EXPECT_EQ(volatileID(c.id), c.want) << c.id;
}

TEST(NodePredicates, RoleSetsAndHelpers) {
  EXPECT_TRUE(pressRoles.has("AXMenuBarItem"));
  EXPECT_FALSE(pressRoles.has("axbutton"));
  EXPECT_TRUE(windowButtonSubroles.has("AXZoomButton"));
  EXPECT_TRUE(fillRoles.has("AXComboBox"));
  EXPECT_FALSE(editableRoles.has("AXButton"));
  EXPECT_EQ(clip("abc", 3), "abc");
  // The limit counts characters, not bytes: two of the three are kept, six bytes of UTF-8, and the
  // ellipsis is added.
  EXPECT_EQ(clip("\u4F60\u597D\u5417", 2), "\u4F60\u597D…");
  EXPECT_EQ(collapseWhitespace("  a \t\n b  "), " a b ");
}

}  // namespace
}  // namespace capture
