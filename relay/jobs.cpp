#include "relay/jobs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "relay/accounts.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/ingest.h"
#include "relay/relay.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using namespace boost::asio::experimental::awaitable_operators;
using base::Request;
using base::ResponseWriter;

json::Value fixedResult(std::string_view outcome, std::string_view detail) {
  JobResult res;
  res.Outcome = std::string(outcome);
  res.Detail = std::string(detail);
  return wire::resultValue(res);
}

// The action request's members, matched without regard to case.
struct actRequest {
  std::string addr, verb, arg, expect, item, rev;
};

base::Result<actRequest> decodeAct(const json::Value& v) {
  actRequest a;
  if (v.is_null()) return a;
  auto obj = json::asObject(v, "body");
  if (!obj) return base::fail(obj.error());
  std::pair<std::string_view, std::string*> fields[] = {{"addr", &a.addr},     {"verb", &a.verb}, {"arg", &a.arg},
                                                        {"expect", &a.expect}, {"item", &a.item}, {"rev", &a.rev}};
  for (auto& [key, out] : fields) {
    auto s = json::getString(**obj, key);
    if (!s) return base::fail(s.error());
    *out = std::move(*s);
  }
  return a;
}

// Removes the action's waiter however the handler ends.
struct waitEntry {
  Relay& r;
  std::string id;
  ~waitEntry() {
    std::lock_guard lk(r.mu);
    r.waits.erase(id);
  }
};

// Unregisters a callback of a signal when the handler ends.
struct signalHook {
  SignalPtr sig;
  uint64_t id;
  ~signalHook() { sig->remove(id); }
};

// Queues an action's job and answers with its result, or with the relay's own result when
// the device is offline or busy, was paired again, or did not answer in time.
asio::awaitable<void> runAct(Relay& r, Request& req, ResponseWriter& w, const std::string& user, std::string dev,
                             Job job, std::chrono::nanoseconds wait) {
  auto wt = std::make_shared<waiter>();
  wt->user = user;
  wt->device = dev;
  std::shared_ptr<JobQueue> q;
  SignalPtr retired;
  {
    std::lock_guard lk(r.mu);
    hub& h = r.hubOf(user);
    auto on = h.online.find(dev);
    if (on != h.online.end() && on->second) {
      q = jobQueue(r, h, dev);
      auto& sig = h.retired[dev];
      if (!sig) sig = std::make_shared<Signal>();
      retired = sig;
      r.waits[job.ID] = wt;
    }
  }
  if (!q) {
    reply(w, 503, fixedResult("failed", base::format(kActOfflineText, dev)));
    co_return;
  }
  waitEntry entry{r, job.ID};
  if (!q->tryPush(std::move(job))) {
    reply(w, 503, fixedResult("failed", kActBusyText));
    co_return;
  }
  // Pairing the device again closes the waiter's slot: a result already in it still wins.
  std::function<void()> onRetired = [wt] { wt->slot.close(); };
  signalHook hook{retired, retired->onFire(std::move(onRetired))};

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  auto got = co_await (wt->slot.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (req.done()) co_return;
  if (got.index() == 1) {
    reply(w, 200, fixedResult("unknown", kActTimeoutText));
    co_return;
  }
  auto& res = std::get<0>(got);
  if (!res) {
    if (res.error().is(base::ErrorKind::closed)) reply(w, 200, fixedResult("unknown", kActRepairedText));
    co_return;
  }
  JobResult out = std::move(*res);
  out.ID.clear();
  reply(w, 200, wire::resultValue(out));
}

bool queueResyncJob(Relay& r, hub& h, const std::string& device, const std::string& app, base::SysTime deadline) {
  Job j;
  j.ID = newToken();
  j.Addr = app;
  j.Verb = "resync";
  j.Deadline = deadline;
  return jobQueue(r, h, device)->tryPush(std::move(j));
}

}  // namespace

std::shared_ptr<JobQueue> jobQueue(Relay& r, const hub& h, const std::string& device) {
  auto& q = r.queues[&h][device];
  if (!q) q = std::make_shared<JobQueue>();
  return q;
}

bool putBack(JobQueue& q, const Job& j, std::string_view device) {
  if (q.tryPush(j)) return true;
  base::log::trace("链路：%s 的任务队列已满，放回的任务 %s 丢失", device, shortId(j.ID));
  return false;
}

std::string shortId(std::string_view id) { return std::string(id.substr(0, kTraceIdChars)); }

bool expired(const Job& j, base::SysTime now) { return now > j.Deadline; }

void deliver(Relay& r, const Device& from, const JobResult& res) {
  std::shared_ptr<waiter> w;
  {
    std::lock_guard lk(r.mu);
    auto it = r.waits.find(res.ID);
    if (it == r.waits.end()) return;
    if (it->second->user != from.User || it->second->device != from.Name) {
      base::log::trace("链路：%s 送来的结果 %s 不属于它的任务，丢弃", from.Name, shortId(res.ID));
      return;
    }
    w = it->second;
  }
  w->slot.tryPush(res);
}

asio::awaitable<void> hAct(Relay& r, Request& req, ResponseWriter& w, const std::string& user, jobWaits waits) {
  auto v = co_await body(req, w);
  if (!v) co_return;
  auto a = decodeAct(*v);
  if (!a) {
    fail(w, 400, kBadBodyText);
    co_return;
  }
  size_t slash = a->addr.find('/');
  if (slash == std::string::npos || a->verb.empty()) {
    reply(w, 400, fixedResult("refused", kActShapeText));
    co_return;
  }
  if (a->expect.size() > kExpectMaxBytes) {
    reply(w, 400, fixedResult("refused", kExpectTooLongText));
    co_return;
  }
  Job job;
  job.ID = newToken();
  job.Addr = a->addr.substr(slash + 1);
  job.Verb = a->verb;
  job.Arg = a->arg;
  job.Expect = a->expect;
  job.Item = a->item;
  job.Rev = a->rev;
  job.Deadline = r.clock().now() + kActJobValid;
  base::log::trace("链路：收到动作 %s %s %s", shortId(job.ID), a->addr, job.Verb);
  co_await runAct(r, req, w, user, a->addr.substr(0, slash), std::move(job), waits.act);
}

asio::awaitable<void> hPoll(Relay& r, Request& req, ResponseWriter& w, const Device& dev, jobWaits waits) {
  std::shared_ptr<JobQueue> q;
  {
    std::lock_guard lk(r.mu);
    if (req.done()) co_return;
    q = jobQueue(r, r.hubOf(dev.User), dev.Name);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(waits.poll);
  for (;;) {
    auto got = co_await (q->pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) {
      if (req.done()) co_return;
      w.writeHeader(204);
      co_return;
    }
    auto& job = std::get<0>(got);
    if (!job) co_return;  // cancelled: the request is done
    if (req.done()) {
      putBack(*q, *job, dev.Name);
      co_return;
    }
    if (expired(*job, r.clock().now())) continue;
    reply(w, 200, wire::jobValue(*job));
    co_return;
  }
}

asio::awaitable<void> hResult(Relay& r, Request& req, ResponseWriter& w, const Device& dev) {
  auto v = co_await body(req, w);
  if (!v) co_return;
  auto res = wire::decodeResult(*v);
  if (!res) {
    fail(w, 400, kBadBodyText);
    co_return;
  }
  deliver(r, dev, *res);
  json::Object ok;
  ok.emplace("ok", true);
  reply(w, 200, ok);
}

void jobsRoutes(Relay& r, base::Router& mux, jobWaits waits) {
  setResyncQueuer(&queueResyncJob);
  mux.handle("POST /api/act", user(r, [&r, waits](Request& req, ResponseWriter& w, const std::string& u) {
               return hAct(r, req, w, u, waits);
             }));
  mux.handle("GET /api/agent/poll", device(r, [&r, waits](Request& req, ResponseWriter& w, const Device& d) {
               return hPoll(r, req, w, d, waits);
             }));
  mux.handle("POST /api/agent/result", device(r, [&r](Request& req, ResponseWriter& w, const Device& d) {
               return hResult(r, req, w, d);
             }));
}

}  // namespace relay
