// orvik demo, up and agent as real processes against real relays: pushes over the link, jobs
// and results, the poll fallback, a relay restart, a rejected device token.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include "agent/home.h"
#include "base/json.h"
#include "base/process.h"
#include "base/e2e.h"
#include "base/testing.h"

namespace cmd {
namespace {

using agent::conf;
using agent::decodeConf;
using agent::encodeConf;

using namespace std::chrono_literals;
using base::e2e::jsonField;
using base::e2e::eventually;
using base::e2e::bearerHeader;
using base::e2e::childEnv;
using base::e2e::http;
using base::testing::TempDir;
using base::testing::kHang;
namespace json = base::json;

// A running orvik with its standard output piped.
base::Child startOrvik(const std::vector<std::string>& args, const std::string& home,
                       const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{ORVIK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  base::SpawnOptions opt;
  opt.env = childEnv(home, env);
  opt.pipeStdout = true;
  opt.pipeStderr = true;
  auto c = base::spawn(argv, opt);
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : base::Child();
}

// The address and session token of a "打开：<base>/#token=<token>" line.
struct opened {
  uint16_t port = 0;
  std::string token;
};
opened readOpenLine(base::Child& c) {
  for (int i = 0; i < 4; ++i) {
    auto line = c.readLine(kHang, 4096);
    if (!line) break;
    size_t at = line->find("打开：http://127.0.0.1:");
    if (at == std::string::npos) continue;
    std::string rest = line->substr(at + std::string_view("打开：http://127.0.0.1:").size());
    opened o;
    o.port = static_cast<uint16_t>(std::stoi(rest));
    o.token = rest.substr(rest.find("#token=") + 7);
    return o;
  }
  return {};
}

// The process's main thread has sig blocked (its SigBlk mask in /proc).
bool blocksSignal(pid_t pid, int sig) {
  std::string status = base::testing::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigBlk:\t");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}

// The names of the user's views.
std::set<std::string> viewNames(uint16_t port, const std::string& session) {
  auto v = json::parse(http(port, "GET", "/api/views", "", bearerHeader(session)).body);
  std::set<std::string> out;
  if (v && v->is_object())
    for (auto& kv : v->as_object()) out.insert(std::string(kv.key()));
  return out;
}

std::string atoms(uint16_t port, const std::string& session) {
  return http(port, "GET", "/api/atoms", "", bearerHeader(session)).body;
}

TEST(Demo, StartsQuicklyAndKeepsTwoFakeDevicesLive) {
  TempDir tmp;
  auto t0 = std::chrono::steady_clock::now();
  auto c = startOrvik({"demo", "-addr", "127.0.0.1:0", "-data", tmp / "elsewhere"}, tmp / "home");
  opened o = readOpenLine(c);
  auto startup = std::chrono::steady_clock::now() - t0;
  ASSERT_NE(o.port, 0);
  EXPECT_LT(startup, kHang / 2);  // a start that stalls (its speed is not measured here)
  EXPECT_TRUE(eventually([&] {
    std::string a = atoms(o.port, o.token);
    return a.find("@mac-a/agent/messages list") != std::string::npos &&
           a.find("@mac-b/calc/display text 0") != std::string::npos &&
           a.find("@mac-b/group/chat list") != std::string::npos;
  }));
  // Its relay lives in <home>/demo whatever -data says, and the user.json there names it.
  EXPECT_TRUE(std::filesystem::exists(tmp / "home/demo/relay.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
  auto conf = decodeConf(base::testing::readFile(tmp / "home/demo/user.json"));
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->Token, o.token);
  // The built-in views are stored for the account.
  EXPECT_EQ(viewNames(o.port, o.token), (std::set<std::string>{"任务-训模型", "公会", "看板", "舰队", "计算器"}));
  // A job goes down and its result comes back.
  auto r = http(o.port, "POST", "/api/act", R"({"addr":"mac-a/nope/x","verb":"press"})", bearerHeader(o.token));
  EXPECT_EQ(jsonField(r.body, "detail"), "这台设备上没有来源 nope") << r.body;
  // A rescan signal does no harm, whenever it comes.
  c.signal(SIGUSR1);
  EXPECT_TRUE(c.running());
}

// A login of the user's own stays as it was; the demo says where its own login went, and the
// tools reach the demo through it.
TEST(Demo, LeavesTheUsersOwnLoginAlone) {
  TempDir tmp;
  const std::string own = encodeConf(conf{"https://relay.example", "my-session", ""});
  std::filesystem::create_directories(tmp / "home");
  base::testing::writeFile(tmp / "home/user.json", own);
  std::filesystem::permissions(tmp / "home/user.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto c = startOrvik({"demo", "-addr", "127.0.0.1:0"}, tmp / "home");
  opened o = readOpenLine(c);
  ASSERT_NE(o.port, 0);
  auto where = c.readLine(30s, 4096);
  ASSERT_TRUE(where);
  const std::string demoHome = tmp / "home/demo";
  EXPECT_NE(where->find("ORVIK_HOME=" + demoHome + " orvik atoms"), std::string::npos) << *where;
  EXPECT_EQ(base::testing::readFile(tmp / "home/user.json"), own);
  auto demo = decodeConf(base::testing::readFile(demoHome + "/user.json"));
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->Token, o.token);
  // The hint it printed works: atoms of the demo through its own home.
  EXPECT_TRUE(eventually([&] {
    auto r = base::e2e::runOrvik({"atoms"}, demoHome);
    return r.status.code == 0 && r.out.find("@mac-a/") != std::string::npos;
  }, 60s));
  EXPECT_EQ(base::testing::readFile(tmp / "home/user.json"), own);
}

// The recorded chat windows through the probe: the chat atoms reach the web client.
TEST(Up, ShowsRecordedChatWindows) {
  TempDir tmp;
  const std::string src = ORVIK_TEST_SOURCE_DIR;
  auto c = startOrvik({"up", "com.openai.codex", "com.anthropic.claudefordesktop", "-packs", src + "/testdata/packs",
                       "-addr", "127.0.0.1:0", "-data", tmp / "data", "-name", "box"},
                      tmp / "home",
                      {"ORVIK_PROBE_SCENARIO=" + src + "/testdata/probe/chat-apps.json",
                       "ORVIK_PROBE_LOG=" + (tmp / "probe.jsonl")});
  opened o = readOpenLine(c);
  ASSERT_NE(o.port, 0);
  EXPECT_TRUE(eventually([&] {
    std::string a = atoms(o.port, o.token);
    return a.find("\n@box/codex/sendNow press 立即发送\t") != std::string::npos &&
           a.find("\n@box/claude/gatewayNotice text Gateway returned an error\t") != std::string::npos;
  })) << atoms(o.port, o.token);
}

TEST(Up, ReplaysADumpAndRefusesMissingSources) {
  TempDir tmp;
  std::string dump = std::string(ORVIK_TEST_SOURCE_DIR) + "/testdata/dumps/settings-window.json";
  // Of the views folder only the readable *.txt files are stored, named without .txt.
  std::filesystem::create_directories(tmp / "views/folder.txt");
  base::testing::writeFile(tmp / "views/board.txt", "#ui[v]\n");
  base::testing::writeFile(tmp / "views/notes.md", "not a view");
  auto c = startOrvik({"up", "dump:" + dump, "-addr", "127.0.0.1:0", "-data", tmp / "data", "-name", "box", "-views",
                       tmp / "views"},
                      tmp / "home");
  opened o = readOpenLine(c);
  ASSERT_NE(o.port, 0);
  EXPECT_TRUE(eventually([&] { return atoms(o.port, o.token).find("@box/") != std::string::npos; }))
      << atoms(o.port, o.token);
  EXPECT_EQ(viewNames(o.port, o.token), std::set<std::string>{"board"});

  auto none = base::e2e::runOrvik({"up", "--demo"}, tmp / "home");
  EXPECT_EQ(none.status.code, 2);
}

// orvik relay on a port of the test's choosing, so that it can come back on the same one.
class relayOnPort {
 public:
  relayOnPort(std::string home, std::string data, uint16_t port) : home_(std::move(home)), data_(std::move(data)), port_(port) {}
  bool start() {
    base::SpawnOptions opt;
    opt.env = childEnv(home_);
    opt.stderrToNull = true;
    auto c = base::spawn({ORVIK_BIN, "relay", "-addr", "127.0.0.1:" + std::to_string(port_), "-data", data_}, opt);
    if (!c) return false;
    child_ = std::move(*c);
    return eventually([&] { return base::e2e::listensOn(child_.pid(), port_); });
  }
  void stop() {
    child_.signal(SIGTERM);
    (void)child_.wait(kHang);
  }

 private:
  std::string home_, data_;
  uint16_t port_;
  base::Child child_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = base::e2e::freePort();
    rel = std::make_unique<relayOnPort>(tmp / "relayhome", tmp / "data", port);
    ASSERT_TRUE(rel->start());
    auto up = http(port, "POST", "/api/signup", R"({"user":"bob","pass":"secret-pass"})");
    session = jsonField(up.body, "token");
    ASSERT_FALSE(session.empty()) << up.body;
    std::string code = jsonField(http(port, "POST", "/api/pair", "{}", bearerHeader(session)).body, "code");
    auto paired = base::e2e::runOrvik({"pair", url(), code, "-name", "mac"}, home());
    ASSERT_EQ(paired.status.code, 0) << paired.err;
  }
  std::string home() const { return tmp / "home"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  bool sees(std::string_view text) { return atoms(port, session).find(text) != std::string::npos; }

  TempDir tmp;
  uint16_t port = 0;
  std::unique_ptr<relayOnPort> rel;
  std::string session;
};

TEST_F(AgentTest, StreamsPushesAndJobsAndRepushesAfterARelayRestart) {
  auto agent = startOrvik({"agent", "--demo"}, home());
  ASSERT_TRUE(eventually([&] { return sees("@mac/calc/display text 0"); })) << atoms(port, session);
  auto r = http(port, "POST", "/api/act", R"({"addr":"mac/calc/7","verb":"press"})", bearerHeader(session));
  EXPECT_EQ(jsonField(r.body, "outcome"), "changed") << r.body;  // the display shows 7

  // The restarted relay holds no atoms until the agent pushes every app whole again.
  rel->stop();
  ASSERT_TRUE(rel->start());
  EXPECT_TRUE(eventually([&] { return sees("@mac/calc/display") && sees("@mac/group/chat") && sees("@mac/agent/draft"); }))
      << atoms(port, session);
  EXPECT_TRUE(agent.running());
}

TEST_F(AgentTest, PollFallbackWithoutStreams) {
  auto agent = startOrvik({"agent", "--demo"}, home(), {"ORVIK_LINK=0", "ORVIK_TRACE=1"});
  ASSERT_TRUE(eventually([&] { return sees("@mac/group/title text 训模型群"); })) << atoms(port, session);
  auto r = http(port, "POST", "/api/act", R"({"addr":"mac/group/post","verb":"press"})", bearerHeader(session));
  EXPECT_EQ(jsonField(r.body, "outcome"), "noop") << r.body;  // nothing to post
  // Its trace: every push posted, no stream ever opened.
  agent.kill();
  (void)agent.wait(kHang);
  std::string trace;
  char buf[4096];
  for (ssize_t n; (n = ::read(agent.stderrFd(), buf, sizeof buf)) > 0;) trace.append(buf, static_cast<size_t>(n));
  EXPECT_NE(trace.find("链路：上行流不在，POST 推"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("链路：推原子"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("链路：上行流结束"), std::string::npos) << trace;
}

TEST_F(AgentTest, RejectedTokenEndsWith77) {
  std::string file = home() + "/agent.json";
  auto c = decodeConf(base::testing::readFile(file));
  ASSERT_TRUE(c);
  base::testing::writeFile(file, encodeConf({c->Relay, "not-a-device-token", c->Device}));
  auto out = base::e2e::runOrvik({"agent", "--demo"}, home());
  EXPECT_EQ(out.status.code, 77);
  EXPECT_NE(out.err.find("设备凭据已失效，请重新配对"), std::string::npos) << out.err;
  auto polled = base::e2e::runOrvik({"agent", "--demo"}, home(), {"ORVIK_LINK=0"});
  EXPECT_EQ(polled.status.code, 77);
}

TEST_F(AgentTest, BoundToItsLauncher) {
  std::vector<std::string> argv{ORVIK_BIN, "agent", "--demo"};
  base::SpawnOptions opt;
  opt.env = childEnv(home(), {"KELVANE_OWNER_PID=" + std::to_string(::getpid())});
  opt.pipeStdin = true;
  opt.stderrToNull = true;
  auto c = base::spawn(argv, opt);
  ASSERT_TRUE(c);
  // A rescan signal in the window between the start of main and the watcher: once main has
  // blocked it, it waits instead of ending the process.
  ASSERT_TRUE(eventually([&] { return blocksSignal(c->pid(), SIGUSR1); }));
  c->signal(SIGUSR1);
  ASSERT_TRUE(eventually([&] { return sees("@mac/calc/7 press 7"); })) << atoms(port, session);
  EXPECT_TRUE(c->running());
  // Its controls carry this run's share id.
  EXPECT_NE(atoms(port, session).find("share="), std::string::npos);
  c->signal(SIGUSR1);
  EXPECT_TRUE(c->running());
  c->closeStdin();
  auto st = c->wait(kHang);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);

  auto bad = base::e2e::runOrvik({"agent", "--demo"}, home(), {"KELVANE_OWNER_PID=1"});
  EXPECT_EQ(bad.status.code, 78);
}

// Each role that runs until stopped ends on SIGTERM or SIGINT by returning from main: status 0
// within the bound (so the leak check of a sanitizer build runs), the private folder its files
// source made for conversions gone with it.
TEST_F(AgentTest, LongRunningRolesEndCleanlyOnTheStopSignals) {
  const std::string shared = tmp / "shared", tmpDir = tmp / "tmp";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(tmpDir);
  base::testing::writeFile(shared + "/a.heic", "not a picture");
  auto start = [&](std::vector<std::string> args, const std::string& home) {
    args.insert(args.begin(), ORVIK_BIN);
    std::vector<std::string> env = childEnv(home);
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TMPDIR="); });
    env.push_back("TMPDIR=" + tmpDir);
    base::SpawnOptions opt;
    opt.env = env;
    opt.pipeStdout = true;  // standard error stays the test's: a sanitizer's report shows there
    auto c = base::spawn(args, opt);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : base::Child();
  };
  auto privateFolders = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmpDir)) n += e.path().filename().string().starts_with("orvik-files-");
    return n;
  };
  // A thumbnail asked of the files source, until its private folder is there.
  auto convertOnce = [&](uint16_t p, const std::string& token, const std::string& device) {
    return eventually([&] {
      http(p, "GET", "/api/fetch/" + device + "/files/thumbs?p=a.heic", "", bearerHeader(token));
      return privateFolders() == 1;
    });
  };
  auto endsCleanly = [](base::Child& c, int sig) {
    c.signal(sig);
    auto st = c.wait(10s);
    EXPECT_TRUE(st) << "still running " << sig;
    return st && st->signal == 0 && st->code == 0;
  };

  uint16_t relayPort = base::e2e::freePort();
  auto relay = start({"relay", "-addr", "127.0.0.1:" + std::to_string(relayPort), "-data", tmp / "data2"}, tmp / "h2");
  ASSERT_TRUE(eventually([&] { return base::e2e::listensOn(relay.pid(), relayPort); }));
  EXPECT_TRUE(endsCleanly(relay, SIGTERM));

  auto demo = start({"demo", "-addr", "127.0.0.1:0"}, tmp / "h3");
  ASSERT_NE(readOpenLine(demo).port, 0);
  EXPECT_TRUE(endsCleanly(demo, SIGINT));

  auto up = start({"up", "files:" + shared, "-addr", "127.0.0.1:0", "-data", tmp / "data4", "-name", "box"}, tmp / "h4");
  opened o = readOpenLine(up);
  ASSERT_NE(o.port, 0);
  ASSERT_TRUE(convertOnce(o.port, o.token, "box"));
  EXPECT_TRUE(endsCleanly(up, SIGTERM));
  EXPECT_EQ(privateFolders(), 0u);

  auto agent = start({"agent", "files:" + shared}, home());
  ASSERT_TRUE(convertOnce(port, session, "mac"));
  EXPECT_TRUE(endsCleanly(agent, SIGTERM));
  EXPECT_EQ(privateFolders(), 0u);
}

TEST_F(AgentTest, NoSourcesIsFatal) {
  auto out = base::e2e::runOrvik({"agent"}, home());
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.err.find("至少给一个 bundle id，或加 --demo"), std::string::npos) << out.err;
}

TEST_F(AgentTest, ALocalRelayOnABusyPortIsFatal) {
  std::string busy = "127.0.0.1:" + std::to_string(port);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"demo", "-addr", busy},
                                               std::vector<std::string>{"up", "--demo", "x", "-addr", busy}}) {
    auto out = base::e2e::runOrvik(args, tmp / "other", {});
    EXPECT_EQ(out.status.code, 1) << args[0];
    EXPECT_NE(out.err.find("端口被占用："), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("（换一个 --addr）"), std::string::npos) << out.err;
  }
}

}  // namespace
}  // namespace cmd
