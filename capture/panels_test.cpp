/*
 * Checks the cutting of panels into lines and items, the texts inside a control, and titled
 * landmark regions. Trees are written as outline text and loaded with outline::load; the tests
 * then address nodes by their place in d.Nodes, counting outline lines from 0 at the root. The f
 * values are x, y, width and height, and the expected joins and refusals follow from them.
 */
#include "capture/panels.h"

#include <gtest/gtest.h>

#include "capture/dump_outline.h"

namespace capture {
namespace {

TEST(Panels, LinesWithControlsBecomeItems) {
  Dump d = outline::load(R"(
Group f=0,0,400,80
  StaticText v="Model" f=0,0,60,20
  StaticText v="GPT" f=70,0,40,20
  Button "Change" f=300,0,60,20
  StaticText v="Effort" f=0,40,60,20
  Button "High" f=300,40,60,20
)");
  auto lines = panelLines(d.Nodes[0]);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  Item a = (*lines)[0].item("G");
  // "Model" ends at 60 and "GPT" starts at 70; a gap of 10 is over the limit of 6 for a blank, so
  // a dot separates them.
  EXPECT_EQ(a.Text, "Model \xC2\xB7 GPT \xC2\xB7 Change");
  EXPECT_EQ(a.Group, "G");
  // The root is 0, so "Change" is node 3.
  EXPECT_EQ(a.ref, 3);
  EXPECT_EQ((*lines)[1].item("").ref, 5);
}

TEST(Panels, GapsBetweenLeaves) {
  struct Case {
    const char* left;
    const char* right;
    int gap;
    const char* want;
  };
  const Case cases[] = {
      {"abc", "def", 1, "abc def"},
      {"价格", "¥3", 1, "价格¥3"},
      {"a", "b", 4, "a b"},
      {"a", "b", 10, "a \xC2\xB7 b"},
  };
  for (const Case& c : cases) {
    // The left text ends at x 100, so the right one starts exactly gap further on.
    std::string x = std::to_string(100 + c.gap);
    // The two buttons sit on different lines to give the block the two control lines that
    // panelLines asks for; without them there would be nothing to test.
    Dump d = outline::load(std::string("Group f=0,0,400,100\n  StaticText v=\"") + c.left +
                           "\" f=0,0,100,20\n  StaticText v=\"" + c.right + "\" f=" + x +
                           ",0,50,20\n  Button \"Go\" f=300,0,50,20\n  Button \"Next\" f=0,50,50,20");
    auto lines = panelLines(d.Nodes[0]);
    ASSERT_TRUE(lines) << c.want;
    // The wider "Go" is no main control of the text: take the text leaves alone.
    panelLine line;
    // The copied leaves still point into d, which has to stay alive until item returns.
    line.leaves = {(*lines)[0].leaves[0], (*lines)[0].leaves[1]};
    EXPECT_EQ(line.item("").Text, c.want);
  }
}

TEST(Panels, MainControlAndNamedActions) {
  Dump d = outline::load(R"(
Group f=0,0,400,80
  StaticText v="Plan" f=0,0,60,20
  Button "Use" f=100,0,30,20
  Button "Remove" f=200,0,90,20 off
  Button "Page 2" f=300,0,20,20
  Button "Other" f=0,40,60,20
)");
  auto lines = panelLines(d.Nodes[0]);
  ASSERT_TRUE(lines);
  Item it = (*lines)[0].item("");
  EXPECT_EQ(it.ref, 2);  // enabled beats wider but disabled
  // Only the main control adds to the text; "Remove" and "Page 2" are left out of it.
  EXPECT_EQ(it.Text, "Plan \xC2\xB7 Use");
  ASSERT_EQ(it.acts.size(), 1u);  // "Page 2" holds a digit
  EXPECT_EQ(it.acts.at("Remove"), 3);
}

TEST(Panels, WhenANodeIsAPanel) {
  auto textLines = [](int lines, int height) {
    std::string o = "Group f=0,0,300," + std::to_string(height) + "\n";
    // Rows are 20 apart and 15 high, so they do not overlap and each text makes its own line.
    for (int k = 0; k < lines; ++k) o += "  StaticText v=\"line\" f=0," + std::to_string(k * 20) + ",100,15\n";
    return o;
  };
  struct Case {
    int lines, height;
    bool panel;
  };
  // Three lines are too few at any height. Four lines pass in a frame 120 high but not in one of
  // 80, which is below the minimum of 100.
  for (Case c : {Case{3, 300, false}, Case{4, 120, true}, Case{4, 80, false}}) {
    Dump d = outline::load(textLines(c.lines, c.height));
    EXPECT_EQ(panelLines(d.Nodes[0]).has_value(), c.panel) << c.lines << " lines, " << c.height << " high";
  }
  Dump one = outline::load(R"(
Group f=0,0,400,300
  Button "A" f=0,0,50,20
  Button "B" f=60,0,50,20
  StaticText v="x" f=120,0,50,20
)");
  // All three leaves share y 0 and form a single line, so two buttons alone do not make a panel.
  EXPECT_FALSE(panelLines(one.Nodes[0]));
  Dump pressable = outline::load("Button \"P\" f=0,0,400,300\n  Button \"A\" f=0,0,50,20\n  Button \"B\" f=0,50,50,20");
  // The two button lines would be enough, but a root that can be pressed is refused before its
  // lines are looked at.
  EXPECT_FALSE(panelLines(pressable.Nodes[0]));
}

TEST(Panels, UnlabelledPressTakesItsLabelledButton) {
  Dump d = outline::load(R"(
Group f=0,0,400,80
  Group press f=0,0,100,20
    Button "Inner" f=0,0,50,20
  Button "B" f=0,40,50,20
)");
  auto lines = panelLines(d.Nodes[0]);
  ASSERT_TRUE(lines);
  // Node 1 is the press without a label; the leaf points at node 2, the button inside it.
  EXPECT_EQ((*lines)[0].leaves[0].n, &d.Nodes[2]);
}

TEST(Panels, InnerTexts) {
  Dump d = outline::load(R"(
Button "x"
  StaticText v="Pro"
  Group
    StaticText v=" Pro "
    StaticText v="$20"
  StaticText v="hidden" f=0,0,0,0
)");
  // The second "Pro" equals the first once its outer blanks are gone and is left out. The text
  // with a frame of no size counts as hidden.
  EXPECT_EQ(innerTexts(d.Nodes[0]), "Pro \xC2\xB7 $20");
}

TEST(Panels, TitledLandmarkRegion) {
  const char* base = R"(
Group
  Group sub=LandmarkRegion "Sources"
    Group
      Button "Sources"
%s
    Row
      StaticText v="one"
    Row
      StaticText v="two"
)";
  auto make = [&](const char* extra) {
    std::string o = base;
    // The extra line lands inside the header row, at the same depth as its button.
    o.replace(o.find("%s"), 2, extra);
    return outline::load(o);
  };
  Dump ok = make("");
  // The search starts at the outer group and reaches the region as its only child.
  auto s = regionSection(ok.Nodes[0]);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "Sources");
  EXPECT_EQ(s->header, &ok.Nodes[2]);
  EXPECT_EQ(s->rest.size(), 2u);
  Dump add = make("      StaticText v=\"Add\"");
  // "Add" is neither a control nor the title, so the first row is no header and the region is
  // refused.
  EXPECT_FALSE(regionSection(add.Nodes[0]));
}

}  // namespace
}  // namespace capture
