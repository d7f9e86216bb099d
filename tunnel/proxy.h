#pragma once
// The browser-facing end of preview tunnels: every path below /t/, each answer with the
// tunnel's security headers (the sandbox policy gives tunnelled pages an opaque origin).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/router.h"
#include "relay/relay.h"
#include "tunnel/store.h"

namespace tunnel {

inline constexpr auto kAnswerWait = std::chrono::seconds(35);
// Silence after which a bridged websocket's leg is dropped; it is pinged at half of it, and a
// browser's answer keeps the ticket in use while its page is open.
inline constexpr auto kSocketIdle = std::chrono::seconds(75);

// The proxy's long waits (shorter in tests).
struct ProxyWaits {
  std::chrono::milliseconds slot = kSlotWait;      // for one of the ticket's slots
  std::chrono::milliseconds answer = kAnswerWait;  // for the agent's first answer
  std::chrono::milliseconds socketIdle = kSocketIdle;
};

boost::asio::awaitable<void> hTunnelProxy(relay::Relay& r, std::shared_ptr<tunnelStore> s, ProxyWaits waits,
                                          base::Request& req, base::ResponseWriter& w);

// /t/{ticket} (the 308 into it), /t/{ticket}/{rest...} (the proxy), and 404 for the rest of /t/.
void proxyRoutes(relay::Relay& r, base::Router& mux, std::shared_ptr<tunnelStore> store, ProxyWaits waits);

}  // namespace tunnel
