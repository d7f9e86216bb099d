#include "tunnel/agent_end.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/privacy.h"
#include "agent/status.h"
#include "base/bounded_queue.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/websocket.h"
#include "tunnel/policy.h"
#include "tunnel/store.h"

namespace tunnel {

namespace asio = boost::asio;
namespace json = base::json;
using namespace boost::asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kBlockedPorts[] = {2375, 5900, 9090, 9091, 9222, 9229};
constexpr size_t kControlMessageMaxBytes = size_t{1} << 20;
constexpr size_t kSocketMessageMaxBytes = size_t{4} << 20;
constexpr size_t kPieceBytes = 262144;  // bodies are passed on in pieces of up to this
constexpr size_t kRelayAnswerBytes = 4096;
constexpr size_t kWholeAnswerBytes = 65536;  // a body up to this long stays on one thread; an answer goes up in one write
constexpr auto kHandshakeWait = std::chrono::seconds(10);
constexpr auto kLocalConnectWait = std::chrono::seconds(10);
constexpr size_t kLocalIdleConns = 8;  // kept loopback connections per port
constexpr auto kLocalIdleFor = std::chrono::seconds(30);
constexpr size_t kRelayIdleConns = 8;
constexpr size_t kRelayOpenConns = 40;
constexpr auto kWriteWait = std::chrono::seconds(10);
// A body piece waits for a slow reader (a phone that stopped reading for a while, an app that
// takes its upload slowly) as long as the relay waits for the browser.
constexpr auto kBodyWriteWait = base::kIdleTimeout;
constexpr auto kTaskDrainWait = std::chrono::seconds(5);
constexpr auto kWatchTick = std::chrono::milliseconds(200);

int64_t steadyNow() { return Steady::now().time_since_epoch().count(); }
Steady::time_point steadyAt(int64_t t) { return Steady::time_point(Steady::duration(t)); }

constexpr std::string_view kBusyProbeText = "Mac 探测繁忙，请稍后再试";
constexpr std::string_view kBusyServeText = "Mac 上并发预览请求过多";
constexpr std::string_view kBodyFailedText = "读取请求体失败";
constexpr std::string_view kBadRequestText = "请求无效";
constexpr std::string_view kBadHeaderText = "请求头无效";
constexpr std::string_view kNotListeningText = "Mac 上 localhost:%d 没有服务在监听";
constexpr std::string_view kLocalTimeoutText = "Mac 上 localhost:%d 响应超时";
constexpr std::string_view kLocalFailedText = "Mac 上 localhost:%d 连接失败";
constexpr std::string_view kConnectedText = "预览通道已连接";

base::Error fixedError(std::string_view text) { return base::Error(std::string(text)); }

asio::awaitable<void> closedOf(base::BoundedQueue<char>& q) { (void)co_await q.pop(); }

// "ws" + the relay base without "http" ("https://…" → "wss://…").
std::string relaySocketBase(const std::string& relay) {
  return relay.starts_with("http") ? "ws" + relay.substr(4) : "ws" + relay;
}

base::Headers toHeaders(const HeaderTable& t) {
  base::Headers h;
  for (const auto& [k, vs] : t)
    for (const auto& v : vs) h.add(k, v);
  return h;
}

// What a request may still hold when it is stopped: its sockets and streams.
struct requestState {
  std::mutex mu;
  bool stopped = false;
  std::atomic<int64_t> active{steadyNow()};  // when a byte or message last moved either way
  std::vector<std::function<void()>> cancels;
  void add(std::function<void()> f) {
    std::unique_lock lk(mu);
    if (stopped) {
      lk.unlock();
      f();
      return;
    }
    cancels.push_back(std::move(f));
  }
  void stop() {
    std::vector<std::function<void()>> fs;
    {
      std::lock_guard lk(mu);
      stopped = true;
      fs.swap(cancels);
    }
    for (auto& f : fs) f();
  }
  bool isStopped() {
    std::lock_guard lk(mu);
    return stopped;
  }
};
using StatePtr = std::shared_ptr<requestState>;

// One control connection and everything it started.
struct tunnelClient {
  tunnelClient(agent::Agent& agent, AgentWaits w) : a(agent), waits(w) {
    for (int i = 0; i < kServeSlots; ++i) sem.tryPush(1);
    for (int i = 0; i < kProbeSlots; ++i) probeSem.tryPush(1);
    wmu.tryPush(1);
    base::ClientOptions lo;
    lo.connectTimeout = kLocalConnectWait;
    lo.dial = tunnelDialPolicy();
    lo.insecureLoopbackTls = true;
    lo.passRedirects = true;
    lo.maxIdlePerHost = kLocalIdleConns;
    lo.idleTimeout = kLocalIdleFor;
    local = base::Client(lo);
    base::ClientOptions ro;
    ro.maxIdlePerHost = kRelayIdleConns;
    ro.maxOpenPerHost = kRelayOpenConns;
    relay = base::Client(ro);
    relayBulk = base::Client(ro);
  }

  agent::Agent& a;
  AgentWaits waits;
  std::unique_ptr<base::WebSocket> ws;
  base::BoundedQueue<char> wmu{1};  // the writers' turn while it holds an item
  base::BoundedQueue<char> sem{kServeSlots};
  base::BoundedQueue<char> probeSem{kProbeSlots};
  base::BoundedQueue<char> ended{1};  // closed when the connection ends
  std::mutex mu;                      // guards cancels
  std::map<std::string, StatePtr> cancels;
  // A second thread for the relay's leg of a body that streams: each piece is read on one
  // thread and written on the other, side by side. Everything else runs on the connection's
  // thread, so a small request changes threads nowhere.
  asio::any_io_executor bulkEx;
  base::Client relay;      // the relay's agent endpoints: redirects refused
  base::Client relayBulk;  // the same for streamed bodies, used on bulkEx only
  base::Client local;  // loopback only
  std::atomic<int> tasks{0};
  std::atomic<int64_t> seen{0};

  void markSeen() { seen.store(Steady::now().time_since_epoch().count()); }

  asio::awaitable<void> send(tunnelFrame f) {
    if (ended.closed()) co_return;
    if (!wmu.tryPop()) {  // the turn is usually free: no wait set up then
      auto turn = co_await (wmu.pop() || closedOf(ended));
      if (turn.index() != 0 || !std::get<0>(turn)) co_return;
    }
    asio::steady_timer limit(co_await asio::this_coro::executor, kWriteWait);
    auto wrote = co_await (ws->write(encodeFrame(f)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (wrote.index() != 0) ws->cancel();
    wmu.tryPush(1);
  }
  asio::awaitable<void> fail(const std::string& id, int status, std::string_view text) {
    tunnelFrame f;
    f.type = "fail";
    f.id = id;
    f.status = status;
    f.error = std::string(text);
    co_await send(std::move(f));
  }
};
using ClientPtr = std::shared_ptr<tunnelClient>;

struct taskCount {
  ClientPtr c;
  explicit taskCount(ClientPtr p) : c(std::move(p)) { ++c->tasks; }
  ~taskCount() { --c->tasks; }
};

// Stops the request when the connection ends or nothing moved through it for the request's
// span; quits once the request is stopped ("abort", the request done). A request that carries
// traffic is never cut (the relay ends every request of a ticket that is gone).
asio::awaitable<void> watchRequest(ClientPtr c, StatePtr st) {
  auto ex = co_await asio::this_coro::executor;
  auto limit = std::make_shared<asio::steady_timer>(ex);
  // The request's stop ends the wait, on the timer's own thread.
  st->add([limit, ex] { asio::post(ex, [limit] { limit->cancel(); }); });
  for (;;) {
    if (st->isStopped()) co_return;
    if (c->ended.closed()) {
      st->stop();
      co_return;
    }
    limit->expires_at(steadyAt(st->active.load()) + c->waits.request);
    auto [ec] = co_await limit->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || st->isStopped()) co_return;
    if (Steady::now() - steadyAt(st->active.load()) < c->waits.request) continue;
    st->stop();
    co_return;
  }
}

struct requestEntry {
  ClientPtr c;
  std::string id;
  StatePtr st;
  ~requestEntry() {
    {
      std::lock_guard lk(c->mu);
      if (auto it = c->cancels.find(id); it != c->cancels.end() && it->second == st) c->cancels.erase(it);
    }
    st->stop();
    c->sem.tryPush(1);
  }
};

asio::awaitable<void> pump(base::WebSocket* from, base::WebSocket* to, std::shared_ptr<base::BoundedQueue<char>> ended,
                           StatePtr st) {
  from->setReadLimit(kSocketMessageMaxBytes);
  for (;;) {
    auto m = co_await from->read();
    if (!m) break;
    st->active.store(steadyNow());
    asio::steady_timer limit(co_await asio::this_coro::executor, kWriteWait);
    auto wrote =
        co_await (to->write(std::move(m->data), m->binary) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (wrote.index() != 0 || !std::get<0>(wrote)) break;
  }
  ended->tryPush(1);
}

asio::awaitable<void> serveWS(ClientPtr c, tunnelFrame f, std::string url, StatePtr st) {
  if (url.starts_with("https://")) {
    url = "wss://" + url.substr(8);
  } else if (url.starts_with("http://")) {
    url = "ws://" + url.substr(7);
  }
  auto canon = canonicalizeTunnelHeader(f.header);
  if (!canon) {
    co_await c->fail(f.id, 400, kBadHeaderText);
    co_return;
  }
  base::WebSocketOptions lo;
  if (auto it = canon->find("Sec-Websocket-Protocol"); it != canon->end()) {
    for (const auto& v : it->second) {
      std::string_view rest = v;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        auto piece = base::utf8::trimSpace(rest.substr(0, comma));
        if (!piece.empty()) lo.subprotocols.emplace_back(piece);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  HeaderTable hs;
  for (const auto& [k, vs] : *canon) {
    if (k.starts_with("Sec-Websocket-") || k == "Host" || k == "Origin") continue;
    hs[k] = vs;
  }
  stripHop(hs);
  hs["Host"] = {tunnelHostHeader(f.port)};
  lo.headers = toHeaders(hs);
  lo.handshakeTimeout = kHandshakeWait;
  lo.dial = tunnelDialPolicy();
  lo.insecureLoopbackTls = true;
  lo.readLimit = kSocketMessageMaxBytes;
  auto localWs = co_await base::dialWebSocket(url, lo);
  if (!localWs) {
    auto lf = tunnelLocalError(f.port, localWs.error());
    co_await c->fail(f.id, lf.status, lf.message);
    co_return;
  }
  std::shared_ptr<base::WebSocket> local = std::move(*localWs);
  st->add([local] { local->cancel(); });
  base::WebSocketOptions ro;
  ro.handshakeTimeout = kHandshakeWait;
  ro.readLimit = kSocketMessageMaxBytes;
  ro.headers.set("Authorization", "Bearer " + c->a.Token);
  ro.headers.set("X-Tunnel-Protocol", local->subprotocol());
  auto relayWs = co_await base::dialWebSocket(relaySocketBase(c->a.Relay) + "/api/agent/tunnel/ws?id=" + base::escapePathSegment(f.id), ro);
  if (!relayWs) {
    local->cancel();
    co_return;
  }
  std::shared_ptr<base::WebSocket> remote = std::move(*relayWs);
  st->add([remote] { remote->cancel(); });
  // The relay pings a silent bridge while the browser's page holds it: it is in use.
  remote->onControl([st](bool ping, std::string_view) {
    if (ping) st->active.store(steadyNow());
  });
  auto pumped = std::make_shared<base::BoundedQueue<char>>(2);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pump(local.get(), remote.get(), pumped, st), asio::detached);
  asio::co_spawn(ex, pump(remote.get(), local.get(), pumped, st), asio::detached);
  (void)co_await pumped->pop();
  local->cancel();
  remote->cancel();
  (void)co_await pumped->pop();
}

// A body passed from one leg's thread to the other's, a few pieces ahead.
struct legPipe {
  bodyPieces pieces;
  std::optional<base::Error> broke;  // the reader's error, set before pieces.items closes
  bool writeFailed = false;          // the taker's write failed (not the reader's side)
};

// Reads src into the pipe until its end (whole), a read error or `idle` without a byte
// (broken), or the taker closing `room`; each piece marks the request active.
asio::awaitable<void> feedLeg(base::BodyReader& src, legPipe& to, std::optional<std::chrono::milliseconds> idle, StatePtr st) {
  struct closeItems {
    bodyPieces& b;
    ~closeItems() { b.items.close(); }
  } closing{to.pieces};
  for (;;) {
    auto place = co_await to.pieces.room.pop();
    if (!place) co_return;  // the taker stopped
    if (idle) src.setDeadline(Steady::now() + *idle);
    auto piece = co_await src.readSome(kPieceBytes);
    if (!piece) {
      if (src.finished()) {
        to.pieces.whole = true;
      } else {
        to.broke = piece.error();
      }
      co_return;
    }
    st->active.store(steadyNow());
    if (!to.pieces.items.tryPush(std::move(*piece))) co_return;
  }
}

// Writes the pipe's pieces to `to` as they come: done once the reader ended whole. Any other
// end stops the reader (`stopReader` ends a read in flight).
asio::awaitable<base::Result<void>> drainLeg(legPipe& from, base::ClientUpload& to, std::function<void()> stopReader) {
  base::Result<void> out;
  for (;;) {
    auto piece = co_await from.pieces.items.pop();
    if (!piece) {
      if (!from.pieces.whole) out = base::fail(from.broke ? *from.broke : base::Error("the body broke off", base::ErrorKind::closed));
      break;
    }
    from.pieces.room.tryPush(1);
    auto w = co_await to.write(std::move(*piece), kBodyWriteWait);
    if (!w) {
      from.writeFailed = true;
      out = w;
      break;
    }
  }
  from.pieces.room.close();
  if (!out) stopReader();
  co_return out;
}

// A Content-Length that is one plain number.
std::optional<size_t> declaredLength(const base::Headers& h) {
  if (h.count("Content-Length") != 1) return std::nullopt;
  std::string_view v = base::utf8::trimSpace(h.get("Content-Length"));
  size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

std::string headerJSON(const base::Headers& h) {
  HeaderTable t;
  for (const auto& [k, v] : h.all()) t[canonicalHeaderName(k)].emplace_back(v);
  stripHop(t);
  json::Object o = json::sortedObject(t, [](const std::vector<std::string>& vs) {
    json::Array a;
    for (const auto& v : vs) a.emplace_back(v);
    return json::Value(std::move(a));
  });
  return base::base64Encode(json::encode(o));
}

bool methodValid(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!tokenChar(c)) return false;
  return true;
}

// A call made on the streaming thread (whose connections stay there).
template <class T>
asio::awaitable<base::Result<T>> onBulk(const ClientPtr& c, asio::awaitable<base::Result<T>> aw) {
  try {
    co_return co_await asio::co_spawn(c->bulkEx, std::move(aw), asio::use_awaitable);
  } catch (...) {
    co_return base::fail("canceled", base::ErrorKind::closed);
  }
}

asio::awaitable<void> serveRequest(ClientPtr c, tunnelFrame f, std::string url, StatePtr st) {
  if (f.ws) {
    co_await serveWS(c, std::move(f), std::move(url), st);
    co_return;
  }
  std::shared_ptr<base::ClientStream> body;
  // A body of unknown or more than a small length streams from the relay on the other thread.
  const bool bulkBody = f.body && (f.length < 0 || f.length > static_cast<int64_t>(kWholeAnswerBytes));
  if (f.body) {
    base::ClientRequest q;
    q.url = c->a.Relay + "/api/agent/tunnel/body?id=" + base::escapePathSegment(f.id);
    q.headers.set("Authorization", "Bearer " + c->a.Token);
    base::Result<std::unique_ptr<base::ClientStream>> got;
    if (bulkBody) {
      auto call = c->relayBulk.open(std::move(q));
      got = co_await onBulk(c, std::move(call));
    } else {
      got = co_await c->relay.open(std::move(q));
    }
    if (!got || (*got)->status() != 200) {
      co_await c->fail(f.id, 502, kBodyFailedText);
      co_return;
    }
    body = std::move(*got);
    std::weak_ptr<base::ClientStream> weak = body;
    st->add([weak] {
      if (auto b = weak.lock()) b->cancel();
    });
  }
  if (!methodValid(f.method)) {
    co_await c->fail(f.id, 400, kBadRequestText);
    co_return;
  }
  auto canon = canonicalizeTunnelHeader(f.header);
  if (!canon) {
    co_await c->fail(f.id, 400, kBadHeaderText);
    co_return;
  }
  stripHop(*canon);
  // A Cookie is the app's own, kept for it by the relay (which never passes the browser's).
  canon->erase("Origin");
  canon->erase("Host");
  // gzip when the relay asks it (the browser takes it, the relay can read it back), else none.
  const bool gzip = canon->contains("Accept-Encoding") && (*canon)["Accept-Encoding"] == std::vector<std::string>{"gzip"};
  (*canon)["Accept-Encoding"] = {gzip ? "gzip" : "identity"};
  (*canon)["Host"] = {tunnelHostHeader(f.port)};
  base::ClientRequest q;
  q.method = f.method;
  q.url = url;
  q.headers = toHeaders(*canon);
  std::shared_ptr<base::ClientStream> answer;
  base::Result<void> sent;
  if (body) {
    q.length = f.length >= 0 ? f.length : -1;
    auto made = co_await c->local.upload(std::move(q));
    if (!made) {
      sent = base::fail(made.error());
    } else {
      std::shared_ptr<base::ClientUpload> up = std::move(*made);
      std::weak_ptr<base::ClientUpload> weak = up;
      st->add([weak] {
        if (auto u = weak.lock()) u->cancel();
      });
      // The relay's body is read while the local leg writes it (a small one on this thread, a
      // streamed one on the other).
      // (The legs are named before the co_await: g++ 12 destroys temporaries of a co_await
      // expression twice.)
      legPipe pipe;
      std::function<void()> stopBody = [weakBody = std::weak_ptr<base::ClientStream>(body)] {
        if (auto b = weakBody.lock()) b->cancel();
      };
      base::Result<void> copied;
      if (bulkBody) {
        auto relayLeg = asio::co_spawn(c->bulkEx, feedLeg(*body, pipe, std::nullopt, st), asio::use_awaitable);
        auto localLeg = drainLeg(pipe, *up, std::move(stopBody));
        copied = co_await (std::move(relayLeg) && std::move(localLeg));
      } else {
        auto relayLeg = feedLeg(*body, pipe, std::nullopt, st);
        auto localLeg = drainLeg(pipe, *up, std::move(stopBody));
        copied = co_await (std::move(relayLeg) && std::move(localLeg));
      }
      body.reset();  // read to its end, its connection can serve the next request
      if (!copied && !pipe.writeFailed) {
        // The browser's body broke off: the local app sees its upload cut, never what came
        // so far as the whole body.
        up->cancel();
        sent = base::fail(copied.error());
      } else {
        // A failed write may still have an answer behind it (the app answered early).
        auto fin = co_await up->finish();
        auto s = co_await up->stream(Steady::now() + c->waits.localHead);
        if (s) {
          answer = std::move(*s);
        } else if (!copied) {
          sent = base::fail(copied.error());
        } else if (!fin) {
          sent = base::fail(fin.error());
        } else {
          sent = base::fail(s.error());
        }
      }
    }
  } else {
    q.openBy = Steady::now() + kLocalConnectWait + c->waits.localHead;
    auto s = co_await c->local.open(std::move(q));
    if (s) {
      answer = std::move(*s);
    } else {
      sent = base::fail(s.error());
    }
  }
  if (!answer) {
    if (st->isStopped()) co_return;
    auto lf = tunnelLocalError(f.port, sent ? base::Error("closed") : sent.error());
    co_await c->fail(f.id, lf.status, lf.message);
    co_return;
  }
  std::weak_ptr<base::ClientStream> weakAnswer = answer;
  st->add([weakAnswer] {
    if (auto s = weakAnswer.lock()) s->cancel();
  });
  base::ClientRequest res;
  res.method = "POST";
  res.url = c->a.Relay + "/api/agent/tunnel/res?id=" + base::escapePathSegment(f.id);
  res.headers.set("Authorization", "Bearer " + c->a.Token);
  res.headers.set("Content-Type", "application/octet-stream");
  res.headers.set("X-Tunnel-Status", std::to_string(answer->status()));
  res.headers.set("X-Tunnel-Header", headerJSON(answer->headers()));
  // The answer goes up streamed without a declared length. A small one that is in at once goes
  // whole, its chunk and the body's end in the head's write; what came of a larger or slower one
  // goes in that write as the first chunk.
  bool whole = false;
  if (auto declared = declaredLength(answer->headers()); declared && *declared <= kWholeAnswerBytes) {
    answer->setDeadline(Steady::now() + c->waits.localIdle);
    auto piece = co_await answer->readSome(kWholeAnswerBytes);
    if (piece) {
      st->active.store(steadyNow());
      res.body = std::move(*piece);
    }
    if (!piece) {
      whole = answer->finished();
    } else {
      whole = res.body.size() == *declared;  // all its declared bytes: the answer is over
    }
    res.whole = whole;
    if (st->isStopped()) co_return;
  }
  base::Result<std::unique_ptr<base::ClientUpload>> madeUp;
  if (whole) {
    answer.reset();  // read to its end, its connection can serve the next request
    madeUp = co_await c->relay.upload(std::move(res));
  } else {
    auto call = c->relayBulk.upload(std::move(res));
    madeUp = co_await onBulk(c, std::move(call));
  }
  if (!madeUp) co_return;
  std::shared_ptr<base::ClientUpload> up = std::move(*madeUp);
  std::weak_ptr<base::ClientUpload> weakUp = up;
  st->add([weakUp] {
    if (auto u = weakUp.lock()) u->cancel();
  });
  if (!whole) {
    // The rest of the local answer is read here while it is uploaded on the other thread; cut
    // once no byte came for the idle span (then the upload breaks off).
    legPipe pipe;
    std::function<void()> stopAnswer = [weakAnswer] {
      if (auto s = weakAnswer.lock()) s->cancel();
    };
    auto localLeg = feedLeg(*answer, pipe, c->waits.localIdle, st);
    auto relayLeg = asio::co_spawn(c->bulkEx, drainLeg(pipe, *up, std::move(stopAnswer)), asio::use_awaitable);
    auto relayed = co_await (std::move(localLeg) && std::move(relayLeg));
    if (!relayed) co_return;
  }
  auto fin = co_await up->finish();
  if (!fin) co_return;
  auto relayAnswer = co_await up->response(kRelayAnswerBytes);
  if (!relayAnswer && !relayAnswer.error().is(base::ErrorKind::tooLarge)) co_return;
  agent::emitTunnelAuditThrottled(static_cast<int>(f.port), "ok");
}

asio::awaitable<void> serve(ClientPtr c, tunnelFrame f) {
  taskCount counted(c);
  if (auto ok = tunnelAllowed(&c->a); !ok) {
    co_await c->fail(f.id, 403, ok.error().text());
    co_return;
  }
  auto url = tunnelLocalURL(f.port, f.tls, f.path);
  if (!url) {
    co_await c->fail(f.id, 403, url.error().text());
    co_return;
  }
  if (c->ended.closed()) co_return;
  if (!c->sem.tryPop()) {  // a slot is usually free: no wait set up then
    asio::steady_timer wait(co_await asio::this_coro::executor, c->waits.serveSlot);
    auto slot = co_await (c->sem.pop() || wait.async_wait(asio::as_tuple(asio::use_awaitable)) || closedOf(c->ended));
    if (slot.index() == 2 || c->ended.closed()) {
      if (slot.index() == 0 && std::get<0>(slot)) c->sem.tryPush(1);
      co_return;
    }
    if (slot.index() == 1 || !std::get<0>(slot)) {
      co_await c->fail(f.id, 503, kBusyServeText);
      co_return;
    }
  }
  auto st = std::make_shared<requestState>();
  {
    std::lock_guard lk(c->mu);
    c->cancels[f.id] = st;
  }
  requestEntry entry{c, f.id, st};
  asio::co_spawn(co_await asio::this_coro::executor, watchRequest(c, st), asio::detached);
  co_await serveRequest(c, std::move(f), std::move(*url), st);
}

asio::awaitable<void> probe(ClientPtr c, tunnelFrame f) {
  taskCount counted(c);
  tunnelFrame a;
  a.type = "probe";
  a.id = f.id;
  auto allowed = tunnelAllowed(&c->a);
  if (allowed) allowed = tunnelPortAllowed(f.port);
  if (!allowed) {
    a.status = 403;
    a.error = allowed.error().text();
    co_await c->send(std::move(a));
    co_return;
  }
  asio::steady_timer wait(co_await asio::this_coro::executor, c->waits.probeSlot);
  auto slot = co_await (c->probeSem.pop() || wait.async_wait(asio::as_tuple(asio::use_awaitable)) || closedOf(c->ended));
  if (slot.index() == 2) co_return;
  if (slot.index() == 1 || !std::get<0>(slot)) {
    a.error = std::string(kBusyProbeText);
    co_await c->send(std::move(a));
    co_return;
  }
  auto policy = tunnelDialPolicy();
  auto reached = co_await base::probeTcp("127.0.0.1", static_cast<uint16_t>(f.port), policy.get(), c->waits.probeDial);
  if (reached) {
    a.ok = true;
    agent::emitTunnelAuditThrottled(static_cast<int>(f.port), "confirmed");
  } else {
    const auto& e = reached.error();
    a.error = e.text();
    if (isTunnelError(e, kErrTunnelPortBlocked) || isTunnelError(e, kErrTunnelPortRange) ||
        isTunnelError(e, kErrTunnelLoopback))
      a.status = 403;
  }
  co_await c->send(std::move(a));
  c->probeSem.tryPush(1);
}

// Drops the control connection after its silence, or once the session is to stop.
asio::awaitable<void> watchControl(ClientPtr c, std::stop_token stop) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kWatchTick);
    auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || c->ended.closed()) co_return;
    auto last = Steady::time_point(Steady::duration(c->seen.load()));
    if (stop.stop_requested() || Steady::now() - last > c->waits.silence) {
      c->ws->cancel();
      co_return;
    }
  }
}

asio::awaitable<base::Result<void>> sessionMain(ClientPtr c, std::stop_token stop) {
  base::WebSocketOptions o;
  o.handshakeTimeout = kHandshakeWait;
  o.readLimit = kControlMessageMaxBytes;
  o.headers.set("Authorization", "Bearer " + c->a.Token);
  auto ws = co_await base::dialWebSocket(relaySocketBase(c->a.Relay) + "/api/agent/tunnel", o);
  if (!ws) {
    std::string_view t = ws.error().text();
    if (t.find("(status 401)") != std::string_view::npos || t.find("(status 404)") != std::string_view::npos)
      co_return base::fail(fixedError(kErrRelayNoTunnel));
    co_return base::fail(ws.error());
  }
  c->ws = std::move(*ws);
  c->markSeen();
  std::weak_ptr<tunnelClient> self = c;  // the socket is the client's: no cycle through it
  c->ws->onControl([self](bool ping, std::string_view) {
    if (auto client = self.lock(); client && ping) client->markSeen();
  });
  base::log::trace("%s", kConnectedText);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watchControl(c, stop), asio::detached);
  base::Result<void> out;
  for (;;) {
    auto m = co_await c->ws->read();
    if (!m) {
      out = base::fail(m.error());
      break;
    }
    c->markSeen();
    auto f = decodeFrame(m->data);
    if (!f) {
      out = base::fail(f.error());
      break;
    }
    if (f->type == "open") {
      asio::co_spawn(ex, serve(c, std::move(*f)), asio::detached);
    } else if (f->type == "probe") {
      asio::co_spawn(ex, probe(c, std::move(*f)), asio::detached);
    } else if (f->type == "abort") {
      StatePtr st;
      {
        std::lock_guard lk(c->mu);
        if (auto it = c->cancels.find(f->id); it != c->cancels.end()) st = it->second;
      }
      if (st) st->stop();
    }
  }
  c->ended.close();
  c->ws->cancel();
  std::vector<StatePtr> running;
  {
    std::lock_guard lk(c->mu);
    for (auto& [id, st] : c->cancels) running.push_back(st);
  }
  for (auto& st : running) st->stop();
  co_return out;
}

bool parsePort(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool isTunnelError(const base::Error& e, std::string_view text) { return std::string_view(e.text()).starts_with(text); }

base::Result<void> tunnelPortAllowed(int64_t port) {
  if (port < 1024 || port > 65535) return base::fail(fixedError(kErrTunnelPortRange));
  bool blocked = false;
  for (int p : kBlockedPorts) blocked = blocked || p == port;
  if (!blocked) return {};
  const std::string list = base::env::get("KELVANE_TUNNEL_ALLOW_PORTS");
  std::string_view rest = base::utf8::trimSpace(list);
  while (true) {
    size_t comma = rest.find(',');
    int64_t n = 0;
    if (parsePort(base::utf8::trimSpace(rest.substr(0, comma)), n) && n == port) return {};
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return base::fail(fixedError(kErrTunnelPortBlocked));
}

bool tunnelLoopWanted() {
  return base::env::get("KELVANE_TUNNEL") != "0" && base::env::get("KELVANE_ONLY_BUNDLE").empty();
}

base::Result<void> tunnelAllowed(const agent::Agent* a) {
  if (agent::desktopPrivacyPaused()) {
    agent::emitTunnelAuditThrottled(0, "paused");
    return base::fail(fixedError(kErrTunnelPaused));
  }
  if (!tunnelLoopWanted()) return base::fail(fixedError(kErrTunnelShareMode));
  if (!a) return {};
  if (a->tunnelDisabled.load() || (!a->share.empty() && a->Drivers.empty()))
    return base::fail(fixedError(kErrTunnelShareMode));
  return {};
}

base::Result<void> tunnelLoopbackControl(const std::string& ip, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec || !addr.is_loopback()) return base::fail(fixedError(kErrTunnelLoopback));
  return tunnelPortAllowed(port);
}

std::shared_ptr<const base::DialPolicy> tunnelDialPolicy() {
  static const std::shared_ptr<const base::DialPolicy> policy = [] {
    auto p = std::make_shared<base::DialPolicy>();
    p->literalOnly = true;
    p->retryIPv6 = true;
    p->check = [](const std::string& ip, uint16_t port) { return tunnelLoopbackControl(ip, port); };
    return p;
  }();
  return policy;
}

base::Result<std::string> tunnelLocalURL(int64_t port, bool tls, std::string_view path) {
  if (auto ok = tunnelPortAllowed(port); !ok) return base::fail(ok.error());
  auto bad = [] { return base::fail(fixedError(kBadPathText)); };
  if (path.empty() || path.front() != '/') return bad();
  std::string out = std::string(tls ? "https" : "http") + "://" + tunnelHostHeader(port);
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return bad();
    if (c == '%' && (i + 2 >= path.size() || !hexDigit(path[i + 1]) || !hexDigit(path[i + 2]))) return bad();
    if (c == '#') {
      out += "%23";
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string tunnelHostHeader(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

LocalFailure tunnelLocalError(int64_t port, const base::Error& e) {
  for (auto text : {kErrTunnelLoopback, kErrTunnelPortRange, kErrTunnelPortBlocked, kErrTunnelShareMode, kErrTunnelPaused})
    if (isTunnelError(e, text)) return {403, std::string(text)};
  int p = static_cast<int>(port);
  if (base::isConnectionRefused(e)) return {502, base::format(kNotListeningText, p)};
  if (e.is(base::ErrorKind::timeout) || e.text().find("timeout") != std::string::npos)
    return {504, base::format(kLocalTimeoutText, p)};
  return {502, base::format(kLocalFailedText, p)};
}

base::Result<void> tunnelSession(agent::Agent& a, std::stop_token stop, const AgentWaits& waits) {
  auto c = std::make_shared<tunnelClient>(a, waits);
  base::IoThreads io(2);
  c->bulkEx = io.context(1).get_executor();
  auto f = asio::co_spawn(io.context(), sessionMain(c, stop), asio::use_future);
  base::Result<void> out = f.get();
  auto drainBy = Steady::now() + kTaskDrainWait;
  while (c->tasks.load() > 0 && Steady::now() < drainBy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  io.stop();
  c->ws.reset();  // a websocket and kept connections go before the context they were made on
  c->local.closeIdle();
  c->relay.closeIdle();
  c->relayBulk.closeIdle();
  return out;
}

void runTunnelLoop(const LoopHooks& h) {
  std::chrono::milliseconds next = kFirstRetry;
  for (;;) {
    auto start = h.now();
    auto r = h.session();
    auto lasted = h.now() - start;
    std::chrono::milliseconds wait = lasted > kHeldSession ? std::chrono::milliseconds(kFirstRetry) : next;
    if (!r && isTunnelError(r.error(), kErrRelayNoTunnel)) wait = kNoTunnelRetry;
    if (!h.wait(wait)) return;
    next = std::min<std::chrono::milliseconds>(wait * 2, kMaxRetry);
  }
}

void tunnelLoop(agent::Agent& a, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  LoopHooks h;
  h.session = [&a, stop] {
    if (stop.stop_requested()) return base::Result<void>{};
    return tunnelSession(a, stop);
  };
  h.wait = [&mu, &cv, stop](std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  h.now = [] { return Steady::now(); };
  runTunnelLoop(h);
}

}  // namespace tunnel
