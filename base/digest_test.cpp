#include <gtest/gtest.h>

#include "base/digest.h"

#include <openssl/evp.h>

#include "base/sha256_block.h"

namespace base {
namespace {

TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // parts joined by one NUL byte
  EXPECT_EQ(identityDigest({"a", "b"}),
            sha256Hex(std::string("a\0b", 3)).substr(0, 24));
  EXPECT_EQ(identityDigest(std::vector<std::string>{"a", "b"}),
            identityDigest({"a", "b"}));
  EXPECT_NE(identityDigest({"ab", ""}), identityDigest({"a", "b"}));
  EXPECT_EQ(identityDigest({"x"}).size(), 24u);
  // RFC 7914 test vector for PBKDF2-HMAC-SHA256
  EXPECT_EQ(hexEncode(pbkdf2SHA256("passwd", "salt", 1, 16)),
            "55ac046e56e3089fec1691c22544b605");
}

// The digest on the block function against OpenSSL's at every padding edge
// (55, 56, 63, 64 bytes and their next block), on both block paths, whole and in
// pieces.
TEST(Digest, Sha256MatchesOpenSSL) {
  for (bool hw : {true, false}) {
    bool was = sha256Hardware();
    sha256UseHardware(hw);
    for (size_t n = 0; n <= 200; ++n) {
      std::string data(n, '\0');
      for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>(i * 31 + 7);
      unsigned char md[32];
      EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha256(), nullptr);
      std::string want(reinterpret_cast<char *>(md), 32);
      EXPECT_EQ(sha256(data), want) << n << (hw ? " hardware" : " portable");
      // Given in pieces around the block size.
      for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{70}}) {
        Sha256 h;
        for (size_t at = 0; at < n; at += piece)
          h.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(h.digest(), want) << n << " in pieces of " << piece;
      }
    }
    sha256UseHardware(was);
  }
}

// Our PBKDF2 against OpenSSL's generic one: short, block-sized and long
// passwords (a key over 64 bytes is hashed first), several output blocks and a
// cut last block.
TEST(Digest, Pbkdf2MatchesOpenSSL) {
  struct Case {
    std::string password, salt;
    int iterations;
    size_t keyBytes;
  };
  Case cases[] = {{"", "", 1, 32},
                  {"p", "0123456789abcdef0123456789abcdef", 2, 32},
                  {std::string(64, 'k'), "s", 3, 32},
                  {std::string(65, 'k'), "salt", 1000, 40},
                  {std::string(200, 'x'), std::string(100, 's'), 7, 64},
                  {"pass\0word", "sa\0lt", 4096, 16}};
  bool hardware = sha256Hardware();
  for (bool on : {true, false}) {
    sha256UseHardware(on); // the CPU's SHA instructions where it has them, then
                           // the portable block
    SCOPED_TRACE(sha256Hardware() ? "hardware" : "portable");
    for (const auto &c : cases) {
      std::string want(c.keyBytes, '\0');
      PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                        reinterpret_cast<const unsigned char *>(c.salt.data()),
                        static_cast<int>(c.salt.size()), c.iterations,
                        EVP_sha256(), static_cast<int>(c.keyBytes),
                        reinterpret_cast<unsigned char *>(want.data()));
      EXPECT_EQ(
          hexEncode(pbkdf2SHA256(c.password, c.salt, c.iterations, c.keyBytes)),
          hexEncode(want))
          << c.password.size() << "/" << c.iterations;
    }
    // RFC 7914, 80,000 iterations and two output blocks
    EXPECT_EQ(
        hexEncode(pbkdf2SHA256("Password", "NaCl", 80000, 64)),
        "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
        "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  }
  sha256UseHardware(hardware);
}

TEST(Digest, TokensAndBase64) {
  std::string t = randomToken();
  EXPECT_EQ(t.size(), 32u); // 24 bytes, unpadded
  EXPECT_EQ(t.find_first_of("+/="), std::string::npos);
  EXPECT_NE(randomToken(), t);
  EXPECT_EQ(randomHex(24).size(), 48u);
  struct Case {
    std::string raw, std, url;
  };
  Case cases[] = {{"", "", ""},
                  {"f", "Zg==", "Zg"},
                  {"fo", "Zm8=", "Zm8"},
                  {"foo", "Zm9v", "Zm9v"},
                  {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto &c : cases) {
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

} // namespace
} // namespace base
