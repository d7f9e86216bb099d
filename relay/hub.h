#pragma once
// The live atom store of one user: blocks by key, presence of the user's devices, and the
// subscribers of the three client streams. Guarded by mu of Relay; the subscriber sets guard
// themselves and are fanned out to after mu is released (outlet.h).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "relay/outlet.h"
#include "relay/signal.h"

namespace relay {

inline constexpr size_t kEventQueueLen = 512;

// One event-stream event text, formatted once and shared by every subscriber.
using eventText = std::shared_ptr<const std::string>;
using eventQueue = base::BoundedQueue<eventText>;

struct v2hub;     // stream2 state (stream2.h)
struct deltaHub;  // delta stream state (delta.h)

struct hub {
  hub();
  ~hub();
  hub(const hub&) = delete;
  hub& operator=(const hub&) = delete;

  std::map<std::string, std::string> blocks;  // block key <device>/<app>/<name> → block text
  std::vector<std::string> order;             // keys in the order they were first stored
  outlet<eventText> subs;                     // event-stream subscribers
  std::map<std::string, base::SteadyTime> seen;
  std::map<std::string, bool> online;
  std::map<std::string, int> links;  // open down streams of each device
  std::map<std::string, base::SteadyTime> asked;  // <device>/<app> → last resync request
  std::map<std::string, SignalPtr> retired;        // fired when the device is paired again
  std::unique_ptr<v2hub> v2;                       // created when first needed
  std::unique_ptr<deltaHub> delta;                 // created when first needed
  // The relay's mutex, held while the hub changes: fan-out waits for its release. None for a
  // hub of its own (tests): fan-out at once.
  relayMutex* later = nullptr;

  // Offers one event-stream event to every subscriber; a full subscriber is dropped.
  void cast(std::string_view event, std::string_view data);
  // The stream2 and delta outlets of one block change (old or new text empty when absent).
  void emit2(std::string_view key, std::string_view oldText, std::string_view newText);
  void emitDelta(std::string_view key, std::string_view oldText, std::string_view newText);
  // The stream2 notice that a view of the user was saved or deleted.
  void views2(std::string_view name);

  v2hub& stream2();
  deltaHub& deltas();
};

}  // namespace relay
