/*
 * Checks the account, pairing and device-group operations by calling them directly, without HTTP
 * routing. A test builds a relay on a fake clock, hands an operation's coroutine to run, and
 * compares the Answer and the relay's own tables with what is expected. Time limits are crossed by
 * advancing the clock. State lives in the relay object, so the steps within a test build on one
 * another: attempts add up, codes are spent and revisions rise.
 */
#include "relay/accounts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>

#include "base/json.h"
#include "base/scoped_env.h"
#include "base/utf8.h"
#include "base/testing.h"

namespace relay {
namespace {

using base::testing::ScopedEnv;

using base::testing::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = base::json;

// Runs one account operation to its answer. The context outlives every test: a pool thread
// may still be returning from its post to it.
Answer run(asio::awaitable<Answer> op) {
  static asio::io_context ioc;
  // run() leaves the context stopped once its work is done; without restart the next call would
  // return at once and the operation would not run.
  ioc.restart();
  Answer out;
  // Capturing out by reference is sound because ioc.run() returns only after the coroutine has
  // completed and this handler has run.
  auto keep = [&out](std::exception_ptr, Answer a) { out = std::move(a); };
  asio::co_spawn(ioc, std::move(op), keep);
  ioc.run();
  return out;
}

// Encodes the whole body, so comparisons also pin the order of the keys.
std::string text(const Answer& a) { return json::encode(a.body); }
std::string errorOf(const Answer& a) { return std::string(a.body.as_object().at("error").as_string()); }
std::string field(const Answer& a, const char* key) { return std::string(a.body.as_object().at(key).as_string()); }

class AccountsTest : public ::testing::Test {
 protected:
  // The tests that pass a TempDir path can open a second relay on the same files; the rest keep
  // the empty default.
  std::unique_ptr<Relay> fresh(const std::string& dir = "") {
    auto r = NewRelay(dir, clock, false);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  base::FakeClock clock;
};

TEST_F(AccountsTest, FirstSignupOnlyUnlessOpen) {
  auto r = fresh();
  Answer first = run(signup(*r, {"bob", "secret"}, "1.1.1.1"));
  ASSERT_EQ(first.status, 200) << text(first);
  EXPECT_EQ(field(first, "user"), "bob");
  // The answer carries the token itself, while the session table is keyed by its hash.
  EXPECT_TRUE(r->db.Sessions.contains(hashToken(field(first, "token"))));
  Answer second = run(signup(*r, {"amy", "secret"}, "1.1.1.1"));
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(errorOf(second), "这台中继不开放注册；请管理员用 `orvik user add` 建账户");

  // Opened after bob exists, so the refusals below come from the account rules and no longer from
  // the closed sign-up.
  r->OpenSignup = true;
  EXPECT_EQ(run(signup(*r, {"amy", "secret"}, "1.1.1.1")).status, 200);
  Answer taken = run(signup(*r, {"amy", "secret"}, "1.1.1.1"));
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(errorOf(taken), "用户已存在");
  // The password has the six characters required, so the dot in the name is what gets this
  // refused.
  Answer rule = run(signup(*r, {"a.b", "secret"}, "1.1.1.1"));
  EXPECT_EQ(rule.status, 400);
  EXPECT_EQ(errorOf(rule), "用户名只能是字母数字（1–32），密码至少 6 位");
}

TEST_F(AccountsTest, PublicAndRestrictedCloseTheFirstSignup) {
  // Either variable alone closes sign-up, even on a relay without an account, where it would
  // otherwise be open.
  for (const char* var : {"KELVANE_PUBLIC", "KELVANE_RESTRICTED"}) {
    ScopedEnv env(var, "1");
    auto r = fresh();
    EXPECT_EQ(run(signup(*r, {"bob", "secret"}, "c")).status, 403) << var;
  }
  ScopedEnv pub("KELVANE_PUBLIC", "1");
  auto r = fresh();
  // The explicit switch outranks KELVANE_PUBLIC.
  r->OpenSignup = true;
  EXPECT_EQ(run(signup(*r, {"bob", "secret"}, "c")).status, 200);
  // Set after the relay was built and still obeyed: the restriction is looked up at sign-up, and
  // it outranks OpenSignup.
  ScopedEnv restricted("KELVANE_RESTRICTED", "1");
  EXPECT_EQ(run(signup(*r, {"amy", "secret"}, "c")).status, 403);
}

TEST_F(AccountsTest, OpenSignupOnPersistentRelayNeedsLongPassword) {
  TempDir tmp;
  auto r = fresh(tmp.path());
  r->OpenSignup = true;
  // Nine bytes is one short of the minimum and 513 one over the maximum; ten is accepted. The
  // refusals leave the name bob free for the last try.
  Answer a = run(signup(*r, {"bob", "123456789"}, "c"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(errorOf(a), "密码须为 10 到 512 字节");
  EXPECT_EQ(run(signup(*r, {"bob", std::string(513, 'p')}, "c")).status, 400);
  EXPECT_EQ(run(signup(*r, {"bob", "1234567890"}, "c")).status, 200);

  // Without a directory the six-character rule applies, even with sign-up open.
  auto mem = fresh();
  mem->OpenSignup = true;
  EXPECT_EQ(run(signup(*mem, {"bob", "123456"}, "c")).status, 200);
}

TEST_F(AccountsTest, LoginRefusesAlikeAndLimitsAttempts) {
  auto r = fresh();
  ASSERT_TRUE(r->addAccount("bob", "secret", false));
  Answer unknown = run(login(*r, {"nobody", "secret"}, "c"));
  Answer wrong = run(login(*r, {"bob", "wrong!"}, "c"));
  EXPECT_EQ(unknown.status, 401);
  // Identical bodies keep a caller from learning which user names exist.
  EXPECT_EQ(text(unknown), text(wrong));
  EXPECT_EQ(errorOf(wrong), "用户名或密码不对");
  // User names are matched with regard to case.
  EXPECT_EQ(run(login(*r, {"Bob", "secret"}, "c")).status, 401);

  Answer ok = run(login(*r, {"bob", "secret"}, "c"));
  ASSERT_EQ(ok.status, 200);
  Answer ok2 = run(login(*r, {"bob", "secret"}, "c"));
  // A second login adds a session and leaves the first one valid.
  EXPECT_TRUE(r->db.Sessions.contains(hashToken(field(ok, "token"))));
  EXPECT_TRUE(r->db.Sessions.contains(hashToken(field(ok2, "token"))));
  // Client c has made five attempts so far: three refused and two successful. Successes count too,
  // so these five bring the total to ten.
  for (int i = 0; i < 5; ++i) run(login(*r, {"bob", "wrong!"}, "c"));
  // Ten attempts made: the eleventh is refused even with the right password.
  Answer limited = run(login(*r, {"bob", "secret"}, "c"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(errorOf(limited), "太频繁，稍后再试");
  // The count is kept per client, so another client can still log in to the same account.
  EXPECT_EQ(run(login(*r, {"bob", "secret"}, "other")).status, 200);
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(run(login(*r, {"bob", "secret"}, "c")).status, 200);
}

TEST_F(AccountsTest, AttemptClientBehindLoopbackProxy) {
  // Without KELVANE_PROXY the header is ignored, even from loopback.
  EXPECT_EQ(attemptClient("127.0.0.1", "10.0.0.9"), "127.0.0.1");
  ScopedEnv proxy("KELVANE_PROXY", "loopback");
  EXPECT_EQ(attemptClient("127.0.0.1", "10.0.0.9"), "10.0.0.9");
  // The address is rewritten in its shortest lower-case form, so different spellings of one
  // address share one count.
  EXPECT_EQ(attemptClient("127.0.0.1", "2001:DB8::0:1"), "2001:db8::1");
  // A header that is not an address, or is empty, falls back to the connection's host.
  EXPECT_EQ(attemptClient("127.0.0.1", "not an ip"), "127.0.0.1");
  EXPECT_EQ(attemptClient("127.0.0.1", ""), "127.0.0.1");
  // A peer other than the loopback proxy cannot choose its own client name.
  EXPECT_EQ(attemptClient("192.0.2.7", "10.0.0.9"), "192.0.2.7");
  // A dual-stack listener sees IPv4 peers, the proxy included, as IPv4-mapped addresses.
  EXPECT_EQ(attemptClient("::ffff:127.0.0.1", "10.0.0.9"), "10.0.0.9");
  // The mapped peer is reduced to plain IPv4 although its header is ignored.
  EXPECT_EQ(attemptClient("::ffff:192.0.2.7", "10.0.0.9"), "192.0.2.7");
  EXPECT_EQ(attemptClient("127.0.0.1", "::ffff:10.0.0.9"), "10.0.0.9");
  EXPECT_EQ(attemptClient("::1", "10.0.0.9"), "::1");
}

TEST_F(AccountsTest, PairingCodes) {
  auto r = fresh();
  std::string code = field(pair(*r, "bob"), "code");
  // This asks for a second code; the first is still accepted below, so a new code does not cancel
  // an earlier one.
  EXPECT_EQ(pair(*r, "bob").body.as_object().at("minutes").as_int64(), 10);

  // A code typed in lower case with blanks around it must still match.
  std::string lower = "  " + base::utf8::lower(code) + "\t";
  Answer ok = run(registerDevice(*r, {lower, "..My Mac"}, "c"));
  ASSERT_EQ(ok.status, 200) << text(ok);
  // The leading dots are dropped and the space becomes an underscore; the cleaned name is both
  // answered and stored.
  EXPECT_EQ(field(ok, "device"), "My_Mac");
  EXPECT_EQ(r->db.Devices.at(hashToken(field(ok, "token"))), (Device{"bob", "My_Mac"}));

  // A successful registration spends the code.
  Answer reused = run(registerDevice(*r, {code, "mac"}, "c"));
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(errorOf(reused), "配对码无效或已过期");

  std::string empty = field(pair(*r, "bob"), "code");
  // This device name is refused, yet the code is spent all the same, so another try needs a new
  // one.
  EXPECT_EQ(run(registerDevice(*r, {empty, "···"}, "c")).status, 403);
  EXPECT_FALSE(r->pairs.contains(empty));

  std::string late = field(pair(*r, "bob"), "code");
  // Ten minutes are 600 seconds, so this is one second past the code's life. The failed attempt
  // also removes the expired code.
  clock.advance(std::chrono::seconds(601));
  EXPECT_EQ(run(registerDevice(*r, {late, "mac"}, "c")).status, 403);
  EXPECT_FALSE(r->pairs.contains(late));
}

TEST_F(AccountsTest, LogoutEndsOnlyThatSession) {
  auto r = fresh();
  std::string a = r->NewSession("bob");
  std::string b = r->NewSession("bob");
  LinkHandle live, other;
  {
    // link is called with r->mu held; the block drops the lock before logout runs on this thread.
    std::lock_guard lk(r->mu);
    live = r->link(hashToken(a));
    other = r->link(hashToken(b));
  }
  EXPECT_EQ(text(run(logout(*r, hashToken(a)))), "{\"ok\":true}");
  // Logging out fires the cancel of links made under that session's hash; bob's other session
  // keeps its link.
  EXPECT_TRUE(live.cancel->fired());
  EXPECT_FALSE(other.cancel->fired());
  EXPECT_FALSE(r->db.Sessions.contains(hashToken(a)));
  EXPECT_TRUE(r->db.Sessions.contains(hashToken(b)));
  live.release();
  other.release();
}

TEST_F(AccountsTest, LogoutWithoutFileWriteLeavesMarker) {
  TempDir tmp;
  std::string token, saved;
  {
    auto r = fresh(tmp.path());
    token = r->NewSession("bob");
    // Taken before the logout, so putting it back later restores a file that knows nothing of it.
    saved = base::testing::readFile(tmp / "relay.json");
    fs::remove(tmp / "relay.json");
    // A non-empty directory in the file's place makes writing relay.json fail, which forces logout
    // to fall back on the marker.
    fs::create_directories(tmp / "relay.json/x");
    EXPECT_EQ(run(logout(*r, hashToken(token))).status, 200);
    EXPECT_FALSE(r->db.Sessions.contains(hashToken(token)));
  }
  fs::remove_all(tmp / "relay.json");
  // With the old file back, the marker is what tells the next relay that the session has ended.
  base::testing::writeFile(tmp / "relay.json", saved);
  auto r = fresh(tmp.path());
  EXPECT_FALSE(r->db.Sessions.contains(hashToken(token)));
  // Loading applies the marker and then removes it.
  EXPECT_FALSE(fs::exists(tmp / (".revoked-" + hashToken(token))));

  // Neither the file nor the marker: the session still ends in memory.
  std::string t2 = r->NewSession("bob");
  fs::remove(tmp / "relay.json");
  fs::create_directories(tmp / "relay.json/x");
  // A directory under the marker's name blocks the fallback as well.
  fs::create_directories(tmp / (".revoked-" + hashToken(t2)));
  Answer a = run(logout(*r, hashToken(t2)));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(errorOf(a), "当前连接已退出，注销记录未能写入磁盘");
  EXPECT_FALSE(r->db.Sessions.contains(hashToken(t2)));
}

TEST_F(AccountsTest, MeListsDevicesSortedWithPresence) {
  auto r = fresh();
  EXPECT_EQ(text(me(*r, "bob")), "{\"user\":\"bob\",\"devices\":[]}");
  // Created in the order mac, Air and listed as Air, mac; amy's device must not appear in bob's
  // list.
  r->NewDevice("bob", "mac");
  r->NewDevice("bob", "Air");
  r->NewDevice("amy", "pc");
  {
    std::lock_guard lk(r->mu);
    // touch, called under the lock, is what makes mac show as online; Air was not touched.
    r->touch("bob", "mac");
  }
  EXPECT_EQ(text(me(*r, "bob")),
            "{\"user\":\"bob\",\"devices\":[{\"name\":\"Air\",\"online\":false},{\"name\":\"mac\",\"online\":true}]}");
  EXPECT_EQ(text(health()), "{\"service\":\"Kelvane\",\"status\":\"ok\"}");
}

TEST_F(AccountsTest, DecodesBodiesWithoutCase) {
  auto v = json::parse(R"({"USER":"bob","pass":"pw","x":1})");
  auto c = decodeCredentials(*v);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->User, "bob");
  EXPECT_EQ(c->Pass, "pw");
  // A JSON null decodes without error, whereas an array or a value of the wrong type is refused.
  EXPECT_TRUE(decodeCredentials(*json::parse("null")).has_value());
  EXPECT_FALSE(decodeCredentials(*json::parse("[1]")).has_value());
  EXPECT_FALSE(decodeCredentials(*json::parse(R"({"user":5})")).has_value());
  auto g = decodeRegistration(*json::parse(R"({"code":"C","DEVICE":"d"})"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Code, "C");
  EXPECT_EQ(g->Device, "d");
}

class SpacesTest : public AccountsTest {
 protected:
  // amy's pc gives the tests a device that exists but is not bob's.
  void SetUp() override {
    r = fresh();
    r->NewDevice("bob", "mac");
    r->NewDevice("amy", "pc");
  }
  // Follows the POST route with bob as the user, but answers with the decoder's own error text, so
  // that text is checked too.
  Answer post(std::string_view body) {
    auto c = decodeSpaceChange(body);
    if (!c) return errorAnswer(400, c.error().text());
    return run(spaces(*r, "bob", *c));
  }
  std::unique_ptr<Relay> r;
};

TEST_F(SpacesTest, RevisionsAndGroups) {
  EXPECT_EQ(text(run(spaces(*r, "bob", std::nullopt))), "{\"revision\":0,\"groups\":{}}");
  // The blanks around the name and the repeated target are kept as sent.
  const char* add = R"({"revision":0,"name":" work ","targets":["mac/term","mac/term"]})";
  EXPECT_EQ(text(post(add)), "{\"revision\":1,\"groups\":{\" work \":[\"mac/term\",\"mac/term\"]}}");
  // The same body again still names revision 0 while the groups are at 1, so it is refused as
  // stale.
  Answer stale = post(add);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(errorOf(stale), "分组已变化，请刷新后重试");
  // Missing targets mean removal. Removing a group that does not exist changes no group but still
  // raises the revision from 1 to 2.
  EXPECT_EQ(text(post(R"({"Revision":1,"Name":"absent"})")), "{\"revision\":2,\"groups\":{\" work \":[\"mac/term\",\"mac/term\"]}}");
  EXPECT_EQ(text(post(R"({"revision":2,"name":" work ","targets":[]})")), "{\"revision\":3,\"groups\":{}}");
  EXPECT_EQ(text(run(spaces(*r, "bob", std::nullopt))), "{\"revision\":3,\"groups\":{}}");
  // Revisions are counted per user: bob's three changes leave amy at 0.
  EXPECT_EQ(text(run(spaces(*r, "amy", std::nullopt))), "{\"revision\":0,\"groups\":{}}");
}

TEST_F(SpacesTest, RefusedChangesLeaveEverything) {
  // A target must name one of bob's own devices and a known kind in exact case, and one bad target
  // refuses the whole change. The last body passes the 8192-byte limit through its padding alone.
  struct Case {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"revision":0,"name":"g","targets":["mac"]})", 400, "来源无效"},
      {R"({"revision":0,"name":"g","targets":["mac/Term"]})", 400, "来源无效"},
      {R"({"revision":0,"name":"g","targets":["pc/term"]})", 400, "来源无效"},
      {R"({"revision":0,"name":"g","targets":["mac/term","nope/files"]})", 400, "来源无效"},
      {R"({"revision":0,"name":"   ","targets":["mac/term"]})", 400, "分组内容无效"},
      {R"({"revision":0,"name":")" + std::string(129, 'n') + R"(","targets":["mac/term"]})", 400, "分组内容无效"},
      {R"({"revision":"0","name":"g"})", 400, "分组内容无效"},
      {R"({"revision":0,"name":"g","targets":"mac/term"})", 400, "分组内容无效"},
      {"{", 400, "分组内容无效"},
      {R"({"revision":0,"name":"g","pad":")" + std::string(8192, 'p') + R"("})", 400, "分组内容无效"},
  };
  // The cases share one relay and all send revision 0; had one been applied, the valid change at
  // the end would be stale and answer 409.
  for (const auto& c : cases) {
    Answer a = post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(errorOf(a), c.error) << c.body.substr(0, 80);
  }
  std::string many = R"({"revision":0,"name":"g","targets":[)";
  // 65 targets, one over the limit; the comma goes before each but the first.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"mac/term\"";
  EXPECT_EQ(errorOf(post(many + "]}")), "分组内容无效");
  EXPECT_EQ(text(run(spaces(*r, "bob", std::nullopt))), "{\"revision\":0,\"groups\":{}}");
  EXPECT_EQ(post(R"({"revision":0,"name":")" + std::string(128, 'n') + R"(","targets":["mac/files"]})").status, 200);
}

TEST_F(SpacesTest, AtMostSixtyFourGroups) {
  // Each accepted change raises the revision by one, so change i must name revision i, and the
  // loop ends at revision 64 with 64 groups.
  for (int i = 0; i < 64; ++i) {
    std::string body = R"({"revision":)" + std::to_string(i) + R"(,"name":"g)" + std::to_string(i) + R"(","targets":["mac/clash"]})";
    ASSERT_EQ(post(body).status, 200) << i;
  }
  // Changing an existing group is allowed at the limit; it moves the revision to 65, and the next
  // request would add a 65th group.
  EXPECT_EQ(post(R"({"revision":64,"name":"g3","targets":["mac/files"]})").status, 200);
  Answer full = post(R"({"revision":65,"name":"new","targets":["mac/files"]})");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(errorOf(full), "最多 64 个分组");
}

}  // namespace
}  // namespace relay
