// codex (stand-in): answers `codex app-server` on its standard streams the way the Mac's Codex
// voice expects, and answers the WebRTC offer with a peer of its own (every candidate in the
// answer), which decodes the Opus frames it receives and sends transcript pieces on the data
// channel. Driven by the file that FAKE_CODEX_SCRIPT names, one step a line:
//   initialize error     answer "initialize" with an error
//   no answer            never send the answer SDP
//   no channel           send the answer, then drop the peer: the channel never opens
//   request              after the thread starts, send a request (a method with an id)
//   piece <n> <text>     send <text> as a transcript piece after the n-th received frame
// FAKE_CODEX_LOG names a file that gets one line per event (requests, frames, the exit).
#include <opus/opus.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "media/rtc_peer.h"

using namespace std::chrono_literals;

namespace {

// The WebRTC stack's steps, bounded only against a hang: a busy machine makes them slowly.
constexpr auto kHang = 60s;

std::mutex g_mu;
std::string g_logPath;

void note(const std::string& line) {
  std::lock_guard lk(g_mu);
  if (g_logPath.empty()) return;
  std::ofstream f(g_logPath, std::ios::app);
  f << line << "\n";
}

void say(const base::json::Object& o) {
  std::lock_guard lk(g_mu);
  std::string s = base::json::encode(o) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

struct Script {
  bool initError = false, noAnswer = false, noChannel = false, request = false;
  std::multimap<int, std::string> pieces;  // frame number → text
};

Script readScript() {
  Script s;
  const char* path = std::getenv("FAKE_CODEX_SCRIPT");
  if (!path || !*path) return s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ws(line);
    std::string a, b;
    ws >> a;
    if (a == "initialize") s.initError = true;
    if (a == "request") s.request = true;
    if (a == "no") {
      ws >> b;
      s.noAnswer = s.noAnswer || b == "answer";
      s.noChannel = s.noChannel || b == "channel";
    }
    if (a == "piece") {
      int n = 0;
      ws >> n;
      std::string text;
      std::getline(ws, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      s.pieces.emplace(n, text);
    }
  }
  return s;
}

// Pieces go out from a thread of their own, not from GStreamer's streaming thread.
struct Sender {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> items;
  bool stop = false;
  bool open = false;  // our end of the data channel: what is sent before it is lost
  media::RtcPeer* peer = nullptr;
  std::thread t;
  void start() {
    t = std::thread([this] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return stop || (!items.empty() && peer && open); });
        if (stop) return;
        std::string s = std::move(items.front());
        items.pop_front();
        media::RtcPeer* p = peer;
        lk.unlock();
        base::json::Object ev{{"type", "input_transcript.added"}, {"item", base::json::Object{{"text", s}}}};
        bool ok = p->sendText(base::json::encode(ev));
        note(std::string(ok ? "sent " : "send failed ") + s);
        lk.lock();
      }
    });
  }
  void push(std::string s) {
    {
      std::lock_guard lk(mu);
      items.push_back(std::move(s));
    }
    cv.notify_all();
  }
  void end() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    if (t.joinable()) t.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "app-server") {
    std::fprintf(stderr, "usage: codex app-server\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (const char* p = std::getenv("FAKE_CODEX_LOG")) g_logPath = p;
  Script script = readScript();
  std::string cwd = std::filesystem::current_path().string();
  note("start cwd=" + cwd + " pid=" + std::to_string(getpid()));

  Sender sender;
  sender.start();
  std::mutex fmu;
  int frames = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, nullptr);
  std::unique_ptr<media::RtcPeer> peer;
  std::string threadId = "thr_fake_1";

  std::string line;
  while (std::getline(std::cin, line)) {
    auto v = base::json::parse(line);
    if (!v || !v->is_object()) {
      note("bad line");
      continue;
    }
    const auto& m = v->as_object();
    std::string method = base::json::getString(m, "method").value_or("");
    int64_t id = base::json::getInt(m, "id").value_or(0);
    note("recv " + method + (id ? " id=" + std::to_string(id) : ""));
    if (method == "initialize") {
      if (script.initError) {
        say({{"id", 1}, {"error", base::json::Object{{"code", -32600}, {"message", "not logged in"}}}});
      } else {
        say({{"id", 1}, {"result", base::json::Object{{"userAgent", "fake"}}}});
      }
    } else if (method == "thread/start") {
      const auto* params = base::json::find(m, "params");
      std::string dir = params && params->is_object() ? base::json::getString(params->as_object(), "cwd").value_or("") : "";
      note(std::string("thread cwd ") + (dir == cwd ? "matches" : "differs"));
      say({{"id", 2}, {"result", base::json::Object{{"thread", base::json::Object{{"id", threadId}}}}}});
      if (script.request) say({{"id", 7}, {"method", "item/tool/call"}, {"params", base::json::Object{}}});
    } else if (method == "thread/realtime/start") {
      say({{"id", 3}, {"result", base::json::Object{}}});
      if (script.noAnswer) continue;
      std::string offer;
      if (const auto* p = base::json::find(m, "params"); p && p->is_object())
        if (const auto* t = base::json::find(p->as_object(), "transport"); t && t->is_object())
          offer = base::json::getString(t->as_object(), "sdp").value_or("");
      media::RtcCallbacks cb;
      cb.onOpus = [&](std::string f) {
        int n;
        {
          std::lock_guard lk(fmu);
          n = ++frames;
          if (n == 1) {
            opus_int16 pcm[5760];
            int got = opus_decode(dec, reinterpret_cast<const unsigned char*>(f.data()), static_cast<opus_int32>(f.size()),
                                  pcm, 5760, 0);
            note("opus 1 decoded " + std::to_string(got));
          }
        }
        auto [a, b] = script.pieces.equal_range(n);
        for (auto it = a; it != b; ++it) sender.push(it->second);
      };
      cb.onOpen = [&sender] {
        note("channel open");
        {
          std::lock_guard lk(sender.mu);
          sender.open = true;
        }
        sender.cv.notify_all();
      };
      auto made = media::RtcPeer::create(media::RtcPeer::Role::answer, std::move(cb), kHang);
      if (!made) {
        note("peer failed: " + made.error().text());
        continue;
      }
      auto ans = (*made)->answer(offer, kHang);
      if (!ans) {
        note("answer failed: " + ans.error().text());
        continue;
      }
      say({{"method", "thread/realtime/sdp"}, {"params", base::json::Object{{"threadId", threadId}, {"sdp", *ans}}}});
      note("answer sent");
      if (script.noChannel) {
        made->reset();
        continue;
      }
      peer = std::move(*made);
      {
        std::lock_guard lk(sender.mu);
        sender.peer = peer.get();
      }
      sender.cv.notify_all();
    }
  }
  sender.end();
  peer.reset();
  {
    std::lock_guard lk(fmu);
    note("exit frames=" + std::to_string(frames));
  }
  opus_decoder_destroy(dec);
  return 0;
}
