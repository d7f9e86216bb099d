#include "media/voice_doubao.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>

#include "base/digest.h"
#include "base/env.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/websocket.h"
#include "media/voice_correct.h"
#include "media/voice_terms.h"

namespace media {

namespace {

constexpr std::chrono::seconds kBigmodelReadBound{90};  // longer than any dictation
constexpr int kHttpUnauthorized = 401;
constexpr int kHttpForbidden = 403;

base::Error sentence(std::string_view s) { return base::Error(std::string(s)); }
bool blank(std::string_view s) { return base::utf8::trimSpace(s).empty(); }

bool loopbackHost(std::string_view h) {
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(h).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Parse results from the reader task to the session loop, on the context's lock.
struct resultQueue {
  std::deque<doubaoBigmodelMsg> items;
  bool closed = false;
};

struct dialed {
  std::unique_ptr<base::WebSocket> conn;
  int status = 0;
};
dialed dialService(const std::string& url, base::Headers headers, const voiceTimes& times) {
  base::WebSocketOptions o;
  o.headers = std::move(headers);
  o.envProxy = true;
  o.handshakeTimeout = times.handshake;
  o.handshakeStatus = std::make_shared<int>(0);
  auto c = base::dialWebSocketBlocking(url, o);
  dialed d;
  d.status = *o.handshakeStatus;
  if (c) d.conn = std::move(*c);
  return d;
}

}  // namespace

std::string doubaoKeyPath() {
  std::string data = base::env::get("XDG_DATA_HOME");
  if (data.empty()) data = base::env::get("HOME") + "/.local/share";
  return data + "/Kelvane/doubao.key";
}

base::Result<std::string> readDoubaoKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(sentence(kVoiceNoKey));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return base::fail(sentence(kVoiceNoKey));
  }
  std::string key;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || key.size() + static_cast<size_t>(n) > kDoubaoKeyMaxBytes) {
      ::close(fd);
      return base::fail(sentence(kVoiceBroken));
    }
    if (n == 0) break;
    key.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::string(base::utf8::trimSpace(key));
}

base::Result<std::string> doubaoEndpoint(std::string_view base, std::string_view path) {
  std::string_view b = base::utf8::trimSpace(base);
  while (b.ends_with('/')) b.remove_suffix(1);
  bool tls = b.starts_with("wss://");
  if (!tls && !b.starts_with("ws://")) return base::fail(sentence(kVoiceNoKey));
  std::string_view host = b.substr(tls ? 6 : 5);
  if (host.find('/') != std::string_view::npos || host.find('@') != std::string_view::npos || host.empty())
    return base::fail(sentence(kVoiceNoKey));
  std::string_view name = host;
  if (name.starts_with('[')) {
    name = name.substr(0, name.find(']') + 1);
  } else if (auto c = name.rfind(':'); c != std::string_view::npos) {
    name = name.substr(0, c);
  }
  // The key goes with every connection: plain ws only to this machine.
  if (!tls && !loopbackHost(name)) return base::fail(sentence(kVoiceNoKey));
  return std::string(b) + std::string(path);
}

std::string newDoubaoUUID() {
  std::string b = base::randomBytes(16);
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3F) | 0x80);
  std::string h = base::hexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

base::Result<void> doubaoBigmodelStream(VoiceCtx& parent, base::WebSocket& conn, VoiceQueue& audio,
                                        const VoiceEmit& emit, const bigmodelStreamOptions& opts,
                                        std::optional<doubaoBigmodelError>* svc) {
  using clock = std::chrono::steady_clock;
  conn.setReadLimit(kBigmodelPayloadMaxBytes);
  VoiceCtx ctx(parent);
  uint64_t closeHook = ctx.onDone([&conn] { conn.cancel(); });
  auto endWait = opts.endWait.count() > 0 ? opts.endWait : std::chrono::milliseconds(2200);
  auto quietWait = opts.quietWait.count() > 0 ? opts.quietWait : std::chrono::milliseconds(350);
  quietWait = std::min(quietWait, endWait);

  std::string request = encodeDoubaoBigmodelPacket(kBigmodelFullRequest, doubaoBigmodelRequest(opts.corpus), false,
                                                   opts.gzipRequest);
  if (!conn.writeBlocking(request, true, opts.frameWrite)) {
    ctx.forget(closeHook);
    return base::fail(sentence(kVoiceBroken));
  }
  if (!opts.skipReady) emit("ready", "", "seedasr2");

  auto& sync = ctx.sync();
  resultQueue results;
  VoiceCtx readerCtx(ctx);
  std::jthread reader([&] {
    for (;;) {
      auto m = conn.readBlocking(kBigmodelReadBound);
      if (!m) break;
      if (!m->binary) continue;
      doubaoBigmodelMsg msg = parseDoubaoBigmodelResponse(m->data);
      bool stop = msg.err.has_value();
      std::unique_lock lk(sync.mu);
      sync.cv.wait(lk, [&] { return readerCtx.doneLocked() || results.items.size() < kBigmodelResultQueueCap; });
      if (readerCtx.doneLocked()) break;
      results.items.push_back(std::move(msg));
      lk.unlock();
      sync.cv.notify_all();
      if (stop) break;
    }
    {
      std::lock_guard lk(sync.mu);
      results.closed = true;
    }
    sync.cv.notify_all();
  });
  struct ender {
    VoiceCtx& ctx;
    VoiceCtx& readerCtx;
    base::WebSocket& conn;
    std::jthread& reader;
    uint64_t hook;
    ~ender() {
      readerCtx.cancel();
      conn.cancel();
      reader.join();
      ctx.forget(hook);
    }
  } end{ctx, readerCtx, conn, reader, closeHook};

  std::string transcript;
  bool closing = false, gotValid = false, speaking = false, audioOpen = true, broken = false;
  doubaoPCMPreRoll pre;
  struct {
    bool on = false;
    bool quiet = false;
    clock::time_point at;
  } timer;
  auto finish = [&]() -> base::Result<void> {
    if (blank(transcript)) return base::fail(sentence(kVoiceNothingHeard));
    return finalVoice(postCorrectVoiceTranscript(transcript, opts.contextTerms, opts.dialogLines), emit);
  };
  auto arm = [&](bool quiet) {
    if (timer.on) {
      if (quiet && !timer.quiet) {
        timer.quiet = true;
        timer.at = clock::now() + quietWait;
      }
      return;
    }
    timer = {true, quiet, clock::now() + (quiet ? quietWait : endWait)};
  };
  auto sendAudio = [&](std::string_view pcm, bool last) {
    return conn.writeBlocking(encodeDoubaoBigmodelPacket(kBigmodelAudioOnly, pcm, last, false), true, opts.frameWrite)
        .has_value();
  };

  enum class got { ended, fired, result, resultsClosed, chunk, audioClosed };
  for (;;) {
    got what;
    std::string chunk;
    doubaoBigmodelMsg msg;
    {
      std::unique_lock lk(sync.mu);
      auto fired = [&] { return timer.on && clock::now() >= timer.at; };
      auto ready = [&] {
        return ctx.doneLocked() || fired() || !results.items.empty() || results.closed ||
               (audioOpen && (audio.hasLocked() || audio.closedLocked()));
      };
      if (timer.on) {
        sync.cv.wait_until(lk, timer.at, ready);
      } else {
        sync.cv.wait(lk, ready);
      }
      if (ctx.doneLocked()) {
        what = got::ended;
      } else if (!results.items.empty()) {
        what = got::result;
        msg = std::move(results.items.front());
        results.items.pop_front();
        sync.cv.notify_all();
      } else if (fired()) {
        what = got::fired;
      } else if (audioOpen && audio.hasLocked()) {
        what = got::chunk;
        chunk = audio.popLocked();
      } else if (audioOpen && audio.closedLocked()) {
        what = got::audioClosed;
      } else if (results.closed) {
        what = got::resultsClosed;
      } else {
        continue;  // the timer's wait ended early
      }
    }
    switch (what) {
      case got::ended:
        return base::fail(sentence(kVoiceBroken));
      case got::fired:
        if (broken) return base::fail(sentence(kVoiceBroken));
        return finish();
      case got::chunk: {
        if (chunk.empty()) break;
        if (opts.replay) opts.replay->append(chunk);
        if (!speaking) {
          if (chunk.size() < 2 || !hasDoubaoBigmodelEnergy(chunk)) {
            pre.push(chunk);
            break;
          }
          chunk = pre.drainWith(chunk);
        }
        if (!sendAudio(chunk, false)) {
          if (closing && !blank(transcript)) return finish();
          // What the service sent before the connection broke still counts: its results are
          // taken until the reader ends with the connection (bounded by the end wait).
          broken = true;
          audioOpen = false;
          timer = {true, false, clock::now() + endWait};
          break;
        }
        speaking = true;
        break;
      }
      case got::audioClosed:
        pre.clear();
        if (opts.replay && !gotValid) opts.replay->closed = true;
        if (!speaking) return finish();
        if (!sendAudio("", true)) {
          if (blank(transcript)) return base::fail(sentence(kVoiceBroken));
          return finish();
        }
        arm(false);
        audioOpen = false;
        closing = true;
        break;
      case got::result: {
        if (msg.err) {
          if (!gotValid) {
            if (svc && msg.svc) *svc = msg.svc;
            return base::fail(*msg.err);
          }
          if (closing && !blank(transcript)) return finish();
          return base::fail(sentence(kVoiceBroken));
        }
        const auto& r = *msg.resp;
        if (!gotValid && opts.replay) {
          opts.replay->clear();
          opts.replay->sawValid = true;
        }
        std::string text = r.Text;
        if ((r.Final || r.Definite) && !text.empty())
          text = postCorrectVoiceTranscript(text, opts.contextTerms, opts.dialogLines);
        if (!text.empty() && text != transcript) {
          emit("partial", text, "");
          transcript = text;
        }
        if (r.Final) {
          if (closing && !blank(transcript)) return finish();
          return base::fail(sentence(kVoiceNothingHeard));
        }
        if (closing && r.Definite && !blank(transcript)) arm(true);
        gotValid = true;
        break;
      }
      case got::resultsClosed:
        if (closing && !blank(transcript)) return finish();
        return base::fail(sentence(kVoiceBroken));
    }
  }
}

base::Result<void> doubaoLiveWithConfig(VoiceCtx& parent, VoiceQueue& audio, const VoiceEmit& emit,
                                        const doubaoLiveConfig& cfg) {
  VoiceCtx ctx(parent);
  // Replay queues and their forwarding tasks; the tasks end with ctx, before the queues go.
  std::vector<std::unique_ptr<VoiceQueue>> replayQueues;
  std::vector<std::jthread> replayTasks;
  struct leave {
    VoiceCtx& ctx;
    std::vector<std::jthread>& tasks;
    ~leave() {
      ctx.cancel();
      for (auto& t : tasks) t.join();
    }
  } guard{ctx, replayTasks};
  bool readySent = false;
  VoiceEmit filtered = [&](std::string_view state, std::string_view text, std::string_view engine) {
    if (state == "ready") {
      if (readySent) return;
      readySent = true;
    }
    emit(state, text, engine);
  };
  VoiceQueue* input = &audio;
  std::string mode = base::utf8::lower(base::utf8::trimSpace(cfg.mode));
  bool keyRefused = false;
  if (mode != "duplex" && mode != "seeduplex" && mode != "legacy") {
    auto corpus = buildDoubaoBigmodelCorpus(cfg.staticTerms, cfg.contextTerms, cfg.dialogContext);
    for (int attempt = 0; attempt < 2; ++attempt) {
      base::Headers h;
      h.set("X-Api-Key", cfg.key);
      h.set("X-Api-Resource-Id", std::string(kDoubaoResourceID));
      h.set("X-Api-Connect-Id", newDoubaoUUID());
      dialed d = dialService(cfg.asrURL, std::move(h), cfg.times);
      if (d.status == kHttpUnauthorized || d.status == kHttpForbidden) {
        base::log::printf("voice: Seed-ASR 2.0 (%s) returned HTTP %d; falling back to Seeduplex 3.0 (two-pass)",
                          kDoubaoResourceID, d.status);
        keyRefused = true;
      }
      if (!d.conn) {
        if (!keyRefused)
          base::log::printf("voice: Seed-ASR 2.0 (%s) connect failed; falling back to Seeduplex 3.0 (two-pass)",
                            kDoubaoResourceID);
        break;
      }
      bigmodelStreamOptions o;
      if (corpus) o.corpus = corpus->Context;
      o.endWait = cfg.times.endWait;
      o.quietWait = cfg.times.quietWait;
      o.frameWrite = cfg.times.frameWrite;
      doubaoPCMReplay replay;
      o.replay = &replay;
      o.skipReady = readySent;
      o.contextTerms = cfg.contextTerms;
      o.dialogLines = cfg.dialogContext;
      std::optional<doubaoBigmodelError> svc;
      auto r = doubaoBigmodelStream(ctx, *d.conn, *input, filtered, o, &svc);
      d.conn->cancel();
      if (r) return r;
      if (r.error().text() == kVoiceNothingHeard || ctx.done() || replay.sawValid) return r;
      // Nothing was recognised: the audio heard so far goes to the next attempt, then the rest.
      input = replayDoubaoPCM(ctx, replay.chunks, replay.closed, input, replayQueues, replayTasks);
      if (attempt == 0 && corpus && svc && svc->isParamError()) {
        corpus.reset();
        continue;
      }
      if (svc)
        base::log::printf("voice: Seed-ASR 2.0 (%s) error code=%d; falling back to Seeduplex 3.0 (two-pass)",
                          kDoubaoResourceID, svc->Code);
      break;
    }
  }
  base::Headers h;
  h.set("X-Api-Key", cfg.key);
  dialed d = dialService(cfg.dialogueURL, std::move(h), cfg.times);
  if (d.status == kHttpUnauthorized || d.status == kHttpForbidden) return base::fail(sentence(kVoiceKeyRefused));
  if (!d.conn) return base::fail(sentence(keyRefused ? kVoiceKeyRefused : kVoiceBroken));
  auto r = doubaoStreamWithContext(ctx, *d.conn, *input, filtered, cfg.times.frameInterval, cfg.contextTerms,
                                   cfg.dialogContext, cfg.times.frameWrite);
  d.conn->cancel();
  return r;
}

base::Result<void> doubaoLiveWithOptions(VoiceCtx& ctx, const std::vector<std::string>& terms,
                                         const std::vector<std::string>& lines, VoiceQueue& audio,
                                         const VoiceEmit& emit, const voiceTimes& times) {
  auto key = readDoubaoKey(doubaoKeyPath());
  if (!key) return base::fail(key.error());
  std::string baseURL = base::env::get(kDoubaoURLEnv);
  auto asr = doubaoEndpoint(baseURL, kDoubaoAsrPath);
  auto dialogue = doubaoEndpoint(baseURL, kDoubaoDialoguePath);
  if (!asr || !dialogue) {
    base::log::printf("voice: %s is missing or not a wss address", kDoubaoURLEnv);
    return base::fail(sentence(kVoiceNoKey));
  }
  doubaoLiveConfig cfg;
  cfg.key = std::move(*key);
  cfg.mode = base::env::get(kDoubaoModeEnv);
  cfg.asrURL = std::move(*asr);
  cfg.dialogueURL = std::move(*dialogue);
  cfg.times = times;
  cfg.staticTerms = staticTerms();
  cfg.contextTerms = terms;
  cfg.dialogContext = lines;
  return doubaoLiveWithConfig(ctx, audio, emit, cfg);
}

}  // namespace media
