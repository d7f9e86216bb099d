#include "menubar/core/account.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/e2e.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "menubar/core/account_home.h"
#include "menubar/core/fakes.h"
#include "menubar/core/problem.h"
#include "menubar/core/testing.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using namespace kelvane::testing;

const std::string kPassword = "correct horse";

class FakePanel final : public FolderPanel {
 public:
  std::optional<std::string> answer;
  std::vector<std::string> prompts;
  std::optional<std::string> chooseDirectory(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    return answer;
  }
};

// One model with its account flows on a temporary data folder.
struct Session {
  Session(const std::string& support, WorkLoop* loop, FolderPanel* panel, const std::string& markerDir) {
    MonitorPlatform p = fakeMachine(scheduler, power, login, apps, opener, markerDir);
    model = std::make_unique<Monitor>(markerDir + "/Resources", std::move(p));
    AccountPlatform a;
    a.loop = loop;
    a.panel = panel;
    a.vault = LoginVault(std::string(kDefaultVaultService), support);
    a.supportDir = support;
    a.suggestedDevice = [] { return std::string("host-mac"); };
    a.closeWorkspaces = [this] { ++closed; };
    a.hostName = [this] { return host; };
    account = std::make_unique<Account>(*model, std::move(a));
  }
  std::string host = "Studio Mac-2 (Office)";
  FakeScheduler scheduler;
  CountingAssertions power;
  FakeLoginItems login;
  FakeApps apps;
  FakeOpener opener;
  int closed = 0;
  std::unique_ptr<Monitor> model;
  std::unique_ptr<Account> account;
};

class AccountFlows : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string support = tmp / "data";
  ThreadWorkLoop loop;
  FakePanel panel;
  std::unique_ptr<Session> s = fresh();

  std::unique_ptr<Session> fresh() { return std::make_unique<Session>(support, &loop, &panel, tmp.path()); }
  Account& a() { return *s->account; }
  Monitor& m() { return *s->model; }
  void settle() { ASSERT_TRUE(loop.drain()); }
  std::optional<SavedLogin> saved() { return a().vault().read().value(); }
  std::string unreachable() { return "http://127.0.0.1:" + std::to_string(base::e2e::freePort()); }
};

TEST_F(AccountFlows, DisplayedDeviceNameFallsBackInOrder) {
  a().pairing = Pairing{"http://127.0.0.1:1", "t", ""};
  EXPECT_EQ(a().displayDeviceName(), "host-mac");  // an empty paired name: the typed one
  a().deviceName.clear();
  EXPECT_EQ(a().displayDeviceName(), "Studio Mac-2 (Office)");  // the host's name, unfiltered
  s->host.clear();
  EXPECT_EQ(a().displayDeviceName(), "Mac");
  a().pairing->Device = "desk";
  EXPECT_EQ(a().displayDeviceName(), "desk");
}

TEST_F(AccountFlows, EmptySavedTokenFillsTheFormOnly) {
  ASSERT_TRUE(a().vault().write({unreachable(), "alice", ""}));
  a().restore(false);
  EXPECT_FALSE(a().busy) << "nothing is sent";
  EXPECT_TRUE(a().remembered);
  EXPECT_EQ(a().username, "alice");
  EXPECT_TRUE(a().account.empty());
  EXPECT_TRUE(m().error.empty());
}

TEST_F(AccountFlows, RestoreThatCannotReachTheRelayKeepsTheLogin) {
  SavedLogin login{unreachable(), "alice", "stok"};
  ASSERT_TRUE(a().vault().write(login));
  a().restore(false);
  EXPECT_TRUE(a().busy);
  a().restore(true);  // dropped while busy
  settle();
  EXPECT_EQ(m().error, kRestoreFailedText);
  EXPECT_TRUE(a().reconnect);
  EXPECT_EQ(saved(), login);
  EXPECT_TRUE(a().account.empty());

  ASSERT_TRUE(a().vault().write({"http://h.example", "alice", "stok"}));  // an address now refused
  a().restore(false);
  EXPECT_EQ(m().error, kRestoreFailedText) << "a second plain restore does nothing";
  m().error.clear();
  a().restore(true);
  settle();
  EXPECT_EQ(m().error, kRestoreFailedText);
  EXPECT_EQ(saved()->token, "stok");
}

TEST_F(AccountFlows, UnreadableVaultIsTheError) {
  fs::create_directories(support + "/Kelvane/Sessions");
  fs::permissions(support + "/Kelvane/Sessions", fs::perms(0755));
  a().restore(false);
  EXPECT_EQ(m().error, kSessionsDirBad);
  EXPECT_FALSE(a().busy);
}

TEST_F(AccountFlows, ShortSignupPasswordIsRefusedBeforeSending) {
  a().address = unreachable();
  a().signup = true;
  a().username = "alice";
  a().password = "密码密码密码密码密码";  // ten characters, more bytes
  a().password.resize(a().password.size() - 3);
  a().authenticate();
  EXPECT_FALSE(a().busy);
  EXPECT_EQ(m().error, kShortSignupPasswordText);
  a().address = "http://relay.example";
  a().authenticate();
  EXPECT_EQ(m().error, kBadAddressText);
}

TEST_F(AccountFlows, FoldersAndForgetWithoutHome) {
  std::filesystem::create_directories(tmp / "share");
  std::filesystem::create_directories(tmp / "term");
  panel.answer = tmp / "share";
  a().folder(true);
  EXPECT_EQ(m().selection.fileDirectory(), tmp / "share");
  EXPECT_TRUE(m().selection.has(Source::files));
  panel.answer = tmp / "term";
  m().selection.enabled.clear();
  a().folder(false);
  EXPECT_EQ(m().selection.terminalDirectory(), tmp / "term");
  EXPECT_TRUE(m().selection.enabled.empty());
  panel.answer.reset();
  a().folder(false);
  EXPECT_EQ(m().selection.terminalDirectory(), tmp / "term");
  EXPECT_EQ(panel.prompts, (std::vector<std::string>{"共享此目录", "用作终端目录", "用作终端目录"}));

  // A choice no share could use leaves the selection as it was and says why.
  Selection before = m().selection;
  std::filesystem::create_directories(tmp / "locked");
  std::ofstream(tmp / "plain") << "x";
  std::vector<std::string> unusable = {"/", tmp / "gone", tmp / "plain", "relative/dir"};
  if (::geteuid() != 0) {  // root reads every folder
    std::filesystem::permissions(tmp / "locked", std::filesystem::perms::none);
    unusable.push_back(tmp / "locked");
  }
  for (const std::string& dir : unusable) {
    for (bool shareFiles : {true, false}) {
      m().error.clear();
      panel.answer = dir;
      a().folder(shareFiles);
      EXPECT_EQ(m().error, "目录不可用，请重新选择") << dir;
      EXPECT_EQ(m().selection, before) << dir;
    }
  }
  std::filesystem::permissions(tmp / "locked", std::filesystem::perms::owner_all);
  m().error.clear();

  a().pair(false);  // no account home: silently nothing
  a().forget();
  EXPECT_FALSE(a().busy);
  EXPECT_TRUE(m().error.empty());
}

TEST_F(AccountFlows, LogoutWithAnUnreachableRelayStillSignsOut) {
  ASSERT_TRUE(a().enter({unreachable(), "alice", "stok"}));
  a().logout();
  settle();
  EXPECT_TRUE(m().error.starts_with(kLogoutUnconfirmedText)) << m().error;
  EXPECT_GT(m().error.size(), kLogoutUnconfirmedText.size());
  EXPECT_TRUE(a().account.empty());
  EXPECT_FALSE(m().home);
  EXPECT_TRUE(m().token.empty());
  EXPECT_EQ(a().username, "alice");
  EXPECT_EQ(saved()->token, "");
  EXPECT_TRUE(a().remembered);
}

TEST_F(AccountFlows, RepairIgnoresStaleOrRunningCredentials) {
  ASSERT_TRUE(a().enter({unreachable(), "alice", "stok"}));
  Pairing current{a().address, "new", "mac1"};
  a().pairing = current;
  Selection granted;
  std::string codexBundle = *granted.visualBundle(Source::codex);
  m().selection.enabled = {Source::codex, Source::files};
  m().selection.window = WindowGrant{codexBundle, "1:2:3", "t", std::nullopt};
  m().selection.pictureOnly = true;

  a().repairRejectedPair({current.Relay, "old", "mac1"});
  EXPECT_EQ(a().pairing, current);
  m().running = true;
  a().repairRejectedPair(current);
  EXPECT_EQ(a().pairing, current);
  m().running = false;

  a().repairRejectedPair(current);
  EXPECT_FALSE(a().pairing);
  EXPECT_EQ(a().repairDevice, "mac1");
  EXPECT_EQ(a().deviceName, "mac1");
  EXPECT_EQ(m().selection.enabled, SourceSet{Source::files});
  EXPECT_FALSE(m().selection.window);
  EXPECT_FALSE(m().selection.pictureOnly);
  EXPECT_EQ(m().status, "未启动");
}

#ifdef ORVIK_BIN
class AccountOnRelay : public AccountFlows {
 protected:
  std::unique_ptr<base::e2e::RelayProcess> relay;
  std::string server;
  void SetUp() override {
    relay = std::make_unique<base::e2e::RelayProcess>(tmp.path(), tmp / "relay-data", std::vector<std::string>{},
                                                      std::vector<std::string>{"-signup"});
    ASSERT_TRUE(relay->ready());
    server = "http://127.0.0.1:" + std::to_string(relay->port());
  }
  void signUp(std::string user = "alice") {
    a().address = server + "/";
    a().username = "  " + user + "\n";
    a().password = kPassword;
    a().signup = true;
    a().authenticate();
    settle();
  }
};

TEST_F(AccountOnRelay, SignUpPairAndRestore) {
  signUp();
  ASSERT_EQ(m().error, "");
  EXPECT_EQ(a().account, "alice");
  EXPECT_EQ(a().username, "alice");
  EXPECT_EQ(a().address, server);
  EXPECT_TRUE(a().password.empty());
  EXPECT_FALSE(a().signup);
  EXPECT_TRUE(a().remembered);
  EXPECT_EQ(a().deviceName, "host-mac");
  ASSERT_TRUE(m().home);
  EXPECT_EQ(*m().home, accountDirectory(support + "/Kelvane", server, "alice"));
  EXPECT_EQ(saved(), (SavedLogin{server, "alice", m().token}));
  EXPECT_FALSE(a().pairing);

  a().deviceName = "mac1";
  a().pair(false);
  a().pair(false);  // dropped while busy
  settle();
  ASSERT_EQ(m().error, "");
  ASSERT_TRUE(a().pairing);
  EXPECT_EQ(a().pairing->Device, "mac1");
  EXPECT_EQ(loadPairing(*m().home, server), a().pairing);
  Pairing first = *a().pairing;

  a().pair(false);
  settle();
  EXPECT_EQ(m().error, kSameNameDeviceText);
  EXPECT_EQ(a().pairing, first);

  // The agent starts from this home's agent.json and reaches the relay as mac1.
  const char* src = std::getenv("ORVIK_SOURCE_DIR");
  if (src) {
    fs::create_directories(tmp / "shared");
    base::SpawnOptions opt;
    opt.env = base::e2e::childEnv(*m().home);
    opt.stderrToNull = true;
    auto agent = base::spawn({ORVIK_BIN, "agent", "--packs", std::string(src) + "/testdata/packs", "files:" + (tmp / "shared")}, opt);
    ASSERT_TRUE(agent);
    auto r = *Relay::make(server);
    EXPECT_TRUE(base::e2e::eventually([&] {
      auto d = r.devices(m().token);
      return d && d->size() == 1 && (*d)[0].online;
    }));
    agent->signal(SIGTERM);
    (void)agent->wait(base::testing::kHang);
  }

  // A later start restores the account from the vault and finds the pairing.
  s = fresh();
  a().restore(false);
  settle();
  ASSERT_EQ(m().error, "");
  EXPECT_EQ(a().account, "alice");
  EXPECT_EQ(a().pairing, first);
  EXPECT_TRUE(a().remembered);
  a().restore(true);
  EXPECT_FALSE(a().busy) << "signed in: nothing to restore";

  bool cleared = false;
  a().clearSources(first, [&](base::Result<void> r) { cleared = r.has_value(); });
  settle();
  EXPECT_TRUE(cleared);
}

TEST_F(AccountOnRelay, ExpiredRestoreKeepsAddressAndUser) {
  signUp();
  ASSERT_TRUE(a().vault().write({server, "alice", "not-a-session"}));
  s = fresh();
  a().restore(false);
  settle();
  EXPECT_EQ(m().error, kExpiredLoginText);
  EXPECT_FALSE(a().reconnect);
  EXPECT_EQ(saved(), (SavedLogin{server, "alice", ""}));
  EXPECT_EQ(a().address, server);
  EXPECT_EQ(a().username, "alice");
  EXPECT_TRUE(a().account.empty());

  a().forgetLogin();
  EXPECT_FALSE(saved());
  EXPECT_EQ(a().address, Relay::defaultServer());
  EXPECT_TRUE(a().username.empty());
  EXPECT_FALSE(a().remembered);
}

TEST_F(AccountOnRelay, TenCharacterSignupPasswordIsSentAndBusyDropsRestore) {
  a().address = server;
  a().username = "bob";
  a().password = "密码密码密码密码密码";
  a().signup = true;
  a().authenticate();
  a().restore(false);  // refused while busy, and not counted as tried
  EXPECT_FALSE(a().restored);
  settle();
  EXPECT_EQ(m().error, "");
  EXPECT_EQ(a().account, "bob");
}

TEST_F(AccountOnRelay, WrongPasswordKeepsTheForm) {
  signUp();
  s = fresh();
  a().address = server;
  a().username = "alice";
  a().password = "wrong password";
  a().authenticate();
  settle();
  EXPECT_EQ(m().error, "用户名或密码不对");
  EXPECT_TRUE(a().account.empty());
  EXPECT_EQ(a().password, "wrong password");
}

TEST_F(AccountOnRelay, ForgetAndLogout) {
  signUp();
  a().deviceName = "mac1";
  a().pair(false);
  settle();
  ASSERT_TRUE(a().pairing);
  std::string home = *m().home;
  std::string token = m().token;

  m().running = true;
  a().forget();
  a().logout();
  EXPECT_TRUE(a().pairing) << "nothing while the agent runs";
  EXPECT_FALSE(a().busy);
  m().running = false;

  fs::remove(home + "/agent.json");
  a().forget();
  EXPECT_FALSE(m().error.empty());
  EXPECT_TRUE(a().pairing) << "kept when the file cannot be deleted";
  ASSERT_TRUE(savePairing(*a().pairing, home));
  m().selection.enabled = {Source::codex};
  a().forget();
  EXPECT_EQ(m().error, "");
  EXPECT_FALSE(a().pairing);
  EXPECT_FALSE(fs::exists(home + "/agent.json"));
  EXPECT_TRUE(m().selection.enabled.empty());

  a().logout();
  settle();
  EXPECT_EQ(m().error, "");
  EXPECT_TRUE(a().account.empty());
  EXPECT_FALSE(m().home);
  EXPECT_EQ(saved(), (SavedLogin{server, "alice", ""}));
  EXPECT_TRUE(isExpiredLogin(Relay::make(server)->devices(token).error())) << "the relay ended the session";
  EXPECT_TRUE(fs::exists(home)) << "the home outlives the login";
}

TEST_F(AccountOnRelay, RepairAfterARejectedDevice) {
  signUp();
  a().deviceName = "mac1";
  a().pair(false);
  settle();
  ASSERT_TRUE(a().pairing);
  Pairing old = *a().pairing;
  // Another pairing under the name retires this one's credential.
  ASSERT_TRUE(Relay::make(server)->pair("mac1", m().token, true));

  std::optional<base::Result<void>> outcome;
  a().clearSources(old, [&](base::Result<void> r) { outcome = std::move(r); });
  settle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(errorOf(*outcome), kInvalidPairingText);
  EXPECT_FALSE(a().pairing);
  EXPECT_EQ(a().repairDevice, "mac1");
  EXPECT_TRUE(fs::exists(*m().home + "/agent.json")) << "left for the next pairing to replace";

  a().pair(true);
  settle();
  ASSERT_EQ(m().error, "");
  ASSERT_TRUE(a().pairing);
  EXPECT_NE(a().pairing->Token, old.Token);
  EXPECT_FALSE(a().repairDevice);
  EXPECT_EQ(loadPairing(*m().home, server), a().pairing);
}

// The developer tool keeps the account between runs in the vault under XDG_DATA_HOME.
TEST_F(AccountOnRelay, DeveloperTool) {
  const char* bin = std::getenv("ORVIK_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "ORVIK_BINARY_DIR is not set";
  auto tool = [&](std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), std::string(bin) + "/kelvane-dev");
    base::SpawnOptions opt;
    opt.env = base::e2e::childEnv(tmp / "home", {"XDG_DATA_HOME=" + support});
    auto r = base::run(args, std::chrono::seconds(60), input, 1 << 20, opt);
    return r ? std::to_string(r->status.code) + " " + r->out + r->err : std::string("not run");
  };
  EXPECT_EQ(tool({"signup", server, "alice"}, kPassword + "\n"), "0 account alice " + server + "\n");
  std::string home = accountDirectory(support + "/Kelvane", server, "alice");
  EXPECT_EQ(tool({"pair", "mac1"}), "0 paired mac1 " + home + "/agent.json\n");
  EXPECT_EQ(tool({"restore"}), "0 account alice " + server + "\npaired mac1\n");
  EXPECT_EQ(tool({"devices"}), "0 device mac1 offline\n");
  EXPECT_EQ(tool({"clear"}), "0 cleared\n");
  EXPECT_EQ(tool({"devices"}), "0 device mac1 online\n");
  EXPECT_EQ(tool({"pair", "mac1"}), "1 kelvane-dev: " + std::string(kSameNameDeviceText) + "\n");
  EXPECT_TRUE(tool({"health"}).starts_with("0 health ok Kelvane "));
  EXPECT_EQ(tool({"forget"}), "0 forgot pairing\n");
  EXPECT_EQ(tool({"logout"}), "0 signed out alice\n");
  EXPECT_EQ(tool({"restore"}), "1 kelvane-dev: 没有已保存的登录\n");
  EXPECT_EQ(tool({"login", server, "alice"}, "wrong password\n"), "1 kelvane-dev: 用户名或密码不对\n");
}
#endif

}  // namespace
}  // namespace kelvane
