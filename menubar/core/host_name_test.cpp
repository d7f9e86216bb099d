#include "menubar/core/host_name.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing.h"

namespace kelvane {
namespace {

TEST(HostName, SuggestedDeviceKeepsLettersAndNumbers) {
  struct Case {
    std::string_view host, want;
  } cases[] = {
      {"Studio Mac-2 (Office)", "StudioMac2Office"},
      {"abcdefghijklmnopqrstuvwxyzABCD", "abcdefghijklmnopqrstuvwx"},  // 30 letters: the first 24
      {"-- !! ()", ""},                                                 // symbols only: empty
      {"", "Mac"},                                                      // no name at all
      {"王的 电脑·二号", "王的电脑二号"},
  };
  for (const auto& c : cases) EXPECT_EQ(suggestedDeviceFrom(c.host), c.want) << c.host;
}

TEST(HostName, PrettyNameFromMachineInfoElseTheKernelsName) {
  base::testing::TempDir tmp;
  char kernel[256] = {};
  ::gethostname(kernel, sizeof kernel - 1);
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Studio Mac-2 (Office)\"\nCHASSIS=laptop\n", "Studio Mac-2 (Office)"},
      {"# note\n  PRETTY_HOSTNAME='Work Box' # laptop\n", "Work Box"},
      {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
      {"CHASSIS=desktop\n", kernel},
      {"PRETTY_HOSTNAME=\n", kernel},
  };
  for (const auto& c : cases) {
    std::string path = tmp / "machine-info";
    std::ofstream(path) << c.file;
    EXPECT_EQ(localHostName(path), c.want) << c.file;
  }
  EXPECT_EQ(localHostName(tmp / "missing"), kernel);
}

}  // namespace
}  // namespace kelvane
