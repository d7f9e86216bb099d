// pair and login of the real orvik binary against a real relay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "agent/home.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/json.h"
#include "wire/slug.h"
#include "base/e2e.h"
#include "base/testing.h"

namespace cmd {
namespace {

using agent::conf;
using agent::decodeConf;
using agent::encodeConf;

using base::e2e::jsonField;
using base::e2e::RelayProcess;
using base::e2e::runOrvik;
using base::testing::readFile;
using base::testing::TempDir;
namespace json = base::json;

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.emplace(home(), tmp / "data");
    ASSERT_TRUE(relay->ready());
    auto up = relay->call("POST", "/api/signup", R"({"user":"bob","pass":"secret-pass"})");
    session = jsonField(up.body, "token");
    ASSERT_FALSE(session.empty());
  }
  std::string home() const { return tmp / "home"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(relay->port()); }
  std::string pairCode() {
    return jsonField(relay->call("POST", "/api/pair", "{}", base::e2e::bearerHeader(session)).body, "code");
  }
  TempDir tmp;
  std::optional<RelayProcess> relay;
  std::string session;
};

TEST_F(ToolsTest, PairWritesAgentFile) {
  auto out = runOrvik({"pair", url() + "/", pairCode(), "-name", "..Studio Mac"}, home());
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "已配对，设备名 Studio_Mac 。接着运行：orvik agent <bundle>…\n");
  std::string file = readFile(home() + "/agent.json");
  auto c = decodeConf(file);
  ASSERT_TRUE(c.has_value()) << file;
  EXPECT_EQ(c->Relay, url() + "/");
  EXPECT_EQ(c->Device, "Studio_Mac");
  // The stored token is the device's: a push with it is taken.
  EXPECT_EQ(relay->call("POST", "/api/agent/push", "", base::e2e::bearerHeader(c->Token)).status, 200);
  EXPECT_EQ(base::testing::modeOf(home() + "/agent.json"), 0600u);

  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name(host);
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  auto byHost = runOrvik({"pair", url(), pairCode()}, home());
  ASSERT_EQ(byHost.status.code, 0) << byHost.err;
  EXPECT_EQ(decodeConf(readFile(home() + "/agent.json"))->Device, wire::seg(name));

  auto used = runOrvik({"pair", url(), "0000", "-name", "x"}, home());
  EXPECT_EQ(used.status.code, 1);
  EXPECT_NE(used.err.find("POST /api/agent/register → 403 {\"error\":\"配对码无效或已过期\"}"), std::string::npos) << used.err;
}

TEST_F(ToolsTest, LoginWritesUserFile) {
  auto out = runOrvik({"login", url(), "bob", "secret-pass"}, home());
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "已登录\n");
  std::string file = readFile(home() + "/user.json");
  EXPECT_NE(file.find("\n \"Device\": \"\"\n}"), std::string::npos) << file;
  auto c = decodeConf(file);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(relay->call("GET", "/api/me", "", base::e2e::bearerHeader(c->Token)).status, 200);

  auto wrong = runOrvik({"login", url(), "bob", "nope-nope"}, home());
  EXPECT_EQ(wrong.status.code, 1);
  EXPECT_NE(wrong.err.find("POST /api/login → 401 {\"error\":\"用户名或密码不对\"}"), std::string::npos) << wrong.err;
  EXPECT_EQ(runOrvik({"login", url(), "bob"}, home()).status.code, 2);
}

TEST_F(ToolsTest, PasswordFromStandardInput) {
  auto out = runOrvik({"login", url(), "bob", "-"}, home(), {}, "secret-pass\n");
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "已登录\n");
  auto none = runOrvik({"login", url(), "bob", "-"}, home());
  EXPECT_EQ(none.status.code, 1);
  EXPECT_NE(none.err.find("无法从标准输入读到密码"), std::string::npos) << none.err;

  // user: the line break (CR LF too) is not part of the password.
  std::string data = tmp / "other";
  auto added = runOrvik({"user", "add", "carol", "-", "-data", data}, home(), {}, "carol-pass\r\n");
  ASSERT_EQ(added.status.code, 0) << added.err;
  EXPECT_EQ(added.out.find("carol-pass"), std::string::npos);
  RelayProcess other(home(), data);
  ASSERT_TRUE(other.ready());
  auto in = other.call("POST", "/api/login", R"({"user":"carol","pass":"carol-pass"})");
  EXPECT_EQ(in.status, 200) << in.body;
}

// A relay whose answer holds no token leaves no credential file and fails.
TEST(Tools, AnswerWithoutTokenWritesNothing) {
  TempDir tmp;
  for (std::string body : {"", "not json", "{}", R"({"Token":""})", R"({"Token":"t"})"}) {
    base::Handler answer = [body](base::Request&, base::ResponseWriter& w) -> boost::asio::awaitable<void> {
      w.writeHeader(200);
      w.write(body);
      co_return;
    };
    base::IoThreads io(1);
    base::HttpServer server(io, answer);
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    std::string home = tmp / "home";
    // A token alone is a login's whole answer; a pairing must also name the device.
    if (body != R"({"Token":"t"})") {
      auto login = runOrvik({"login", url, "bob", "pw"}, home);
      EXPECT_EQ(login.status.code, 1) << body;
      EXPECT_NE(login.err.find("中继的回答里没有可用的令牌，什么都没写"), std::string::npos) << login.err;
      EXPECT_FALSE(std::filesystem::exists(home + "/user.json")) << body;
    }
    auto pair = runOrvik({"pair", url, "CODE", "-name", "mac"}, home);
    EXPECT_EQ(pair.status.code, 1) << body;
    EXPECT_NE(pair.err.find("中继的回答里没有可用的令牌，什么都没写"), std::string::npos) << pair.err;
    EXPECT_FALSE(std::filesystem::exists(home + "/agent.json")) << body;
    server.stop();
    io.stop();
  }
}

TEST(Tools, RelayAddressAndRedirectRefused) {
  TempDir tmp;
  auto far = runOrvik({"login", "http://192.0.2.1:8787", "bob", "pw"}, tmp / "home");
  EXPECT_EQ(far.status.code, 1);
  EXPECT_NE(far.err.find("中继地址必须是 HTTPS 或本机回环地址"), std::string::npos) << far.err;

  base::Handler redirect = [](base::Request&, base::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.header().set("Location", "https://elsewhere.example/");
    w.writeHeader(302);
    co_return;
  };
  base::IoThreads io(1);
  base::HttpServer server(io, redirect);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  auto moved = runOrvik({"login", "http://127.0.0.1:" + std::to_string(server.port()), "bob", "pw"}, tmp / "home");
  EXPECT_EQ(moved.status.code, 1);
  EXPECT_NE(moved.err.find("中继返回重定向，请核对服务器地址"), std::string::npos) << moved.err;
  server.stop();
  io.stop();
}

}  // namespace
}  // namespace cmd
