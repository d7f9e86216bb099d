/*
 * Checks how pack text is parsed, how pack folders are loaded and matched, and how a pack changes
 * a list of atoms. The smaller cases build a Pack from inline text with packOf and hand it to
 * hides, riskOf or Apply. The loading case writes real folders below the test temp directory and
 * removes them at its end. Together the cases pin the order of work in Apply: names change first,
 * and risks are looked up on the new names.
 */
#include "capture/pack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace capture {
namespace {

// Puts a bundle line first, because parsePack returns none for text that names neither bundle nor
// source. A failed parse is recorded as a test failure, and the empty Pack spares the callers a
// null check.
Pack packOf(const std::string& text) {
  auto p = parsePack("match bundle=com.x\n" + text, "/packs/x");
  EXPECT_TRUE(p);
  return p ? *p : Pack{};
}

TEST(Packs, Directives) {
  auto p = parsePack(R"(pack Mail
// comment line
app  My Mail
match bundle=com.mail version=2.* other=1 noequals
match version=3.*
rename a b
rename too many fields
alias AXButton Send* send
hide spam_* junk
risk Delete high
state Flagged_item=flagged plain
open threads Open_thread
menu more AXMenuItem Copy*
view main main.txt
view evil ../evil.txt
view deep sub/x.txt
buttons versioned
x y
unknown a b
)",
                         "/packs/mail");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Mail");
  EXPECT_EQ(p->App, "My");  // the first field after the directive
  EXPECT_EQ(p->Bundle, "com.mail");
  // The second match line replaces version 2.* but leaves the bundle set by the first one.
  EXPECT_EQ(p->Version, "3.*");
  // "rename too many fields" has three fields where two are wanted, so the whole line is dropped.
  EXPECT_EQ(p->Rename, (std::map<std::string, std::string>{{"a", "b"}}));
  ASSERT_EQ(p->Aliases.size(), 1u);
  EXPECT_EQ(p->Aliases[0][2], "send");
  EXPECT_EQ(p->Hide, (std::vector<std::string>{"spam_*", "junk"}));
  EXPECT_EQ(p->Risk.at("Delete"), "high");
  // Fields are split at blanks, so a label with a blank is written with an underscore. "plain" has
  // no equals sign and adds no state.
  EXPECT_EQ(p->States, (std::map<std::string, std::string>{{"Flagged item", "flagged"}}));
  EXPECT_EQ(p->Open.at("threads"), "Open thread");
  EXPECT_EQ(p->Menus.at("more"), (std::pair<std::string, std::string>{"AXMenuItem", "Copy*"}));
  // A view file stays inside the pack's folder.
  EXPECT_EQ(p->Views, (std::map<std::string, std::string>{{"main", "/packs/mail/main.txt"}}));
  EXPECT_TRUE(p->ButtonRemote);
  // The last buttons line wins: plain takes back what versioned had set.
  EXPECT_FALSE(packOf("buttons versioned\nbuttons plain").ButtonRemote);
  EXPECT_FALSE(parsePack("pack Lonely\n", "/packs/l"));
  EXPECT_TRUE(parsePack("match source=claude\n", "/packs/c"));
}

TEST(Packs, LoadAndMatch) {
  // The process id keeps test runs that go on at the same time out of each other's folders.
  std::string dir = ::testing::TempDir() + "packs-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir + "/" + name);
    std::ofstream(dir + "/" + name + "/pack.txt") << text;
  };
  // b-any is written before a-two, so the order of creation differs from the name order expected
  // below.
  write("b-any", "pack Any\nmatch bundle=com.app\n");
  write("a-two", "pack Two\nmatch bundle=com.app version=2.*\n");
  write("c-none", "pack None\n");
  std::filesystem::create_directories(dir + "/d-empty");
  std::vector<Pack> packs = LoadPacks(dir);
  // Two of four folders are left: c-none names neither bundle nor source, and d-empty holds no
  // pack.txt.
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].Name, "Two");  // name order
  EXPECT_EQ(packs[0].Dir, dir + "/a-two");
  // Both packs fit 2.3; the one with the narrower version pattern is taken over the default "*".
  EXPECT_EQ(MatchPack(packs, "com.app", "2.3")->Name, "Two");
  EXPECT_EQ(MatchPack(packs, "com.app", "1.0")->Name, "Any");
  // An empty version does not rule out a pack with a version pattern, so Two still beats Any.
  EXPECT_EQ(MatchPack(packs, "com.app", "")->Name, "Two");
  EXPECT_EQ(MatchPack(packs, "com.other", "2.3"), nullptr);
  EXPECT_TRUE(LoadPacks(dir + "/missing").empty());
  std::filesystem::remove_all(dir);
}

TEST(Packs, HidesAndRisks) {
  Pack p = packOf("hide inbox_*\nrisk Send confirm\nrisk Del* high\n");
  EXPECT_TRUE(hides(&p, "inbox_3"));
  // The underscore is part of the pattern inbox_*, so the bare name does not match.
  EXPECT_FALSE(hides(&p, "inbox"));
  EXPECT_FALSE(hides(nullptr, "inbox_3"));
  EXPECT_EQ(riskOf(&p, "Send"), "confirm");
  EXPECT_EQ(riskOf(&p, "Delete_all"), "high");
  EXPECT_EQ(riskOf(&p, "Other"), "");
  EXPECT_EQ(riskOf(nullptr, "Send"), "");
}

Atom packAtom(std::string name, std::string kind, std::string value = "", Attrs attrs = {}) {
  Atom a;
  a.Name = std::move(name);
  a.Kind = std::move(kind);
  a.Value = std::move(value);
  a.Attrs = std::move(attrs);
  return a;
}

TEST(Packs, ApplyRenamesHidesAndRisks) {
  Pack p = packOf("rename old new\nalias AXButton Send* send\nhide noise_*\nrisk new confirm\nrisk s* high\n");
  std::vector<Atom> in = {packAtom("old", "press"), packAtom("noise_1", "text"),
                          packAtom("Send_now", "press", "Send now", {{"from", "AXButton:label"}}),
                          packAtom("Send_it", "press", "Send it", {{"from", "AXMenuItem:label"}}),
                          packAtom("s1", "press", "", {{"risk", "low"}})};
  std::vector<Atom> out = Apply(&p, in);
  // Five atoms go in and four come out, as noise_1 is hidden; the indexes below are therefore
  // shifted by one after the first.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Name, "new");
  EXPECT_EQ(out[0].Attrs.at("risk"), "confirm");
  EXPECT_EQ(out[1].Name, "send");  // alias by role and value
  EXPECT_EQ(out[1].Attrs.at("risk"), "high");
  EXPECT_EQ(out[2].Name, "Send_it");  // another role
  EXPECT_EQ(out[3].Attrs.at("risk"), "low");  // its own risk stays
}

TEST(Packs, ApplyStatesAndOpen) {
  Pack p = packOf("state Flagged=flagged Muted=muted\nopen threads Open_thread\n");
  Atom list = packAtom("threads", "list");
  auto item = [](std::string text, std::map<std::string, int> acts = {}, Attrs attrs = {}) {
    Item it;
    it.Text = std::move(text);
    it.acts = std::move(acts);
    it.Attrs = std::move(attrs);
    // Each row starts with ref 7, so a 4 or -1 in the result shows that Apply has set it.
    it.ref = 7;
    return it;
  };
  list.Items = {item("Plan \xC2\xB7 Flagged", {{"Open thread", 4}}), item("Flagged"),
                item("Old \xC2\xB7 Flagged", {}, {{"state", "own"}}), item("Quiet", {{"Muted", 9}})};
  list.Items[3].off["Muted"] = true;
  std::vector<Atom> in = {list};
  std::vector<Atom> out = Apply(&p, in);
  const auto& items = out[0].Items;
  EXPECT_EQ(items[0].Text, "Plan");
  EXPECT_EQ(items[0].Attrs.at("state"), "flagged");
  // The number of the row's "Open thread" action replaces the 7.
  EXPECT_EQ(items[0].ref, 4);
  EXPECT_EQ(items[0].lacks, "");
  // A text that consists of the label alone is kept and gives no state; only a label after a
  // separator is cut off.
  EXPECT_EQ(items[1].Text, "Flagged");
  EXPECT_FALSE(items[1].Attrs.contains("state"));
  EXPECT_EQ(items[1].ref, -1);
  // Without the wanted action the row gets ref -1, and lacks names the label that was not found.
  EXPECT_EQ(items[1].lacks, "Open thread");
  EXPECT_EQ(items[2].Text, "Old");
  // The decoration is cut from the text even here, but the state the row already had is not
  // overwritten.
  EXPECT_EQ(items[2].Attrs.at("state"), "own");
  EXPECT_EQ(items[3].Attrs.at("state"), "muted");  // from a disabled action
  EXPECT_EQ(in[0].Items[0].Text, "Plan \xC2\xB7 Flagged");  // the input is not changed
}

}  // namespace
}  // namespace capture
