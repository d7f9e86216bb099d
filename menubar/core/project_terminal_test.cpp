#include "menubar/core/project_terminal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/process.h"
#include "base/testing.h"
#include "menubar/core/testing.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

using kelvane::testing::errorOf;

// Real tmux on private sockets; every server a test starts is ended with it.
class ProjectTerminalTest : public ::testing::Test {
 protected:
  TempDir tmp;
  TmuxHost host;
  std::vector<std::string> sockets;

  void SetUp() override {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(tmp / "user");
    host.appEnv = {{"HOME", tmp / "user"}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  }
  void TearDown() override {
    for (const auto& s : sockets) {
      (void)base::run({"/usr/bin/tmux", "-L", s, "kill-server"}, base::testing::kHang);
      fs::remove(socketDir() + "/" + s);  // tmux leaves the socket file behind
    }
  }
  static std::string socketDir() { return "/tmp/tmux-" + std::to_string(::getuid()); }
  // Sockets that appeared since the fixture began.
  std::vector<std::string> newSockets() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(socketDir(), ec)) {
      std::string name = e.path().filename();
      if (name.starts_with("kelvane-") && !socketsBefore.contains(name)) out.push_back(name);
    }
    return out;
  }
  std::set<std::string> socketsBefore = [] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(socketDir(), ec)) names.insert(e.path().filename());
    return names;
  }();
  std::string dir(const std::string& name) {
    fs::create_directories(tmp / name);
    return tmp / name;
  }
  ProjectTerminal terminal(const std::string& home, const std::string& d) {
    auto t = ProjectTerminal::make(home, d, host);
    EXPECT_TRUE(t) << errorOf(t);
    if (!t) return {};
    sockets.push_back(t->socket);
    return *t;
  }
  // tmux's own answer on a socket, read without any configuration.
  std::string tmux(const std::string& socket, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::run(argv, base::testing::kHang);
    return r && r->status.ok() ? r->out : "<failed>";
  }
};

TEST_F(ProjectTerminalTest, SessionNames) {
  struct Case {
    std::string folder, session;
  };
  const Case cases[] = {
      {"My Project (v2)", "MyProjectv2"},
      {"!!!--", "Project"},
      {std::string(40, 'a'), std::string(26, 'a')},
      {"项目 甲-1", "项目甲1"},
  };
  std::string home = dir("home");
  for (const Case& c : cases) {
    auto t = ProjectTerminal::make(home, dir(c.folder), host);
    ASSERT_TRUE(t) << errorOf(t);
    EXPECT_EQ(t->session, c.session) << c.folder;
    EXPECT_EQ(t->executable, "/usr/bin/tmux");
  }
}

TEST_F(ProjectTerminalTest, SocketsFollowHomeAndFolderIdentity) {
  std::string proj = dir("proj");
  auto a = ProjectTerminal::make(dir("home1"), proj, host);
  auto again = ProjectTerminal::make(tmp / "home1/", proj, host);
  auto b = ProjectTerminal::make(dir("home2"), proj, host);
  ASSERT_TRUE(a && again && b);
  EXPECT_TRUE(a->socket.starts_with("kelvane-"));
  EXPECT_EQ(a->socket.size(), 8u + 32u);
  EXPECT_EQ(a->socket, again->socket);
  EXPECT_NE(a->socket, b->socket);
  // The new folder is made while the old one still exists, so it cannot take its file number.
  fs::create_directory(proj + ".new");
  fs::remove(proj);
  fs::rename(proj + ".new", proj);
  auto c = ProjectTerminal::make(tmp / "home1", proj, host);
  ASSERT_TRUE(c);
  EXPECT_NE(a->socket, c->socket);
}

TEST_F(ProjectTerminalTest, Refusals) {
  std::string home = dir("home");
  EXPECT_EQ(errorOf(ProjectTerminal::make(home, "/", host)), "请选择可读取的项目目录");
  EXPECT_EQ(errorOf(ProjectTerminal::make(home, tmp / "absent", host)), "请选择可读取的项目目录");
  TmuxHost none = host;
  none.candidates = {tmp / "no-tmux", tmp / "user"};
  EXPECT_EQ(errorOf(ProjectTerminal::make(home, dir("p"), none)), "项目终端需要 tmux，请先安装或切换到默认终端");
}

TEST_F(ProjectTerminalTest, PrepareIsolatedFromTheUsersTmux) {
  // The user's configuration would make a session of its own and change the history.
  std::string conf = "new-session -d -s fromconf\nset -g history-limit 7\n";
  base::testing::writeFile(tmp / "user/.tmux.conf", conf);
  fs::create_directories(tmp / "user/.config/tmux");
  base::testing::writeFile(tmp / "user/.config/tmux/tmux.conf", conf);
  host.appEnv["TMUX"] = "/tmp/tmux-0/default,1,0";
  host.appEnv["TMUX_PANE"] = "%3";
  host.appEnv["KELVANE_STRAY"] = "1";
  ProjectTerminal t = terminal(dir("home"), dir("My Proj"));
  ASSERT_TRUE(t.prepare()) << "first";
  EXPECT_EQ(tmux(t.socket, {"list-sessions", "-F", "#{session_name} #{session_path}"}),
            "MyProj " + t.directory + "\n");
  EXPECT_EQ(tmux(t.socket, {"show-options", "-gv", "history-limit"}), "50000\n");
  std::string env = tmux(t.socket, {"show-environment", "-g"});
  EXPECT_EQ(env.find("KELVANE_STRAY"), std::string::npos) << env;
  EXPECT_EQ(env.find("TMUX_PANE="), std::string::npos) << env;
  EXPECT_EQ(env.find("TMUX=/tmp/tmux-0/default"), std::string::npos) << env;

  // The second call finds the session and makes nothing new.
  ASSERT_NE(tmux(t.socket, {"rename-window", "-t", "=MyProj:0", "kept"}), "<failed>");
  auto second = t.prepare();
  ASSERT_TRUE(second) << errorOf(second);
  EXPECT_EQ(tmux(t.socket, {"list-windows", "-a", "-F", "#{session_name}:#{window_name}"}), "MyProj:kept\n");
}

TEST_F(ProjectTerminalTest, PrepareChecksTheFolderFirst) {
  std::string proj = dir("proj");
  ProjectTerminal t = terminal(dir("home"), proj);
  fs::remove(proj);
  EXPECT_EQ(errorOf(t.prepare()), "目录不可用，请重新选择");
  EXPECT_EQ(tmux(t.socket, {"list-sessions"}), "<failed>");  // no server was started
}

TEST_F(ProjectTerminalTest, TmuxPastItsTimeLimitIsKilledAndCountsAsFailure) {
  std::string fake = tmp / "slow-tmux";
  std::string pids = tmp / "pids";
  base::testing::writeFile(fake, "#!/bin/sh\necho $$ >> '" + pids + "'\nexec sleep 600\n");
  ::chmod(fake.c_str(), 0755);
  host.candidates = {fake};
  host.runTimeout = std::chrono::milliseconds(300);
  auto t = ProjectTerminal::make(dir("home"), dir("proj"), host);
  ASSERT_TRUE(t);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(t->prepare()), "无法创建项目终端，请检查 tmux 和目录权限");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));  // not the sleep
  std::string text = base::testing::readFile(pids);
  ASSERT_FALSE(text.empty());
  size_t runs = 0;
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++runs;
  EXPECT_EQ(runs, 2u);  // has-session, then the creation
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    pid_t pid = std::stoi(text.substr(at, nl - at));
    EXPECT_NE(::kill(pid, 0), 0) << "pid " << pid << " still there (not reaped)";
    at = nl + 1;
  }
}

TEST_F(ProjectTerminalTest, Launcher) {
  std::string home = dir("home");
  ProjectTerminal t = terminal(home, dir("abc"));
  mode_t old = ::umask(0);
  auto path = t.launcher(home);
  ::umask(old);
  ASSERT_TRUE(path) << errorOf(path);
  EXPECT_EQ(*path, home + "/Terminal-" + t.socket + ".command");
  EXPECT_EQ(base::testing::readFile(*path),
            "#!/bin/sh\nunset TMUX TMUX_PANE TMUX_TMPDIR\nexec /usr/bin/tmux -L " + t.socket +
                " attach-session -t '=abc'\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(t.launcher(tmp / "absent"));
}

TEST_F(ProjectTerminalTest, Configure) {
  ProjectTerminal t = terminal(dir("home"), dir("p"));
  Environment env = {{"TMUX", "x"}, {"TMUX_TMPDIR", "/t"}, {"TMUX_PANE", "%1"}, {"ORVIK_TERM_PTY", "1"}, {"KEEP", "k"}};
  t.configure(env);
  EXPECT_EQ(env, (Environment{{"KEEP", "k"},
                              {"KELVANE_PROJECT_SESSION", "p"},
                              {"KELVANE_TERM_DIRECTORY", t.directory},
                              {"ORVIK_TMUX_SOCKET", t.socket}}));
}

TEST(RunShellQuotedTest, HashesAndQuotes) {
  EXPECT_EQ(runShellQuoted("/a b/probe"), "'/a b/probe' term-access");
  EXPECT_EQ(runShellQuoted("/x#y/it's/probe"), "'/x##y/it'\\''s/probe' term-access");
}

class DiagnoseTest : public ProjectTerminalTest {
 protected:
  std::string probeIn(const std::string& folder, int status) {
    std::string p = dir(folder) + "/probe";
    // It leaves its argument beside itself: tmux shows run-shell's output in a pane.
    base::testing::writeFile(p, "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/ran\"\nexit " + std::to_string(status) + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string outPath() { return tmp / "out"; }
  base::Result<void> diagnose(const std::optional<std::string>& probe) {
    fs::create_directories(tmp / "t");
    int fd = ::open(outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto r = ProjectTerminal::diagnose(probe, tmp / "t", host, fd);
    ::close(fd);
    return r;
  }
  bool tmpEmpty() { return fs::is_empty(tmp / "t"); }
  // Only servers with a session in this test's folder: other tests on the machine run theirs.
  void TearDown() override {
    for (const auto& s : newSockets())
      if (tmux(s, {"list-sessions", "-F", "#{session_path}"}).starts_with(tmp.path() + "/")) sockets.push_back(s);
    ProjectTerminalTest::TearDown();
  }
};

TEST_F(DiagnoseTest, ProbeWithAwkwardPath) {
  std::string probe = probeIn("it's #1 folder", 0);
  auto r = diagnose(probe);
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(base::testing::readFile(tmp / "it's #1 folder/ran"), "term-access\n");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(DiagnoseTest, Failures) {
  EXPECT_EQ(errorOf(diagnose(probeIn("bad", 3))), "probe failed");
  EXPECT_TRUE(tmpEmpty());
  EXPECT_EQ(errorOf(diagnose(std::nullopt)), "helper unavailable");
  EXPECT_TRUE(tmpEmpty());
  TmuxHost broken = host;
  host.candidates = {tmp / "none"};
  EXPECT_EQ(errorOf(diagnose(probeIn("p", 0))), "项目终端需要 tmux，请先安装或切换到默认终端");
  EXPECT_TRUE(tmpEmpty());
  host = broken;
  EXPECT_FALSE(ProjectTerminal::diagnose(probeIn("q", 0), tmp / "absent", host, 1));
}

}  // namespace
}  // namespace kelvane
