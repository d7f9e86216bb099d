#include "menubar/core/system_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/testing.h"

namespace kelvane {
namespace {

using base::testing::TempDir;

TEST(SystemOpenerTest, RunsTheDesktopPrograms) {
  TempDir tmp;
  std::string log = tmp / "log";
  for (std::string name : {"open", "term"}) {
    std::string p = tmp / name;
    base::testing::writeFile(p, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log + "'\n");
    ::chmod(p.c_str(), 0755);
  }
  auto opener = systemOpener({tmp / "open", tmp / "term"});
  std::vector<std::optional<std::string>> results;
  opener->open("/some/folder", [&](auto e) { results.push_back(e); });
  opener->openInTerminal("/h/Terminal-x.command", [&](auto e) { results.push_back(e); });
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  auto deadline = std::chrono::steady_clock::now() + base::testing::kHang;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = base::testing::readFile(log);
    if (std::count(text.begin(), text.end(), '\n') == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(text.find("open /some/folder\n"), std::string::npos) << text;
  EXPECT_NE(text.find("term -e /h/Terminal-x.command\n"), std::string::npos) << text;

  auto missing = systemOpener({tmp / "none", tmp / "none"});
  std::optional<std::string> error;
  missing->openInTerminal("/x", [&](auto e) { error = e; });
  EXPECT_TRUE(error.has_value());
}

}  // namespace
}  // namespace kelvane
