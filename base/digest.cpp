/*
 * Turns bytes into SHA-256 digests, hex and base64 text, random tokens and PBKDF2 keys. Hashing
 * rests on one block function over sixteen big-endian words: the incremental hash feeds it whole
 * blocks, holds back the remainder and pads it at the end. Key derivation runs the same function
 * from precomputed key states, after OpenSSL has made the first round of each output block.
 * Decoders report bad input through Result, while a failing random source ends the process.
 */
#include "base/digest.h"

#include "base/sha256_block.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

constexpr char kStd[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes form a 24-bit number cut into four 6-bit indexes; one or two left over give two or
// three characters, their unused low bits zero. "f" (0x66) gives indexes 25 and 32, so "Zg", then
// "==" if padded.
std::string b64(std::string_view in, const char *alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alpha[(n >> 18) & 63];
    out += alpha[(n >> 12) & 63];
    out += alpha[(n >> 6) & 63];
    out += alpha[n & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += alpha[(n >> 18) & 63];
    out += alpha[(n >> 12) & 63];
    if (pad)
      out += "==";
  } else if (rest == 2) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += alpha[(n >> 18) & 63];
    out += alpha[(n >> 12) & 63];
    out += alpha[(n >> 6) & 63];
    if (pad)
      out += '=';
  }
  return out;
}

// Strict decoding: padding required when needPad, optional otherwise; no stray
// characters.
Result<std::string> unb64(std::string_view in, const char *alpha,
                          bool needPad) {
  // Bytes outside the alphabet stay -1. That includes '=', so a pad in the middle, or a third one
  // at the end, fails in the decoding loop.
  int8_t rev[256];
  for (auto &r : rev)
    r = -1;
  for (int k = 0; k < 64; ++k)
    rev[static_cast<unsigned char>(alpha[k])] = static_cast<int8_t>(k);
  size_t end = in.size();
  size_t pads = 0;
  while (end > 0 && in[end - 1] == '=' && pads < 2) {
    --end;
    ++pads;
  }
  if (needPad && in.size() % 4 != 0)
    return fail("illegal base64 data: bad length");
  // Padding may be left out but not half given: "Zg" and "Zg==" pass, "Zg=" does not.
  if (!needPad && pads > 0 && in.size() % 4 != 0)
    return fail("illegal base64 data: bad padding");
  // A lone last character carries 6 bits, too few for a byte.
  if (end % 4 == 1)
    return fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int8_t v = rev[static_cast<unsigned char>(in[i])];
    if (v < 0)
      return fail("illegal base64 data at input byte " + std::to_string(i));
    // Bits already written out shift off the top of the unsigned value; at most 12 are pending
    // here.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Unused bits must be zero, so two spellings cannot decode to the same bytes: "Zg" leaves 0000,
  // while "Zh" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail("illegal base64 data: trailing bits");
  return out;
}

} // namespace

namespace {

void sha256Words(const unsigned char *p, uint32_t w[16]) {
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
           uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
}

} // namespace

namespace {

std::string digestBytes(const uint32_t h[8]) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b)
      out[4 * i + b] = static_cast<char>(h[i] >> (24 - 8 * b));
  return out;
}

// The padding and length after the last whole block: rem bytes of tail are data.
void finishBlocks(uint32_t h[8], const unsigned char *rest, size_t rem,
                  uint64_t total) {
  uint32_t w[16];
  unsigned char tail[128] = {};
  if (rem)
    std::memcpy(tail, rest, rem);
  tail[rem] = 0x80;
  // The data, the 0x80 mark and the 8 length bytes must fit: 55 data bytes fill one block exactly,
  // 56 need a second. rem must be below 64.
  size_t tailLen = rem + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i)
    tail[tailLen - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (size_t k = 0; k < tailLen; k += 64) {
    sha256Words(tail + k, w);
    sha256Compress(h, w);
  }
}

} // namespace

// On the block function: the identities of a scan hash hundreds of short texts,
// where a library call's set-up costs more than the hashing.
std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.digest();
}

// Tops up a held partial block, compresses whole blocks straight from the input, then holds the
// rest. Between calls have_ stays below 64, which finishBlocks needs. With 60 bytes held and 70
// given, 4 complete the block, 64 go straight through and 2 are held.
void Sha256::update(std::string_view data) {
  const auto *p = reinterpret_cast<const unsigned char *>(data.data());
  size_t n = data.size();
  total_ += n;
  uint32_t w[16];
  if (have_) {
    size_t take = std::min(n, 64 - have_);
    std::memcpy(part_ + have_, p, take);
    have_ += take;
    p += take;
    n -= take;
    // The input is used up; going on would set have_ to 0 and lose the held bytes.
    if (have_ < 64)
      return;
    sha256Words(part_, w);
    sha256Compress(h_, w);
    have_ = 0;
  }
  for (; n >= 64; p += 64, n -= 64) {
    sha256Words(p, w);
    sha256Compress(h_, w);
  }
  std::memcpy(part_, p, n);
  have_ = n;
}

// Pads into h_ itself, not a copy, so a second call would hash on from the finished state.
std::string Sha256::digest() {
  finishBlocks(h_, part_, have_, total_);
  return digestBytes(h_);
}

std::string hexEncode(std::string_view bytes) {
  static const char *h = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  // An even length also keeps hex[i + 1] in range below.
  if (hex.size() % 2)
    return fail("encoding/hex: odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0)
      return fail("encoding/hex: invalid byte");
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string identityDigest(std::initializer_list<std::string_view> parts) {
  std::string joined;
  // A flag rather than a test for empty joined text, so an empty first part still gets its
  // separator: {"", "a"} joins to a NUL and "a".
  bool first = true;
  for (auto p : parts) {
    if (!first)
      joined += '\0';
    first = false;
    joined += p;
  }
  return sha256Hex(joined).substr(0, kIdentityHexDigits);
}

// Must join exactly as the overload above, or the same parts would get two identities.
std::string identityDigest(const std::vector<std::string> &parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i)
      joined += '\0';
    joined += parts[i];
  }
  return sha256Hex(joined).substr(0, kIdentityHexDigits);
}

// On failure the zero-filled buffer never reaches a caller, so callers have no error to check.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()),
                      static_cast<int>(n)) != 1) {
    std::fputs("orvik: the random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string randomHex(size_t nbytes) { return hexEncode(randomBytes(nbytes)); }
// 24 bytes are eight groups of three, giving 32 characters with no partial group.
std::string randomToken() { return base64URLEncode(randomBytes(kTokenBytes)); }

std::string base64Encode(std::string_view data) {
  return b64(data, kStd, true);
}
Result<std::string> base64Decode(std::string_view text) {
  return unb64(text, kStd, true);
}
std::string base64URLEncode(std::string_view data, bool padded) {
  return b64(data, kURL, padded);
}
Result<std::string> base64URLDecode(std::string_view text) {
  return unb64(text, kURL, false);
}

// HMAC-SHA-256 with the key's inner and outer states computed once; each
// iteration is then two compressions of one padded block held as words, with no
// byte conversions in between.
namespace {

// The hash states after the key block alone. They are enough to compute HMACs under the key, so
// they are as secret as the key itself.
struct HmacState {
  uint32_t inner[8], outer[8];
};

void loadWords(const unsigned char *p, uint32_t *w, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
           (uint32_t{p[4 * i + 2]} << 8) | p[4 * i + 3];
  }
}

// A key over 64 bytes is replaced by its 32-byte digest; a shorter one is filled up with zeros.
// XORed with HMAC's inner and outer pad bytes it makes exactly one block, so both compressions are
// independent of the message and can be reused.
HmacState hmacState(std::string_view key) {
  unsigned char k[SHA256_CBLOCK] = {};
  if (key.size() > SHA256_CBLOCK) {
    SHA256(reinterpret_cast<const unsigned char *>(key.data()), key.size(), k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                 0xa54ff53a, 0x510e527f, 0x9b05688c,
                                 0x1f83d9ab, 0x5be0cd19};
  HmacState st;
  uint32_t w[16];
  unsigned char pad[SHA256_CBLOCK];
  for (size_t i = 0; i < SHA256_CBLOCK; ++i)
    pad[i] = k[i] ^ 0x36;
  loadWords(pad, w, 16);
  std::memcpy(st.inner, kInit, sizeof kInit);
  sha256Compress(st.inner, w);
  for (size_t i = 0; i < SHA256_CBLOCK; ++i)
    pad[i] = k[i] ^ 0x5c;
  loadWords(pad, w, 16);
  std::memcpy(st.outer, kInit, sizeof kInit);
  sha256Compress(st.outer, w);
  // A plain memset of buffers about to go out of scope could be optimised away.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(w, sizeof w);
  return st;
}

// The HMAC of a 32-byte message given as words: the message block after the key
// block holds the 8 words, the 0x80 end mark and the bit length of 64 + 32
// bytes.
void hmac32(const HmacState &st, uint32_t u[8]) {
  // The last eight words serve both passes, because the message and the inner digest are both 32
  // bytes behind a 64-byte key block: (64 + 32) * 8 = 768.
  uint32_t block[16] = {0,           0, 0, 0, 0, 0, 0, 0,
                        0x80000000u, 0, 0, 0, 0, 0, 0, 768};
  // u is both message and result, so it must be copied into the block before the state overwrites
  // it.
  std::memcpy(block, u, 32);
  std::memcpy(u, st.inner, 32);
  sha256Compress(u, block);
  std::memcpy(block, u, 32);
  std::memcpy(u, st.outer, 32);
  sha256Compress(u, block);
}

} // namespace

// Each 32-byte output block is the XOR of a chain of HMACs, each taken over the one before. For 40
// key bytes two blocks are made and the second is cut to 8 bytes; zero key bytes give an empty
// string.
std::string pbkdf2SHA256(std::string_view password, std::string_view salt,
                         int iterations, size_t keyBytes) {
  HmacState st = hmacState(password);
  // HMAC(password, salt || index) computed the ordinary way as the first round
  // of each block.
  std::string out;
  out.reserve(keyBytes + 32);
  std::string first(salt);
  first.append(4, '\0');
  // PBKDF2 numbers its blocks from 1, as four big-endian bytes after the salt.
  for (uint32_t index = 1; out.size() < keyBytes; ++index) {
    for (int k = 0; k < 4; ++k)
      first[salt.size() + k] = static_cast<char>(index >> (24 - 8 * k));
    unsigned char mac[32];
    unsigned int macLen = 0;
    // This message is as long as the salt plus 4, so hmac32, fixed at 32 bytes, cannot take it.
    HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char *>(first.data()), first.size(),
         mac, &macLen);
    uint32_t u[8], t[8];
    loadWords(mac, u, 8);
    std::memcpy(t, u, sizeof t);
    // Starts at 1 because the round above already counts: with one iteration t is just that first
    // HMAC.
    for (int i = 1; i < iterations; ++i) {
      hmac32(st, u);
      for (int j = 0; j < 8; ++j)
        t[j] ^= u[j];
    }
    for (uint32_t word : t) {
      for (int k = 0; k < 4; ++k)
        out += static_cast<char>(word >> (24 - 8 * k));
    }
  }
  out.resize(keyBytes);
  OPENSSL_cleanse(&st, sizeof st);
  return out;
}

// Unequal lengths return at once; for equal lengths the time does not tell where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace base
