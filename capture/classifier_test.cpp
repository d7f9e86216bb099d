#include "capture/classifier.h"

#include <gtest/gtest.h>

#include "capture/dump_outline.h"
#include "capture/time_label.h"

namespace capture {
namespace {

struct classResult {
  Dump dump;
  Classified c;
};

classResult classRun(std::string_view text, Namer& namer) {
  classResult r{outline::load(text), {}};
  r.c = ClassifyWith(r.dump, namer);
  return r;
}

std::vector<Atom> classAtoms(std::string_view text) {
  Namer namer;
  Dump d = outline::load(text);
  return ClassifyWith(d, namer).atoms;
}

const Atom* classFind(const std::vector<Atom>& atoms, std::string_view name) {
  for (const Atom& a : atoms)
    if (a.Name == name) return &a;
  return nullptr;
}

std::vector<std::string> classNames(const std::vector<Atom>& atoms) {
  std::vector<std::string> out;
  for (const Atom& a : atoms) out.push_back(a.Name);
  return out;
}

TEST(Classifier, Windows) {
  auto atoms = classAtoms(R"(
Window "Notes" sub=StandardWindow
Window "Notes" sub=StandardWindow
Window "Ghost" sub=Unknown
  Button "Inside"
)");
  ASSERT_EQ(classNames(atoms), (std::vector<std::string>{"window", "window_2", "Inside"}));
  EXPECT_EQ(atoms[0].Kind, "text");
  EXPECT_EQ(atoms[0].Value, "Notes");
  EXPECT_EQ(atoms[0].Attrs.at("from"), "AXWindow:label");
}

TEST(Classifier, FieldsTogglesAndChoices) {
  auto atoms = classAtoms(R"(
Group
  TextField "Search" v="Search"
  TextField "Query" v="cats\n"
  CheckBox v="1"
    StaticText v="Dark mode"
  Group
    RadioButton "Day"
    RadioButton "Week" v="true"
  PopUpButton "Size" v="Large"
    StaticText v="Large"
  TextField "Password" sub=SecureTextField v="secret"
)");
  const Atom* search = classFind(atoms, "Search");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->Kind, "fill");
  EXPECT_EQ(search->Value, "");
  EXPECT_EQ(classFind(atoms, "Query")->Value, "cats");
  const Atom* dark = classFind(atoms, "Dark_mode");
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->Kind, "pick");
  EXPECT_EQ(dark->Value, "on");
  ASSERT_EQ(dark->Items.size(), 2u);
  EXPECT_EQ(dark->Items[0].Text, "off");
  EXPECT_EQ(dark->Items[1].ref, dark->ref);
  const Atom* pick = nullptr;
  for (const Atom& a : atoms)
    if (a.Kind == "pick" && a.Items.size() == 2 && a.Items[0].Text == "Day") pick = &a;
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->Value, "Week");
  const Atom* size = classFind(atoms, "Size");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Kind, "press");
  EXPECT_EQ(classFind(atoms, "Password"), nullptr);
}

TEST(Classifier, ListDecisions) {
  struct Case {
    const char* name;
    const char* outline;
    bool list;
  };
  const Case cases[] = {
      {"two rows", "Group \"G\"\n  Row\n    StaticText v=\"a\"\n  Row\n    StaticText v=\"b\"", true},
      {"two groups apart",
       "Group \"G\"\n  Group f=0,0,10,10\n    StaticText v=\"a\"\n  Group f=50,50,10,10\n    StaticText v=\"b\"", false},
      {"two groups in a list",
       "List \"G\"\n  Group f=0,0,10,10\n    StaticText v=\"a\"\n  Group f=50,50,10,10\n    StaticText v=\"b\"", true},
      {"three aligned groups",
       "Group \"G\"\n  Group f=0,0,10,10\n    StaticText v=\"a\"\n  Group f=2,20,10,10\n    StaticText v=\"b\"\n"
       "  Group f=1,40,10,10\n    StaticText v=\"c\"",
       true},
      {"three groups not aligned",
       "Group \"G\"\n  Group f=0,0,10,10\n    StaticText v=\"a\"\n  Group f=5,20,10,10\n    StaticText v=\"b\"\n"
       "  Group f=1,40,10,10\n    StaticText v=\"c\"",
       false},
      {"two sections",
       "Group \"G\"\n  Group\n    Heading \"A\"\n    Row\n      StaticText v=\"a\"\n  Group\n    Heading \"B\"\n"
       "    Row\n      StaticText v=\"b\"",
       true},
  };
  for (const Case& c : cases) {
    auto atoms = classAtoms(c.outline);
    bool list = false;
    for (const Atom& a : atoms)
      if (a.Kind == "list" && a.Name == "G") list = true;
    EXPECT_EQ(list, c.list) << c.name;
  }
}

TEST(Classifier, LongListKeepsTheLast200) {
  std::string o = "List \"Log\"\n";
  for (int k = 0; k < 250; ++k) o += "  Row\n    StaticText v=\"line " + std::to_string(k) + "\"\n";
  auto atoms = classAtoms(o);
  const Atom* log = classFind(atoms, "Log");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->Items.size(), 200u);
  EXPECT_EQ(log->Items[0].Text, "line 50");
}

TEST(Classifier, NamesStayAcrossScans) {
  const char* twoRegions = R"(
Window "Chat" sub=StandardWindow
  Group "Left"
    Button "Send"
  Group "Right"
    Button "Send"
)";
  Namer namer;
  auto first = classRun(twoRegions, namer);
  EXPECT_EQ(classNames(first.c.atoms), (std::vector<std::string>{"window", "Send", "Send_Right"}));
  auto again = classRun(twoRegions, namer);
  EXPECT_EQ(classNames(again.c.atoms), classNames(first.c.atoms));
  // The namer's owner keeps the name even when the other button comes first.
  auto swapped = classRun(R"(
Window "Chat" sub=StandardWindow
  Group "Right"
    Button "Send"
  Group "Left"
    Button "Send"
)",
                          namer);
  EXPECT_EQ(classNames(swapped.c.atoms), (std::vector<std::string>{"window", "Send_Right", "Send"}));

  auto same = classAtoms("Window \"Chat\" sub=StandardWindow\n  Button \"Send\"\n  Button \"Send\"");
  EXPECT_EQ(classNames(same), (std::vector<std::string>{"window", "Send", "Send_2"}));
}

TEST(Classifier, NamesFromIdentifiersAndRegions) {
  auto atoms = classAtoms(R"(
Window "Notes" sub=StandardWindow
  Group "Toolbar"
    Button
    Button id=_r_5_
  Button id=compose-button
  Button "Reply 3"
  Button "Notes"
)");
  EXPECT_EQ(classNames(atoms), (std::vector<std::string>{"window", "Toolbar_press", "Toolbar_press_2",
                                                         "compose-button", "Reply", "press"}));
  EXPECT_EQ(atoms[1].Attrs.at("from"), "AXButton:near");
  EXPECT_EQ(atoms[3].Attrs.at("from"), "AXButton:id");
  EXPECT_EQ(atoms[5].Attrs.at("from"), "AXButton:pos");  // a window title names nothing
  EXPECT_EQ(dropCounts("inbox_12"), "inbox");
  EXPECT_EQ(dropCounts("12_3"), "12_3");
  EXPECT_EQ(dropCounts("a__b"), "a_b");
}

TEST(Classifier, RegionTexts) {
  auto atoms = classAtoms(R"(
Group "Details"
  StaticText v="one"
  StaticText v="two"
  StaticText v="three"
)");
  const Atom* t = classFind(atoms, "Details_文字");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Kind, "text");
  EXPECT_EQ(t->Value, "one\ntwo\nthree");
  EXPECT_EQ(t->Attrs.at("from"), "AXStaticText:near");

  atoms = classAtoms(R"(
Group "Details"
  Group
    StaticText v="Hello"
  Group
    StaticText v="10:24"
  Group
    StaticText v="Bye"
  Heading "Later："
  Group
    StaticText v="After"
)");
  t = classFind(atoms, "Details_文字");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Kind, "list");
  ASSERT_EQ(t->Items.size(), 3u);
  EXPECT_EQ(t->Items[0].Text, "Hello");
  EXPECT_EQ(t->Items[0].Attrs, timeAttrs("10:24").value());
  EXPECT_EQ(t->Items[1].Text, "Bye");
  EXPECT_EQ(t->Items[2].Group, "Later");
}

TEST(Classifier, LabelledTextsAndDisabled) {
  auto atoms = classAtoms(R"(
Group
  StaticText "Status" v="Online"
  Button "Go" off
  StaticText v="quiet" off
)");
  const Atom* status = classFind(atoms, "Status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Value, "Online");
  EXPECT_EQ(classFind(atoms, "Go")->Attrs.at("disabled"), "1");
  for (const Atom& a : atoms) {
    if (a.Kind == "text") {
      EXPECT_FALSE(a.Attrs.contains("disabled"));
    }
  }
}

TEST(Classifier, Coverage) {
  Namer namer;
  auto r = classRun(R"(
Window "W" sub=StandardWindow
  MenuBar
    MenuBarItem "File"
  Button "Go"
  Group
    Image "picture"
  StaticText v="gone" f=0,0,0,0
  Button sub=CloseButton "x"
)",
                    namer);
  EXPECT_EQ(r.c.visible, 2);  // Go and the image's text
  EXPECT_EQ(r.c.covered, 1);
  for (const Atom& a : r.c.atoms) EXPECT_NE(a.Name, "File");
  auto none = classRun("Window \"W\" sub=StandardWindow", namer);
  EXPECT_EQ(none.c.visible, 0);
}

TEST(Classifier, DisabledRowActionsAreMarked) {
  auto atoms = classAtoms(R"(
List "Files"
  Row "a" press
    StaticText v="a"
    Button "Open" off
  Row "b" press
    StaticText v="b"
    Button "Open"
)");
  const Atom* files = classFind(atoms, "Files");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->Items[0].off.contains("Open"));
  EXPECT_FALSE(files->Items[1].off.contains("Open"));
}

}  // namespace
}  // namespace capture
