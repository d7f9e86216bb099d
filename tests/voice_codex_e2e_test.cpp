// Codex voice through the real program: orvik up (relay and agent, KELVANE_VOICE=1) with the
// stand-in codex first on PATH and tools/voice-phone as the phone. Runs in a private network
// namespace (scripts/netns-run): the WebRTC peers need an address beside loopback. Also the
// realtime bridge's status route of the same relay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/e2e.h"
#include "base/process.h"
#include "base/testing.h"
#include "tests/up_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;

std::string tone(size_t samples) {
  std::string s;
  for (size_t i = 0; i < samples; ++i) {
    int16_t v = (i / 8) % 2 ? 3000 : -3000;
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return s;
}

class CodexUp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = std::string(FAKE_CODEX_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    // The README's script: a piece after the 10th and after the 20th frame.
    ::setenv("FAKE_CODEX_SCRIPT", ORVIK_TEST_SOURCE_DIR "/testdata/voice/codex.script", 1);
    ::setenv("FAKE_CODEX_LOG", (tmp / "codex.log").c_str(), 1);
    fs::create_directories(tmp / "proj");
    base::testing::writeFile(tmp / "speech.pcm", tone(16000));
    ASSERT_TRUE(up.start("files:" + tmp / "proj", tmp / "home", tmp / "data",
                         {"KELVANE_VOICE=1", "KELVANE_DOUBAO_REALTIME_KEY=realtime-key"}));
  }
  std::string dictate() {
    std::string out;
    for (auto end = std::chrono::steady_clock::now() + base::testing::kHang; std::chrono::steady_clock::now() < end;) {
      auto r = base::run({VOICE_PHONE_BIN, "--relay", "http://127.0.0.1:" + std::to_string(up.port()), "--token",
                          up.token(), "--device", "mac", "--mode", "codex", tmp / "speech.pcm"},
                         2 * base::e2e::kHang);  // the tool waits up to a minute for each event
      out = r ? r->out : "(did not run)";
      if (out.find("请连接已开启语音的 Mac") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }

  TempDir tmp;
  tests::UpProcess up;
};

TEST_F(CodexUp, ReadyPartialsJoinedAndTheFinal) {
  EXPECT_EQ(dictate(), "ready codex\npartial 你好\npartial 你好世界\nfinal 你好世界\n");
  std::string log = base::testing::readFile(tmp / "codex.log");
  EXPECT_NE(log.find("opus 1 decoded 960"), std::string::npos) << log;
  EXPECT_NE(log.find("thread cwd matches"), std::string::npos) << log;

  auto st = up.call("GET", "/api/voice/realtime/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_NE(st.body.find(R"("available":true)"), std::string::npos) << st.body;
}

}  // namespace
