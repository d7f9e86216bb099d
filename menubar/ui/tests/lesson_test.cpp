#include "menubar/ui/present/lesson.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An application folder with a stand-in orvik, and an account home.
struct Bundle {
  fs::path root;
  ModelState m;
  explicit Bundle(const std::string& script) {
    root = fs::temp_directory_path() / ("kelvane-lesson-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "Contents/MacOS");
    fs::create_directories(root / "Contents/Resources");
    fs::create_directories(root / "home");
    auto orvik = root / "Contents/MacOS/orvik";
    std::ofstream(orvik) << "#!/bin/sh\n" << script;
    ::chmod(orvik.c_str(), 0755);
    m.resources = (root / "Contents/Resources").string();
    m.home = (root / "home").string();
  }
  ~Bundle() { fs::remove_all(root); }
};

// Polls as the sheet does until the command has ended.
void finish(LessonRun& run) {
  for (int i = 0; i < 2000 && run.watching(); ++i) {
    run.poll();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(run.watching());
}

TEST(Lesson, ExactEnvironmentAndFailureFromExitStatus) {
  // /proc/$$/environ is what the shell was started with, before it adds its own.
  Bundle b("tr '\\0' '\\n' < /proc/$$/environ | sort; echo \"args:$*\"; echo noise >&2; exit 1\n");
  LessonRun run;
  run.run("learn", b.m, true);
  ASSERT_TRUE(run.watching());
  finish(run);
  EXPECT_TRUE(run.failed());
  std::string macos = (b.root / "Contents/MacOS").string();
  EXPECT_EQ(run.notice(), "HOME=" + std::string(std::getenv("HOME")) + "\nORVIK_HOME=" + *b.m.home +
                              "\nORVIK_PROBE=" + macos + "/probe\nPATH=/usr/bin:/bin\nargs:train-model learn");
}

TEST(Lesson, ResultsAndRefusals) {
  struct Case {
    const char* script;
    bool failed;
    const char* notice;
  } cases[] = {
      {"exit 0\n", false, "观察已停止。"},
      {"exit 3\n", true, "观察已停止。"},
      {"printf '\\n  已恢复上一版模型菜单规则 \\n\\n'\n", false, "已恢复上一版模型菜单规则"},
      {"printf 'bad \\377 byte'; exit 1\n", true, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    Bundle b(c.script);
    LessonRun run;
    run.run("rollback", b.m, true);
    finish(run);
    EXPECT_EQ(run.failed(), c.failed) << c.script;
    EXPECT_EQ(run.notice(), c.notice) << c.script;
  }

  Bundle b("exit 0\n");
  LessonRun run;
  run.run("learn", b.m, false);  // not trusted for Accessibility
  EXPECT_FALSE(run.watching());
  EXPECT_TRUE(run.failed());
  EXPECT_EQ(run.notice(), "请先为 Kelvane 开启辅助功能权限。");

  // Sharing runs, or no home: nothing happens and nothing is shown.
  for (bool running : {true, false}) {
    ModelState m = b.m;
    m.running = running;
    if (!running) m.home.reset();
    LessonRun quiet;
    quiet.run("learn", m, true);
    EXPECT_FALSE(quiet.watching());
    EXPECT_EQ(quiet.notice(), "");
  }

  fs::remove(b.root / "Contents/MacOS/orvik");
  LessonRun missing;
  missing.run("learn", b.m, true);
  EXPECT_FALSE(missing.watching());
  EXPECT_TRUE(missing.failed());
  EXPECT_EQ(missing.notice(), "无法启动示范工具");
}

TEST(Lesson, RuleFileShowsRollback) {
  Bundle b("echo '已验证模型入口「模型」' ; echo '{}' > \"$ORVIK_HOME/codex-model-rule.json\"\n");
  EXPECT_FALSE(LessonRun::installed(b.m.home));
  EXPECT_FALSE(LessonRun::installed(std::nullopt));
  LessonRun run;
  run.run("learn", b.m, true);
  finish(run);
  EXPECT_FALSE(run.failed());
  EXPECT_TRUE(LessonRun::installed(b.m.home));
}

// Much more output than a pipe holds: drained while it runs, so the command ends by itself.
TEST(Lesson, ChattyCommandDoesNotStall) {
  Bundle b("i=0; while [ $i -lt 4000 ]; do echo 'line of output that fills the pipe quickly'; i=$((i+1)); done; "
           "echo last; exit 0\n");
  LessonRun run;
  run.run("learn", b.m, true);
  finish(run);
  EXPECT_FALSE(run.failed());
  EXPECT_EQ(run.notice().size(), 4000 * 43 + 4);
  EXPECT_TRUE(run.notice().ends_with("quickly\nlast"));
}

// Stop asks; a command that ignores it is killed once the grace is over, on a fake clock.
TEST(Lesson, StopThenKillAfterGrace) {
  Bundle b("trap 'echo ignored' TERM; echo started; : > \"$ORVIK_HOME/ready\"; while :; do sleep 0.05; done\n");
  auto now = std::chrono::steady_clock::time_point{};
  LessonRun run([&] { return now; });
  run.run("learn", b.m, true);
  // Wait until the trap is in place.
  for (int i = 0; i < 4000 && !fs::exists(fs::path(*b.m.home) / "ready"); ++i) {
    run.poll();
    std::this_thread::sleep_for(5ms);
  }
  run.stop();
  for (int i = 0; i < 40; ++i) {
    run.poll();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(run.watching());  // ignored, and the grace is not over
  now += kLessonStopGrace;
  finish(run);
  EXPECT_TRUE(run.failed());
  EXPECT_TRUE(run.notice().starts_with("started")) << run.notice();
}

}  // namespace
}  // namespace kelvane
