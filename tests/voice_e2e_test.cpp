// Dictation through the real program: orvik up (relay and agent, KELVANE_VOICE=1) with the
// stand-in speech service, and tools/voice-phone as the phone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/e2e.h"
#include "base/process.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "media/voice_fake.h"
#include "tests/up_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;

// Makes 16-bit samples, low byte first, so the string holds two bytes for each sample. With a
// nonzero amp the sign flips every 8 samples, starting at -amp: samples 0 to 7 are -3000 and 8 to
// 15 are 3000 for amp 3000. An amp of 0 gives silence.
std::string pcm(size_t samples, int16_t amp) {
  std::string s;
  for (size_t i = 0; i < samples; ++i) {
    int16_t v = amp == 0 ? 0 : ((i / 8) % 2 ? amp : static_cast<int16_t>(-amp));
    s.push_back(static_cast<char>(v & 0xFF));
    // The cast to unsigned keeps the sign out of the shift: -3000 is 0xF448 and goes out as 48 F4.
    s.push_back(static_cast<char>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return s;
}

class VoiceUp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto script = media::parseFakeSpeechScript(
        "key e2e-key\n"
        "on audio 2 result 你好 anti\n"
        "on last result gzip definite final 你好 anti gravity\n");
    ASSERT_TRUE(script);
    fake = std::make_unique<media::FakeSpeech>(*script);
    ASSERT_TRUE(fake->ok());
    std::string keyDir = tmp / "home/.local/share/Kelvane";
    fs::create_directories(keyDir);
    base::testing::writeFile(keyDir + "/doubao.key", "e2e-key\n");
    ::chmod((keyDir + "/doubao.key").c_str(), 0600);
    fs::create_directories(tmp / "proj");
    // 8000 silent samples, then 16000 of tone: 48000 bytes in all.
    base::testing::writeFile(tmp / "speech.pcm", pcm(8000, 0) + pcm(16000, 3000));
    ASSERT_TRUE(up.start("files:" + tmp / "proj", tmp / "home", tmp / "data",
                         {"KELVANE_VOICE=1", "KELVANE_DOUBAO_URL=" + fake->base()}));
  }
  // One dictation with tools/voice-phone, tried again while the agent has not parked yet.
  std::string dictate() {
    std::string out;
    // Only the not-connected sentence leads to another try; other output, even a failed run, ends
    // the loop. When time runs out the last output is returned, so the caller's comparison shows
    // it.
    for (auto end = std::chrono::steady_clock::now() + base::testing::kHang; std::chrono::steady_clock::now() < end;) {
      auto r = base::run({VOICE_PHONE_BIN, "--relay", "http://127.0.0.1:" + std::to_string(up.port()), "--token",
                          up.token(), "--device", "mac", "--fast", tmp / "speech.pcm"},
                         base::e2e::kHang);
      out = r ? r->out : "(did not run)";
      if (out.find("请连接已开启语音的 Mac") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }

  base::testing::ScopedEnv noXdg{"XDG_DATA_HOME", nullptr};
  TempDir tmp;
  std::unique_ptr<media::FakeSpeech> fake;
  tests::UpProcess up;
};

TEST_F(VoiceUp, ReadyPartialsAndTheCorrectedFinal) {
  EXPECT_EQ(dictate(), "ready seedasr2\npartial 你好 anti\npartial 你好 Antigravity\nfinal 你好 Antigravity\n");
  auto log = fake->log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "connect asr resource=volc.seedasr.sauc.duration connect-id=uuid4 key ok");
  // Waits on the live log, since the copy above was taken once and would miss a later entry.
  EXPECT_TRUE(fake->waitLog("frame 1122000000000000 last"));
  // The service refuses the key: the phone sees the sentence, not the status.
  auto refused = media::parseFakeSpeechScript("refuse 403\n");
  fake->setScript(*refused);
  EXPECT_EQ(dictate(), "error 豆包语音未授权，可切换 Codex Live\n");
}

// The README's script for the stand-in, with the key it names.
TEST_F(VoiceUp, TheCommittedScript) {
  auto script = media::parseFakeSpeechScript(
      base::testing::readFile(std::string(ORVIK_TEST_SOURCE_DIR) + "/testdata/voice/doubao.script"));
  ASSERT_TRUE(script) << script.error().text();
  fake->setScript(*script);
  // Replaces the key SetUp wrote while orvik is already running, so this dictation depends on the
  // file being read after startup.
  std::string key = tmp / "home/.local/share/Kelvane/doubao.key";
  base::testing::writeFile(key, "test-key\n");
  ::chmod(key.c_str(), 0600);
  EXPECT_EQ(dictate(), "ready seedasr2\npartial 你好\npartial 你好世界\nfinal 你好世界\n");
}

}  // namespace
