// orvik up with the terminal source on a private tmux server: the pane shows in the atoms, and
// a command typed through POST /api/act runs in it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/digest.h"
#include "base/json.h"
#include "base/e2e.h"
#include "base/process.h"
#include "base/testing.h"
#include "tests/up_testing.h"

namespace {

using namespace std::chrono_literals;
using base::e2e::eventually;
using base::testing::TempDir;

class TermUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "no tmux";
    std::string made = tmux({"new-session", "-d", "-s", "work", "-x", "80", "-y", "24", "-c", tmp.path(), "-P", "-F",
                             "#{pane_id}", "/bin/sh"});
    ASSERT_TRUE(made.starts_with('%')) << made;
    pane = made.substr(1, made.size() - 2);
    ASSERT_TRUE(up.start("term", tmp / "home", tmp / "data", {"ORVIK_TMUX_SOCKET=" + label}));
  }
  void TearDown() override {
    up.stop();
    (void)tmux({"kill-server"});
  }
  std::string tmux(std::vector<std::string> args) {
    std::vector<std::string> argv{"tmux", "-f", "/dev/null", "-L", label};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::run(argv, base::e2e::kHang);
    if (!r || !r->status.ok()) return "ERR";
    return r->out;
  }
  std::string atoms() { return up.atoms(); }

  TempDir tmp;
  std::string label = "orvik-e2e-" + base::randomHex(6);
  std::string pane;
  tests::UpProcess up;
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
  auto act = up.call("POST", "/api/act", body);
  EXPECT_EQ(act.status, 200) << act.body;
  EXPECT_EQ(base::e2e::jsonField(act.body, "outcome"), "changed") << act.body;
  EXPECT_TRUE(eventually([&] { return base::testing::readFile(out) == "typed-42\n"; })) << act.body;
  EXPECT_TRUE(eventually([&] { return atoms().find("@mac/term/input." + pane + " text 1") != std::string::npos; }))
      << atoms();
  // A key name outside the pattern is refused with the source's sentence.
  auto bad = up.call("POST", "/api/act",
                     R"({"addr":"mac/term/screen.)" + pane + R"(","verb":"key","arg":"Ctrl+C","rev":")" + rev + R"("})");
  EXPECT_NE(bad.body.find("不认识的键名"), std::string::npos) << bad.body;
}

// The built-in terminals: a new terminal from the phone is a login bash whose typed commands run.
TEST(TermPtyUp, NewTerminalRunsTypedCommands) {
  TempDir tmp;
  tests::UpProcess up;
  ASSERT_TRUE(up.start("term", tmp / "home", tmp / "data", {"ORVIK_TERM_PTY=1", "SHELL=/bin/bash"}));
  auto atoms = [&] { return up.atoms(); };
  auto revOf = [&](const std::string& a, const std::string& name) {
    size_t line = a.find(name);
    if (line == std::string::npos) return std::string();
    size_t at = a.find(" rev=", line), end = a.find_first_of(" \n", at + 5);
    return at == std::string::npos ? std::string() : a.substr(at + 5, end - at - 5);
  };
  std::string newRev;
  ASSERT_TRUE(eventually([&] { return !(newRev = revOf(atoms(), "@mac/term/new press")).empty(); })) << atoms();
  auto made = up.call("POST", "/api/act", R"({"addr":"mac/term/new","verb":"press","arg":"","rev":")" + newRev + R"("})");
  EXPECT_EQ(made.status, 200) << made.body;
  std::string rev;
  ASSERT_TRUE(eventually([&] { return !(rev = revOf(atoms(), "@mac/term/screen.p1 term")).empty(); })) << atoms();
  EXPECT_NE(atoms().find("from=pty"), std::string::npos);
  std::string out = tmp / "typed";
  auto act = up.call("POST", "/api/act",
                     R"({"addr":"mac/term/screen.p1","verb":"type","arg":"echo typed-$((40+2)) $TERM > )" + out +
                         R"(\r","rev":")" + rev + R"("})");
  EXPECT_EQ(act.status, 200) << act.body;
  EXPECT_TRUE(eventually([&] { return base::testing::readFile(out) == "typed-42 xterm-256color\n"; })) << act.body;
  up.stop();
}

// A paste into a terminal whose output is stopped (Ctrl-S, then Enter: the shell waits on its
// own output) is refused at once, and the device goes on answering every job after it.
TEST(TermPtyUp, APasteIntoAStoppedTerminalWedgesNothing) {
  TempDir tmp;
  tests::UpProcess up;
  ASSERT_TRUE(up.start("term", tmp / "home", tmp / "data", {"ORVIK_TERM_PTY=1", "SHELL=/bin/bash"}));
  auto atoms = [&] { return up.atoms(); };
  auto revOf = [&](const std::string& a, const std::string& name) {
    size_t line = a.find(name);
    if (line == std::string::npos) return std::string();
    size_t at = a.find(" rev=", line), end = a.find_first_of(" \n", at + 5);
    return at == std::string::npos ? std::string() : a.substr(at + 5, end - at - 5);
  };
  auto act = [&](const std::string& addr, const std::string& verb, const std::string& arg, const std::string& rev) {
    base::json::Object o;
    o["addr"] = addr;
    o["verb"] = verb;
    o["arg"] = arg;
    o["rev"] = rev;
    return up.call("POST", "/api/act", base::json::encode(o));
  };
  std::string newRev;
  ASSERT_TRUE(eventually([&] { return !(newRev = revOf(atoms(), "@mac/term/new press")).empty(); })) << atoms();
  ASSERT_EQ(act("mac/term/new", "press", "", newRev).status, 200);
  std::string rev;
  ASSERT_TRUE(eventually([&] { return !(rev = revOf(atoms(), "@mac/term/screen.p1 term")).empty(); })) << atoms();
  EXPECT_EQ(act("mac/term/screen.p1", "key", "C-s", rev).status, 200);
  EXPECT_EQ(act("mac/term/screen.p1", "key", "Enter", rev).status, 200);

  std::string paste;
  while (paste.size() < 100 * 1024) paste += "echo pasted line " + std::to_string(paste.size()) + "\n";
  const std::string stopped = "终端 orvik-1 的输出被暂停了（按过 Ctrl-S），先按 Ctrl-Q 恢复再输入";
  auto pasted = act("mac/term/screen.p1", "type", paste, rev);
  EXPECT_EQ(pasted.status, 200) << pasted.body;
  // Refused when the stop was seen before the paste; on a busy machine the kernel may report it
  // only once part of the paste is in, and the paste stops there (an outcome not known when the
  // part that went in already shows on the screen).
  std::string outcome = base::e2e::jsonField(pasted.body, "outcome"), detail = base::e2e::jsonField(pasted.body, "detail");
  const std::string partly = "终端 orvik-1 的输出被暂停了（按过 Ctrl-S），只收下了 ";
  if (outcome == "refused")
    EXPECT_NE(detail.find(stopped), std::string::npos) << pasted.body;
  else if (outcome == "unknown")
    EXPECT_NE(detail.find(partly), std::string::npos) << pasted.body;
  else
    EXPECT_TRUE(outcome == "failed" && detail.starts_with(partly)) << pasted.body;

  // More jobs than the agent runs at once, in rounds: every one answered by the device.
  constexpr int kRounds = 5, kActs = 12, kFetches = 4;
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<base::e2e::HttpReply> acts(kActs), fetches(kFetches);
    {
      std::vector<std::jthread> calls;
      for (int i = 0; i < kActs; ++i) calls.emplace_back([&, i] { acts[i] = act("mac/term/screen.p1", "type", "ls\n", rev); });
      for (int i = 0; i < kFetches; ++i)
        calls.emplace_back([&, i] { fetches[i] = up.call("GET", "/api/fetch/mac/term/ls"); });
    }
    for (const auto& a : acts) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(base::e2e::jsonField(a.body, "outcome"), "refused") << a.body;
      EXPECT_NE(base::e2e::jsonField(a.body, "detail").find(stopped), std::string::npos) << a.body;
      answered += a.status == 200;
    }
    for (const auto& f : fetches) {
      EXPECT_EQ(f.status, 404) << f.body;
      EXPECT_EQ(base::e2e::jsonField(f.body, "error"), "这台设备上没有能按需取的来源 term") << f.body;
      answered += f.status == 404;
    }
  }
  EXPECT_EQ(answered, kRounds * (kActs + kFetches));
  EXPECT_GT(answered, 64);

  // Another terminal runs typed commands meanwhile.
  ASSERT_EQ(act("mac/term/new", "press", "", newRev).status, 200);
  std::string rev2;
  ASSERT_TRUE(eventually([&] { return !(rev2 = revOf(atoms(), "@mac/term/screen.p2 term")).empty(); })) << atoms();
  std::string out = tmp / "typed";
  auto typed = act("mac/term/screen.p2", "type", "echo typed-$((40+2)) > " + out + "\r", rev2);
  EXPECT_EQ(typed.status, 200) << typed.body;
  EXPECT_TRUE(eventually([&] { return base::testing::readFile(out) == "typed-42\n"; })) << typed.body;
  up.stop();
}

}  // namespace
