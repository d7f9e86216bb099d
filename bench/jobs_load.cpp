// Load driver for device jobs and fetches through the agent link: a relay on loopback, fake
// devices holding the down and up streams and answering every job. Prints action round trips
// per second (phone POST /api/act → J frame → R frame → answer) for 1 and 100 devices, and the
// fetch pipe's throughput (device upload → browser) against a direct loopback copy measured in
// the same run with the same piece and read sizes, the median of as many rounds each.
//
//   jobs_load [--seconds S] [--phones N] [--fetch-mib M] [--fetch-rounds R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net_test_util.h"
#include "bench/load.h"
#include "relay/link_testing.h"

namespace {

using load::pct;

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;
using relay::testing::FakeDevice;
using relay::testing::LiveRelay;

constexpr size_t kPieceBytes = size_t{64} << 10;  // each write of the sender
constexpr size_t kReadBytes = size_t{1} << 20;    // each read of the receiver

struct Options {
  double seconds = 3;
  int phones = 16;
  size_t fetchMiB = 256;
  int fetchRounds = 3;
};


double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// Each device answers every job it is sent with "ok" until its streams are closed.
struct Answerer {
  std::unique_ptr<FakeDevice> dev;
  std::thread loop;
  std::atomic<long> answered{0};

  void start() {
    loop = std::thread([this] {
      for (;;) {
        auto job = dev->nextJob(60s);
        if (!job || !dev->answer(*job, "ok")) return;
        answered.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  void stop() {
    dev->close();
    loop.join();
  }
};

// Acts from `phones` threads spread over the devices for the given time.
bool actRound(LiveRelay& relay, const std::vector<std::string>& tokens, const Options& opt) {
  std::vector<std::unique_ptr<Answerer>> devs;
  for (const auto& t : tokens) {
    auto a = std::make_unique<Answerer>();
    a->dev = std::make_unique<FakeDevice>(relay, t);
    if (!a->dev->openDown() || !a->dev->openUp()) {
      std::fprintf(stderr, "a device could not open its streams\n");
      return false;
    }
    a->start();
    devs.push_back(std::move(a));
  }
  std::atomic<long> done{0}, failed{0};
  std::vector<std::vector<double>> lat(opt.phones);
  auto end = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(opt.seconds));
  auto t0 = clk::now();
  std::vector<std::thread> phones;
  for (int p = 0; p < opt.phones; ++p) {
    phones.emplace_back([&, p] {
      base::Client client;
      for (size_t k = static_cast<size_t>(p); clk::now() < end; k += static_cast<size_t>(opt.phones)) {
        std::string dev = tokens.size() == 1 ? "mac" : "d" + std::to_string(k % tokens.size());
        auto s = clk::now();
        auto res = client.fetchBlocking(
            relay.request("POST", "/api/act", relay.session, R"({"addr":")" + dev + R"(/bench/go","verb":"press"})"));
        if (!res || res->status != 200 || res->body != "{\"outcome\":\"ok\"}\n") {
          failed.fetch_add(1);
          continue;
        }
        lat[p].push_back(std::chrono::duration<double, std::milli>(clk::now() - s).count());
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : phones) t.join();
  double secs = seconds(clk::now() - t0);
  for (auto& d : devs) d->stop();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  double p50 = pct(all, 0.5), p99 = pct(all, 0.99);
  std::printf("%7zu %7d %12.0f %10.3f %10.3f %8ld\n", tokens.size(), opt.phones, static_cast<double>(done) / secs, p50,
              p99, failed.load());
  load::summary(load::text("acts, %zu devices", tokens.size()),
                load::text("%.0f acts/s, p99 %.3f ms", static_cast<double>(done) / secs, p99));
  return failed == 0 && done > 0;
}

// The reference: the same bytes written through one loopback TCP connection in the same pieces
// and read with the same read size as the browser's.
double directCopyMBs(size_t total) {
  uint16_t port = 0;
  int lfd = load::listenLoopback(port);
  if (lfd < 0) return 0;
  int out = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  int in = ::accept(lfd, nullptr, nullptr);
  auto t0 = clk::now();
  std::thread writer([&] {
    std::string piece(kPieceBytes, 'x');
    for (size_t sent = 0; sent < total;) {
      ssize_t n = ::send(out, piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  std::vector<char> buf(kReadBytes);
  size_t got = 0;
  while (got < total) {
    ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  double secs = seconds(clk::now() - t0);
  writer.join();
  ::close(in);
  ::close(out);
  ::close(lfd);
  return got == total ? static_cast<double>(total) / 1e6 / secs : 0;
}

// For comparison, what two loopback hops cost here: the same bytes through a relay of the
// plainest kind (one thread, blocking sockets, each piece read and written on).
double plainRelayMBs(size_t total) {
  uint16_t inPort = 0, outPort = 0;
  int inL = load::listenLoopback(inPort), outL = load::listenLoopback(outPort);
  if (inL < 0 || outL < 0) return 0;
  int src = load::dialLoopback(inPort), fromSrc = ::accept(inL, nullptr, nullptr);
  int toDst = load::dialLoopback(outPort), dst = ::accept(outL, nullptr, nullptr);
  auto t0 = clk::now();
  std::thread writer([&] {
    std::string piece(kPieceBytes, 'x');
    for (size_t sent = 0; sent < total;) {
      ssize_t n = ::send(src, piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  size_t got = 0;
  std::thread reader([&] {
    std::vector<char> buf(kReadBytes);
    while (got < total) {
      ssize_t n = ::recv(dst, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  std::vector<char> piece(size_t{256} << 10);
  for (size_t moved = 0; moved < total;) {
    ssize_t n = ::recv(fromSrc, piece.data(), piece.size(), 0);
    if (n <= 0) break;
    load::sendAll(toDst, std::string_view(piece.data(), static_cast<size_t>(n)));
    moved += static_cast<size_t>(n);
  }
  writer.join();
  reader.join();
  double secs = seconds(clk::now() - t0);
  for (int fd : {src, fromSrc, toDst, dst, inL, outL}) ::close(fd);
  return got == total ? static_cast<double>(total) / 1e6 / secs : 0;
}

// Reads a chunked response until its last chunk: the body's size, or -1 when the connection
// ends first or the status is not 200.
long long readChunked(int fd) {
  std::vector<char> tmp(kReadBytes);
  base::nettest::ChunkedCounter count;
  while (!count.done()) {
    ssize_t got = ::recv(fd, tmp.data(), tmp.size(), 0);
    if (got <= 0 || !count.feed(tmp.data(), static_cast<size_t>(got))) return -1;
  }
  return static_cast<long long>(count.body());
}

// A browser fetch answered by the device with `total` bytes, both ends on plain sockets (the
// reference is too), so the figure is the relay's.
double pipeMBs(LiveRelay& relay, size_t total) {
  FakeDevice dev(relay, relay.mac);
  if (!dev.openDown()) return 0;
  uint16_t port = relay.server->port();
  long long received = -1;
  clk::time_point last;
  std::thread browser([&] {
    int fd = load::dialLoopback(port);
    load::sendAll(fd, "GET /api/fetch/mac/files/cat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          relay.session + "\r\n\r\n");
    received = readChunked(fd);
    last = clk::now();
    ::close(fd);
  });
  auto job = dev.nextJob(10s);
  if (!job) {
    browser.join();
    return 0;
  }
  int up = load::dialLoopback(port);
  auto t0 = clk::now();
  load::sendAll(up, "POST /api/agent/fetch?id=" + job->ID + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        relay.mac + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(total) + "\r\n\r\n");
  std::string piece(kPieceBytes, 'x');
  for (size_t sent = 0; sent < total; sent += piece.size())
    load::sendAll(up, std::string_view(piece).substr(0, std::min(piece.size(), total - sent)));
  browser.join();
  ::close(up);
  if (received != static_cast<long long>(total)) {
    std::fprintf(stderr, "the browser received %lld of %zu bytes\n", received, total);
    return 0;
  }
  return static_cast<double>(total) / 1e6 / seconds(last - t0);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") opt.seconds = std::atof(argv[i + 1]);
    if (a == "--phones") opt.phones = std::atoi(argv[i + 1]);
    if (a == "--fetch-mib") opt.fetchMiB = static_cast<size_t>(std::atol(argv[i + 1]));
    if (a == "--fetch-rounds") opt.fetchRounds = std::max(1, std::atoi(argv[i + 1]));
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  constexpr int kDevices = 100;
  constexpr int kRelayThreads = 4;
  LiveRelay relay({}, kRelayThreads);
  if (!relay.ok) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  std::vector<std::string> many;
  for (int i = 0; i < kDevices; ++i) many.push_back(relay.r->NewDevice("bob", "d" + std::to_string(i)));

  std::printf("actions through the down and up streams (%.0f s each)\n", opt.seconds);
  std::printf("%7s %7s %12s %10s %10s %8s\n", "devices", "phones", "acts/s", "p50 ms", "p99 ms", "failed");
  bool ok = actRound(relay, {relay.mac}, opt);
  ok = actRound(relay, many, opt) && ok;

  // Rounds alternate between them, so that a change in the machine's load reaches each alike;
  // each one's median round counts.
  size_t total = opt.fetchMiB << 20;
  std::vector<double> directs, pipes, plains;
  bool delivered = true;
  for (int round = 0; round < opt.fetchRounds; ++round) {
    double d = directCopyMBs(total), p = pipeMBs(relay, total), two = plainRelayMBs(total);
    std::printf("fetch round %d: pipe %.0f MB/s, direct loopback copy %.0f MB/s, plain two-hop relay %.0f MB/s\n",
                round + 1, p, d, two);
    directs.push_back(d);
    pipes.push_back(p);
    plains.push_back(two);
    delivered = delivered && p > 0;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double direct = median(directs), piped = median(pipes), plain = median(plains);
  std::printf("\nfetch of %zu MiB, medians of %d rounds (writes of %zu KiB, reads of %zu KiB): pipe %.0f MB/s, "
              "direct loopback copy %.0f MB/s (%.0f%% of it); a plain two-hop relay %.0f MB/s (%.0f%% of the direct copy)\n",
              opt.fetchMiB, opt.fetchRounds, kPieceBytes >> 10, kReadBytes >> 10, piped, direct, direct > 0 ? 100 * piped / direct : 0, plain,
              direct > 0 ? 100 * plain / direct : 0);
  double ratio = direct > 0 ? piped / direct : 0;
  load::summary("fetch through the pipe, median", load::text("%.0f MB/s", piped),
                load::text("%.0f MB/s direct copy, same writes and reads", direct), load::text("%.2f", ratio),
                load::verdict(">= 0.8x", ratio >= 0.8));
  ok = ok && delivered;
  std::printf("%s\n", ok ? "every action answered, every fetch byte delivered" : "FAILURES");
  return ok ? 0 : 1;
}
