/*
 * Runs the process scan and the desktop file lookup on a temporary tree, then checks that the
 * identity table covers the source catalogue.
 */
#include "menubar/core/running_apps_proc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// A /proc of a few processes and a data folder with one desktop file.
TEST(ProcRunningApps, ProcessesAndDesktopFiles) {
  base::testing::TempDir tmp;
  auto process = [&](int pid, std::string comm) {
    fs::create_directories(tmp / ("proc/" + std::to_string(pid)));
    std::ofstream(tmp / ("proc/" + std::to_string(pid) + "/comm")) << comm << "\n";
  };
  // Only two of these four may be listed: "mihomo" is one of the names of "clash", "bash" is in no
  // row, and "Slack-helper" shows that a name must match whole, not by its beginning.
  process(40, "slack");
  process(7, "mihomo");
  process(9, "bash");
  process(12, "Slack-helper");
  // A non-numeric entry, as the real /proc has, must not be taken for a process.
  fs::create_directories(tmp / "proc/self");
  fs::create_directories(tmp / "data/applications");
  std::ofstream(tmp / "data/applications/slack.desktop") << "[Desktop Entry]\n";
  // The first data folder does not exist, so locate() has to go on to the second.
  ProcRunningApps apps(tmp / "proc", {tmp / "none", tmp / "data"});
  auto list = apps.list();
  ASSERT_EQ(list.size(), 2u);
  // Pid 7 comes first although 40 was created first.
  EXPECT_EQ(list[0].bundleID, "clash");
  EXPECT_EQ(list[0].pid, 7);
  EXPECT_EQ(list[1].bundleID, "com.tinyspeck.slackmacgap");
  EXPECT_EQ(list[1].pid, 40);
  EXPECT_EQ(apps.locate("com.tinyspeck.slackmacgap"), tmp / "data/applications/slack.desktop");
  // Codex is in the table but has no desktop file here; the next identifier is not in the table at
  // all.
  EXPECT_EQ(apps.locate("com.openai.codex"), std::nullopt);
  EXPECT_EQ(apps.locate("no.such.app"), std::nullopt);

  // The snapshot over it: running with its pid, the others not.
  Selection s;
  s.enabled = {Source::slack, Source::codex};
  auto snap = RunningAppInspector::snapshot(apps, s);
  EXPECT_TRUE(snap[Source::slack].running);
  EXPECT_EQ(snap[Source::slack].pid, 40);
  EXPECT_FALSE(snap[Source::codex].running);
}

TEST(ProcRunningApps, EveryCatalogueAppIsMapped) {
  Selection s;
  for (Source src : kAllSources) {
    std::string id = RunningAppInspector::bundleID(src, s);
    // These three sources are not expected to have a row in the table.
    if (src == Source::files || src == Source::term || src == Source::grokweb) continue;
    bool found = false;
    for (const AppIdentity& a : appIdentities()) found = found || a.bundleID == id;
    EXPECT_TRUE(found) << id;
  }
}

}  // namespace
}  // namespace kelvane
