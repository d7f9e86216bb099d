#include "media/voice_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "base/bounded_queue.h"
#include "base/json.h"
#include "base/websocket.h"
#include "relay/auth.h"

namespace media {

namespace asio = boost::asio;
using base::Request;
using base::ResponseWriter;
using relay::Device;
using WsPtr = std::shared_ptr<base::WebSocket>;

// One parked agent socket: the phone's connection is handed over on claim; done is closed
// once the agent handler has finished.
struct voiceSlot {
  base::BoundedQueue<WsPtr> claim{1};
  base::BoundedQueue<char> done{1};
};
using SlotPtr = std::shared_ptr<voiceSlot>;

class voiceSlots {
 public:
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, SlotPtr> slots;
};

size_t parkedVoiceSlots(const voiceSlots& t) {
  auto& m = const_cast<voiceSlots&>(t);
  std::lock_guard lk(m.mu);
  return m.slots.size();
}

namespace {

using TablePtr = std::shared_ptr<voiceSlots>;

base::WebSocketOptions upgrader(const voiceWaits& w) {
  base::WebSocketOptions o;
  o.handshakeTimeout = w.handshake;
  o.readLimit = kVoiceRelayMessageMaxBytes;
  o.sameOrigin = true;
  return o;
}

// The one reader of the agent's socket from the moment it is parked: hands each message over on
// fromMac and waits until it was taken before reading the next; closes fromMac when the socket ends,
// so a parked socket that went away frees its slot.
asio::awaitable<void> readMac(WsPtr agent, std::shared_ptr<base::BoundedQueue<base::WsMessage>> fromMac,
                              std::shared_ptr<base::BoundedQueue<char>> taken) {
  agent->setReadLimit(kVoiceRelayMessageMaxBytes);
  for (;;) {
    auto m = co_await agent->read();
    if (!m || !fromMac->tryPush(std::move(*m))) break;
    auto t = co_await taken->pop();
    if (!t) break;
  }
  fromMac->close();
}

// Phone to Mac: whole messages with their type, each write bounded. Once the Mac's side is gone
// the phone's messages are still read (and dropped) until the phone's socket ends, so that it
// is never closed over unread data: that would reset the connection, and the phone could lose
// the last events written to it.
asio::awaitable<void> voiceCopy(WsPtr agent, WsPtr phone, std::shared_ptr<base::BoundedQueue<char>> ended,
                                std::shared_ptr<base::BoundedQueue<char>> phoneRead, std::chrono::milliseconds write) {
  phone->setReadLimit(kVoiceRelayMessageMaxBytes);
  bool macGone = false;
  for (;;) {
    auto m = co_await phone->read();
    if (!m) break;
    if (macGone) continue;
    auto r = co_await agent->write(std::move(m->data), m->binary, write);
    if (!r) {
      macGone = true;
      (void)ended->tryPush('x');
    }
  }
  agent->cancel();
  (void)ended->tryPush('x');
  phoneRead->close();
}

// Mac to phone, from what readMac hands over.
asio::awaitable<void> voiceCopyFromMac(WsPtr phone, WsPtr agent, std::shared_ptr<base::BoundedQueue<base::WsMessage>> fromMac,
                                       std::shared_ptr<base::BoundedQueue<char>> taken,
                                       std::shared_ptr<base::BoundedQueue<char>> ended, std::chrono::milliseconds write) {
  for (;;) {
    auto m = co_await fromMac->pop();
    if (!m) break;
    auto r = co_await phone->write(std::move(m->data), m->binary, write);
    if (!r) break;
    (void)taken->tryPush('x');
  }
  taken->close();
  agent->cancel();
  (void)ended->tryPush('x');
}

// Waits until q has an item or is closed (true), the deadline passes or the request ends (false).
// gone: a queue whose closing also ends the wait (null for none).
template <class T>
asio::awaitable<std::optional<T>> waitOn(base::BoundedQueue<T>& q, Request& req, base::SteadyTime until,
                                         std::chrono::milliseconds poll, bool& closed,
                                         const base::BoundedQueue<base::WsMessage>* gone = nullptr) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  closed = false;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (req.done() || now >= until || (gone && gone->closed())) co_return std::nullopt;
    auto slice = std::min<base::SteadyTime>(until, now + poll);
    auto got = co_await q.popUntil(timer, slice);
    if (!got) {
      closed = q.closed();
      if (closed || req.done()) co_return std::nullopt;
      co_return std::nullopt;  // cancelled
    }
    if (*got) co_return std::move(**got);
  }
}

asio::awaitable<void> hAgentVoice(TablePtr t, voiceWaits waits, Request& req, ResponseWriter& w, const Device& d) {
  auto up = co_await base::acceptWebSocket(req, w, upgrader(waits));
  if (!up) co_return;
  WsPtr agent(std::move(*up));
  auto slot = std::make_shared<voiceSlot>();
  auto key = std::make_pair(d.User, d.Name);
  {
    std::lock_guard lk(t->mu);
    if (t->slots.count(key)) {
      agent->cancel();
      co_return;
    }
    t->slots[key] = slot;
  }
  struct leave {
    TablePtr t;
    std::pair<std::string, std::string> key;
    SlotPtr slot;
    WsPtr agent;
    ~leave() {
      {
        std::lock_guard lk(t->mu);
        auto it = t->slots.find(key);
        if (it != t->slots.end() && it->second == slot) t->slots.erase(it);
      }
      slot->done.close();
      agent->cancel();
    }
  } out{t, key, slot, agent};

  auto ex = co_await asio::this_coro::executor;
  auto fromMac = std::make_shared<base::BoundedQueue<base::WsMessage>>(1);
  auto taken = std::make_shared<base::BoundedQueue<char>>(1);
  asio::co_spawn(ex, readMac(agent, fromMac, taken), asio::detached);
  bool closed = false;
  auto phone = co_await waitOn(slot->claim, req, std::chrono::steady_clock::now() + waits.park, waits.poll, closed,
                               fromMac.get());
  if (!phone) co_return;
  WsPtr p = std::move(*phone);
  auto ended = std::make_shared<base::BoundedQueue<char>>(3);
  auto phoneRead = std::make_shared<base::BoundedQueue<char>>(1);
  asio::co_spawn(ex, voiceCopy(agent, p, ended, phoneRead, waits.write), asio::detached);
  asio::co_spawn(ex, voiceCopyFromMac(p, agent, fromMac, taken, ended, waits.write), asio::detached);
  (void)co_await waitOn(*ended, req, std::chrono::steady_clock::now() + waits.pair, waits.poll, closed);
  // The pair is over: the Mac's side closes now, the phone's once it has been read to its end
  // (bounded).
  agent->cancel();
  taken->close();
  (void)co_await waitOn(*phoneRead, req, std::chrono::steady_clock::now() + waits.drain, waits.poll, closed);
  p->cancel();
}

asio::awaitable<void> hPhoneVoice(TablePtr t, voiceWaits waits, Request& req, ResponseWriter& w, const std::string& user) {
  std::string name = req.query("device").value_or("");
  auto up = co_await base::acceptWebSocket(req, w, upgrader(waits));
  if (!up) co_return;
  WsPtr phone(std::move(*up));
  SlotPtr slot;
  {
    std::lock_guard lk(t->mu);
    auto it = t->slots.find(std::make_pair(user, name));
    if (it != t->slots.end()) {
      slot = it->second;
      t->slots.erase(it);
    }
  }
  if (!slot) {
    base::json::Object e;
    e["state"] = "error";
    e["text"] = kVoiceNoMacText;
    (void)co_await phone->write(base::json::encode(e), false, waits.write);
    // What the phone sent already is read before the socket closes: closing over unread data
    // would reset the connection, and the phone could lose the error event.
    asio::steady_timer bound(co_await asio::this_coro::executor, waits.drain);
    bound.async_wait([phone](boost::system::error_code ec) {
      if (!ec) phone->cancel();
    });
    while (co_await phone->read()) {
    }
    bound.cancel();
    phone->cancel();
    co_return;
  }
  (void)slot->claim.tryPush(phone);
  bool closed = false;
  // The pair lasts at most waits.pair; done is closed by then.
  (void)co_await waitOn(slot->done, req, std::chrono::steady_clock::now() + waits.park + waits.pair + waits.poll,
                        waits.poll, closed);
  phone->cancel();
}

}  // namespace

std::shared_ptr<voiceSlots> voiceRoutesWith(relay::Relay& r, base::Router& mux, voiceWaits waits) {
  auto t = std::make_shared<voiceSlots>();
  mux.handle("GET /api/agent/voice", relay::device(r, [t, waits](Request& req, ResponseWriter& w, const Device& d) {
               return hAgentVoice(t, waits, req, w, d);
             }));
  mux.handle("GET /api/voice", relay::user(r, [t, waits](Request& req, ResponseWriter& w, const std::string& u) {
               return hPhoneVoice(t, waits, req, w, u);
             }));
  return t;
}

void voiceRoutes(relay::Relay& r, base::Router& mux) { (void)voiceRoutesWith(r, mux, {}); }

}  // namespace media
