#pragma once
// The relay's meeting point for dictation: the agent of a paired Mac parks one WebSocket per
// device, a phone of the same account claims it, and the relay copies every message unchanged
// both ways until either side ends or the pair's time runs out.
#include <chrono>
#include <cstddef>
#include <memory>

#include "base/router.h"
#include "relay/relay.h"

namespace media {

using namespace std::chrono_literals;

constexpr size_t kVoiceRelayMessageMaxBytes = 32768;
inline constexpr std::string_view kVoiceNoMacText = "请连接已开启语音的 Mac";

struct voiceWaits {
  std::chrono::milliseconds park = 24s;       // an agent socket waits this long for a phone
  std::chrono::milliseconds pair = 85s;       // a joined pair lasts at most this long
  std::chrono::milliseconds write = 4s;       // each copied message
  std::chrono::milliseconds handshake = 5s;   // the upgrade
  std::chrono::milliseconds poll = 1s;        // how often a wait looks at its request
  std::chrono::milliseconds drain = 1s;       // a refused phone's messages are read this long at most
};

// The slot table, for tests: how many agent sockets are parked.
class voiceSlots;
size_t parkedVoiceSlots(const voiceSlots& t);

std::shared_ptr<voiceSlots> voiceRoutesWith(relay::Relay& r, base::Router& mux, voiceWaits waits);
void voiceRoutes(relay::Relay& r, base::Router& mux);

}  // namespace media
