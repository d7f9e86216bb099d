#pragma once
// Dictation on the Mac: the agent keeps a WebSocket parked at the relay and, whenever a phone
// joins it, runs one dictation over it: the hello, the phone's audio into a bounded queue, the
// engine's events back as JSON text messages. Blocking code on std::jthreads; every wait is
// bounded by the dictation's context.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base {
class WebSocket;
}

namespace media {

using namespace std::chrono_literals;

constexpr size_t kVoiceMessageMaxBytes = 32768;
constexpr size_t kVoiceContextTermsMax = 24;
constexpr size_t kVoiceContextTermChars = 160;
constexpr size_t kVoiceDialogLinesMax = 8;
constexpr size_t kVoiceDialogLineChars = 300;
constexpr int64_t kVoiceAudioBudgetBytes = 1952000;
constexpr size_t kVoiceAudioQueueCap = 64;

inline constexpr std::string_view kVoiceNothingHeard = "没有识别到语音，请再试一次";
inline constexpr std::string_view kVoiceBroken = "语音连接中断，草稿已保留";
inline constexpr std::string_view kVoiceNoKey = "请在 Mac 配置豆包语音";
inline constexpr std::string_view kVoiceKeyRefused = "豆包语音未授权，可切换 Codex Live";
inline constexpr std::string_view kVoiceCodexUnavailable = "Codex Live 暂不可用，请检查 Mac 网络和登录";

// The waits of Codex voice; tests shorten them.
struct codexTimes {
  std::chrono::milliseconds answer = 22s;      // app server, thread, offer and answer
  std::chrono::milliseconds open = 12s;        // the data channel after the answer
  std::chrono::milliseconds end = 6s;          // after the buffer ran dry
  std::chrono::milliseconds quiet = 1800ms;    // after a piece that came once the buffer ran dry
  std::chrono::milliseconds tick = 20ms;       // one Opus frame
};

// The waits of dictation; tests shorten them, the program keeps these.
struct voiceTimes {
  std::chrono::milliseconds hello = 32s;       // from the start of a dictation
  std::chrono::milliseconds whole = 75s;       // from the hello
  std::chrono::milliseconds next = 12s;        // each later message from the phone
  std::chrono::milliseconds eventWrite = 3s;   // each event to the phone
  std::chrono::milliseconds redial = 5s;       // after a failed dial of the relay
  std::chrono::milliseconds quickEnd = 1s;     // a parked socket closed sooner without a message is refused
  std::chrono::milliseconds handshake = 45s;   // dialling the relay or the speech service
  std::chrono::milliseconds frameWrite = 2s;   // each frame to the speech service
  std::chrono::milliseconds endWait = 2200ms;  // after the last frame, for the final answer
  std::chrono::milliseconds quietWait = 350ms; // after a definite answer once the phone stopped
  std::chrono::milliseconds frameInterval = 20ms;  // pacing of the dialogue endpoint
  codexTimes codex;
};

// Cancellation shared by the tasks of one dictation. A child is cancelled with its parent and
// shares its lock, so one wait can cover a context and every queue made on it.
class VoiceCtx {
 public:
  VoiceCtx();
  explicit VoiceCtx(VoiceCtx& parent);
  ~VoiceCtx();
  VoiceCtx(const VoiceCtx&) = delete;
  VoiceCtx& operator=(const VoiceCtx&) = delete;

  void cancel();
  bool done() const;
  // f runs once when the context is cancelled (at once when it already is), on the cancelling
  // thread, without the lock held. Once forget has returned, f is not running and will not run.
  uint64_t onDone(std::function<void()> f);
  void forget(uint64_t id);

  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    std::recursive_mutex firing;  // held while hooks run
  };
  Sync& sync() const { return *sync_; }
  bool doneLocked() const { return cancelled_; }  // the lock held

 private:
  void cancelLocked(std::vector<std::function<void()>>& run);
  std::shared_ptr<Sync> sync_;
  VoiceCtx* parent_ = nullptr;
  std::vector<VoiceCtx*> children_;
  bool cancelled_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> hooks_;
};

// A bounded queue of byte strings on a context's lock: one closer, waits bounded by the context.
class VoiceQueue {
 public:
  VoiceQueue(VoiceCtx& ctx, size_t cap) : ctx_(ctx), cap_(cap) {}
  // Waits for room; false when the queue is closed or ctx ended first.
  bool push(std::string item, const VoiceCtx& until);
  void close();
  // The lock held:
  bool hasLocked() const { return !items_.empty(); }
  bool closedLocked() const { return closed_; }
  std::string popLocked();
  VoiceCtx::Sync& sync() const { return ctx_.sync(); }

 private:
  VoiceCtx& ctx_;
  size_t cap_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

using VoiceEmit = std::function<void(std::string_view state, std::string_view text, std::string_view engine)>;
// The engine entry point: context, mode, bounded terms and lines, the audio queue, emit.
using VoiceProvider = std::function<base::Result<void>(VoiceCtx&, const std::string&, const std::vector<std::string>&,
                                                       const std::vector<std::string>&, VoiceQueue&, const VoiceEmit&)>;

std::vector<std::string> boundVoiceStrings(const std::vector<std::string>& list, size_t maxItems, size_t maxChars);
base::Result<void> finalVoice(std::string_view text, const VoiceEmit& emit);
// The voiceEvent JSON text.
std::string voiceEventJSON(std::string_view state, std::string_view text, std::string_view engine);

// One dictation on a joined socket; returns when it is over. *gotMessage tells whether a first
// message (the hello) arrived at all.
void voiceSessionWithOptions(VoiceCtx& parent, base::WebSocket& conn, const VoiceProvider& provider,
                             const voiceTimes& times = {}, bool* gotMessage = nullptr);

// The provider of the program: mode "doubao" the speech service engine, any other mode Codex voice.
VoiceProvider liveProviderWithOptions(voiceTimes times = {});

struct voiceLoopOptions {
  voiceTimes times;
  VoiceProvider provider;  // empty: liveProviderWithOptions(times)
};
// Parks a socket at the relay at <relay>/api/agent/voice and runs the dictations of the phones
// that join it, until st is stopped.
void voiceLoop(const std::string& relay, const std::string& token, std::stop_token st, voiceLoopOptions opts = {});
// "ws" + relay without its leading "http" + "/api/agent/voice".
std::string voiceAgentURL(std::string_view relay);

}  // namespace media
