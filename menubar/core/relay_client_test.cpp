#include "menubar/core/relay_client.h"

#include <gtest/gtest.h>

#include "base/e2e.h"
#include "base/http_client.h"
#include "base/testing.h"
#include "menubar/core/problem.h"
#include "menubar/core/relay_stub.h"
#include "menubar/core/testing.h"

namespace kelvane {
namespace {

using testing::errorOf;
using testing::RelayStub;

TEST(RelayAddress, ValidatesAndNormalises) {
  struct Case {
    std::string typed;
    std::string address;  // empty: refused
  } cases[] = {
      {" http://127.0.0.1:8787/kelvane/ ", "http://127.0.0.1:8787/kelvane"},
      {"https://h/kelvane//", "https://h/kelvane"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:8787", "http://[::1]:8787"},
      {"https://relay.example:444/x", "https://relay.example:444/x"},
      {"http://192.168.1.2:8787", ""},
      {"http://relay.example", ""},
      {"HTTPS://h", ""},
      {"ftp://h", ""},
      {"h/kelvane", ""},
      {"https://h/?a=1", ""},
      {"https://h/?", ""},
      {"https://h/#", ""},
      {"https://u@h", ""},
      {"https://u:p@h", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = Relay::make(c.typed);
    if (c.address.empty()) {
      EXPECT_EQ(errorOf(r), kBadAddressText) << c.typed;
    } else {
      ASSERT_TRUE(r) << c.typed << ": " << r.error().text();
      EXPECT_EQ(r->address(), c.address);
    }
  }
  auto d = Relay::make(Relay::defaultServer());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->address().starts_with("https://") && d->address().ends_with("/kelvane"));
}

TEST(RelayText, DeviceNamesAndEquality) {
  for (std::string n : std::vector<std::string>{"mac1", "工作机-Mac2", "a", "Ünïcode", std::string(24, 'x'), "٣٤"}) EXPECT_TRUE(validDeviceName(n)) << n;
  for (std::string n : std::vector<std::string>{"", "-mac", "mac book", "mac_1", "mac.1", std::string(25, 'x'), "\xff"}) EXPECT_FALSE(validDeviceName(n)) << n;
  EXPECT_TRUE(sameText("caf\xc3\xa9", "cafe\xcc\x81"));
  EXPECT_FALSE(sameText("Alice", "alice"));
}

// The answers a healthy relay never sends.
TEST(RelayClient, OddAnswers) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"redirect with HTML, not followed", RelayStub::reply(302, "<html>moved</html>", "Location: https://elsewhere/\r\n", "text/html"),
       "中继响应异常（HTTP 302），请核对地址"},
      {"redirect with the relay's error", RelayStub::reply(307, R"({"error":"搬家了"})", "Location: /elsewhere\r\n"), "搬家了"},
      {"300 without a target, HTML", RelayStub::reply(300, "<html>choose</html>", "", "text/html"),
       "中继响应异常（HTTP 300），请核对地址"},
      {"500 with {}", RelayStub::reply(500, "{}"), "请求失败（HTTP 500）"},
      {"500 with HTML", RelayStub::reply(500, "<html>oops</html>", "", "text/html"), "中继响应异常（HTTP 500），请核对地址"},
      {"500 with an error", RelayStub::reply(500, R"({"error":"坏了"})"), "坏了"},
      {"device without online", RelayStub::reply(200, R"({"user":"alice","devices":[{"name":"mac1"}]})"),
       "中继响应异常（HTTP 200），请核对地址"},
      {"no devices key", RelayStub::reply(200, R"({"user":"alice"})"), "无法读取设备状态"},
      {"devices of the wrong type", RelayStub::reply(200, R"({"devices":{}})"), "中继响应异常（HTTP 200），请核对地址"},
      {"401 with a token", RelayStub::reply(401, "<html/>", "", "text/html"), std::string(kExpiredLoginText)},
  };
  for (const auto& c : cases) {
    RelayStub stub({c.reply});
    auto relay = Relay::make(stub.address());
    ASSERT_TRUE(relay);
    EXPECT_EQ(errorOf(relay->devices("tok")), c.want) << c.name;
    EXPECT_EQ(stub.requests().size(), 1u) << c.name;  // a redirect is not followed
  }
}

TEST(RelayClient, RepliesReadByEachOperation) {
  {  // a login refused with the relay's text, not as an expired login
    RelayStub stub({RelayStub::reply(401, R"({"error":"用户名或密码不对"})"),
                    RelayStub::reply(200, R"({"token":"t","user":"Alice"})")});
    auto relay = *Relay::make(stub.address());
    EXPECT_EQ(errorOf(relay.authenticate("alice", "pw", false)), "用户名或密码不对");
    EXPECT_EQ(errorOf(relay.authenticate("alice", "pw", false)), "登录响应缺少凭据");
    auto req = stub.requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_TRUE(req[0].starts_with("POST /api/login HTTP/1.1"));
    EXPECT_TRUE(req[0].ends_with(R"({"user":"alice","pass":"pw"})"));
    EXPECT_EQ(req[0].find("Authorization"), std::string::npos);
  }
  {  // health: a reply without service is the Kelvane service; others are not healthy
    RelayStub stub({RelayStub::reply(200, R"({"status":"ok"})"), RelayStub::reply(200, R"({"status":"down"})"),
                    RelayStub::reply(503, "")});
    auto relay = *Relay::make(stub.address());
    auto h = relay.healthPing();
    EXPECT_TRUE(h.ok);
    EXPECT_EQ(h.service, "Kelvane");
    EXPECT_GE(h.rttMs, 1);
    EXPECT_EQ(relay.healthPing().error, "中继健康检查返回 HTTP 200");
    EXPECT_EQ(relay.healthPing().error, "中继健康检查返回 HTTP 503");
  }
  {  // tunnels: a link of the application's own address; a ticket missing a key breaks the list
    RelayStub stub({RelayStub::reply(200, R"({"ticket":"abcdefgh","url":"https://other/x"})"),
                    RelayStub::reply(429, R"({"error":"预览请求过于频繁，请稍后再试","code":"rate_limited"})"),
                    RelayStub::reply(200, R"({"tickets":[{"ticket":"abcdefgh","device":"m","port":3000,"host":"localhost","expiresAt":"x","idleSec":1}]})"),
                    RelayStub::reply(404, "nope", "", "text/plain"), RelayStub::reply(500, "{}")});
    auto relay = *Relay::make(stub.address());
    auto m = relay.mintTunnel("m", 1024, "", "tok");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->link, stub.address() + "/t/abcdefgh/");
    EXPECT_EQ(errorOf(relay.mintTunnel("m", 65535, "/a", "tok")), "预览请求过于频繁，请稍后再试");
    EXPECT_EQ(errorOf(relay.listTunnels("tok")), "无法读取隧道列表（HTTP 200）");
    EXPECT_EQ(errorOf(relay.closeTunnel("abcdefgh", "tok")), "<ok>");
    EXPECT_EQ(errorOf(relay.closeTunnel("abcdefgh", "tok")), "关闭隧道失败（HTTP 500）");
    auto req = stub.requests();
    ASSERT_EQ(req.size(), 5u);
    EXPECT_TRUE(req[0].ends_with(R"({"device":"m","port":1024,"host":"localhost","path":"/","scheme":"http"})"));
    EXPECT_TRUE(req[4].starts_with("DELETE /api/tunnel/tickets/abcdefgh "));
  }
  {  // clearing: every source at once; a 200 without "applied" is not done
    RelayStub stub({RelayStub::reply(200, R"({"ok":1})")});
    auto relay = *Relay::make(stub.address());
    EXPECT_EQ(errorOf(relay.clearSharedSources({stub.address(), "dt", "m"})), "无法清除上次共享的内容");
    auto req = stub.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_TRUE(req[0].ends_with("@=files\n@=codex\n@=claude\n@=grok\n@=grokweb\n@=term\n@=antigravity\n@=workbuddy\n"
                                 "@=dot\n@=feishu\n@=wechat\n@=slack\n@=boss\n@=browser\n@=ccswitch\n@=clash\n"));
    EXPECT_NE(req[0].find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  }
}

// Refusals made before anything is sent (the stub has no answer to give).
TEST(RelayClient, RefusedBeforeSending) {
  RelayStub stub({});
  auto relay = *Relay::make(stub.address());
  auto localhost = *Relay::make("http://localhost:" + stub.address().substr(stub.address().rfind(':') + 1));
  EXPECT_TRUE(isExpiredLogin(localhost.validate({stub.address(), "alice", "tok"}).error()));
  EXPECT_TRUE(isExpiredLogin(relay.validate({stub.address(), "alice", ""}).error()));
  EXPECT_EQ(errorOf(relay.listTunnels("")), "<ok>");
  EXPECT_EQ(errorOf(relay.closeTunnel("abcdefg", "tok")), "无效的隧道标识");
  EXPECT_EQ(errorOf(relay.closeTunnel("abcdefgh", "")), "无效的隧道标识");
  EXPECT_EQ(errorOf(relay.mintTunnel("m", 1023, "/", "tok")), "端口须在 1024 到 65535 之间");
  EXPECT_EQ(errorOf(relay.mintTunnel("m", 65536, "/", "tok")), "端口须在 1024 到 65535 之间");
  EXPECT_EQ(errorOf(relay.mintTunnel("m", 3000, "/", "")), kExpiredLoginText);
  EXPECT_EQ(errorOf(relay.pair("-mac", "tok")), kDeviceNameRuleText);
  EXPECT_EQ(errorOf(relay.pair(std::string(25, 'm'), "tok")), kDeviceNameRuleText);
  EXPECT_EQ(errorOf(relay.clearSharedSources({stub.address() + "/", "dt", "m"})), "配对地址不匹配");
  EXPECT_TRUE(stub.requests().empty());
}

TEST(RelayClient, UnreachableRelayIsATransportError) {
  auto port = base::e2e::freePort();
  auto relay = *Relay::make("http://127.0.0.1:" + std::to_string(port));
  auto r = relay.validate({relay.address(), "alice", "tok"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(isExpiredLogin(r.error()));
  auto h = relay.healthPing();
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.rttMs, 0);
  EXPECT_TRUE(h.error && !h.error->empty());
}

#ifdef ORVIK_BIN
// Against the real relay with open sign-up.
class RealRelay : public ::testing::Test {
 protected:
  base::testing::TempDir tmp;
  std::unique_ptr<base::e2e::RelayProcess> relay;
  std::optional<Relay> client;
  void SetUp() override {
    relay = std::make_unique<base::e2e::RelayProcess>(tmp.path(), tmp / "data", std::vector<std::string>{},
                                                      std::vector<std::string>{"-signup"});
    ASSERT_TRUE(relay->ready());
    client = *Relay::make("http://127.0.0.1:" + std::to_string(relay->port()) + "/");
  }
};

TEST_F(RealRelay, AccountDevicesPairingAndLogout) {
  const Relay& r = *client;
  EXPECT_EQ(errorOf(r.authenticate("alice", "short", true)), "密码须为 10 到 512 字节");
  auto token = r.authenticate("alice", "correct horse", true);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(errorOf(r.authenticate("alice", "wrong password", false)), "用户名或密码不对");
  auto login = r.authenticate("alice", "correct horse", false);
  ASSERT_TRUE(login);
  EXPECT_EQ(errorOf(r.validate({r.address(), "alice", *login})), "<ok>");
  EXPECT_TRUE(isExpiredLogin(r.validate({r.address(), "bob", *login}).error()));

  auto none = r.devices(*login);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto p = r.pair("mac1", *login);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Relay, r.address());
  EXPECT_EQ(p->Device, "mac1");
  EXPECT_FALSE(p->Token.empty());
  EXPECT_EQ(r.devices(*login).value(), (std::vector<Device>{{"mac1", false}}));
  EXPECT_EQ(errorOf(r.pair("mac1", *login)), kSameNameDeviceText);

  // A device call marks the Mac online.
  EXPECT_EQ(errorOf(r.clearSharedSources(*p)), "<ok>");
  EXPECT_EQ(r.devices(*login).value(), (std::vector<Device>{{"mac1", true}}));

  // Pairing again under the name retires the old credential.
  auto again = r.pair("mac1", *login, true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->Token, p->Token);
  EXPECT_TRUE(isInvalidPairing(r.clearSharedSources(*p).error()));
  EXPECT_EQ(errorOf(r.clearSharedSources(*again)), "<ok>");
  EXPECT_EQ(r.devices(*login)->size(), 1u);

  auto tunnels = r.listTunnels(*login);
  ASSERT_TRUE(tunnels) << tunnels.error().text();
  EXPECT_TRUE(tunnels->empty());
  EXPECT_EQ(errorOf(r.closeTunnel("abcdefgh12", *login)), "<ok>");

  auto h = r.healthPing();
  EXPECT_TRUE(h.ok) << h.error.value_or("");
  EXPECT_EQ(h.service, "Kelvane");

  EXPECT_EQ(errorOf(r.logout(*login)), "<ok>");
  EXPECT_TRUE(isExpiredLogin(r.devices(*login).error()));
  EXPECT_TRUE(isExpiredLogin(r.validate({r.address(), "alice", *login}).error()));
  EXPECT_TRUE(isExpiredLogin(r.pair("mac2", *login).error()));
  EXPECT_TRUE(isExpiredLogin(r.listTunnels(*login).error()));
}
#endif

}  // namespace
}  // namespace kelvane
