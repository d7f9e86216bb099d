// The dictation task on the Mac: its limits with a recording engine, and the speech service
// engine end to end through a live relay against the stand-in service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/testing.h"
#include "media/voice_codec.h"
#include "media/voice_doubao.h"
#include "media/voice_fake.h"
#include "media/voice_terms.h"
#include "media/voice_testing.h"

namespace media {
namespace {

using namespace media::testing;

// What the recording engine saw of one dictation.
struct Seen {
  // Guards the fields below once the loop runs, since the engine fills them on another thread than
  // the test's.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string mode;
  std::vector<std::string> terms, lines;
  size_t bytes = 0;
  // The context was already cancelled when the engine stopped reading, as opposed to a queue
  // closed by "stop".
  bool cut = false;
  // What the engine passes to finalVoice; a test that wants another text sets it before the loop
  // starts.
  std::string finalText = "好的";

  // False when the engine has not finished within kHang. The done flag stays set, so a Seen serves
  // one finished dictation.
  bool wait() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kHang, [&] { return done; });
  }
};

// An engine that recognises nothing: it announces itself, counts the audio bytes until the queue
// is closed or the context ends, stores what it was given and answers with the prepared text.
VoiceProvider recording(std::shared_ptr<Seen> seen) {
  return [seen](VoiceCtx& ctx, const std::string& mode, const std::vector<std::string>& terms,
                const std::vector<std::string>& lines, VoiceQueue& audio, const VoiceEmit& emit) -> base::Result<void> {
    emit("ready", "", "test");
    size_t bytes = 0;
    {
      auto& s = audio.sync();
      std::unique_lock lk(s.mu);
      for (;;) {
        s.cv.wait(lk, [&] { return audio.hasLocked() || audio.closedLocked() || ctx.doneLocked(); });
        // Queued audio is taken before the end is looked at, so pieces pushed ahead of a "stop" or
        // a cancel are still counted.
        if (audio.hasLocked()) {
          bytes += audio.popLocked().size();
          continue;
        }
        break;
      }
    }
    bool cut = ctx.done();
    std::string text;
    {
      std::lock_guard lk(seen->mu);
      seen->mode = mode;
      seen->terms = terms;
      seen->lines = lines;
      seen->bytes = bytes;
      seen->cut = cut;
      seen->done = true;
      // Copied under the lock, so that the emit in finalVoice, which writes to the socket, runs
      // without it.
      text = seen->finalText;
    }
    seen->cv.notify_all();
    // This text is not one of the sentences for the phone, and the session sends no error event at
    // all once its context is done.
    if (cut) return base::fail("cut");
    return finalVoice(text, emit);
  };
}

// The blank first entry is skipped and does not use up a place: of the 25 terms after it, t0 to
// t23 fill the 24 places and t24 is left out.
TEST(VoiceBounds, StringsAndFinal) {
  std::vector<std::string> terms{"  "};
  for (int i = 0; i < 25; ++i) terms.push_back(" t" + std::to_string(i) + " ");
  auto b = boundVoiceStrings(terms, 24, 160);
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(b.front(), "t0");
  EXPECT_EQ(b.back(), "t23");
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, and three
  // whole characters remain.
  EXPECT_EQ(boundVoiceStrings({"一二三四"}, 8, 3), std::vector<std::string>{"一二三"});
  EXPECT_TRUE(boundVoiceStrings({"a"}, 0, 3).empty());
  EXPECT_TRUE(boundVoiceStrings({"a"}, 3, 0).empty());

  std::vector<std::string> emitted;
  VoiceEmit emit = [&](std::string_view s, std::string_view t, std::string_view e) {
    emitted.push_back(voiceEventJSON(s, t, e));
  };
  EXPECT_EQ(finalVoice("   ", emit).error().text(), kVoiceNothingHeard);
  ASSERT_TRUE(finalVoice(" 你好 ", emit));
  // One entry only: the blank text failed without emitting anything, and the accepted one kept its
  // outer spaces.
  EXPECT_EQ(emitted, std::vector<std::string>{R"({"state":"final","text":" 你好 "})"});
  EXPECT_EQ(voiceEventJSON("ready", "", "seedasr2"), R"({"state":"ready","engine":"seedasr2"})");
  // Dropping "http" from "https:" leaves "s:", which after "ws" reads "wss:"; plain "http:"
  // becomes "ws:".
  EXPECT_EQ(voiceAgentURL("https://r.example:8443"), "wss://r.example:8443/api/agent/voice");
  EXPECT_EQ(voiceAgentURL("http://127.0.0.1:7"), "ws://127.0.0.1:7/api/agent/voice");
}

class DictationTest : public DictationFixture {};

TEST_F(DictationTest, ReadyAudioStopFinal) {
  auto seen = std::make_shared<Seen>();
  startLoop(recording(seen));
  ASSERT_TRUE(parked());
  // The blank term is dropped and term24 falls beyond the 24 places, so the engine should see
  // term0 to term23.
  std::vector<std::string> terms{" "};
  for (int i = 0; i < 25; ++i) terms.push_back("term" + std::to_string(i));
  Phone p = phone();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.hello("doubao", terms, {"line one", std::string(400, 'x')}));
  ASSERT_TRUE(p.audio(loudPCM(16000)));
  ASSERT_TRUE(p.binary("stop"));  // four bytes of audio, not a stop
  ASSERT_TRUE(p.text("stop"));
  EXPECT_EQ(p.events(), (std::vector<std::string>{"ready test", "final 好的"}));
  ASSERT_TRUE(seen->wait());
  EXPECT_EQ(seen->mode, "doubao");
  // 16,000 samples of two bytes make 32,000, and the binary "stop" adds its four bytes as audio.
  EXPECT_EQ(seen->bytes, 32004u);
  ASSERT_EQ(seen->terms.size(), 24u);
  EXPECT_EQ(seen->terms.front(), "term0");
  EXPECT_EQ(seen->lines.size(), 2u);
  // The line of 400 characters is cut to the 300 a dialogue line may have; the short one before it
  // passes whole.
  EXPECT_EQ(seen->lines[1].size(), 300u);
  EXPECT_FALSE(seen->cut);
  EXPECT_TRUE(p.closes());
  // The loop parks again for the next dictation.
  EXPECT_TRUE(parked());
}

TEST_F(DictationTest, HellosThatEndWithoutAnEvent) {
  auto seen = std::make_shared<Seen>();
  startLoop(recording(seen));
  // In turn: a mode in the wrong case, text that is not JSON, a number where a string belongs, and
  // no mode at all. Each still counts as a received message, so the loop parks again without the
  // redial pause.
  for (std::string hello : {R"({"mode":"Doubao"})", "not json", R"({"mode":"doubao","contextTerms":[1]})", R"({})"}) {
    ASSERT_TRUE(parked()) << hello;
    Phone p = phone();
    ASSERT_TRUE(p.text(hello));
    EXPECT_EQ(p.events(), std::vector<std::string>{"(closed)"}) << hello;
  }
  // The hello is refused before the provider is called, so the engine never ran.
  EXPECT_FALSE(seen->done);
}

TEST_F(DictationTest, CutsEndWithoutAnErrorEvent) {
  // Each row breaks one rule of the reader, which cancels the dictation. The engine has already
  // sent its ready event by then, so the phone sees that and the close, but no error.
  struct Case {
    const char* name;
    std::function<void(Phone&)> send;
  } cases[] = {
      {"other text", [](Phone& p) { p.text("pause"); }},
      {"odd binary", [](Phone& p) { p.binary("abc"); }},
      {"over the budget",
       [](Phone& p) {
         // This uses the budget up to exactly 0, which is still accepted; the two bytes sent next
         // take it to -2.
         p.audio(std::string(static_cast<size_t>(kVoiceAudioBudgetBytes), '\0'), kVoiceMessageMaxBytes);
         p.binary("ab");
       }},
      {"silent phone", [](Phone&) {}},
  };
  // The silent phone is cut when this wait runs out; the default of 12 s would only make the row
  // slower.
  times.next = 300ms;
  for (const auto& c : cases) {
    // A fresh record for each row, because done and cut would otherwise still be set from the row
    // before.
    auto seen = std::make_shared<Seen>();
    startLoop(recording(seen));
    ASSERT_TRUE(parked()) << c.name;
    Phone p = phone();
    ASSERT_TRUE(p.hello("codex"));
    c.send(p);
    EXPECT_EQ(p.events(), (std::vector<std::string>{"ready test", "(closed)"})) << c.name;
    ASSERT_TRUE(seen->wait()) << c.name;
    EXPECT_TRUE(seen->cut) << c.name;
    ASSERT_TRUE(stopLoop()) << c.name;
  }
}

TEST_F(DictationTest, TheWholeBudgetIsAcceptedAndABlankFinalIsAnError) {
  auto seen = std::make_shared<Seen>();
  // finalVoice rejects a text of spaces with a sentence the phone may be shown, so it arrives
  // unchanged as the error event.
  seen->finalText = "   ";
  startLoop(recording(seen));
  ASSERT_TRUE(parked());
  Phone p = phone();
  ASSERT_TRUE(p.hello("doubao"));
  ASSERT_TRUE(p.audio(std::string(static_cast<size_t>(kVoiceAudioBudgetBytes), '\0'), kVoiceMessageMaxBytes));
  ASSERT_TRUE(p.text("stop"));
  EXPECT_EQ(p.events(), (std::vector<std::string>{"ready test", "error 没有识别到语音，请再试一次"}));
  ASSERT_TRUE(seen->wait());
  // Together with the cut at two bytes more in the test above, this fixes the limit as inclusive.
  EXPECT_EQ(seen->bytes, static_cast<size_t>(kVoiceAudioBudgetBytes));
}

TEST_F(DictationTest, NoHelloAndTheWholeDictationAreBounded) {
  times.hello = 200ms;
  auto seen = std::make_shared<Seen>();
  startLoop(recording(seen));
  ASSERT_TRUE(parked());
  {
    Phone p = phone();
    EXPECT_EQ(p.events(), std::vector<std::string>{"(closed)"});
  }
  ASSERT_TRUE(stopLoop());
  // With the hello wait out of the way, only the 300 ms for the whole dictation can end the second
  // part.
  times.hello = kHang;
  times.whole = 300ms;
  // The record can be used again, since the first part ended before the engine was called.
  startLoop(recording(seen));
  ASSERT_TRUE(parked());
  Phone p = phone();
  ASSERT_TRUE(p.hello("doubao"));
  // Up to three pieces 50 ms apart keep the phone talking at first, so the cut comes from the
  // overall deadline and not from the wait for the next message.
  for (int i = 0; i < 3 && p.binary(silencePCM(160)); ++i) std::this_thread::sleep_for(50ms);
  // The engine's error after the deadline is not shown.
  EXPECT_EQ(p.events(), (std::vector<std::string>{"ready test", "(closed)"}));
  ASSERT_TRUE(seen->wait());
  EXPECT_TRUE(seen->cut);
}

// The speech service engine against the stand-in service.
class SpeechTest : public DictationFixture {
 protected:
  // Starts the service from a script and a loop whose engine talks to it. Tests that call it again
  // stop the loop first, because the call replaces the service the old loop was using.
  void start(const std::string& script, std::string mode = "") {
    auto s = parseFakeSpeechScript(script);
    ASSERT_TRUE(s) << s.error().text();
    fake = std::make_unique<FakeSpeech>(*s);
    ASSERT_TRUE(fake->ok());
    doubaoLiveConfig cfg;
    cfg.key = "test-key";
    cfg.mode = std::move(mode);
    cfg.asrURL = *doubaoEndpoint(fake->base(), kDoubaoAsrPath);
    cfg.dialogueURL = *doubaoEndpoint(fake->base(), kDoubaoDialoguePath);
    // Rows without a stop end on the service's answer; the phone's silence bound stays
    // well past it on a loaded machine.
    times.next = 15s;
    cfg.times = times;
    // Set after the fixture's times are copied in, so these two replace the copied values; a test
    // that wants another endWait must change it before calling start.
    cfg.times.endWait = endWait;
    cfg.times.quietWait = 100ms;
    cfg.staticTerms = {"Codex", "Relay"};
    // The engine gets the phone's terms and lines, but the mode in the phone's hello is ignored:
    // cfg.mode, given to start, chooses the endpoint.
    startLoop([cfg](VoiceCtx& ctx, const std::string&, const std::vector<std::string>& terms,
                    const std::vector<std::string>& lines, VoiceQueue& audio, const VoiceEmit& emit) {
      doubaoLiveConfig c = cfg;
      c.contextTerms = terms;
      c.dialogContext = lines;
      return doubaoLiveWithConfig(ctx, audio, emit, c);
    });
    ASSERT_TRUE(parked());
  }
  // Runs one dictation from the hello to the last event. With stop false the phone never says it
  // is finished, so the service's script has to end the dictation.
  std::vector<std::string> dictate(const std::string& pcm, std::vector<std::string> terms = {}, bool stop = true) {
    Phone p = phone();
    if (!p.hello("doubao", std::move(terms))) return {"(no hello)"};
    p.audio(pcm);
    if (stop) p.text("stop");
    return p.events();
  }
  std::vector<std::string> logLines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : fake->log())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  std::unique_ptr<FakeSpeech> fake;
  std::chrono::milliseconds endWait = 3s;
};

TEST_F(SpeechTest, PartialsAndTheCorrectedFinal) {
  start("key test-key\n"
        "on audio 1 result 我在用 anti\n"
        "on audio 2 result 我在用 anti\n"  // the same text: no second partial
        "on last result gzip definite final 我在用 anti gravity 写 kodex\n");
  // 1,600 samples of speech are 3,200 bytes, which go out as one audio message each time; the
  // 32,000 bytes of silence before them are mostly held back.
  std::string silence = silencePCM(16000), speech = loudPCM(1600);
  EXPECT_EQ(dictate(silence + speech + speech, {"/Users/me/Projects/demo-app"}),
            (std::vector<std::string>{"ready seedasr2", "partial 我在用 anti", "partial 我在用 Antigravity 写 Codex",
                                      "final 我在用 Antigravity 写 Codex"}));
  // The frames, byte for byte: the request (hot words of the context first), the first loud
  // message with the last 8,320 bytes of silence in front of it, the next one alone, the last frame.
  auto corpus = buildDoubaoBigmodelCorpus({"Codex", "Relay"}, {"/Users/me/Projects/demo-app"}, {});
  // The expected request is built from the same fixed terms and the same context term as the
  // engine had, so the comparison below covers the hot words and their order.
  ASSERT_TRUE(corpus);
  std::string request = doubaoBigmodelRequest(corpus->Context);
  auto frames = fake->frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], encodeDoubaoBigmodelPacket(kBigmodelFullRequest, request, false, false));
  // The silence in front keeps the quiet start of the first word: 8,320 bytes of it and 3,200 of
  // speech make a message of 11,520 bytes.
  std::string first = silence.substr(silence.size() - kPreRollDefaultBytes) + speech.substr(0, 3200);
  EXPECT_EQ(frames[1], encodeDoubaoBigmodelPacket(kBigmodelAudioOnly, first, false, false));
  EXPECT_EQ(frames[2], encodeDoubaoBigmodelPacket(kBigmodelAudioOnly, speech.substr(0, 3200), false, false));
  // The length is given because the frame contains zero bytes; without it the string would end
  // after the first two.
  EXPECT_EQ(frames[3], std::string("\x11\x22\x00\x00\x00\x00\x00\x00", 8));
  auto connects = logLines("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0], "connect asr resource=volc.seedasr.sauc.duration connect-id=uuid4 key ok");
  auto logged = logLines("frame ");
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "frame " + base::hexEncode(frames[0].substr(0, 8)) + " request " + request);
  EXPECT_EQ(logged[3], "frame 1122000000000000 last");
}

TEST_F(SpeechTest, ServiceFailuresShowOnlyTheFixedSentences) {
  // Rows with an empty mode begin at the recognition endpoint and may fall back to the dialogue
  // endpoint; rows that name a mode go to the dialogue endpoint directly. The odd spaces and
  // capitals of one mode show that it is normalised first. Whatever the service reports, the phone
  // gets only its results or one of the fixed sentences.
  struct Case {
    const char* name;
    std::string script;
    std::string mode;
    std::vector<std::string> want;
    const char* logged;  // a line the service logged, or nothing
    bool stop = true;    // the phone says stop after its audio
  } cases[] = {
      {"key refused", "key other\n", "", {"error 豆包语音未授权，可切换 Codex Live"}, "connect dialogue refused 401"},
      {"handshake refused", "refuse 403\n", "", {"error 豆包语音未授权，可切换 Codex Live"}, nullptr},
      {"error frame first, then the dialogue endpoint", "on audio 1 error gzip 55000000 busy\ndialogue 2 completed a 你好\n",
       "", {"ready seedasr2", "partial 你好", "final 你好"}, "dialogue session.create ok"},
      {"error after a partial", "on audio 1 result 你好\non audio 2 error 55000000 busy\n", "",
       {"ready seedasr2", "partial 你好", "error 语音连接中断，草稿已保留"}, nullptr, false},
      {"error after stop", "on audio 1 result 你好\non last error 55000000 busy\n", "",
       {"ready seedasr2", "partial 你好", "final 你好"}, nullptr},
      {"final before stop", "on audio 1 result final 你好\n", "",
       {"ready seedasr2", "partial 你好", "error 没有识别到语音，请再试一次"}, nullptr, false},
      {"closed after a partial", "on audio 1 result 你好\non audio 2 close\n", "",
       {"ready seedasr2", "partial 你好", "error 语音连接中断，草稿已保留"}, nullptr, false},
      {"dialogue mode", "dialogue 1 delta a 好\ndialogue 2 completed a 好的\n", " SeedUplex ",
       {"ready seeduplex3", "partial 好", "partial 好的", "final 好的"}, "connect dialogue key ok"},
      {"dialogue error event", "dialogue 1 delta a 好\ndialogue 2 error overloaded\n", "duplex",
       {"ready seeduplex3", "partial 好", "error 语音连接中断，草稿已保留"}, nullptr},
      {"dialogue failed item", "dialogue 1 failed a\n", "legacy", {"ready seeduplex3", "error 语音连接中断，草稿已保留"},
       nullptr},
      {"dialogue without a session", "dialogue nocreate\n", "duplex", {"error 语音连接中断，草稿已保留"},
       "dialogue session.create ok"},
      {"dialogue refused after the recognition endpoint refused", "asr refuse 401\ndialogue refuse 503\n", "",
       {"error 豆包语音未授权，可切换 Codex Live"}, nullptr},
      {"dialogue refused", "dialogue refuse 403\n", "duplex", {"error 豆包语音未授权，可切换 Codex Live"}, nullptr},
  };
  for (const auto& c : cases) {
    start(c.script, c.mode);
    std::string speech = loudPCM(1600);
    EXPECT_EQ(dictate(speech + speech + speech, {}, c.stop), c.want) << c.name;
    if (c.logged) {
      // Waits for the line instead of searching the log once, as the service may write it after
      // the phone has its last event.
      EXPECT_TRUE(fake->waitLog(c.logged)) << c.name;
    }
    if (!c.mode.empty()) {
      // A named mode must not touch the recognition endpoint, not even for a first attempt.
      EXPECT_TRUE(logLines("connect asr").empty()) << c.name;
    }
    ASSERT_TRUE(stopLoop()) << c.name;
  }
}

// The fallback: what the recognition endpoint consumed before it failed reaches the dialogue
// endpoint again, whole and in order, and the phone sees only the first ready.
TEST_F(SpeechTest, FallbackReplaysTheAudio) {
  std::string speech = loudPCM(4800);  // 9,600 bytes: 15 frames of 640
  // In the first row the request with the corpus is rejected, a second connection without it fails
  // too, and the dialogue endpoint takes over: two connects, one corpus. In the second row the
  // connection is refused before any frame, so no corpus is ever sent. The delta at frame 16 only
  // loses the full stop, and no partial is expected for it.
  struct Case {
    const char* name;
    std::string script;
    int asrConnects, requestsWithCorpus;
    std::vector<std::string> want;
    bool replayed;  // the dialogue begins with audio the recognition endpoint consumed
  } cases[] = {
      {"corpus rejected, retried without it, then the dialogue endpoint",
       "on audio 1 error 45000001 invalid corpus\ndialogue 15 delta a 你好。\ndialogue 16 delta a 你好\n"
       "dialogue 17 completed a 你好！\n",
       2, 1, {"ready seedasr2", "partial 你好。", "partial 你好！", "final 你好！"}, true},
      {"recognition endpoint refused", "asr refuse 401\ndialogue 15 completed a 你好\n", 1, 0,
       {"ready seeduplex3", "partial 你好", "final 你好"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    EXPECT_EQ(dictate(speech), c.want);
    EXPECT_EQ(logLines("connect asr").size(), static_cast<size_t>(c.asrConnects));
    int withCorpus = 0;
    for (const auto& l : logLines("frame "))
      if (l.find(" request ") != std::string::npos && l.find("context") != std::string::npos) ++withCorpus;
    EXPECT_EQ(withCorpus, c.requestsWithCorpus);
    // Only after the close is the recorded audio complete enough to compare.
    ASSERT_TRUE(fake->waitLog("dialogue closed"));
    std::string got = fake->dialogueAudio();
    ASSERT_GE(got.size(), speech.size());
    ASSERT_EQ(got.size() % kDoubaoFrameBytes, 0u);
    // Silent frames fill the ticks while the phone's audio is still on its way; every other
    // frame is the speech, whole and in order.
    const std::string quiet(kDoubaoFrameBytes, '\0');
    std::string heard;
    // Walks the recording in frames of 640 bytes and leaves out those that are all zero. What
    // remains must equal the speech, so a lost, doubled or swapped frame shows up.
    for (size_t at = 0; at < got.size(); at += kDoubaoFrameBytes)
      if (got.compare(at, kDoubaoFrameBytes, quiet) != 0) heard += got.substr(at, kDoubaoFrameBytes);
    // Compared as a plain condition, so that a failure does not print thousands of raw bytes.
    EXPECT_TRUE(heard == speech) << "the dialogue endpoint got other audio";
    if (c.replayed) {
      EXPECT_NE(got.compare(0, kDoubaoFrameBytes, quiet), 0) << "the replayed audio comes first";
    }
    ASSERT_TRUE(stopLoop());
  }
}

// After stop: six quiet frames once every item completed; without a completed item the session
// gives up after 94 silent frames with what it has.
TEST_F(SpeechTest, DialogueEndOfTurn) {
  std::string speech = loudPCM(4800);
  // The completed row gets a range, since the number of quiet frames depends on when the answer
  // arrives; the other two must reach the limit of 94 exactly, which at 20 ms a frame is 1.88 s.
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> want;
    size_t minSilent, maxSilent;
  } cases[] = {
      {"completed", "dialogue 15 completed a 好\n", {"ready seeduplex3", "partial 好", "final 好"}, 4, 20},
      {"never completed", "dialogue 15 delta a 好\n", {"ready seeduplex3", "partial 好", "final 好"}, 94, 94},
      {"nothing at all", "", {"ready seeduplex3", "error 没有识别到语音，请再试一次"}, 94, 94},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script, "duplex");
    EXPECT_EQ(dictate(speech), c.want);
    ASSERT_TRUE(fake->waitLog("dialogue closed"));
    std::string got = fake->dialogueAudio();
    ASSERT_GE(got.size(), speech.size());
    // The quiet frames after the speech (its samples hold no zero byte); a slow phone also gets
    // silence before and between its pieces.
    size_t silent = (got.size() - (got.find_last_not_of('\0') + 1)) / kDoubaoFrameBytes;
    // For example, 9,600 bytes of speech followed by 94 quiet frames are 69,760 bytes; the last
    // byte that is not zero is at 9,599, which leaves 60,160 bytes, or 94 frames of 640.
    EXPECT_GE(silent, c.minSilent);
    EXPECT_LE(silent, c.maxSilent);
    ASSERT_TRUE(stopLoop());
  }
}

TEST_F(SpeechTest, SilenceOnlySendsNoAudio) {
  // The script answers only a last frame. As silence alone sends neither audio nor a last frame,
  // this result must not appear and the phone is told that nothing was heard.
  start("on last result final 不该出现\n");
  EXPECT_EQ(dictate(silencePCM(32000)), (std::vector<std::string>{"ready seedasr2", "error 没有识别到语音，请再试一次"}));
  // Counted once the service saw the connection end: the phone's error may come first.
  ASSERT_TRUE(fake->waitLog("closed"));
  EXPECT_EQ(fake->frames().size(), 1u);  // the request only
}

TEST_F(SpeechTest, ADefiniteResultAfterStopShortensTheWait) {
  // An end wait that load cannot reach; the quiet wait is 100 ms.
  endWait = 30s;
  start("on last result definite 好了\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dictate(loudPCM(1600)), (std::vector<std::string>{"ready seedasr2", "partial 好了", "final 好了"}));
  // Ending in under 15 s shows that the short wait after a definite answer ended the dictation,
  // not the 30 s one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, endWait / 2);
}

// Only a regular file that group and others cannot read is accepted, and the key is trimmed. The
// link is refused although it points to the good file. Opening a FIFO that has no writer can
// block, so a reader without a check for it could hang in that row.
TEST(DoubaoKey, FileChecks) {
  base::testing::TempDir dir;
  std::string good = dir.path() + "/good.key";
  // The mode is set once the text is written and the temporary stream is closed, so the read-only
  // file can be filled first and the umask does not alter the result.
  auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  };
  write(good, "  secret-key\n", 0600);
  write(dir.path() + "/ro.key", "ro", 0400);
  write(dir.path() + "/group.key", "g", 0640);
  write(dir.path() + "/other.key", "o", 0604);
  std::filesystem::create_symlink(good, dir.path() + "/link.key");
  std::filesystem::create_directory(dir.path() + "/dir.key");
  ::mkfifo((dir.path() + "/fifo.key").c_str(), 0600);
  struct Case {
    const char* file;
    std::string want;  // the key, or the error
  } cases[] = {
      {"good.key", "secret-key"},
      {"ro.key", "ro"},
      {"group.key", std::string(kVoiceNoKey)},
      {"other.key", std::string(kVoiceNoKey)},
      {"link.key", std::string(kVoiceNoKey)},
      {"dir.key", std::string(kVoiceNoKey)},
      {"fifo.key", std::string(kVoiceNoKey)},
      {"missing.key", std::string(kVoiceNoKey)},
  };
  for (const auto& c : cases) {
    auto k = readDoubaoKey(dir.path() + "/" + c.file);
    // Every refusal gives the same sentence, so the phone does not learn which check failed.
    EXPECT_EQ(k ? *k : k.error().text(), c.want) << c.file;
  }
}

TEST(DoubaoSettings, EndpointsAndUUID) {
  // Plain ws is accepted for the local machine only, and the host is compared whole: a name that
  // merely begins with the loopback address is refused. A trailing slash does not double up with
  // the path, and user information in the base is refused.
  struct Case {
    const char* base;
    const char* want;  // empty: refused
  } cases[] = {
      {"wss://speech.example.com", "wss://speech.example.com/api/v3/sauc/bigmodel_async"},
      {"wss://speech.example.com:8443/", "wss://speech.example.com:8443/api/v3/sauc/bigmodel_async"},
      {"ws://127.0.0.1:9000", "ws://127.0.0.1:9000/api/v3/sauc/bigmodel_async"},
      {"ws://localhost:9000", "ws://localhost:9000/api/v3/sauc/bigmodel_async"},
      {"ws://[::1]:9000", "ws://[::1]:9000/api/v3/sauc/bigmodel_async"},
      {"ws://speech.example.com", ""},
      {"ws://127.0.0.1.example.com", ""},
      {"https://speech.example.com", ""},
      {"wss://user@speech.example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto e = doubaoEndpoint(c.base, kDoubaoAsrPath);
    EXPECT_EQ(e ? *e : std::string(), c.want) << c.base;
  }
  std::string u = newDoubaoUUID();
  ASSERT_EQ(u.size(), 36u);
  // In the 36-character form, index 14 holds the version digit and index 19 the variant, which is
  // one of 8, 9, a or b for a random UUID.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(u, newDoubaoUUID());
}

}  // namespace
}  // namespace media
