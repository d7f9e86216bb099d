/*
 * Checks the name store against real files in a temporary folder that each test gets fresh and
 * loses afterwards. Loading, naming, splitting and saving are driven through Namer, with taken and
 * dirty read directly to see the state between calls. The home lookup is tested by overriding
 * environment variables for the length of a scope.
 */
#include "capture/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/scoped_env.h"

namespace capture {
namespace {

using base::testing::ScopedEnv;

class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/names-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(NamesTest, LoadRebuildsTaken) {
  std::string path = dir_ + "/names/app.json";
  ASSERT_TRUE(base::files::makePrivateDir(dir_ + "/names"));
  ASSERT_TRUE(base::files::writeAtomic(path, R"({"names":{"k":"Send","k2":"Open"}})"));
  Namer nm = loadNamerFile(path);
  EXPECT_EQ(nm.taken["Send"], "k");
  EXPECT_EQ(nm.taken["Open"], "k2");
  EXPECT_EQ(nm.get("k", "Other"), "Send");
  EXPECT_FALSE(nm.dirty);
}

TEST_F(NamesTest, CorruptOrMissingFileIsEmpty) {
  std::string path = dir_ + "/bad.json";
  ASSERT_TRUE(base::files::writeAtomic(path, "{not json"));
  EXPECT_TRUE(loadNamerFile(path).Names.empty());
  EXPECT_TRUE(loadNamerFile(dir_ + "/none.json").Names.empty());
  // A name that is not a string yields no entry.
  ASSERT_TRUE(base::files::writeAtomic(path, R"({"names":{"k":3}})"));
  EXPECT_TRUE(loadNamerFile(path).Names.empty());
}

TEST_F(NamesTest, GetKeepsFirstOwner) {
  Namer nm;
  EXPECT_EQ(nm.get("a", "Send"), "Send");
  EXPECT_TRUE(nm.dirty);
  EXPECT_EQ(nm.get("b", "Send"), "Send");
  EXPECT_EQ(nm.taken["Send"], "a");
  EXPECT_EQ(nm.Names["b"], "Send");
}

TEST_F(NamesTest, Split) {
  Namer nm;
  nm.taken["Send_toolbar"] = "other";
  // Send_toolbar belongs to another key and the hint "Send" equals the base, so both hints fall
  // away and numbering begins at 2.
  EXPECT_EQ(nm.split("k", "Send", {"toolbar", "Send"}, nullptr), "Send_2");
  EXPECT_EQ(nm.taken["Send_2"], "k");
  EXPECT_EQ(nm.Names["k"], "Send_2");

  Namer nm2;
  nm2.taken["Send_2"] = "other";
  EXPECT_EQ(nm2.split("k", "Send", {}, nullptr), "Send_3");

  Namer nm3;
  auto inUse = [](const std::string& n) { return n == "Send_sidebar" || n == "Send_2"; };
  // The empty hint is passed over, sidebar is refused by inUse, and menu is the first free one.
  EXPECT_EQ(nm3.split("k", "Send", {"", "sidebar", "menu"}, inUse), "Send_menu");
  EXPECT_EQ(nm3.split("j", "Send", {"sidebar"}, inUse), "Send_3");
}

TEST_F(NamesTest, SaveWritesPrivateIndentedFile) {
  std::string path = dir_ + "/home/names/com.example.app.json";
  Namer nm = loadNamerFile(path);
  nm.get("z", "Zed");
  nm.get("a", "Aye");
  nm.Save();
  EXPECT_FALSE(nm.dirty);
  auto text = base::files::readBounded(path, 1 << 20);
  ASSERT_TRUE(text);
  // Keys come out sorted, whatever the order of the get calls.
  EXPECT_EQ(*text, "{\n \"names\": {\n  \"a\": \"Aye\",\n  \"z\": \"Zed\"\n }\n}");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/home/names").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(loadNamerFile(path).Names, nm.Names);

  // A failed save keeps dirty so the next one retries.
  Namer blocked = loadNamerFile(dir_ + "/file/names.json");
  // A regular file now stands where the parent folder should be, so the folder cannot be made and
  // Save returns before writing.
  ASSERT_TRUE(base::files::writeAtomic(dir_ + "/file", "x"));
  blocked.get("k", "v");
  blocked.Save();
  EXPECT_TRUE(blocked.dirty);
}

TEST_F(NamesTest, UnsavedNamerWritesNothing) {
  Namer nm;
  nm.get("k", "v");
  // With an empty path Save returns at once, leaving dirty set.
  nm.Save();
  EXPECT_TRUE(nm.dirty);
  EXPECT_TRUE(LoadNamer("../escape").path.empty());
  EXPECT_TRUE(LoadNamer("a/b").path.empty());
  EXPECT_TRUE(LoadNamer("").path.empty());
  EXPECT_TRUE(LoadNamer("com.example.app").path.ends_with("/names/com.example.app.json"));
}

TEST_F(NamesTest, ProgramHome) {
  {
    ScopedEnv home("ORVIK_HOME", "/elsewhere/home");
    EXPECT_EQ(programHome(), "/elsewhere/home");
    EXPECT_EQ(LoadNamer("com.example.app").path, "/elsewhere/home/names/com.example.app.json");
  }
  // An empty ORVIK_HOME counts as unset, so HOME decides; without HOME the result is relative.
  ScopedEnv empty("ORVIK_HOME", "");
  ScopedEnv user("HOME", "/somewhere");
  EXPECT_EQ(programHome(), "/somewhere/.orvik-tamrel");
  ScopedEnv none("HOME", nullptr);
  EXPECT_EQ(programHome(), ".orvik-tamrel");
}

}  // namespace
}  // namespace capture
