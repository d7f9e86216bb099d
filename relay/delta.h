#pragma once
// The delta stream: server-sent events, one JSON change each, numbered by a per-user
// revision so that event-source clients resume with Last-Event-ID.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "relay/outlet.h"

namespace relay {

inline constexpr size_t kDeltaQueueLen = 512;
inline constexpr size_t kDeltaLogMax = 2048;   // events; over this the log is cut
inline constexpr size_t kDeltaLogKeep = 1024;  // events kept after a cut
// Bytes of events a user's log holds at most; the oldest go first (the newest always stays).
inline constexpr size_t kDeltaLogMaxBytes = size_t{8} << 20;

struct deltaMsg {
  uint64_t rev = 0;
  std::shared_ptr<const std::string> sse;
};

using deltaQueue = base::BoundedQueue<deltaMsg>;

struct deltaAtomPatch {
  std::string Addr, Op, Raw;
  int64_t Item = 0;
  std::string Delta;
  int64_t From = 0;
  bool operator==(const deltaAtomPatch&) const = default;
};

struct deltaHub {
  uint64_t rev = 0;
  std::deque<deltaMsg> log;
  size_t logBytes = 0;  // of the events in log
  outlet<deltaMsg> subs;
};

deltaAtomPatch computeDeltaPatch(std::string_view key, std::string_view oldBlock, std::string_view newBlock);
std::string formatDeltaSSE(uint64_t rev, uint64_t prev, const std::vector<deltaAtomPatch>& patches,
                           const std::vector<std::string>& removed);
std::string formatResetSSE(uint64_t rev, std::string_view snapshot);
// Numbers, logs and fans out one change (nothing when both lists are empty); the fan-out after
// `later` is released, when given.
void pushDelta(deltaHub& d, const std::vector<deltaAtomPatch>& patches, const std::vector<std::string>& removed,
               relayMutex* later = nullptr);

}  // namespace relay
