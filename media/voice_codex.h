#pragma once
// The "codex" engine of dictation: the Codex app server (`codex app-server`) started as a child,
// a realtime thread opened through its JSON-RPC on the child's standard streams, the WebRTC offer
// and answer exchanged through it; then the phone's audio goes out as Opus every 20 ms and the
// transcript comes back as events on the "oai-events" data channel.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/voice_session.h"

namespace media {

inline constexpr std::string_view kVoiceCodexNotFound = "Mac 未找到 Codex";
inline constexpr std::string_view kVoiceCodexNoMedia = "Codex Live 媒体未连通，请检查 Mac VPN";
inline constexpr std::string_view kCodexAppPath =
    "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex";
inline constexpr std::string_view kCodexTempPrefix = "kelvane-voice-";
constexpr size_t kCodexFrameBytes = 640;       // 20 ms of 16 kHz mono PCM
constexpr int kCodexFrameSamples = 320;
constexpr size_t kCodexEncodedMaxBytes = 1500;
constexpr size_t kCodexPieceQueueCap = 32;
constexpr size_t kCodexLineMaxBytes = 4 << 20;  // one JSON-RPC message from the app server

// One dictation through the app server; "ready" once audio flows, "partial" after every piece,
// then finalVoice of the transcript.
base::Result<void> codexLive(VoiceCtx& ctx, VoiceQueue& audio, const VoiceEmit& emit, const codexTimes& times = {});
// Runs the app server and hands the answer SDP to answers; returns an error once the scope ends
// or the exchange breaks.
base::Result<void> nativeOffer(VoiceCtx& ctx, const std::string& offerSdp, VoiceQueue& answers);

// A transcript piece from a data-channel message, or empty.
std::string codexPiece(std::string_view message);

}  // namespace media
