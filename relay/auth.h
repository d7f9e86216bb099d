#pragma once
// The relay's authentication: the bearer token, the user and device checks, the attempt
// limit, and the isolation layer of a restricted relay.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "relay/relay.h"

namespace relay {

inline constexpr std::string_view kNoEntryText = "此服务不提供该入口";
inline constexpr std::string_view kOneAuthText = "请使用唯一的身份验证请求头";
inline constexpr std::string_view kRestrictedAddressText = "隔离中继只允许监听回环地址且必须关闭注册";

// The token of "Authorization: Bearer <token>", else (unless restricted or public) the
// query parameter token, else empty.
std::string bearer(const base::Request& req);
// Records this attempt of the request's client; true when it is over the limit.
bool limited(Relay& r, const base::Request& req);
// Asked before a sign-up, login or registration body is read: true when the request's client
// is already over the limit, and this refused attempt is then recorded as limited would;
// otherwise nothing is recorded (limited counts the attempt once its body has been read).
bool overLimit(Relay& r, const base::Request& req);
// The client an attempt of this request counts for.
std::string clientOf(const base::Request& req);

using UserHandler = std::function<boost::asio::awaitable<void>(base::Request&, base::ResponseWriter&, const std::string&)>;
using DeviceHandler = std::function<boost::asio::awaitable<void>(base::Request&, base::ResponseWriter&, const Device&)>;
// Session check (401 "未登录"); the request is cancelled when its token is revoked.
base::Handler user(Relay& r, UserHandler h);
// Device token check (401 "设备令牌无效，请重新配对"); marks the device online first.
base::Handler device(Relay& r, DeviceHandler h);

// The isolation layer of a restricted relay (KELVANE_RESTRICTED=1 when built), else next.
base::Handler relayBoundary(base::Handler next);
// A literal loopback IP address with a port, and sign-up off.
base::Result<void> restrictedAddress(std::string_view addr, bool openSignup);

}  // namespace relay
