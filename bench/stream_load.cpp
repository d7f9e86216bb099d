// Load driver for the relay's client streams: a relay on loopback, devices pushing value
// changes, subscribers following each protocol. Prints the memory of an idle subscriber,
// push-to-subscriber latency (p50, p99) per protocol for 1, 100, 1,000 and 5,000 subscribers
// of one user and 1,000 across 100 users with its ratio to the same run's loopback round
// trip, another user's push latency while one user fans out to 5,000 stream2 subscribers beside
// the same pushes with that user quiet, and pushes ingested per second on 16 kept-alive
// connections.
//
//   stream_load [--pushes N] [--gap-ms M] [--ingest-seconds S] [--beside-pushes N]
//               [--protocol stream|stream2|delta|beside|ingest|idle]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/io.h"
#include "base/testing.h"
#include "bench/load.h"
#include "relay/relay.h"
#include "relay/delta.h"
#include "relay/routes.h"
#include "relay/stream.h"
#include "relay/stream2.h"

namespace {

using load::dialLoopback;
using load::sendAll;
using load::pct;

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReaderThreads = 3;

// CPU time of the whole process (relay and subscribers' readers) so far.
double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}



// One keep-alive connection making requests one after the other.
class Conn {
 public:
  explicit Conn(uint16_t port) : fd_(dialLoopback(port)) {}
  ~Conn() { ::close(fd_); }
  // Sends one request and reads its whole answer (Content-Length bodies only).
  void request(const std::string& method, const std::string& path, const std::string& token, const std::string& body) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    sendAll(fd_, req);
    for (;;) {
      size_t he = buf_.find("\r\n\r\n");
      if (he != std::string::npos) {
        size_t cl = buf_.find("Content-Length: ");
        size_t n = cl < he ? std::strtoul(buf_.c_str() + cl + 16, nullptr, 10) : 0;
        if (buf_.size() >= he + 4 + n) {
          buf_.erase(0, he + 4 + n);
          return;
        }
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection closed during %s %s (%s): %s\n", method.c_str(), path.c_str(),
                     n < 0 ? std::strerror(errno) : "end", buf_.c_str());
        std::exit(1);
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// A streamed response: chunking taken off, changes counted as they arrive. A stream2
// subscriber counts by sequence number (the k-th change is in once a batch end names
// since+k or later), so frames merged into one batch are neither missed nor late; the
// others count one marker per change.
struct Sub {
  int fd = -1;
  int user = 0;
  std::string marker;
  bool bySeq = false;
  uint64_t since = 0;
  std::string raw, body = "\n";
  bool headDone = false;
  size_t scanned = 0;
  std::vector<clk::time_point> arrivals;  // the k-th change's arrival
  std::atomic<size_t> seen{0};            // arrivals.size(), for other threads

  void feed(const char* p, size_t n, clk::time_point now) {
    raw.append(p, n);
    if (!headDone) {
      size_t he = raw.find("\r\n\r\n");
      if (he == std::string::npos) return;
      raw.erase(0, he + 4);
      headDone = true;
    }
    for (;;) {
      size_t eol = raw.find("\r\n");
      if (eol == std::string::npos) break;
      size_t len = std::strtoul(raw.c_str(), nullptr, 16);
      if (raw.size() < eol + 2 + len + 2) break;
      body.append(raw, eol + 2, len);
      raw.erase(0, eol + 2 + len + 2);
    }
    if (bySeq) {
      countSeqs(now);
    } else {
      countMarkers(now);
    }
    seen = arrivals.size();
    // Keep only a tail long enough for a marker cut in two.
    if (scanned > 65536) {
      body.erase(0, scanned);
      scanned = 0;
    }
  }

  // Stream2: every whole line ".N" is a batch end at sequence number N.
  void countSeqs(clk::time_point now) {
    for (;;) {
      size_t eol = body.find('\n', scanned);
      if (eol == std::string::npos) break;
      std::string_view line(body.data() + scanned, eol - scanned);
      scanned = eol + 1;
      if (line.size() < 2 || line[0] != '.') continue;
      uint64_t seq = std::strtoull(line.data() + 1, nullptr, 10);
      while (seq > since + arrivals.size()) arrivals.push_back(now);
    }
  }

  void countMarkers(clk::time_point now) {
    for (;;) {
      size_t at = body.find(marker, scanned);
      if (at == std::string::npos) break;
      arrivals.push_back(now);
      scanned = at + marker.size();
    }
  }
};

// Threads reading the subscribers' sockets, each with an epoll set of its own, so that
// reading 5,000 streams does not itself delay the arrivals being measured.
class Readers {
 public:
  explicit Readers(int n) {
    for (int i = 0; i < n; ++i) eps_.push_back(::epoll_create1(0));
    for (int ep : eps_) threads_.emplace_back([this, ep] { loop(ep); });
  }
  ~Readers() {
    stop();
    for (int ep : eps_) ::close(ep);
  }
  void add(Sub* s) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = s;
    ::epoll_ctl(eps_[next_++ % eps_.size()], EPOLL_CTL_ADD, s->fd, &ev);
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void loop(int ep) {
    epoll_event evs[256];
    std::vector<char> buf(65536);
    while (!stop_) {
      int n = ::epoll_wait(ep, evs, 256, 20);
      auto now = clk::now();
      for (int i = 0; i < n; ++i) {
        auto* s = static_cast<Sub*>(evs[i].data.ptr);
        ssize_t got = ::recv(s->fd, buf.data(), buf.size(), 0);
        if (got > 0) s->feed(buf.data(), static_cast<size_t>(got), now);
      }
    }
  }
  std::vector<int> eps_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
  std::atomic<bool> stop_{false};
};

struct Protocol {
  const char* name;
  const char* path;
  const char* marker;  // one per change
  int initial;         // markers in what the stream sends first
};

const Protocol kProtocols[] = {
    {"stream", "/api/stream", "event: atoms", 0},
    {"stream2", "/api/stream2?since=", "", 0},  // counted by sequence number
    {"delta", "/api/stream?delta=1", "event: delta", 0},
};

struct User {
  std::string session, device;
};

// A push on a connection of its own; the clock starts once the connection stands.
clk::time_point pushOnce(uint16_t port, const std::string& device, const std::string& body) {
  Conn c(port);
  auto t = clk::now();
  c.request("POST", "/api/agent/push", device, body);
  return t;
}


struct Options {
  int pushes = 25;
  int gapMs = 40;
  double ingestSeconds = 2;
  int besidePushes = 400;  // of the other user, half of them beside the fan-out
  std::string only;  // one protocol's rounds, or "beside", "ingest" or "idle" alone
};

constexpr double kIdleMaxBytes = 8000;
constexpr int kBesideSubs = 5000;
constexpr int kBesideRounds = 4;
constexpr double kBesideAddedP99Ms = 1;
constexpr auto kBesideGapMin = 2ms, kBesideGapMax = 8ms;

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A stream2 subscriber of user, registered with its readers.
std::unique_ptr<Sub> subscribe2(relay::Relay& r, uint16_t port, int user, const std::string& session, Readers& readers) {
  auto s = std::make_unique<Sub>();
  s->user = user;
  s->bySeq = true;
  s->fd = dialLoopback(port);
  {
    std::lock_guard lk(r.mu);
    s->since = r.hubOf("u" + std::to_string(user)).stream2().seq;
  }
  sendAll(s->fd, "GET /api/stream2?since=" + std::to_string(s->since) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + session + "\r\n\r\n");
  readers.add(s.get());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--pushes") opt.pushes = std::atoi(argv[i + 1]);
    if (a == "--gap-ms") opt.gapMs = std::atoi(argv[i + 1]);
    if (a == "--ingest-seconds") opt.ingestSeconds = std::atof(argv[i + 1]);
    if (a == "--beside-pushes") opt.besidePushes = std::atoi(argv[i + 1]);
    if (a == "--protocol") opt.only = argv[i + 1];
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  constexpr int kUsers = 100;
  auto made = relay::NewRelay("", base::Clock::system(), false);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  std::unique_ptr<relay::Relay> r = std::move(*made);
  base::IoThreads io(4);
  base::HttpServer server(io, relay::Handler(*r));
  if (!server.listen("127.0.0.1:0")) return 1;
  uint16_t port = server.port();

  std::vector<User> users(kUsers);
  for (int u = 0; u < kUsers; ++u) {
    std::string name = "u" + std::to_string(u);
    users[u].session = r->NewSession(name);
    users[u].device = r->NewDevice(name, "mac");
    pushOnce(port, users[u].device, "@bench/v text start\n");
  }

  bool ok = true;
  // Memory per idle subscriber: the growth of the process when 2,000 stream2 subscribers of
  // one user are connected and waiting (the drivers' own share of it is small: a socket and
  // a few short strings each). Measured first, before other rounds leave freed memory behind.
  if (opt.only.empty() || opt.only == "idle") {
    constexpr int kIdle = 2000;
    long before = base::testing::residentKiB();
    std::vector<int> fds;
    for (int i = 0; i < kIdle; ++i) {
      int fd = dialLoopback(port);
      sendAll(fd, "GET /api/stream2?since=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      users[0].session + "\r\n\r\n");
      fds.push_back(fd);
    }
    auto until = clk::now() + 20s;
    for (;;) {
      {
        std::lock_guard lk(r->mu);
        if (r->hubOf("u0").stream2().subs.size() == kIdle || clk::now() > until) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    double per = static_cast<double>(base::testing::residentKiB() - before) * 1024 / kIdle;
    for (int fd : fds) ::close(fd);
    std::printf("idle stream2 subscribers: %.3f KB each (%d connected)\n\n", per / 1000, kIdle);
    load::summary("memory per idle subscriber", load::text("%.1f KB", per / 1000), "-", "-",
                  load::verdict("<= 8 KB", per <= kIdleMaxBytes));
    if (per > kIdleMaxBytes) ok = false;
    until = clk::now() + 10s;
    for (;;) {
      {
        std::lock_guard lk(r->mu);
        if (r->hubOf("u0").stream2().subs.empty() || clk::now() > until) break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Loopback round trip: a small request and its answer on a kept-alive connection.
  std::vector<double> rtt;
  {
    Conn c(port);
    for (int i = 0; i < 300; ++i) {
      auto t0 = clk::now();
      c.request("GET", "/api/health", "", "");
      rtt.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    }
  }
  double rtt50 = pct(rtt, 0.5), rtt99 = pct(rtt, 0.99);
  std::printf("loopback round trip (GET /api/health): p50 %.3f ms, p99 %.3f ms\n\n", rtt50, rtt99);
  std::printf("%-8s %6s %6s %10s %10s %10s %10s %9s %12s\n", "protocol", "subs", "users", "p50 ms", "p99 ms", "p50/rtt",
              "p99/rtt", "missing", "cpu us/sub");

  struct Config {
    int subs, users;
  };
  const Config configs[] = {{1, 1}, {100, 1}, {1000, 1}, {5000, 1}, {1000, 100}};
  for (const Protocol& proto : kProtocols) {
    if (!opt.only.empty() && opt.only != proto.name) continue;
    for (const Config& cfg : configs) {
      std::vector<std::unique_ptr<Sub>> subs;
      Readers readers(kReaderThreads);
      for (int i = 0; i < cfg.subs; ++i) {
        auto s = std::make_unique<Sub>();
        s->user = i % cfg.users;
        s->marker = proto.marker;
        s->fd = dialLoopback(port);
        std::string path = proto.path;
        if (path.ends_with("since=")) {
          std::lock_guard lk(r->mu);
          s->bySeq = true;
          s->since = r->hubOf("u" + std::to_string(s->user)).stream2().seq;
          path += std::to_string(s->since);
        }
        sendAll(s->fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           users[s->user].session + "\r\n\r\n");
        readers.add(s.get());
        subs.push_back(std::move(s));
      }
      // Every subscriber has its first answer before the pushes start.
      auto until = clk::now() + 20s;
      auto ready = [&] {
        for (const auto& s : subs)
          if (static_cast<int>(s->arrivals.size()) < proto.initial || !s->headDone || (s->bySeq && s->scanned == 0))
            return false;
        return true;
      };
      while (!ready() && clk::now() < until) std::this_thread::sleep_for(5ms);
      {
        // Subscribed under mu: the handlers have registered their queues.
        auto subscribed = [&] {
          std::lock_guard lk(r->mu);
          size_t total = 0;
          for (int u = 0; u < cfg.users; ++u) {
            relay::hub& h = r->hubOf("u" + std::to_string(u));
            total += std::string_view(proto.name) == "stream" ? h.subs.size()
                     : std::string_view(proto.name) == "stream2" ? h.stream2().subs.size()
                                                                 : h.deltas().subs.size();
          }
          return total == static_cast<size_t>(cfg.subs);
        };
        while (!subscribed() && clk::now() < until) std::this_thread::sleep_for(5ms);
      }
      std::vector<std::vector<clk::time_point>> sent(cfg.users);
      double cpu0 = cpuSeconds();
      for (int k = 0; k < opt.pushes; ++k) {
        auto round = clk::now();
        for (int u = 0; u < cfg.users; ++u) {
          sent[u].push_back(pushOnce(port, users[u].device,
                                     std::string("@bench/v text ") + proto.name + " " + std::to_string(cfg.subs) +
                                         " " + std::to_string(k) + "\n"));
        }
        std::this_thread::sleep_until(round + std::chrono::milliseconds(opt.gapMs));
      }
      // Wait (bounded) for the last change to reach everyone.
      until = clk::now() + 10s;
      auto complete = [&] {
        for (const auto& s : subs)
          if (static_cast<int>(s->arrivals.size()) < proto.initial + opt.pushes) return false;
        return true;
      };
      while (!complete() && clk::now() < until) std::this_thread::sleep_for(5ms);
      double cpu = cpuSeconds() - cpu0;
      readers.stop();
      std::vector<double> lat;
      size_t missing = 0;
      for (const auto& s : subs) {
        for (int k = 0; k < opt.pushes; ++k) {
          size_t i = static_cast<size_t>(proto.initial + k);
          if (i >= s->arrivals.size()) {
            ++missing;
            continue;
          }
          lat.push_back(std::chrono::duration<double, std::milli>(s->arrivals[i] - sent[s->user][k]).count());
        }
      }
      for (auto& s : subs) ::close(s->fd);
      double p50 = pct(lat, 0.5), p99 = pct(lat, 0.99);
      std::printf("%-8s %6d %6d %10.3f %10.3f %10.1f %10.1f %9zu %12.2f\n", proto.name, cfg.subs, cfg.users, p50, p99,
                  p50 / rtt50, p99 / rtt50, missing, cpu * 1e6 / static_cast<double>(cfg.subs * opt.pushes));
      // Stream2 of one user: p99 under 15 ms at 1,000 subscribers and 30 ms at 5,000; the
      // other protocols: under 50 ms at 1,000.
      bool two = std::string_view(proto.name) == "stream2";
      double limit = cfg.users != 1 ? 0 : two ? (cfg.subs == 1000 ? 15 : cfg.subs == 5000 ? 30 : 0)
                                              : (cfg.subs == 1000 ? 50 : 0);
      bool missed = missing || (limit > 0 && p99 >= limit);
      if (missed) {
        ok = false;
        std::printf("  MISSED: %s\n", missing ? "pushes missing" : "p99 over its limit");
      }
      std::string target = limit > 0 ? load::text("< %.0f ms, none missing", limit) : std::string("none missing");
      load::summary(load::text("%s %d subs %d users p99", proto.name, cfg.subs, cfg.users), load::text("%.3f ms", p99),
                    load::text("%.3f ms loopback rtt", rtt50), load::text("%.1f", p99 / rtt50),
                    target + (missed ? ": MISSED" : ": met"));
      // Let the handlers see their clients go before the next round.
      until = clk::now() + 10s;
      for (;;) {
        {
          std::lock_guard lk(r->mu);
          size_t left = 0;
          for (auto& [name, h] : r->hubs) left += h->subs.size() + h->stream2().subs.size() + h->deltas().subs.size();
          if (left == 0 || clk::now() > until) break;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  // Another user's push beside a fan-out: u1 pushes a change and its own stream2 subscriber
  // times its arrival, the next one a batch period and 2 to 8 ms after that arrival (sooner,
  // it would wait in a gathering batch: the period, not the push, would be timed), while u0
  // pushes every gap to 5,000 subscribers of its own; the reference is the same pushes of u1
  // while u0 is quiet. The two take turns in rounds, so that a change in the machine's load
  // reaches both alike.
  if (opt.only.empty() || opt.only == "beside") {
    Readers fanReaders(kReaderThreads), ownReaders(1);
    std::vector<std::unique_ptr<Sub>> fan;
    for (int i = 0; i < kBesideSubs; ++i) fan.push_back(subscribe2(*r, port, 0, users[0].session, fanReaders));
    auto own = subscribe2(*r, port, 1, users[1].session, ownReaders);
    auto until = clk::now() + 20s;
    for (;;) {
      {
        std::lock_guard lk(r->mu);
        if ((r->hubOf("u0").stream2().subs.size() == kBesideSubs && r->hubOf("u1").stream2().subs.size() == 1) ||
            clk::now() > until)
          break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::atomic<bool> fanning{false}, done{false};
    std::atomic<int> fanPushes{0};
    std::thread fanner([&] {
      for (int k = 0; !done; ++k) {
        auto round = clk::now();
        if (fanning) {
          pushOnce(port, users[0].device, "@bench/v text fan " + std::to_string(k) + "\n");
          ++fanPushes;
        }
        std::this_thread::sleep_until(round + std::chrono::milliseconds(opt.gapMs));
      }
    });
    // How long taking the relay-wide lock waits, sampled every millisecond by a thread of its own.
    std::mutex waitsMu;
    std::vector<double> lockAlone, lockWith;
    std::thread prober([&] {
      while (!done) {
        bool with = fanning;
        auto t0 = clk::now();
        { std::lock_guard lk(r->mu); }
        double w = ms(clk::now() - t0);
        {
          std::lock_guard lk(waitsMu);
          (with ? lockWith : lockAlone).push_back(w);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> gap(static_cast<int>(kBesideGapMin / 1us), static_cast<int>(kBesideGapMax / 1us));
    std::vector<clk::time_point> sent;
    std::vector<bool> beside;
    int each = std::max(1, opt.besidePushes / (2 * kBesideRounds));
    for (int round = 0; round < kBesideRounds; ++round) {
      for (bool withFan : {false, true}) {
        fanning = withFan;
        if (withFan) std::this_thread::sleep_for(std::chrono::milliseconds(2 * opt.gapMs));  // the fan-out runs
        for (int i = 0; i < each; ++i) {
          sent.push_back(pushOnce(port, users[1].device, "@bench/v text beside " + std::to_string(sent.size()) + "\n"));
          beside.push_back(withFan);
          // The next push comes a batch period and a random gap after this one arrived, so it
          // is written at once: what is timed is the push's way to its subscriber, not the
          // wait of a batch gathering within the period.
          auto bound = clk::now() + 2s;
          while (own->seen < sent.size() && clk::now() < bound) std::this_thread::sleep_for(100us);
          std::this_thread::sleep_for(relay::kStream2Batch + std::chrono::microseconds(gap(rng)));
        }
        fanning = false;
      }
    }
    done = true;
    fanner.join();
    prober.join();
    until = clk::now() + 10s;
    while (own->seen < sent.size() && clk::now() < until) std::this_thread::sleep_for(5ms);
    ownReaders.stop();
    fanReaders.stop();
    std::vector<double> alone, with;
    size_t missing = 0;
    for (size_t k = 0; k < sent.size(); ++k) {
      if (k >= own->arrivals.size()) {
        ++missing;
        continue;
      }
      (beside[k] ? with : alone).push_back(ms(own->arrivals[k] - sent[k]));
    }
    for (auto& f : fan) ::close(f->fd);
    ::close(own->fd);
    double ref = pct(alone, 0.99), p = pct(with, 0.99);
    std::printf("\nanother user's push → its own stream2 subscriber, %zu pushes (%zu missing); %d fan-outs to %d subscribers:\n",
                sent.size(), missing, fanPushes.load(), kBesideSubs);
    std::printf("  alone (reference): p50 %.3f ms, p99 %.3f ms\n", pct(alone, 0.5), ref);
    std::printf("  beside the fan-out: p50 %.3f ms, p99 %.3f ms\n", pct(with, 0.5), p);
    std::printf("  taking the relay-wide lock: p99 %.3f ms, max %.3f ms beside the fan-out; p99 %.3f ms alone\n",
                pct(lockWith, 0.99), pct(lockWith, 1), pct(lockAlone, 0.99));
    load::summary(load::text("relay lock wait p99 beside a %d-subscriber fan-out", kBesideSubs),
                  load::text("%.3f ms", pct(lockWith, 0.99)), load::text("%.3f ms alone", pct(lockAlone, 0.99)));
    bool met = !missing && p < ref + kBesideAddedP99Ms;
    if (!met) ok = false;
    load::summary(load::text("other user's push p99 beside a %d-subscriber fan-out", kBesideSubs), load::text("%.3f ms", p),
                  load::text("%.3f ms alone", ref), load::text("%.2f", p / std::max(ref, 1e-9)),
                  load::verdict(load::text("< %.2f ms (+%.0f ms), none missing", ref + kBesideAddedP99Ms, kBesideAddedP99Ms), met));
    until = clk::now() + 10s;
    for (;;) {
      {
        std::lock_guard lk(r->mu);
        if ((r->hubOf("u0").stream2().subs.empty() && r->hubOf("u1").stream2().subs.empty()) || clk::now() > until) break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Pushes ingested per second: 16 devices pushing as fast as they can, first with nobody
  // following (the target), then with 100 subscribers of each protocol following the first
  // user, whose deliveries then share the relay's threads.
  for (int following : {0, 100}) {
    if (!opt.only.empty() && opt.only != "ingest") break;
    std::vector<std::unique_ptr<Sub>> subs;
    Readers readers(kReaderThreads);
    for (const Protocol& proto : kProtocols) {
      for (int i = 0; i < following; ++i) {
        auto s = std::make_unique<Sub>();
        s->marker = proto.marker;
        s->fd = dialLoopback(port);
        std::string path = proto.path;
        if (path.ends_with("since=")) {
          std::lock_guard lk(r->mu);
          s->bySeq = true;
          s->since = r->hubOf("u0").stream2().seq;
          path += std::to_string(s->since);
        }
        sendAll(s->fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + users[0].session +
                           "\r\n\r\n");
        readers.add(s.get());
        subs.push_back(std::move(s));
      }
    }
    std::this_thread::sleep_for(200ms);
    // Each device pushes on a kept-alive connection of its own, as an agent does.
    constexpr int kPushers = 16;
    std::atomic<long> count{0};
    auto end = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(opt.ingestSeconds));
    std::vector<std::thread> pushers;
    auto t0 = clk::now();
    for (int p = 0; p < kPushers; ++p) {
      pushers.emplace_back([&, p] {
        Conn c(port);
        long k = 0;
        while (clk::now() < end) {
          c.request("POST", "/api/agent/push", users[p].device,
                    "@bench/v text ingest " + std::to_string(k) + "\n@bench/l list\nitem " + std::to_string(k) + "\n");
          ++k;
          count.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : pushers) t.join();
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    readers.stop();
    for (auto& s : subs) ::close(s->fd);
    double rate = static_cast<double>(count.load()) / secs;
    std::printf("\ningest: %.0f pushes/s (%d devices on kept-alive connections, 2 blocks each, %d subscribers of the first user)\n",
                rate, kPushers, 3 * following);
    if (following == 0) {
      bool met = rate >= 10000;
      if (!met) ok = false;
      load::summary("ingest, 16 connections", load::text("%.0f pushes/s", rate), "-", "-",
                    met ? ">= 10000/s: met" : ">= 10000/s: MISSED");
    } else {
      load::summary("ingest, 16 connections, 300 following", load::text("%.0f pushes/s", rate));
    }
  }
  server.stop();
  io.stop();
  // The verdicts are in the table: a run that reached its end succeeded, whatever its figures.
  std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  return 0;
}
