// The contract with the menu-bar application, played by this test: it owns the agent's
// standard input, checks the exit codes, sends rescan signals, toggles the privacy marker and
// reads the status and audit lines, while phone actions come through a real relay. And one
// action on orvik up, through its own relay, confirmed by the stand-in probe.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/lines.h"
#include "base/process.h"
#include "capture/dump_outline.h"
#include "capture/testing.h"
#include "base/e2e.h"
#include "base/testing.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using base::e2e::jsonField;
using base::e2e::eventually;
using base::e2e::bearerHeader;
using base::e2e::childEnv;
using base::e2e::http;
using base::testing::TempDir;

constexpr std::string_view kBundle = "com.example.slack";
constexpr std::string_view kBefore = "Window \"Chat\"\n  TextField d=\"Topic\" set v=\"old\"\n  Button \"Send\" press\n";
constexpr std::string_view kAfter = "Window \"Chat\"\n  TextField d=\"Topic\" set v=\"new\"\n  Button \"Send\" press\n";

// A probe scenario in dir: one app whose field shows "new" after a set.
void writeScenario(const std::string& dir) {
  auto tree = [](std::string_view outline) {
    auto t = capture::outline::toJSON(outline, kBundle);
    return t ? *base::json::parse(*t) : base::json::Value();
  };
  base::json::Object o;
  o["trees"] = base::json::Object{{"start", tree(kBefore)}, {"after", tree(kAfter)}};
  o["apps"] = base::json::Object{{std::string(kBundle), "start"}};
  o["rules"] = *base::json::parse(R"([{"match": {"op": "do", "act": "set"}, "tree": "after"}])");
  o["log"] = dir + "/requests.jsonl";
  std::ofstream(dir + "/scenario.json") << base::json::encode(o);
}

std::vector<std::string> probeEnv(const std::string& dir) {
  return {"ORVIK_PROBE=" + capture::testing::probePath(), "ORVIK_PROBE_SCENARIO=" + dir + "/scenario.json"};
}

// The field's atom as the phone sees it: its name and the version a job must carry.
struct fieldSeen {
  std::string name, rev;
};
fieldSeen findField(const std::string& atoms, const std::string& prefix) {
  for (std::string_view piece : base::splitLines(atoms)) {
    std::string line(base::withoutNewline(piece));
    if (!line.starts_with(prefix) || line.find(" fill") == std::string::npos) continue;
    fieldSeen f;
    f.name = line.substr(prefix.size(), line.find(' ') - prefix.size());
    size_t tab = line.find('\t');
    std::string attrs = tab == std::string::npos ? "" : line.substr(tab + 1);
    std::istringstream words(attrs);
    std::string share;
    for (std::string w; words >> w;) {
      if (w.starts_with("rev=")) f.rev = w.substr(4);
      if (w.starts_with("share=")) share = w.substr(6);
    }
    if (f.rev.empty() && !share.empty()) f.rev = share + ".";
    return f;
  }
  return {};
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rel = std::make_unique<base::e2e::RelayProcess>(tmp / "relayhome", tmp / "data");
    ASSERT_TRUE(rel->ready());
    port = rel->port();
    auto up = http(port, "POST", "/api/signup", R"({"user":"ann","pass":"secret-pass"})");
    session = jsonField(up.body, "token");
    ASSERT_FALSE(session.empty()) << up.body;
    std::string code = jsonField(http(port, "POST", "/api/pair", "{}", bearerHeader(session)).body, "code");
    auto paired = base::e2e::runOrvik({"pair", "http://127.0.0.1:" + std::to_string(port), code, "-name", "mac"}, home());
    ASSERT_EQ(paired.status.code, 0) << paired.err;
    writeScenario(tmp.path());
    marker = tmp / "paused";
  }
  std::string home() const { return tmp / "home"; }
  std::string atoms() { return http(port, "GET", "/api/atoms", "", bearerHeader(session)).body; }
  // The agent as the application starts it: bound to this process, a pipe on its input.
  base::Child startBound() {
    std::vector<std::string> env = probeEnv(tmp.path());
    env.push_back("KELVANE_OWNER_PID=" + std::to_string(::getpid()));
    env.push_back("KELVANE_SOURCE_STATE=1");
    env.push_back("KELVANE_PRIVACY_PAUSE_FILE=" + marker);
    env.push_back("KELVANE_TUNNEL=0");
    base::SpawnOptions opt;
    opt.env = childEnv(home(), env);
    opt.pipeStdin = true;
    opt.pipeStdout = true;
    opt.stderrToNull = true;
    auto c = base::spawn({ORVIK_BIN, "agent", std::string(kBundle)}, opt);
    EXPECT_TRUE(c);
    return c ? std::move(*c) : base::Child();
  }
  // Reads lines until one equals want; every line read is kept.
  bool readUntil(base::Child& c, const std::string& want) {
    auto until = std::chrono::steady_clock::now() + base::e2e::kHang;
    while (std::chrono::steady_clock::now() < until) {
      auto line = c.readLine(base::e2e::kHang, 4096);
      if (!line) return false;
      lines.push_back(*line);
      if (*line == want) return true;
    }
    return false;
  }
  std::string act(const fieldSeen& f, const std::string& value) {
    base::json::Object o;
    o["addr"] = "mac/slack/" + f.name;
    o["verb"] = "set";
    o["arg"] = value;
    o["rev"] = f.rev;
    return http(port, "POST", "/api/act", base::json::encode(o), bearerHeader(session)).body;
  }

  TempDir tmp;
  std::unique_ptr<base::e2e::RelayProcess> rel;
  uint16_t port = 0;
  std::string session, marker;
  std::vector<std::string> lines;
};

TEST_F(DesktopTest, InvalidBindingsExitWith78) {
  std::string file = tmp / "stdin.txt";
  std::ofstream(file) << "x";
  // Standard input a regular file: the shell replaces itself, so this process stays the parent.
  base::SpawnOptions opt;
  opt.env = childEnv(home(), {"KELVANE_OWNER_PID=" + std::to_string(::getpid())});
  opt.stderrToNull = true;
  auto fromFile = base::spawn({"/bin/sh", "-c", "exec \"$0\" agent --demo < \"$1\"", ORVIK_BIN, file}, opt);
  ASSERT_TRUE(fromFile);
  auto st = fromFile->wait(base::e2e::kHang);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 78);
  auto other = base::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(other);
  for (std::string pid : {std::string("1"), std::string("abc"), std::string(), std::to_string(other->pid())}) {
    base::SpawnOptions o;
    o.env = childEnv(home(), {"KELVANE_OWNER_PID=" + pid});
    o.pipeStdin = true;
    o.stderrToNull = true;
    auto c = base::spawn({ORVIK_BIN, "agent", "--demo"}, o);
    ASSERT_TRUE(c);
    auto s = c->wait(base::e2e::kHang);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code, 78) << "KELVANE_OWNER_PID=" << pid;
  }
}

TEST_F(DesktopTest, StatusAuditPauseRescanAndTheEndOfThePipe) {
  base::Child agent = startBound();
  ASSERT_TRUE(readUntil(agent, "source slack controls")) << ::testing::PrintToString(lines);
  fieldSeen f;
  ASSERT_TRUE(eventually([&] { return !(f = findField(atoms(), "@mac/slack/")).name.empty(); })) << atoms();
  ASSERT_TRUE(f.rev.find('.') != std::string::npos) << "stamped with the share id: " << f.rev;

  // A job with a version of another run is refused.
  fieldSeen stale{f.name, "0123." + f.rev.substr(f.rev.find('.') + 1)};
  std::string r = act(stale, "new");
  EXPECT_EQ(jsonField(r, "outcome"), "refused") << r;
  EXPECT_EQ(jsonField(r, "detail"), "共享已变化，请重新打开目标");
  EXPECT_TRUE(readUntil(agent, "audit slack draft refused")) << ::testing::PrintToString(lines);

  r = act(f, "new");
  EXPECT_EQ(jsonField(r, "outcome"), "confirmed") << r;
  EXPECT_TRUE(readUntil(agent, "audit slack draft confirmed")) << ::testing::PrintToString(lines);

  // The privacy marker pauses; a link to it does not.
  std::ofstream(marker) << "";
  auto screen = http(port, "GET", "/api/fetch/mac/slack/screen", "", bearerHeader(session));
  EXPECT_EQ(screen.status, 423) << screen.body;
  EXPECT_EQ(jsonField(screen.body, "error"), "Mac 已开启隐私暂停，远控输入已暂停");
  EXPECT_TRUE(readUntil(agent, "audit slack screen paused")) << ::testing::PrintToString(lines);
  r = act(f, "new");
  EXPECT_EQ(jsonField(r, "outcome"), "refused") << r;
  EXPECT_EQ(jsonField(r, "detail"), "Mac 已开启隐私暂停，远控输入已暂停");
  EXPECT_TRUE(readUntil(agent, "audit slack draft paused")) << ::testing::PrintToString(lines);
  std::filesystem::rename(marker, marker + ".real");
  std::filesystem::create_symlink(marker + ".real", marker);
  f = findField(atoms(), "@mac/slack/");
  r = act(f, "new");
  EXPECT_EQ(jsonField(r, "outcome"), "confirmed") << r;
  EXPECT_TRUE(readUntil(agent, "audit slack draft confirmed")) << ::testing::PrintToString(lines);

  // Rescan signals do no harm; closing the pipe ends the agent with 0.
  agent.signal(SIGUSR1);
  agent.signal(SIGUSR1);
  EXPECT_TRUE(agent.running());
  agent.closeStdin();
  auto st = agent.wait(base::e2e::kHang);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

// orvik up with the stand-in probe: a set through the relay is confirmed within the effect wait.
TEST(UpAction, SetConfirmedThroughTheLocalRelay) {
  TempDir tmp;
  writeScenario(tmp.path());
  std::vector<std::string> argv{ORVIK_BIN, "up", std::string(kBundle), "-addr", "127.0.0.1:0", "-data", tmp / "data",
                                "-name", "box"};
  base::SpawnOptions opt;
  opt.env = childEnv(tmp / "home", probeEnv(tmp.path()));
  opt.pipeStdout = true;
  opt.stderrToNull = true;
  auto c = base::spawn(argv, opt);
  ASSERT_TRUE(c);
  uint16_t port = 0;
  std::string token;
  for (int i = 0; i < 4 && port == 0; ++i) {
    auto line = c->readLine(base::e2e::kHang, 4096);
    if (!line) break;
    constexpr std::string_view open = "打开：http://127.0.0.1:";
    size_t at = line->find(open);
    if (at == std::string::npos) continue;
    std::string rest = line->substr(at + open.size());
    port = static_cast<uint16_t>(std::stoi(rest));
    token = rest.substr(rest.find("#token=") + 7);
  }
  ASSERT_NE(port, 0);
  auto atomsText = [&] { return http(port, "GET", "/api/atoms", "", bearerHeader(token)).body; };
  fieldSeen f;
  ASSERT_TRUE(eventually([&] { return !(f = findField(atomsText(), "@box/slack/")).name.empty(); })) << atomsText();
  base::json::Object o;
  o["addr"] = "box/slack/" + f.name;
  o["verb"] = "set";
  o["arg"] = "new";
  o["rev"] = f.rev;
  auto r = http(port, "POST", "/api/act", base::json::encode(o), bearerHeader(token));
  EXPECT_EQ(jsonField(r.body, "outcome"), "confirmed") << r.body;
  auto v = base::json::parse(r.body);
  ASSERT_TRUE(v && v->is_object());
  EXPECT_TRUE(base::json::getInt(v->as_object(), "ms")) << "the job's duration is reported";
  EXPECT_NE(atomsText().find("new"), std::string::npos);

  // Fetch answers come back through the relay with their status and JSON error.
  auto screen = http(port, "GET", "/api/fetch/box/slack/screen", "", bearerHeader(token));
  EXPECT_EQ(screen.status, 403) << screen.body;
  EXPECT_EQ(jsonField(screen.body, "error"), "请先在 Mac 选择并授权此窗口");
  auto none = http(port, "GET", "/api/fetch/box/nosuch/ls", "", bearerHeader(token));
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_EQ(jsonField(none.body, "error"), "这台设备上没有能按需取的来源 nosuch");
}

}  // namespace
}  // namespace agent
