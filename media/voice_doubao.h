#pragma once
// The speech service engine of dictation: the key file and settings, the recognition attempt
// over the service's streaming endpoint with its opening headers, and the streaming session
// itself (frames, silent lead-in, replay copy, partial and final results, end timers).
#include <map>
#include <memory>
#include <thread>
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

// The dialogue endpoint's transcription events, as the fallback reads them.
struct seedEvent {
  std::string Type, Item, Delta, Text;
};
// The running transcript of one dialogue session: items in order of first appearance, the best
// hypothesis of each and which have completed.
struct seedTranscript {
  std::vector<std::string> order;
  std::map<std::string, std::string> best;
  std::map<std::string, bool> completed;
  // (transcript text, applied)
  std::pair<std::string, bool> apply(std::string_view type, const std::string& item, const std::string& delta,
                                     const std::string& text);
  bool complete() const;
  std::string text() const;
};
int seedHypothesisFormatScore(std::string_view text);
size_t seedHypothesisNormLen(std::string_view text);
bool shouldKeepBestHypothesis(std::string_view current, std::string_view candidate);
bool isDoubaoAudioDelta(std::string_view message);
// {"type":"input_audio_buffer.append","audio":"<base64>"}
std::string doubaoAudioMessage(std::string_view frame);
// The session request of the dialogue endpoint, compact, keys in the service's order.
std::string doubaoSessionCreate();

constexpr size_t kDoubaoDialogueReadLimit = 1048576;
constexpr std::chrono::seconds kDoubaoSessionWait{9};
constexpr size_t kDoubaoEventQueueCap = 64;
constexpr int kDoubaoFramesPerTick = 8;

// A queue that yields the chunks first (in order), then what the live queue still brings; live
// itself when there is nothing to replay. A forwarding task, when one is needed, goes into tasks.
VoiceQueue* replayDoubaoPCM(VoiceCtx& ctx, const std::vector<std::string>& chunks, bool closed, VoiceQueue* live,
                            std::vector<std::unique_ptr<VoiceQueue>>& queues, std::vector<std::jthread>& tasks);
// One transcription session over the dialogue endpoint.
base::Result<void> doubaoStreamWithContext(VoiceCtx& ctx, base::WebSocket& conn, VoiceQueue& audio, const VoiceEmit& emit,
                                           std::chrono::milliseconds frameInterval,
                                           const std::vector<std::string>& contextTerms,
                                           const std::vector<std::string>& dialogLines,
                                           std::chrono::milliseconds frameWrite = std::chrono::seconds(2));

}  // namespace media
