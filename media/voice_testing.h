#pragma once
// Dictation through a live relay: the voice routes, the agent's voice loop on a thread with a
// provider of the test's choice, and phones that speak the dictation messages.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "base/websocket.h"
#include "media/voice_relay.h"
#include "media/voice_session.h"
#include "relay/link_testing.h"

namespace media::testing {

using namespace std::chrono_literals;
using base::testing::kHang;
using relay::testing::LiveRelay;

// PCM of n samples: silence, or a square wave well above every loudness threshold.
inline std::string silencePCM(size_t samples) { return std::string(samples * 2, '\0'); }
inline std::string loudPCM(size_t samples, int16_t amp = 3000) {
  std::string s;
  for (size_t i = 0; i < samples; ++i) {
    int16_t v = (i / 8) % 2 ? amp : static_cast<int16_t>(-amp);
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return s;
}

class Phone {
 public:
  Phone(const LiveRelay& relay, const std::string& token, const std::string& device, base::Headers extra = {}) {
    base::WebSocketOptions o;
    o.headers = extra;
    o.headers.set("Authorization", "Bearer " + token);
    o.handshakeStatus = status;
    auto ws = base::dialWebSocketBlocking("ws://127.0.0.1:" + std::to_string(relay.server->port()) +
                                              "/api/voice?device=" + device,
                                          o);
    if (ws) ws_ = std::move(*ws);
  }
  bool ok() const { return ws_ != nullptr; }
  bool text(std::string_view s) { return ws_ && ws_->writeBlocking(s, false, kHang).has_value(); }
  bool binary(std::string_view s) { return ws_ && ws_->writeBlocking(s, true, kHang).has_value(); }
  bool hello(const std::string& mode, std::vector<std::string> terms = {}, std::vector<std::string> lines = {}) {
    base::json::Object h;
    h["mode"] = mode;
    base::json::Array t, l;
    for (auto& s : terms) t.emplace_back(s);
    for (auto& s : lines) l.emplace_back(s);
    if (!terms.empty()) h["contextTerms"] = std::move(t);
    if (!lines.empty()) h["dialogContext"] = std::move(l);
    return text(base::json::encode(h));
  }
  // Audio in messages of at most `chunk` bytes.
  bool audio(std::string_view pcm, size_t chunk = 3200) {
    for (size_t at = 0; at < pcm.size(); at += chunk)
      if (!binary(pcm.substr(at, chunk))) return false;
    return true;
  }
  // The events until a final or error event or the end of the socket: "state text" (the engine
  // for ready), then "(closed)" when the socket ended.
  // bound: the wait for each message, past the agent's own 9 s wait for a dialogue session.
  std::vector<std::string> events(std::chrono::milliseconds bound = kHang) {
    std::vector<std::string> out;
    while (ws_) {
      auto m = ws_->readBlocking(bound);
      if (!m) {
        out.push_back("(closed)");
        break;
      }
      auto v = base::json::parse(m->data);
      if (!v || !v->is_object()) {
        out.push_back("(raw) " + m->data);
        continue;
      }
      const auto& e = v->as_object();
      std::string state = base::json::getString(e, "state").value_or("");
      std::string detail = state == "ready" ? base::json::getString(e, "engine").value_or("")
                                            : base::json::getString(e, "text").value_or("");
      out.push_back(state + " " + detail);
      if (state == "final" || state == "error") break;
    }
    return out;
  }
  // True when the socket ends within the bound without another message.
  bool closes(std::chrono::milliseconds bound = kHang) {
    if (!ws_) return true;
    auto m = ws_->readBlocking(bound);
    return !m && !m.error().is(base::ErrorKind::timeout);
  }
  base::WebSocket* ws() { return ws_.get(); }
  std::shared_ptr<int> status = std::make_shared<int>(0);

 private:
  std::unique_ptr<base::WebSocket> ws_;
};

class DictationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.ok);
    waits.poll = std::min(waits.poll, std::chrono::milliseconds(50));
    // The program's drain of a phone's socket: shorter, a loaded machine can close a phone
    // whose last messages are still on their way, and the reset loses the Mac's last event.
    slots = voiceRoutesWith(*relay.r, relay.mux, waits);
    // Waits that rows shorten where they test them; elsewhere they only catch a hang.
    times.hello = kHang;
    times.whole = kHang;
    times.next = kHang;
    times.redial = 100ms;
    times.handshake = kHang;
  }
  void TearDown() override {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
  }
  void startLoop(VoiceProvider p) {
    voiceLoopOptions o;
    o.times = times;
    o.provider = std::move(p);
    std::string url = relay.url("");
    std::string token = relay.mac;
    loop = std::jthread([url, token, o](std::stop_token st) { voiceLoop(url, token, st, o); });
  }
  // Stops the loop and waits (bounded) until no socket of it is parked any more, for a while:
  // a dial it had under way when stopped may still reach the relay after the join.
  bool stopLoop() {
    loop.request_stop();
    loop.join();
    auto quietSince = std::chrono::steady_clock::now();
    for (auto end = quietSince + kHang; std::chrono::steady_clock::now() < end;) {
      if (parkedVoiceSlots(*slots) != 0) quietSince = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - quietSince >= 200ms) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Waits (bounded) until n agent sockets are parked.
  bool parked(size_t n = 1) {
    for (auto end = std::chrono::steady_clock::now() + kHang; std::chrono::steady_clock::now() < end;) {
      if (parkedVoiceSlots(*slots) == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  Phone phone(const std::string& device = "mac") { return Phone(relay, relay.session, device); }

  LiveRelay relay;
  voiceWaits waits;
  std::shared_ptr<voiceSlots> slots;
  voiceTimes times;
  std::jthread loop;
};

}  // namespace media::testing
