// Dictation figures: post-correction of transcripts with context terms, corpus building, the
// time from the phone's "stop" to its final event through a relay and the agent's dictation
// task against the stand-in speech service, and many pairs at once through the relay. Each
// figure is printed beside a reference measured in the same run.
//
//   voice_load [--transcripts N] [--stops N] [--pairs N] [--messages N]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/io.h"
#include "base/router.h"
#include "base/utf8.h"
#include "base/websocket.h"
#include "bench/load.h"
#include "media/voice_codec.h"
#include "media/voice_correct.h"
#include "media/voice_doubao.h"
#include "media/voice_fake.h"
#include "media/voice_relay.h"
#include "media/voice_session.h"
#include "media/voice_terms.h"
#include "relay/link_testing.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;
using relay::testing::LiveRelay;

struct Options {
  int transcripts = 1000;
  int stops = 20;
  int pairs = 50;
  int messages = 40;
};

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: 1, 2, 3, 4 gives 3. No values give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// A square wave of 16-bit samples, low byte first: eight samples of -3000, then eight of 3000.
// 3000 is 0x0BB8 and goes out as B8 0B. The result is two bytes per sample, so 1600 samples make
// 3200 bytes.
std::string loud(size_t samples) {
  std::string s;
  for (size_t i = 0; i < samples; ++i) {
    int16_t v = (i / 8) % 2 ? 3000 : -3000;
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((static_cast<uint16_t>(v) >> 8) & 0xFF));
  }
  return s;
}

// 300-character transcripts of Chinese and developer words, some of them misheard.
std::vector<std::string> transcripts(int n) {
  const char* pieces[] = {"我们在 anti gravity 里打开", "项目", "然后用 claude code 调试", "web socket 的", "连接，",
                          "再看一下 kanban board", "和 my-service-api 的日志", "不是 kodex", "而是 Codex，", "提交到 git hub 上",
                          "今天的进度还可以", "手机 opp 连上了", "凯尔万的界面"};
  std::vector<std::string> out;
  // Transcript i starts at piece i and runs on around the list of 13, so transcripts 0 and 13 are
  // equal and a thousand of them hold 13 different texts. Length is counted in characters, not
  // bytes, and the last piece is cut to end at 300.
  for (int i = 0; i < n; ++i) {
    std::string t;
    for (size_t k = static_cast<size_t>(i); base::utf8::count(t) < 300; ++k) t += pieces[k % std::size(pieces)];
    out.push_back(base::utf8::cut(t, 300));
  }
  return out;
}

std::vector<std::string> contextTerms() {
  std::vector<std::string> t;
  // The letter starts again after 26 terms, but the number keeps the terms apart: term 0 is
  // ServiceAApi0 and term 26 is ServiceAApi26.
  for (int i = 0; i < 32; ++i) t.push_back("Service" + std::string(1, static_cast<char>('A' + i % 26)) + "Api" + std::to_string(i));
  // Replaces the first two generated terms with spellings whose lower-case forms occur in the
  // transcripts, so the correction has real matches to make.
  t[0] = "Kanban Board";
  t[1] = "my-Service-API";
  return t;
}

void benchCorrection(const Options& o) {
  auto ts = transcripts(o.transcripts);
  auto terms = contextTerms();
  std::vector<std::string> lines{"先看 ServiceAApi0 的接口", "再改 KanbanBoard 的布局"};
  // Collects the sizes of the results and is printed below, so the compiler cannot drop the
  // measured calls as unused.
  size_t sink = 0;
  auto t0 = clk::now();
  for (const auto& t : ts) sink += media::postCorrectVoiceTranscript(t, terms, lines).size();
  double each = ms(clk::now() - t0) / ts.size();
  // Reference: one Unicode lower-casing pass over the same transcripts.
  t0 = clk::now();
  for (const auto& t : ts) sink += base::utf8::lower(t).size();
  double ref = ms(clk::now() - t0) / ts.size();
  std::printf("post-correction: %.4f ms per transcript (lower-casing %.4f ms), %zu\n", each, ref, sink % 7);
  load::summary("voice post-correction (300 chars, 32 terms)", load::text("%.4f ms", each),
                load::text("%.4f ms lower-case", ref), load::text("%.1fx", ref > 0 ? each / ref : 0),
                load::verdict("< 0.5 ms", each < 0.5));
}

void benchCorpus() {
  std::vector<std::string> terms, lines;
  // The context terms are long file paths here, so the corpus builder is given paths and not ready
  // words.
  for (int i = 0; i < 24; ++i) terms.push_back("/Users/me/Projects/app-" + std::to_string(i) + "/src/Module" + std::to_string(i) + ".swift");
  for (int i = 0; i < 8; ++i) lines.push_back("第 " + std::to_string(i) + " 行对话：把 Module" + std::to_string(i) + " 的布局改紧凑一点");
  const int rounds = 200;
  std::vector<double> each, ref;
  size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clk::now();
    auto c = media::buildDoubaoBigmodelCorpus(media::staticTerms(), terms, lines);
    // The time is taken before the result is looked at. A missing corpus adds nothing to sink.
    each.push_back(ms(clk::now() - t0));
    sink += c ? c->Context.size() : 0;
    // Reference: encoding a JSON document of the same words.
    t0 = clk::now();
    // Building the array is timed along with the encoding. The dialogue lines are left out: the
    // reference covers the static terms and the 24 paths only.
    base::json::Array a;
    for (const auto& s : media::staticTerms()) a.push_back(base::json::Object{{"word", s}});
    for (const auto& s : terms) a.push_back(base::json::Object{{"word", s}});
    sink += base::json::encode(a).size();
    ref.push_back(ms(clk::now() - t0));
  }
  // The median of 200 rounds, so a few rounds disturbed by the machine do not move the figure; the
  // correction figure above is a mean.
  double m = median(each), r = median(ref);
  std::printf("corpus: %.4f ms (JSON of the words %.4f ms), %zu\n", m, r, sink % 7);
  load::summary("voice corpus building", load::text("%.4f ms", m), load::text("%.4f ms JSON", r),
                load::text("%.1fx", r > 0 ? m / r : 0), load::verdict("< 1 ms", m < 1));
}

// The phone's side: hello, audio, stop; the time from stop to the final event.
double stopToFinal(const LiveRelay& relay) {
  base::WebSocketOptions o;
  o.headers.set("Authorization", "Bearer " + relay.session);
  std::unique_ptr<base::WebSocket> ws;
  // The agent may not have its socket waiting at the relay yet. Each try dials anew, sends the
  // mode and some audio, and looks for ready in the first answer; otherwise the connection is
  // dropped and tried again after 10 ms, at most 200 times. A failed dial or first write is not
  // retried and returns -1, the failure mark that benchStopToFinal() checks.
  for (int i = 0; i < 200 && !ws; ++i) {
    auto c = base::dialWebSocketBlocking("ws://127.0.0.1:" + std::to_string(relay.server->port()) + "/api/voice?device=mac", o);
    if (!c) return -1;
    if (!(*c)->writeBlocking(R"({"mode":"doubao"})", false, 3s)) return -1;
    (*c)->writeBlocking(loud(1600), true, 3s);
    auto first = (*c)->readBlocking(5s);
    if (first && first->data.find("ready") != std::string::npos) {
      ws = std::move(*c);
    } else {
      std::this_thread::sleep_for(10ms);  // not parked yet
    }
  }
  if (!ws) return -1;
  // Taken before the write, so sending the stop is part of the figure. Connecting and the audio
  // are not.
  auto t0 = clk::now();
  ws->writeBlocking("stop", false, 3s);
  // Other events before the final one are passed over. The 10 s bound holds for each read, not for
  // the whole wait.
  for (;;) {
    auto m = ws->readBlocking(10s);
    if (!m) return -1;
    // The search text includes the quotation marks, so the bare word inside a longer string does
    // not match.
    if (m->data.find("\"final\"") != std::string::npos) return ms(clk::now() - t0);
  }
}

// Reference: the same recognition exchange straight with the service (request, audio, last
// frame, final answer).
double directToFinal(const media::FakeSpeech& fake) {
  base::WebSocketOptions o;
  o.headers.set("X-Api-Key", "bench-key");
  auto ws = base::dialWebSocketBlocking(fake.base() + std::string(media::kDoubaoAsrPath), o);
  if (!ws) return -1;
  using namespace media;
  (*ws)->writeBlocking(encodeDoubaoBigmodelPacket(kBigmodelFullRequest, doubaoBigmodelRequest(std::nullopt), false, false), true, 3s);
  (*ws)->writeBlocking(encodeDoubaoBigmodelPacket(kBigmodelAudioOnly, loud(1600), false, false), true, 3s);
  // The clock starts only before the empty last frame, as stopToFinal() starts it before its stop;
  // the request and the audio are already written by then.
  auto t0 = clk::now();
  (*ws)->writeBlocking(encodeDoubaoBigmodelPacket(kBigmodelAudioOnly, "", true, false), true, 3s);
  // Answers that do not parse or are not marked final are skipped until the final one comes.
  for (;;) {
    auto m = (*ws)->readBlocking(10s);
    if (!m) return -1;
    auto p = parseDoubaoBigmodelResponse(m->data);
    if (p.resp && p.resp->Final) return ms(clk::now() - t0);
  }
}

void benchStopToFinal(const Options& o) {
  // The script gives an interim result on the first audio and the definite final text on the last
  // frame. Without the last rule neither measurement would see its final event.
  auto script = media::parseFakeSpeechScript("key bench-key\non audio 1 result 你好\non last result definite final 你好世界\n");
  media::FakeSpeech fake(*script);
  LiveRelay relay;
  (void)media::voiceRoutesWith(*relay.r, relay.mux, {});
  media::doubaoLiveConfig cfg;
  cfg.key = "bench-key";
  cfg.asrURL = *media::doubaoEndpoint(fake.base(), media::kDoubaoAsrPath);
  cfg.dialogueURL = *media::doubaoEndpoint(fake.base(), media::kDoubaoDialoguePath);
  cfg.staticTerms = media::staticTerms();
  media::voiceLoopOptions lo;
  // Hands each dictation to the engine with cfg, captured by value. The unnamed parameters are not
  // passed on, so the engine works from the static terms in cfg alone.
  lo.provider = [cfg](media::VoiceCtx& ctx, const std::string&, const std::vector<std::string>&,
                      const std::vector<std::string>&, media::VoiceQueue& audio, const media::VoiceEmit& emit) {
    return media::doubaoLiveWithConfig(ctx, audio, emit, cfg);
  };
  std::string url = relay.url(""), token = relay.mac;
  std::jthread loop([url, token, lo](std::stop_token st) { media::voiceLoop(url, token, st, lo); });
  std::vector<double> via, direct;
  for (int i = 0; i < o.stops; ++i) {
    // The two measurements take turns, so a change in the machine's load during the run falls on
    // both and not on one side of the ratio.
    double v = stopToFinal(relay);
    double d = directToFinal(fake);
    // A -1 among the times would pull the median down, so one failure ends the program without a
    // figure.
    if (v < 0 || d < 0) {
      std::fprintf(stderr, "voice_load: a dictation failed\n");
      std::exit(1);
    }
    via.push_back(v);
    direct.push_back(d);
  }
  loop.request_stop();
  loop.join();
  double m = median(via), r = median(direct);
  std::printf("stop to final: %.3f ms through relay and agent (service alone %.3f ms)\n", m, r);
  load::summary("voice stop-to-final (relay, agent, fake service)", load::text("%.3f ms", m),
                load::text("%.3f ms direct", r), load::text("%.1fx", r > 0 ? m / r : 0), "-");
}

// Many pairs at once: each phone sends messages that its Mac echoes back; the time for all of
// them against the same traffic over direct loopback WebSockets to an echo server.
using Pair = std::pair<std::unique_ptr<base::WebSocket>, std::unique_ptr<base::WebSocket>>;  // phone, Mac

// Returns the time in milliseconds and the number of pairs that failed. A pair counts at most
// once, because its thread stops at the first failure.
std::pair<double, int> traffic(std::vector<Pair>& pairs, int messages) {
  const std::string chunk(3200, 'a');
  std::atomic<int> failed{0};
  auto t0 = clk::now();
  {
    // Each pair gets a phone thread and, inside it, an echo thread, so 50 pairs run on 100
    // threads. The block ends by joining them all, which is why the time is read only after it.
    std::vector<std::jthread> ts;
    for (auto& pr : pairs) {
      ts.emplace_back([&pr, &failed, &chunk, messages] {
        // A socket that could not be opened was left null by the caller, and turns into a failed
        // pair here.
        if (!pr.first || !pr.second) {
          ++failed;
          return;
        }
        base::WebSocket* mac = pr.second.get();
        // Joined at the end of the enclosing thread's function. If the phone side gives up early,
        // that join waits until the echo's read fails or reaches its 10 s bound.
        std::jthread echo([mac, messages] {
          for (int k = 0; k < messages; ++k) {
            auto m = mac->readBlocking(10s);
            if (!m || !mac->writeBlocking(m->data, m->binary, 5s)) return;
          }
        });
        // The phone waits for each echo before it sends again, so a pair has at most one message
        // under way and the time is a chain of round trips.
        for (int k = 0; k < messages; ++k) {
          if (!pr.first->writeBlocking(chunk, true, 5s) || !pr.first->readBlocking(10s)) {
            ++failed;
            break;
          }
        }
      });
    }
  }
  return {ms(clk::now() - t0), failed.load()};
}

void benchPairs(const Options& o) {
  LiveRelay relay;
  auto slots = media::voiceRoutesWith(*relay.r, relay.mux, {});
  std::string base = "ws://127.0.0.1:" + std::to_string(relay.server->port());
  long rss0 = rssKiB();
  std::vector<Pair> viaRelay(static_cast<size_t>(o.pairs));
  // The Macs connect first, and each under a device name of its own, m0, m1 and so on, so that
  // phone i asks for Mac i. A failed dial leaves a null socket for traffic() to count.
  for (int i = 0; i < o.pairs; ++i) {
    base::WebSocketOptions a;
    a.headers.set("Authorization", "Bearer " + relay.r->NewDevice("bob", "m" + std::to_string(i)));
    auto mac = base::dialWebSocketBlocking(base + "/api/agent/voice", a);
    if (mac) viaRelay[i].second = std::move(*mac);
  }
  // Waits for the relay to hold all the Mac sockets, for 500 × 2 ms or about a second at least,
  // and then goes on even if some are absent.
  for (int k = 0; k < 500 && media::parkedVoiceSlots(*slots) < static_cast<size_t>(o.pairs); ++k)
    std::this_thread::sleep_for(2ms);
  for (int i = 0; i < o.pairs; ++i) {
    base::WebSocketOptions p;
    p.headers.set("Authorization", "Bearer " + relay.session);
    auto c = base::dialWebSocketBlocking(base + "/api/voice?device=m" + std::to_string(i), p);
    if (c) viaRelay[i].first = std::move(*c);
  }
  // Read before any traffic. Both ends of the pairs live in this process, so the growth covers
  // clients and relay together.
  long rss1 = rssKiB();
  auto relayed = traffic(viaRelay, o.messages);

  // Reference: an echo server that accepts every socket and pairs it with the client by name.
  base::Router mux;
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::unique_ptr<base::WebSocket>> accepted;
  // Nothing is ever pushed here: the queue serves as a gate. Every handler waits in pop() until
  // close(), so none returns while its socket is still in use by traffic().
  auto done = std::make_shared<base::BoundedQueue<char>>(1);
  // The handler holds references to the mutex, the condition variable and the map, so these must
  // stay declared before the server that runs it.
  mux.handle("GET /echo/{n}", [&mu, &cv, &accepted, done](base::Request& req, base::ResponseWriter& w) -> boost::asio::awaitable<void> {
    base::WebSocketOptions opt;
    auto ws = co_await base::acceptWebSocket(req, w, opt);
    if (!ws) co_return;
    int n = std::atoi(std::string(req.pathValue("n")).c_str());
    {
      // The lock covers only the map insert and is released before the handler suspends; held
      // across the wait, it would block the other handlers and the dialling thread.
      std::lock_guard lk(mu);
      accepted[n] = std::move(*ws);
    }
    cv.notify_all();
    (void)co_await done->pop();
  });
  base::IoThreads io(2);
  base::HttpServer server(io, mux.handler());
  (void)server.listen("127.0.0.1:0");
  std::vector<Pair> direct(static_cast<size_t>(o.pairs));
  for (int i = 0; i < o.pairs; ++i) {
    auto c = base::dialWebSocketBlocking("ws://127.0.0.1:" + std::to_string(server.port()) + "/echo/" + std::to_string(i));
    if (c) direct[i].first = std::move(*c);
    // Clients are dialled one at a time and matched through the number in their path. If the
    // server side has not turned up within 5 s, accepted[i] creates a null entry and the pair
    // counts as failed.
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return accepted.count(i) > 0; });
    direct[i].second = std::move(accepted[i]);
  }
  auto plain = traffic(direct, o.messages);
  // The gate opens first so that the handlers can return, then the sockets go, and the server and
  // its threads stop last.
  done->close();
  direct.clear();
  viaRelay.clear();
  server.stop();
  io.stop();
  // A failed pair skips part of its messages, so the times would no longer compare the same
  // traffic.
  if (relayed.second || plain.second) {
    std::fprintf(stderr, "voice_load: %d relayed and %d direct pairs failed\n", relayed.second, plain.second);
    std::exit(1);
  }
  // An echo is two messages, one each way: 2 × 50 pairs × 40 gives 4000.
  double msgs = 2.0 * o.pairs * o.messages;
  std::printf("%d pairs at once: %.1f ms for %.0f messages through the relay (direct %.1f ms), %ld KiB for the open pairs\n",
              o.pairs, relayed.first, msgs, plain.first, rss1 - rss0);
  load::summary(load::text("voice %d pairs at once (%d echoes each)", o.pairs, o.messages),
                load::text("%.1f ms", relayed.first), load::text("%.1f ms direct", plain.first),
                load::text("%.1fx", plain.first > 0 ? relayed.first / plain.first : 0), "-");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--transcripts") o.transcripts = v;
    if (a == "--stops") o.stops = v;
    if (a == "--pairs") o.pairs = v;
    if (a == "--messages") o.messages = v;
  }
  // Drops log lines, so that they neither mix with the printed figures nor add output during the
  // timed parts.
  base::log::setSink([](std::string_view) {});
  benchCorrection(o);
  benchCorpus();
  benchStopToFinal(o);
  benchPairs(o);
  return 0;
}
