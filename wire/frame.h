#pragma once
// Link frames: "<letter> <n>\n", n payload bytes and a line feed; "P\n" alone is a keepalive.
// The up stream carries A (push) and R (result) frames, the down stream J (job) frames.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace wire {

inline constexpr size_t kFrameHeaderMaxBytes = 4096;             // line feed included
inline constexpr size_t kUpPayloadMaxBytes = size_t{8} << 20;    // payload of an up frame
inline constexpr size_t kDownPayloadMaxBytes = size_t{1} << 20;  // payload of a down frame

// A frame's bytes.
std::string frame(char letter, std::string_view payload);
inline constexpr std::string_view kKeepalive = "P\n";

// A frame header line, its line feed taken off or not.
struct frameHead {
  bool keepalive = false;  // "P" or an empty line: no payload follows
  char letter = 0;
  size_t n = 0;  // payload bytes; the line feed after them is not counted
};
// The header, or nullopt when the line is not one (the stream cannot go on): a letter, a
// blank and a decimal length of at most maxPayload.
std::optional<frameHead> parseFrameHead(std::string_view line, size_t maxPayload);

// One line with its line feed, at most `limit` bytes; longer lines fail with the error
// "frame header line exceeds maximum length" (isFrameHeaderTooLong). Other read errors, the
// end of the stream included, are returned unchanged; a last line without line feed is not
// returned.
boost::asio::awaitable<base::Result<std::string>> readBoundedLine(base::BodyReader& in, long limit);
bool isFrameHeaderTooLong(const base::Error& e);

}  // namespace wire
