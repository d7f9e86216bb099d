// Load driver of commits beside pushes: a relay on loopback whose data folder holds 1,000
// accounts; one user's device pushes a change every few milliseconds and that user's event
// stream receives it. Prints the push → stream latency (p50, p99) with nothing else running
// (the reference), while 20 other users save views in a loop, and while 100 logins per second
// run, each with its p99's ratio to the reference. The three take turns in a few rounds, so
// that a change in the machine's load reaches all of them alike.
//
//   commit_load [--pushes N] [--login-rate R]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/http_server.h"
#include "base/io.h"
#include "bench/load.h"
#include "relay/relay.h"
#include "relay/routes.h"
#include "relay/state.h"
#include "views/store.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAccounts = 1000;
constexpr int kRounds = 4;
constexpr int kViewUsers = 20;
constexpr int kIoThreads = 4;  // as the relay command runs
constexpr int kLoginClients = 64;  // logins that may be in flight at once
constexpr size_t kViewTextBytes = 2048;
constexpr auto kPushGapMin = 2ms;
constexpr auto kPushGapMax = 8ms;
constexpr auto kArrivalWait = 5s;
constexpr auto kWarmUp = 400ms;
constexpr double kAddedP99TargetMs = 2;
constexpr std::string_view kPassword = "bench-password-1";
constexpr std::string_view kSalt = "bench-salt";

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string request(std::string_view method, std::string_view path, const std::string& token, const std::string& body,
                    const std::string& extra = "") {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  r += extra;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// The pushing user's event stream: when each marker P<k>; arrived.
class Stream {
 public:
  Stream(uint16_t port, const std::string& session) : fd_(load::dialLoopback(port)) {
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    load::sendAll(fd_, "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + session + "\r\n\r\n");
    reader_ = std::thread([this] { read(); });
  }
  ~Stream() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  std::optional<clk::time_point> arrival(int k) {
    std::lock_guard lk(m_);
    auto it = arrived_.find(k);
    if (it == arrived_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void read() {
    std::string buf;
    char tmp[65536];
    while (!stop_) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) break;  // the relay ended the stream: the pushes count as missing
      if (n < 0) continue;  // the receive timeout, to look at stop_
      auto now = clk::now();
      buf.append(tmp, static_cast<size_t>(n));
      size_t at = 0, done = 0;
      while ((at = buf.find('P', at)) != std::string::npos) {
        size_t end = buf.find(';', at);
        if (end == std::string::npos) break;
        char* stop = nullptr;
        long k = std::strtol(buf.c_str() + at + 1, &stop, 10);
        if (stop == buf.c_str() + end && end > at + 1) {
          std::lock_guard lk(m_);
          arrived_.emplace(static_cast<int>(k), now);
        }
        at = done = end + 1;
      }
      // Keep only what may hold the start of a marker cut in two.
      size_t keep = buf.rfind('P');
      buf.erase(0, keep == std::string::npos || keep < done ? buf.size() : keep);
    }
  }

  int fd_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<int, clk::time_point> arrived_;
};

struct Latency {
  std::vector<double> ms;
  int missing = 0;
  int failed = 0;

  void add(const Latency& o) {
    ms.insert(ms.end(), o.ms.begin(), o.ms.end());
    missing += o.missing;
    failed += o.failed;
  }
};

// n pushes of the device, a random 2 to 8 ms apart; each one's time from the start of its
// request to its marker on the stream.
Latency pushes(uint16_t port, const std::string& device, Stream& s, int n, int& next) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> gap(static_cast<int>(kPushGapMin / 1us), static_cast<int>(kPushGapMax / 1us));
  std::vector<std::pair<int, clk::time_point>> sent;
  Latency out;
  for (int i = 0; i < n; ++i) {
    int k = next++;
    std::string req = request("POST", "/api/agent/push", device, "@bench/v text P" + std::to_string(k) + ";\n");
    auto t0 = clk::now();
    if (load::roundTrip(port, req) != 200) ++out.failed;
    sent.emplace_back(k, t0);
    std::this_thread::sleep_for(std::chrono::microseconds(gap(rng)));
  }
  auto until = clk::now() + kArrivalWait;
  for (const auto& [k, t0] : sent) {
    std::optional<clk::time_point> at;
    while (!(at = s.arrival(k)) && clk::now() < until) std::this_thread::sleep_for(1ms);
    if (at)
      out.ms.push_back(ms(*at - t0));
    else
      ++out.missing;
  }
  return out;
}

// Work that runs beside the pushes, in turns. It gets a warm-up before the pushes start, and
// its answers count only from then until the pushes end, so short rounds measure its steady rate.
struct Beside {
  std::atomic<bool> stop{false}, counting{false};
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  clk::time_point start, counted;
  double seconds = 0;

  void begin() {
    stop = false;
    start = clk::now();
  }
  void warm() {
    std::this_thread::sleep_for(kWarmUp);
    counted = clk::now();
    counting = true;
  }
  void answered(bool good) {
    if (counting) (good ? ok : refused)++;
  }
  void end() {
    counting = false;
    seconds += ms(clk::now() - counted) / 1000;
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// Each user saves one view of 2 KiB again and again, one save at a time.
void saveViews(Beside& b, uint16_t port, const std::vector<std::string>& sessions) {
  b.begin();
  for (size_t u = 0; u < sessions.size(); ++u) {
    b.threads.emplace_back([&b, port, session = sessions[u]] {
      for (int i = 0; !b.stop; ++i) {
        std::string text = "#ui[bench " + std::to_string(i) + "]\\n" + std::string(kViewTextBytes, 'x');
        std::string req = request("POST", "/api/views", session, "{\"name\":\"bench\",\"text\":\"" + text + "\"}");
        b.answered(load::roundTrip(port, req) == 200);
      }
    });
  }
}

// Logins at rate per second, each from a client address of its own (the relay counts
// attempts per X-Real-IP behind a loopback proxy); a login that finds every client busy
// starts late.
void logins(Beside& b, uint16_t port, int rate) {
  b.begin();
  auto ticket = std::make_shared<std::atomic<int>>(0);
  for (int c = 0; c < kLoginClients; ++c) {
    b.threads.emplace_back([&b, port, rate, ticket] {
      while (!b.stop) {
        int k = (*ticket)++;
        auto due = b.start + std::chrono::microseconds(int64_t{1000000} * k / rate);
        while (clk::now() < due && !b.stop) std::this_thread::sleep_for(std::min<clk::duration>(due - clk::now(), 20ms));
        if (b.stop) break;
        std::string body = "{\"user\":\"user" + std::to_string(k % kAccounts) + "\",\"pass\":\"" + std::string(kPassword) + "\"}";
        std::string ip = "X-Real-IP: 10." + std::to_string((k >> 16) & 255) + "." + std::to_string((k >> 8) & 255) + "." +
                         std::to_string(k & 255) + "\r\n";
        b.answered(load::roundTrip(port, request("POST", "/api/login", "", body, ip)) == 200);
      }
    });
  }
}

void report(const char* what, const Latency& l) {
  std::printf("%-34s p50 %6.2f ms  p99 %7.2f ms  (%zu pushes, %d missing, %d refused)\n", what, load::pct(l.ms, 0.5),
              load::pct(l.ms, 0.99), l.ms.size(), l.missing, l.failed);
}

void summary(const char* name, const Latency& l, const Latency& ref) {
  double p = load::pct(l.ms, 0.99), r = load::pct(ref.ms, 0.99);
  load::summary(name, load::text("%.2f ms", p), load::text("%.2f ms push alone", r), load::text("%.2f", p / std::max(r, 1e-9)),
                load::verdict(load::text("< %.2f ms (+%.0f ms)", r + kAddedP99TargetMs, kAddedP99TargetMs),
                              p < r + kAddedP99TargetMs));
}

struct Options {
  int pushes = 1000;  // per load, over all rounds
  int loginRate = 100;
};

// The relay outlives the I/O threads, whose end destroys the handlers still parked.
int run(const std::string& dir, const Options& opt) {
  {
    // Every account shares one salt, so building the folder costs one password hash.
    relay::DB db;
    relay::User u{std::string(kSalt), relay::hashPass(kPassword, kSalt)};
    for (int i = 0; i < kAccounts; ++i) db.Users.emplace("user" + std::to_string(i), u);
    std::ofstream(dir + "/relay.json") << relay::encodeDB(db);
  }
  auto made = relay::NewRelay(dir, base::Clock::system(), false);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  std::unique_ptr<relay::Relay> r = std::move(*made);
  std::string session = r->NewSession("pusher");
  std::string device = r->NewDevice("pusher", "mac");
  std::vector<std::string> savers;
  for (int u = 0; u < kViewUsers; ++u) savers.push_back(r->NewSession("user" + std::to_string(u)));
  if (session.empty() || device.empty()) return 1;

  base::IoThreads io(kIoThreads);
  const std::vector<relay::RouteFamily> families = {{"views", views::viewsRoutes}};
  base::HttpServer server(io, relay::Handler(*r, families));
  if (!server.listen("127.0.0.1:0")) return 1;
  uint16_t port = server.port();

  int next = 0;
  Latency ref, viewed, logged;
  Beside views, auth;
  {
    Stream s(port, session);
    pushes(port, device, s, 20, next);  // the stream stands and the hub holds the block
    int each = std::max(1, opt.pushes / kRounds);
    for (int round = 0; round < kRounds; ++round) {
      ref.add(pushes(port, device, s, each, next));

      saveViews(views, port, savers);
      views.warm();
      viewed.add(pushes(port, device, s, each, next));
      views.end();

      logins(auth, port, opt.loginRate);
      auth.warm();
      logged.add(pushes(port, device, s, each, next));
      auth.end();
    }
  }
  std::printf("relay with %d accounts on disk, %d io threads; push → event stream of an unrelated user:\n", kAccounts,
              kIoThreads);
  report("alone (reference)", ref);
  report(load::text("beside %d users saving views", kViewUsers).c_str(), viewed);
  std::printf("%34s %.0f saves/s answered 200, %d others\n", "", views.ok / views.seconds, views.refused.load());
  report(load::text("beside %d logins/s", opt.loginRate).c_str(), logged);
  std::printf("%34s %.0f logins/s answered 200, %d others\n", "", auth.ok / auth.seconds, auth.refused.load());
  summary("push p99 beside 20 view savers", viewed, ref);
  summary(load::text("push p99 beside %d logins/s", opt.loginRate).c_str(), logged, ref);
  load::summary("logins answered beside pushes", load::text("%.0f/s", auth.ok / auth.seconds), "-", "-",
                load::verdict(load::text(">= %d/s", opt.loginRate * 9 / 10), auth.ok / auth.seconds >= opt.loginRate * 0.9));

  server.stop();
  io.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--pushes") opt.pushes = std::atoi(argv[i + 1]);
    if (a == "--login-rate") opt.loginRate = std::atoi(argv[i + 1]);
  }
  // Login attempts are counted per X-Real-IP of a loopback proxy (set before any thread runs).
  ::setenv("KELVANE_PROXY", "loopback", 1);
  char tmpl[] = "/tmp/commit-load-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  int rc = run(dir, opt);
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  return rc;
}
