#include "menubar/core/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/e2e.h"
#include "base/testing.h"
#include "menubar/core/account_home.h"
#include "menubar/core/fakes.h"
#include "menubar/core/problem.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using namespace kelvane::testing;

// A stand-in for `orvik agent`: it runs only for its owner and with report lines asked for,
// prints FAKE_LINES and FAKE_AUDITS audit lines, then exits with FAKE_EXIT or stays until
// terminated or until its standard input closes. SIGUSR1 makes it report threads.
constexpr std::string_view kFakeAgent = R"(#!/bin/sh
[ "$KELVANE_OWNER_PID" = "$PPID" ] || exit 5
[ "$KELVANE_SOURCE_STATE" = 1 ] || exit 6
trap 'echo "threads codex +7"' USR1
if [ -n "$FAKE_IGNORE_TERM" ]; then trap '' TERM; else trap 'kill $cat 2>/dev/null; exit 0' TERM; fi
printf '%b' "$FAKE_LINES"
i=0
while [ "$i" -lt "${FAKE_AUDITS:-0}" ]; do echo "audit codex send ok"; i=$((i+1)); done
[ -n "$FAKE_EXIT" ] && exit "$FAKE_EXIT"
exec 3<&0
cat <&3 >/dev/null 3<&- &
cat=$!
while kill -0 "$cat" 2>/dev/null; do wait "$cat"; done
exit 0
)";

class FakeDisplay final : public SessionDisplay {
 public:
  bool on = false, autoTeardown = true, countdown = false;
  std::vector<std::string> calls;
  bool active() override { return on; }
  bool autoTeardownOnDisconnect() override { return autoTeardown; }
  void sessionDisconnected() override {
    calls.push_back("disconnected");
    countdown = true;
  }
  bool sessionReconnected() override {
    bool was = countdown;
    countdown = false;
    return was;
  }
  void teardown(bool restore) override {
    calls.push_back(restore ? "teardown restore" : "teardown");
    on = false;
  }
};

// The model, its account and the supervision on a bundle whose agent is given.
class Sharing : public ::testing::Test {
 protected:
  TempDir tmp;
  ThreadWorkLoop loop;
  FakeScheduler scheduler;
  CountingAssertions power;
  FakeLoginItems login;
  FakeApps apps;
  FakeOpener opener;
  FakeDisplay display;
  bool trusted = true;
  std::unique_ptr<Monitor> model;
  std::unique_ptr<Account> account;
  std::unique_ptr<Supervisor> sup;
  std::vector<std::string> changes;

  // agent: the program the bundle runs as orvik; env: what the application passes on.
  void make(const std::string& resources, Environment env, std::chrono::milliseconds grace = kStopGrace) {
    MonitorPlatform p = fakeMachine(scheduler, power, login, apps, opener, tmp.path());
    model = std::make_unique<Monitor>(resources, std::move(p));
    model->willChange = [this](std::string_view m) { changes.emplace_back(m); };
    AccountPlatform a = testAccountPlatform(&loop, tmp / "data");
    account = std::make_unique<Account>(*model, std::move(a));
    SupervisorPlatform s;
    s.loop = &loop;
    s.scheduler = &scheduler;
    s.launch.appEnv = std::move(env);
    s.accessibilityTrusted = [this] { return trusted; };
    s.display = &display;
    s.stopGrace = grace;
    sup = std::make_unique<Supervisor>(*model, *account, std::move(s));
  }
  // A bundle whose orvik is the fake agent.
  std::string fakeBundle() {
    std::string contents = tmp / "App/Contents";
    fs::create_directories(contents + "/MacOS");
    fs::create_directories(contents + "/Resources");
    std::ofstream(contents + "/MacOS/orvik") << kFakeAgent;
    fs::permissions(contents + "/MacOS/orvik", fs::perms::owner_all);
    return contents + "/Resources";
  }
  Environment fakeEnv(std::initializer_list<std::pair<const std::string, std::string>> extra = {}) {
    Environment env{{"PATH", "/usr/bin:/bin"}, {"HOME", tmp.path()}};
    env.insert(extra);
    return env;
  }
  Monitor& m() { return *model; }
  Account& a() { return *account; }
  // Turns the main loop until pred holds.
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds bound = base::testing::kHang) {
    return base::e2e::eventually(
        [&] {
          (void)loop.drain(std::chrono::milliseconds(50));
          return pred();
        },
        bound);
  }
  // Runs the status polls that are due, then their answers.
  std::vector<std::chrono::milliseconds> poll() {
    std::vector<std::chrono::milliseconds> delays;
    auto due = std::move(scheduler.tasks);
    scheduler.tasks.clear();
    for (auto& t : due) {
      delays.push_back(t.delay);
      t.run();
    }
    EXPECT_TRUE(loop.drain());
    return delays;
  }
  Selection codex() {
    Selection s;
    s.enabled = {Source::codex};
    return s;
  }
};

#ifdef ORVIK_BIN
// With a real relay: an account signed up, this computer paired as mac1.
class SharingOnRelay : public Sharing {
 protected:
  std::unique_ptr<base::e2e::RelayProcess> relay;
  std::string server;
  void SetUp() override {
    relay = std::make_unique<base::e2e::RelayProcess>(tmp.path(), tmp / "relay-data", std::vector<std::string>{},
                                                      std::vector<std::string>{"-signup"});
    ASSERT_TRUE(relay->ready());
    server = "http://127.0.0.1:" + std::to_string(relay->port());
  }
  void signUpAndPair() {
    a().address = server;
    a().username = "alice";
    a().password = "correct horse";
    a().signup = true;
    a().authenticate();
    ASSERT_TRUE(loop.drain());
    ASSERT_EQ(m().error, "");
    a().deviceName = "mac1";
    a().pair(false);
    ASSERT_TRUE(loop.drain());
    ASSERT_EQ(m().error, "");
    ASSERT_TRUE(a().pairing);
  }
  void share(Selection s, bool independentOnly = false) {
    m().selection = std::move(s);
    sup->prepare(independentOnly);
    ASSERT_TRUE(loop.drain());
  }
  AgentProcess& agent() { return static_cast<AgentProcess&>(*m().process); }
};

TEST_F(SharingOnRelay, FakeAgentLinesAuditAndStop) {
  make(fakeBundle(), fakeEnv({{"FAKE_LINES", "source codex editor\\nthreads codex +4\\nnonsense\\n"
                                             "audit codex send ok\\naudit codex stop ok\\n"}}));
  signUpAndPair();
  share(codex());
  ASSERT_EQ(m().error, "");
  ASSERT_TRUE(m().running);
  EXPECT_EQ(m().status, kConnectingText);
  EXPECT_EQ(m().sessionScope, codex());
  ASSERT_TRUE(until([&] { return m().auditEvents.size() == 2; }));
  EXPECT_EQ(m().auditEvents[0].action, "stop") << "newest first";
  auto now = base::Clock::system().steady();
  EXPECT_EQ(m().reports.threads(Source::codex, now), 4);
  EXPECT_EQ(m().reports, m().liveReports);

  m().process->signal(SIGUSR1);
  ASSERT_TRUE(until([&] { return m().reports.threads(Source::codex, base::Clock::system().steady()) == 7; }));

  // The first poll: the relay answers (the clearing's push may have left the name listed online).
  EXPECT_EQ(poll(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0)});
  EXPECT_EQ(m().status, m().online ? kOnlineText : kWaitingDeviceText);
  ASSERT_TRUE(m().doctor.relayHealth);
  EXPECT_TRUE(m().doctor.relayHealth->ok);
  EXPECT_FALSE(m().relayRTTMs) << "hidden window: the time is not republished";

  auto child = m().process;
  sup->stop();
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(m().running);
  EXPECT_FALSE(m().process);
  EXPECT_EQ(m().status, kStoppedText);
  EXPECT_EQ(m().reports, SourceReports());
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(m().error, "") << "a stop is no exit message, and the clearing went through";
  EXPECT_EQ(m().auditEvents.size(), 2u) << "the audit list outlives the share";
  EXPECT_TRUE(poll().empty() || !m().running) << "no poll of the old child";
  sup->clearAuditEvents();
  EXPECT_TRUE(m().auditEvents.empty());
}

TEST_F(SharingOnRelay, EndsOfTheAgent) {
  struct Case {
    std::string exit;  // empty: killed from outside
    std::string error;
    bool repair;  // the re-pairing also puts the status back to its first text
  };
  const Case cases[] = {
      {"0", agentExitedText(0), false},
      {"1", agentExitedText(1), false},
      {"78", "共享进程已退出（78）。请检查设备配对和中继配置。", false},
      {"77", "", true},
      {"", agentExitedText(SIGKILL), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("exit " + c.exit);
    make(fakeBundle(), c.exit.empty() ? fakeEnv() : fakeEnv({{"FAKE_EXIT", c.exit}}));
    signUpAndPair();
    if (HasFatalFailure()) return;
    share(codex());
    if (c.exit.empty()) {
      ASSERT_TRUE(m().process);
      m().process->signal(SIGKILL);
    }
    ASSERT_TRUE(until([&] { return !m().running; }));
    EXPECT_EQ(m().status, c.repair ? "未启动" : kStoppedText);
    EXPECT_FALSE(m().process);
    EXPECT_FALSE(m().sessionScope);
    EXPECT_EQ(m().error, c.error);
    EXPECT_EQ(a().repairDevice.has_value(), c.repair);
    EXPECT_EQ(m().menuBarIcon.symbol, "square.stack.3d.up.fill");
    EXPECT_TRUE(poll().empty() || !m().running);
    sup.reset();
    account.reset();
    model.reset();
    relay = std::make_unique<base::e2e::RelayProcess>(tmp.path(), tmp / ("relay-" + c.exit), std::vector<std::string>{},
                                                      std::vector<std::string>{"-signup"});
    ASSERT_TRUE(relay->ready());
    server = "http://127.0.0.1:" + std::to_string(relay->port());
    fs::remove_all(tmp / "data");
  }
}

TEST_F(SharingOnRelay, TheAuditListKeepsTheNewest200) {
  make(fakeBundle(), fakeEnv({{"FAKE_AUDITS", "205"}}));
  signUpAndPair();
  AuditEntry old{"x", base::Clock::system().now(), "codex", "send", "ok"};
  m().auditEvents = {old};
  share(codex());
  ASSERT_TRUE(until([&] { return m().auditEvents.size() == kAuditEventsMax; }));
  ASSERT_TRUE(loop.drain());
  EXPECT_EQ(m().auditEvents.size(), kAuditEventsMax);
  EXPECT_NE(m().auditEvents.back(), old) << "the oldest is dropped first";
  sup->stop();
}

TEST_F(SharingOnRelay, StopIsBoundedForAnAgentThatIgnoresTerminate) {
  make(fakeBundle(), fakeEnv({{"FAKE_IGNORE_TERM", "1"}}), std::chrono::milliseconds(300));
  signUpAndPair();
  share(codex());
  ASSERT_TRUE(m().running);
  auto child = m().process;
  auto t0 = std::chrono::steady_clock::now();
  sup->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // it would wait forever
  EXPECT_FALSE(child->running());
  EXPECT_EQ(m().status, kStoppedText);
}

TEST_F(SharingOnRelay, PrepareRefusalsAndStopDuringTheClearing) {
  make(fakeBundle(), fakeEnv());
  signUpAndPair();
  Selection mixed;
  mixed.enabled = {Source::codex, Source::clash};
  m().selection = mixed;
  trusted = false;
  sup->prepare(false);
  EXPECT_EQ(m().error, kNeedsAccessibilityText);
  EXPECT_FALSE(a().busy) << "nothing is started";

  // The same selection without the sources that need the permission starts.
  sup->prepare(true);
  EXPECT_TRUE(a().busy);
  sup->prepare(true);  // a second preparation while one runs does nothing
  ASSERT_TRUE(loop.drain());
  ASSERT_TRUE(m().running);
  EXPECT_EQ(m().sessionScope->enabled, SourceSet{Source::clash});
  sup->prepare(true);
  EXPECT_FALSE(a().busy) << "nothing while a child runs";
  sup->stop();
  ASSERT_TRUE(loop.drain());

  // A stop while the relay is cleared keeps the child from launching.
  trusted = true;
  m().selection = codex();
  sup->prepare(false);
  ASSERT_TRUE(a().busy);
  sup->stop();
  EXPECT_EQ(m().status, kStoppedText) << "nothing ran: the status stays";
  ASSERT_TRUE(loop.drain());
  EXPECT_FALSE(m().running);
  EXPECT_FALSE(m().process);
  EXPECT_EQ(m().error, "");
}

TEST_F(SharingOnRelay, PollCadenceFollowsTheWindow) {
  make(fakeBundle(), fakeEnv());
  signUpAndPair();
  share(codex());
  ASSERT_TRUE(m().running);
  using std::chrono::milliseconds;
  EXPECT_EQ(poll(), std::vector<milliseconds>{milliseconds(0)});
  m().windowVisible = true;
  EXPECT_EQ(poll(), std::vector<milliseconds>{milliseconds(kStatusPollHidden)})
      << "showing the window shortens only the next wait";
  ASSERT_TRUE(m().relayRTTMs);
  EXPECT_GE(*m().relayRTTMs, 1);
  EXPECT_EQ(poll(), std::vector<milliseconds>{milliseconds(kStatusPollVisible)});
  m().windowVisible = false;
  auto rtt = m().relayRTTMs;
  EXPECT_EQ(poll(), std::vector<milliseconds>{milliseconds(kStatusPollVisible)});
  EXPECT_EQ(poll(), std::vector<milliseconds>{milliseconds(kStatusPollHidden)});
  EXPECT_EQ(m().relayRTTMs, rtt) << "kept while hidden";
  EXPECT_EQ(sup->statusRequests, 5);

  // Quiet polls publish nothing.
  changes.clear();
  poll();
  EXPECT_TRUE(changes.empty()) << changes.front();

  // A relay that stops answering: the failure text, reports cleared, the loop goes on.
  relay.reset();
  poll();
  EXPECT_TRUE(m().status.starts_with(kPollFailedPrefix)) << m().status;
  EXPECT_EQ(scheduler.tasks.size(), 1u);
  sup->shutdownForExit();
  sup->shutdownForExit();
  EXPECT_FALSE(m().running);
  EXPECT_FALSE(m().keepAwakeEnabled);
}

// The real agent: connecting, then online once it reached the relay; re-pairing the name
// from another client makes it exit 77 and the model asks to bind again.
TEST_F(SharingOnRelay, RealAgent) {
  const char* bin = std::getenv("ORVIK_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "ORVIK_BINARY_DIR is not set";
  std::string resources = std::string(bin) + "/Kelvane.app/Contents/Resources";
  if (!fs::exists(resources + "/../MacOS/orvik")) GTEST_SKIP() << "no bundle layout";
  Environment env;
  for (const std::string& e : base::e2e::childEnv(tmp.path())) {
    auto eq = e.find('=');
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  make(resources, env);
  signUpAndPair();
  fs::create_directories(tmp / "shared");
  Selection s;
  s.enabled = {Source::files};
  s.setFileDirectory(tmp / "shared");
  share(s);
  ASSERT_EQ(m().error, "");
  ASSERT_TRUE(m().running);
  EXPECT_EQ(m().status, kConnectingText);
  ASSERT_TRUE(until([&] {
    poll();
    return m().online;
  }));
  EXPECT_EQ(m().status, kOnlineText);
  EXPECT_EQ(m().menuBarIcon.symbol, "antenna.radiowaves.left.and.right");

  // Another client binds the same name in its place.
  auto r = *Relay::make(server);
  ASSERT_TRUE(r.pair("mac1", m().token, true));
  ASSERT_TRUE(until([&] { return !m().running; }, std::chrono::seconds(60)));
  EXPECT_EQ(m().error, "");
  EXPECT_EQ(a().repairDevice, "mac1");
  EXPECT_FALSE(a().pairing);
  EXPECT_EQ(m().status, "未启动");
}
// The developer tool shares with the probe's scenario until `kelvane-dev stop`.
TEST_F(SharingOnRelay, DevToolSharesAndStops) {
  const char* bin = std::getenv("ORVIK_BINARY_DIR");
  const char* src = std::getenv("ORVIK_SOURCE_DIR");
  if (!bin || !src) GTEST_SKIP() << "ORVIK_BINARY_DIR or ORVIK_SOURCE_DIR is not set";
  auto env = base::e2e::childEnv(tmp / "home", {"XDG_DATA_HOME=" + (tmp / "data"),
                                               "ORVIK_PROBE_SCENARIO=" + std::string(src) + "/testdata/probe/chat-apps.json"});
  auto tool = [&](std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), std::string(bin) + "/kelvane-dev");
    base::SpawnOptions opt;
    opt.env = env;
    auto r = base::run(args, std::chrono::seconds(60), input, 1 << 20, opt);
    return r ? std::to_string(r->status.code) + " " + r->out + r->err : std::string("not run");
  };
  ASSERT_EQ(tool({"signup", server, "alice"}, "correct horse\n").substr(0, 2), "0 ");
  ASSERT_EQ(tool({"pair", "mac1"}).substr(0, 2), "0 ");
  base::SpawnOptions opt;
  opt.env = env;
  opt.pipeStdout = true;
  opt.stderrToStdout = true;
  auto share = base::spawn({std::string(bin) + "/kelvane-dev", "share", "--codex"}, opt);
  ASSERT_TRUE(share);
  std::string out;
  auto seen = [&](std::string_view text) {
    while (out.find(text) == std::string::npos) {
      auto line = share->readLine(base::testing::kHang, 1 << 16);
      if (!line) return false;
      out += *line + "\n";
    }
    return true;
  };
  EXPECT_TRUE(seen("连接中\n")) << out;
  EXPECT_TRUE(seen("中继在线\n")) << out;
  EXPECT_TRUE(seen("codex 可停止生成\n")) << out;
  EXPECT_EQ(tool({"stop"}), "0 已停止\n");
  EXPECT_TRUE(seen("已停止\n")) << out;
  auto st = share->wait(base::testing::kHang);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(tool({"stop"}).substr(0, 2), "1 ") << "nothing runs any more";
}
TEST_F(SharingOnRelay, RelayHealth) {
  make(fakeBundle(), fakeEnv());
  a().address = "ftp://x";
  m().pingRelayHealth();
  ASSERT_TRUE(m().doctor.relayHealth);
  EXPECT_EQ(m().doctor.relayHealth->error, kBadRelayAddressText);
  EXPECT_FALSE(m().relayRTTMs);

  a().address = server;
  m().pingRelayHealth();
  ASSERT_TRUE(loop.drain());
  EXPECT_TRUE(m().doctor.relayHealth->ok) << m().doctor.relayHealth->error.value_or("");
  ASSERT_TRUE(m().relayRTTMs);
  EXPECT_EQ(*m().relayRTTMs, m().doctor.relayHealth->rttMs);

  relay.reset();
  m().pingRelayHealth();
  ASSERT_TRUE(loop.drain());
  EXPECT_FALSE(m().doctor.relayHealth->ok);
  EXPECT_FALSE(m().relayRTTMs);
}
#endif

}  // namespace
}  // namespace kelvane
