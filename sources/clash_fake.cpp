/*
 * Serves an in-memory controller over HTTP whose answers the caller can change while it runs. The
 * constructor registers one handler per route, and all of them work on the shared Impl. A handler
 * first goes through admit, which records the request and checks the secret, and then takes mu for
 * the state it needs. mu is not recursive, so it is locked only after admit has returned, and it
 * is not held across a co_await. The setters and getters take the same mutex, so they can be
 * called from the caller's thread between or during requests. start must succeed before port and
 * url are of use.
 */
#include "sources/clash_fake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>

#include "base/http_server.h"
#include "base/io.h"
#include "base/router.h"

namespace sources {

namespace asio = boost::asio;
namespace json = base::json;
using base::Request;
using base::ResponseWriter;

namespace {

// Limit handed to readBody. A body that can't be read is handled as an empty one.
constexpr size_t kBodyMax = 65536;
// Pause between two looks at the sample list in /traffic, so a pushed sample or the stop flag is
// noticed after about 20 ms.
constexpr auto kStreamPoll = std::chrono::milliseconds(20);

// A null now leaves the key out, as for a plain node. A negative delay gives an empty history,
// while 0 is a real entry, which the driver shows as timed out.
json::Object proxyEntry(const char* type, const char* now, std::vector<std::string> all, int64_t delay = -1) {
  json::Object o;
  o["type"] = type;
  if (now) o["now"] = now;
  json::Array a;
  for (auto& s : all) a.emplace_back(s);
  o["all"] = std::move(a);
  json::Array h;
  if (delay >= 0) h.emplace_back(json::Object{{"time", "2026-01-01T00:00:00Z"}, {"delay", delay}});
  o["history"] = std::move(h);
  return o;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple hands the error over as a value, so a cancelled wait just returns instead of throwing
  // into the handler.
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

void answerJSON(ResponseWriter& w, const json::Value& v, int status = 200) {
  w.reply(status, "application/json; charset=utf-8", json::encode(v));
}

}  // namespace

// The table has one case of each kind the driver tells apart: a node with a delay, one that timed
// out, one never tested, and a group that is a member of another group. The slash in one node name
// shows whether names are escaped in paths.
json::Object fakeClashProxies() {
  json::Object t;
  t["GLOBAL"] = proxyEntry("Selector", "节点选择", {"节点选择", "自动选择", "DIRECT", "香港 01"});
  t["节点选择"] = proxyEntry("Selector", "香港 01", {"香港 01", "日本/02", "自动选择"});
  t["自动选择"] = proxyEntry("URLTest", "日本/02", {"香港 01", "日本/02"});
  t["香港 01"] = proxyEntry("Shadowsocks", nullptr, {}, 83);
  t["日本/02"] = proxyEntry("Vmess", nullptr, {}, 0);
  t["DIRECT"] = proxyEntry("Direct", nullptr, {});
  return t;
}

struct FakeClash::Impl {
  fakeClashOptions opts;
  base::IoThreads io{2};
  base::Router router;
  std::unique_ptr<base::HttpServer> server;

  // Guards the fields below it. opts is set in the constructor and then only read, so /traffic
  // reads its tick without the lock.
  std::mutex mu;
  std::string secret;
  std::string mode = "rule";
  json::Object proxies = fakeClashProxies();
  int groupStatus = 200;
  std::string groupMessage;
  std::chrono::milliseconds memberDelay{0};
  // maxInFlight is a high-water mark that is not reset.
  int inFlight = 0, maxInFlight = 0;
  // Only grows. Every stream keeps its own position in it, so a stream opened later starts again
  // from the first sample.
  std::vector<std::pair<int64_t, int64_t>> samples;
  std::vector<fakeClashRequest> seen;
  bool stopped = false;

  // Records the request; false (answered 401) when the secret does not match.
  bool admit(Request& req, ResponseWriter& w, const std::string& body) {
    // The request is recorded before the secret is checked, so refused requests show up in
    // requests() too.
    std::lock_guard lk(mu);
    seen.push_back({req.method(), req.target(), body, std::string(req.header("Authorization"))});
    if (secret.empty() || req.header("Authorization") == "Bearer " + secret) return true;
    answerJSON(w, json::Object{{"message", "Unauthorized"}}, 401);
    return false;
  }
};

FakeClash::FakeClash(fakeClashOptions o) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(o);
  impl_->secret = impl_->opts.secret;
  // The handlers hold a plain pointer because the router that owns them is part of Impl; a
  // shared_ptr would form a cycle and keep Impl alive forever.
  Impl* m = impl_.get();
  auto& r = m->router;
  r.handle("GET /configs", [m](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!m->admit(req, w, "")) co_return;
    std::lock_guard lk(m->mu);
    answerJSON(w, json::Object{{"port", 7890}, {"mode", m->mode}, {"tun", json::Object{{"enable", false}}}});
  });
  r.handle("PATCH /configs", [m](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // Read before admit, so that the record contains the body, and before mu is taken, because
    // this can suspend.
    auto body = co_await req.readBody(kBodyMax);
    std::string b = body ? *body : "";
    if (!m->admit(req, w, b)) co_return;
    auto v = json::parse(b);
    std::lock_guard lk(m->mu);
    // A body that is not an object, or has no non-empty mode string, changes nothing and still
    // gets 204.
    if (v && v->is_object()) {
      if (auto md = json::getString(v->as_object(), "mode"); md && !md->empty()) m->mode = *md;
    }
    w.writeHeader(204);
  });
  r.handle("GET /proxies", [m](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!m->admit(req, w, "")) co_return;
    std::lock_guard lk(m->mu);
    answerJSON(w, json::Object{{"proxies", m->proxies}});
  });
  r.handle("PUT /proxies/{name}", [m](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await req.readBody(kBodyMax);
    std::string b = body ? *body : "";
    if (!m->admit(req, w, b)) co_return;
    auto v = json::parse(b);
    std::lock_guard lk(m->mu);
    // pathValue gives the name already unescaped, so it can be looked up as it stands in the
    // table.
    auto it = m->proxies.find(std::string(req.pathValue("name")));
    if (it == m->proxies.end()) {
      answerJSON(w, json::Object{{"message", "resource not found"}}, 404);
      co_return;
    }
    if (v && v->is_object()) {
      if (auto n = json::getString(v->as_object(), "name"); n) it->value().as_object()["now"] = *n;
    }
    w.writeHeader(204);
  });
  r.handle("GET /connections", [m](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!m->admit(req, w, "")) co_return;
    json::Array conns;
    conns.emplace_back(json::Object{{"id", "1"}});
    conns.emplace_back(json::Object{{"id", "2"}});
    // Fixed totals that format evenly: 1536 is 1.5 KB and 1572864 is 1.5 MB.
    answerJSON(w, json::Object{{"downloadTotal", 1572864}, {"uploadTotal", 1536}, {"connections", conns}});
  });
  r.handle("GET /version", [m](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!m->admit(req, w, "")) co_return;
    answerJSON(w, json::Object{{"meta", true}, {"version", "v1.18.1"}});
  });
  r.handle("GET /group/{name}/delay", [m](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!m->admit(req, w, "")) co_return;
    int status;
    std::string message;
    {
      std::lock_guard lk(m->mu);
      status = m->groupStatus;
      message = m->groupMessage;
    }
    if (status == 200) {
      answerJSON(w, json::Object{{"香港 01", 80}});
    } else {
      answerJSON(w, json::Object{{"message", message}}, status);
    }
  });
  r.handle("GET /proxies/{name}/delay", [m](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!m->admit(req, w, "")) co_return;
    std::chrono::milliseconds d;
    {
      std::lock_guard lk(m->mu);
      d = m->memberDelay;
      // Counted under mu but waited for outside it, so overlapping tests are seen as such. Eight
      // requests that arrive during one pause raise the maximum to 8.
      m->maxInFlight = std::max(m->maxInFlight, ++m->inFlight);
    }
    // Suspends the coroutine and not its thread, so two io threads can carry many waiting tests.
    if (d.count() > 0) co_await pause(d);
    {
      std::lock_guard lk(m->mu);
      --m->inFlight;
    }
    answerJSON(w, json::Object{{"delay", 120}});
  });
  r.handle("GET /traffic", [m](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!m->admit(req, w, "")) co_return;
    w.header().set("Content-Type", "application/json");
    size_t sent = 0;
    auto tick = m->opts.tick;
    auto nextTick = std::chrono::steady_clock::now() + tick;
    int64_t n = 0;
    // Sends the headers at once, so the client sees an open stream even when there is no sample
    // yet.
    auto f = co_await w.flush();
    if (!f) co_return;
    while (!req.done()) {
      std::string out;
      {
        std::lock_guard lk(m->mu);
        if (m->stopped) co_return;
        for (; sent < m->samples.size(); ++sent)
          out += json::encode(json::Object{{"up", m->samples[sent].first}, {"down", m->samples[sent].second}}) + "\n";
      }
      // At most one made-up sample per pass. The values cycle: n = 1 gives up 2000 and down
      // 150000, n = 5 gives 10000 and 0, n = 7 gives 0 and 300000.
      if (tick.count() > 0 && std::chrono::steady_clock::now() >= nextTick) {
        ++n;
        out += json::encode(json::Object{{"up", 2000 * (n % 7)}, {"down", 150000 * (n % 5)}}) + "\n";
        nextTick += tick;
      }
      if (!out.empty()) {
        w.write(out);
        auto fl = co_await w.flush();
        if (!fl) co_return;
      }
      co_await pause(kStreamPoll);
    }
  });
}

FakeClash::~FakeClash() {
  {
    // Set first, so that open /traffic streams end on their next pass. The server object is
    // destroyed only after the io threads have been stopped.
    std::lock_guard lk(impl_->mu);
    impl_->stopped = true;
  }
  if (impl_->server) impl_->server->stop();
  impl_->io.stop();
  impl_->server.reset();
  if (!impl_->opts.unixSocket.empty()) ::unlink(impl_->opts.unixSocket.c_str());
}

base::Result<void> FakeClash::start(const std::string& addr) {
  impl_->server = std::make_unique<base::HttpServer>(impl_->io, impl_->router.handler());
  auto l = impl_->server->listen(addr);
  // When the TCP address fails, the unix socket is not tried.
  if (!l) return l;
  if (!impl_->opts.unixSocket.empty()) return impl_->server->listenUnix(impl_->opts.unixSocket);
  return {};
}

// 0 until start has been called.
uint16_t FakeClash::port() const { return impl_->server ? impl_->server->port() : 0; }
std::string FakeClash::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeClash::setProxies(const json::Object& table) {
  std::lock_guard lk(impl_->mu);
  impl_->proxies = table;
}
void FakeClash::setMode(const std::string& mode) {
  std::lock_guard lk(impl_->mu);
  impl_->mode = mode;
}
std::string FakeClash::mode() {
  std::lock_guard lk(impl_->mu);
  return impl_->mode;
}
void FakeClash::setGroupDelayStatus(int status, const std::string& message) {
  // Status and message change under one lock, so a handler can't pair a new status with an old
  // message.
  std::lock_guard lk(impl_->mu);
  impl_->groupStatus = status;
  impl_->groupMessage = message;
}
void FakeClash::setMemberDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->memberDelay = d;
}
int FakeClash::maxMemberTests() {
  std::lock_guard lk(impl_->mu);
  return impl_->maxInFlight;
}
// Counts from the next request on; a /traffic stream already admitted keeps running.
void FakeClash::setSecret(const std::string& secret) {
  std::lock_guard lk(impl_->mu);
  impl_->secret = secret;
}
void FakeClash::pushTraffic(int64_t up, int64_t down) {
  std::lock_guard lk(impl_->mu);
  impl_->samples.emplace_back(up, down);
}
std::vector<fakeClashRequest> FakeClash::requests() {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}
void FakeClash::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->seen.clear();
}
std::string FakeClash::now(const std::string& group) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->proxies.find(group);
  // An unknown group, an entry that is not an object and a missing now all give an empty string.
  if (it == impl_->proxies.end() || !it->value().is_object()) return {};
  auto n = json::getString(it->value().as_object(), "now");
  return n ? *n : std::string();
}

}  // namespace sources
