#pragma once
// Stream2: numbered frames that carry only what changed in a block, resumable by sequence
// number.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "relay/outlet.h"

namespace relay {

inline constexpr size_t kStream2QueueLen = 1024;
inline constexpr size_t kStream2LogMax = 4096;   // frames; over this the log is cut
inline constexpr size_t kStream2LogKeep = 2048;  // frames kept after a cut
// Bytes of frames a user's log holds at most; the oldest go first (the newest always stays).
inline constexpr size_t kStream2LogMaxBytes = size_t{8} << 20;

struct v2frame {
  uint64_t seq = 0;
  std::shared_ptr<const std::string> text;
};

using v2queue = base::BoundedQueue<v2frame>;

struct v2hub {
  std::map<std::string, int64_t, std::less<>> ids;  // every key ever sent → its id
  int64_t next = 0;                                 // the last id given
  uint64_t seq = 0;                                 // seq of the last frame
  std::deque<v2frame> log;                          // the latest frames, oldest first
  size_t logBytes = 0;                              // of the frames in log
  outlet<v2frame> subs;

  // Numbers, logs and fans out one frame (after `later` is released, when given).
  void append(std::string frame, relayMutex* later);
  // The id of key, given now when it has none; fresh tells which.
  int64_t idOf(std::string_view key, bool* fresh = nullptr);
};

struct hunk {
  int64_t at = 0, del = 0;  // code points
  std::string ins;
  bool operator==(const hunk&) const = default;
};
// Runs of digits and dots, and every other code point alone.
std::vector<std::string_view> tokens(std::string_view text);
std::vector<hunk> splice(std::string_view oldValue, std::string_view newValue);

// A backslash before every content line that would read as a frame line.
std::string esc2(std::string_view text, bool leaveFirstLine);
// The frame that turns old into new for the client (may be empty).
std::string diff2(int64_t id, std::string_view oldBlock, std::string_view newBlock);
// "!", id, blank, key, line feed, then the block escaped.
std::string wholeFrame(int64_t id, std::string_view key, std::string_view block);

}  // namespace relay
