/*
 * Registers the HTTP handlers through which a logged-in user opens, lists and closes preview
 * tickets, and through which a paired device attaches a control websocket and moves bodies,
 * responses and data websockets. Minting sends a probe frame to the device and waits on a pending
 * request; the read loop of the control connection pushes the answer into that request's queue
 * from its own handler. The other agent endpoints claim a pending request by id, user and device,
 * then hand over what they carry through its queues. A closed queue means "over" to whoever waits
 * on it, so guards finish, withdraw or close on every way out of a handler. The relay's database
 * is read under its mutex, which is released before the next co_await.
 */
#include "tunnel/routes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "base/websocket.h"
#include "relay/accounts.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/routes.h"
#include "relay/state.h"
#include "tunnel/proxy.h"

namespace tunnel {

namespace asio = boost::asio;
namespace json = base::json;
using namespace boost::asio::experimental::awaitable_operators;
using base::Request;
using base::ResponseWriter;

namespace {

using StorePtr = std::shared_ptr<tunnelStore>;

// The code gives a client a fixed word to branch on next to the readable text; errors answered
// through relay::fail carry none.
void failCode(ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  json::Object o;
  o["error"] = message;
  o["code"] = code;
  relay::reply(w, status, o);
}

// Ends when q is closed (or the waiting coroutine is cancelled).
asio::awaitable<void> closedOf(base::BoundedQueue<char>& q) { (void)co_await q.pop(); }

// Waits for q to be closed whatever cancels the caller meanwhile: someone else still uses
// what the caller lent them until then.
asio::awaitable<void> surelyClosed(base::BoundedQueue<char>& q) {
  // A pop can return because of a cancellation and not a close, so closed() is asked again after
  // each one.
  while (!q.closed()) {
    // Once cancelled, an Asio coroutine throws by default at its next co_await; without the reset
    // the following pop would end the wait early.
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await q.pop();
  }
}

// Finishes a pending request however its creator's handler ends.
struct pendingGuard {
  // A plain reference is enough: the handler's own StorePtr sits in the same coroutine frame and
  // is destroyed after this guard.
  tunnelStore& s;
  PendingPtr p;
  ~pendingGuard() { s.finishPending(p); }
};
// Keeps the store from holding an agent, or an offered socket or response, past the handler
// that made it (also when the handler's frame is destroyed at shutdown).
struct agentEntry {
  StorePtr s;
  AgentPtr a;
  // The store forgets the agent before the connection is closed, so a mint arriving in between
  // finds no agent instead of one that is already shut.
  ~agentEntry() {
    s->removeAgent(a);
    a->close();
  }
};
// The handler and the proxy compete for the one queued item and the pop decides: whoever gets it
// out of the queue owns it from then on.
template <class T>
struct offerEntry {
  base::BoundedQueue<std::shared_ptr<T>>& q;
  // Takes the offer back when nobody took it; true then.
  bool withdraw() {
    auto back = q.tryPop();
    if (back) drop(**back);
    return back.has_value();
  }
  ~offerEntry() { withdraw(); }
  // A socket nobody took would leave the agent's end open, so it is cancelled; a response has no
  // connection of its own and needs nothing.
  static void drop(tunnelSocket& sock) { sock.conn->cancel(); }
  static void drop(tunnelResponse&) {}
};
struct closeOnExit {
  base::BoundedQueue<char>& q;
  ~closeOnExit() { q.close(); }
};

// The default origin rule of the agent's websockets: an Origin, when sent, names this host.
bool originAllowed(const Request& req) {
  if (!req.headers().has("Origin")) return true;
  std::string_view o = req.header("Origin");
  size_t sep = o.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = o.substr(sep + 3);
  host = host.substr(0, host.find('/'));
  return !host.empty() && base::equalFold(host, req.header("Host"));
}

// Devices is keyed by hash, so finding one by name takes a walk over the map. The caller holds
// r.mu.
bool ownsDevice(const relay::DB& db, const std::string& user, const std::string& dev) {
  for (const auto& [hash, d] : db.Devices)
    if (d.User == user && d.Name == dev) return true;
  return false;
}

// The caller holds r.mu. The hash has to map to this very user, not merely exist.
bool sessionOf(relay::Relay& r, const std::string& hash, const std::string& user) {
  auto it = r.db.Sessions.find(hash);
  return it != r.db.Sessions.end() && it->second == user;
}

struct mintBody {
  std::string device, path, host, scheme;
  int64_t port = 0;
};

bool decodeMint(const json::Value& v, mintBody& b) {
  // A null body keeps the defaults of mintBody, so it is refused later, by tunnelTarget, because
  // port 0 is out of range.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  const json::Object& o = v.get_object();
  auto device = json::getString(o, "Device");
  auto path = json::getString(o, "Path");
  auto host = json::getString(o, "Host");
  auto scheme = json::getString(o, "Scheme");
  auto port = json::getInt(o, "Port");
  // A value of the wrong type, such as the port "5173" as a string, refuses the whole body; an
  // absent key does not. b stays untouched until every field has been read.
  if (!device || !path || !host || !scheme || !port) return false;
  b = {*device, *path, *host, *scheme, *port};
  return true;
}

void answerMinted(tunnelStore& s, const TicketPtr& t, const std::string& entry, const Request& req,
                  ResponseWriter& w) {
  json::Object o;
  // entry has no leading slash, hence the one added here: id "ab" with entry "app?x=1" gives
  // "t/ab/app?x=1", and an empty entry gives "t/ab/".
  std::string path = "t/" + t->id + "/" + entry;
  o["ticket"] = t->id;
  o["path"] = path;
  o["url"] = tunnelPublicBase(req) + "/" + path;
  o["expiresAt"] = utcSeconds(s.expiry(*t));
  o["idleSeconds"] = kIdleSeconds;
  relay::reply(w, 200, o);
}

// The checks run from cheap to costly: body, ownership, rate, connected agent, and last the round
// trip to the device. A ticket is made only once the device has confirmed the port.
asio::awaitable<void> hTunnelMint(relay::Relay& r, StorePtr s, Waits waits, Request& req, ResponseWriter& w,
                                  const std::string& user) {
  auto v = co_await relay::body(req, w);
  if (!v) co_return;
  mintBody b;
  if (!decodeMint(*v, b)) {
    relay::fail(w, 400, relay::kBadBodyText);
    co_return;
  }
  auto host = tunnelTarget(b.host, b.port);
  if (!host) {
    relay::fail(w, 400, host.error().text());
    co_return;
  }
  auto entry = tunnelEntry(b.path);
  if (!entry) {
    relay::fail(w, 400, entry.error().text());
    co_return;
  }
  if (!b.scheme.empty() && b.scheme != "http" && b.scheme != "https") {
    relay::fail(w, 400, kSchemeText);
    co_return;
  }
  const bool tls = b.scheme == "https";
  // The cast loses nothing, as tunnelTarget has already limited the port to 1024 to 65535.
  const int port = static_cast<int>(b.port);
  // Sessions are looked up by this hash, and the ticket is minted with it, which ties the ticket
  // to the login that opened it.
  const std::string session = relay::hashToken(relay::bearer(req));
  bool owns;
  {
    std::lock_guard lk(r.mu);
    owns = sessionOf(r, session, user) && ownsDevice(r.db, user, b.device);
  }
  if (!owns) {
    relay::fail(w, 404, kNoDeviceText);
    co_return;
  }
  // Placed after the ownership check, so a wrong device name uses up none of the allowance, and
  // before the agent lookup, so tries against an offline device do count.
  if (!s->allowMint(user)) {
    failCode(w, 429, kRateText, "rate_limited");
    co_return;
  }
  AgentPtr agent = s->agentFor(user, b.device);
  if (!agent) {
    failCode(w, 503, kOfflineText, "offline");
    co_return;
  }
  PendingPtr p = newTunnelPending(user, b.device);
  // Registered before the frame is sent: the answer may be read on another thread at once, and
  // readFrames drops a frame whose id it can't claim.
  s->addPending(p);
  pendingGuard guard{*s, p};
  tunnelFrame probe;
  probe.type = "probe";
  probe.id = p->id;
  probe.port = port;
  probe.tls = tls;
  auto sent = co_await agent->send(probe);
  if (!sent) {
    failCode(w, 503, kSendFailedText, "offline");
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, waits.probe);
  // Index 0 is the probe's answer, index 1 the timer. as_tuple turns a cancelled timer into an
  // ordinary result, so index 1 can also mean that the request was cancelled; that is why
  // req.done() is asked before a timeout is answered.
  auto got = co_await (p->probe.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (req.done()) co_return;
  if (got.index() == 1) {
    failCode(w, 504, kTimeoutText, "timeout");
    co_return;
  }
  auto& answer = std::get<0>(got);
  if (!answer) co_return;  // the user's request ended
  if (answer->ok) {
    bool still;
    {
      // The device may have taken seconds to answer, and a logout in that time has to stop the
      // mint, so the session is looked up again.
      std::lock_guard lk(r.mu);
      still = sessionOf(r, session, user);
    }
    if (!still) {
      relay::fail(w, 401, relay::kNotLoggedInText);
      co_return;
    }
    answerMinted(*s, s->mint(user, b.device, session, *host, port, tls), *entry, req, w);
    co_return;
  }
  // Only a 403 passes on the device's own text. Another negative answer, such as status 0 with
  // "connection refused", becomes a 502 naming host and port.
  if (answer->status == 403) {
    failCode(w, 403, answer->error.empty() ? std::string(kForbiddenText) : answer->error, "forbidden");
    co_return;
  }
  failCode(w, 502, base::format(kRefusedText, *host, port), "refused");
}

asio::awaitable<void> hTunnelList(StorePtr s, ResponseWriter& w, const std::string& user) {
  json::Object o;
  o["tickets"] = s->list(user);
  relay::reply(w, 200, o);
  // Nothing is awaited here; this statement alone makes the function a coroutine, as its return
  // type requires.
  co_return;
}

asio::awaitable<void> hTunnelDrop(StorePtr s, Request& req, ResponseWriter& w, const std::string& user) {
  // A ticket of another user gets the same 404 as one that does not exist, so the answer does not
  // reveal which it was.
  if (!s->drop(std::string(req.pathValue("ticket")), user)) {
    relay::fail(w, 404, kNoTicketText);
    co_return;
  }
  json::Object o;
  o["ok"] = true;
  relay::reply(w, 200, o);
}

std::string requestId(const Request& req) { return req.query("id").value_or(""); }

using Steady = std::chrono::steady_clock;
using SeenAt = std::shared_ptr<std::atomic<int64_t>>;  // steady nanoseconds of the last frame or pong

void markSeen(const SeenAt& seen) { seen->store(Steady::now().time_since_epoch().count()); }

// Reads the agent's frames into the queues of their requests until reading fails.
asio::awaitable<void> readFrames(StorePtr s, AgentPtr a, SeenAt seen) {
  for (;;) {
    auto m = co_await a->ws()->read();
    if (!m) co_return;
    markSeen(seen);
    auto f = decodeFrame(m->data);
    // A frame that can't be decoded ends the loop and with it the whole control connection.
    if (!f) co_return;
    // User and device come from the authenticated connection, not from the frame, so a device
    // naming another's request id claims nothing. An unknown id, such as a late answer's, is
    // skipped and reading goes on.
    PendingPtr p = s->claim(f->id, a->dev.User, a->dev.Name, Claim::ctl);
    if (!p) continue;
    if (f->type == "fail") {
      // tryPush does not wait, so a request that is slow to look at its queue can't hold up frames
      // meant for others.
      p->fail.tryPush(std::move(*f));
    } else if (f->type == "probe") {
      p->probe.tryPush(std::move(*f));
    }
  }
}

// Pings every 25 s and drops the connection after 75 s without a frame or pong, or once the
// request is cancelled (its token revoked). Ends when the reader does.
asio::awaitable<void> keepAlive(AgentPtr a, SeenAt seen, const Request& req) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto nextPing = Steady::now() + kPingEvery;
  for (;;) {
    // The short tick makes a revoked token or a closed agent show within about a second, while
    // pings follow their own deadline in nextPing.
    tick.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto now = Steady::now();
    auto last = Steady::time_point(Steady::duration(seen->load()));
    if (req.done() || a->closed() || now - last > kControlSilence) break;
    if (now >= nextPing) {
      auto pinged = co_await a->ping(kPingWait);
      if (!pinged) break;
      // Counted from the end of the ping, so a slow one is not followed at once by the next.
      nextPing = Steady::now() + kPingEvery;
    }
  }
  a->close();
}

base::WebSocketOptions agentSocketOptions(size_t readLimit) {
  base::WebSocketOptions o;
  o.handshakeTimeout = kHandshakeWait;
  o.readLimit = readLimit;
  return o;
}

asio::awaitable<void> hTunnelAgent(StorePtr s, Request& req, ResponseWriter& w, const relay::Device& dev) {
  if (!originAllowed(req)) {
    base::httpError(w, "Forbidden", 403);
    co_return;
  }
  auto ws = co_await base::acceptWebSocket(req, w, agentSocketOptions(kControlFrameMaxBytes));
  if (!ws) co_return;
  auto a = std::make_shared<tunnelAgent>(dev, std::move(*ws));
  auto seen = std::make_shared<std::atomic<int64_t>>(0);
  // Silence is measured from the moment of connecting. Left at 0, the value could look like more
  // than 75 s of silence at the first tick.
  markSeen(seen);
  // The callback owns its share of seen and so does not depend on this handler's frame. Only pongs
  // are marked here; data frames are marked in readFrames.
  a->ws()->onControl([seen](bool ping, std::string_view) {
    if (!ping) markSeen(seen);
  });
  s->setAgent(a);
  agentEntry entry{s, a};
  // Whichever of the three loops ends first cancels the other two; agentEntry then takes the agent
  // out of the store and closes it.
  co_await (readFrames(s, a, seen) || keepAlive(a, seen, req) || a->writeLoop());
}

asio::awaitable<void> hTunnelBody(StorePtr s, Request& req, ResponseWriter& w, const relay::Device& dev) {
  PendingPtr p = s->claim(requestId(req), dev.User, dev.Name, Claim::body);
  base::BodyReader* src = p ? s->bodyOf(p) : nullptr;
  if (!src) {
    // The claim succeeded but there is nothing to download: whoever waits for the end of the
    // download is let go here, since closeOnExit has not been set up yet.
    if (p) p->bodyDone.close();
    relay::fail(w, 404, kNoRequestText);
    co_return;
  }
  closeOnExit finished{p->bodyDone};
  w.header().set("Content-Type", "application/octet-stream");
  // The status goes out before the first piece is read, so a later failure can be shown only by
  // cutting the connection off.
  w.writeHeader(200);
  piecesBody browser(p->pieces);
  auto got = co_await (flushCopy(w, browser) || closedOf(p->done));
  if (got.index() == 1 || req.done()) {
    // The browser's request is over, or the agent's: stop reading the browser's body.
    if (p->abortRead) p->abortRead();
    w.setKeepAlive(false);
  }
  // A body that did not come whole reaches the agent cut off, never as a complete one.
  if (got.index() == 1 || !std::get<0>(got).status) w.cutOff();
}

// X-Tunnel-Status: a decimal integer from 200 to 599.
bool parseStatus(std::string_view s, int& out) {
  // std::from_chars takes no leading plus sign, so "+200" is accepted by removing it first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 200 && out <= 599;
}

// X-Tunnel-Header: standard base64 of a JSON object of name to list of strings.
base::Result<HeaderTable> parseUploadedHeader(std::string_view text) {
  HeaderTable h;
  if (text.empty()) return h;
  // Bounds the text before decoding it: base64 spends 4 characters on 3 bytes, so 262144 bytes
  // need at most 262146 / 3 * 4 = 349528 characters. That rounds up by two bytes, hence the exact
  // test after decoding.
  if (text.size() > (kUploadedHeaderMaxBytes + 2) / 3 * 4) return base::fail("too large");
  auto raw = base::base64Decode(text);
  if (!raw || raw->size() > kUploadedHeaderMaxBytes) return base::fail("invalid");
  auto v = json::parse(*raw);
  if (!v || !v->is_object()) return base::fail("invalid");
  for (const auto& kv : v->get_object()) {
    // The entry is created before the null test, so a name with null becomes a header with an
    // empty list.
    auto& dst = h[std::string(kv.key())];
    if (kv.value().is_null()) continue;
    if (!kv.value().is_array()) return base::fail("invalid");
    for (const auto& e : kv.value().get_array()) {
      if (!e.is_string()) return base::fail("invalid");
      dst.emplace_back(e.get_string());
    }
  }
  // Framing is judged on the canonical names, so a conflict between length and chunking is found
  // however the agent spelled them.
  auto c = canonicalizeTunnelHeader(h);
  if (!c || hasConflictingTunnelFraming(*c)) return base::fail("invalid");
  return c;
}

asio::awaitable<void> hTunnelRes(StorePtr s, Request& req, ResponseWriter& w, const relay::Device& dev) {
  // The claim is spent even if the status or header turns out bad below; a second upload for the
  // same id then gets 404.
  PendingPtr p = s->claim(requestId(req), dev.User, dev.Name, Claim::res);
  if (!p) {
    relay::fail(w, 404, kNoRequestText);
    co_return;
  }
  int status = 0;
  if (!parseStatus(req.header("X-Tunnel-Status"), status)) {
    relay::fail(w, 400, kBadStatusText);
    co_return;
  }
  auto header = parseUploadedHeader(req.header("X-Tunnel-Header"));
  if (!header) {
    relay::fail(w, 400, kBadHeaderText);
    co_return;
  }
  auto res = std::make_shared<tunnelResponse>();
  res->status = status;
  res->header = std::move(*header);
  // What came with the head goes with the offer: a small answer sent whole is whole when the
  // proxy takes it, which then need not wait for this thread again.
  bool whole = false;
  if (auto first = req.body().readSomeNow(bodyPieces::kPieceBytes)) {
    (void)res->body->room.tryPop();
    res->body->fed += first->size();
    res->body->fedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    res->body->items.tryPush(std::move(*first));
  }
  if (req.body().finished()) {
    whole = true;
    res->body->whole = true;
    res->body->items.close();
  }
  // From here the proxy may take res on another thread, so status, header and the first piece have
  // to be in place by now.
  p->res.tryPush(res);
  offerEntry<tunnelResponse> offer{p->res};
  if (whole) {
    co_await (closedOf(res->finished) || closedOf(p->done));
  } else {
    // The upload is read here, on its own connection, a few pieces ahead of the proxy.
    auto fed = co_await (feedPieces(req.body(), *res->body) || closedOf(res->finished) || closedOf(p->done));
    // Index 0 means that feeding ended first. The handler still waits for the proxy, which may be
    // reading the queued pieces.
    if (fed.index() == 0) co_await (closedOf(res->finished) || closedOf(p->done));
  }
  if (offer.withdraw()) {
    if (req.done()) co_return;
    relay::fail(w, 410, kBrowserGoneText);
    co_return;
  }
  // The offer was taken, so the proxy decides when it is over; returning earlier would pull the
  // request from under it.
  co_await surelyClosed(res->finished);
  if (req.done()) co_return;
  w.writeHeader(204);
}

// The agent's end of a bridged websocket, pinged while it is silent (the agent counts the
// pings as the bridge being in use).
asio::awaitable<void> hTunnelSocket(StorePtr s, std::chrono::milliseconds idle, Request& req, ResponseWriter& w,
                                    const relay::Device& dev) {
  PendingPtr p = s->claim(requestId(req), dev.User, dev.Name, Claim::ws);
  if (!p) {
    relay::fail(w, 404, kNoRequestText);
    co_return;
  }
  if (!originAllowed(req)) {
    base::httpError(w, "Forbidden", 403);
    co_return;
  }
  auto o = agentSocketOptions(base::kWebSocketReadLimitBytes);
  o.idleTimeout = idle;
  auto conn = co_await base::acceptWebSocket(req, w, o);
  if (!conn) co_return;
  auto sock = std::make_shared<tunnelSocket>();
  sock->conn = std::move(*conn);
  // Copied into the socket, which can outlive this request and its headers.
  sock->proto = std::string(req.header("X-Tunnel-Protocol"));
  p->ws.tryPush(sock);
  offerEntry<tunnelSocket> offer{p->ws};  // closes the connection when nobody took it
  co_await (closedOf(sock->taken) || closedOf(p->done));
}

}  // namespace

base::Result<std::string> tunnelTarget(std::string_view host, int64_t port) {
  while (!host.empty() && base::utf8::isSpace(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
  while (!host.empty() && base::utf8::isSpace(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string h(host);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (h.empty()) h = "localhost";
  if (h != "localhost" && h != "127.0.0.1" && h != "::1") return base::fail(std::string(kTargetText));
  if (port < 1024 || port > 65535) return base::fail(std::string(kPortText));
  return h;
}

base::Result<std::string> tunnelEntry(std::string_view path) {
  if (path.empty()) return std::string();
  auto bad = [] { return base::fail(std::string(kEntryText)); };
  if (path.size() > kEntryMaxBytes || path.find_first_of("\r\n\t\\ ") != std::string_view::npos ||
      !path.starts_with("/") || path.starts_with("//"))
    return bad();
  std::string_view frag;
  bool hasFrag = false;
  // The fragment is cut off before the query, as a "?" after "#" belongs to the fragment: "/a#b?c"
  // has the fragment "b?c" and no query.
  if (size_t h = path.find('#'); h != std::string_view::npos) {
    frag = path.substr(h + 1);
    hasFrag = true;
    path = path.substr(0, h);
  }
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad();
  std::string_view query;
  bool hasQuery = false;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    hasQuery = true;
    path = path.substr(0, q);
  }
  auto escaped = escapedPath(path);
  if (!escaped) return bad();
  std::string out = escaped->substr(1);
  // An empty query or fragment is dropped with its mark: "/app?#top" gives "app#top". The query is
  // kept as sent, while path and fragment are escaped.
  if (hasQuery && !query.empty()) out += "?" + std::string(query);
  if (hasFrag && !frag.empty()) out += "#" + escapedFragment(frag);
  return out;
}

std::string tunnelPublicBase(const Request& req) {
  std::string pub = base::env::get("KELVANE_PUBLIC_URL");
  if (!pub.empty()) {
    while (pub.ends_with("/")) pub.pop_back();
    return pub;
  }
  std::string scheme = req.tls() || req.header("X-Forwarded-Proto") == "https" ? "https" : "http";
  std::string prefix(req.header("X-Forwarded-Prefix"));
  while (prefix.ends_with("/")) prefix.pop_back();
  // "/relay/" has become "/relay" by now and is kept; "relay" without a leading slash is dropped
  // whole, as it would run into the host name.
  if (!prefix.starts_with("/")) prefix.clear();
  return scheme + "://" + std::string(req.header("Host")) + prefix;
}

asio::awaitable<Copied> flushCopy(ResponseWriter& w, piecesBody& src, size_t limit, std::function<void()> progress) {
  Copied out;
  auto last = Steady::now();
  std::vector<std::string> batch;
  for (;;) {
    auto piece = co_await src.take();
    if (!piece) {
      out.status = std::unexpected(piece.error());
      co_return out;
    }
    if (piece->empty()) co_return out;  // the body's end
    // With a limit of 10 and 6 bytes written, a piece of 5 ends the copy with tooLarge and bytes
    // still at 6.
    if (out.bytes + piece->size() > limit) {
      out.status = base::fail("too large", base::ErrorKind::tooLarge);
      co_return out;
    }
    // The pieces that have already arrived go out in the same write: none waits for another.
    size_t total = piece->size();
    // The piece that breaks the limit has already left the queue, so the pieces gathered before it
    // are written first and the error is reported after that write.
    bool over = false;
    batch.clear();
    batch.push_back(std::move(*piece));
    while (total < kCopyBatchBytes) {
      auto more = src.takeQueued();
      if (!more) break;
      if (out.bytes + total + more->size() > limit) {
        over = true;
        break;
      }
      total += more->size();
      batch.push_back(std::move(*more));
    }
    // All but the last are small when there are more than two: those are joined.
    std::string joined;
    // Both are views into batch or joined, which stay unchanged until the write below has ended.
    std::string_view first = batch.front(), second;
    if (batch.size() == 2) second = batch.back();
    if (batch.size() > 2) {
      joined.reserve(total - batch.back().size());
      for (size_t i = 0; i + 1 < batch.size(); ++i) joined += batch[i];
      first = joined;
      second = batch.back();
    }
    auto f = co_await w.flushWith(first, second);
    if (!f) {
      out.status = f;
      co_return out;
    }
    out.bytes += total;
    if (over) {
      out.status = base::fail("too large", base::ErrorKind::tooLarge);
      co_return out;
    }
    // Tested only after a write, so a copy that is waiting for its next piece reports no progress.
    if (progress && Steady::now() - last > kProgressEvery) {
      progress();
      last = Steady::now();
    }
  }
}

void tunnelRoutes(relay::Relay& r, base::Router& mux) {
  tunnelRoutes(r, mux, std::make_shared<tunnelStore>(r.clock()), Waits{});
}

void tunnelRoutes(relay::Relay& r, base::Router& mux, std::shared_ptr<tunnelStore> store, Waits waits) {
  {
    std::lock_guard lk(r.mu);
    // The relay gets the store before any tunnel route is registered, so no tunnel request can run
    // while r.tunnels is still unset.
    r.tunnels = store;
  }
  StorePtr s = store;
  // Each handler is a coroutine that outlives this call; it gets its own StorePtr, while r is
  // captured by reference and has to outlive the router.
  mux.handle("POST /api/tunnel/tickets", relay::user(r, [&r, s, waits](Request& req, ResponseWriter& w, const std::string& u) {
               return hTunnelMint(r, s, waits, req, w, u);
             }));
  mux.handle("GET /api/tunnel/tickets",
             relay::user(r, [s](Request&, ResponseWriter& w, const std::string& u) { return hTunnelList(s, w, u); }));
  mux.handle("DELETE /api/tunnel/tickets/{ticket}", relay::user(r, [s](Request& req, ResponseWriter& w, const std::string& u) {
               return hTunnelDrop(s, req, w, u);
             }));
  mux.handle("GET /api/agent/tunnel", relay::device(r, [s](Request& req, ResponseWriter& w, const relay::Device& d) {
               return hTunnelAgent(s, req, w, d);
             }));
  mux.handle("GET /api/agent/tunnel/body", relay::device(r, [s](Request& req, ResponseWriter& w, const relay::Device& d) {
               return hTunnelBody(s, req, w, d);
             }));
  mux.handle("POST /api/agent/tunnel/res", relay::device(r, [s](Request& req, ResponseWriter& w, const relay::Device& d) {
               return hTunnelRes(s, req, w, d);
             }));
  mux.handle("GET /api/agent/tunnel/ws", relay::device(r, [s, waits](Request& req, ResponseWriter& w, const relay::Device& d) {
               return hTunnelSocket(s, waits.proxy.socketIdle, req, w, d);
             }));
  proxyRoutes(r, mux, store, waits.proxy);
}

}  // namespace tunnel
