#pragma once
// A relay with its whole route table and the tunnel routes on a real loopback server, and a
// fake Mac agent on the control websocket that answers probes as told, for tests and
// benchmarks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/testing.h"
#include "base/json.h"
#include "base/websocket.h"
#include "relay/relay.h"
#include "relay/routes.h"
#include "tunnel/routes.h"
#include "tunnel/store.h"

namespace tunnel::testing {

using namespace std::chrono_literals;

// The relay outlives the io threads, which outlive the server.
class LiveTunnelRelay {
 public:
  explicit LiveTunnelRelay(Waits waits = {}, int threads = 2) {
    r = std::move(*relay::NewRelay("", base::Clock::system(), false));
    session = r->NewSession("bob");
    mac = r->NewDevice("bob", "mac");
    pc = r->NewDevice("bob", "pc");
    eve = r->NewSession("eve");
    eveMac = r->NewDevice("eve", "mac");
    store = std::make_shared<tunnelStore>(r->clock());
    std::vector<relay::RouteFamily> families = {
        {"tunnel", [this, waits](relay::Relay& rl, base::Router& m) { tunnelRoutes(rl, m, store, waits); }}};
    handler = relay::Handler(*r, families);
    io = std::make_unique<base::IoThreads>(threads);
    server = std::make_unique<base::HttpServer>(*io, handler);
    ok = server->listen("127.0.0.1:0").has_value();
  }
  ~LiveTunnelRelay() {
    server->stop();
    io->stop();
  }

  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }
  base::ClientResponse call(std::string method, std::string_view path, const std::string& token, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) const {
    base::ClientRequest q;
    q.method = std::move(method);
    q.url = url(path);
    if (!token.empty()) q.headers.set("Authorization", "Bearer " + token);
    for (auto& [k, v] : headers) q.headers.set(k, v);
    q.body = std::move(body);
    base::ClientOptions o;
    o.timeout = 20s;
    auto got = base::Client(o).fetchBlocking(std::move(q));
    return got ? *got : base::ClientResponse{};
  }
  // POST /api/tunnel/tickets with this body.
  base::ClientResponse mint(const std::string& body, const std::string& token = {}) const {
    return call("POST", "/api/tunnel/tickets", token.empty() ? session : token, body);
  }

  std::unique_ptr<relay::Relay> r;
  std::shared_ptr<tunnelStore> store;
  base::Handler handler;
  std::unique_ptr<base::IoThreads> io;
  std::unique_ptr<base::HttpServer> server;
  std::string session, mac, pc, eve, eveMac;
  bool ok = false;
};

// A Mac agent's control connection. Each frame from the relay is recorded and handed to
// `answer`, whose frame (if any) goes back after its delay.
class FakeAgent {
 public:
  struct Reply {
    std::optional<tunnelFrame> frame;
    std::chrono::milliseconds delay{0};
  };
  using Answer = std::function<Reply(const tunnelFrame&)>;

  FakeAgent(const LiveTunnelRelay& relay, const std::string& token, Answer answer, std::string origin = {})
      : answer_(std::move(answer)) {
    base::WebSocketOptions o;
    o.headers.set("Authorization", "Bearer " + token);
    if (!origin.empty()) o.headers.set("Origin", origin);
    auto ws = base::dialWebSocketBlocking(relay.url("/api/agent/tunnel", "ws"), std::move(o));
    if (!ws) {
      dialError = ws.error().text();
      return;
    }
    ws_ = std::move(*ws);
    reader_ = std::thread([this] { loop(); });
  }
  ~FakeAgent() {
    if (ws_) ws_->cancel();
    if (reader_.joinable()) reader_.join();
  }
  bool connected() const { return ws_ != nullptr; }
  // The connection was closed by the relay (or failed).
  bool ended() const { return ended_.load(); }
  bool send(const tunnelFrame& f) { return sendRaw(encodeFrame(f)); }
  bool sendRaw(const std::string& text) { return ws_ && ws_->writeBlocking(text, false, base::testing::kHang).has_value(); }
  // The frames received so far.
  std::vector<tunnelFrame> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  // Waits for the n-th frame (from 1).
  std::optional<tunnelFrame> frame(size_t n, std::chrono::milliseconds bound = base::testing::kHang) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, bound, [&] { return frames_.size() >= n || ended_.load(); }) || frames_.size() < n)
      return std::nullopt;
    return frames_[n - 1];
  }
  // Waits for the relay to end the connection.
  bool waitEnded(std::chrono::milliseconds bound = base::testing::kHang) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return ended_.load(); });
  }

  std::string dialError;

  // An answer to every probe: ok, or a refusal with status and text.
  static Answer probeAnswer(bool ok, int64_t status = 0, std::string error = {},
                            std::chrono::milliseconds delay = {}) {
    return [=](const tunnelFrame& f) {
      Reply r;
      if (f.type != "probe") return r;
      tunnelFrame a;
      a.type = "probe";
      a.id = f.id;
      a.ok = ok;
      a.status = status;
      a.error = error;
      r.frame = a;
      r.delay = delay;
      return r;
    };
  }

 private:
  void loop() {
    for (;;) {
      auto m = ws_->readBlocking(60s);
      if (!m) break;
      auto f = decodeFrame(m->data);
      if (!f) continue;
      {
        std::lock_guard lk(mu_);
        frames_.push_back(*f);
      }
      cv_.notify_all();
      Reply r = answer_ ? answer_(*f) : Reply{};
      if (!r.frame) continue;
      if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
      if (!ws_->writeBlocking(encodeFrame(*r.frame), false, base::testing::kHang)) break;
    }
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  Answer answer_;
  std::unique_ptr<base::WebSocket> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<tunnelFrame> frames_;
  std::atomic<bool> ended_{false};
};

// Waits until pred holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = base::testing::kHang) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace tunnel::testing
