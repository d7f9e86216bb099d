#include "relay/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/gzip.h"
#include "base/lines.h"
#include "relay/delta.h"
#include "relay/ingest.h"
#include "relay/auth.h"
#include "relay/stream2.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Request;
using base::ResponseWriter;
using steadyClock = std::chrono::steady_clock;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kEventStream = "text/event-stream";

// Takes a stream's queue out of its subscriber set when the handler ends, however it ends.
template <class T>
struct subscription {
  outlet<T>* subs;
  const base::BoundedQueue<T>* q;
  subscription(outlet<T>& s, const base::BoundedQueue<T>* queue) : subs(&s), q(queue) {}
  subscription(subscription&& o) noexcept : subs(std::exchange(o.subs, nullptr)), q(o.q) {}
  subscription& operator=(subscription&&) = delete;
  ~subscription() {
    if (subs) subs->remove(q);
  }
};

const std::string& textOf(const eventText& t) { return *t; }
const std::string& textOf(const deltaMsg& m) { return *m.sse; }

void streamHeaders(ResponseWriter& w, std::string_view type) {
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Accel-Buffering", "no");
}

// Writes queued texts as they come, each wake-up's texts with one flush, and a ping comment
// every keepalive; ends when the client goes or the queue is closed.
template <class Q>
asio::awaitable<void> follow(Request& req, ResponseWriter& w, Q& q, std::chrono::nanoseconds keepalive) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = steadyClock::now() + keepalive;
  for (;;) {
    if (req.done()) co_return;
    auto got = co_await q.popUntil(tick, next);
    if (req.done()) co_return;
    if (!got) co_return;  // dropped: the queue was closed
    if (!*got) {
      w.write(": ping\n\n");
      if (!co_await w.flush()) co_return;
      next += keepalive;
      continue;
    }
    // One text, the usual case, goes from the buffer every subscriber shares.
    auto more = q.tryPop();
    if (!more) {
      if (!co_await w.flushWith(textOf(**got))) co_return;
      continue;
    }
    w.write(textOf(**got));
    for (; more; more = q.tryPop()) w.write(textOf(*more));
    if (!co_await w.flush()) co_return;
  }
}

// The number written by the decimal digits s; nothing when s is empty, holds anything but
// digits, or does not fit (then *overflow is set).
std::optional<uint64_t> parseUint(std::string_view s, bool* overflow = nullptr) {
  if (overflow) *overflow = false;
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      if (overflow) *overflow = true;
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string sse(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out += event;
  out += '\n';
  for (std::string_view line : base::splitAtNewlines(base::withoutNewline(data))) {
    out += "data: ";
    out += line;
    out += '\n';
  }
  out += '\n';
  return out;
}

std::string snapshot(const hub& h) {
  std::vector<std::string_view> keys(h.order.begin(), h.order.end());
  auto deviceOf = [](std::string_view k) { return k.substr(0, k.find('/')); };
  std::stable_sort(keys.begin(), keys.end(),
                   [&deviceOf](std::string_view a, std::string_view b) { return deviceOf(a) < deviceOf(b); });
  std::string out;
  for (auto k : keys) {
    if (auto it = h.blocks.find(std::string(k)); it != h.blocks.end()) out += it->second;
  }
  return out;
}

std::string snapshot2(hub& h) {
  v2hub& s = h.stream2();
  std::string out = "$" + std::to_string(s.seq) + "\n";
  for (const auto& k : h.order) {
    auto it = h.blocks.find(k);
    if (it == h.blocks.end()) continue;
    out += wholeFrame(s.idOf(k), k, it->second);
  }
  return out;
}

asio::awaitable<void> hAtoms(Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  std::string body;
  {
    std::lock_guard lk(r.mu);
    body = snapshot(r.hubOf(user));
  }
  w.header().set("Content-Type", kPlainText);
  if (base::acceptsGzip(req.headers())) w.useGzip(base::kGzipFastest);
  w.writeHeader(200);
  w.write(body);
  co_return;
}

asio::awaitable<void> hStream(Relay& r, Request& req, ResponseWriter& w, const std::string& user, StreamTiming t) {
  if (req.query("delta") == "1") {
    co_await hStreamDelta(r, req, w, user, t);
    co_return;
  }
  streamHeaders(w, kEventStream);
  if (base::acceptsGzip(req.headers())) w.useGzip(base::kGzipFastest);
  auto q = std::make_shared<eventQueue>(kEventQueueLen);
  std::string first;
  hub* h = nullptr;
  {
    std::lock_guard lk(r.mu);
    h = &r.hubOf(user);
    first = sse("reset", snapshot(*h));
    h->subs.add(q);
  }
  subscription<eventText> sub{h->subs, q.get()};
  w.write(first);
  if (!co_await w.flush()) co_return;
  co_await follow(req, w, *q, t.keepalive);
}

asio::awaitable<void> hStreamDelta(Relay& r, Request& req, ResponseWriter& w, const std::string& user,
                                   StreamTiming t) {
  streamHeaders(w, kEventStream);
  if (base::acceptsGzip(req.headers())) w.useGzip(base::kGzipFastest);
  std::string posText = req.query("since").value_or("");
  if (posText.empty()) posText = std::string(req.header("Last-Event-ID"));
  std::optional<uint64_t> pos = parseUint(posText);
  auto q = std::make_shared<deltaQueue>(kDeltaQueueLen);
  std::string backlog;
  deltaHub* d = nullptr;
  {
    std::lock_guard lk(r.mu);
    hub& h = r.hubOf(user);
    d = &h.deltas();
    bool reset = !pos || *pos == 0 || *pos > d->rev;
    if (!reset && *pos < d->rev) {
      if (!d->log.empty() && d->log.front().rev <= *pos + 1) {
        for (const auto& m : d->log)
          if (m.rev > *pos) backlog += *m.sse;
      } else {
        reset = true;
      }
    }
    if (reset) backlog = formatResetSSE(d->rev, snapshot(h));
    d->subs.add(q);
  }
  subscription<deltaMsg> sub{d->subs, q.get()};
  if (backlog.empty()) backlog = ": sync " + std::to_string(*pos) + "\n\n";
  w.write(backlog);
  if (!co_await w.flush()) co_return;
  co_await follow(req, w, *q, t.keepalive);
}

asio::awaitable<void> hAtoms2(Relay& r, Request& req, ResponseWriter& w, const std::string& user) {
  std::string body;
  {
    std::lock_guard lk(r.mu);
    body = snapshot2(r.hubOf(user));
  }
  w.header().set("Content-Type", kPlainText);
  w.header().set("Cache-Control", "no-store");
  if (base::acceptsGzip(req.headers())) w.useGzip(base::kGzipBest);
  w.writeHeader(200);
  w.write(body);
  co_return;
}

asio::awaitable<void> answerReset(ResponseWriter& w) {
  w.write("!reset\n");
  (void)co_await w.flush();
}

// g++ 12 takes Asio's frame allocation and release, both inlined here from the queue's wait,
// for a mismatched pair: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One batch: the frame popped and those that arrive until the batch period since the last
// write ends. Its own frame, so that the waiting loop's stays small.
asio::awaitable<bool> sendBatch(Request& req, ResponseWriter& w, v2queue& q, asio::steady_timer& tick, v2frame first,
                                steadyClock::time_point& lastWrite, steadyClock::duration period) {
  uint64_t last = first.seq;
  auto now = steadyClock::now();
  if (lastWrite != steadyClock::time_point::min() && now - lastWrite < period) {
    // Frames coming faster than one batch a period: those that arrive until the period
    // ends join this batch. Waiting out the period costs one wake-up, not one per frame.
    tick.expires_at(lastWrite + period);
    auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (req.done()) co_return false;
  }
  // A batch of one frame goes from the buffer every subscriber shares; more are joined.
  std::string batch;
  while (auto f = q.tryPop()) {
    if (batch.empty()) batch = *first.text;
    batch += *f->text;
    last = f->seq;
  }
  std::string end = "." + std::to_string(last) + "\n";
  bool ok;
  if (batch.empty()) {
    ok = static_cast<bool>(co_await w.flushWith(*first.text, end));
  } else {
    batch += end;
    w.write(batch);
    ok = static_cast<bool>(co_await w.flush());
  }
  lastWrite = steadyClock::now();
  co_return ok;
}

// The stream2 subscriber's loop: the backlog first, then batches as frames come. Its frame is
// the only one of the handler's while it waits.
asio::awaitable<void> follow2(Request& req, ResponseWriter& w, subscription<v2frame> sub, std::shared_ptr<v2queue> q,
                              std::string backlog, StreamTiming t) {
  (void)sub;  // takes the queue out of the set as the frame goes, however it goes
  w.write(backlog);
  backlog = std::string();
  if (!co_await w.flush()) co_return;

  // The keepalive's timer, also the one that waits out a batch's period.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = steadyClock::now() + t.keepalive;
  auto lastWrite = steadyClock::time_point::min();
  for (;;) {
    if (req.done()) co_return;
    auto got = co_await q->popUntil(tick, next);
    if (req.done()) co_return;
    if (!got) co_return;  // dropped: the queue was closed
    if (!*got) {
      w.write(".\n");
      if (!co_await w.flush()) co_return;
      next += t.keepalive;
      continue;
    }
    if (!co_await sendBatch(req, w, *q, tick, std::move(**got), lastWrite, t.batch)) co_return;
  }
}

// Not a coroutine: subscribes, then hands the stream to follow2.
asio::awaitable<void> hStream2(Relay& r, Request& req, ResponseWriter& w, const std::string& user, StreamTiming t) {
  uint64_t since = 0;
  if (auto s = req.query("since")) {
    bool overflow = false;
    auto v = parseUint(*s, &overflow);
    since = v ? *v : overflow ? std::numeric_limits<uint64_t>::max() : 0;
  }
  streamHeaders(w, kPlainText);
  auto q = std::make_shared<v2queue>(kStream2QueueLen);
  std::string backlog;
  bool reset = false;
  uint64_t noted = 0;
  v2hub* s = nullptr;
  {
    std::lock_guard lk(r.mu);
    s = &r.hubOf(user).stream2();
    if (since < s->seq) {
      if (!s->log.empty() && s->log.front().seq <= since + 1) {
        for (const auto& f : s->log)
          if (f.seq > since) backlog += *f.text;
      } else {
        reset = true;
      }
    } else if (since > s->seq) {
      reset = true;
    }
    if (!reset) s->subs.add(q);
    noted = s->seq;
  }
  if (reset) return answerReset(w);
  subscription<v2frame> sub{s->subs, q.get()};
  backlog += "." + std::to_string(noted) + "\n";
  return follow2(req, w, std::move(sub), std::move(q), std::move(backlog), t);
}

#pragma GCC diagnostic pop

void streamRoutes(Relay& r, base::Router& mux, StreamTiming t) {
  mux.handle("GET /api/atoms", user(r, [&r](Request& req, ResponseWriter& w, const std::string& u) {
               return hAtoms(r, req, w, u);
             }));
  mux.handle("GET /api/stream", user(r, [&r, t](Request& req, ResponseWriter& w, const std::string& u) {
               return hStream(r, req, w, u, t);
             }));
  mux.handle("GET /api/atoms2", user(r, [&r](Request& req, ResponseWriter& w, const std::string& u) {
               return hAtoms2(r, req, w, u);
             }));
  mux.handle("GET /api/stream2", user(r, [&r, t](Request& req, ResponseWriter& w, const std::string& u) {
               return hStream2(r, req, w, u, t);
             }));
  mux.handle("POST /api/agent/push", device(r, [&r](Request& req, ResponseWriter& w, const Device& d) {
               return hPush(r, req, w, d);
             }));
}

}  // namespace relay
