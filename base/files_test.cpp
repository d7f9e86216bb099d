#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace base::files {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return join(dir_, name); }
  std::string dir_;
};

TEST_F(TempDir, WriteAtomicReplacesWholeAndLeavesNoTemp) {
  std::string p = path("relay.json");
  ASSERT_TRUE(writeAtomic(p, "one\n", {.mode = 0600, .tempPrefix = ".relay-"}));
  ASSERT_TRUE(writeAtomic(p, "two\n", {.mode = 0600, .tempPrefix = ".relay-"}));
  EXPECT_EQ(*readBounded(p, 100), "two\n");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // a folder that does not exist fails and writes nothing
  EXPECT_FALSE(writeAtomic(path("missing/x.json"), "x"));
}

TEST_F(TempDir, BoundedReads) {
  std::string p = path("f");
  ASSERT_TRUE(writeInPlace(p, "12345"));
  EXPECT_EQ(*readBounded(p, 5), "12345");
  auto big = readBounded(p, 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrorKind::tooLarge));
  std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readBounded(fifo, 4));  // refused at once, never waits for a writer
  EXPECT_FALSE(readBounded(dir_, 4));
  auto missing = readBounded(path("nope"), 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::notFound));
}

TEST_F(TempDir, PrivateFilesRefusedWhenModeOrTypeIsWrong) {
  std::string p = path("agent.json");
  ASSERT_TRUE(writeInPlace(p, "{}", 0600));
  EXPECT_TRUE(readPrivate(p, 100));
  ::chmod(p.c_str(), 0644);
  EXPECT_FALSE(readPrivate(p, 100));
  EXPECT_FALSE(checkPrivate(p));
  ::chmod(p.c_str(), 0600);
  std::string link = path("link.json");
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  EXPECT_FALSE(readPrivate(link, 100));
  EXPECT_FALSE(checkPrivate(link));
  EXPECT_FALSE(checkPrivate(dir_));  // a folder is not a file

  std::string d = path("a/b/c");
  ASSERT_TRUE(makePrivateDir(d));
  struct stat st;
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(checkPrivate(d, true));
  EXPECT_FALSE(makePrivateDir(p));  // a file in the way
}

TEST(Paths, JoinDirBase) {
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "b"), "a/b");
  EXPECT_EQ(join("a", "/b"), "/b");
  EXPECT_EQ(dirName("/x/y.json"), "/x");
  EXPECT_EQ(dirName("y.json"), ".");
  EXPECT_EQ(baseName("/x/y.json"), "y.json");
}

}  // namespace
}  // namespace base::files
