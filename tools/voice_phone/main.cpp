// voice-phone: a phone's side of one dictation, for trying it by hand.
//   voice-phone --relay URL --token SESSION --device NAME [--mode doubao] [--term WORD]… [--fast] <pcm file>
// The file is 16 kHz mono signed 16-bit little-endian PCM; it is sent in 100 ms messages at the
// pace of speech (--fast: at once), then "stop". Prints each event: ready, partial, final, error.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/websocket.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kChunkBytes = 3200;  // 100 ms
constexpr auto kChunkTime = 100ms;
constexpr auto kEventWait = 60s;  // the Codex path makes its peer first; a busy Mac takes a while

int usage() {
  std::fprintf(stderr,
               "usage: voice-phone --relay URL --token SESSION --device NAME [--mode doubao] [--term WORD]... [--fast] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay, token, device, mode = "doubao", file;
  std::vector<std::string> terms;
  bool fast = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--relay") {
      relay = next();
    } else if (a == "--token") {
      token = next();
    } else if (a == "--device") {
      device = next();
    } else if (a == "--mode") {
      mode = next();
    } else if (a == "--term") {
      terms.push_back(next());
    } else if (a == "--fast") {
      fast = true;
    } else if (!a.starts_with("--") && file.empty()) {
      file = a;
    } else {
      return usage();
    }
  }
  if (relay.empty() || token.empty() || device.empty() || file.empty()) return usage();
  signal(SIGPIPE, SIG_IGN);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "voice-phone: cannot read %s\n", file.c_str());
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pcm = ss.str();
  if (relay.starts_with("http")) relay = "ws" + relay.substr(4);
  base::WebSocketOptions o;
  o.headers.set("Authorization", "Bearer " + token);
  auto ws = base::dialWebSocketBlocking(relay + "/api/voice?device=" + device, o);
  if (!ws) {
    std::fprintf(stderr, "voice-phone: %s\n", ws.error().text().c_str());
    return 1;
  }
  base::WebSocket& c = **ws;
  base::json::Object hello;
  hello["mode"] = mode;
  base::json::Array ts;
  for (const auto& t : terms) ts.emplace_back(t);
  hello["contextTerms"] = std::move(ts);
  if (!c.writeBlocking(base::json::encode(hello), false, 3s)) return 1;

  int rc = 1;
  std::jthread reader([&c, &rc] {
    for (;;) {
      auto m = c.readBlocking(kEventWait);
      if (!m) {
        std::printf("(closed)\n");
        break;
      }
      auto v = base::json::parse(m->data);
      if (!v || !v->is_object()) continue;
      const auto& e = v->as_object();
      std::string state = base::json::getString(e, "state").value_or("");
      std::string text = base::json::getString(e, "text").value_or("");
      std::string engine = base::json::getString(e, "engine").value_or("");
      std::printf("%s %s\n", state.c_str(), state == "ready" ? engine.c_str() : text.c_str());
      std::fflush(stdout);
      if (state == "final") rc = 0;
      if (state == "final" || state == "error") break;
    }
  });
  for (size_t at = 0; at < pcm.size(); at += kChunkBytes) {
    std::string chunk = pcm.substr(at, kChunkBytes);
    if (chunk.size() % 2) chunk.pop_back();
    if (chunk.empty() || !c.writeBlocking(chunk, true, 3s)) break;
    if (!fast) std::this_thread::sleep_for(kChunkTime);
  }
  (void)c.writeBlocking("stop", false, 3s);
  reader.join();
  c.cancel();
  return rc;
}
