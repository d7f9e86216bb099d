#pragma once
// The client streams of the atom store and their handlers: the event stream and the atom
// snapshot, stream2 and its snapshot, the delta stream.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/router.h"
#include "relay/relay.h"

namespace relay {

inline constexpr auto kKeepaliveEvery = std::chrono::seconds(20);
inline constexpr auto kStream2Batch = std::chrono::milliseconds(30);

// The waits of the stream handlers (tests shorten them).
struct StreamTiming {
  std::chrono::nanoseconds keepalive = kKeepaliveEvery;
  std::chrono::nanoseconds batch = kStream2Batch;
};

// One server-sent event: the event line, one data line per line of data, an empty line.
std::string sse(std::string_view event, std::string_view data);
// Every stored block, devices in byte order, each device's blocks in first-stored order.
// Caller holds mu.
std::string snapshot(const hub& h);
// "$" and seq, then every stored block as a whole-block frame. Caller holds mu.
std::string snapshot2(hub& h);

boost::asio::awaitable<void> hAtoms(Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user);
boost::asio::awaitable<void> hStream(Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user,
                                     StreamTiming t = {});
boost::asio::awaitable<void> hStreamDelta(Relay& r, base::Request& req, base::ResponseWriter& w,
                                          const std::string& user, StreamTiming t = {});
boost::asio::awaitable<void> hAtoms2(Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user);
boost::asio::awaitable<void> hStream2(Relay& r, base::Request& req, base::ResponseWriter& w, const std::string& user,
                                      StreamTiming t = {});

// GET /api/atoms, /api/stream, /api/atoms2, /api/stream2 and POST /api/agent/push.
void streamRoutes(Relay& r, base::Router& mux, StreamTiming t = {});

}  // namespace relay
