// orvik up with the Clash source against the stand-in controller, and with the Claude Code
// source over a folder of session logs: the atoms reach the relay and a pick reaches the core.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/e2e.h"
#include "base/process.h"
#include "base/testing.h"
#include "sources/clash_fake.h"

namespace {

using namespace std::chrono_literals;
using base::e2e::bearerHeader;
using base::e2e::eventually;
using base::e2e::http;
using base::testing::TempDir;

class Up : public ::testing::Test {
 protected:
  void start(const std::string& word, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{ORVIK_BIN, "up", "-name", "mac", word, "-addr", "127.0.0.1:0", "-data", tmp / "data"};
    base::SpawnOptions opt;
    opt.env = base::e2e::childEnv(tmp / "home", env);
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
  }
  std::string atoms() { return http(port, "GET", "/api/atoms", "", bearerHeader(token)).body; }
  bool shows(const std::string& text) {
    return eventually([&] { return atoms().find(text) != std::string::npos; });
  }

  TempDir tmp;
  base::Child child;
  uint16_t port = 0;
  std::string token;
};

TEST_F(Up, ClashShowsTheCoreAndSwitchesANode) {
  sources::FakeClash fake;
  ASSERT_TRUE(fake.start());
  ASSERT_NO_FATAL_FAILURE(start("clash:" + fake.url()));
  EXPECT_TRUE(shows("@mac/clash/status text mihomo v1.18.1 · TUN 关")) << atoms();
  EXPECT_TRUE(shows("@mac/clash/mode pick rule")) << atoms();
  EXPECT_TRUE(shows("@mac/clash/nodes pick 香港 01")) << atoms();
  auto act = http(port, "POST", "/api/act", R"({"addr":"mac/clash/nodes","verb":"pick","arg":"1"})",
                  bearerHeader(token));
  EXPECT_EQ(act.status, 200) << act.body;
  EXPECT_TRUE(eventually([&] { return fake.now("节点选择") == "日本/02"; }));
  EXPECT_TRUE(shows("@mac/clash/nodes pick 日本/02")) << atoms();
}

TEST_F(Up, ClaudeShowsSessionsAndMessages) {
  base::testing::lay(tmp / "logs", {{"-Users-me-shop/a.jsonl",
                                     R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","cwd":"/Users/me/shop","message":{"content":"修一下登录页"}})"
                                     "\n"
                                     R"({"type":"assistant","timestamp":"2026-01-01T00:00:05Z","message":{"content":[{"type":"text","text":"好的"},{"type":"tool_use","name":"Read","input":{"file_path":"/Users/me/shop/login.html"}}]}})"
                                     "\n"}});
  ASSERT_NO_FATAL_FAILURE(start("claude", {"ORVIK_CLAUDE_ROOT=" + tmp / "logs"}));
  EXPECT_TRUE(shows("@mac/claudecode/threads list")) << atoms();
  EXPECT_TRUE(shows("修一下登录页")) << atoms();
  EXPECT_TRUE(shows("Read：/Users/me/shop/login.html")) << atoms();
  EXPECT_TRUE(shows("@mac/claudecode/project text shop")) << atoms();
}

}  // namespace
