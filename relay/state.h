#pragma once
// The relay's persisted record (relay.json), tokens and password hashes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace relay {

inline constexpr int kPassIterations = 200000;
inline constexpr size_t kPassKeyBytes = 32;
inline constexpr size_t kRelayFileMaxBytes = size_t{256} << 20;

inline constexpr std::string_view kRelayFile = "relay.json";
inline constexpr std::string_view kRevokedPrefix = ".revoked-";
inline constexpr std::string_view kTempPrefix = ".relay-";
// Held (flock) by the one process that owns the data folder.
inline constexpr std::string_view kLockFile = ".relay.lock";

struct User {
  std::string Salt;
  std::string Hash;
  friend bool operator==(const User&, const User&) = default;
};

// A paired device: the identity handed to device handlers.
struct Device {
  std::string User;
  std::string Name;
  friend bool operator==(const Device&, const Device&) = default;
};

// One user's device groups.
struct tarnSpaces {
  int64_t Revision = 0;
  std::map<std::string, std::vector<std::string>> Groups;
  friend bool operator==(const tarnSpaces&, const tarnSpaces&) = default;
};

// The whole content of relay.json.
struct DB {
  std::map<std::string, tarnSpaces> Spaces;  // left out of the file when empty
  std::map<std::string, User> Users;
  std::map<std::string, std::string> Sessions;  // session token hash → user
  std::map<std::string, Device> Devices;        // device token hash → device
  std::map<std::string, std::map<std::string, std::string>> Views;
  friend bool operator==(const DB&, const DB&) = default;
};

// The file text: compact JSON on one line, then a line feed.
std::string encodeDB(const DB& db);

enum class DecodeStatus { ok, incomplete };
// Merges the file's entries into db (keys of records matched without regard to case,
// unknown keys ignored). A map given as null leaves the record incomplete.
base::Result<DecodeStatus> decodeDB(std::string_view text, DB& db);

// 24 random bytes, unpadded base64url (32 characters).
std::string newToken();
// SHA-256 of the token in lower-case hex.
std::string hashToken(std::string_view token);
// PBKDF2-HMAC-SHA256 of the password with the salt text, as 64 lower-case hex digits.
std::string hashPass(std::string_view password, std::string_view salt);

// The one error every failed commit returns, recognised by equality.
const base::Error& saveError();
inline bool isSaveError(const base::Error& e) { return e == saveError(); }

// Texts of this system.
inline constexpr std::string_view kSaveErrorText = "中继无法保存变更，请检查数据目录和磁盘空间";
inline constexpr std::string_view kIncompleteText = "中继数据不完整";
inline constexpr std::string_view kBadMarkerText = "注销记录损坏，请检查中继数据目录";
inline constexpr std::string_view kAccountRuleText = "用户名只能是字母数字（1–32），密码至少 6 位";
inline constexpr std::string_view kUserExistsText = "用户已存在";

// The account name rule ^[A-Za-z0-9_\-]{1,32}$.
bool validUserName(std::string_view name);

}  // namespace relay
