#include "menubar/core/uuid.h"

#include <cctype>

#include "base/digest.h"

namespace kelvane {
namespace {

constexpr size_t kUUIDBytes = 16;
constexpr size_t kUUIDTextLength = 36;

bool dashAt(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string randomUUID() {
  std::string b = base::randomBytes(kUUIDBytes);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = base::hexEncode(b);
  std::string out;
  out.reserve(kUUIDTextLength);
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

std::optional<std::string> canonicalUUID(std::string_view text) {
  if (text.size() != kUUIDTextLength) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (dashAt(i)) {
      if (c != '-') return std::nullopt;
    } else if (!std::isxdigit(c)) {
      return std::nullopt;
    } else {
      out[i] = static_cast<char>(std::toupper(c));
    }
  }
  return out;
}

}  // namespace kelvane
