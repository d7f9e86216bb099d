#pragma once
// The relay's realtime voice bridge: a phone holds a spoken conversation with the speech
// service's dialogue endpoint through the relay, which dials the service with its own key and
// copies the messages both ways unchanged, with a per-account limit, an idle time-out and a
// longest bridge, passing close codes and reasons on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/router.h"
#include "relay/relay.h"
#include "relay/voice_realtime_store.h"

namespace media {

inline constexpr std::string_view kVoiceRealtimeProvider = "doubao_realtime";
inline constexpr std::string_view kVoiceRealtimeVoice = "zh_female_vv_jupiter_bigtts";
constexpr int kVoiceRealtimeAudioInRate = 16000;
constexpr int kVoiceRealtimeAudioOutRate = 24000;
constexpr std::chrono::seconds kVoiceRealtimeDialWait{10};
constexpr std::chrono::seconds kVoiceRealtimeUpgradeWait{5};
constexpr std::chrono::seconds kVoiceRealtimeWriteWait{10};
constexpr std::chrono::milliseconds kVoiceRealtimeCloseWait{500};
constexpr size_t kVoiceRealtimeReasonMaxBytes = 123;

// A close frame's payload: the code as unsigned 16-bit big-endian, then the reason.
struct voiceRealtimeClose {
  int code = 1000;
  std::string reason;
};
// Why one copy direction stopped, turned into the close the other side gets: a received close
// with a normal or application code is passed on (reason cut to 123 bytes), an over-long message
// gives 1009 "message too big", anything else 1000 without a reason.
voiceRealtimeClose formatVoiceRealtimeClose(int receivedCode, std::string_view reason, bool tooBig);
// The reason itself, or its longest prefix of at most max bytes that is valid UTF-8.
std::string truncateCloseReason(std::string_view reason, size_t max);

// The status and bridge routes, on the relay's store (r.voiceRealtime).
void voiceRealtimeRoutes(relay::Relay& r, base::Router& mux);

}  // namespace media
