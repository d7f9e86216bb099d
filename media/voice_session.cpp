/*
 * Keeps a socket parked at the relay and runs one dictation at a time over it. voiceLoop dials,
 * hands the socket to voiceSessionWithOptions and dials again once that returns. A session reads
 * the hello, then a reader thread fills a VoiceQueue while the engine empties it on the calling
 * thread and reports through emit. Contexts form a tree under one mutex and condition variable,
 * which the queues use too, so a cancel wakes the waits on them.
 */
#include "media/voice_session.h"

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/websocket.h"
#include "media/voice_codex.h"
#include "media/voice_doubao.h"

namespace media {

namespace {

// The sentences an engine may show the phone; anything else is logged and shown as a broken link.
std::string phoneText(const base::Error& e) {
  for (std::string_view known : {kVoiceNothingHeard, kVoiceBroken, kVoiceNoKey, kVoiceKeyRefused, kVoiceCodexUnavailable,
                                  kVoiceCodexNotFound, kVoiceCodexNoMedia})
    if (e.text() == known) return e.text();
  base::log::printf("voice: engine failed: %s", e.text());
  return std::string(kVoiceBroken);
}

// Reads the phone's messages after the hello into the audio queue (the only reader of the socket).
void readPhone(VoiceCtx& ctx, base::WebSocket& conn, VoiceQueue& audio, std::chrono::milliseconds next) {
  int64_t budget = kVoiceAudioBudgetBytes;
  for (;;) {
    auto m = conn.readBlocking(next);
    if (!m) {
      ctx.cancel();
      break;
    }
    if (!m->binary && m->data == "stop") break;
    if (!m->binary || m->data.size() % 2 != 0) {
      ctx.cancel();
      break;
    }
    // Audio that uses up the 1,952,000 bytes exactly leaves 0 and passes; two bytes more give -2
    // and cancel.
    budget -= static_cast<int64_t>(m->data.size());
    if (budget < 0) {
      ctx.cancel();
      break;
    }
    if (!audio.push(std::move(m->data), ctx)) break;
  }
  audio.close();
}

// A missing or null key counts as an empty list; a value that getStrings refuses is an error,
// which ends the dictation.
base::Result<std::vector<std::string>> stringsOf(const base::json::Object& o, std::string_view key) {
  const auto* v = base::json::find(o, key);
  if (!v || v->is_null()) return std::vector<std::string>{};
  return base::json::getStrings(o, key);
}

}  // namespace

VoiceCtx::VoiceCtx() : sync_(std::make_shared<Sync>()) {}

// Copying cancelled_ under the shared lock means a child made after the cancel starts out
// cancelled instead of missing it.
VoiceCtx::VoiceCtx(VoiceCtx& parent) : sync_(parent.sync_), parent_(&parent) {
  std::lock_guard lk(sync_->mu);
  cancelled_ = parent.cancelled_;
  parent.children_.push_back(this);
}

// Children may outlive their parent: they lose the pointer, and a later cancel further up no
// longer reaches them.
VoiceCtx::~VoiceCtx() {
  std::lock_guard lk(sync_->mu);
  if (parent_) std::erase(parent_->children_, this);
  for (auto* c : children_) c->parent_ = nullptr;
}

// Children come before the early return, so they are visited even when this context is already
// cancelled. Moving the hooks out lets the caller run them once, after releasing mu.
void VoiceCtx::cancelLocked(std::vector<std::function<void()>>& run) {
  for (auto* c : children_) c->cancelLocked(run);
  if (cancelled_) return;
  cancelled_ = true;
  for (auto& [id, f] : hooks_) run.push_back(std::move(f));
  hooks_.clear();
}

void VoiceCtx::cancel() {
  std::vector<std::function<void()>> run;
  // Held from before the hooks are taken until they have run, which is what forget waits for; it
  // is recursive so that a hook may itself call forget or cancel.
  std::lock_guard firing(sync_->firing);
  {
    std::lock_guard lk(sync_->mu);
    cancelLocked(run);
  }
  sync_->cv.notify_all();
  for (auto& f : run) f();
}

bool VoiceCtx::done() const {
  std::lock_guard lk(sync_->mu);
  return cancelled_;
}

// Ids start at 1, so 0 means f has already run here, and forget(0) erases nothing.
uint64_t VoiceCtx::onDone(std::function<void()> f) {
  {
    std::lock_guard lk(sync_->mu);
    if (!cancelled_) {
      hooks_[++next_] = std::move(f);
      return next_;
    }
  }
  f();
  return 0;
}

// Call it without mu held. The erase keeps the hook from a later cancel; taking firing waits out a
// cancel on another thread that already has it, so what the hook captured may be destroyed
// afterwards.
void VoiceCtx::forget(uint64_t id) {
  {
    std::lock_guard lk(sync_->mu);
    hooks_.erase(id);
  }
  std::lock_guard firing(sync_->firing);  // a cancel that took the hook has run it
}

// until must share this queue's Sync, because doneLocked is read under that mutex. A full queue
// blocks the caller, and a cancel drops the item even when there is room.
bool VoiceQueue::push(std::string item, const VoiceCtx& until) {
  auto& s = ctx_.sync();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return closed_ || until.doneLocked() || items_.size() < cap_; });
  if (closed_ || until.doneLocked()) return false;
  items_.push_back(std::move(item));
  lk.unlock();
  s.cv.notify_all();
  return true;
}

void VoiceQueue::close() {
  {
    std::lock_guard lk(ctx_.sync().mu);
    closed_ = true;
  }
  ctx_.sync().cv.notify_all();
}

std::string VoiceQueue::popLocked() {
  std::string s = std::move(items_.front());
  items_.pop_front();
  ctx_.sync().cv.notify_all();  // room for a waiting push
  return s;
}

std::vector<std::string> boundVoiceStrings(const std::vector<std::string>& list, size_t maxItems, size_t maxChars) {
  std::vector<std::string> out;
  if (list.empty() || maxItems < 1 || maxChars < 1) return out;
  // Blank entries do not count towards maxItems, and the trim comes before the cut, so " abcd "
  // with maxChars 3 gives "abc".
  for (const auto& s : list) {
    auto t = base::utf8::trimSpace(s);
    if (t.empty()) continue;
    out.push_back(base::utf8::cut(t, maxChars));
    if (out.size() >= maxItems) break;
  }
  return out;
}

base::Result<void> finalVoice(std::string_view text, const VoiceEmit& emit) {
  if (base::utf8::trimSpace(text).empty()) return base::fail(std::string(kVoiceNothingHeard));
  emit("final", text, "");
  return {};
}

std::string voiceEventJSON(std::string_view state, std::string_view text, std::string_view engine) {
  base::json::Object o;
  o["state"] = state;
  if (!text.empty()) o["text"] = text;
  if (!engine.empty()) o["engine"] = engine;
  return base::json::encode(o);
}

void voiceSessionWithOptions(VoiceCtx& parent, base::WebSocket& conn, const VoiceProvider& provider,
                             const voiceTimes& times, bool* gotMessage) {
  conn.setReadLimit(kVoiceMessageMaxBytes);
  auto first = conn.readBlocking(times.hello);
  // Set before the hello is parsed, so a malformed one still counts and voiceLoop redials without
  // a pause.
  if (gotMessage) *gotMessage = first.has_value();
  if (!first) return;
  auto v = base::json::parse(first->data);
  if (!v || !v->is_object()) return;
  const auto& o = v->as_object();
  auto mode = base::json::getString(o, "mode");
  auto terms = stringsOf(o, "contextTerms");
  auto lines = stringsOf(o, "dialogContext");
  if (!mode || !terms || !lines) return;
  if (*mode != "doubao" && *mode != "codex") return;
  auto boundTerms = boundVoiceStrings(*terms, kVoiceContextTermsMax, kVoiceContextTermChars);
  auto boundLines = boundVoiceStrings(*lines, kVoiceDialogLinesMax, kVoiceDialogLineChars);

  VoiceCtx ctx(parent);
  // The whole dictation is bounded: a watcher cancels it at the deadline.
  std::jthread watch([&ctx, &times] {
    auto& s = ctx.sync();
    std::unique_lock lk(s.mu);
    // False only at the deadline; the lock is released before cancel, which takes the same mutex.
    bool ended = s.cv.wait_for(lk, times.whole, [&] { return ctx.doneLocked(); });
    lk.unlock();
    if (!ended) ctx.cancel();
  });
  uint64_t hook = ctx.onDone([&conn] { conn.cancel(); });
  VoiceEmit emit = [&ctx, &conn, &times](std::string_view state, std::string_view text, std::string_view engine) {
    if (!conn.writeBlocking(voiceEventJSON(state, text, engine), false, times.eventWrite)) ctx.cancel();
  };
  VoiceQueue audio(ctx, kVoiceAudioQueueCap);
  std::jthread reader([&] { readPhone(ctx, conn, audio, times.next); });
  auto r = provider(ctx, *mode, boundTerms, boundLines, audio, emit);
  if (!r && !ctx.done()) emit("error", phoneText(r.error()), "");
  // Forgetting comes first: otherwise the cancel would run the hook and cut the socket before the
  // orderly close below.
  ctx.forget(hook);
  ctx.cancel();
  // An orderly close after the last event: dropping a socket the phone's audio is still coming
  // to resets it, and the relay can lose what was written last (its read fails with its write).
  (void)conn.closeBlocking(base::kWsCloseNormal, "", times.eventWrite);
  conn.cancel();  // ends the reader's read
  reader.join();
  watch.join();
}

VoiceProvider liveProviderWithOptions(voiceTimes times) {
  return [times](VoiceCtx& ctx, const std::string& mode, const std::vector<std::string>& terms,
                 const std::vector<std::string>& lines, VoiceQueue& audio, const VoiceEmit& emit) -> base::Result<void> {
    if (mode == "doubao") return doubaoLiveWithOptions(ctx, terms, lines, audio, emit, times);
    return codexLive(ctx, audio, emit, times.codex);
  };
}

std::string voiceAgentURL(std::string_view relay) {
  std::string_view rest = relay;
  if (rest.starts_with("http")) rest.remove_prefix(4);
  return "ws" + std::string(rest) + "/api/agent/voice";
}

void voiceLoop(const std::string& relay, const std::string& token, std::stop_token st, voiceLoopOptions opts) {
  VoiceProvider provider = opts.provider ? opts.provider : liveProviderWithOptions(opts.times);
  std::string url = voiceAgentURL(relay);
  VoiceCtx ctx;
  std::stop_callback stopped(st, [&ctx] { ctx.cancel(); });
  while (!ctx.done()) {
    base::WebSocketOptions o;
    o.headers.set("Authorization", "Bearer " + token);
    o.envProxy = true;
    o.handshakeTimeout = opts.times.handshake;
    auto conn = base::dialWebSocketBlocking(url, o);
    if (!conn) {
      auto& s = ctx.sync();
      std::unique_lock lk(s.mu);
      s.cv.wait_for(lk, opts.times.redial, [&] { return ctx.doneLocked(); });
      continue;
    }
    base::WebSocket& c = **conn;
    // The session makes its own context only after the hello; until then this hook is what lets a
    // stop end the parked read.
    uint64_t hook = ctx.onDone([&c] { c.cancel(); });
    auto parkedAt = std::chrono::steady_clock::now();
    bool got = false;
    voiceSessionWithOptions(ctx, c, provider, opts.times, &got);
    ctx.forget(hook);
    c.cancel();
    // The relay closes a second socket for the device at once: do not dial in a tight loop then.
    if (!got && std::chrono::steady_clock::now() - parkedAt < opts.times.quickEnd) {
      auto& s = ctx.sync();
      std::unique_lock lk(s.mu);
      s.cv.wait_for(lk, opts.times.redial, [&] { return ctx.doneLocked(); });
    }
  }
}

}  // namespace media
