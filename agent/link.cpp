// The agent end of the link: the up stream (pushes and results), the down stream (jobs), the
// single POSTs and the long poll they fall back to, reconnection and whole re-pushes.
#include <unistd.h>

#include <cstdio>

#include "agent/agent.h"
#include "base/env.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "wire/frame.h"

namespace agent {

inline constexpr int kBusyStatus = 503;
// A busy answer is sent from the link's own thread: it may not hold it long.
inline constexpr auto kBusyAnswerTimeout = std::chrono::seconds(2);
inline constexpr size_t kLinkTraceIdChars = 6;
inline constexpr int kExitPairingRejected = 77;

// The writer of one up stream; every write is bounded, and a write that fails or times out
// closes the upload for good.
class agentUpload {
 public:
  agentUpload(std::unique_ptr<base::ClientUpload> up, nanoseconds wait) : up_(std::move(up)), wait_(wait) {}
  ~agentUpload() { up_->cancel(); }

  base::Result<void> Write(std::string_view bytes) {
    auto r = up_->writeBlocking(bytes, std::chrono::duration_cast<milliseconds>(wait_));
    if (!r) up_->cancel();
    return r;
  }
  base::Result<base::ClientResponse> response() { return up_->responseBlocking(milliseconds{0}); }
  void cancel() { up_->cancel(); }

 private:
  std::unique_ptr<base::ClientUpload> up_;
  nanoseconds wait_;
};

namespace {

[[noreturn]] void pairingRejected() {
  static constexpr std::string_view text = "设备凭据已失效，请重新配对\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(kExitPairingRejected);
}

std::string linkShortId(std::string_view id) {
  return std::string(id.substr(0, std::min(id.size(), kLinkTraceIdChars)));
}

// A bounded wait that the stop ends early; false when stopped.
bool pause(std::stop_token st, nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, st, d, [] { return false; });
  return !st.stop_requested();
}

std::optional<wire::Job> jobOf(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return std::nullopt;
  auto j = wire::decodeJob(*v);
  if (!j || j->ID.empty()) return std::nullopt;
  return std::move(*j);
}

// n bytes of a down frame; every read that brings bytes starts the silence limit again.
base::Result<std::string> readFrameBody(base::ClientStream& s, size_t n, milliseconds quiet) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    auto part = s.readSomeBlocking(quiet, n - out.size());
    if (!part) return base::fail(part.error());
    out += *part;
  }
  return out;
}

long long msSince(base::SteadyTime t) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

Agent::postReply Agent::post(const std::string& path, const std::string& contentType, std::string body) {
  base::ClientRequest req;
  req.method = "POST";
  req.url = Relay + path;
  req.headers.set("Authorization", "Bearer " + Token);
  req.headers.set("Content-Type", contentType);
  req.body = std::move(body);
  postReply out;
  auto r = hc.fetchBlocking(std::move(req));
  if (!r) {
    out.err = r.error();
    return out;
  }
  if (r->status == 401 && base::env::on("KELVANE_SOURCE_STATE")) pairingRejected();
  out.status = r->status;
  out.body = std::move(r->body);
  return out;
}

bool Agent::send(char letter, std::string_view payload) {
  std::string f = wire::frame(letter, payload);
  std::lock_guard l(lk.mu);
  if (!lk.w) return false;
  if (auto r = lk.w->Write(f); !r) {
    lk.w->cancel();
    lk.w.reset();
    jobs_.spawn([this](std::stop_token) { resyncAll(); });
    return false;
  }
  return true;
}

base::Result<void> Agent::push(const std::string& text) {
  if (send('A', text)) {
    base::log::trace("链路：推原子 %d 字节", text.size());
    return {};
  }
  base::log::trace("链路：上行流不在，POST 推 %d 字节", text.size());
  postReply r = post("/api/agent/push", "text/plain; charset=utf-8", text);
  if (r.err || r.status != 200) {
    const base::Error* e = r.err ? &*r.err : nullptr;
    return base::fail(base::format("推送失败 %d %v", r.status, e));
  }
  return {};
}

void Agent::result(const std::string& json) {
  if (send('R', json)) return;
  (void)post("/api/agent/result", "application/json", json);
}

void Agent::resyncAll() {
  base::log::trace("链路：流断过，下一次扫描整份重推");
  std::lock_guard l(mu);
  ++gen;
  for (auto& [app, w] : resumeScan) whole[app] = true;
}

void Agent::downLost() {
  std::shared_ptr<agentUpload> w;
  {
    std::lock_guard l(lk.mu);
    w = std::move(lk.w);
  }
  if (w) w->cancel();
}

nanoseconds Agent::retryStream(std::stop_token st, nanoseconds delay) {
  pause(st, delay);
  return std::min(delay * 2, times.retryMax);
}

void Agent::upLoop(std::stop_token st) {
  nanoseconds delay = times.retryFirst;
  while (!st.stop_requested()) {
    base::ClientRequest req;
    req.method = "POST";
    req.url = Relay + "/api/agent/up";
    req.headers.set("Authorization", "Bearer " + Token);
    req.headers.set("Content-Type", "application/octet-stream");
    base::Client streams;
    auto opened = streams.uploadBlocking(std::move(req));
    if (!opened) {
      base::log::trace("链路：上行流结束 %d %v", 0, opened.error());
      resyncAll();
      delay = retryStream(st, delay);
      continue;
    }
    auto w = std::make_shared<agentUpload>(std::move(*opened), times.upWrite);
    {
      std::lock_guard l(lk.mu);
      lk.w = w;
    }
    std::stop_callback cancelOnStop(st, [w] { w->cancel(); });
    std::jthread keepalive([this, w](std::stop_token ks) {
      while (pause(ks, times.keepalive)) {
        std::lock_guard l(lk.mu);
        if (lk.w != w) return;
        if (!w->Write(wire::kKeepalive)) {
          lk.w.reset();
          return;
        }
      }
    });
    auto answer = w->response();
    if (answer)
      base::log::trace("链路：上行流结束 %d %v", answer->status, nullptr);
    else
      base::log::trace("链路：上行流结束 %d %v", 0, answer.error());
    keepalive.request_stop();
    keepalive.join();
    {
      std::lock_guard l(lk.mu);
      if (lk.w == w) lk.w.reset();
    }
    w->cancel();
    resyncAll();
    if (answer) {
      if (answer->status == 401) pairingRejected();
      if (answer->status == 404) {
        base::log::line("中继不支持常开的上行流，退回逐条推送");
        return;
      }
      delay = times.retryFirst;
    }
    delay = retryStream(st, delay);
  }
}

void Agent::downLoop(std::stop_token st) {
  nanoseconds delay = times.retryFirst;
  bool connectedBefore = false;
  auto quiet = std::chrono::duration_cast<milliseconds>(times.downQuiet);
  while (!st.stop_requested()) {
    base::ClientOptions o;
    o.silenceTimeout = quiet;
    base::Client streams(o);
    base::ClientRequest req;
    req.url = Relay + "/api/agent/down";
    req.headers.set("Authorization", "Bearer " + Token);
    auto opened = streams.openBlocking(std::move(req));
    if (!opened) {
      delay = retryStream(st, delay);
      continue;
    }
    std::unique_ptr<base::ClientStream> down = std::move(*opened);
    int status = down->status();
    if (status == 401) pairingRejected();
    if (status == 404) {
      down.reset();
      base::log::line("中继不支持常开的下行流，退回长轮询");
      pollLoop(st);
      return;
    }
    if (status != 200) {
      down.reset();
      delay = retryStream(st, delay);
      continue;
    }
    if (connectedBefore) {
      resyncAll();
      wakeAll();
    }
    {
      base::ClientStream* s = down.get();
      std::stop_callback cancelOnStop(st, [s] { s->cancel(); });
      for (;;) {
        auto line = down->readLineBlocking(wire::kFrameHeaderMaxBytes, quiet);
        if (!line) break;
        auto head = wire::parseFrameHead(*line, wire::kDownPayloadMaxBytes);
        if (!head) break;
        if (head->keepalive) continue;
        auto payload = readFrameBody(*down, head->n + 1, quiet);
        if (!payload) break;
        if (head->letter != 'J') continue;  // read and ignored
        base::SteadyTime arrived = std::chrono::steady_clock::now();
        auto job = jobOf(std::string_view(*payload).substr(0, head->n));
        if (!job) continue;
        startJob(std::move(*job), true, arrived);
      }
    }
    down.reset();
    downLost();
    connectedBefore = true;
    delay = times.retryFirst;
  }
}

void Agent::pollLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    base::ClientRequest req;
    req.url = Relay + "/api/agent/poll";
    req.headers.set("Authorization", "Bearer " + Token);
    auto r = hc.fetchBlocking(std::move(req));
    if (!r) {
      pause(st, times.pollPause);
      continue;
    }
    if (r->status == 401) pairingRejected();
    if (r->status == 204) continue;  // the relay's hold ended without a job
    if (r->status != 200) {
      // An answer that comes at once (an error, a relay without the route) would otherwise
      // spin this loop.
      pause(st, times.pollPause);
      continue;
    }
    if (auto job = jobOf(r->body)) startJob(std::move(*job), false, std::chrono::steady_clock::now());
  }
}

void Agent::startJob(wire::Job job, bool traced, base::SteadyTime arrived) {
  bool started = false;
  if (job.Verb == "video") {
    started = !executor || jobs_.spawn([this, job](std::stop_token) { executor->Video(job); });
  } else {
    started = jobs_.spawn([this, job, traced, arrived](std::stop_token) {
      wire::JobResult res = Do(job);
      long long ran = msSince(arrived);
      base::SteadyTime t0 = std::chrono::steady_clock::now();
      result(wire::encodeResult(res));
      if (traced) base::log::trace("链路：动作 %s %s，执行 %d ms，写结果 %d ms", linkShortId(job.ID), job.Addr, ran, msSince(t0));
    });
  }
  if (started) return;
  // Every job thread is taken: the job is answered as a busy device's, at once.
  base::log::line(base::format("链路：同时执行的任务已满，%s %s 没有执行", job.Verb, job.Addr));
  if (job.Verb == "video") return;
  if (job.Verb == "fetch") {
    answerFetch(job, kBusyStatus, std::string(kAgentBusyFetchText), kBusyAnswerTimeout);
    return;
  }
  wire::JobResult busy;
  busy.ID = job.ID;
  busy.Outcome = "failed";
  busy.Detail = std::string(kAgentBusyText);
  result(wire::encodeResult(busy));
}

wire::JobResult Agent::Do(const wire::Job& job) {
  if (executor) return executor->Do(job);
  // Without an executor: resends and fetches are answered; actions fail with a reason.
  wire::JobResult r;
  r.ID = job.ID;
  if (job.Verb == "resync") {
    wholeNext(job.Addr);
    r.Outcome = "ok";
    return r;
  }
  std::string_view addr = job.Addr;
  size_t slash = addr.find('/');
  std::string app(addr.substr(0, slash));
  if (job.Verb == "fetch") {
    answerFetch(job, 404, "这台设备上没有能按需取的来源 " + app);
    r.Outcome = "fetched";
    return r;
  }
  bool known = false;
  for (auto& d : Drivers) known = known || d->App() == app;
  r.Outcome = "failed";
  r.Detail = slash != std::string_view::npos && known ? "这台设备的代理还不能执行动作" : "这台设备上没有来源 " + app;
  return r;
}

void Agent::answerFetch(const wire::Job& job, int status, const std::string& message, nanoseconds timeout) {
  if (std::chrono::system_clock::now() > job.Deadline) return;
  base::json::Object o;
  o["error"] = message;
  base::ClientRequest req;
  req.method = "POST";
  req.url = Relay + "/api/agent/fetch?id=" + base::escapePathSegment(job.ID);
  req.headers.set("Authorization", "Bearer " + Token);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Fetch-Status", std::to_string(status));
  req.headers.set("X-Fetch-Ms", "0");
  req.body = base::json::encode(o);
  base::ClientOptions opt;
  opt.timeout = std::chrono::duration_cast<milliseconds>(timeout);
  base::Client c(opt);
  (void)c.fetchBlocking(std::move(req));
}

}  // namespace agent
