#include "menubar/core/privacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
namespace ppc = PrivacyPauseController;

TEST(PrivacyMarkerTest, WrittenPrivateAndRemoved) {
  TempDir tmp;
  std::string home = tmp / "accounts/k";  // created on the way
  mode_t old = ::umask(0);
  EXPECT_TRUE(ppc::sync(true, home));
  ::umask(old);
  EXPECT_EQ(base::testing::readFile(home + "/privacy-pause"), "1\n");
  struct stat st {};
  ASSERT_EQ(::stat((home + "/privacy-pause").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ppc::sync(true, home));  // again: still in place
  EXPECT_TRUE(ppc::sync(false, home));
  EXPECT_FALSE(fs::exists(home + "/privacy-pause"));
  EXPECT_TRUE(ppc::sync(false, home));  // nothing to remove
}

TEST(PrivacyMarkerTest, NoHomeDoesNothing) {
  EXPECT_TRUE(ppc::sync(true, std::nullopt));
  EXPECT_TRUE(ppc::sync(false, std::nullopt));
}

TEST(PrivacyMarkerTest, FailuresAreReported) {
  // A home that is a file fails for every user, root included.
  TempDir tmp;
  std::string home = tmp / "file-not-folder";
  base::testing::writeFile(home, "x");
  EXPECT_FALSE(ppc::sync(true, home));
  // A link at the marker's path is no pause for the agent: writing replaces it.
  std::string real = tmp / "home";
  fs::create_directories(real);
  fs::create_symlink(tmp / "elsewhere", real + "/privacy-pause");
  EXPECT_TRUE(ppc::sync(true, real));
  EXPECT_TRUE(ppc::markerInPlace(real));
  // A folder in the marker's place cannot be removed as a file, but the agent sees no pause.
  ASSERT_TRUE(ppc::sync(false, real));
  fs::create_directories(real + "/privacy-pause/inner");
  EXPECT_FALSE(ppc::sync(true, real));
  EXPECT_TRUE(ppc::sync(false, real));
}

}  // namespace
}  // namespace kelvane
