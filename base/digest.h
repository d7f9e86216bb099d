#pragma once
// Digests, tokens and encodings (OpenSSL).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr size_t kTokenBytes = 24;
inline constexpr size_t kIdentityHexDigits = 24;

std::string sha256(std::string_view data);  // 32 raw bytes
std::string sha256Hex(std::string_view data);

// SHA-256 of data given in pieces (a large file read a piece at a time).
class Sha256 {
 public:
  void update(std::string_view data);
  std::string digest();  // 32 raw bytes; ends the hash
 private:
  uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char part_[64] = {};
  size_t have_ = 0;    // bytes in part_
  uint64_t total_ = 0;  // bytes given
};
std::string hexEncode(std::string_view bytes);  // lower case
Result<std::string> hexDecode(std::string_view hex);

// First 24 lower-case hex digits of the SHA-256 of the parts joined by single NUL bytes.
std::string identityDigest(std::initializer_list<std::string_view> parts);
std::string identityDigest(const std::vector<std::string>& parts);

std::string randomBytes(size_t n);
std::string randomHex(size_t nbytes);  // 2·nbytes hex digits
std::string randomToken();             // 24 random bytes, unpadded base64url

std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);
std::string base64URLEncode(std::string_view data, bool padded = false);
Result<std::string> base64URLDecode(std::string_view text);  // padding optional

std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations, size_t keyBytes);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace base
