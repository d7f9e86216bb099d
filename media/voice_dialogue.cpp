// The dictation fallback's transcription session over the speech service's dialogue endpoint:
// the session request, 20 ms frames in base64 paced by a ticker, silence filled in, the items'
// hypotheses merged, and the end of the turn found from quiet frames after the phone stopped.
#include <deque>

#include "base/digest.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/websocket.h"
#include "media/voice_correct.h"
#include "media/voice_doubao.h"

namespace media {

namespace {

inline constexpr std::string_view kSeedPunct = ".,?!:;，。？！：；、";
inline constexpr std::string_view kSeedTranscriptionPrefix = "conversation.item.input_audio_transcription.";
inline constexpr std::string_view kSeedDelta = "conversation.item.input_audio_transcription.delta";
inline constexpr std::string_view kSeedCompleted = "conversation.item.input_audio_transcription.completed";
// At the default interval of 20 ms, the 25 ticks below are 500 ms, the 95 ticks 1.9 s and the 15
// waits 300 ms.
constexpr int kSeedQuietFrames = 6;
constexpr int kSeedHeardTicks = 25;
constexpr int kSeedGiveUpTicks = 95;
constexpr int kSeedShortWaits = 2;
constexpr int kSeedKeepAliveWaits = 15;

bool seedPunct(char32_t c) {
  bool hit = false;
  base::utf8::forEach(kSeedPunct, [&](char32_t p, std::string_view, bool) { hit = hit || p == c; });
  return hit;
}

bool dialogueBlank(std::string_view s) { return base::utf8::trimSpace(s).empty(); }

}  // namespace

// Rates how formatted a hypothesis looks, one point per ASCII capital and two per punctuation
// mark: "Hi, Bob." scores 6.
int seedHypothesisFormatScore(std::string_view text) {
  int score = 0;
  base::utf8::forEach(text, [&](char32_t c, std::string_view, bool) {
    if (c >= 'A' && c <= 'Z') score += 1;
    if (seedPunct(c)) score += 2;
  });
  return score;
}

size_t seedHypothesisNormLen(std::string_view text) {
  size_t n = 0;
  base::utf8::forEach(text, [&](char32_t c, std::string_view, bool) {
    if (!base::utf8::isSpace(c) && !seedPunct(c)) ++n;
  });
  return n;
}

// A less formatted candidate wins only by having more characters, spaces and punctuation aside.
// Against "Hello, world." (score 5, length 10), "hello world" (0, 10) loses, while "hello world
// again" (0, 15) replaces it.
bool shouldKeepBestHypothesis(std::string_view current, std::string_view candidate) {
  if (current.empty()) return false;
  if (dialogueBlank(candidate)) return true;
  if (seedHypothesisFormatScore(candidate) >= seedHypothesisFormatScore(current)) return false;
  return seedHypothesisNormLen(current) >= seedHypothesisNormLen(candidate);
}

// A delta is treated as the item's whole hypothesis: it replaces the stored one and is not
// appended. Completion freezes the item, so later events for it, duplicates included, return the
// unchanged text and false.
std::pair<std::string, bool> seedTranscript::apply(std::string_view type, const std::string& item,
                                                   const std::string& delta, const std::string& text) {
  if (item.empty() || (type != kSeedDelta && type != kSeedCompleted) || completed[item]) return {this->text(), false};
  if (!best.count(item)) {
    order.push_back(item);
    best[item] = "";
  }
  if (type == kSeedCompleted) {
    // A completion without text keeps the best delta seen so far.
    if (!text.empty()) best[item] = text;
    completed[item] = true;
  } else if (!shouldKeepBestHypothesis(best[item], delta)) {
    best[item] = delta;
  }
  return {this->text(), true};
}

// Items with empty text are skipped, so one that never got words cannot hold the turn open. If no
// item has text, the answer is false.
bool seedTranscript::complete() const {
  size_t withText = 0, done = 0;
  for (const auto& [item, t] : best) {
    if (t.empty()) continue;
    ++withText;
    auto it = completed.find(item);
    if (it != completed.end() && it->second) ++done;
  }
  return withText > 0 && done == withText;
}

std::string seedTranscript::text() const {
  std::string out;
  for (const auto& item : order) {
    auto it = best.find(item);
    if (it != best.end()) out += it->second;
  }
  return out;
}

// Searches the raw text, so audio messages are dropped without a JSON parse. The looser second
// test allows for other spacing, but lets messages that mention transcription or an "error" key
// through to the parser.
bool isDoubaoAudioDelta(std::string_view m) {
  auto has = [&](std::string_view s) { return m.find(s) != std::string_view::npos; };
  if (has(R"("type":"response.audio.delta")") || has(R"("type":"response.output_audio.delta")")) return true;
  return (has("response.audio.delta") || has("response.output_audio.delta")) &&
         !has("input_audio_transcription.") && !has(R"("error")");
}

std::string doubaoAudioMessage(std::string_view frame) {
  return R"({"type":"input_audio_buffer.append","audio":")" + base::base64Encode(frame) + "\"}";
}

std::string doubaoSessionCreate() {
  return R"({"type":"session.create","session":{"model":"1.2.6.1","audio":{"input":{"format":{"type":"pcm","rate":16000}},)"
         R"("output":{"format":{"type":"pcm_s16le","rate":24000},"voice":"zh_female_vv_jupiter_bigtts"}}},)"
         R"("extension":{"asr":{"extra":{"enable_asr_twopass":true}}}})";
}

// Returns a queue that gives the recorded chunks first and then what live brings, or live itself
// when there is nothing to replay and the audio is still open. The forwarding thread uses ctx,
// live and the new queue, so these must outlive the thread held in tasks.
VoiceQueue* replayDoubaoPCM(VoiceCtx& ctx, const std::vector<std::string>& chunks, bool closed, VoiceQueue* live,
                            std::vector<std::unique_ptr<VoiceQueue>>& queues, std::vector<std::jthread>& tasks) {
  if (chunks.empty() && !closed) return live;
  // Room for each recorded chunk, because they are pushed before the caller has the queue to read
  // from.
  queues.push_back(std::make_unique<VoiceQueue>(ctx, chunks.size() + 1));
  VoiceQueue* q = queues.back().get();
  for (const auto& c : chunks) q->push(c, ctx);
  if (closed || !live) {
    q->close();
    return q;
  }
  tasks.emplace_back([&ctx, live, q] {
    auto& sync = ctx.sync();
    for (;;) {
      std::string item;
      {
        std::unique_lock lk(sync.mu);
        sync.cv.wait(lk, [&] { return ctx.doneLocked() || live->hasLocked() || live->closedLocked(); });
        // A closed queue is drained first; the loop ends only when nothing is left in it.
        if (ctx.doneLocked() || !live->hasLocked()) break;
        item = live->popLocked();
      }
      if (!q->push(std::move(item), ctx)) break;
    }
    q->close();
  });
  return q;
}

base::Result<void> doubaoStreamWithContext(VoiceCtx& parent, base::WebSocket& conn, VoiceQueue& audio,
                                           const VoiceEmit& emit, std::chrono::milliseconds frameInterval,
                                           const std::vector<std::string>& contextTerms,
                                           const std::vector<std::string>& dialogLines,
                                           std::chrono::milliseconds frameWrite) {
  using clock = std::chrono::steady_clock;
  const auto broken = [] { return base::fail(std::string(kVoiceBroken)); };
  if (frameInterval.count() <= 0) frameInterval = std::chrono::milliseconds(20);
  conn.setReadLimit(kDoubaoDialogueReadLimit);
  VoiceCtx ctx(parent);
  // Ending the context has to cancel the connection to release a blocked read or write. The guard
  // below removes the hook on return, so it cannot reach conn afterwards.
  uint64_t hook = ctx.onDone([&conn] { conn.cancel(); });
  struct unhook {
    VoiceCtx& ctx;
    uint64_t hook;
    ~unhook() { ctx.forget(hook); }
  } unhooked{ctx, hook};

  if (!conn.writeBlocking(doubaoSessionCreate(), false, frameWrite)) return broken();
  {
    auto first = conn.readBlocking(std::chrono::duration_cast<std::chrono::milliseconds>(kDoubaoSessionWait));
    if (!first) return broken();
    auto v = base::json::parse(first->data);
    if (!v || !v->is_object() || base::json::getString(v->as_object(), "type").value_or("") != "session.created")
      return broken();
  }
  emit("ready", "", "seeduplex3");

  // events and eventsClosed share the context's mutex and condition variable with the audio queue,
  // so the main loop can wait for all of them at once.
  auto& sync = ctx.sync();
  std::deque<seedEvent> events;
  bool eventsClosed = false;
  VoiceCtx readerCtx(ctx);
  std::jthread reader([&] {
    for (;;) {
      auto m = conn.readBlocking(std::chrono::seconds(90));
      if (!m) break;
      if (m->binary || isDoubaoAudioDelta(m->data)) continue;
      auto v = base::json::parse(m->data);
      if (!v || !v->is_object()) break;
      const auto& o = v->as_object();
      auto type = base::json::getString(o, "type");
      auto item = base::json::getString(o, "item_id");
      auto delta = base::json::getString(o, "delta");
      auto text = base::json::getString(o, "text");
      if (!type || !item || !delta || !text) break;
      if (*type != "error" && !type->starts_with(kSeedTranscriptionPrefix)) continue;
      std::unique_lock lk(sync.mu);
      // A full queue pauses reading until the main loop takes an event and notifies.
      sync.cv.wait(lk, [&] { return readerCtx.doneLocked() || events.size() < kDoubaoEventQueueCap; });
      if (readerCtx.doneLocked()) break;
      events.push_back({*type, *item, *delta, *text});
      lk.unlock();
      sync.cv.notify_all();
    }
    {
      std::lock_guard lk(sync.mu);
      eventsClosed = true;
    }
    sync.cv.notify_all();
  });
  struct ender {
    VoiceCtx& readerCtx;
    base::WebSocket& conn;
    std::jthread& reader;
    // The order matters: cancelling readerCtx frees a reader waiting for queue room, cancelling
    // conn frees one blocked in a read, and only then can join return.
    ~ender() {
      readerCtx.cancel();
      conn.cancel();
      reader.join();
    }
  } end{readerCtx, conn, reader};

  // pending is PCM not yet sent, shown the last text emitted.
  std::string pending, shown;
  bool audioOpen = true, started = false, heard = false;
  int waits = 0, quiet = 0, ticksAfterStop = 0;
  seedTranscript tr;
  const std::string zero = doubaoAudioMessage(std::string(kDoubaoFrameBytes, '\0'));
  // Correction runs once, on the final text; partials go out uncorrected.
  auto finish = [&]() -> base::Result<void> {
    if (dialogueBlank(shown)) return base::fail(std::string(kVoiceNothingHeard));
    return finalVoice(postCorrectVoiceTranscript(shown, contextTerms, dialogLines), emit);
  };
  auto readyToEnd = [&] { return pending.empty() && tr.complete() && !dialogueBlank(shown); };
  // If speech was sent after the transcript was complete, more text may follow, so the turn waits
  // 25 ticks after the stop; otherwise 6 quiet frames are enough.
  auto turnCanEnd = [&] {
    return readyToEnd() && ((!heard && quiet >= kSeedQuietFrames) || (heard && ticksAfterStop >= kSeedHeardTicks));
  };
  auto send = [&](const std::string& msg) { return conn.writeBlocking(msg, false, frameWrite).has_value(); };

  auto nextTick = clock::now() + frameInterval;
  enum class got { ended, chunk, closed, event, tick };
  for (;;) {
    got what;
    std::string chunk;
    seedEvent ev;
    bool evClosed = false;
    {
      std::unique_lock lk(sync.mu);
      sync.cv.wait_until(lk, nextTick, [&] {
        // Without the audioOpen test, a queue that stays closed would satisfy the wait at once on
        // each pass and the loop would spin.
        return ctx.doneLocked() || !events.empty() || eventsClosed || (audioOpen && (audio.hasLocked() || audio.closedLocked()));
      });
      if (ctx.doneLocked()) {
        what = got::ended;
      } else if (!events.empty()) {
        what = got::event;
        ev = std::move(events.front());
        events.pop_front();
        sync.cv.notify_all();
      } else if (eventsClosed) {
        // Reached only when events is empty, so what was queued before the reader ended is still
        // handled.
        what = got::event;
        evClosed = true;
      } else if (audioOpen && audio.hasLocked()) {
        what = got::chunk;
        chunk = audio.popLocked();
      } else if (audioOpen && audio.closedLocked()) {
        what = got::closed;
      } else if (clock::now() >= nextTick) {
        what = got::tick;
      } else {
        continue;
      }
    }
    switch (what) {
      case got::ended:
        return broken();
      case got::chunk:
        pending += chunk;
        break;
      case got::closed:
        audioOpen = false;
        if (turnCanEnd()) return finish();
        break;
      case got::event: {
        if (evClosed || ev.Type == "error" || ev.Type.ends_with(".failed")) {
          base::log::printf("voice: dialogue event %s", evClosed ? std::string("(end)") : ev.Type);
          return broken();
        }
        auto [text, applied] = tr.apply(ev.Type, ev.Item, ev.Delta, ev.Text);
        if (!applied) break;
        if (text != shown) {
          shown = text;
          emit("partial", shown, "");
        }
        if (tr.complete() && !audioOpen && pending.empty()) {
          // Ticks already waited since the stop count as quiet: a completion arriving 10 ticks
          // after it ends the turn at once, as 10 is at least 6.
          quiet = std::max(quiet, ticksAfterStop);
          if (!dialogueBlank(shown) && quiet >= kSeedQuietFrames) return finish();
        } else {
          quiet = 0;
        }
        // This event answers the speech heard so far, so the shorter quiet rule applies again.
        heard = false;
        break;
      }
      case got::tick: {
        nextTick += frameInterval;
        // After a stall the schedule restarts from now, so missed ticks are not made up in a
        // burst.
        if (auto now = clock::now(); nextTick < now) nextTick = now + frameInterval;
        {
          std::lock_guard lk(sync.mu);
          while (audioOpen && audio.hasLocked()) pending += audio.popLocked();
          // Checked after draining, so closing the audio here loses no queued chunk.
          if (audioOpen && audio.closedLocked()) audioOpen = false;
        }
        int sent = 0;
        for (int i = 0; i < kDoubaoFramesPerTick; ++i) {
          if (pending.empty()) break;
          if (pending.size() < kDoubaoFrameBytes && audioOpen) {
            if (sent > 0) break;
            // An incomplete frame waits for more audio. The keep-alive branch below raises the
            // same counter, so once audio has started, a piece held with waits at 0 goes to 1 and
            // then 2 in one tick and is padded and sent on the next.
            if (waits < kSeedShortWaits) {
              ++waits;
              break;
            }
          }
          std::string frame = pending.substr(0, kDoubaoFrameBytes);
          pending.erase(0, frame.size());
          frame.resize(kDoubaoFrameBytes, '\0');
          // Energy matters only once the transcript is complete, where speech means another item
          // may be coming.
          if (tr.complete()) {
            if (hasDoubaoSpeechEnergy(frame)) {
              quiet = 0;
              heard = true;
            } else {
              ++quiet;
            }
          }
          if (!send(doubaoAudioMessage(frame))) return broken();
          waits = 0;
          started = true;
          ++sent;
        }
        // Nothing went out and the phone is still open: silence is sent on every tick before the
        // first audio frame, and after it only on each 15th wait.
        if (sent == 0 && audioOpen) {
          if (started) {
            if (++waits >= kSeedKeepAliveWaits) {
              if (tr.complete()) ++quiet;
              if (!send(zero)) return broken();
              waits = 0;
            }
          } else if (!send(zero)) {
            return broken();
          }
        } else if (sent == 0) {
          if (turnCanEnd()) return finish();
          if (tr.complete()) ++quiet;
          int k = ticksAfterStop + 1;
          // The same rule as turnCanEnd, but with this tick counted. With no speech heard and
          // quiet at 0, the sixth silent tick ends the turn.
          if (readyToEnd() && ((!heard && quiet >= kSeedQuietFrames) || (heard && k >= kSeedHeardTicks)))
            return finish();
          // Gives up waiting for completion and ends with the text shown so far; finish reports an
          // error if that is blank.
          if (k >= kSeedGiveUpTicks) return finish();
          ticksAfterStop = k;
          if (!send(zero)) return broken();
        } else if (!audioOpen && turnCanEnd()) {
          return finish();
        }
        break;
      }
    }
  }
}

}  // namespace media
