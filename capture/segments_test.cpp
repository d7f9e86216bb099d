#include <gtest/gtest.h>

#include "capture/classifier.h"
#include "capture/dump_outline.h"

namespace capture {
namespace {

std::vector<Atom> segAtoms(std::string_view text) {
  Dump d = outline::load(text);
  Namer namer;
  return ClassifyWith(d, namer).atoms;
}

const Atom* segFrom(const std::vector<Atom>& atoms, std::string_view suffix) {
  for (const Atom& a : atoms)
    if (auto f = a.Attrs.find("from"); f != a.Attrs.end() && f->second.ends_with(suffix)) return &a;
  return nullptr;
}

TEST(Segments, ChatBySpeakerHeadings) {
  auto atoms = segAtoms(R"(
Group
  Heading "You said:"
  Group
    StaticText v="How are you?"
  Heading "Claude said:"
  Group
    StaticText v="Fine, thanks."
    Button "Copy"
)");
  const Atom* chat = segFrom(atoms, ":chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Name, "对话");
  EXPECT_EQ(chat->Attrs.at("from"), "AXGroup:chat");
  ASSERT_EQ(chat->Items.size(), 2u);
  EXPECT_EQ(chat->Items[0].Group, "You said");
  EXPECT_EQ(chat->Items[0].Text, "How are you?");
  EXPECT_EQ(chat->Items[1].Group, "Claude said");
}

TEST(Segments, ChatSidesNameUnlabelledTurns) {
  // One heading opens the turn; the reply laid out on the other side belongs to the
  // other speaker.
  auto atoms = segAtoms(R"(
Group f=0,0,600,400
  Heading "Alice said:" f=0,0,100,20
  Group f=10,30,200,20
    StaticText v="left words" f=10,30,200,20
  Heading "Bob said:" f=400,60,100,20
  Group f=400,90,150,20
    StaticText v="right words" f=400,90,150,20
  Group f=10,120,200,20
    StaticText v="left again" f=10,120,200,20
)");
  const Atom* chat = segFrom(atoms, ":chat");
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->Items.size(), 3u);
  EXPECT_EQ(chat->Items[0].Group, "Alice said");
  EXPECT_EQ(chat->Items[1].Group, "Bob said");
  EXPECT_EQ(chat->Items[2].Group, "Alice said");
}

TEST(Segments, Cards) {
  auto atoms = segAtoms(R"(
Group "Feed"
  Heading "Alice"
  Group
    StaticText v="A"
    StaticText v="Shipped the release"
    StaticText v="10:24"
    Button "Alice的主页"
  Heading "Bob"
  Group
    StaticText v="Fixed the build"
  Heading "Carol"
  Group
    StaticText v="Wrote docs"
)");
  const Atom* cards = segFrom(atoms, ":cards");
  ASSERT_TRUE(cards);
  EXPECT_EQ(cards->Name, "Feed");
  ASSERT_EQ(cards->Items.size(), 3u);
  EXPECT_EQ(cards->Items[0].Text, "Alice \xC2\xB7 Shipped the release");  // the initial "A" is left out
  EXPECT_TRUE(cards->Items[0].Attrs.contains("time"));
  EXPECT_EQ(cards->Items[0].acts.begin()->first, "主页");
  EXPECT_EQ(cards->Items[1].Text, "Bob \xC2\xB7 Fixed the build");

  auto two = segAtoms(R"(
Group "Feed"
  Heading "Alice"
  StaticText v="a"
  Heading "Bob"
  StaticText v="b"
)");
  EXPECT_FALSE(segFrom(two, ":cards"));
}

TEST(Segments, DocumentWithLinks) {
  auto atoms = segAtoms(R"(
Group "Guide"
  Heading "Install"
  StaticText v="Download the package and run the installer; it takes about a minute."
  Link "Download page"
  Heading "Use"
  StaticText v="Open the app from the menu bar and sign in with your account name."
)");
  const Atom* doc = segFrom(atoms, ":doc");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Name, "Guide");
  ASSERT_EQ(doc->Items.size(), 2u);
  EXPECT_EQ(doc->Items[0].Group, "Install");
  EXPECT_EQ(doc->Items[1].Group, "Use");
  const Atom* links = segFrom(atoms, ":links");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->Name, "Guide_链接");
  ASSERT_EQ(links->Items.size(), 1u);
  EXPECT_EQ(links->Items[0].Text, "Download page");
  EXPECT_EQ(links->Items[0].Group, "Install");
}

TEST(Segments, FormsAreLeftToTheFieldRules) {
  auto atoms = segAtoms(R"(
Group "Account"
  Heading "Name"
  TextField "First"
  Heading "Mail"
  TextField "Address"
  Heading "Phone"
  TextField "Number"
)");
  EXPECT_FALSE(segFrom(atoms, ":cards"));
  EXPECT_FALSE(segFrom(atoms, ":doc"));
  int fills = 0;
  for (const Atom& a : atoms) fills += a.Kind == "fill";
  EXPECT_EQ(fills, 3);
}

TEST(Segments, Helpers) {
  EXPECT_TRUE(initialOf("a", "Alice"));
  EXPECT_TRUE(initialOf("AL", "alice"));
  EXPECT_FALSE(initialOf("Al", "Al"));
  EXPECT_FALSE(initialOf("B", "Alice"));
  EXPECT_EQ(actName("Alice的主页", "Alice"), "主页");
  EXPECT_EQ(actName("Alice", "Alice"), "Alice");
  Dump d = outline::load(R"(
Group f=0,0,400,300
  Image f=300,10,40,40
  Heading "Next" f=0,20,100,20
  Heading "Cur" f=0,100,100,20
  Image f=300,120,40,60
  Heading "After" f=0,150,100,20
  StaticText v="right" f=300,200,50,20
  StaticText v="left" f=10,200,50,20
)");
  EXPECT_TRUE(leadsCard(d.Nodes[1], d.Nodes[2], nullptr));
  EXPECT_TRUE(leadsCard(d.Nodes[4], d.Nodes[5], &d.Nodes[3]));
  EXPECT_FALSE(leadsCard(d.Nodes[4], d.Nodes[2], &d.Nodes[3]));
  EXPECT_EQ(side(d.Nodes[6], d.Nodes[0]), "right");
  EXPECT_EQ(side(d.Nodes[7], d.Nodes[0]), "left");
  EXPECT_EQ(side(d.Nodes[1], d.Nodes[0]), "");  // no text
}

}  // namespace
}  // namespace capture
