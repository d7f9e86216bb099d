// WebRTC tests: they run in a private network namespace (scripts/netns-run).
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/testing.h"
#include "media/rtc_peer.h"

namespace media {
namespace {

using namespace std::chrono_literals;

using base::testing::kHang;

// Gathers one peer's callbacks for the test thread. They come from the peer's own thread, so mu
// guards the flag and the lists, and waitFor runs its predicate with mu held, which lets the
// predicate read them directly.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> messages, frames;
  // False means the predicate still did not hold when t ran out.
  template <class P>
  bool waitFor(P p, std::chrono::milliseconds t = kHang) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, p);
  }
  // The callbacks hold this, so a Seen must stay in place and outlive its peer; the test declares
  // both before the peers.
  RtcCallbacks callbacks() {
    RtcCallbacks cb;
    cb.onOpen = [this] { note([&] { open = true; }); };
    cb.onMessage = [this](std::string m) { note([&] { messages.push_back(std::move(m)); }); };
    cb.onOpus = [this](std::string f) { note([&] { frames.push_back(std::move(f)); }); };
    return cb;
  }
  // Changes the state under mu and notifies only after letting go of it, so the woken waiter does
  // not run straight into a held lock.
  template <class F>
  void note(F f) {
    {
      std::lock_guard lk(mu);
      f();
    }
    cv.notify_all();
  }
};

TEST(RtcPeer, OfferAnswerChannelAndOneOpusFrame) {
  Seen mac, fake;
  auto offerer = RtcPeer::create(RtcPeer::Role::offer, mac.callbacks(), kHang);
  ASSERT_TRUE(offerer) << offerer.error().text();
  auto answerer = RtcPeer::create(RtcPeer::Role::answer, fake.callbacks(), kHang);
  ASSERT_TRUE(answerer) << answerer.error().text();

  auto offer = (*offerer)->createOffer(kHang);
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_NE(offer->find("OPUS/48000/2"), std::string::npos) << *offer;
  EXPECT_NE(offer->find("webrtc-datachannel"), std::string::npos) << *offer;
  auto answer = (*answerer)->answer(*offer, kHang);
  ASSERT_TRUE(answer) << answer.error().text();
  // createOffer does not wait for candidates, so candidate lines are required only here. The test
  // exchanges no candidates later, so the answer has to carry them.
  EXPECT_NE(answer->find("a=candidate"), std::string::npos) << *answer;
  ASSERT_TRUE((*offerer)->setAnswer(*answer, kHang));
  ASSERT_TRUE(mac.waitFor([&] { return mac.open; })) << "the data channel did not open";

  int err = 0;
  // At 16 kHz mono the 320 samples below last 20 ms, the length sendOpus gives each sample of the
  // track.
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_TRUE(enc);
  std::vector<opus_int16> pcm(320, 0);
  // A sawtooth with a period of 40 samples, 400 Hz at this rate, rising from -8000 to 39 * 400 -
  // 8000 = 7600.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<opus_int16>((i % 40) * 400 - 8000);
  unsigned char out[1500];
  int n = opus_encode(enc, pcm.data(), 320, out, sizeof out);
  // Freed before n is checked, since a failing ASSERT returns from the test at once.
  opus_encoder_destroy(enc);
  ASSERT_GT(n, 0);
  std::string frame(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // Frames until one arrives: the first ones may go out before the media path is up.
  bool got = false;
  // The 20 ms wait also paces the sending to the real length of a frame.
  for (auto until = std::chrono::steady_clock::now() + kHang; !got && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE((*offerer)->sendOpus(frame));
    got = fake.waitFor([&] { return !fake.frames.empty(); }, 20ms);
  }
  ASSERT_TRUE(got) << "no Opus frame reached the answering side";
  {
    // More frames may still come in on the peer's thread, so the read needs the lock. The frames
    // sent are all the same, so whichever arrived first must match byte for byte.
    std::lock_guard lk(fake.mu);
    EXPECT_EQ(fake.frames.front(), frame);
  }
  // Each side learns of the open channel by itself: mac.open says nothing about the answering
  // side, which is the one that sends now.
  ASSERT_TRUE(fake.waitFor([&] { return fake.open; }));
  ASSERT_TRUE((*answerer)->sendText(R"({"type":"input_transcript.added","item":{"text":"你好"}})"));
  ASSERT_TRUE(mac.waitFor([&] { return !mac.messages.empty(); }));
}

}  // namespace
}  // namespace media

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "media/voice_codex.h"
#include "media/voice_testing.h"

namespace media {
namespace {

// Needs ORVIK_BINARY_DIR in the environment of the test run.
std::string fakeCodexDir() { return std::string(std::getenv("ORVIK_BINARY_DIR")) + "/fake-codex"; }

// A file that cannot be opened gives an empty vector, as when no app server ran to write the log.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One Codex dictation against the stand-in app server: the phone's audio in chunks, then stop.
struct CodexRun {
  std::vector<std::string> events;
  // at[i] is the time of events[i]; both are appended under one lock.
  std::vector<std::chrono::steady_clock::time_point> at;
  std::vector<std::string> log;
  std::string error;

  // Runs one whole dictation and returns when it is over. events and at are appended to and not
  // cleared, so each run needs a fresh CodexRun; the environment variables set here stay changed
  // afterwards.
  void run(const std::string& script, std::vector<std::string> chunks, codexTimes times,
           const std::string& path = fakeCodexDir()) {
    auto dir = std::filesystem::temp_directory_path() / ("codex-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string scriptPath = (dir / "script").string(), logPath = (dir / "log").string();
    // The unnamed stream closes at the end of this statement, so the script is fully written
    // before codexLive starts.
    std::ofstream(scriptPath) << script;
    // The folder is shared by the runs of one process, so an earlier run's log could otherwise be
    // read as this one's.
    std::filesystem::remove(logPath);
    ::setenv("FAKE_CODEX_SCRIPT", scriptPath.c_str(), 1);
    ::setenv("FAKE_CODEX_LOG", logPath.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    VoiceCtx ctx;
    VoiceQueue audio(ctx, kVoiceAudioQueueCap);
    std::mutex mu;
    std::atomic<bool> ended{false};
    VoiceEmit emit = [&](std::string_view state, std::string_view text, std::string_view engine) {
      std::lock_guard lk(mu);
      // A ready event is kept with its engine, the others with their text: "ready codex", "partial
      // 你好".
      events.push_back(std::string(state) + " " + std::string(state == "ready" ? engine : text));
      at.push_back(std::chrono::steady_clock::now());
    };
    std::jthread feeder([&] {
      // The phone speaks once the audio path is up, as a real phone would after "ready".
      for (auto until = std::chrono::steady_clock::now() + kHang; !ended && std::chrono::steady_clock::now() < until;) {
        {
          std::lock_guard lk(mu);
          if (!events.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
      }
      // Reached after the first event, the end of the dictation or kHang, whichever comes first.
      // Closing the queue stands for the phone's stop.
      for (auto& c : chunks) audio.push(c, ctx);
      audio.close();
    });
    auto r = codexLive(ctx, audio, emit, times);
    if (!r) error = r.error().text();
    // Releases a feeder still waiting for a first event that never came; otherwise the join could
    // take up to kHang.
    ended = true;
    ctx.cancel();
    feeder.join();
    log = readLines(logPath);
  }
  // The app server was ended and its private folder removed, however the dictation ended.
  void expectAppServerGone() const {
    for (const auto& l : log) {
      if (!l.starts_with("start cwd=")) continue;
      // "start cwd=" is 10 characters long. In "start cwd=/tmp/kelvane-voice-a pid=42" the mark "
      // pid=" is at 30, so the folder is the 20 characters from 10 on, and the number starts 5
      // after the mark.
      std::string cwd = l.substr(10, l.find(" pid=") - 10);
      EXPECT_NE(cwd.find("/kelvane-voice-"), std::string::npos) << cwd;
      EXPECT_FALSE(std::filesystem::exists(cwd)) << cwd;
      pid_t pid = std::stoi(l.substr(l.find(" pid=") + 5));
      // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
      // nobody has waited for still exists, so this also requires that it was reaped.
      EXPECT_NE(::kill(pid, 0), 0) << "app server " << pid << " still runs";
    }
  }
  bool logHas(std::string_view prefix) const {
    for (const auto& l : log)
      if (l.starts_with(prefix)) return true;
    return false;
  }
};

// Short timers where a row waits for them; the waits for the peer only catch a hang.
codexTimes quickTimes() {
  codexTimes t;
  t.answer = kHang;
  t.open = kHang;
  t.end = 1500ms;
  t.quiet = 400ms;
  return t;
}

// The sawtooth of the peer test as little-endian 16-bit samples, cut into chunks of 3200 bytes,
// 100 ms at 16 kHz. 6400 bytes give two chunks, 96000 give thirty, and 1280 give a single short
// one.
std::vector<std::string> speech(size_t bytes) {
  std::string pcm(bytes, '\0');
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    auto v = static_cast<int16_t>(((i / 2) % 40) * 400 - 8000);
    pcm[i] = static_cast<char>(v & 0xFF);
    pcm[i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  std::vector<std::string> out;
  for (size_t at = 0; at < pcm.size(); at += 3200) out.push_back(pcm.substr(at, 3200));
  return out;
}

TEST(CodexVoice, PiecesJoinedAndFinalAfterTheQuietTimer) {
  CodexRun r;
  r.run("piece 3 你好\npiece 6 世界\n", speech(6400), quickTimes());
  EXPECT_EQ(r.error, "");
  // Each partial carries the whole text so far, not just the new piece.
  EXPECT_EQ(r.events, (std::vector<std::string>{"ready codex", "partial 你好", "partial 你好世界", "final 你好世界"}));
  // 960 samples are 20 ms at 48 kHz, one frame of the track.
  EXPECT_TRUE(r.logHas("opus 1 decoded 960")) << ::testing::PrintToString(r.log);
  EXPECT_TRUE(r.logHas("thread cwd matches"));
  EXPECT_TRUE(r.logHas("recv initialized"));
  r.expectAppServerGone();
}

TEST(CodexVoice, ShortInputPaddedAndAPieceAfterItStartsTheQuietTimer) {
  // 300 bytes: one frame padded with zeros; the piece comes later, after the buffer ran dry,
  // and the quiet timer ends the dictation well before the end timer.
  CodexRun r;
  auto t = quickTimes();
  // Far above the 400 ms quiet time, so the gap measured below tells which timer ended the
  // dictation.
  t.end = 20s;
  r.run("piece 20 好\n", {std::string(300, '\x11')}, t);
  // An ASSERT, because at[2] exists only if all three events came.
  ASSERT_EQ(r.events, (std::vector<std::string>{"ready codex", "partial 好", "final 好"}));
  auto quiet = r.at[2] - r.at[1];
  EXPECT_GE(quiet, t.quiet);
  EXPECT_LT(quiet, t.end);
}

TEST(CodexVoice, WithoutALatePieceTheEndTimerEnds) {
  // The only piece comes while the phone still speaks (3 s of speech: long past the piece on a
  // loaded machine): the final waits for the end timer after the buffer ran dry.
  CodexRun r;
  auto t = quickTimes();
  // Longer than the 400 ms quiet time: a gap of at least 1 s shows that the early piece did not
  // start the quiet timer.
  t.end = 1s;
  r.run("piece 2 好\n", speech(96000), t);
  ASSERT_EQ(r.events, (std::vector<std::string>{"ready codex", "partial 好", "final 好"}));
  EXPECT_GE(r.at[2] - r.at[1], t.end);
}

TEST(CodexVoice, ScriptsGiveTheirErrors) {
  struct Case {
    const char* name;
    std::string script;
    std::string path;
    std::string error;
  } cases[] = {
      {"initialize error", "initialize error\n", fakeCodexDir(), std::string(kVoiceCodexUnavailable)},
      {"request from the server", "request\n", fakeCodexDir(), std::string(kVoiceCodexUnavailable)},
      {"no answer", "no answer\n", fakeCodexDir(), std::string(kVoiceCodexUnavailable)},
      {"channel never opens", "no channel\n", fakeCodexDir(), std::string(kVoiceCodexNoMedia)},
      {"nothing transcribed", "", fakeCodexDir(), std::string(kVoiceNothingHeard)},
      {"no app server", "", "/nonexistent-bin", std::string(kVoiceCodexNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = quickTimes();
    // Short only where the row waits for that timer; elsewhere long enough for a loaded machine.
    t.answer = c.script == "no answer\n" ? 2s : kHang;
    t.open = c.script == "no channel\n" ? 2s : kHang;
    t.end = 300ms;
    CodexRun r;
    r.run(c.script, speech(1280), t, c.path);
    EXPECT_EQ(r.error, c.error) << "stand-in: " << ::testing::PrintToString(r.log);
    // No row yields a piece of text, so "ready codex" is the only event allowed, and a row that
    // fails early may have none.
    for (const auto& e : r.events) EXPECT_TRUE(e == "ready codex") << e;
    r.expectAppServerGone();
  }
}

// Through the relay and the agent's voice loop: the phone's dictation in mode "codex".
class CodexDictation : public testing::DictationFixture {};

TEST_F(CodexDictation, PhoneThroughRelayAndAgent) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"app server", fakeCodexDir(), {"ready codex", "partial 你好", "partial 你好世界", "final 你好世界"}},
      {"no app server", "/nonexistent-bin", {"error Mac 未找到 Codex"}},
  };
  // Copied into a string, since the setenv calls below may invalidate the pointer getenv returned.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = std::filesystem::temp_directory_path() / ("codex-dictation-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "script") << "piece 3 你好\npiece 6 世界\n";
    ::setenv("FAKE_CODEX_SCRIPT", (dir / "script").c_str(), 1);
    ::setenv("FAKE_CODEX_LOG", (dir / "log").c_str(), 1);
    ::setenv("PATH", c.path.c_str(), 1);
    // Set before startLoop, because the provider is built from times there.
    times.codex.end = 1500ms;
    times.codex.quiet = 400ms;
    startLoop(liveProviderWithOptions(times));
    ASSERT_TRUE(parked());
    testing::Phone p = phone();
    ASSERT_TRUE(p.hello("codex"));
    ASSERT_TRUE(p.audio(testing::loudPCM(3200)));
    ASSERT_TRUE(p.text("stop"));
    EXPECT_EQ(p.events(), c.want);
    ASSERT_TRUE(stopLoop());
    // Removed only once the loop has stopped, as the script and the log live in this folder.
    std::filesystem::remove_all(dir);
  }
  ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace media
