#pragma once
// The relay's answer form: JSON answers, {"error": …} answers and the JSON request body.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/http.h"
#include "base/json.h"
#include "relay/accounts.h"

namespace relay {

inline constexpr size_t kBodyMaxBytes = size_t{4} << 20;
// What the bodies of requests without credentials (sign-up, login, device registration) may
// hold at once, relay-wide; beyond it they are answered 503 kRelayBusyText.
inline constexpr size_t kAnonymousBodiesMaxBytes = size_t{16} << 20;
inline constexpr std::string_view kRelayBusyText = "中继正忙，稍后再试";

// The budget of those bodies (one for the process, which serves one relay).
base::BodyBudget& anonymousBodies();

// Content-Type application/json; charset=utf-8, the status, compact JSON and a line feed.
void reply(base::ResponseWriter& w, int status, const base::json::Value& v);
// reply of {"error": message}.
void fail(base::ResponseWriter& w, int status, std::string_view message);
void reply(base::ResponseWriter& w, const Answer& a);

// The request body as one JSON value (4 MiB at most); on failure it has answered 400. With a
// budget, the bytes held while the body arrives are taken from it; when it runs out the answer
// is 503 kRelayBusyText.
boost::asio::awaitable<std::optional<base::json::Value>> body(base::Request& req, base::ResponseWriter& w,
                                                              base::BodyBudget* budget = nullptr);

}  // namespace relay
