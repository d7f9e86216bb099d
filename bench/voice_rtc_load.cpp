// Codex voice and dialogue figures: the 20 ms tick's lateness (p99) in the loop the engine runs,
// against an idle clock_nanosleep loop; Opus encoding's real-time factor; the time from the
// phone's stop to the final in both engines against their stand-ins (the stand-in codex over
// WebRTC, the stand-in speech service's dialogue endpoint). The WebRTC part runs in a private
// network namespace: the program runs itself again under scripts/netns-run.
//
//   voice_rtc_load [--ticks N] [--stops N]
#include <opus/opus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench/load.h"
#include "media/voice_codex.h"
#include "media/voice_doubao.h"
#include "media/voice_fake.h"
#include "media/voice_session.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int ticks = 500;
  int stops = 3;
};

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Sorts its own copy and takes the value at p times the count. For 500 values, 0.99 gives index
// 495; 1.0 would give 500 and is held to 499, the largest value. No values give 0.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
double median(std::vector<double> v) { return pct(std::move(v), 0.5); }

// A square wave that changes sign every 8 samples and loudness every 1600: first 1500, then 3000.
// Samples are 16 bits with the low byte first.
std::string speech(size_t samples) {
  std::string s;
  for (size_t i = 0; i < samples; ++i) {
    auto v = static_cast<int16_t>(3000.0 * ((i / 8) % 2 ? 1 : -1) * (0.5 + 0.5 * ((i / 1600) % 2)));
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return s;
}

// The engine's loop shape: a condition-variable wait until the next 20 ms tick, woken also by
// the phone's audio arriving every 100 ms, one frame encoded per tick. Lateness of each tick.
std::vector<double> engineTicks(int n) {
  media::VoiceCtx ctx;
  media::VoiceQueue audio(ctx, media::kVoiceAudioQueueCap);
  // Each push of 3200 bytes is five frames of 640, which matches the five ticks in 100 ms. The
  // queue is declared earlier, so it outlives this thread.
  std::jthread phone([&](std::stop_token st) {
    std::string chunk = speech(1600);
    while (!st.stop_requested() && audio.push(chunk, ctx)) std::this_thread::sleep_for(100ms);
  });
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  std::string buffer;
  std::vector<double> late;
  // The queue's hasLocked() and popLocked() are called with this mutex held, the same one the wait
  // releases and takes again.
  auto& sync = ctx.sync();
  auto next = clk::now() + 20ms;
  opus_int16 pcm[320];
  unsigned char out[1500];
  while (static_cast<int>(late.size()) < n) {
    std::string chunk;
    {
      std::unique_lock lk(sync.mu);
      sync.cv.wait_until(lk, next, [&] { return audio.hasLocked(); });
      if (audio.hasLocked()) chunk = audio.popLocked();
    }
    // Audio wakes the loop before the tick is due. The bytes are kept and the loop waits again for
    // the same deadline, so arriving audio does not move the schedule and is not counted as a
    // tick.
    if (!chunk.empty()) {
      buffer += chunk;
      continue;
    }
    auto now = clk::now();
    if (now < next) continue;
    late.push_back(ms(now - next));
    // Advances from the deadline, not from now, so one late tick does not push back those after
    // it. A tick 3 ms late leaves 17 ms for the next.
    next += 20ms;
    // 640 bytes are 320 samples, 20 ms at 16 kHz. With less than that the tick passes without
    // encoding. The lateness is noted before this work, so encoding can only delay later ticks.
    if (buffer.size() >= 640) {
      std::memcpy(pcm, buffer.data(), 640);
      buffer.erase(0, 640);
      if (opus_encode(enc, pcm, 320, out, sizeof out) < 0) std::fprintf(stderr, "opus_encode failed\n");
    }
  }
  // Both come before the phone thread is joined at the end of the scope, so that a push() still
  // waiting on the queue is released.
  ctx.cancel();
  audio.close();
  phone.request_stop();
  opus_encoder_destroy(enc);
  return late;
}

std::vector<double> nanosleepTicks(int n) {
  std::vector<double> late;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int i = 0; i < n; ++i) {
    next.tv_nsec += 20'000'000;
    // Keeps tv_nsec below one second, as the call requires: 990,000,000 + 20,000,000 becomes
    // 10,000,000 with one second carried.
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    // A signal can end the sleep early. The deadline is absolute, so calling again with the same
    // value does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    late.push_back(static_cast<double>(now.tv_sec - next.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec - next.tv_nsec) / 1e6);
  }
  return late;
}

void benchTicks(const Options& o) {
  // The two loops run one after the other, so they do not compete for the processor.
  auto ours = engineTicks(o.ticks);
  auto ref = nanosleepTicks(o.ticks);
  double p99 = pct(ours, 0.99), r99 = pct(ref, 0.99);
  std::printf("20 ms tick lateness: p50 %.3f ms, p99 %.3f ms, max %.3f ms (clock_nanosleep p50 %.3f, p99 %.3f ms)\n",
              pct(ours, 0.5), p99, pct(ours, 1.0), pct(ref, 0.5), r99);
  load::summary("voice 20 ms tick jitter p99", load::text("%.3f ms", p99), load::text("%.3f ms clock_nanosleep", r99),
                load::text("%.1fx", r99 > 0 ? p99 / r99 : 0), load::verdict("< 5 ms", p99 < 5));
}

void benchOpus() {
  const int seconds = 60;
  std::string pcm = speech(16000 * seconds);
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_int16 frame[320];
  unsigned char out[1500];
  size_t bytes = 0;
  auto t0 = clk::now();
  // 60 s at 16,000 samples a second is 1,920,000 bytes, or 3000 frames of 640.
  for (size_t at = 0; at + 640 <= pcm.size(); at += 640) {
    std::memcpy(frame, pcm.data() + at, 640);
    // An encoding error is a negative number; it counts as 0 bytes, since the cast would turn it
    // into a huge size.
    bytes += static_cast<size_t>(std::max(0, opus_encode(enc, frame, 320, out, sizeof out)));
  }
  double enc_ms = ms(clk::now() - t0);
  opus_encoder_destroy(enc);
  // Reference: only the copy into frames, the part of the work that is not encoding.
  size_t sink = 0;
  t0 = clk::now();
  for (size_t at = 0; at + 640 <= pcm.size(); at += 640) {
    std::memcpy(frame, pcm.data() + at, 640);
    // Uses one sample of each frame so that the copy is not dropped as unused. A negative sample
    // wraps in the sum, which does not matter because only its remainder is printed.
    sink += static_cast<size_t>(frame[at % 320]);
  }
  double copy_ms = ms(clk::now() - t0);
  // Encoding time over the length of the audio: 600 ms for 60 s would be 0.01. Below 1 means
  // faster than the speech comes in.
  double rtf = enc_ms / (seconds * 1000.0);
  std::printf("opus: %d s of audio encoded in %.1f ms (real-time factor %.4f, %zu bytes; frame copy %.3f ms) %zu\n", seconds,
              enc_ms, rtf, bytes, copy_ms, sink % 7);
  load::summary("voice Opus encoding real-time factor", load::text("%.4f", rtf), load::text("%.3f ms copy", copy_ms),
                "-", load::verdict("< 1", rtf < 1));
}

struct Timed {
  clk::time_point stop, final;
  std::string error;
};

// One dictation straight into an engine: the audio, the stop, the time to the final event.
template <class Engine>
Timed dictate(Engine engine, const std::string& pcm) {
  media::VoiceCtx ctx;
  media::VoiceQueue audio(ctx, media::kVoiceAudioQueueCap);
  Timed t;
  std::atomic<bool> ready{false};
  // The engine reports through this. The first ready lets the phone thread start speaking, and if
  // final comes more than once the last one sets the time.
  media::VoiceEmit emit = [&](std::string_view state, std::string_view, std::string_view) {
    if (state == "ready") ready = true;
    if (state == "final") t.final = clk::now();
  };
  std::jthread phone([&] {
    // Waits at most 2000 × 5 ms, about 10 s, for ready, and leaves early if the engine is done. It
    // then sends the audio in either case.
    for (int i = 0; i < 2000 && !ready && !ctx.done(); ++i) std::this_thread::sleep_for(5ms);
    // At the pace of speech, in 100 ms messages.
    for (size_t at = 0; at < pcm.size(); at += 3200) {
      audio.push(pcm.substr(at, 3200), ctx);
      std::this_thread::sleep_for(100ms);
    }
    // Closing the queue is the stop itself, so the time is taken right before it.
    t.stop = clk::now();
    audio.close();
  });
  // Runs on the calling thread until the dictation is over, while the phone thread feeds the
  // queue.
  auto r = engine(ctx, audio, emit);
  if (!r) t.error = r.error().text();
  // If the engine ended early, this frees the phone thread from its wait for ready. The join then
  // makes the stop time, written by that thread, ready to be read in the result.
  ctx.cancel();
  phone.join();
  return t;
}

void benchCodexStop(const Options& o, const std::string& fakeDir) {
  auto dir = std::filesystem::temp_directory_path() / ("voice-rtc-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 1 s of speech: 50 frames; the last piece comes 5 frames after the buffer ran dry.
  std::ofstream(dir / "script") << "piece 10 你好\npiece 55 世界\n";
  ::setenv("FAKE_CODEX_SCRIPT", (dir / "script").c_str(), 1);
  ::setenv("PATH", fakeDir.c_str(), 1);
  media::codexTimes times;
  std::vector<double> each;
  for (int i = 0; i < o.stops; ++i) {
    auto t = dictate([&](media::VoiceCtx& c, media::VoiceQueue& a, const media::VoiceEmit& e) {
      return media::codexLive(c, a, e, times);
    }, speech(16000));
    if (!t.error.empty()) {
      std::fprintf(stderr, "voice_rtc_load: codex dictation failed: %s\n", t.error.c_str());
      std::exit(1);
    }
    each.push_back(ms(t.final - t.stop));
  }
  std::filesystem::remove_all(dir);
  // The least time to expect: the last piece comes at frame 55, five ticks after the 50 frames of
  // speech, and the quiet timer runs after it.
  double m = median(each), ref = ms(times.quiet + 5 * times.tick);
  std::printf("codex stop to final: %.1f ms (quiet timer after the last piece: %.1f ms)\n", m, ref);
  load::summary("voice stop-to-final, codex (stand-in codex)", load::text("%.1f ms", m),
                load::text("%.1f ms quiet timer", ref), load::text("%.2fx", m / ref), "-");
}

void benchDialogueStop(const Options& o) {
  // 1 s of speech: 25 frames; every item completes with the last one.
  auto script = media::parseFakeSpeechScript("key bench-key\ndialogue 25 completed a 你好世界\n");
  media::FakeSpeech fake(*script);
  media::doubaoLiveConfig cfg;
  cfg.key = "bench-key";
  cfg.mode = "duplex";
  cfg.asrURL = *media::doubaoEndpoint(fake.base(), media::kDoubaoAsrPath);
  cfg.dialogueURL = *media::doubaoEndpoint(fake.base(), media::kDoubaoDialoguePath);
  std::vector<double> each;
  for (int i = 0; i < o.stops; ++i) {
    // 8000 samples are 16,000 bytes: five messages from the phone and 25 frames of 640, the count
    // at which the script completes its item.
    auto t = dictate([&](media::VoiceCtx& c, media::VoiceQueue& a, const media::VoiceEmit& e) {
      return media::doubaoLiveWithConfig(c, a, e, cfg);
    }, speech(8000));
    if (!t.error.empty()) {
      std::fprintf(stderr, "voice_rtc_load: dialogue dictation failed: %s\n", t.error.c_str());
      std::exit(1);
    }
    each.push_back(ms(t.final - t.stop));
  }
  // Six frames of 20 ms, 120 ms.
  double m = median(each), ref = 6 * 20.0;
  std::printf("dialogue stop to final: %.1f ms (six quiet frames: %.1f ms)\n", m, ref);
  load::summary("voice stop-to-final, dialogue endpoint (stand-in)", load::text("%.1f ms", m),
                load::text("%.1f ms six quiet frames", ref), load::text("%.2fx", m / ref), "-");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--ticks") o.ticks = std::atoi(argv[i + 1]);
    if (a == "--stops") o.stops = std::atoi(argv[i + 1]);
  }
  // The variable is set before the program replaces itself, so the second start finds it and goes
  // on to the benchmarks and does not wrap itself again.
  if (!std::getenv("ORVIK_BENCH_WRAPPED")) {
    // The wrapper comes first, then this program and its own arguments, and the null pointer that
    // execv needs as the end of the list.
    std::vector<char*> args{const_cast<char*>(ORVIK_NETNS_RUN), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv("ORVIK_BENCH_WRAPPED", "1", 1);
    ::execv(ORVIK_NETNS_RUN, args.data());
    // Reached only when execv fails, because on success it does not return.
    std::fprintf(stderr, "voice_rtc_load: cannot run %s: %s\n", ORVIK_NETNS_RUN, std::strerror(errno));
    return 1;
  }
  base::log::setSink([](std::string_view) {});
  benchTicks(o);
  benchOpus();
  benchDialogueStop(o);
  // Changes PATH and FAKE_CODEX_SCRIPT for the whole process and does not restore them, so a
  // benchmark placed after it would run with those values.
  benchCodexStop(o, FAKE_CODEX_DIR);
  return 0;
}
