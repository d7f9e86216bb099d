/*
 * Checks the replay driver on retried loads, bad files, refused actions, naming by pack and absent
 * optional capabilities. Saved dumps are read from the source tree, while files a test writes go
 * to a temporary directory made for that test alone.
 */
#include "capture/dump_driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <filesystem>

#include "base/error.h"
#include "capture/pack.h"
#include "capture/testing.h"

namespace capture {
namespace {

std::string replayFixture(const std::string& name) { return testing::sourceDir() + "/testdata/dumps/" + name + ".json"; }

class DumpReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/replay-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(DumpReplay, MissingFileIsRetriedUntilItLoads) {
  std::string path = dir + "/later.json";
  DumpDriver d(path, {});
  EXPECT_EQ(d.App(), "dump");
  // App has already failed to load once by now. Neither failure may stick, or the copy made below
  // would go unread.
  auto r = d.Scan();
  ASSERT_FALSE(r);
  std::filesystem::copy_file(replayFixture("mail-inbox"), path);
  auto now = d.Scan();
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_FALSE(now->empty());
  // No pack is given, so the name comes from the dump's bundle.
  EXPECT_EQ(d.App(), "mail");
  // Once loaded, the atoms stay, whatever happens to the file.
  std::filesystem::remove(path);
  auto again = d.Scan();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), now->size());
}

TEST_F(DumpReplay, NotADumpFails) {
  std::string path = dir + "/junk.json";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the driver reads it.
  std::ofstream(path) << "not json";
  DumpDriver d(path, {});
  EXPECT_FALSE(d.Scan());
  EXPECT_EQ(d.App(), "dump");
}

TEST_F(DumpReplay, EveryActionIsRefusedNamingTheFile) {
  std::string path = replayFixture("settings-window");
  DumpDriver d(path, {});
  auto atoms = d.Scan();
  ASSERT_TRUE(atoms);
  ASSERT_FALSE(atoms->empty());
  for (const char* verb : {"press", "set", "pick", "open"}) {
    // The dump has loaded and the atom is real, so the refusal comes from Act itself and not from
    // a failed load.
    auto e = d.Act(atoms->front(), verb, "0");
    ASSERT_FALSE(e);
    EXPECT_TRUE(base::isRefused(e.error()));
    EXPECT_EQ(e.error().text(), "refused：这是离线回放（" + path + "），不能动手");
  }
}

TEST_F(DumpReplay, PacksNameTheAppAndVersionControls) {
  std::string path = replayFixture("mail-inbox");
  // The two packs differ only in the buttons line, so that line accounts for rev appearing in b
  // and not in a.
  auto plain = parsePack("match bundle=com.example.mail\napp post\n", "/packs/post");
  auto versioned = parsePack("match bundle=com.example.mail\napp post\nbuttons versioned\n", "/packs/post");
  ASSERT_TRUE(plain && versioned);

  DumpDriver a(path, {*plain});
  auto pa = a.Scan();
  ASSERT_TRUE(pa);
  EXPECT_EQ(a.App(), "post");
  for (const Atom& atom : *pa) EXPECT_FALSE(atom.Attrs.contains("rev")) << atom.Name;

  DumpDriver b(path, {*versioned});
  auto pb = b.Scan();
  ASSERT_TRUE(pb);
  EXPECT_EQ(b.App(), "post");
  bool versions = false;
  for (const Atom& atom : *pb) versions = versions || atom.Attrs.contains("rev");
  EXPECT_TRUE(versions) << "controls are projected through a fresh registry";
}

TEST(DumpReplayCapabilities, NoneOfTheOptionalOnes) {
  // The path need not exist, because the constructor only stores it.
  DumpDriver d("/nonexistent.json", {});
  Driver& src = d;
  EXPECT_FALSE(isFast(src));
  EXPECT_EQ(capabilityOf<Budgeter>(src), nullptr);
  EXPECT_EQ(capabilityOf<Refresher>(src), nullptr);
  EXPECT_EQ(capabilityOf<Fetcher>(src), nullptr);
  EXPECT_EQ(capabilityOf<answerReader>(src), nullptr);
  setBudget(src, 0);  // nothing to do
}

}  // namespace
}  // namespace capture
