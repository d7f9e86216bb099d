#include "relay/link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/ingest.h"
#include "relay/jobs.h"
#include "relay/relay.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::Request;
using base::ResponseWriter;

// Applies one A frame under mu; false when the request was cancelled meanwhile.
bool applyPush(Relay& r, const Request& req, const Device& dev, std::string_view text) {
  auto start = std::chrono::steady_clock::now();
  int applied = 0;
  {
    std::lock_guard lk(r.mu);
    if (req.done()) return false;
    applied = ingest(r, r.hubOf(dev.User), dev.Name, text);
  }
  (void)applied;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  base::log::trace("链路：原子到 %s %d 字节，入库 %d µs", dev.Name, text.size(), us);
  return true;
}

void applyResult(Relay& r, const Device& dev, std::string_view payload) {
  auto v = base::json::parse(payload);
  if (!v) return;
  auto res = wire::decodeResult(*v);
  if (!res) return;
  base::log::trace("链路：结果到 %s %s", dev.Name, shortId(res->ID));
  deliver(r, dev, *res);
}

}  // namespace

asio::awaitable<void> hUp(Relay& r, Request& req, ResponseWriter& w, const Device& dev, linkWaits waits) {
  base::BodyReader& in = req.body();
  bool tooLong = false;
  for (;;) {
    in.setDeadline(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(waits.upFrame));
    auto line = co_await wire::readBoundedLine(in, static_cast<long>(kFrameHeaderMaxBytes));
    if (!line) {
      tooLong = wire::isFrameHeaderTooLong(line.error());
      break;
    }
    if (req.done()) break;
    {
      std::lock_guard lk(r.mu);
      if (req.done()) co_return;
      r.touch(dev.User, dev.Name);
    }
    auto head = wire::parseFrameHead(*line, kUpPayloadMaxBytes);
    if (!head) co_return;
    if (head->keepalive) continue;
    auto payload = co_await in.readFull(head->n + 1);
    if (!payload || req.done()) co_return;
    std::string_view body = std::string_view(*payload).substr(0, head->n);
    switch (head->letter) {
      case 'A':
        if (!applyPush(r, req, dev, body)) co_return;
        break;
      case 'R':
        applyResult(r, dev, body);
        break;
      default:
        break;  // read and ignored
    }
  }
  if (tooLong) fail(w, 413, kFrameHeaderTooLongText);
}

asio::awaitable<void> hDown(Relay& r, Request& req, ResponseWriter& w, const Device& dev, linkWaits waits) {
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("X-Accel-Buffering", "no");
  std::shared_ptr<JobQueue> q;
  {
    std::lock_guard lk(r.mu);
    if (req.done()) co_return;
    q = jobQueue(r, r.hubOf(dev.User), dev.Name);
    r.linkOpened(dev.User, dev.Name);
  }
  // However the stream ends, the relay knows then that this link of the device is gone.
  struct linkEnd {
    Relay& r;
    const Device& dev;
    ~linkEnd() {
      std::lock_guard lk(r.mu);
      r.linkEnded(dev.User, dev.Name);
    }
  } ended{r, dev};
  w.write(wire::kKeepalive);
  if (!co_await w.flush()) co_return;
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + waits.keepalive;
  for (;;) {
    ticker.expires_at(std::chrono::time_point_cast<asio::steady_timer::clock_type::duration>(next));
    auto got = co_await (q->pop() || ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) {
      if (req.done()) co_return;
      next += waits.keepalive;
      w.write(wire::kKeepalive);
      if (!co_await w.flush()) co_return;
      std::lock_guard lk(r.mu);
      if (req.done()) co_return;
      r.touch(dev.User, dev.Name);
      continue;
    }
    auto& job = std::get<0>(got);
    if (!job) co_return;  // cancelled: the request is done
    if (req.done()) {
      putBack(*q, *job, dev.Name);
      co_return;
    }
    if (expired(*job, r.clock().now())) continue;
    w.write(frame('J', wire::encodeJob(*job)));
    if (!co_await w.flush()) {
      putBack(*q, *job, dev.Name);
      co_return;
    }
    if (base::log::traceOn()) {
      auto queued = std::chrono::duration_cast<std::chrono::milliseconds>(r.clock().now() -
                                                                          (job->Deadline - kActJobValid));
      base::log::trace("链路：下发 %s %s，排队 %d ms", dev.Name, job->Addr, queued.count());
    }
  }
}

void linkRoutes(Relay& r, base::Router& mux, linkWaits waits) {
  mux.handle("POST /api/agent/up", device(r, [&r, waits](Request& req, ResponseWriter& w, const Device& d) {
               return hUp(r, req, w, d, waits);
             }));
  mux.handle("GET /api/agent/down", device(r, [&r, waits](Request& req, ResponseWriter& w, const Device& d) {
               return hDown(r, req, w, d, waits);
             }));
}

}  // namespace relay
