// The command words: init-account in this process, then the real orvik binary (relay, user,
// init-account, the banner and the flags).
#include "cmd/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/e2e.h"
#include "base/testing.h"
#include "relay/relay.h"

namespace cmd {
namespace {

using base::e2e::bearerHeader;
using base::e2e::jsonField;
using base::e2e::RelayProcess;
using base::e2e::runOrvik;
using base::testing::readFile;
using base::testing::TempDir;
using base::testing::writeFile;
namespace fs = std::filesystem;

// A pipe holding the given bytes, its writing end closed.
int pipeWith(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return fds[0];
}

class InitAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "init-account-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    target = root + "/data";
  }
  void TearDown() override { fs::remove_all(root); }
  base::Result<void> run(std::vector<std::string> args, std::string_view input) {
    int fd = pipeWith(input);
    auto r = initializeRelay(args, fd);
    ::close(fd);
    return r;
  }
  std::string root, target;
};

TEST_F(InitAccount, CreatesFolderAndAccount) {
  ASSERT_TRUE(run({"--data", target, "admin"}, "0123456789\r\n"));
  auto r = relay::NewRelay(target, base::Clock::system(), false);
  ASSERT_TRUE(r.has_value());
  const auto& u = (*r)->db.Users.at("admin");
  EXPECT_EQ(u.Hash, relay::hashPass("0123456789", u.Salt));
  EXPECT_TRUE((*r)->db.Sessions.empty());
}

TEST_F(InitAccount, RefusesBeforeTouchingTheDisk) {
  const std::string usage(kInitUsageText), password(kInitPasswordText);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  } cases[] = {
      {{"--data", "", "admin"}, "0123456789\n", usage},
      {{"-data", target, "admin"}, "0123456789\n", usage},
      {{"--data", target, "bad name"}, "0123456789\n", usage},
      {{"--data", target}, "0123456789\n", usage},
      {{"--data", target, "admin"}, "012345678\n", password},
      {{"--data", target, "admin"}, std::string(513, 'p'), password},
      {{"--data", target, "admin"}, "0123456789\n\n", password},
      {{"--data", target, "admin"}, std::string("01234\0" "56789", 11), password},
      {{"--data", target, "admin"}, "0123456789\r", password},
      {{"--data", target, "admin"}, "\xff\xfe" "012345678", password},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
    EXPECT_FALSE(fs::exists(target));
  }
  // Ten characters may be more than ten bytes; 512 bytes is the most.
  ASSERT_TRUE(run({"--data", target, "admin"}, "密码密码密码密码密码"));
  fs::remove_all(target);
  ASSERT_TRUE(run({"--data", target, "admin"}, std::string(512, 'p') + "\n"));
}

TEST_F(InitAccount, RelativeFolderIsTakenFromTheWorkingDirectory) {
  const fs::path was = fs::current_path();
  fs::current_path(root);
  auto made = run({"--data", "data", "admin"}, "0123456789\n");
  auto missingParent = run({"--data", "no/such", "admin"}, "0123456789\n");
  fs::current_path(was);
  ASSERT_TRUE(made) << made.error().text();
  auto r = relay::NewRelay(target, base::Clock::system(), false);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->db.Users.contains("admin"));
  ASSERT_FALSE(missingParent.has_value());
  EXPECT_NE(missingParent.error().text().find(root + "/no/such"), std::string::npos) << missingParent.error().text();
}

TEST_F(InitAccount, TerminalAndExistingFolderRefused) {
  int tty = ::open("/dev/null", O_RDONLY);  // a character device, as a terminal is
  auto r = initializeRelay({"--data", target, "admin"}, tty);
  ::close(tty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "请用管道传入密码，避免在终端显示");
  fs::create_directory(target);
  auto again = run({"--data", target, "admin"}, "0123456789");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().text().find("exists"), std::string::npos);
}

class RelayE2E : public ::testing::Test {
 protected:
  std::string home() const { return tmp / "home"; }
  std::string data() const { return tmp / "data"; }
  TempDir tmp;
};

TEST_F(RelayE2E, AccountsPairingAndGroupsSurviveARestart) {
  std::string session, deviceToken;
  {
    RelayProcess relay(home(), data());
    ASSERT_TRUE(relay.ready());
    EXPECT_EQ(relay.call("GET", "/api/health").body, "{\"service\":\"Kelvane\",\"status\":\"ok\"}\n");

    auto up = relay.call("POST", "/api/signup", R"({"user":"bob","pass":"secret-pass"})");
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(jsonField(up.body, "user"), "bob");
    EXPECT_EQ(up.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(relay.call("POST", "/api/signup", R"({"user":"amy","pass":"secret-pass"})").status, 403);

    auto in = relay.call("POST", "/api/login", R"({"User":"bob","Pass":"secret-pass"})");
    ASSERT_EQ(in.status, 200);
    session = jsonField(in.body, "token");
    EXPECT_EQ(relay.call("POST", "/api/login", R"({"user":"bob","pass":"nope!!"})").body,
              "{\"error\":\"用户名或密码不对\"}\n");

    auto code = jsonField(relay.call("POST", "/api/pair", "{}", bearerHeader(session)).body, "code");
    ASSERT_EQ(code.size(), 24u);
    auto reg = relay.call("POST", "/api/agent/register", R"({"code":" )" + code + R"( ","device":"Studio Mac"})");
    ASSERT_EQ(reg.status, 200) << reg.body;
    EXPECT_EQ(jsonField(reg.body, "device"), "Studio_Mac");
    deviceToken = jsonField(reg.body, "token");
    EXPECT_EQ(relay.call("POST", "/api/agent/result", "{}", bearerHeader(deviceToken)).body, "{\"ok\":true}\n");
    EXPECT_EQ(relay.call("GET", "/api/me", "", bearerHeader(session)).body,
              "{\"user\":\"bob\",\"devices\":[{\"name\":\"Studio_Mac\",\"online\":true}]}\n");

    auto g = relay.call("POST", "/api/spaces", R"({"revision":0,"name":"work","targets":["Studio_Mac/term"]})",
                        bearerHeader(session));
    EXPECT_EQ(g.body, "{\"revision\":1,\"groups\":{\"work\":[\"Studio_Mac/term\"]}}\n");
    EXPECT_EQ(fs::status(data() + "/relay.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  RelayProcess relay(home(), data());
  ASSERT_TRUE(relay.ready());
  EXPECT_EQ(relay.call("GET", "/api/me", "", bearerHeader(session)).status, 200);
  EXPECT_EQ(relay.call("POST", "/api/agent/result", "{}", bearerHeader(deviceToken)).body, "{\"ok\":true}\n");
  EXPECT_EQ(relay.call("GET", "/api/spaces", "", bearerHeader(session)).body,
            "{\"revision\":1,\"groups\":{\"work\":[\"Studio_Mac/term\"]}}\n");
  EXPECT_EQ(relay.call("POST", "/api/logout", "", bearerHeader(session)).body, "{\"ok\":true}\n");
  EXPECT_EQ(relay.call("GET", "/api/me", "", bearerHeader(session)).status, 401);
}

TEST_F(RelayE2E, BodiesAndCredentialForms) {
  RelayProcess relay(home(), data(), {}, {"-signup"});
  ASSERT_TRUE(relay.ready());
  const std::string badBody = "{\"error\":\"请求体不是合法 JSON\"}\n";
  EXPECT_EQ(relay.call("POST", "/api/login", "").body, badBody);
  EXPECT_EQ(relay.call("POST", "/api/login", "{\"user\":").body, badBody);
  EXPECT_EQ(relay.call("POST", "/api/login", R"({"user":1})").body, badBody);
  EXPECT_EQ(relay.call("POST", "/api/login", std::string(4194305, ' ')).body, badBody);
  EXPECT_EQ(relay.call("POST", "/api/signup", R"({"user":"bob","pass":"short-pw1"})").body,
            "{\"error\":\"密码须为 10 到 512 字节\"}\n");
  auto up = relay.call("POST", "/api/signup", R"({"user":"bob","pass":"long-enough"} trailing)");
  ASSERT_EQ(up.status, 200) << up.body;
  std::string token = jsonField(up.body, "token");
  EXPECT_EQ(relay.call("GET", "/api/me?token=" + token).status, 200);
  EXPECT_EQ(relay.call("GET", "/api/me", "", {{"Authorization", "bearer " + token}}).status, 401);
  EXPECT_EQ(relay.call("POST", "/api/me", "", bearerHeader(token)).body, "404 page not found\n");
  EXPECT_EQ(relay.call("POST", "/api/spaces", std::string(8193, ' '), bearerHeader(token)).body,
            "{\"error\":\"分组内容无效\"}\n");
}

TEST_F(RelayE2E, HashingLeavesOtherRequestsFree) {
  RelayProcess relay(home(), data(), {"KELVANE_PROXY=loopback"});
  ASSERT_TRUE(relay.ready());
  ASSERT_EQ(relay.call("POST", "/api/signup", R"({"user":"bob","pass":"secret-pass"})").status, 200);
  constexpr int kLogins = 24;
  std::vector<std::future<std::chrono::steady_clock::time_point>> logins;
  for (int i = 0; i < kLogins; ++i) {
    logins.push_back(std::async(std::launch::async, [&relay, i] {
      auto a = relay.call("POST", "/api/login", R"({"user":"bob","pass":"secret-pass"})",
                          {{"X-Real-IP", "10.0.0." + std::to_string(i)}});
      EXPECT_EQ(a.status, 200);
      return std::chrono::steady_clock::now();
    }));
  }
  auto health = relay.call("GET", "/api/health");
  auto healthDone = std::chrono::steady_clock::now();
  EXPECT_EQ(health.status, 200);
  auto lastLogin = healthDone;
  for (auto& f : logins) lastLogin = std::max(lastLogin, f.get());
  EXPECT_LT(healthDone, lastLogin);
}

TEST_F(RelayE2E, DataFolderHasOneWriter) {
  RelayProcess relay(home(), data());
  ASSERT_TRUE(relay.ready());
  ASSERT_EQ(relay.call("POST", "/api/signup", R"({"user":"bob","pass":"secret-pass"})").status, 200);
  std::string before = readFile(data() + "/relay.json");
  auto busy = runOrvik({"user", "add", "amy", "secret-pass", "-data", data()}, home());
  EXPECT_EQ(busy.status.code, 1);
  EXPECT_NE(busy.err.find("正被另一个 orvik 进程使用"), std::string::npos) << busy.err;
  EXPECT_EQ(readFile(data() + "/relay.json"), before);
  RelayProcess second(home(), data());
  EXPECT_FALSE(second.ready());
  relay.stop();

  auto added = runOrvik({"user", "add", "amy", "secret-pass", "-data", data()}, home());
  EXPECT_EQ(added.status.code, 0) << added.err;
  EXPECT_EQ(added.out, "已建账户 amy （中继在运行的话需要重启才能看到）\n");
  RelayProcess again(home(), data());
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(again.call("POST", "/api/login", R"({"user":"amy","pass":"secret-pass"})").status, 200);
}

TEST_F(RelayE2E, DefaultDataFolderIsInTheHome) {
  auto added = runOrvik({"user", "x", "bob", "secret-pass"}, home());
  EXPECT_EQ(added.status.code, 0) << added.err;
  EXPECT_TRUE(fs::exists(home() + "/relay/relay.json"));
  auto bad = runOrvik({"user", "x", "b.b", "secret-pass"}, home());
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_NE(bad.err.find("用户名只能是字母数字（1–32），密码至少 6 位"), std::string::npos);
}

TEST_F(RelayE2E, RefusesCorruptState) {
  fs::create_directories(data());
  writeFile(data() + "/relay.json", "{\"users\":");
  auto r = runOrvik({"relay", "-addr", "127.0.0.1:0", "-data", data()}, home());
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find(data() + "/relay.json 损坏："), std::string::npos) << r.err;

  writeFile(data() + "/relay.json", "{}");
  writeFile(data() + "/.revoked-" + std::string(64, 'A'), "");
  r = runOrvik({"relay", "-addr", "127.0.0.1:0", "-data", data()}, home());
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("注销记录损坏，请检查中继数据目录"), std::string::npos) << r.err;
}

TEST_F(RelayE2E, RestrictedRelay) {
  auto refused = runOrvik({"relay", "-data", data()}, home(), {"KELVANE_RESTRICTED=1"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_NE(refused.err.find("隔离中继只允许监听回环地址且必须关闭注册"), std::string::npos) << refused.err;

  RelayProcess relay(home(), data(), {"KELVANE_RESTRICTED=1"});
  ASSERT_TRUE(relay.ready());
  auto root = relay.call("GET", "/");
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(root.body, "{\"error\":\"此服务不提供该入口\"}\n");
  EXPECT_EQ(root.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(relay.call("GET", "/api/health").status, 200);
}

TEST_F(RelayE2E, CommandWords) {
  auto banner = runOrvik({}, home());
  EXPECT_EQ(banner.status.code, 0);
  EXPECT_TRUE(banner.out.starts_with("orvik — Farlisk（tamrel 版）\n"));
  EXPECT_EQ(runOrvik({"nope"}, home()).status.code, 2);
  auto few = runOrvik({"user", "x", "bob"}, home());
  EXPECT_EQ(few.status.code, 2);
  EXPECT_EQ(few.out, banner.out);
  auto flag = runOrvik({"relay", "-bogus"}, home());
  EXPECT_EQ(flag.status.code, 2);
  EXPECT_NE(flag.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(flag.err.find("监听地址"), std::string::npos);
  EXPECT_EQ(runOrvik({"relay", "-h"}, home()).status.code, 0);

  std::string target = tmp / "fresh";
  auto init = runOrvik({"init-account", "--data", target, "admin"}, home(), {}, "0123456789\n");
  EXPECT_EQ(init.status.code, 0) << init.err;
  EXPECT_EQ(init.out, "已创建首个账户\n");
  auto twice = runOrvik({"init-account", "--data", target, "admin"}, home(), {}, "0123456789\n");
  EXPECT_EQ(twice.status.code, 1);
}

}  // namespace
}  // namespace cmd
