#pragma once
// The agent link's frames and its relay end: the up stream (a POST whose body carries the
// agent's pushes and results) and the down stream (a GET whose answer carries its jobs).
// A frame is "<letter> <n>\n", n payload bytes and a line feed; "P\n" alone is a keepalive.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/router.h"
#include "relay/state.h"

namespace relay {

class Relay;

inline constexpr size_t kFrameHeaderMaxBytes = 4096;           // line feed included
inline constexpr size_t kUpPayloadMaxBytes = size_t{8} << 20;  // payload of an up frame
inline constexpr size_t kDownPayloadMaxBytes = size_t{1} << 20;
inline constexpr auto kUpFrameWait = std::chrono::seconds(90);  // one header and its payload
inline constexpr auto kDownKeepaliveEvery = std::chrono::seconds(15);

inline constexpr std::string_view kFrameHeaderTooLongText = "帧头过长";

// One line with its line feed, at most `limit` bytes; longer lines fail with the error
// "frame header line exceeds maximum length" (isFrameHeaderTooLong). Other read errors, the
// end of the stream included, are returned unchanged; a last line without line feed is not
// returned.
boost::asio::awaitable<base::Result<std::string>> readBoundedLine(base::BodyReader& in, long limit);
bool isFrameHeaderTooLong(const base::Error& e);

// A frame's bytes.
std::string frame(char letter, std::string_view payload);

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
