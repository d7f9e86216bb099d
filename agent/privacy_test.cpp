#include "agent/privacy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace agent {
namespace {

TEST(PrivacyPause, OnlyARegularFileOfThisUser) {
  std::string dir = ::testing::TempDir() + "privacy-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/folder");
  std::ofstream(dir + "/marker") << "x";
  std::filesystem::create_symlink(dir + "/marker", dir + "/link");
  struct {
    std::string value;
    bool paused;
  } cases[] = {
      {"", false},
      {"  " + dir + "/marker\n", true},
      {dir + "/link", false},
      {dir + "/folder", false},
      {dir + "/none", false},
  };
  for (const auto& c : cases) {
    ::setenv("KELVANE_PRIVACY_PAUSE_FILE", c.value.c_str(), 1);
    EXPECT_EQ(desktopPrivacyPaused(), c.paused) << c.value;
  }
  if (::getuid() == 0) {  // a marker of another user
    std::ofstream(dir + "/theirs") << "x";
    ASSERT_EQ(::chown((dir + "/theirs").c_str(), 65534, 65534), 0);
    ::setenv("KELVANE_PRIVACY_PAUSE_FILE", (dir + "/theirs").c_str(), 1);
    EXPECT_FALSE(desktopPrivacyPaused());
  }
  ::unsetenv("KELVANE_PRIVACY_PAUSE_FILE");
  EXPECT_FALSE(desktopPrivacyPaused());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent
