#pragma once
// Accounts, sessions, pairing and device groups as the HTTP API exposes them: each
// operation takes what the handler decoded and gives the answer to send; accountsRoutes
// (accounts_routes.cpp) puts them on the route table.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "relay/relay.h"

namespace base {
class Router;
}

namespace relay {

// An HTTP answer: status and JSON value.
struct Answer {
  int status = 200;
  base::json::Value body;
};
// {"error": message}
Answer errorAnswer(int status, std::string_view message);

inline constexpr std::string_view kNotLoggedInText = "未登录";
inline constexpr std::string_view kBadDeviceTokenText = "设备令牌无效，请重新配对";
inline constexpr std::string_view kBadBodyText = "请求体不是合法 JSON";
inline constexpr std::string_view kTooOftenText = "太频繁，稍后再试";
inline constexpr std::string_view kSignupClosedText = "这台中继不开放注册；请管理员用 `orvik user add` 建账户";
inline constexpr std::string_view kOpenSignupPassText = "密码须为 10 到 512 字节";
inline constexpr std::string_view kBadLoginText = "用户名或密码不对";
inline constexpr std::string_view kBadPairCodeText = "配对码无效或已过期";
inline constexpr std::string_view kLogoutUnsavedText = "当前连接已退出，注销记录未能写入磁盘";
inline constexpr std::string_view kBadSpacesText = "分组内容无效";
inline constexpr std::string_view kStaleSpacesText = "分组已变化，请刷新后重试";
inline constexpr std::string_view kBadTargetText = "来源无效";
inline constexpr std::string_view kTooManyGroupsText = "最多 64 个分组";

// Sign-up and login bodies {User, Pass}; registration {Code, Device}. Keys without regard to
// case, unknown keys ignored; an error means the body is not the JSON asked for.
struct credentials {
  std::string User;
  std::string Pass;
};
struct registration {
  std::string Code;
  std::string Device;
};
base::Result<credentials> decodeCredentials(const base::json::Value& v);
base::Result<registration> decodeRegistration(const base::json::Value& v);

// Whether sign-up is open now (restricted relay: never; -signup: always; KELVANE_PUBLIC:
// never; else only while the relay has no account).
bool signupOpen(Relay& r);

// The client that an attempt is counted for: the connection's host, or with
// KELVANE_PROXY=loopback the X-Real-IP of a request from 127.0.0.1.
std::string attemptClient(std::string_view remoteHost, std::string_view realIP);

// Each commits and answers once its write is on disk; the password hash and the revocation
// marker run on the blocking pool.
boost::asio::awaitable<Answer> signup(Relay& r, credentials c, std::string client);
boost::asio::awaitable<Answer> login(Relay& r, credentials c, std::string client);
boost::asio::awaitable<Answer> registerDevice(Relay& r, registration g, std::string client);
// Ends the session of the token hash at once; commits, or writes a marker.
boost::asio::awaitable<Answer> logout(Relay& r, std::string hash);

Answer me(Relay& r, const std::string& user);
Answer pair(Relay& r, const std::string& user);
Answer health();

// Device groups.
inline constexpr size_t kSpacesBodyMaxBytes = 8192;
inline constexpr size_t kGroupNameMaxBytes = 128;
inline constexpr size_t kGroupTargetsMax = 64;
inline constexpr size_t kGroupsMax = 64;

struct spaceChange {
  int64_t Revision = 0;
  std::string Name;
  std::vector<std::string> Targets;
};
// The change request; an error for anything "分组内容无效" covers.
base::Result<spaceChange> decodeSpaceChange(std::string_view body);
// GET: no change. POST: applies one change and commits.
boost::asio::awaitable<Answer> spaces(Relay& r, std::string user, std::optional<spaceChange> change);

// POST /api/signup, /api/login and /api/agent/register, GET /api/health without a check;
// POST /api/logout, GET /api/me, POST /api/pair, GET and POST /api/spaces behind the
// session check.
void accountsRoutes(Relay& r, base::Router& mux);

}  // namespace relay
