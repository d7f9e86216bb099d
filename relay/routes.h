#pragma once
// The relay's route table and its authentication: the answer form, the user and device
// checks, the attempt limit, the isolation layer of a restricted relay and the web files.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "base/router.h"
#include "relay/accounts.h"
#include "relay/relay.h"

namespace relay {

inline constexpr size_t kBodyMaxBytes = size_t{4} << 20;

inline constexpr std::string_view kNoEntryText = "此服务不提供该入口";
inline constexpr std::string_view kOneAuthText = "请使用唯一的身份验证请求头";
inline constexpr std::string_view kRestrictedAddressText = "隔离中继只允许监听回环地址且必须关闭注册";
// The answer of a route whose service this relay does not run.
inline constexpr std::string_view kNoServiceText = "这台中继没有提供这项服务";

// Content-Type application/json; charset=utf-8, the status, compact JSON and a line feed.
void reply(base::ResponseWriter& w, int status, const base::json::Value& v);
// reply of {"error": message}.
void fail(base::ResponseWriter& w, int status, std::string_view message);
void reply(base::ResponseWriter& w, const Answer& a);

// The request body as one JSON value (4 MiB at most); on failure it has answered 400.
boost::asio::awaitable<std::optional<base::json::Value>> body(base::Request& req, base::ResponseWriter& w);
// The token of "Authorization: Bearer <token>", else (unless restricted or public) the
// query parameter token, else empty.
std::string bearer(const base::Request& req);
// Records this attempt of the request's client; true when it is over the limit.
bool limited(Relay& r, const base::Request& req);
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

// The route families.
void voiceRoutes(Relay& r, base::Router& mux);
void tunnelRoutes(Relay& r, base::Router& mux);
void voiceRealtimeRoutes(Relay& r, base::Router& mux);
void telemetryRoutes(Relay& r, base::Router& mux);
void mediaRoutes(Relay& r, base::Router& mux);
void triggersRoutes(Relay& r, base::Router& mux);
void fetchRoutes(Relay& r, base::Router& mux);
void videoRoutes(Relay& r, base::Router& mux);

// The embedded web client at "/", with its security headers.
boost::asio::awaitable<void> webFiles(base::Request& req, base::ResponseWriter& w);

// Route families served by libraries built on the relay. Each registers its routes on the
// table; a family left empty answers as a service this relay does not run.
struct Services {
  std::function<void(Relay&, base::Router&)> views;  // GET/POST/DELETE /api/views, POST /api/agent/view
};

// The relay's request handler: the isolation layer, then the route table.
base::Handler Handler(Relay& r, const Services& services = {});

}  // namespace relay
