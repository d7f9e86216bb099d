/*
 * Checks the row classifier and its predicates on small trees written as indented outlines.
 * rowsOf() loads an outline, runs classifier::rows() on the kids of node 0 and can also collect
 * the section titles from the atoms. Nodes are numbered from 0 in outline order, one per line, and
 * the tests use those numbers as indexes and expected refs.
 */
#include <gtest/gtest.h>

#include "capture/classifier.h"
#include "capture/dump_outline.h"

namespace capture {
namespace {

struct rowsRun {
  Dump dump;
  Namer namer;
  std::vector<Item> items;
};

// rows of the children of the first node, as the classifier builds them.
std::vector<Item> rowsOf(std::string_view text, std::vector<Item>* sections = nullptr) {
  Dump d = outline::load(text);
  Namer namer;
  classifier c(d, namer);
  std::vector<Node*> kids = d.Nodes[0].kids;
  std::vector<Item> items = c.rows(kids, "");
  if (sections) {
    // Runs after rows(), whose return value leaves the section titles out.
    c.sectionLists(d.Nodes[0]);
    sections->clear();
    for (const Atom& a : c.atoms)
      for (const Item& it : a.Items) sections->push_back(it);
  }
  return items;
}

// The button repeats the heading's text, so the first row is still header-only: one of three rows,
// which lets it title the other two.
TEST(Rows, SectionHeaderTitlesTheRowsAfterIt) {
  std::vector<Item> sections;
  auto items = rowsOf(R"(
List
  Group
    Heading "Today"
    Button "Today"
  Row
    StaticText v="a"
  Row
    StaticText v="b"
)",
                      &sections);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Group, "Today");
  EXPECT_EQ(items[1].Group, "Today");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].Text, "Today");
}

// Two header-only rows out of two: neither becomes a title, and both keep an empty group.
TEST(Rows, AllHeaderOnlyRowsArePlainItems) {
  auto items = rowsOf(R"(
List
  Group
    Heading "One"
  Group
    Heading "Two"
)");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Text, "One");
  EXPECT_EQ(items[0].Group, "");
}

// Five rows give three items: the status row is dropped, the second "hello" is a duplicate under
// the same speaker, and the link row becomes a step.
TEST(Rows, ConversationTurns) {
  auto items = rowsOf(R"(
Group
  Group
    Heading "You said:"
    StaticText v="hi"
  Group
    Group sub=ApplicationStatus
      StaticText v="Thinking"
  Group
    Heading "Claude said:"
    StaticText v="hello"
  Group
    Heading "Claude said:"
    StaticText v="hello"
  Group
    Link "Open the file in a new tab"
)");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Group, "You said");
  EXPECT_EQ(items[0].Text, "hi");
  EXPECT_EQ(items[1].Group, "Claude said");
  EXPECT_EQ(items[1].Text, "hello");
  EXPECT_EQ(items[2].Group, "step");  // a row with a link and no group
}

// The title holds within the nested rows() call, so the loose row after it gets no group.
TEST(Rows, SectionWithRowsOfItsOwn) {
  auto items = rowsOf(R"(
List
  Group
    Group
      Heading "Pinned"
    Row
      StaticText v="a"
    Row
      StaticText v="b"
    Row
      StaticText v="c"
  Row
    StaticText v="loose"
)");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].Group, "Pinned");
  EXPECT_EQ(items[2].Text, "c");
  EXPECT_EQ(items[3].Group, "");
}

TEST(Rows, PlainRowText) {
  auto items = rowsOf(R"(
List
  Row "Alice" press
    StaticText v="Hello"
    Button "Pin"
  Row
    StaticText v="x"
)");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Text, "Alice \xC2\xB7 Hello");
  EXPECT_EQ(items[0].ref, 1);
  // Acts map a button's name to its node: the row is 1, its text 2, the button 3.
  EXPECT_EQ(items[0].acts.at("Pin"), 3);
  EXPECT_EQ(items[1].ref, -1);
}

TEST(Rows, HeadingTests) {
  Dump d = outline::load(R"(
Group
  Group
    Heading "Title"
    Button "Title"
  Group
    Heading "Title"
    StaticText v="other"
  Group
    Heading "Hidden" f=0,0,0,0
  Group
    Group sub=ApplicationStatus
      StaticText v="Loading"
    Button "Stop"
  Group
    StaticText v="short"
)");
  EXPECT_EQ(header2(d.Nodes[1], false), "Title");
  EXPECT_EQ(header2(d.Nodes[4], false), "");
  EXPECT_EQ(header2(d.Nodes[7], false), "");
  EXPECT_EQ(header2(d.Nodes[7], true), "Hidden");
  EXPECT_FALSE(onlyStatus(d.Nodes[9]));  // the labelled button is other content
  EXPECT_TRUE(onlyStatus(*d.Nodes[9].kids[0]));
  EXPECT_FALSE(prose(d.Nodes[13]));
  // A heading alone is enough for prose, without 60 characters of text.
  EXPECT_TRUE(prose(d.Nodes[1]));
  EXPECT_TRUE(hasPress(d.Nodes[1]));
}

}  // namespace
}  // namespace capture
