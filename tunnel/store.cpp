#include "tunnel/store.h"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <ctime>

#include "relay/state.h"

namespace tunnel {

namespace asio = boost::asio;
namespace json = base::json;
using namespace boost::asio::experimental::awaitable_operators;

std::string utcSeconds(base::SysTime t) {
  return base::rfc3339Nano(std::chrono::floor<std::chrono::seconds>(t), true);
}

// ---- frames

std::string encodeFrame(const tunnelFrame& f) {
  json::Object o;
  o["type"] = f.type;
  o["id"] = f.id;
  if (!f.method.empty()) o["method"] = f.method;
  if (!f.path.empty()) o["path"] = f.path;
  if (!f.header.empty()) {
    o["header"] = json::sortedObject(f.header, [](const std::vector<std::string>& vs) {
      json::Array a;
      for (const auto& v : vs) a.emplace_back(v);
      return json::Value(std::move(a));
    });
  }
  if (f.port != 0) o["port"] = f.port;
  if (!f.host.empty()) o["host"] = f.host;
  if (f.tls) o["tls"] = true;
  if (f.body) o["body"] = true;
  if (f.length != 0) o["length"] = f.length;
  if (f.ws) o["ws"] = true;
  if (f.ok) o["ok"] = true;
  if (f.status != 0) o["status"] = f.status;
  if (!f.error.empty()) o["error"] = f.error;
  return json::encode(o);
}

base::Result<tunnelFrame> decodeFrame(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return base::fail(v.error());
  if (v->is_null()) return tunnelFrame{};
  auto o = json::asObject(*v, "frame");
  if (!o) return base::fail(o.error());
  tunnelFrame f;
  auto str = [&](std::string_view key, std::string& out) -> bool {
    auto s = json::getString(**o, key);
    if (s) out = std::move(*s);
    return s.has_value();
  };
  auto num = [&](std::string_view key, int64_t& out) -> bool {
    auto n = json::getInt(**o, key);
    if (n) out = *n;
    return n.has_value();
  };
  auto flag = [&](std::string_view key, bool& out) -> bool {
    auto b = json::getBool(**o, key);
    if (b) out = *b;
    return b.has_value();
  };
  bool ok = str("type", f.type) && str("id", f.id) && str("method", f.method) && str("path", f.path) &&
            num("port", f.port) && str("host", f.host) && flag("tls", f.tls) && flag("body", f.body) &&
            num("length", f.length) && flag("ws", f.ws) && flag("ok", f.ok) && num("status", f.status) &&
            str("error", f.error);
  if (!ok) return base::fail("invalid frame");
  auto h = json::getObject(**o, "header");
  if (!h) return base::fail(h.error());
  if (*h) {
    for (const auto& kv : **h) {
      if (kv.value().is_null()) {
        f.header[std::string(kv.key())];
        continue;
      }
      if (!kv.value().is_array()) return base::fail("invalid frame");
      auto& dst = f.header[std::string(kv.key())];
      for (const auto& e : kv.value().get_array()) {
        if (!e.is_string()) return base::fail("invalid frame");
        dst.emplace_back(e.get_string());
      }
    }
  }
  return f;
}

// ---- tickets and agents

tunnelTicket::tunnelTicket() {
  for (int i = 0; i < kTicketSlots; ++i) slots.tryPush(1);
}

tunnelAgent::tunnelAgent(relay::Device d, std::unique_ptr<base::WebSocket> ws) : dev(std::move(d)), ws_(std::move(ws)) {}

void tunnelAgent::outgoing::finish(base::Result<void> r) {
  if (done.closed()) return;
  if (!r && failed) failed();
  result = std::move(r);
  done.close();
}

void tunnelAgent::close() {
  if (closed_.exchange(true)) return;
  if (ws_) ws_->cancel();
  kick_.close();
  std::vector<OutPtr> left;
  {
    std::lock_guard lk(qmu_);
    left.swap(queue_);
  }
  for (auto& o : left) o->finish(base::fail("websocket: closed", base::ErrorKind::closed));
}

bool tunnelAgent::enqueue(OutPtr o) {
  bool queued = false;
  {
    std::lock_guard lk(qmu_);
    // (Checked under the queue's mutex: close takes what is queued after setting closed_.)
    if (ws_ && !closed_.load()) {
      queue_.push_back(o);
      queued = true;
    }
  }
  if (!queued) {
    o->finish(base::fail("websocket: closed", base::ErrorKind::closed));
    return false;
  }
  kick_.tryPush(1);
  return true;
}

asio::awaitable<void> tunnelAgent::writeLoop() {
  std::vector<OutPtr> batch;
  struct closing {
    tunnelAgent& a;
    std::vector<OutPtr>& batch;
    // Also when the loop is cancelled: what it held and what is still queued fail.
    ~closing() {
      for (auto& o : batch) o->finish(base::fail("websocket: closed", base::ErrorKind::closed));
      a.close();
    }
  } closeOnExit{*this, batch};
  for (;;) {
    {
      std::lock_guard lk(qmu_);
      batch.swap(queue_);
    }
    if (batch.empty()) {
      if (!co_await kick_.pop()) co_return;
      continue;
    }
    for (auto& o : batch) {
      base::Result<void> r;
      if (o->isPing) {
        // A stuck ping drops the connection when its time is up.
        auto fired = std::make_shared<std::atomic<bool>>(false);
        asio::steady_timer limit(co_await asio::this_coro::executor, o->wait);
        limit.async_wait([fired, self = shared_from_this()](boost::system::error_code ec) {
          if (ec) return;
          fired->store(true);
          self->ws_->cancel();
        });
        r = co_await ws_->ping();
        limit.cancel();
        if (fired->load()) r = base::fail("websocket: write timeout", base::ErrorKind::timeout);
      } else {
        r = co_await ws_->write(std::move(o->text), false, kFrameWriteWait);
      }
      const bool ok = r.has_value();
      o->finish(std::move(r));
      if (!ok) co_return;
    }
    batch.clear();
  }
}

asio::awaitable<base::Result<void>> tunnelAgent::waitFor(OutPtr o) {
  if (!enqueue(o)) co_return o->result;
  if (o->isPing) {
    // (Its turn and its write, each within the wait.)
    asio::steady_timer limit(co_await asio::this_coro::executor, 2 * o->wait);
    auto got = co_await (o->done.pop() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() != 0) co_return base::fail("websocket: write timeout", base::ErrorKind::timeout);
  } else {
    (void)co_await o->done.pop();
  }
  // (A wait cancelled before the write ended reads no result.)
  if (!o->done.closed()) co_return base::fail("websocket: canceled", base::ErrorKind::closed);
  co_return o->result;
}

asio::awaitable<base::Result<void>> tunnelAgent::send(const tunnelFrame& f) {
  auto o = std::make_shared<outgoing>();
  o->text = encodeFrame(f);
  co_return co_await waitFor(std::move(o));
}

void tunnelAgent::post(const tunnelFrame& f, std::function<void()> failed) {
  auto o = std::make_shared<outgoing>();
  o->text = encodeFrame(f);
  o->failed = std::move(failed);
  (void)enqueue(o);
}

asio::awaitable<base::Result<void>> tunnelAgent::ping(std::chrono::milliseconds wait) {
  auto o = std::make_shared<outgoing>();
  o->isPing = true;
  o->wait = wait;
  co_return co_await waitFor(std::move(o));
}

PendingPtr newTunnelPending(const std::string& user, const std::string& dev) {
  auto p = std::make_shared<tunnelPending>();
  p->id = relay::newToken();
  p->dev = relay::Device{user, dev};
  return p;
}

// ---- the store

bool tunnelStore::allowMint(const std::string& user) {
  std::lock_guard lk(mu_);
  base::SysTime now = clock();
  auto& list = mints_[user];
  std::erase_if(list, [&](base::SysTime t) { return !(t > now - kMintWindow); });
  if (list.size() >= kMintsPerWindow) return false;
  list.push_back(now);
  if (mints_.size() > kMintUsersMax) {
    std::erase_if(mints_, [&](const auto& kv) { return kv.second.empty() || !(kv.second.back() > now - kMintWindow); });
  }
  return true;
}

void tunnelStore::removeLocked(std::map<std::string, TicketPtr>::iterator it) {
  it->second->cancel();
  tickets_.erase(it);
}

void tunnelStore::pruneLocked(base::SysTime now) {
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    const tunnelTicket& t = *it->second;
    auto next = std::next(it);
    if (now - t.used > kTicketIdle || now - t.created > kTicketMaxAge) removeLocked(it);
    it = next;
  }
}

TicketPtr tunnelStore::mint(const std::string& user, const std::string& dev, const std::string& session,
                            const std::string& host, int port, bool tls) {
  std::lock_guard lk(mu_);
  base::SysTime now = clock();
  pruneLocked(now);
  std::vector<std::map<std::string, TicketPtr>::iterator> others;
  for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
    tunnelTicket& t = *it->second;
    if (t.user != user) continue;
    if (t.dev == dev && t.port == port && t.host == host && t.tls == tls && t.session == session) {
      t.used = now;
      return it->second;
    }
    others.push_back(it);
  }
  while (others.size() >= kTicketsPerUser) {
    auto oldest = others.begin();
    for (auto o = others.begin(); o != others.end(); ++o)
      if ((*o)->second->used < (*oldest)->second->used) oldest = o;
    removeLocked(*oldest);
    others.erase(oldest);
  }
  auto t = std::make_shared<tunnelTicket>();
  t->id = relay::newToken();
  t->user = user;
  t->dev = dev;
  t->session = session;
  t->host = host;
  t->port = port;
  t->tls = tls;
  t->created = t->used = now;
  tickets_[t->id] = t;
  return t;
}

TicketPtr tunnelStore::lookup(const std::string& id) {
  std::lock_guard lk(mu_);
  pruneLocked(clock());
  auto it = tickets_.find(id);
  return it == tickets_.end() ? nullptr : it->second;
}

base::SysTime tunnelStore::expiry(const tunnelTicket& t) {
  std::lock_guard lk(mu_);
  return std::min(t.used + kTicketIdle, t.created + kTicketMaxAge);
}

asio::awaitable<bool> tunnelStore::acquire(TicketPtr t, std::chrono::milliseconds wait) {
  if (!t->slots.tryPop()) {  // a slot is usually free: no wait set up then
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, wait);
    auto slot = co_await (t->slots.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (slot.index() != 0 || !std::get<0>(slot)) co_return false;
  }
  {
    std::lock_guard lk(mu_);
    auto it = tickets_.find(t->id);
    if (it != tickets_.end() && it->second == t) {
      ++t->inflight;
      t->used = clock();
      co_return true;
    }
  }
  t->slots.tryPush(1);
  co_return false;
}

namespace {
asio::awaitable<void> untilClosed(base::BoundedQueue<char>& q) { (void)co_await q.pop(); }
}  // namespace

asio::awaitable<void> feedPieces(base::BodyReader& src, bodyPieces& to, std::function<void()> progress) {
  struct closeItems {
    bodyPieces& b;
    ~closeItems() { b.items.close(); }
  } closing{to};
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    auto place = co_await to.room.pop();
    if (!place) co_return;  // the taker stopped
    auto piece = co_await src.readSome(bodyPieces::kPieceBytes);
    if (!piece) {
      if (src.finished()) to.whole = true;
      co_return;
    }
    to.fed += piece->size();
    to.fedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    if (progress && std::chrono::steady_clock::now() - last > kProgressEvery) {
      progress();
      last = std::chrono::steady_clock::now();
    }
    if (!to.items.tryPush(std::move(*piece))) co_return;
  }
}

asio::awaitable<base::Result<bool>> piecesBody::next(std::optional<base::SteadyTime> deadline) {
  base::Result<std::string> got;
  if (deadline) {
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    auto within = co_await p_->items.popUntil(*timer_, *deadline);
    if (within && !*within) co_return base::fail("i/o timeout", base::ErrorKind::timeout);
    if (within) {
      got = std::move(**within);
    } else {
      got = std::unexpected(within.error());
    }
  } else {
    got = co_await p_->items.pop();
  }
  if (!got) {
    if (p_->whole && p_->items.closed()) co_return false;
    co_return base::fail(p_->items.closed() ? "the body broke off" : "canceled", base::ErrorKind::closed);
  }
  p_->room.tryPush(1);
  piece_ = std::move(*got);
  at_ = 0;
  co_return true;
}

std::string piecesBody::cut(size_t max) {
  std::string out;
  if (at_ == 0 && piece_.size() <= max) {
    out = std::move(piece_);
    piece_.clear();
  } else {
    size_t k = std::min(max, piece_.size() - at_);
    out.assign(piece_, at_, k);
    at_ += k;
  }
  if (at_ == piece_.size()) {
    piece_.clear();
    at_ = 0;
  }
  return out;
}

asio::awaitable<base::Result<std::string>> piecesBody::take(size_t max) {
  if (max == 0) max = 1;
  if (buffered() > 0) {
    std::string out;
    takeBuffered(out, max);
    co_return out;
  }
  while (at_ == piece_.size()) {
    auto got = co_await next(deadline());
    if (!got) co_return base::fail(got.error());
    if (!*got) co_return std::string();
  }
  co_return cut(max);
}

std::optional<std::string> piecesBody::takeQueued(size_t max) {
  if (max == 0) return std::nullopt;
  if (buffered() > 0) {
    std::string out;
    takeBuffered(out, max);
    return out;
  }
  while (at_ == piece_.size()) {
    auto got = p_->items.tryPop();
    if (!got) return std::nullopt;
    p_->room.tryPush(1);
    piece_ = std::move(*got);
    at_ = 0;
  }
  return cut(max);
}

asio::awaitable<base::Result<size_t>> piecesBody::fill(char* p, size_t n, std::optional<base::SteadyTime> deadline) {
  while (at_ == piece_.size()) {
    auto got = co_await next(deadline);
    if (!got) co_return base::fail(got.error());
    if (!*got) co_return size_t{0};
  }
  // This piece, and those already queued behind it while there is room.
  size_t k = 0;
  for (;;) {
    size_t c = std::min(n - k, piece_.size() - at_);
    std::memcpy(p + k, piece_.data() + at_, c);
    at_ += c;
    k += c;
    if (k == n) break;
    auto next = p_->items.tryPop();
    if (!next) break;
    p_->room.tryPush(1);
    piece_ = std::move(*next);
    at_ = 0;
  }
  co_return k;
}

asio::awaitable<bool> tunnelStore::acquire(TicketPtr t, std::chrono::milliseconds wait, base::BoundedQueue<char>& stop) {
  if (stop.closed()) co_return false;
  if (!t->slots.tryPop()) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, wait);
    auto slot = co_await (t->slots.pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) || untilClosed(stop));
    if (slot.index() != 0 || !std::get<0>(slot)) co_return false;
  }
  {
    std::lock_guard lk(mu_);
    auto it = tickets_.find(t->id);
    if (it != tickets_.end() && it->second == t) {
      ++t->inflight;
      t->used = clock();
      co_return true;
    }
  }
  t->slots.tryPush(1);
  co_return false;
}

void tunnelStore::release(const TicketPtr& t) {
  {
    std::lock_guard lk(mu_);
    --t->inflight;
    t->used = clock();
  }
  t->slots.tryPush(1);
}

void tunnelStore::touch(const TicketPtr& t) {
  std::lock_guard lk(mu_);
  auto it = tickets_.find(t->id);
  if (it != tickets_.end() && it->second == t) t->used = clock();
}

bool tunnelStore::drop(const std::string& id, const std::string& user) {
  std::lock_guard lk(mu_);
  auto it = tickets_.find(id);
  if (it == tickets_.end() || (!user.empty() && it->second->user != user)) return false;
  removeLocked(it);
  return true;
}

void tunnelStore::dropSession(const std::string& hash) {
  std::lock_guard lk(mu_);
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    auto next = std::next(it);
    if (it->second->session == hash) removeLocked(it);
    it = next;
  }
}

void tunnelStore::dropDevice(const std::string& user, const std::string& device) {
  std::lock_guard lk(mu_);
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    auto next = std::next(it);
    if (it->second->user == user && it->second->dev == device) removeLocked(it);
    it = next;
  }
  if (auto a = agents_.find({user, device}); a != agents_.end()) {
    AgentPtr agent = a->second;
    agents_.erase(a);
    agent->close();  // only shuts the connection
  }
}

json::Array tunnelStore::list(const std::string& user) {
  std::lock_guard lk(mu_);
  base::SysTime now = clock();
  pruneLocked(now);
  json::Array out;
  for (const auto& [id, t] : tickets_) {
    if (t->user != user) continue;
    json::Object o;
    o["ticket"] = t->id;
    o["device"] = t->dev;
    o["port"] = t->port;
    o["host"] = t->host;
    o["expiresAt"] = utcSeconds(std::min(t->used + kTicketIdle, t->created + kTicketMaxAge));
    o["idleSec"] = std::chrono::duration_cast<std::chrono::seconds>(now - t->used).count();
    o["inflight"] = t->inflight;
    out.emplace_back(std::move(o));
  }
  return out;
}

void tunnelStore::setAgent(const AgentPtr& a) {
  AgentPtr old;
  {
    std::lock_guard lk(mu_);
    auto& slot = agents_[{a->dev.User, a->dev.Name}];
    old = std::move(slot);
    slot = a;
  }
  if (old && old != a) old->close();
}

void tunnelStore::removeAgent(const AgentPtr& a) {
  std::lock_guard lk(mu_);
  auto it = agents_.find({a->dev.User, a->dev.Name});
  if (it != agents_.end() && it->second == a) agents_.erase(it);
}

AgentPtr tunnelStore::agentFor(const std::string& user, const std::string& dev) {
  std::lock_guard lk(mu_);
  auto it = agents_.find({user, dev});
  return it == agents_.end() ? nullptr : it->second;
}

void tunnelStore::addPending(const PendingPtr& p) {
  std::lock_guard lk(mu_);
  pending_[p->id] = p;
}

void tunnelStore::finishPending(const PendingPtr& p) {
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(p->id);
    if (it != pending_.end() && it->second == p) pending_.erase(it);
  }
  p->done.close();
}

PendingPtr tunnelStore::claim(const std::string& id, const std::string& user, const std::string& dev, Claim kind) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  PendingPtr p = it->second;
  if (p->dev.User != user || p->dev.Name != dev) return nullptr;
  switch (kind) {
    case Claim::body:
      if (p->bodyTook || !p->body) return nullptr;
      p->bodyTook = true;
      break;
    case Claim::res:
      if (p->resTook) return nullptr;
      p->resTook = true;
      break;
    case Claim::ws:
      if (p->wsTook) return nullptr;
      p->wsTook = true;
      break;
    case Claim::ctl: break;
  }
  return p;
}

base::BodyReader* tunnelStore::bodyOf(const PendingPtr& p) {
  std::lock_guard lk(mu_);
  return p->body;
}

bool tunnelStore::sealBody(const PendingPtr& p) {
  std::lock_guard lk(mu_);
  p->body = nullptr;
  return p->bodyTook;
}

size_t tunnelStore::pendingCount() {
  std::lock_guard lk(mu_);
  return pending_.size();
}

size_t tunnelStore::ticketCount() {
  std::lock_guard lk(mu_);
  return tickets_.size();
}

}  // namespace tunnel
