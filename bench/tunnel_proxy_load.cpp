// Preview tunnels end to end: a loopback web app reached through a relay on loopback and the
// Mac's agent end, beside the same client straight to the app in the same run: a 30 MiB
// download and a 16 MiB upload (MiB/s, medians of the rounds; beside each, the same bytes
// through two plain proxy hops, as figures without a target) and 1 KiB GETs with 1 and 32
// clients (p50/p99 and answers per second), each by a plain HTTP/1.1 client on blocking sockets
// through the tunnel and straight to the app; the first event of an event stream and a websocket echo round trip
// by the project's client both ways.
//   tunnel_proxy_load [--rounds N] [--gets N] [--only download|upload|small] (--only: those figures alone, for profiles)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/agent.h"
#include "base/net_test_util.h"
#include "base/router.h"
#include "bench/load.h"
#include "tunnel/agent_end.h"
#include "tunnel/tunnel_testing.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kDownloadBytes = size_t{30} << 20;
constexpr size_t kUploadBytes = size_t{16} << 20;
constexpr size_t kSmallBytes = 1024;
constexpr int kManyClients = 32;
constexpr size_t kPlainReadBytes = size_t{1} << 20;  // each read of the plain client

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class App {
 public:
  App() {
    r.handle("GET /big", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.header().set("Content-Type", "application/octet-stream");
      w.header().set("Content-Length", std::to_string(kDownloadBytes));
      std::string piece(256 * 1024, 'b');
      for (size_t sent = 0; sent < kDownloadBytes; sent += piece.size()) {
        auto f = co_await w.flushWith(piece);
        if (!f) co_return;
      }
    });
    // The upload is counted as it comes, read into one reused buffer of the plain client's read
    // size (as the download is read), so the app's reading is not what both rows measure.
    r.handle("POST /up", [](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      std::vector<char> buf(kPlainReadBytes);
      size_t total = 0;
      for (;;) {
        auto n = co_await req.body().readInto(buf.data(), buf.size());
        if (!n) {
          w.reply(200, "text/plain", "fail");
          co_return;
        }
        if (*n == 0) break;
        total += *n;
      }
      w.reply(200, "text/plain", std::to_string(total));
    });
    r.handle("GET /small", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.reply(200, "application/octet-stream", std::string(kSmallBytes, 's'));
      co_return;
    });
    r.handle("GET /sse", [](base::Request&, base::ResponseWriter& w) -> asio::awaitable<void> {
      w.header().set("Content-Type", "text/event-stream");
      auto f = co_await w.flushWith("data: 1\n\n");
      if (!f) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, 2s);
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    });
    r.handle("GET /ws", [](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
      base::WebSocketOptions o;
      auto ws = co_await base::acceptWebSocket(req, w, o);
      if (!ws) co_return;
      for (;;) {
        auto m = co_await (*ws)->read();
        if (!m) co_return;
        auto wr = co_await (*ws)->write(std::move(m->data), m->binary);
        if (!wr) co_return;
      }
    });
    server = std::make_unique<base::HttpServer>(io, r.handler());
    ok = server->listen("127.0.0.1:0").has_value();
  }
  ~App() {
    server->stop();
    io.stop();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }

  base::Router r;
  base::IoThreads io{2};
  std::unique_ptr<base::HttpServer> server;
  bool ok = false;
};

base::ClientOptions opts() {
  base::ClientOptions o;
  o.timeout = 60s;
  return o;
}

// A plain HTTP/1.1 client: one kept-alive loopback connection, blocking reads of 1 MiB.
class PlainConn {
 public:
  // url: http://127.0.0.1:<port><path>
  explicit PlainConn(const std::string& url) {
    size_t host = url.find("://") + 3, slash = url.find('/', host), colon = url.rfind(':', slash);
    fd_ = load::dialLoopback(static_cast<uint16_t>(std::atoi(url.substr(colon + 1, slash - colon - 1).c_str())));
  }
  ~PlainConn() { ::close(fd_); }
  PlainConn(const PlainConn&) = delete;
  PlainConn& operator=(const PlainConn&) = delete;

  // One request on the connection; the answer's body size, -1 when it is not a 200 or the
  // connection ended first. The body itself lands in *keep when given.
  long long request(const std::string& method, const std::string& url, std::string_view body,
                    std::string* keep = nullptr) {
    size_t host = url.find("://") + 3;
    std::string head = method + " " + url.substr(url.find('/', host)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty() || method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    load::sendAll(fd_, head + "\r\n");
    load::sendAll(fd_, body);
    size_t he;
    while ((he = in_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return -1;
    std::string h = in_.substr(0, he + 4);
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (h.compare(0, 12, "http/1.1 200") != 0) return -1;
    if (h.find("transfer-encoding: chunked") != std::string::npos) {
      base::nettest::ChunkedCounter count;
      std::string all = std::move(in_);
      in_.clear();
      if (!count.feed(all.data(), all.size())) return -1;
      while (!count.done()) {
        ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (n <= 0 || !count.feed(buf_.data(), static_cast<size_t>(n))) return -1;
      }
      return static_cast<long long>(count.body());  // (a kept-alive chunked answer's leftovers are not kept)
    }
    size_t cl = h.find("content-length: ");
    size_t want = cl == std::string::npos ? 0 : std::strtoull(h.c_str() + cl + 16, nullptr, 10);
    in_.erase(0, he + 4);
    size_t got = std::min(want, in_.size());
    if (keep) keep->assign(in_, 0, got);
    in_.erase(0, got);
    while (got < want) {
      ssize_t n = ::recv(fd_, buf_.data(), std::min(buf_.size(), want - got), 0);
      if (n <= 0) return -1;
      if (keep) keep->append(buf_.data(), static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
    return static_cast<long long>(want);
  }

 private:
  bool more() {
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n <= 0) return false;
    in_.append(buf_.data(), static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string in_;
  std::vector<char> buf_ = std::vector<char>(kPlainReadBytes);
};

// A plain proxy hop on blocking sockets, the shape of the tunnel's stages: each connection it
// takes is dialled on to `next`, and each way has a thread reading pieces of up to 256 KiB (a
// fresh buffer each) and a thread writing them, at most four pieces queued between them.
// Two in a row give the same work as the tunnel's two hops (the Mac's end and the relay)
// done by the plainest means.
class PlainHop {
 public:
  explicit PlainHop(uint16_t next) : next_(next) {
    lfd_ = load::listenLoopback(port_, 16);
    if (lfd_ < 0) {
      std::perror("plain hop");
      std::exit(1);
    }
    accepter_ = std::jthread([this] {
      for (;;) {
        int in = ::accept(lfd_, nullptr, nullptr);
        if (in < 0) return;
        int one = 1;
        ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int out = load::dialLoopback(next_);
        auto c = std::make_shared<Conn>(in, out);
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        for (auto [from, to, q] : {std::tuple{in, out, &c->up}, std::tuple{out, in, &c->down}}) {
          threads_.emplace_back([c, from, q] { readInto(from, *q); });
          threads_.emplace_back([c, to, q] { writeFrom(*q, to); });
        }
      }
    });
  }
  ~PlainHop() {
    ::shutdown(lfd_, SHUT_RDWR);
    accepter_.join();
    ::close(lfd_);
    std::lock_guard lk(mu_);
    for (auto& w : conns_)
      if (auto c = w.lock()) {
        ::shutdown(c->in, SHUT_RDWR);
        ::shutdown(c->out, SHUT_RDWR);
      }
    threads_.clear();
  }
  uint16_t port() const { return port_; }

 private:
  struct Way {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> pieces;
    bool ended = false;
  };
  struct Conn {
    Conn(int i, int o) : in(i), out(o) {}
    ~Conn() {
      ::close(in);
      ::close(out);
    }
    int in, out;
    Way up, down;
  };
  static void readInto(int fd, Way& w) {
    for (;;) {
      std::string piece;
      piece.resize_and_overwrite(size_t{256} << 10, [](char*, size_t n) { return n; });
      ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
      std::unique_lock lk(w.mu);
      if (n <= 0) {
        w.ended = true;
        w.cv.notify_all();
        return;
      }
      piece.resize(static_cast<size_t>(n));
      w.cv.wait(lk, [&] { return w.pieces.size() < 4 || w.ended; });
      if (w.ended) return;  // the writer failed
      w.pieces.push_back(std::move(piece));
      w.cv.notify_all();
    }
  }
  static void writeFrom(Way& w, int fd) {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lk(w.mu);
        w.cv.wait(lk, [&] { return !w.pieces.empty() || w.ended; });
        if (w.pieces.empty()) break;
        piece = std::move(w.pieces.front());
        w.pieces.pop_front();
        w.cv.notify_all();
      }
      for (std::string_view left = piece; !left.empty();) {
        ssize_t k = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (k <= 0) {
          std::lock_guard lk(w.mu);
          w.ended = true;
          w.pieces.clear();
          w.cv.notify_all();
          ::shutdown(fd, SHUT_WR);
          return;
        }
        left.remove_prefix(static_cast<size_t>(k));
      }
    }
    ::shutdown(fd, SHUT_WR);
  }

  uint16_t next_, port_ = 0;
  int lfd_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Conn>> conns_;
  std::vector<std::jthread> threads_;
  std::jthread accepter_;
};

double download(const std::string& url) {
  auto t0 = Clock::now();
  long long got = PlainConn(url).request("GET", url, {});
  auto took = Clock::now() - t0;
  if (got != static_cast<long long>(kDownloadBytes)) return 0;
  return static_cast<double>(kDownloadBytes) / (1 << 20) / (ms(took) / 1000);
}

double upload(const std::string& url, const std::string& body) {
  auto t0 = Clock::now();
  std::string answer;
  long long got = PlainConn(url).request("POST", url, body, &answer);
  auto took = Clock::now() - t0;
  if (got < 0 || answer != std::to_string(body.size())) return 0;
  return static_cast<double>(body.size()) / (1 << 20) / (ms(took) / 1000);
}

// Latencies of `each` GETs by each of `clients` threads at once, each on a kept-alive
// connection; *rate (when given) gets the answers per second over the whole run.
std::vector<double> gets(const std::string& url, int clients, int each, double* rate = nullptr) {
  std::vector<std::vector<double>> per(clients);
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c)
    ts.emplace_back([&, c] {
      PlainConn cl(url);
      for (int i = 0; i < each; ++i) {
        auto t0 = Clock::now();
        if (cl.request("GET", url, {}) == static_cast<long long>(kSmallBytes)) per[c].push_back(ms(Clock::now() - t0));
      }
    });
  for (auto& t : ts) t.join();
  auto took = Clock::now() - start;
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  if (rate) *rate = static_cast<double>(all.size()) / (ms(took) / 1000);
  return all;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double firstEvent(const std::string& url) {
  base::ClientRequest q;
  q.url = url;
  auto t0 = Clock::now();
  auto s = base::Client(opts()).openBlocking(q);
  if (!s) return -1;
  auto line = (*s)->readLineBlocking(64, 5s);
  if (!line) return -1;
  return ms(Clock::now() - t0);
}

double echo(const std::string& url, int rounds) {
  auto ws = base::dialWebSocketBlocking(url);
  if (!ws) return -1;
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!(*ws)->writeBlocking("ping", false, 5s)) return -1;
    if (!(*ws)->readBlocking(5s)) return -1;
    v.push_back(ms(Clock::now() - t0));
  }
  return load::pct(v, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, each = 200;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--gets")) each = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  tunnel::testing::LiveTunnelRelay relay({}, 4);  // as many I/O threads as `orvik relay` runs
  App app;
  if (!relay.ok || !app.ok) {
    std::fprintf(stderr, "tunnel_proxy_load: no relay or app\n");
    return 1;
  }
  agent::Agent a(relay.url(""), relay.mac, {});
  std::jthread agentEnd([&a](std::stop_token st) {
    while (!st.stop_requested()) (void)tunnel::tunnelSession(a, st);
  });
  if (!tunnel::testing::eventually([&] { return relay.store->agentFor("bob", "mac") != nullptr; }, 10s)) {
    std::fprintf(stderr, "tunnel_proxy_load: the agent end did not connect\n");
    return 1;
  }
  auto minted = relay.mint("{\"device\":\"mac\",\"port\":" + std::to_string(app.server->port()) + "}");
  auto v = base::json::parse(minted.body);
  if (minted.status != 200 || !v || !v->is_object()) {
    std::fprintf(stderr, "tunnel_proxy_load: mint failed: %s\n", minted.body.c_str());
    return 1;
  }
  std::string ticket = *base::json::getString(v->as_object(), "ticket");
  auto through = [&](const std::string& path) { return relay.url("/t/" + ticket + path); };

  PlainHop lastHop(static_cast<uint16_t>(app.server->port())), firstHop(lastHop.port());
  auto hops = [&](const std::string& path) { return "http://127.0.0.1:" + std::to_string(firstHop.port()) + path; };

  std::vector<double> downsT, downsD, downsP, upsT, upsD, upsP;
  std::string body(kUploadBytes, 'u');
  const bool downs = only.empty() || only == "download", ups = only.empty() || only == "upload";
  for (int i = 0; i < rounds; ++i) {
    if (downs) {
      downsD.push_back(download(app.url("/big")));
      downsT.push_back(download(through("/big")));
      downsP.push_back(download(hops("/big")));
    }
    if (ups) {
      upsD.push_back(upload(app.url("/up"), body));
      upsT.push_back(upload(through("/up"), body));
      upsP.push_back(upload(hops("/up"), body));
    }
  }
  double downT = median(downsT), downD = median(downsD), upT = median(upsT), upD = median(upsD);
  // Beside each, the same bytes through two plain proxy hops (no target: it shows what two
  // hops of copying cost on this machine, against the same straight figure).
  auto twoHops = [](const char* name, double plain, double direct) {
    load::summary(name, load::text("%.0f MiB/s", plain), load::text("plain client straight to the app %.0f MiB/s", direct),
                  load::text("%.2f", direct > 0 ? plain / direct : 0));
  };
  if (downs) {
    load::summary("tunnel download 30 MiB, plain client, median", load::text("%.0f MiB/s", downT),
                  load::text("plain client straight to the app %.0f MiB/s", downD),
                  load::text("%.2f", downD > 0 ? downT / downD : 0), load::verdict(">= 0.9", downT >= 0.9 * downD));
    twoHops("download 30 MiB through two plain proxy hops (threads, blocking sockets), median", median(downsP), downD);
  }
  if (ups) {
    load::summary("tunnel upload 16 MiB, plain client, median", load::text("%.0f MiB/s", upT),
                  load::text("plain client straight to the app %.0f MiB/s", upD),
                  load::text("%.2f", upD > 0 ? upT / upD : 0), load::verdict(">= 0.9", upT >= 0.9 * upD));
    twoHops("upload 16 MiB through two plain proxy hops (threads, blocking sockets), median", median(upsP), upD);
  }
  if (!only.empty() && only != "small") {
    agentEnd.request_stop();
    return 0;
  }
  for (int clients : {1, kManyClients}) {
    int n = clients == 1 ? each : std::max(1, each / 8);
    // Rounds alternate through the tunnel and straight to the app; the rates are medians.
    std::vector<double> t, d, rateT, rateD;
    for (int i = 0; i < rounds; ++i) {
      double rt = 0, rd = 0;
      auto ti = gets(through("/small"), clients, n, &rt);
      auto di = gets(app.url("/small"), clients, n, &rd);
      t.insert(t.end(), ti.begin(), ti.end());
      d.insert(d.end(), di.begin(), di.end());
      rateT.push_back(rt);
      rateD.push_back(rd);
    }
    if (t.empty() || d.empty()) continue;
    load::summary(load::text("tunnel 1 KiB GET, %d clients, plain client, p50/p99", clients),
                  load::text("%.2f/%.2f ms", load::pct(t, 0.5), load::pct(t, 0.99)),
                  load::text("plain client straight to the app %.2f/%.2f ms", load::pct(d, 0.5), load::pct(d, 0.99)));
    double rt = median(rateT), rd = median(rateD);
    load::summary(load::text("tunnel 1 KiB GET, %d clients, plain client, answers/s, median", clients),
                  load::text("%.0f/s", rt), load::text("plain client straight to the app %.0f/s", rd),
                  load::text("%.3f", rd > 0 ? rt / rd : 0));
  }
  if (!only.empty()) {
    agentEnd.request_stop();
    return 0;
  }
  load::summary("tunnel event stream, first event", load::text("%.2f ms", firstEvent(through("/sse"))),
                load::text("direct %.2f ms", firstEvent(app.url("/sse"))));
  std::string wsThrough = "ws" + through("/ws").substr(4), wsDirect = "ws" + app.url("/ws").substr(4);
  load::summary("tunnel websocket echo, p50", load::text("%.3f ms", echo(wsThrough, each)),
                load::text("direct %.3f ms", echo(wsDirect, each)));
  agentEnd.request_stop();
  return 0;
}
