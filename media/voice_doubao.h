#pragma once
// The speech service engine of dictation: the key file and settings, the recognition attempt
// over the service's streaming endpoint with its opening headers, and the streaming session
// itself (frames, silent lead-in, replay copy, partial and final results, end timers).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/voice_codec.h"
#include "media/voice_session.h"

namespace base {
class WebSocket;
}

namespace media {

constexpr size_t kDoubaoKeyMaxBytes = 64 * 1024;
constexpr size_t kBigmodelResultQueueCap = 32;
inline constexpr std::string_view kDoubaoResourceID = "volc.seedasr.sauc.duration";
inline constexpr std::string_view kDoubaoAsrPath = "/api/v3/sauc/bigmodel_async";
inline constexpr std::string_view kDoubaoDialoguePath = "/api/v3/duplex/realtime/dialogue";
// The service's base address (wss://host[:port]; ws:// only on a loopback host).
inline constexpr std::string_view kDoubaoURLEnv = "KELVANE_DOUBAO_URL";
inline constexpr std::string_view kDoubaoModeEnv = "KELVANE_DOUBAO_ASR_MODE";

// $XDG_DATA_HOME/Kelvane/doubao.key ($HOME/.local/share when XDG_DATA_HOME is not set).
std::string doubaoKeyPath();
// The key, trimmed: the file opened without following a link, then checked on the open file
// (regular, this user's, nothing for group or others). Errors are the phone's sentences.
base::Result<std::string> readDoubaoKey(const std::string& path);
// The endpoint addresses from a base address; an error for a missing or unsafe one.
base::Result<std::string> doubaoEndpoint(std::string_view base, std::string_view path);

std::string newDoubaoUUID();

struct doubaoLiveConfig {
  std::string key;
  std::string mode;
  std::string asrURL;
  std::string dialogueURL;
  voiceTimes times;  // endWait, quietWait, frameWrite, handshake
  std::vector<std::string> staticTerms;
  std::vector<std::string> contextTerms;
  std::vector<std::string> dialogContext;
};

base::Result<void> doubaoLiveWithOptions(VoiceCtx& ctx, const std::vector<std::string>& terms,
                                         const std::vector<std::string>& lines, VoiceQueue& audio,
                                         const VoiceEmit& emit, const voiceTimes& times);
base::Result<void> doubaoLiveWithConfig(VoiceCtx& ctx, VoiceQueue& audio, const VoiceEmit& emit,
                                        const doubaoLiveConfig& cfg);

struct bigmodelStreamOptions {
  std::optional<std::string> corpus;
  std::chrono::milliseconds endWait{0};    // not positive: 2.2 s
  std::chrono::milliseconds quietWait{0};  // not positive: 350 ms; never above endWait
  std::chrono::milliseconds frameWrite = 2s;
  bool gzipRequest = false;
  doubaoPCMReplay* replay = nullptr;
  bool skipReady = false;
  std::vector<std::string> contextTerms;
  std::vector<std::string> dialogLines;
};
// One recognition attempt on an open connection. Errors: kVoiceNothingHeard, kVoiceBroken, or
// before any valid response the parse error ("ASR" with *svc set for a service error frame).
base::Result<void> doubaoBigmodelStream(VoiceCtx& ctx, base::WebSocket& conn, VoiceQueue& audio, const VoiceEmit& emit,
                                        const bigmodelStreamOptions& opts,
                                        std::optional<doubaoBigmodelError>* svc = nullptr);

}  // namespace media
