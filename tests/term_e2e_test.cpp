// orvik up with the terminal source on a private tmux server: the pane shows in the atoms, and
// a command typed through POST /api/act runs in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/e2e.h"
#include "base/process.h"
#include "base/testing.h"

namespace {

using namespace std::chrono_literals;
using base::e2e::bearerHeader;
using base::e2e::eventually;
using base::e2e::http;
using base::testing::TempDir;

class TermUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux";
    std::string made = tmux({"new-session", "-d", "-s", "work", "-x", "80", "-y", "24", "-c", tmp.path(), "-P", "-F",
                             "#{pane_id}", "/bin/sh"});
    ASSERT_TRUE(made.starts_with('%')) << made;
    pane = made.substr(1, made.size() - 2);
    std::vector<std::string> argv{ORVIK_BIN, "up", "-name", "mac", "term", "-addr", "127.0.0.1:0", "-data",
                                  tmp / "data"};
    base::SpawnOptions opt;
    opt.env = base::e2e::childEnv(tmp / "home", {"ORVIK_TMUX_SOCKET=" + label});
    opt.pipeStdout = true;
    opt.stderrToNull = true;
    auto c = base::spawn(argv, opt);
    ASSERT_TRUE(c);
    child = std::move(*c);
    for (int i = 0; i < 6 && !port; ++i) {
      auto line = child.readLine(10s, 4096);
      if (!line) break;
      constexpr std::string_view head = "打开：http://127.0.0.1:";
      size_t at = line->find(head);
      if (at == std::string::npos) continue;
      std::string rest = line->substr(at + head.size());
      port = static_cast<uint16_t>(std::stoi(rest));
      token = rest.substr(rest.find("#token=") + 7);
    }
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    if (child.pid() > 0 && child.running()) {
      child.signal(SIGTERM);
      (void)child.wait(10s);
    }
    (void)tmux({"kill-server"});
  }
  std::string tmux(std::vector<std::string> args) {
    std::vector<std::string> argv{"tmux", "-f", "/dev/null", "-L", label};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::run(argv, 5s);
    if (!r || !r->status.ok()) return "ERR";
    return r->out;
  }
  std::string atoms() { return http(port, "GET", "/api/atoms", "", bearerHeader(token)).body; }

  TempDir tmp;
  std::string label = "orvik-e2e-" + base::randomHex(6);
  std::string pane;
  base::Child child;
  uint16_t port = 0;
  std::string token;
};

TEST_F(TermUp, ShowsThePaneAndRunsATypedCommand) {
  std::string screen = "@mac/term/screen." + pane + " term";
  ASSERT_TRUE(eventually([&] { return atoms().find(screen) != std::string::npos; })) << atoms();
  std::string a = atoms();
  EXPECT_NE(a.find("@mac/term/status text 1 个会话"), std::string::npos) << a;
  // The screen's control version goes with every action on it.
  size_t line = a.find(screen);
  size_t at = a.find(" rev=", line);
  ASSERT_NE(at, std::string::npos) << a;
  std::string rev = a.substr(at + 5, 24);
  EXPECT_NE(a.find("@mac/term/title text work · 0: "), std::string::npos) << a;
  std::string out = tmp / "typed";
  std::string body = R"({"addr":"mac/term/screen.)" + pane + R"(","verb":"type","arg":"echo typed-$((40+2)) > )" + out +
                     R"(\r","rev":")" + rev + R"("})";
  auto act = http(port, "POST", "/api/act", body, bearerHeader(token));
  EXPECT_EQ(act.status, 200) << act.body;
  EXPECT_EQ(base::e2e::jsonField(act.body, "outcome"), "changed") << act.body;
  EXPECT_TRUE(eventually([&] { return base::testing::readFile(out) == "typed-42\n"; })) << act.body;
  EXPECT_TRUE(eventually([&] { return atoms().find("@mac/term/input." + pane + " text 1") != std::string::npos; }))
      << atoms();
  // A key name outside the pattern is refused with the source's sentence.
  auto bad = http(port, "POST", "/api/act",
                  R"({"addr":"mac/term/screen.)" + pane + R"(","verb":"key","arg":"Ctrl+C","rev":")" + rev + R"("})", bearerHeader(token));
  EXPECT_NE(bad.body.find("不认识的键名"), std::string::npos) << bad.body;
}

// The built-in terminals: a new terminal from the phone is a login bash whose typed commands run.
TEST(TermPtyUp, NewTerminalRunsTypedCommands) {
  TempDir tmp;
  std::vector<std::string> argv{ORVIK_BIN, "up", "-name", "mac", "term", "-addr", "127.0.0.1:0", "-data", tmp / "data"};
  base::SpawnOptions opt;
  opt.env = base::e2e::childEnv(tmp / "home", {"ORVIK_TERM_PTY=1", "SHELL=/bin/bash"});
  opt.pipeStdout = true;
  opt.stderrToNull = true;
  auto c = base::spawn(argv, opt);
  ASSERT_TRUE(c);
  base::Child child = std::move(*c);
  uint16_t port = 0;
  std::string token;
  for (int i = 0; i < 6 && !port; ++i) {
    auto line = child.readLine(10s, 4096);
    if (!line) break;
    constexpr std::string_view head = "打开：http://127.0.0.1:";
    size_t at = line->find(head);
    if (at == std::string::npos) continue;
    std::string rest = line->substr(at + head.size());
    port = static_cast<uint16_t>(std::stoi(rest));
    token = rest.substr(rest.find("#token=") + 7);
  }
  ASSERT_NE(port, 0);
  auto atoms = [&] { return http(port, "GET", "/api/atoms", "", bearerHeader(token)).body; };
  auto revOf = [&](const std::string& a, const std::string& name) {
    size_t line = a.find(name);
    if (line == std::string::npos) return std::string();
    size_t at = a.find(" rev=", line), end = a.find_first_of(" \n", at + 5);
    return at == std::string::npos ? std::string() : a.substr(at + 5, end - at - 5);
  };
  std::string newRev;
  ASSERT_TRUE(eventually([&] { return !(newRev = revOf(atoms(), "@mac/term/new press")).empty(); })) << atoms();
  auto made = http(port, "POST", "/api/act", R"({"addr":"mac/term/new","verb":"press","arg":"","rev":")" + newRev + R"("})",
                   bearerHeader(token));
  EXPECT_EQ(made.status, 200) << made.body;
  std::string rev;
  ASSERT_TRUE(eventually([&] { return !(rev = revOf(atoms(), "@mac/term/screen.p1 term")).empty(); })) << atoms();
  EXPECT_NE(atoms().find("from=pty"), std::string::npos);
  std::string out = tmp / "typed";
  auto act = http(port, "POST", "/api/act",
                  R"({"addr":"mac/term/screen.p1","verb":"type","arg":"echo typed-$((40+2)) $TERM > )" + out +
                      R"(\r","rev":")" + rev + R"("})",
                  bearerHeader(token));
  EXPECT_EQ(act.status, 200) << act.body;
  EXPECT_TRUE(eventually([&] { return base::testing::readFile(out) == "typed-42 xterm-256color\n"; })) << act.body;
  child.signal(SIGTERM);
  (void)child.wait(10s);
}

}  // namespace
