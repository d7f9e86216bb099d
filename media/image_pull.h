#pragma once
// The agent's side of image staging: takes a staged picture from the relay with the device
// token, once, and checks its digest and its content before anything uses it.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace media {

// GET <relay>/api/agent/media/<id>: the bytes, whose SHA-256 must be `digest` (64 lower-case
// hex digits) and which must pass the image check. The deadline bounds the exchange (12 s at
// most; 10 s when there is none). Errors are user-facing texts.
boost::asio::awaitable<base::Result<std::string>> pullRelayMedia(std::string relay, std::string deviceToken,
                                                                 std::string id, std::string digest,
                                                                 std::optional<base::SteadyTime> deadline);
// The same from a thread that is not an io thread (run on the shared io context).
base::Result<std::string> pullRelayMediaBlocking(std::string relay, std::string deviceToken, std::string id,
                                                 std::string digest, std::optional<base::SteadyTime> deadline);

}  // namespace media
