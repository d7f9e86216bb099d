#include "capture/projection.h"

#include <gtest/gtest.h>

#include "capture/classifier.h"
#include "capture/dump_outline.h"
#include "capture/pack.h"

namespace capture {
namespace {

Atom projAtom(std::string name, std::string kind, int ref, std::string value = "") {
  Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.ref = ref;
  a.Value = std::move(value);
  return a;
}

TEST(ControlIdentities, Regions) {
  Dump d = outline::load(R"(
Window "Doc"
  Sheet "Save"
    Button "OK"
  Button "Close"
  List "Chats"
    Button "Open"
)");
  EXPECT_EQ(region(d.Nodes[2]), (std::pair<std::string, std::string>{"Sheet", "AXSheet:Save\nDoc"}));
  EXPECT_EQ(region(d.Nodes[3]), (std::pair<std::string, std::string>{"window", "Doc"}));
  EXPECT_EQ(region(d.Nodes[5]), (std::pair<std::string, std::string>{"List", "AXList:Chats\nDoc"}));
}

TEST(ControlIdentities, VersionsFollowWhatThePhoneSees) {
  const char* tree = "Window \"W\"\n  Button \"Send\"\n  TextField \"Msg\"\n  StaticText v=\"t\"";
  Dump d = outline::load(tree);
  ButtonRegistry reg;
  std::vector<Atom> in = {projAtom("send", "press", 1, "Send"), projAtom("msg", "fill", 2),
                          projAtom("t", "text", 3, "t"), projAtom("send", "press", 1, "Send")};
  auto first = capture::bind(reg, d, in);
  EXPECT_EQ(first[3].Name, "send-2");
  EXPECT_EQ(first[0].Attrs.at("actions"), "press()");
  EXPECT_EQ(first[0].Attrs.at("state"), "enabled");
  EXPECT_EQ(first[0].Attrs.at("role"), "AXButton");
  EXPECT_EQ(first[0].Attrs.at("scope"), "window");
  EXPECT_EQ(first[0].Attrs.at("uid"), buttonID({"com.example.app", "window", "AXButton", "send"}));
  EXPECT_EQ(first[0].Attrs.at("context"), buttonID({"com.example.app", "W", ""}));
  EXPECT_EQ(first[1].Attrs.at("actions"), "set(text)");
  EXPECT_TRUE(first[2].Attrs.contains("uid"));
  EXPECT_FALSE(first[2].Attrs.contains("rev"));
  EXPECT_FALSE(first[2].Attrs.contains("actions"));

  auto again = capture::bind(reg, d, in);
  EXPECT_EQ(again[0].Attrs.at("rev"), first[0].Attrs.at("rev"));
  EXPECT_EQ(again[1].Attrs.at("rev"), first[1].Attrs.at("rev"));

  std::vector<Atom> changed = in;
  changed[0].Attrs["disabled"] = "1";
  changed[1].Value = "draft";
  auto third = capture::bind(reg, d, changed);
  EXPECT_NE(third[0].Attrs.at("rev"), again[0].Attrs.at("rev"));
  EXPECT_EQ(third[0].Attrs.at("state"), "disabled");
  EXPECT_NE(third[1].Attrs.at("rev"), again[1].Attrs.at("rev"));

  // Missing from one bind, new when it comes back.
  capture::bind(reg, d, {in[1]});
  auto back = capture::bind(reg, d, changed);
  EXPECT_NE(back[0].Attrs.at("rev"), third[0].Attrs.at("rev"));
}

TEST(ControlIdentities, ListActionsAndItemIdentities) {
  Dump d = outline::load(R"(
List "L"
  Row id=row-one
    StaticText v="a"
  Row id=7f3e9a10-4b2c
    StaticText v="b"
)");
  ButtonRegistry reg;
  Atom list = projAtom("L", "list", 0);
  Item a, b;
  a.Text = "a";
  a.ref = 1;
  b.Text = "b";
  b.Group = "g";
  b.ref = 3;
  b.Attrs["acts"] = "Pin";
  list.Items = {a, b};
  auto out = capture::bind(reg, d, {list});
  std::string uid = out[0].Attrs.at("uid");
  EXPECT_EQ(out[0].Attrs.at("actions"), "open(index),act(index:name)");
  EXPECT_EQ(out[0].Items[0].Attrs.at("uid"), buttonID({uid, "AXRow", "row-one"}));
  EXPECT_EQ(out[0].Items[1].Attrs.at("uid"), buttonID({uid, "AXRow", "g|b"}));
  EXPECT_EQ(out[0].Items[0].Attrs.at("role"), "AXRow");

  list.Items[0].ref = list.Items[1].ref = -1;
  EXPECT_EQ(capture::bind(reg, d, {list})[0].Attrs.at("actions"), "act(index:name)");
  list.Items[1].Attrs.clear();
  auto plain = capture::bind(reg, d, {list});
  EXPECT_FALSE(plain[0].Attrs.contains("actions"));
  EXPECT_FALSE(plain[0].Attrs.contains("rev"));
}

TEST(ControlIdentities, LinkTargetsChangeTheVersion) {
  auto make = [](const char* dest) {
    return outline::load(std::string("WebArea dest=https://a.example/\n  Link \"Docs\" dest=") + dest);
  };
  Dump one = make("https://a.example/x"), two = make("https://a.example/y");
  ButtonRegistry reg;
  std::vector<Atom> in = {projAtom("Docs", "press", 1, "Docs")};
  std::string r1 = capture::bind(reg, one, in)[0].Attrs.at("rev");
  EXPECT_EQ(capture::bind(reg, one, in)[0].Attrs.at("rev"), r1);
  EXPECT_NE(capture::bind(reg, two, in)[0].Attrs.at("rev"), r1);
}

TEST(ControlIdentities, ProjectOffersTheRest) {
  Dump d = outline::load(R"(
Window "W"
  Button "OK"
  Button "OK"
  Button "Archive"
  Button "Spam_it"
  MenuButton "More"
  Button "Send"
  Menu
    MenuItem "Copy link"
  Group press
)");
  auto pack = parsePack("match bundle=com.example.app\nbuttons versioned\nhide Spam_it\nmenu send AXMenuItem Copy*\n",
                        "/p");
  ASSERT_TRUE(pack);
  ButtonRegistry reg;
  std::vector<Atom> in = {projAtom("send", "press", 6, "Send")};
  auto out = project(reg, d, &*pack, in);
  std::vector<std::string> names;
  for (const Atom& a : out) names.push_back(a.Name);
  const Atom* archive = nullptr;
  for (const Atom& a : out)
    if (a.Value == "Archive") archive = &a;
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->Name, "control-" + buttonID({"window", "W", "AXButton", "Archive"}));
  EXPECT_EQ(archive->Attrs.at("risk"), "confirm");
  EXPECT_EQ(archive->Attrs.at("recovered"), "1");
  EXPECT_EQ(archive->Attrs.at("from"), "AXButton:label");
  for (const Atom& a : out) EXPECT_NE(a.Value, "OK") << "two alike buttons are no control";
  for (const Atom& a : out) EXPECT_NE(a.Value, "Spam_it");
  const Atom& send = out[0];
  EXPECT_EQ(send.Attrs.at("expanded"), "1");
  const Atom& note = out.back();
  EXPECT_EQ(note.Name, "remoteFallback");
  // OK twice, Spam_it and the unlabelled press are left; More, Copy link and Archive are offered.
  EXPECT_EQ(note.Value, "4 个控件未单独映射，可查看窗口画面");
  EXPECT_EQ(note.Attrs.at("fallback"), "video");
  EXPECT_TRUE(buttonCandidate(d.Nodes[1]));
}

TEST(ControlIdentities, MenuClosedWithoutItsEntry) {
  Dump d = outline::load("Window \"W\"\n  Button \"Send\"");
  auto pack = parsePack("match bundle=com.example.app\nmenu send AXMenuItem Copy*\n", "/p");
  ButtonRegistry reg;
  auto out = project(reg, d, &*pack, {projAtom("send", "press", 1, "Send")});
  EXPECT_EQ(out[0].Attrs.at("expanded"), "0");
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace capture
