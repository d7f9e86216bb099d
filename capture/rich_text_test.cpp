#include "capture/rich_text.h"

#include <gtest/gtest.h>

#include "capture/dump_outline.h"
#include "capture/time_label.h"

namespace capture {
namespace {

// Renders every root's children into one top writer.
rich renderRoots(Dump& d, rich r = newRich()) {
  for (Node& n : d.Nodes)
    if (!n.parent)
      for (const Node* k : n.kids) r.node(*k);
  return r;
}

TEST(RichText, HeadingTextAndList) {
  Dump d = outline::load(R"(
Group
  Heading "Summary"
  StaticText v="Hello"
  List
    StaticText v="a"
    StaticText v="b"
)");
  rich r = renderRoots(d);
  EXPECT_EQ(r.b, "### Summary\nHello\n- a\n- b\n");
  auto items = r.items("", "");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Text, "### Summary\nHello\n- a\n- b");
  EXPECT_EQ(items[0].ref, -1);
}

TEST(RichText, InlineMarks) {
  struct Case {
    const char* name;
    const char* outline;
    const char* want;
  };
  const Case cases[] = {
      {"strong", "Group\n  Group sub=StrongStyleGroup\n    StaticText v=\" bold \"", " **bold** "},
      {"already marked", "Group\n  Group sub=StrongStyleGroup\n    StaticText v=\"**x**\"", "**x**"},
      {"code", "Group\n  Group sub=CodeStyleGroup\n    StaticText v=\"ls\"", "`ls`"},
      {"link without text takes its label", "Group\n  Link \"Docs\"", "Docs"},
      {"table row", "Group\n  Row\n    Cell\n      StaticText v=\"a\"\n    Cell\n      StaticText v=\"b\"",
       "a \xC2\xB7 b\n"},
      {"status is no content", "Group\n  Group sub=ApplicationStatus\n    StaticText v=\"Loading\"", ""},
      {"toolbar text is thrown away", "Group\n  Toolbar\n    StaticText v=\"Bold\"", ""},
      {"line feeds in a value become blanks", "Group\n  StaticText v=\"a\\nb\"", "a b"},
  };
  for (const Case& c : cases) {
    Dump d = outline::load(c.outline);
    EXPECT_EQ(renderRoots(d).b, c.want) << c.name;
  }
}

TEST(RichText, TimeStampStandingAlone) {
  Dump d = outline::load(R"(
Group
  Group
    StaticText v="10:42"
  StaticText v="Hi"
)");
  rich r = renderRoots(d);
  EXPECT_EQ(r.b, "Hi");
  EXPECT_EQ(r.when, "10:42");
  auto items = r.items("", "");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Attrs, timeAttrs("10:42").value());
  // Inside a sentence (a style group with siblings) the time is text.
  Dump inSentence = outline::load(R"(
Group
  Group sub=StyleGroup
    StaticText v="at "
    StaticText v="10:42"
)");
  EXPECT_EQ(renderRoots(inSentence).b, "at 10:42");
}

TEST(RichText, SpeakerHeadingAndPendingText) {
  auto turn = [](const char* body) {
    Dump d = outline::load(std::string("Group\n  StaticText v=\"") + body + "\"");
    return renderRoots(d).items("You said", "hello");
  };
  auto items = turn("fine, thanks");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Text, "hello\nfine, thanks");
  EXPECT_EQ(items[0].Group, "You said");
  items = turn("hello there");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Text, "hello there");

  Dump empty = outline::load("Group\n  Group\n    StaticText v=\"9:05\"");
  items = renderRoots(empty).items("You said", "hello");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Text, "hello");
  EXPECT_EQ(items[0].Attrs, timeAttrs("9:05").value());

  // A speaker heading inside the text switches the group and drops the pending text.
  Dump two = outline::load(R"(
Group
  StaticText v="question"
  Heading "Claude said:"
  StaticText v="answer"
)");
  items = renderRoots(two).items("You", "pending");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Text, "pending\nquestion");
  EXPECT_EQ(items[1].Group, "Claude said");
  EXPECT_EQ(items[1].Text, "answer");
}

bool richAnyStep(const Node&) { return true; }

TEST(RichText, StepsAndClipping) {
  std::string longLabel(250, 'x');
  std::string longText(16050, 'y');
  Dump d = outline::load("Group\n  StaticText v=\"" + longText + "\"\n  Button \"" + longLabel +
                         "\"\n  Button \"Copy message\"");
  rich r = newRich();
  r.step = richAnyStep;
  r.notText = "Copy";
  r = renderRoots(d, r);
  auto items = r.items("", "");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Text, std::string(16000, 'y') + "…");
  EXPECT_EQ(items[1].Group, "step");
  EXPECT_EQ(items[1].Text, std::string(200, 'x') + "…");
  EXPECT_EQ(items[1].ref, 2);
  EXPECT_EQ(r.steps->size(), 1u);  // the filtered button is no step
}

TEST(RichText, InlineButtonsAndCells) {
  Dump d = outline::load(R"(
Group
  Group
    StaticText v="see "
    Button "here"
  List
    Group
      StaticText v="row"
      Button "Open"
)");
  rich r = newRich();
  r.step = richAnyStep;
  r = renderRoots(d, r);
  EXPECT_EQ(r.b, "see here\n- row Open\n");
  EXPECT_TRUE(r.steps->empty());
}

TEST(RichText, TidyAndSquash) {
  EXPECT_EQ(tidy("  a  \n\n\n\nb \n"), "a\n\nb");
  EXPECT_EQ(squash("a  b\n c…"), "a b c");
}

}  // namespace
}  // namespace capture
