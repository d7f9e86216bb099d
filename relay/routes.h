#pragma once
// The relay's route table. It is made of route families: named units that each register their
// routes (by convention a family's <name>Routes function). knownFamilies() declares, in this
// one place, every family the system knows with its patterns and the check each pattern sits
// behind; a family that is not handed in answers "not provided" on those patterns, after the
// same check. The relay's own families (accounts, stream, jobs, link, fetch, triggers, web,
// telemetry, mobile) are always on the table; the families served above the relay (views, …)
// are handed in by cmd/.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/router.h"
#include "relay/relay.h"

namespace relay {

// The answer of a route whose family this relay does not provide.
inline constexpr std::string_view kNoServiceText = "这台中继没有提供这项服务";

// A family handed to the table: its name as knownFamilies() declares it, and the function
// that registers its routes (a family whose function is empty counts as not handed in).
struct RouteFamily {
  std::string name;
  std::function<void(Relay&, base::Router&)> routes;
};

// The check a pattern sits behind: none, the session check (relay::user) or the device
// check (relay::device).
enum class Auth { none, user, device };

// A route's answer that needs neither the relay nor a check.
using PlainHandler = boost::asio::awaitable<void> (*)(base::Request&, base::ResponseWriter&);

struct KnownRoute {
  std::string_view pattern;
  Auth auth;
  // The answer, after the check, while the family is not handed in; null: notProvided.
  PlainHandler absent = nullptr;
};

struct KnownFamily {
  std::string_view name;
  std::vector<KnownRoute> routes;
};

// Every family the system knows, with every pattern the table holds.
const std::vector<KnownFamily>& knownFamilies();

// 404 {"error": "这台中继没有提供这项服务"}.
boost::asio::awaitable<void> notProvided(base::Request& req, base::ResponseWriter& w);
// The relative Location of the bare ticket path: the ticket, every byte outside its alphabet
// percent-encoded (so that no segment reads as a scheme), "/", and the query.
std::string tunnelBareLocation(std::string_view ticket, std::string_view rawQuery);
// 308 to that Location (with a small HTML body for GET and HEAD): what /t/{ticket} answers
// on a relay without preview tunnels.
boost::asio::awaitable<void> hTunnelSlash(base::Request& req, base::ResponseWriter& w);

// Puts every family of `known` on mux: one handed in (in `given`) registers its routes, and
// must register each pattern declared for it; one not handed in gets, on each declared pattern,
// its check and then its absent answer. A given family that is not known, or given twice, or
// that leaves out a declared pattern is an error (mux is then incomplete).
base::Result<void> registerFamilies(Relay& r, base::Router& mux, std::span<const KnownFamily> known,
                                    std::span<const RouteFamily> given);

// The relay's request handler: the isolation layer, then the table of the relay's own
// families and of those handed in. An error of registerFamilies aborts (a programming mistake).
base::Handler Handler(Relay& r, std::span<const RouteFamily> families = {});

}  // namespace relay
