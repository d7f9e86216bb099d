// The browser-facing end of a preview tunnel: /t/<ticket>/<path> checked, tied to the login
// that minted the ticket, sent to the Mac agent as an "open" frame and answered from what the
// agent hands back, HTML, scripts and style sheets rewritten to stay below the ticket.
#include "tunnel/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "base/gzip.h"
#include "base/json.h"
#include "base/websocket.h"
#include "relay/answer.h"
#include "relay/routes.h"
#include "relay/state.h"
#include "tunnel/html.h"
#include "tunnel/policy.h"
#include "tunnel/rewrite.h"
#include "tunnel/routes.h"

namespace tunnel {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::Request;
using base::ResponseWriter;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMethodText = "不支持该方法";
constexpr std::string_view kBadTicketText = "预览链接无效";
constexpr std::string_view kExpiredText = "预览链接已过期，请回到 Kelvane 重新打开";
constexpr std::string_view kLoggedOutText = "登录已退出，预览已关闭";
constexpr std::string_view kClosedText = "预览已关闭";
constexpr std::string_view kBusyText = "并发请求过多，请稍后刷新";
constexpr std::string_view kNoAgentText = "Mac 预览通道未连接，请确认 Mac 在线";
constexpr std::string_view kBrokenText = "Mac 预览通道中断";
constexpr std::string_view kNoAnswerText = "Mac 上的服务没有及时响应";
constexpr std::string_view kNoSocketText = "Mac 上的 WebSocket 没有及时响应";
constexpr std::string_view kPreflightMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr std::string_view kPreflightMaxAge = "600";
constexpr size_t kTicketChars = 32;
constexpr size_t kSocketMessageMaxBytes = size_t{4} << 20;
constexpr auto kBodyFinishWait = std::chrono::seconds(2);
constexpr auto kPumpWriteWait = std::chrono::seconds(10);
constexpr auto kBrowserHandshakeWait = std::chrono::seconds(5);
constexpr auto kGoneTick = std::chrono::milliseconds(250);
constexpr std::string_view kStorageFullText = "本地存储超过 2 MiB，没有保存";
// An answer the browser may keep but must check with the relay (so with its ticket) each use.
constexpr std::string_view kRevalidate = "private, no-cache";
// What tells a rewritten body's validator from the app's: the rewriting's generation (changed
// whenever the rewriters' output for the same input changes) and whether the app's was weak.
constexpr std::string_view kTagMark = "~kv1";
constexpr size_t kCompressMinBytes = 1024;  // smaller rewritten bodies go as they are

bool ticketChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Ends when q is closed (or the waiting coroutine is cancelled).
asio::awaitable<void> closedOf(base::BoundedQueue<char>& q) { (void)co_await q.pop(); }

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The request's own end: its login revoked, or its ticket removed. The browser leaving
// cancels the handler itself.
struct requestEnd {
  std::shared_ptr<base::BoundedQueue<char>> ended = std::make_shared<base::BoundedQueue<char>>(1);
  relay::SignalPtr tie, ticket;
  uint64_t tieId = 0, ticketId = 0;
  std::function<void()> release;
  ~requestEnd() {
    if (tie) tie->remove(tieId);
    if (ticket) ticket->remove(ticketId);
    if (release) release();
  }
};

struct slotGuard {
  tunnelStore& s;
  TicketPtr t;
  ~slotGuard() { s.release(t); }
};

// Makes a browser body read fail at once, from any thread: the deadline is set on the
// handler's own executor while the handler still runs.
struct bodyAbort {
  std::mutex mu;
  base::BodyReader* body = nullptr;
  asio::any_io_executor ex;
};
using BodyAbortPtr = std::shared_ptr<bodyAbort>;

void abortBody(const BodyAbortPtr& a) {
  asio::post(a->ex, [a] {
    std::lock_guard lk(a->mu);
    if (a->body) a->body->setDeadline(Steady::now());
  });
}

struct bodyAbortOff {
  BodyAbortPtr a;
  ~bodyAbortOff() {
    std::lock_guard lk(a->mu);
    a->body = nullptr;
  }
};

struct pendingDone {
  tunnelStore& s;
  PendingPtr p;
  std::function<void()> finish;
  ~pendingDone() {
    s.finishPending(p);
    if (finish) finish();
  }
};

struct finishedOnExit {
  std::shared_ptr<tunnelResponse> res;
  ~finishedOnExit() { res->finished.close(); }
};

void preflightHeaders(const Request& req, base::Headers& h, bool onlyMissing) {
  if (!onlyMissing || !h.has("Access-Control-Allow-Methods")) h.set("Access-Control-Allow-Methods", kPreflightMethods);
  if (onlyMissing && h.has("Access-Control-Allow-Headers")) return;
  std::string_view asked = req.header("Access-Control-Request-Headers");
  bool ok = !asked.empty() && asked.size() <= kHeaderValueMaxBytes &&
            asked.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
  h.set("Access-Control-Allow-Headers", ok ? asked : std::string_view("*"));
}

// The path below the ticket ("/" at least), and the rest: that path without its "/" and query.
void agentPath(const Request& req, std::string& path, std::string& rest) {
  const std::string& p = req.path();
  size_t after = p.find('/', 3);  // past "/t/<ticket>"
  path = after == std::string::npos ? std::string("/") : p.substr(after);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  rest = path.substr(1);
  if (!req.rawQuery().empty()) path += "?" + req.rawQuery();
}

size_t slashes(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '/';
  return n;
}

std::string lowerTrim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> rewriteFor(Content kind, std::string_view body, std::string_view rest, std::string_view page) {
  switch (kind) {
    case Content::html: return tunnelRewriteHTML(body, rest, page);
    case Content::js: return tunnelRewriteJS(body, rest);
    case Content::css: return tunnelRewriteCSS(body, rest);
    case Content::none: break;
  }
  return std::nullopt;
}

// The validator of a rewritten body: W/"<the app's tag>~kv1s" (or w for a weak one); none
// for a value that is no entity tag.
std::string rewrittenTag(std::string_view tag) {
  while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
  const bool weak = tag.starts_with("W/");
  if (weak) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return {};
  return "W/\"" + std::string(tag.substr(1, tag.size() - 2)) + std::string(kTagMark) + (weak ? "w" : "s") + "\"";
}

// An If-None-Match with the validators of rewritten bodies turned back into the app's; `any`
// is set when one was.
std::string appTags(std::string_view list, bool& any) {
  std::string out;
  size_t i = 0;
  while (i < list.size()) {
    size_t start = i;
    bool quoted = false;
    while (i < list.size() && (quoted || list[i] != ',')) quoted ^= list[i++] == '"';
    std::string_view tag = list.substr(start, i - start);
    ++i;
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    if (tag.empty()) continue;
    std::string app(tag);
    for (char kind : {'s', 'w'}) {
      std::string end = std::string(kTagMark) + kind + "\"";
      if (tag.starts_with("W/\"") && tag.ends_with(end)) {
        app = std::string(kind == 'w' ? "W/\"" : "\"") + std::string(tag.substr(3, tag.size() - 3 - end.size())) + "\"";
        any = true;
      }
    }
    if (!out.empty()) out += ", ";
    out += app;
  }
  return out;
}

bool saysNoStore(const HeaderTable& h) {
  auto it = h.find("Cache-Control");
  if (it == h.end()) return false;
  for (const auto& v : it->second)
    if (lowerTrim(v).find("no-store") != std::string::npos) return true;
  return false;
}

// A body that gains from gzip: text (but an event stream, whose events must come as they
// are sent), JSON, XML, SVG, WebAssembly, JavaScript and CSS.
bool compressible(std::string_view contentType) {
  std::string t = lowerTrim(contentType.substr(0, contentType.find(';')));
  if (t == "text/event-stream") return false;
  if (t.starts_with("text/")) return true;
  for (std::string_view k : {"application/json", "application/xml", "image/svg+xml", "application/wasm",
                             "application/javascript", "application/manifest+json", "application/ld+json"})
    if (t == k) return true;
  return t.ends_with("+json") || t.ends_with("+xml");
}

// Copies src to w compressed, each piece flushed through as it comes (like flushCopy).
asio::awaitable<Copied> gzipCopy(ResponseWriter& w, piecesBody& src, std::function<void()> progress) {
  Copied out;
  auto gz = base::GzipPool::of(base::kGzipFastest).take();
  struct giveBack {
    std::unique_ptr<base::GzipWriter>& g;
    ~giveBack() { base::GzipPool::of(base::kGzipFastest).give(std::move(g)); }
  } back{gz};
  auto last = Steady::now();
  std::string z;
  for (;;) {
    auto piece = co_await src.take(kCopyBatchBytes);
    z.clear();
    if (!piece) {
      out.status = std::unexpected(piece.error());
      co_return out;
    }
    if (piece->empty()) {
      gz->finish(z);
      auto f = co_await w.flushWith(z);
      if (!f) out.status = f;
      co_return out;
    }
    out.bytes += piece->size();
    gz->write(*piece, z);
    // The pieces already queued behind it go into the same flush.
    for (size_t batched = piece->size(); batched < kCopyBatchBytes;) {
      auto more = src.takeQueued(kCopyBatchBytes - batched);
      if (!more) break;
      batched += more->size();
      out.bytes += more->size();
      gz->write(*more, z);
    }
    gz->flush(z);
    auto f = co_await w.flushWith(z);
    if (!f) {
      out.status = f;
      co_return out;
    }
    if (progress && Steady::now() - last > kProgressEvery) {
      progress();
      last = Steady::now();
    }
  }
}

void addVary(base::Headers& h, std::string_view name) {
  std::string v(h.get("Vary"));
  if (lowerTrim(v).find(lowerTrim(name)) != std::string::npos) return;
  h.set("Vary", v.empty() ? std::string(name) : v + ", " + std::string(name));
}

// Up to n bytes of src (fewer at its end); false on a read error.
asio::awaitable<bool> readUpTo(piecesBody& src, size_t n, std::string& out) {
  while (out.size() < n) {
    auto piece = co_await src.take(n - out.size());
    if (!piece) co_return false;
    if (piece->empty()) co_return true;
    if (out.empty()) {
      out = std::move(*piece);
    } else {
      out += *piece;
    }
  }
  co_return true;
}

// An "abort" for the request, in a task of its own (its arguments held by its frame).
asio::awaitable<void> sendAbortTo(AgentPtr agent, std::string id) {
  tunnelFrame f;
  f.type = "abort";
  f.id = std::move(id);
  (void)co_await agent->send(f);
}

// Runs onGone once the browser has left, until `over` is set. Runs on the request's own
// executor (one thread), so `over` is seen before the request goes.
asio::awaitable<void> watchGone(std::shared_ptr<bool> over, const Request* req, std::function<void()> onGone) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kGoneTick);
    (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (*over) co_return;
    if (req->done()) {
      onGone();
      co_return;
    }
  }
}

// The login that minted the ticket still holds: its session is the user's and the user owns
// the device. Under the relay's mutex; takes the tie to the session when `link` is given.
bool loginHolds(relay::Relay& r, const tunnelTicket& t, relay::LinkHandle* link = nullptr) {
  std::lock_guard lk(r.mu);
  auto it = r.db.Sessions.find(t.session);
  bool owns = false;
  for (const auto& [hash, d] : r.db.Devices) owns = owns || (d.User == t.user && d.Name == t.dev);
  if (it == r.db.Sessions.end() || it->second != t.user || !owns) return false;
  if (link) *link = r.link(t.session);
  return true;
}

bool validTicket(std::string_view ticket) {
  if (ticket.size() != kTicketChars) return false;
  for (unsigned char c : ticket)
    if (!ticketChar(c)) return false;
  return true;
}

class proxyRun {
 public:
  proxyRun(relay::Relay& r, std::shared_ptr<tunnelStore> s, ProxyWaits waits, Request& req, ResponseWriter& w)
      : r_(r), s_(std::move(s)), waits_(waits), req_(req), w_(w) {}

  asio::awaitable<void> run();

 private:
  bool ticketGone() const { return t_->ctx->fired(); }
  // The tunnel's error answer, as a page when the browser loads it as one.
  void fail(int status, std::string_view message) { tunnelError(w_, status, message, tunnelNavigation(req_)); }
  // The request's path in the app (no query), as its cookies' paths name it.
  std::string appPath() const { return "/" + rest_; }
  // What a page of the app starts with: the cookies its scripts see and its local storage.
  std::string pageState() const {
    base::json::Object o;
    o["c"] = t_->page->visibleCookies(appPath(), s_->now());
    base::json::Object l;
    for (auto& [k, v] : t_->page->storage()) l[k] = v;
    o["l"] = std::move(l);
    return base::json::encode(o);
  }
  asio::awaitable<void> sendAbort() {
    tunnelFrame f;
    f.type = "abort";
    f.id = p_->id;
    (void)co_await agent_->send(f);
  }
  asio::awaitable<void> bodyFinish();
  asio::awaitable<void> exchange(std::string path, bool ws, int64_t length);
  asio::awaitable<void> feedBody();
  asio::awaitable<void> respond(std::shared_ptr<tunnelResponse> res);
  asio::awaitable<void> bridge(asio::steady_timer& timer);
  void streamRest(const std::variant<Copied, std::monostate>& copied);

  relay::Relay& r_;
  std::shared_ptr<tunnelStore> s_;
  ProxyWaits waits_;
  Request& req_;
  ResponseWriter& w_;
  TicketPtr t_;
  AgentPtr agent_;
  PendingPtr p_;
  BodyAbortPtr abort_;
  std::shared_ptr<base::BoundedQueue<char>> ended_;
  std::shared_ptr<base::BoundedQueue<char>> feedStop_ = std::make_shared<base::BoundedQueue<char>>(1);
  std::string rest_, method_;
  bool hasBody_ = false;
  bool tagsBack_ = false;  // the browser's If-None-Match named a rewritten body's validator
};

asio::awaitable<void> proxyRun::bodyFinish() {
  if (!hasBody_) co_return;
  bool took = s_->sealBody(p_);
  if (!took || p_->bodyDone.closed()) co_return;
  w_.setKeepAlive(false);
  abortBody(abort_);
  co_await (closedOf(p_->bodyDone) || sleepFor(kBodyFinishWait));
}

asio::awaitable<void> proxyRun::run() {
  method_ = req_.method();
  if (method_ == "CONNECT" || method_ == "TRACE") {
    fail(405, kMethodText);
    co_return;
  }
  std::string ticket(req_.pathValue("ticket"));
  if (!validTicket(ticket)) {
    fail(404, kBadTicketText);
    co_return;
  }
  t_ = s_->lookup(ticket);
  if (!t_) {
    fail(404, kExpiredText);
    co_return;
  }
  requestEnd end;
  ended_ = end.ended;
  relay::LinkHandle link;
  if (loginHolds(r_, *t_, &link)) {
    end.tie = link.cancel;
    end.release = std::move(link.release);
  }
  if (!end.tie) {
    s_->drop(t_->id, "");
    fail(410, kLoggedOutText);
    co_return;
  }
  auto ended = ended_;
  end.tieId = end.tie->onFire([ended] { ended->close(); });
  end.ticket = t_->ctx;
  end.ticketId = t_->ctx->onFire([ended] { ended->close(); });

  bool slot = co_await s_->acquire(t_, waits_.slot, *ended_);
  if (!slot) {
    if (req_.done()) co_return;
    if (ticketGone()) {
      fail(410, kClosedText);
    } else if (!ended_->closed()) {
      fail(429, kBusyText);
    }
    co_return;
  }
  slotGuard held{*s_, t_};

  if (method_ == "OPTIONS" && req_.headers().has("Origin") && req_.headers().has("Access-Control-Request-Method")) {
    tunnelSecurity(w_.header());
    preflightHeaders(req_, w_.header(), false);
    w_.header().set("Access-Control-Max-Age", kPreflightMaxAge);
    w_.writeHeader(204);
    co_return;
  }
  agent_ = s_->agentFor(t_->user, t_->dev);
  if (!agent_) {
    fail(503, kNoAgentText);
    co_return;
  }
  std::string path;
  agentPath(req_, path, rest_);
  const bool ws = base::isWebSocketUpgrade(req_);

  p_ = newTunnelPending(t_->user, t_->dev);
  abort_ = std::make_shared<bodyAbort>();
  abort_->ex = co_await asio::this_coro::executor;
  abort_->body = &req_.body();
  bodyAbortOff abortOff{abort_};
  BodyAbortPtr abort = abort_;
  auto feedStop = feedStop_;
  auto stopBody = [abort, feedStop] {
    abortBody(abort);
    feedStop->close();
  };
  p_->abortRead = stopBody;
  const int64_t length = req_.contentLength();
  hasBody_ = !ws && length != 0;
  if (hasBody_) {
    p_->body = &req_.body();
    p_->pieces = std::make_shared<bodyPieces>();
  }
  // The request's end stops the browser's body from being read further.
  uint64_t watchTie = end.tie->onFire(stopBody);
  uint64_t watchTicket = t_->ctx->onFire(stopBody);
  struct unwatch {
    requestEnd& e;
    uint64_t a, b;
    ~unwatch() {
      e.tie->remove(a);
      e.ticket->remove(b);
    }
  } watching{end, watchTie, watchTicket};

  s_->addPending(p_);
  // On the way out: finishPending, then the body finish (its wait bounded, whatever cancelled us).
  pendingDone done{*s_, p_, [s = s_, p = p_] { (void)s->sealBody(p); }};

  if (!hasBody_) {
    co_await exchange(std::move(path), ws, length);
    co_return;
  }
  // The browser's body is read here, on its own connection, while the exchange runs.
  co_await (exchange(std::move(path), ws, length) && feedBody());
}

// The browser's body, however long: the ticket is touched while it comes.
asio::awaitable<void> proxyRun::feedBody() {
  auto progress = [s = s_, t = t_] { s->touch(t); };
  (void)co_await (feedPieces(req_.body(), *p_->pieces, progress) || closedOf(*feedStop_));
}

asio::awaitable<void> proxyRun::exchange(std::string path, bool ws, int64_t length) {
  struct stopFeed {
    base::BoundedQueue<char>& q;
    ~stopFeed() { q.close(); }
  } stopping{*feedStop_};
  tunnelFrame open;
  open.type = "open";
  open.id = p_->id;
  open.method = method_;
  open.path = path;
  open.header = tunnelRequestHeader(req_.headers(), ws);
  // A rewritten body's validator goes to the app as the app's own.
  if (auto it = open.header.find("If-None-Match"); it != open.header.end())
    for (auto& v : it->second) v = appTags(v, tagsBack_);
  // The app's own cookies go with its requests (the browser's never do).
  if (std::string jar = t_->page->cookieHeader(appPath(), s_->now()); !jar.empty()) open.header["Cookie"] = {jar};
  open.port = t_->port;
  open.host = t_->host;
  open.tls = t_->tls;
  open.body = hasBody_;
  open.length = hasBody_ ? length : 0;
  open.ws = ws;
  // The frame is handed to the connection's writer and the answer awaited at once: a frame
  // that cannot be written comes back as the agent's failure.
  tunnelFrame broken;
  broken.type = "fail";
  broken.id = p_->id;
  broken.status = 502;
  broken.error = std::string(kBrokenText);
  agent_->post(open, [p = p_, broken = std::move(broken)] { p->fail.tryPush(broken); });
  asio::steady_timer timer(co_await asio::this_coro::executor, waits_.answer);
  if (ws) {
    co_await bridge(timer);
    co_return;
  }
  // The wait for the answer counts from the last piece of the browser's body: the Mac's app
  // may answer only once it has it all, however long it takes to come.
  auto got = co_await (closedOf(*ended_) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       p_->fail.pop() || p_->res.pop());
  while (got.index() == 1 && hasBody_ && !req_.done()) {
    auto by = Steady::time_point(Steady::duration(p_->pieces->fedAt.load())) + waits_.answer;
    if (by <= Steady::now()) break;
    timer.expires_at(by);
    got = co_await (closedOf(*ended_) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    p_->fail.pop() || p_->res.pop());
  }
  if (req_.done()) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await sendAbort();
    co_await bodyFinish();
    co_return;
  }
  switch (got.index()) {
    case 0:
      co_await sendAbort();
      co_await bodyFinish();
      if (ticketGone()) fail(410, kClosedText);
      co_return;
    case 1:
      co_await sendAbort();
      co_await bodyFinish();
      fail(504, kNoAnswerText);
      co_return;
    case 2: {
      auto& f = std::get<2>(got);
      co_await bodyFinish();
      if (!f) co_return;
      int status = f->status >= 400 && f->status <= 599 ? static_cast<int>(f->status) : 502;
      fail(status, f->error);
      co_return;
    }
    default: {
      auto& res = std::get<3>(got);
      if (!res) co_return;
      co_await respond(*res);
      co_return;
    }
  }
}

asio::awaitable<void> proxyRun::respond(std::shared_ptr<tunnelResponse> res) {
  finishedOnExit finished{res};
  // The request ending while the answer streams tells the agent.
  auto agent = agent_;
  auto id = p_->id;
  auto ex = co_await asio::this_coro::executor;
  auto told = std::make_shared<std::atomic<bool>>(false);
  auto tell = [agent, id, ex, told] {
    if (told->exchange(true)) return;
    asio::co_spawn(ex, sendAbortTo(agent, id), asio::detached);
  };
  uint64_t a = ended_->closed() ? 0 : t_->ctx->onFire(tell);
  auto life = std::make_shared<bool>(false);  // set once the response steps are over
  struct unwatch {
    relay::SignalPtr sig;
    uint64_t id;
    std::function<void()> onGone;
    const Request& req;
    std::shared_ptr<bool> over;
    ~unwatch() {
      *over = true;
      if (id) sig->remove(id);
      if (req.done()) onGone();
    }
  } watching{t_->ctx, a, tell, req_, life};
  // A browser that leaves while the answer streams is told to the agent at once, whose cut
  // upload then ends the read the response waits on.
  asio::co_spawn(ex, watchGone(life, &req_, tell), asio::detached);

  co_await bodyFinish();
  piecesBody agentBody(res->body);
  base::Headers& h = w_.header();
  // The app's cookies stay on the relay, with the ticket; the page's scripts learn which
  // ones they see.
  bool setsCookies = false;
  if (auto it = res->header.find("Set-Cookie"); it != res->header.end()) {
    for (const auto& v : it->second) t_->page->setCookie(v, appPath(), s_->now());
    setsCookies = !it->second.empty();
  }
  tunnelResponseHeader(h, res->header, t_->port, rest_);
  if (setsCookies) h.set(kVisibleCookies, t_->page->visibleCookies(appPath(), s_->now()));
  if (method_ == "OPTIONS") preflightHeaders(req_, h, true);
  Content kind = tunnelClassifyContent(h.get("Content-Type"));
  std::string enc = lowerTrim(h.get("Content-Encoding"));
  bool candidate = kind != Content::none && (enc.empty() || enc == "identity" || enc == "gzip") &&
                   slashes(rest_) <= kRewriteMaxDepth && method_ != "HEAD" && res->status >= 200 &&
                   res->status != 204 && res->status != 304;
  auto progress = [s = s_, t = t_] { s->touch(t); };
  // The browser may keep what it is given, to ask again with its validators, unless it holds
  // the page's state (an HTML page, as rewritten) or the app said not to keep it.
  if (!saysNoStore(res->header) && !(candidate && kind == Content::html)) h.set("Cache-Control", kRevalidate);
  if (!candidate) {
    // A validator that the app confirmed for a rewritten body stays the rewritten body's.
    if (tagsBack_ && res->status == 304 && h.has("ETag")) h.set("ETag", rewrittenTag(h.get("ETag")));
    // Text the app sent as it is goes to the phone compressed (as another representation: its
    // validator weak).
    const int64_t declared = h.has("Content-Length") ? std::atoll(std::string(h.get("Content-Length")).c_str()) : -1;
    if (res->status == 200 && method_ != "HEAD" && (enc.empty() || enc == "identity") && !h.has("Content-Range") &&
        compressible(h.get("Content-Type")) && (declared < 0 || declared >= static_cast<int64_t>(kCompressMinBytes)) &&
        tunnelAcceptsGzip(req_.header("Accept-Encoding"))) {
      h.erase("Content-Length");
      h.erase("Content-Encoding");
      h.set("Content-Encoding", "gzip");
      addVary(h, "Accept-Encoding");
      if (std::string tag(h.get("ETag")); !tag.empty() && !tag.starts_with("W/")) h.set("ETag", "W/" + tag);
      w_.writeHeader(res->status);
      streamRest(co_await (gzipCopy(w_, agentBody, progress) || closedOf(*ended_)));
      co_return;
    }
    w_.writeHeader(res->status);
    streamRest(co_await (flushCopy(w_, agentBody, SIZE_MAX, progress) || closedOf(*ended_)));
    co_return;
  }
  std::string head;
  auto readHead = co_await (readUpTo(agentBody, kRewriteMaxBytes + 1, head) || closedOf(*ended_));
  if (readHead.index() != 0) {
    w_.cutOff();
    co_return;
  }
  bool read = std::get<0>(readHead);
  if (read && head.size() <= kRewriteMaxBytes) {
    std::optional<std::string> plain;
    if (enc == "gzip") {
      auto un = base::gunzip(head, kRewriteMaxBytes);
      if (un && un->size() <= kRewriteMaxBytes) plain = std::move(*un);
    } else {
      plain = std::move(head);
    }
    if (plain) {
      auto rewritten = rewriteFor(kind, *plain, rest_, kind == Content::html ? pageState() : std::string());
      std::string out = rewritten ? std::move(*rewritten) : std::move(*plain);
      if (enc == "gzip") h.erase("Content-Encoding");
      // A script or style sheet is checked again by the app's validator marked as the
      // rewriting's; a page carries its state and none.
      std::string tag = kind == Content::html ? std::string() : rewrittenTag(h.get("ETag"));
      h.erase("ETag");
      h.erase("Last-Modified");
      if (!tag.empty()) h.set("ETag", tag);
      if (out.size() >= kCompressMinBytes && tunnelAcceptsGzip(req_.header("Accept-Encoding"))) {
        out = base::gzip(out, base::kGzipFastest);
        h.set("Content-Encoding", "gzip");
        addVary(h, "Accept-Encoding");
      }
      h.set("Content-Length", std::to_string(out.size()));
      w_.writeHeader(res->status);
      w_.write(out);
      co_return;
    }
    // A gzip body that does not decompress within its limit goes out as it came.
    h.erase("Content-Length");
    w_.writeHeader(res->status);
    w_.write(head);
    co_return;
  }
  h.erase("Content-Length");
  w_.writeHeader(res->status);
  auto first = co_await w_.flushWith(head);
  if (!first) co_return;
  streamRest(co_await (flushCopy(w_, agentBody, SIZE_MAX, progress) || closedOf(*ended_)));
}

// An answer copied short of its end (broken off, past its limit, or its request ended) is cut
// off with the connection, so the browser never takes it for the whole answer.
void proxyRun::streamRest(const std::variant<Copied, std::monostate>& copied) {
  if (copied.index() != 0 || !std::get<0>(copied).status) w_.cutOff();
}

// One direction of a bridged websocket; signals `ended` when it stops.
asio::awaitable<void> pump(base::WebSocket* from, base::WebSocket* to, std::shared_ptr<tunnelStore> s, TicketPtr t,
                           std::shared_ptr<base::BoundedQueue<char>> ended) {
  from->setReadLimit(kSocketMessageMaxBytes);
  auto last = Steady::now();
  for (;;) {
    auto m = co_await from->read();
    if (!m) break;
    asio::steady_timer limit(co_await asio::this_coro::executor, kPumpWriteWait);
    auto wrote = co_await (to->write(std::move(m->data), m->binary) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (wrote.index() != 0 || !std::get<0>(wrote)) break;
    if (Steady::now() - last > kProgressEvery) {
      s->touch(t);
      last = Steady::now();
    }
  }
  ended->tryPush(1);
}

asio::awaitable<void> proxyRun::bridge(asio::steady_timer& timer) {
  auto got = co_await (closedOf(*ended_) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       p_->fail.pop() || p_->ws.pop());
  if (req_.done()) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await sendAbort();
    co_return;
  }
  std::shared_ptr<tunnelSocket> sock;
  switch (got.index()) {
    case 0:
      co_await sendAbort();
      if (ticketGone()) fail(410, kClosedText);
      co_return;
    case 1:
      co_await sendAbort();
      fail(504, kNoSocketText);
      co_return;
    case 2: {
      auto& f = std::get<2>(got);
      if (f) fail(502, f->error);
      co_return;
    }
    default: {
      auto& s = std::get<3>(got);
      if (!s) co_return;
      sock = *s;
    }
  }
  std::unique_ptr<base::WebSocket> agentWs = std::move(sock->conn);
  sock->taken.close();
  base::WebSocketOptions o;
  o.handshakeTimeout = kBrowserHandshakeWait;
  o.readLimit = kSocketMessageMaxBytes;
  o.idleTimeout = waits_.socketIdle;
  if (!sock->proto.empty()) o.subprotocols = {sock->proto};
  tunnelSecurity(w_.header());
  tunnelSecurity(o.headers);
  auto browser = co_await base::acceptWebSocket(req_, w_, o);
  if (!browser) {
    agentWs->cancel();
    co_return;
  }
  std::unique_ptr<base::WebSocket> page = std::move(*browser);
  // The page answering the pings is a page still open: its ticket stays in use (silent dev
  // servers' sockets included), until the ticket's own end.
  page->onControl([s = s_, t = t_](bool ping, std::string_view) {
    if (!ping) s->touch(t);
  });
  auto pumped = std::make_shared<base::BoundedQueue<char>>(2);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, pump(page.get(), agentWs.get(), s_, t_, pumped), asio::detached);
  asio::co_spawn(ex, pump(agentWs.get(), page.get(), s_, t_, pumped), asio::detached);
  auto first = co_await (closedOf(*ended_) || pumped->pop());
  page->cancel();
  agentWs->cancel();
  // Both pumps end on their cancelled sockets before the sockets go.
  co_await asio::this_coro::reset_cancellation_state();
  for (size_t left = first.index() == 1 ? 1 : 2; left > 0; --left) (void)co_await pumped->pop();
}

// What a page's scripts changed of the app's state: its local storage entries and the cookies
// they wrote. The ticket is the credential, as for the page itself.
asio::awaitable<void> hTunnelPage(relay::Relay& r, std::shared_ptr<tunnelStore> s, Request& req, ResponseWriter& w) {
  tunnelSecurity(w.header());
  std::string id(req.pathValue("ticket"));
  if (!validTicket(id)) {
    relay::fail(w, 404, kBadTicketText);
    co_return;
  }
  TicketPtr t = s->lookup(id);
  if (!t) {
    relay::fail(w, 404, kExpiredText);
    co_return;
  }
  if (!loginHolds(r, *t)) {
    s->drop(t->id, "");
    relay::fail(w, 410, kLoggedOutText);
    co_return;
  }
  auto v = co_await relay::body(req, w, &relay::anonymousBodies());
  if (!v) co_return;
  const base::json::Object* o = v->if_object();
  if (!o) {
    relay::fail(w, 400, relay::kBadBodyText);
    co_return;
  }
  auto path = base::json::getString(*o, "path", "/");
  auto set = base::json::getStringMap(*o, "set");
  auto removed = base::json::getStrings(*o, "del");
  auto cookies = base::json::getStrings(*o, "cookies");
  auto clear = base::json::getBool(*o, "clear");
  if (!path || !set || !removed || !cookies || !clear || !path->starts_with('/')) {
    relay::fail(w, 400, relay::kBadBodyText);
    co_return;
  }
  s->touch(t);
  for (const auto& c : *cookies) t->page->setCookie(c, *path, s->now(), true);
  tunnelPageState::storageChange change;
  change.set = std::move(*set);
  change.removed = std::move(*removed);
  change.clear = *clear;
  bool stored = t->page->changeStorage(change);
  base::json::Object out;
  out["cookie"] = t->page->visibleCookies(*path, s->now());
  if (!stored) {
    out["error"] = kStorageFullText;
    relay::reply(w, 413, out);
    co_return;
  }
  relay::reply(w, 200, out);
}

}  // namespace

asio::awaitable<void> hTunnelProxy(relay::Relay& r, std::shared_ptr<tunnelStore> s, ProxyWaits waits, Request& req,
                                   ResponseWriter& w) {
  proxyRun run(r, std::move(s), waits, req, w);
  co_await run.run();
}

void proxyRoutes(relay::Relay& r, base::Router& mux, std::shared_ptr<tunnelStore> store, ProxyWaits waits) {
  // The router's own redirects of unclean paths below /t/ are answers under /t/ too.
  mux.redirectHeaders("/t/", [](base::Headers& h) { tunnelSecurity(h); });
  mux.handle("/t/{ticket}", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    tunnelSecurity(w.header());
    w.header().set("Location", relay::tunnelBareLocation(req.pathValue("ticket"), req.rawQuery()));
    w.writeHeader(308);
    co_return;
  });
  mux.handle("/t/{ticket}/{rest...}", [&r, store, waits](Request& req, ResponseWriter& w) {
    return hTunnelProxy(r, store, waits, req, w);
  });
  mux.handle("POST /api/tunnel/page/{ticket}",
             [&r, store](Request& req, ResponseWriter& w) { return hTunnelPage(r, store, req, w); });
  // Whatever else lies below /t/ is no preview either, and never reaches another handler.
  auto invalid = [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    tunnelError(w, 404, kBadTicketText, tunnelNavigation(req));
    co_return;
  };
  mux.handle("/t/", invalid);
  mux.handle("/t", invalid);
}

}  // namespace tunnel
