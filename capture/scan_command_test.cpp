/*
 * Runs the scan command end to end on stored dumps, on a hand-written dump and through a probe
 * executable, checking exit code, atom blocks and coverage line. scanRun() captures both streams,
 * while errors are caught through a log sink because runScan() logs them instead of writing to
 * err. The fixture gives the tests a temporary home directory, so saved names stay out of the real
 * one.
 */
#include "capture/scan_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace capture {
namespace {

// A non-empty environment variable wins over the path compiled in; one that is set but empty is
// ignored.
std::string scanSource() {
  const char* d = std::getenv("ORVIK_SOURCE_DIR");
  return d && *d ? d : ORVIK_TEST_SOURCE_DIR;
}

struct scanOut {
  int code;
  std::string out, err;
};

scanOut scanRun(ScanOptions o) {
  std::ostringstream out, err;
  int code = runScan(o, out, err);
  return {code, out.str(), err.str()};
}

// The default packs folder is meant not to exist, so names and app come from the classifier and
// the bundle unless a test passes its own packs.
ScanOptions scanFixture(const std::string& name, const std::string& packs = "/nonexistent") {
  ScanOptions o;
  o.dumpPath = scanSource() + "/testdata/dumps/" + name + ".json";
  o.packsDir = packs;
  return o;
}

// The directory name holds the process id, which keeps parallel test processes apart. SetUp still
// clears it first, since a process id can come round again after a run that left files behind.
class ScanCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "scan-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setenv("ORVIK_HOME", (dir + "/home").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVIK_HOME");
    // Set by the live test alone, but cleared here so that it cannot leak into the next test even
    // when an assertion ends that one early.
    unsetenv("ORVIK_PROBE_SCENARIO");
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + rel).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a scan reads it.
    std::ofstream(dir + "/" + rel) << text;
  }
  std::string dir;
};

TEST_F(ScanCommand, FixturesPrintAtomsAndCoverage) {
  struct Case {
    const char* fixture;
    std::vector<std::string> lines;  // each must appear as a whole line
    const char* coverage;
  };
  // A null coverage means that just the 100% is checked. In the full line the counts per kind must
  // add up to the atoms: 1 + 3 + 4 + 2 = 10.
  const Case cases[] = {
      {"settings-window",
       {"@settings/Dark_mode pick on\tfrom=AXCheckBox:label", "@settings/General_pick pick Medium\tfrom=AXGroup:near",
        "@settings/Display_name fill Ada\tfrom=AXTextField:label",
        "@settings/Reset_all_settings press Reset all settings\tfrom=AXButton:label risk=confirm",
        "@settings/Check_for_updates press Check for updates\tdisabled=1 from=AXButton:label"},
       "\ncom.example.settings 4.2：21 个节点 → 10 个原子（fill 1、pick 3、press 4、text 2），629 字节；"
       "有内容的可见节点 13 个，进了原子 13 个（100%）；插件包：无（名字是自动起的）\n"},
      {"mail-inbox",
       {"@mail/Messages list\tconfirm=Archive from=AXList:label",
        "Bob Li · Lunch on Friday? · Yesterday\tacts=Archive,Flag,Reply_to off=Flag",
        "Carol Wu · Build is green again · Mon\tacts=Archive,Reply_to", "@mail/Unsubscribe press Unsubscribe\tfrom=AXButton:label"},
       nullptr},
      {"chat-transcript",
       {"@assistant/Conversation list\tfrom=AXGroup:label", "# You said", "Can you plan three days in Kyoto?",
        "# Assistant said", "\t- Day 2: Arashiyama bamboo grove", "\t**Book trains early.**", "# step",
        "Regenerate response"},
       nullptr},
      {"document-links",
       {"@browser/Team_handbook list\tfrom=AXWebArea:doc", "# Working together",
        "We plan in short cycles and write decisions down so everyone can follow along later. Planning notesDecision log",
        "@browser/Team_handbook_链接 list\tfrom=AXWebArea:links", "Decision log"},
       nullptr},
  };
  for (const Case& c : cases) {
    scanOut r = scanRun(scanFixture(c.fixture));
    ASSERT_EQ(r.code, 0) << c.fixture;
    // The added newline lets the first block's opening line match as a whole line too.
    std::string out = "\n" + r.out;
    for (const std::string& line : c.lines) EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line;
    if (c.coverage) {
      EXPECT_EQ(r.err, c.coverage);
    }
    EXPECT_NE(r.err.find("（100%）"), std::string::npos) << r.err;
  }
  // A dump file neither reads nor writes the names of its bundle.
  EXPECT_FALSE(std::filesystem::exists(dir + "/home/names"));
}

// The pack's app name replaces "mail", the last part of the bundle, and its rename turns Messages
// into inbox. The coverage line ends with the pack's own name.
TEST_F(ScanCommand, PackRenamesAndNamesTheApp) {
  write("packs/mail/pack.txt", "pack 邮件\napp Post\nmatch bundle=com.example.mail version=2.*\nrename Messages inbox\n");
  scanOut r = scanRun(scanFixture("mail-inbox", dir + "/packs"));
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("@Post/inbox list"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.ends_with("；插件包：邮件\n")) << r.err;
}

// A window without content has zero visible nodes, the case where the percentage is set to 100
// instead of divided. The list of kinds is then empty between its brackets.
TEST_F(ScanCommand, EmptyTreeCountsFull) {
  write("empty.json", R"({"bundle":"com.example.none","version":"1","nodes":[{"role":"AXWindow","depth":0}]})");
  ScanOptions o;
  o.dumpPath = dir + "/empty.json";
  scanOut r = scanRun(o);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "\ncom.example.none 1：1 个节点 → 0 个原子（），0 字节；有内容的可见节点 0 个，进了原子 0 个（100%）；"
            "插件包：无（名字是自动起的）\n");
}

TEST_F(ScanCommand, ErrorsEndTheScan) {
  std::vector<std::string> logged;
  base::log::setSink([&](std::string_view l) { logged.emplace_back(l); });
  ScanOptions o;
  o.dumpPath = dir + "/missing.json";
  scanOut r = scanRun(o);
  // The sink holds a reference to the local vector, so it is removed before the test can return.
  base::log::setSink(nullptr);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(logged.size(), 1u);
}

// The scenario maps the bundle to the mail dump, so the live path yields the same atoms as the
// file would. Unlike a dump file, it must also leave a names file behind.
TEST_F(ScanCommand, LiveAppThroughTheProbe) {
  write("scenario.json", "{\"trees\": {\"start\": \"" + scanSource() +
                             "/testdata/dumps/mail-inbox.json\"}, \"apps\": {\"com.example.mail\": \"start\"}}");
  setenv("ORVIK_PROBE_SCENARIO", (dir + "/scenario.json").c_str(), 1);
  ScanOptions o;
  o.bundle = "com.example.mail";
  o.probePath = ORVIK_TEST_PROBE_PATH;
  o.packsDir = dir + "/packs";
  scanOut r = scanRun(o);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("@mail/Messages list"), std::string::npos);
  // The live app's names are kept.
  EXPECT_TRUE(std::filesystem::exists(dir + "/home/names/com.example.mail.json"));

  std::vector<std::string> logged;
  base::log::setSink([&](std::string_view l) { logged.emplace_back(l); });
  // The scenario does not list this bundle, so the probe's error has to travel through scanOnce()
  // into the log.
  o.bundle = "com.example.absent";
  r = scanRun(o);
  base::log::setSink(nullptr);
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("app not running"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace capture
