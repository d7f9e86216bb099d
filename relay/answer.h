#pragma once
// The relay's answer form: JSON answers, {"error": …} answers and the JSON request body.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "relay/accounts.h"

namespace relay {

inline constexpr size_t kBodyMaxBytes = size_t{4} << 20;
// The bodies of requests without credentials (sign-up, login, device registration) hold a
// name and a password, or a pairing code and a device name: about a hundred bytes.
inline constexpr size_t kCredentialBodyMaxBytes = size_t{8} << 10;
// What those bodies may hold at once, from one client address and relay-wide; beyond either
// they are answered 503 kRelayBusyText.
inline constexpr size_t kAnonymousBodiesPerClientMaxBytes = size_t{256} << 10;
inline constexpr size_t kAnonymousBodiesMaxBytes = size_t{16} << 20;
inline constexpr std::string_view kRelayBusyText = "中继正忙，稍后再试";

// The relay-wide budget of those bodies (one for the process, which serves one relay).
base::BodyBudget& anonymousBodies();
// The share of one client (as attemptClient names it) within it, while anyone holds it.
std::shared_ptr<base::BodyBudget> anonymousBodiesOf(const std::string& client);

// Content-Type application/json; charset=utf-8, the status, compact JSON and a line feed.
void reply(base::ResponseWriter& w, int status, const base::json::Value& v);
// reply of {"error": message}.
void fail(base::ResponseWriter& w, int status, std::string_view message);
void reply(base::ResponseWriter& w, const Answer& a);

// The request body as one JSON value (at most limit bytes, 4 MiB unless given); on failure it
// has answered 400 (a declared length over the limit before anything is read). With a budget,
// the bytes held while the body arrives are taken from it; when it runs out the answer is 503
// kRelayBusyText.
boost::asio::awaitable<std::optional<base::json::Value>> body(base::Request& req, base::ResponseWriter& w,
                                                              base::BodyBudget* budget = nullptr,
                                                              size_t limit = kBodyMaxBytes);

}  // namespace relay
