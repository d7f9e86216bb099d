// Agent push benchmark against a relay on loopback.
//  1. Latency from a source change to the relay's event stream: a Fast source whose text
//     atom changes, the agent's own scan loop and up stream, a subscriber on /api/stream.
//     Prints p50 and p99, also with a wake right after each change, and the loopback round
//     trip of the same run for reference.
//  2. Bytes on the wire for a 500-item conversation whose last item grows every 12 ms: the
//     up-stream frames of item-level pushes against those of whole-block pushes of the same
//     scans.
//
//   push_load [--changes N] [--grow-steps N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/push.h"
#include "base/http_server.h"
#include "base/io.h"
#include "bench/load.h"
#include "relay/relay.h"
#include "relay/routes.h"

namespace {

using load::dialLoopback;
using load::pct;

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kConversationItems = 500;
constexpr auto kGrowEvery = 12ms;
constexpr int kDefaultChanges = 300;
constexpr int kDefaultGrowSteps = 250;


// A Fast source with one text atom whose value the benchmark sets.
class benchSource final : public capture::Driver, public capture::Faster {
 public:
  base::Result<void> Act(const capture::Atom&, const std::string&, const std::string&) override { return {}; }
  std::string App() override { return "bench"; }
  bool Fast() override { return true; }
  base::Result<std::vector<capture::Atom>> Scan() override {
    capture::Atom a;
    a.Name = "value";
    a.Kind = "text";
    std::lock_guard l(mu);
    a.Value = value;
    return std::vector<capture::Atom>{a};
  }
  void set(std::string v) {
    std::lock_guard l(mu);
    value = std::move(v);
  }

 private:
  std::mutex mu;
  std::string value = "start";
};


void latency(int changes) {
  auto made = relay::NewRelay("", base::Clock::system(), false);
  std::unique_ptr<relay::Relay> r = std::move(*made);
  std::string session = r->NewSession("bench");
  std::string device = r->NewDevice("bench", "mac");
  base::IoThreads io(2);
  base::HttpServer server(io, relay::Handler(*r));
  if (!server.listen("127.0.0.1:0")) std::exit(1);
  uint16_t port = server.port();

  auto src = std::make_unique<benchSource>();
  benchSource* s = src.get();
  std::vector<std::unique_ptr<capture::Driver>> d;
  d.push_back(std::move(src));
  agent::Agent a("http://127.0.0.1:" + std::to_string(port), device, std::move(d));
  std::jthread run([&a](std::stop_token st) { a.Run(st); });

  int fd = dialLoopback(port);
  std::string req = "GET /api/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + session + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string seen;
  auto waitFor = [&](const std::string& marker) {
    char buf[65536];
    while (seen.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    seen.erase(0, seen.find(marker) + marker.size());
    return true;
  };
  s->set("ready");
  if (!waitFor("ready")) {
    std::fprintf(stderr, "no stream\n");
    std::exit(1);
  }
  // Each change is found by the loop's own pacing, or at once after a wake (as after an
  // action or a rescan signal).
  auto measure = [&](bool wake, int from) {
    std::vector<double> ms;
    for (int i = from; i < from + changes; ++i) {
      char marker[32];
      std::snprintf(marker, sizeof marker, "v%07d.", i);
      auto t0 = clk::now();
      s->set(marker);
      if (wake) a.wakeAll();
      if (!waitFor(marker)) break;
      ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 5000));
    }
    return ms;
  };
  std::vector<double> ms = measure(false, 0);
  std::vector<double> woken = measure(true, changes);
  ::close(fd);

  // Reference: one request and its answer on a fresh loopback connection.
  std::vector<double> rtt;
  for (int i = 0; i < 50; ++i) {
    auto t0 = clk::now();
    int c = dialLoopback(port);
    std::string h = "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
    rtt.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
  }
  std::printf("source change → event stream (%zu changes, scan loop at fast timing): p50 %.2f ms, p99 %.2f ms\n",
              ms.size(), pct(ms, 0.5), pct(ms, 0.99));
  std::printf("  with a wake right after the change (%zu changes): p50 %.2f ms, p99 %.2f ms\n", woken.size(),
              pct(woken, 0.5), pct(woken, 0.99));
  std::printf("  reference: loopback request round trip p50 %.3f ms (change p50 = %.0f× that)\n", pct(rtt, 0.5),
              pct(ms, 0.5) / std::max(pct(rtt, 0.5), 1e-9));
  load::summary("change to stream p50", load::text("%.2f ms", pct(ms, 0.5)), load::text("%.3f ms loopback rtt", pct(rtt, 0.5)),
                load::text("%.0f", pct(ms, 0.5) / std::max(pct(rtt, 0.5), 1e-9)));
  run.request_stop();
  server.stop();
  io.stop();
  std::fflush(stdout);
  std::_Exit(0);  // the agent's link threads end with the process
}

// The up frame that carries a push text.
size_t frameBytes(const std::string& text) {
  return text.empty() ? 0 : 2 + std::to_string(text.size()).size() + 1 + text.size() + 1;
}

void wireBytes(int steps) {
  capture::Atom conv;
  conv.Name = "messages";
  conv.Kind = "list";
  for (size_t i = 0; i < kConversationItems; ++i) {
    capture::Item it;
    it.Group = i % 2 ? "them" : "me";
    it.Text = "message " + std::to_string(i) + ": a line of conversation text of ordinary length";
    it.Attrs["time"] = "12:00";
    conv.Items.push_back(std::move(it));
  }
  auto scan = [&] {
    agent::scanBlocks b;
    b.order = {conv.Name};
    b.blocks[conv.Name] = conv.Block("chat");
    b.chunks[conv.Name] = conv.itemChunks();
    return b;
  };
  agent::scanBlocks last = scan();
  size_t itemBytes = 0, wholeBytes = 0;
  auto t0 = clk::now();
  for (int i = 0; i < steps; ++i) {
    conv.Items.back().Text += " token" + std::to_string(i);
    agent::scanBlocks now = scan();
    auto item = agent::buildPush("chat", now, &last.blocks, &last.chunks, false);
    auto whole = agent::buildPush("chat", now, &last.blocks, nullptr, false);  // no chunks: whole blocks
    itemBytes += frameBytes(item.text);
    wholeBytes += frameBytes(whole.text);
    last = std::move(now);
    std::this_thread::sleep_until(t0 + kGrowEvery * (i + 1));
  }
  std::printf("%zu-item conversation, last item growing every %lld ms, %d pushes:\n", kConversationItems,
              static_cast<long long>(kGrowEvery.count()), steps);
  std::printf("  item-level pushes: %zu bytes (%.0f per push)\n", itemBytes, static_cast<double>(itemBytes) / steps);
  std::printf("  whole-block pushes: %zu bytes (%.0f per push)\n", wholeBytes, static_cast<double>(wholeBytes) / steps);
  std::printf("  ratio: item-level = 1/%.0f of whole-block\n",
              static_cast<double>(wholeBytes) / std::max<size_t>(itemBytes, 1));
  load::summary("item-level push bytes", load::text("%.0f B/push", static_cast<double>(itemBytes) / steps),
                load::text("%.0f B/push whole-block", static_cast<double>(wholeBytes) / steps),
                load::text("%.3f", static_cast<double>(itemBytes) / std::max<size_t>(wholeBytes, 1)));
}

}  // namespace

int main(int argc, char** argv) {
  int changes = kDefaultChanges, steps = kDefaultGrowSteps;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--grow-steps") == 0) steps = std::atoi(argv[i + 1]);
  }
  wireBytes(steps);
  std::fflush(stdout);
  latency(changes);
}
