/*
 * Pins the stored form of the relay's DB and the rules for tokens, hashes and user names. The DB
 * tests compare encoded text byte for byte, decode it back, then feed decodeDB partial, odd and
 * broken input to tell ok, incomplete and error apart. The token tests mix exact digests with
 * checks of form, as newToken gives a different value on each call.
 */
#include "relay/state.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(RelayFile, EncodesCompactSortedAndEscaped) {
  DB db;
  // An empty DB still writes four empty maps and a final line feed, but no "spaces" key; that key
  // appears once Spaces has an entry.
  EXPECT_EQ(encodeDB(db), "{\"users\":{},\"sessions\":{},\"devices\":{},\"views\":{}}\n");

  // The users go in out of order, so the expected text shows that the output is sorted by key.
  db.Users["zed"] = User{"s2", "h2"};
  db.Users["bob"] = User{"s", "h"};
  db.Sessions["ab"] = "bob";
  db.Devices["cd"] = Device{"bob", "mac"};
  db.Views["bob"]["v"] = "<a&b>\u2028";
  db.Spaces["bob"] = tarnSpaces{2, {{"g", {"mac/term", "mac/term"}}}};
  EXPECT_EQ(encodeDB(db),
            "{\"spaces\":{\"bob\":{\"revision\":2,\"groups\":{\"g\":[\"mac/term\",\"mac/term\"]}}},"
            "\"users\":{\"bob\":{\"Salt\":\"s\",\"Hash\":\"h\"},\"zed\":{\"Salt\":\"s2\",\"Hash\":\"h2\"}},"
            "\"sessions\":{\"ab\":\"bob\"},\"devices\":{\"cd\":{\"User\":\"bob\",\"Name\":\"mac\"}},"
            "\"views\":{\"bob\":{\"v\":\"\\u003ca\\u0026b\\u003e\\u2028\"}}}\n");

  DB back;
  auto st = decodeDB(encodeDB(db), back);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, DecodeStatus::ok);
  EXPECT_EQ(back, db);
}

TEST(RelayFile, DecodesKeysWithoutCaseAndMerges) {
  DB db;
  // Keys match in either letter case at both levels, and the unknown "extra" and "other" are
  // skipped. Absent maps stay empty without making the result incomplete.
  auto st = decodeDB(R"({"USERS":{"a":{"salt":"x","HASH":"y","extra":1}},"Devices":{"h":{"user":"a","NAME":"m"}},"other":[1]})", db);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(*st, DecodeStatus::ok);
  EXPECT_EQ(db.Users.at("a"), (User{"x", "y"}));
  EXPECT_EQ(db.Devices.at("h"), (Device{"a", "m"}));
  EXPECT_TRUE(db.Sessions.empty());
  EXPECT_TRUE(db.Views.empty());
}

// A null map or a null user gives incomplete, but a null "spaces" is ok, and a later "Users"
// object makes up for an earlier null.
TEST(RelayFile, DecodeOutcomes) {
  struct Case {
    const char* text;
    bool error;
    DecodeStatus status;
  } cases[] = {
      {"{}", false, DecodeStatus::ok},
      {"{}\ntrailing", false, DecodeStatus::ok},
      {R"({"users":null})", false, DecodeStatus::incomplete},
      {R"({"sessions":null})", false, DecodeStatus::incomplete},
      {R"({"devices":null})", false, DecodeStatus::incomplete},
      {R"({"views":null})", false, DecodeStatus::incomplete},
      {R"({"users":null,"Users":{}})", false, DecodeStatus::ok},
      {R"({"users":{"a":null}})", false, DecodeStatus::incomplete},
      {R"({"spaces":null})", false, DecodeStatus::ok},
      {"", true, {}},
      {"{", true, {}},
      {"[]", true, {}},
      {R"({"users":5})", true, {}},
      {R"({"users":{"a":{"Salt":1}}})", true, {}},
      {R"({"spaces":{"a":{"revision":"x"}}})", true, {}},
  };
  for (const auto& c : cases) {
    DB db;
    auto st = decodeDB(c.text, db);
    EXPECT_EQ(!st.has_value(), c.error) << c.text;
    if (st && !c.error) {
      EXPECT_EQ(*st, c.status) << c.text;
    }
  }
}

TEST(Tokens, FormAndHashes) {
  std::string t = newToken();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(newToken(), t);
  // Fixed digests catch a change of algorithm, which comparing two calls with each other would
  // miss.
  EXPECT_EQ(hashToken("tok"), "1a7674eb4ee78df7e1ac439a93c3fa8e3c945784d4dec9fd8e3011738b2f1d62");
  EXPECT_EQ(hashToken(t), hashToken(t));
  EXPECT_EQ(hashPass("secret-pass", "0123456789abcdefghijABCDEFGHIJ-_"),
            "4cfe6eaba01d93ed7926c9c805cdbef1fc5fe74ed5da1ac6d164904978c13d82");
}

TEST(Tokens, UserNameRule) {
  EXPECT_TRUE(validUserName("a"));
  EXPECT_TRUE(validUserName("Bob_the-2"));
  EXPECT_TRUE(validUserName(std::string(32, 'x')));
  for (std::string bad : {std::string(), std::string(33, 'x'), std::string("a.b"), std::string("a b"), std::string("é")})
    EXPECT_FALSE(validUserName(bad)) << bad;
}

}  // namespace
}  // namespace relay
