#pragma once
// A relay with the job, link, fetch and trigger routes on a real loopback server, and a fake
// device speaking the up and down streams, for tests and benchmarks.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/router.h"
#include "base/testing.h"
#include "relay/fetch.h"
#include "relay/jobs.h"
#include "relay/link.h"
#include "relay/relay.h"
#include "relay/triggers.h"

namespace relay::testing {

using namespace std::chrono_literals;

struct liveWaits {
  jobWaits jobs;
  linkWaits link;
  std::chrono::nanoseconds fetch = kFetchWait;
};

// The relay outlives the io threads, which outlive the server.
class LiveRelay {
 public:
  explicit LiveRelay(liveWaits waits = {}, int threads = 2) {
    r = std::move(*NewRelay("", base::Clock::system(), false));
    session = r->NewSession("bob");
    mac = r->NewDevice("bob", "mac");
    pc = r->NewDevice("bob", "pc");
    jobsRoutes(*r, mux, waits.jobs);
    linkRoutes(*r, mux, waits.link);
    fetchRoutes(*r, mux, waits.fetch);
    triggersRoutes(*r, mux, waits.fetch);
    io = std::make_unique<base::IoThreads>(threads);
    server = std::make_unique<base::HttpServer>(*io, mux.handler());
    ok = server->listen("127.0.0.1:0").has_value();
  }
  ~LiveRelay() {
    server->stop();
    io->stop();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }
  // Marks a device online, as its first request does.
  void online(const std::string& device) {
    std::lock_guard lk(r->mu);
    r->touch("bob", device);
  }
  size_t queued(const std::string& device) {
    std::lock_guard lk(r->mu);
    return jobQueue(*r, r->hubOf("bob"), device)->size();
  }
  size_t waiting() {
    std::lock_guard lk(r->mu);
    return r->waits.size();
  }
  // Results handed to the action waiting for job id and not yet answered.
  size_t resultsHeld(const std::string& id) {
    std::lock_guard lk(r->mu);
    auto it = r->waits.find(id);
    return it == r->waits.end() ? 0 : it->second->slot.size();
  }

  base::ClientRequest request(std::string method, std::string_view path, const std::string& token,
                              std::string body = {}) const {
    base::ClientRequest q;
    q.method = std::move(method);
    q.url = url(path);
    q.headers.set("Authorization", "Bearer " + token);
    q.body = std::move(body);
    return q;
  }

  std::unique_ptr<Relay> r;
  base::Router mux;
  std::unique_ptr<base::IoThreads> io;
  std::unique_ptr<base::HttpServer> server;
  std::string session, mac, pc;
  bool ok = false;
};

// A device's two streams.
class FakeDevice {
 public:
  FakeDevice(const LiveRelay& relay, const std::string& token) : relay_(relay), token_(token) {}

  // Opens the down stream and reads its first keepalive.
  bool openDown() {
    auto s = client_.openBlocking(relay_.request("GET", "/api/agent/down", token_));
    if (!s || (*s)->status() != 200) return false;
    down_ = std::move(*s);
    auto first = down_->readLineBlocking(kFrameHeaderMaxBytes, base::testing::kHang);
    return first && *first == "P\n";
  }
  bool openUp() {
    base::ClientRequest q = relay_.request("POST", "/api/agent/up", token_);
    q.headers.set("Content-Type", "application/octet-stream");
    auto u = client_.uploadBlocking(q);
    if (!u) return false;
    up_ = std::move(*u);
    return true;
  }

  // The next frame of the down stream other than a keepalive: letter and payload.
  std::optional<std::pair<char, std::string>> nextFrame(std::chrono::milliseconds bound = base::testing::kHang) {
    for (;;) {
      auto line = down_->readLineBlocking(kFrameHeaderMaxBytes, bound);
      if (!line) return std::nullopt;
      if (*line == "P\n") continue;
      if (line->size() < 4 || (*line)[1] != ' ') return std::nullopt;
      size_t n = std::stoul(line->substr(2));
      auto payload = down_->readFullBlocking(n + 1, bound);
      if (!payload || payload->back() != '\n') return std::nullopt;
      payload->pop_back();
      return std::make_pair((*line)[0], std::move(*payload));
    }
  }
  std::optional<Job> nextJob(std::chrono::milliseconds bound = base::testing::kHang) {
    auto f = nextFrame(bound);
    if (!f || f->first != 'J') return std::nullopt;
    auto v = base::json::parse(f->second);
    if (!v) return std::nullopt;
    auto j = wire::decodeJob(*v);
    if (!j) return std::nullopt;
    return *j;
  }
  bool send(char letter, std::string_view payload) { return sendRaw(frame(letter, payload)); }
  bool sendRaw(std::string_view bytes) { return up_ && up_->writeBlocking(bytes, base::testing::kHang).has_value(); }
  bool answer(const Job& j, std::string_view outcome, std::string_view detail = {}) {
    JobResult res;
    res.ID = j.ID;
    res.Outcome = std::string(outcome);
    res.Detail = std::string(detail);
    return send('R', wire::encodeResult(res));
  }

  base::ClientStream* down() { return down_.get(); }
  base::ClientUpload* up() { return up_.get(); }
  void close() {
    if (up_) up_->cancel();
    if (down_) down_->cancel();
  }

 private:
  const LiveRelay& relay_;
  std::string token_;
  base::Client client_;
  std::unique_ptr<base::ClientStream> down_;
  std::unique_ptr<base::ClientUpload> up_;
};

}  // namespace relay::testing
