#include "menubar/core/launch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/process.h"
#include "base/testing.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

const std::string kBundle = "/B/Kelvane.app/Contents";
const std::string kResources = kBundle + "/Resources";

class LaunchTest : public ::testing::Test {
 protected:
  TempDir tmp;
  LaunchContext ctx;
  std::string home, proj;
  std::vector<std::string> sockets;

  void SetUp() override {
    home = tmp / "home";
    proj = tmp / "proj";
    fs::create_directories(home);
    fs::create_directories(proj);
    ctx.ownPid = 4242;
    // Leftovers of the application's own environment that must not leak through.
    ctx.appEnv = {{"HOME", tmp.path()},
                  {"PATH", "/usr/bin:/bin"},
                  {"KELVANE_WINDOW_APP", "old"},
                  {"KELVANE_WINDOW_ID", "1:1:1"},
                  {"KELVANE_WINDOW_CROP", "c"},
                  {"KELVANE_ONLY_BUNDLE", "old"},
                  {"KELVANE_TUNNEL", "0"},
                  {"KELVANE_PROJECT_SESSION", "old"},
                  {"KELVANE_CHECK_PROJECT", "1"},
                  {"KELVANE_TERM_DIRECTORY", "/old"},
                  {"TMUX", "/tmp/tmux-0/default,1,0"},
                  {"TMUX_PANE", "%1"},
                  {"ORVIK_TERM_PTY", "1"},
                  {"KELVANE_SOURCE_STATE", "stale"}};
    ctx.tmux.appEnv = ctx.appEnv;
  }
  void TearDown() override {
    for (const auto& s : sockets) {
      (void)base::run({"/usr/bin/tmux", "-L", s, "kill-server"}, base::testing::kHang);
      fs::remove("/tmp/tmux-" + std::to_string(::getuid()) + "/" + s);
    }
  }
};

std::optional<std::string> var(const AgentLaunch& l, const std::string& name) {
  auto it = l.environment.find(name);
  if (it == l.environment.end()) return std::nullopt;
  return it->second;
}

TEST_F(LaunchTest, ProgramArgumentsAndFixedVariables) {
  Selection s;
  s.enabled = {Source::term, Source::codex, Source::files};
  s.setFileDirectory(proj);
  auto l = agentProcess(kResources, home, s, ctx);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->executable, kBundle + "/MacOS/orvik");
  EXPECT_EQ(l->arguments, (std::vector<std::string>{"agent", "--packs", kResources + "/packs",
                                                    "files:" + resolvedPath(proj), "com.openai.codex", "term"}));
  EXPECT_EQ(l->directory, home);
  EXPECT_EQ(var(*l, "ORVIK_HOME"), home);
  EXPECT_EQ(var(*l, "ORVIK_PROBE"), kBundle + "/MacOS/probe");
  EXPECT_EQ(var(*l, "KELVANE_PRIVACY_PAUSE_FILE"), home + "/privacy-pause");
  EXPECT_EQ(var(*l, "KELVANE_TERM_STREAM"), "1");
  EXPECT_EQ(var(*l, "KELVANE_VOICE"), "1");
  EXPECT_EQ(var(*l, "KELVANE_OWNER_PID"), "4242");
  EXPECT_EQ(var(*l, "PATH"), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(var(*l, "HOME"), tmp.path());
  // Not the launch's to set: the supervisor adds it.
  EXPECT_EQ(var(*l, "KELVANE_SOURCE_STATE"), "stale");
}

TEST_F(LaunchTest, VariablesPerSelection) {
  WindowGrant codex{"com.openai.codex", "12:3:1700000000000", "Codex", std::nullopt};
  WindowGrant cropped = codex;
  cropped.crop = "0.1,0.2,0.5,0.5,800,600";
  using Vars = std::map<std::string, std::optional<std::string>>;
  struct Case {
    std::string name;
    std::function<void(Selection&, Environment&)> setup;
    Vars want;
  };
  const std::string none = "<absent>";
  const Case cases[] = {
      {"no grant: stale variables removed",
       [](Selection& s, Environment&) { s.enabled = {Source::codex}; },
       {{"KELVANE_TUNNEL", {}}, {"KELVANE_WINDOW_APP", {}}, {"KELVANE_WINDOW_ID", {}}, {"KELVANE_WINDOW_CROP", {}},
        {"KELVANE_ONLY_BUNDLE", {}}, {"KELVANE_PROJECT_SESSION", {}}, {"KELVANE_CHECK_PROJECT", {}},
        {"KELVANE_TERM_DIRECTORY", {}}, {"TMUX", "/tmp/tmux-0/default,1,0"}, {"ORVIK_TERM_PTY", "1"}}},
      {"tunnels off",
       [](Selection& s, Environment&) { s.enabled = {Source::codex}; s.tunnelEnabled = false; },
       {{"KELVANE_TUNNEL", "0"}}},
      {"picture-only grant",
       [&](Selection& s, Environment&) { s.enabled = {Source::codex}; s.window = codex; s.pictureOnly = true; },
       {{"KELVANE_TUNNEL", "0"}, {"KELVANE_ONLY_BUNDLE", "com.openai.codex"}, {"KELVANE_WINDOW_APP", "com.openai.codex"},
        {"KELVANE_WINDOW_ID", "12:3:1700000000000"}, {"KELVANE_WINDOW_CROP", {}}}},
      {"grant with controls",
       [&](Selection& s, Environment&) { s.enabled = {Source::codex}; s.window = codex; },
       {{"KELVANE_TUNNEL", {}}, {"KELVANE_ONLY_BUNDLE", {}}, {"KELVANE_WINDOW_APP", "com.openai.codex"},
        {"KELVANE_WINDOW_ID", "12:3:1700000000000"}}},
      {"cropped grant",
       [&](Selection& s, Environment&) { s.enabled = {Source::codex}; s.window = cropped; },
       {{"KELVANE_TUNNEL", "0"}, {"KELVANE_ONLY_BUNDLE", "com.openai.codex"},
        {"KELVANE_WINDOW_CROP", "0.1,0.2,0.5,0.5,800,600"}}},
      {"terminal without project mode",
       [&](Selection& s, Environment&) { s.enabled = {Source::term}; s.setTerminalDirectory(tmp / "proj/../proj"); },
       {{"KELVANE_TERM_DIRECTORY", tmp / "proj/../proj"}, {"KELVANE_CHECK_PROJECT", {}}, {"ORVIK_TMUX_SOCKET", {}},
        {"TMUX", "/tmp/tmux-0/default,1,0"}, {"TMUX_PANE", "%1"}}},
      {"no PATH at all",
       [](Selection& s, Environment& env) { s.enabled = {Source::clash}; env.erase("PATH"); },
       {{"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"}}},
      {"an inherited socket stays without project mode",
       [](Selection& s, Environment& env) { s.enabled = {Source::term}; env["ORVIK_TMUX_SOCKET"] = "mine"; },
       {{"ORVIK_TMUX_SOCKET", "mine"}, {"KELVANE_TERM_DIRECTORY", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s;
    LaunchContext local = ctx;
    c.setup(s, local.appEnv);
    auto l = agentProcess(kResources, home, s, local);
    ASSERT_TRUE(l) << l.error().text();
    for (const auto& [name, value] : c.want) EXPECT_EQ(var(*l, name), value) << name;
  }
}

TEST_F(LaunchTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Selection&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"nothing shared", [](Selection&) {}, "至少选择一个共享来源"},
      {"grant of an app no longer shared",
       [](Selection& s) {
         s.enabled = {Source::claude};
         s.window = WindowGrant{"com.openai.codex", "1:2:3", "", std::nullopt};
       },
       "窗口来源已变化，请重新选择"},
      {"project mode without folder", [](Selection& s) { s.enabled = {Source::term}; s.projectMode = true; },
       "请先为终端选择项目目录"},
  };
  for (const Case& c : cases) {
    Selection s;
    c.setup(s);
    auto l = agentProcess(kResources, home, s, ctx);
    EXPECT_EQ(l ? std::string("<ok>") : l.error().text(), c.error) << c.name;
  }
  Selection s;
  s.enabled = {Source::term};
  s.projectMode = true;
  s.setTerminalDirectory(proj);
  ctx.tmux.candidates = {tmp / "none"};
  auto l = agentProcess(kResources, home, s, ctx);
  EXPECT_EQ(l ? std::string("<ok>") : l.error().text(), "项目终端需要 tmux，请先安装或切换到默认终端");
}

TEST_F(LaunchTest, ProjectTerminalPreparedAndPassed) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
  fs::create_directory_symlink(proj, tmp / "via");
  Selection s;
  s.enabled = {Source::term};
  s.projectMode = true;
  s.setTerminalDirectory(tmp / "via");
  auto l = agentProcess(kResources, home, s, ctx);
  ASSERT_TRUE(l) << l.error().text();
  auto socket = var(*l, "ORVIK_TMUX_SOCKET");
  ASSERT_TRUE(socket);
  sockets.push_back(*socket);
  EXPECT_EQ(var(*l, "KELVANE_PROJECT_SESSION"), "proj");
  EXPECT_EQ(var(*l, "KELVANE_TERM_DIRECTORY"), resolvedPath(proj));
  EXPECT_EQ(var(*l, "KELVANE_CHECK_PROJECT"), "1");
  for (const char* gone : {"TMUX", "TMUX_TMPDIR", "TMUX_PANE", "ORVIK_TERM_PTY"}) EXPECT_EQ(var(*l, gone), std::nullopt) << gone;
  auto ls = base::run({"/usr/bin/tmux", "-L", *socket, "has-session", "-t", "=proj"}, base::testing::kHang);
  ASSERT_TRUE(ls);
  EXPECT_TRUE(ls->status.ok());
  std::string text = describeLaunch(*l, ctx.appEnv);
  EXPECT_NE(text.find("set ORVIK_TMUX_SOCKET=" + *socket + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("unset TMUX\n"), std::string::npos) << text;
  EXPECT_NE(text.find("argument term\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The launch as the real agent takes it: bound to this process through a pipe, it finds no
// pairing in the fresh home and says so; with another owner's process id it refuses to run.
TEST_F(LaunchTest, TheAgentAcceptsTheLaunch) {
  const char* bin = std::getenv("ORVIK_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "ORVIK_BINARY_DIR is not set";
  std::string resources = std::string(bin) + "/Kelvane.app/Contents/Resources";
  if (!fs::exists(resources + "/../MacOS/orvik")) GTEST_SKIP() << "no bundle layout";
  struct Case {
    pid_t owner;
    int status;
    std::string stderrHas;
  };
  const Case cases[] = {
      {::getpid(), 1, "还没有 agent.json"},
      {::getppid() == 1 ? 2 : ::getppid(), 78, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Selection s;
    s.enabled = {Source::clash};
    LaunchContext local;
    local.ownPid = c.owner;
    auto l = agentProcess(resources, home, s, local);
    ASSERT_TRUE(l) << l.error().text();
    std::vector<std::string> argv = {l->executable};
    argv.insert(argv.end(), l->arguments.begin(), l->arguments.end());
    base::SpawnOptions opt;
    opt.env = envEntries(l->environment);
    opt.dir = l->directory;
    opt.pipeStdin = true;  // kept open and never written, as the application does
    opt.pipeStderr = true;
    auto child = base::spawn(argv, opt);
    ASSERT_TRUE(child) << child.error().text();
    auto st = child->wait(base::testing::kHang);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->code, c.status);
    std::string err(4096, '\0');
    ssize_t n = ::read(child->stderrFd(), err.data(), err.size());
    err.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace kelvane
