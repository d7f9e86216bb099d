#include <gtest/gtest.h>

#include "base/digest.h"

namespace base {
namespace {

TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // parts joined by one NUL byte
  EXPECT_EQ(identityDigest({"a", "b"}), sha256Hex(std::string("a\0b", 3)).substr(0, 24));
  EXPECT_EQ(identityDigest(std::vector<std::string>{"a", "b"}), identityDigest({"a", "b"}));
  EXPECT_NE(identityDigest({"ab", ""}), identityDigest({"a", "b"}));
  EXPECT_EQ(identityDigest({"x"}).size(), 24u);
  // RFC 7914 test vector for PBKDF2-HMAC-SHA256
  EXPECT_EQ(hexEncode(pbkdf2SHA256("passwd", "salt", 1, 16)), "55ac046e56e3089fec1691c22544b605");
}

TEST(Digest, TokensAndBase64) {
  std::string t = randomToken();
  EXPECT_EQ(t.size(), 32u);  // 24 bytes, unpadded
  EXPECT_EQ(t.find_first_of("+/="), std::string::npos);
  EXPECT_NE(randomToken(), t);
  EXPECT_EQ(randomHex(24).size(), 48u);
  struct Case {
    std::string raw, std, url;
  };
  Case cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
                  {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.std);
    EXPECT_EQ(base64URLEncode(c.raw), c.url);
    EXPECT_EQ(*base64Decode(c.std), c.raw);
    EXPECT_EQ(*base64URLDecode(c.url), c.raw);
  }
  EXPECT_FALSE(base64Decode("Zg="));
  EXPECT_FALSE(base64Decode("Z!=="));
  EXPECT_FALSE(base64URLDecode("Z"));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_EQ(*hexDecode("0aFf"), "\x0a\xff");
}

TEST(Digest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace base
