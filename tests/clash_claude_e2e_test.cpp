// orvik up with the Clash source against the stand-in controller, and with the Claude Code
// source over a folder of session logs: the atoms reach the relay and a pick reaches the core.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/e2e.h"
#include "base/testing.h"
#include "sources/clash_fake.h"
#include "tests/up_testing.h"

namespace {

using namespace std::chrono_literals;
using base::e2e::eventually;
using base::testing::TempDir;

class Up : public ::testing::Test {
 protected:
  // The word selects the source. Callers need ASSERT_NO_FATAL_FAILURE, as the assertion only
  // leaves this helper.
  void start(const std::string& word, std::vector<std::string> env = {}) {
    ASSERT_TRUE(up.start(word, tmp / "home", tmp / "data", env));
  }
  std::string atoms() { return up.atoms(); }
  // Fetches the atoms anew on each try and gives false when the text never appears. It is a
  // substring match, so a line that goes on after the text also passes.
  bool shows(const std::string& text) {
    return eventually([&] { return atoms().find(text) != std::string::npos; });
  }

  TempDir tmp;
  tests::UpProcess up;
};

TEST_F(Up, ClashShowsTheCoreAndSwitchesANode) {
  sources::FakeClash fake;
  // The controller has to be running first, because its URL is part of the word passed to start().
  ASSERT_TRUE(fake.start());
  ASSERT_NO_FATAL_FAILURE(start("clash:" + fake.url()));
  EXPECT_TRUE(shows("@mac/clash/status text mihomo v1.18.1 · TUN 关")) << atoms();
  EXPECT_TRUE(shows("@mac/clash/mode pick rule")) << atoms();
  EXPECT_TRUE(shows("@mac/clash/nodes pick 香港 01")) << atoms();
  // The arg is the option's position and not its name: "1" stands for 日本/02 here. No rev is sent,
  // and with the controller named directly the pick still goes through.
  auto act = up.call("POST", "/api/act", R"({"addr":"mac/clash/nodes","verb":"pick","arg":"1"})");
  EXPECT_EQ(act.status, 200) << act.body;
  // Asks the controller itself, then the next line checks that the change came back to the atoms.
  EXPECT_TRUE(eventually([&] { return fake.now("节点选择") == "日本/02"; }));
  EXPECT_TRUE(shows("@mac/clash/nodes pick 日本/02")) << atoms();
}

// The bare word: the controller from the user's configuration, seen through the utility
// filter; a pick needs the version of the view it was made from.
TEST_F(Up, FilteredClashFromTheUsersConfiguration) {
  sources::FakeClash fake;
  ASSERT_TRUE(fake.start());
  // Cuts off the scheme: find gives the place of "://" and 3 skips it, leaving host and port as
  // the configuration file wants them.
  std::string addr = fake.url().substr(fake.url().find("://") + 3);
  // Written before the start, in the folder that the process is given as its home.
  base::testing::lay(tmp / "home", {{".config/mihomo/config.yaml", "external-controller: " + addr + "\n"}});
  ASSERT_NO_FATAL_FAILURE(start("clash"));
  // Also guards the parsing below: without the line in the atoms, find would give npos and substr
  // would throw.
  EXPECT_TRUE(shows("@mac/clash/nodes pick 香港 01")) << atoms();
  std::string now = atoms();
  std::string head = "@mac/clash/nodes pick";
  std::string line = now.substr(now.find(head), now.find('\n', now.find(head)) - now.find(head));
  // " rev=" is 5 characters long, and the 24 after it are taken as the version; a rev of another
  // length would break this cut.
  std::string rev = line.substr(line.find(" rev=") + 5, 24);
  // The same body that the direct controller accepts is refused here, because it names no version.
  auto stale = up.call("POST", "/api/act", R"({"addr":"mac/clash/nodes","verb":"pick","arg":"1"})");
  EXPECT_NE(stale.body.find("refused"), std::string::npos) << stale.body;
  // Sends the rev cut from the line above; the refused pick changed nothing, so it is still
  // current.
  auto act = up.call("POST", "/api/act", R"({"addr":"mac/clash/nodes","verb":"pick","arg":"1","rev":")" + rev + R"("})");
  EXPECT_EQ(act.status, 200) << act.body;
  EXPECT_TRUE(eventually([&] { return fake.now("节点选择") == "日本/02"; })) << act.body;
}

TEST_F(Up, FilteredClashWithoutAController) {
  // The temporary home holds no configuration, so no controller is found and the status line asks
  // the user to start one.
  ASSERT_NO_FATAL_FAILURE(start("clash"));
  EXPECT_TRUE(shows("@mac/clash/status text 请在 Mac 上启动 Clash 并检查控制接口")) << atoms();
}

TEST_F(Up, ClaudeShowsSessionsAndMessages) {
  // Two log lines, one JSON object each: the user's message with the working folder, then a reply
  // that holds both a text and a tool call.
  base::testing::lay(tmp / "logs", {{"-Users-me-shop/a.jsonl",
                                     R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","cwd":"/Users/me/shop","message":{"content":"修一下登录页"}})"
                                     "\n"
                                     R"({"type":"assistant","timestamp":"2026-01-01T00:00:05Z","message":{"content":[{"type":"text","text":"好的"},{"type":"tool_use","name":"Read","input":{"file_path":"/Users/me/shop/login.html"}}]}})"
                                     "\n"}});
  // The / binds tighter than the +, so the path is joined first and then put after the variable's
  // name.
  ASSERT_NO_FATAL_FAILURE(start("claude", {"ORVIK_CLAUDE_ROOT=" + tmp / "logs"}));
  EXPECT_TRUE(shows("@mac/claudecode/threads list")) << atoms();
  EXPECT_TRUE(shows("修一下登录页")) << atoms();
  // A tool call is shown as its name and the file it was given.
  EXPECT_TRUE(shows("Read：/Users/me/shop/login.html")) << atoms();
  // The project name is the last part of the logged cwd, /Users/me/shop.
  EXPECT_TRUE(shows("@mac/claudecode/project text shop")) << atoms();
}

}  // namespace
