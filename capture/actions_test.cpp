#include "capture/actions.h"

#include <gtest/gtest.h>

#include "capture/classifier.h"
#include "capture/dump_outline.h"
#include "capture/pack.h"

namespace capture {
namespace {

std::vector<Atom> actsClassify(std::string_view text, const Pack* pack = nullptr) {
  Dump d = outline::load(text);
  Namer namer;
  return Apply(pack, ClassifyWith(d, namer).atoms);
}

const Atom* actsFind(const std::vector<Atom>& atoms, std::string_view name) {
  for (const Atom& a : atoms)
    if (a.Name == name) return &a;
  return nullptr;
}

TEST(Actions, Keys) {
  struct Case {
    const char* label;
    const char* key;
  };
  const Case cases[] = {{"Save, close", "Save__close"}, {"Mark as read", "Mark_as_read"}, {"a=b", "a_b"},
                        {"a：b", "a：b"},               {"x，y", "x_y"},                {" a:b ", "a_b"}};
  for (const Case& c : cases) EXPECT_EQ(actKey(c.label), c.key) << c.label;
}

TEST(Actions, Labels) {
  struct Case {
    const char* label;
    std::vector<std::string> texts;
    const char* want;
  };
  const Case cases[] = {
      {"Reply to Alice", {"Alice \xC2\xB7 10:24", "Hello"}, "Reply to"},
      {"Alice", {"Alice"}, "Alice"},
      {"Reply", {"Rep"}, "Reply"},
      {"Delete message from Alice", {"Alice"}, "Delete message from"},
      {"Alice的主页", {"Alice"}, "主页"},
      {"置顶：项目计划", {"项目计划"}, "置顶"},
  };
  for (const Case& c : cases) EXPECT_EQ(actLabel(c.label, c.texts), c.want) << c.label;
  EXPECT_EQ(indexWord("Reply", "Rep"), -1);
  EXPECT_EQ(indexWord("a Rep b", "Rep"), 2);
  EXPECT_EQ(indexWord("回复张三", "张三"), 6);
}

TEST(Actions, SplitAct) {
  struct Case {
    const char* arg;
    bool ok;
    int index;
    const char* key;
  };
  const Case cases[] = {{"3:Delete", true, 3, "Delete"}, {"3:", false, 0, ""},     {"x:Delete", false, 0, ""},
                        {"3", false, 0, ""},             {"-1:x", true, -1, "x"}, {"2:a:b", true, 2, "a:b"},
                        {"99999999999:x", false, 0, ""}};
  for (const Case& c : cases) {
    SplitAct s = splitAct(c.arg);
    EXPECT_EQ(s.ok, c.ok) << c.arg;
    EXPECT_EQ(s.index, c.index) << c.arg;
    EXPECT_EQ(s.key, c.key) << c.arg;
  }
}

TEST(Actions, RowActionsSharedAndSingle) {
  auto atoms = actsClassify(R"(
Window "Mail" sub=StandardWindow
  List "Inbox"
    Row "Alice" press
      StaticText v="Alice"
      Button "Pin"
      Button "Delete"
      Button "Reply"
    Row "Bob" press
      StaticText v="Bob"
      Button "Pin"
      Button "Delete" off
      Button "Delete 2 files"
      Button "Move to a/b"
      Button "Drag to reorder"
)");
  const Atom* list = actsFind(atoms, "Inbox");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Items.size(), 2u);
  EXPECT_EQ(list->Items[0].Attrs.at("acts"), "Delete,Pin");
  EXPECT_EQ(list->Items[1].Attrs.at("acts"), "Delete,Pin");
  EXPECT_EQ(list->Items[1].Attrs.at("off"), "Delete");
  EXPECT_FALSE(list->Items[0].Attrs.contains("off"));
  EXPECT_EQ(list->Attrs.at("confirm"), "Delete");
  const Atom* reply = actsFind(atoms, "Reply");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Kind, "press");
  EXPECT_FALSE(list->Items[0].acts.contains("Reply"));
  EXPECT_TRUE(actsFind(atoms, "Drag_to_reorder") == nullptr);  // a drag handle press is dropped
}

TEST(Actions, PackHidesAndRisksRowActions) {
  auto p = parsePack("match bundle=com.x\nhide Pin\nrisk Arch* confirm\n", "/p");
  auto atoms = actsClassify(R"(
List "Inbox"
  Row
    StaticText v="Alice"
    Button "Pin"
    Button "Archive it"
  Row
    StaticText v="Bob"
    Button "Pin"
    Button "Archive it"
)",
                            &*p);
  const Atom* list = actsFind(atoms, "Inbox");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Items[0].Attrs.at("acts"), "Archive_it");
  EXPECT_EQ(list->Attrs.at("confirm"), "Archive_it");
}

TEST(Actions, DangerousPresses) {
  Atom sign;
  sign.Name = "Sign_out";
  sign.Kind = "press";
  Atom own = sign;
  own.Attrs["risk"] = "low";
  Atom calm;
  calm.Name = "Open";
  calm.Kind = "press";
  auto out = exposeActs({sign, own, calm}, nullptr);
  EXPECT_EQ(out[0].Attrs.at("risk"), "confirm");
  EXPECT_EQ(out[1].Attrs.at("risk"), "low");
  EXPECT_FALSE(out[2].Attrs.contains("risk"));
  EXPECT_TRUE(notAct("see http://x"));
  EXPECT_TRUE(notAct("mail@x"));
  EXPECT_TRUE(dragOnly("调整大小"));
  EXPECT_TRUE(dangerAct("退出登录"));
  EXPECT_FALSE(isAction("Delete 2 files"));
  EXPECT_FALSE(isAction("abcdefghijklmnopqrstuvwxy"));
}

TEST(Actions, FormSegments) {
  auto form = [](std::initializer_list<bool> fields) {
    std::string o = "Group\n";
    for (bool f : fields) {
      o += "  Heading \"Section\"\n";
      o += f ? "  TextField \"Name\"\n" : "  StaticText v=\"text\"\n";
    }
    Dump d = outline::load(o);
    std::vector<const Node*> heads;
    for (const Node* k : d.Nodes[0].kids)
      if (k->Role == "AXHeading") heads.push_back(k);
    return formSegments(d.Nodes[0], heads);
  };
  EXPECT_TRUE(form({true, true, true}));
  EXPECT_FALSE(form({true, false, false}));
  EXPECT_FALSE(form({}));
  Dump nested = outline::load("Group\n  Group\n    Group\n      CheckBox \"x\"");
  EXPECT_TRUE(hasFormControls(nested.Nodes[0]));
}

TEST(Actions, SectionHeaders) {
  Dump d = outline::load(R"(
Group
  Group
    StaticText v="a"
    StaticText v="b"
Group
  StaticText v="first"
  StaticText v="second"
Group
  Heading "Only"
    StaticText v="x"
    StaticText v="y"
)");
  EXPECT_EQ(sectionHeader(d.Nodes[0]), &d.Nodes[2]);
  EXPECT_EQ(sectionHeader(d.Nodes[4]), &d.Nodes[5]);
  EXPECT_EQ(sectionHeader(d.Nodes[7]), nullptr);
}

TEST(Actions, SectionListKeepsOnlyActionableHeaders) {
  auto atoms = actsClassify(R"(
Group "Feed"
  Group
    Group
      Heading "Today"
      Button "Collapse"
    Row
      StaticText v="one"
    Row
      StaticText v="two"
  Group
    Group
      Heading "Earlier"
    Row
      StaticText v="three"
)");
  const Atom* sections = nullptr;
  for (const Atom& a : atoms)
    if (a.Attrs.contains("from") && a.Attrs.at("from").ends_with(":sections")) sections = &a;
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->Items.size(), 1u);
  EXPECT_EQ(sections->Items[0].Text, "Today");
  EXPECT_EQ(sections->Name, "分区");
  EXPECT_EQ(sections->Attrs.at("from"), "AXGroup:sections");

  auto bare = actsClassify(R"(
Group "Feed"
  Group
    Group
      Heading "Today"
    Row
      StaticText v="one"
  Group
    Group
      Heading "Earlier"
    Row
      StaticText v="two"
)");
  for (const Atom& a : bare) EXPECT_NE(a.Name, "分区");
}

}  // namespace
}  // namespace capture
