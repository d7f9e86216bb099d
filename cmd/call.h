#pragma once
// The tools' one HTTP request to the relay.
#include <string>
#include <string_view>

#include "agent/home.h"
#include "base/json.h"

namespace cmd {

using agent::conf;

inline constexpr auto kCallTimeout = std::chrono::seconds(40);

// Sends method and path to the record's relay with its token, and returns the body of a 200
// answer. Every failure ends the process: a relay address outside the rule, a transport
// error (a redirect included), any other status ("%s %s → %d %s").
std::string call(const conf& c, std::string_view method, std::string_view path);
std::string call(const conf& c, std::string_view method, std::string_view path, std::string_view text);
std::string call(const conf& c, std::string_view method, std::string_view path, const base::json::Value& body);

}  // namespace cmd
