#pragma once
// The agent link's relay end: the up stream (a POST whose body carries the agent's pushes and
// results) and the down stream (a GET whose answer carries its jobs), in wire/frame.h's frames.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/router.h"
#include "relay/state.h"
#include "wire/frame.h"

namespace relay {

class Relay;

using wire::kDownPayloadMaxBytes;
using wire::kFrameHeaderMaxBytes;
using wire::kUpPayloadMaxBytes;
using wire::frame;
inline constexpr auto kUpFrameWait = std::chrono::seconds(90);  // one header and its payload
inline constexpr auto kDownKeepaliveEvery = std::chrono::seconds(15);

inline constexpr std::string_view kFrameHeaderTooLongText = "帧头过长";

struct linkWaits {
  std::chrono::nanoseconds upFrame = kUpFrameWait;
  std::chrono::nanoseconds keepalive = kDownKeepaliveEvery;
};

boost::asio::awaitable<void> hUp(Relay& r, base::Request& req, base::ResponseWriter& w, const Device& dev,
                                 linkWaits waits = {});
boost::asio::awaitable<void> hDown(Relay& r, base::Request& req, base::ResponseWriter& w, const Device& dev,
                                   linkWaits waits = {});

// POST /api/agent/up and GET /api/agent/down.
void linkRoutes(Relay& r, base::Router& mux, linkWaits waits = {});

}  // namespace relay
