#pragma once
// The live atom store of one user: blocks by key, presence of the user's devices.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "relay/signal.h"

namespace relay {

struct hub {
  std::map<std::string, std::string> blocks;  // block key <device>/<app>/<name> → block text
  std::vector<std::string> order;             // keys in the order they were first stored
  std::map<std::string, base::SteadyTime> seen;
  std::map<std::string, bool> online;
  std::map<std::string, base::SteadyTime> asked;  // <device>/<app> → last resync request
  std::map<std::string, SignalPtr> retired;        // fired when the device is paired again

  // Offers one event-stream event to every subscriber.
  void cast(std::string_view event, std::string_view data);
  // The stream2 and delta outlets of one block change (old or new text empty when absent).
  void emit2(std::string_view key, std::string_view oldText, std::string_view newText);
  void emitDelta(std::string_view key, std::string_view oldText, std::string_view newText);
};

}  // namespace relay
