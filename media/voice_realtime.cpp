/*
 * Carries one spoken conversation between a phone's WebSocket and the service's. The handler
 * refuses what it can over plain HTTP, dials the service and upgrades the phone last, then gives
 * both sockets to the bridge. There two detached pumps copy one direction each and post to a
 * shared event queue, while one loop keeps the clocks and decides how the bridge ends. The pumps
 * only report why they stopped; the bridge sends the close frames, cancels both sockets and waits
 * for the pumps. The account's slot stays taken until the handler returns.
 */
#include "media/voice_realtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "base/bounded_queue.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/websocket.h"
#include "media/voice_doubao.h"
#include "relay/answer.h"
#include "relay/auth.h"

namespace media {

namespace asio = boost::asio;
using base::Request;
using base::ResponseWriter;
using WsPtr = std::shared_ptr<base::WebSocket>;
using relay::voiceRealtimeStore;

namespace {

constexpr std::chrono::seconds kRealtimePoll{1};  // how often the loop looks at its request
constexpr std::chrono::seconds kRealtimeCopyEndWait{5};

}  // namespace

std::string truncateCloseReason(std::string_view reason, size_t max) {
  if (reason.size() <= max) return std::string(reason);
  // Steps back a byte at a time until no character is split: "ab语" is 5 bytes, so max 4 tries 4
  // and 3, then keeps the 2 bytes of "ab".
  size_t n = max;
  while (n > 0 && !base::utf8::valid(reason.substr(0, n))) --n;
  return std::string(reason.substr(0, n));
}

voiceRealtimeClose formatVoiceRealtimeClose(int code, std::string_view reason, bool tooBig) {
  if (tooBig) return {base::kWsCloseTooBig, "message too big"};
  // 1004 to 1006 and 1012 to 2999 fall in the gaps and become a plain 1000, as does the 0 that
  // closeOfRead passes for a read that failed in another way.
  bool passed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
  if (passed) return {code, truncateCloseReason(reason, kVoiceRealtimeReasonMaxBytes)};
  return {base::kWsCloseNormal, ""};
}

namespace {

// What the bridge's loop waits for: activity (at most one pending), a copy direction's report.
struct realtimeEvent {
  // False in a default event, which therefore means activity; the other two fields count only in a
  // report.
  bool report = false;
  bool toPhone = false;  // the report's peer
  voiceRealtimeClose close;
};
// Held by shared_ptr because a detached pump may outlive the bridge's bounded wait. Three events
// are enough: one pending activity and one report from each pump. Each pump also posts to finished
// once.
struct realtimeShared {
  base::BoundedQueue<realtimeEvent> events{3};
  base::BoundedQueue<char> finished{2};
  std::atomic<bool> activityPending{false};
};

voiceRealtimeClose closeOfRead(const base::WebSocket& src, const base::Error& e) {
  if (e.is(base::ErrorKind::tooLarge)) return formatVoiceRealtimeClose(0, {}, true);
  if (e.is(base::ErrorKind::closed)) return formatVoiceRealtimeClose(src.closeCode(), src.closeReason(), false);
  return formatVoiceRealtimeClose(0, {}, false);
}

// One copy direction; fromPhone tells which. The only reader of src and writer of dst.
asio::awaitable<void> realtimePump(WsPtr src, WsPtr dst, bool fromPhone, std::shared_ptr<realtimeShared> sh) {
  for (;;) {
    auto m = co_await src->read();
    if (!m) {
      (void)sh->events.tryPush({true, !fromPhone, closeOfRead(*src, m.error())});
      break;
    }
    // Marked on receipt, before a write that may be slow. The flag keeps a fast stream from
    // filling the queue and leaving no room for a report.
    if (!sh->activityPending.exchange(true)) (void)sh->events.tryPush({});
    auto w = co_await dst->write(std::move(m->data), m->binary, kVoiceRealtimeWriteWait);
    // Here dst is the broken side, so the report names src as the peer to close, with the default
    // 1000; a failed read above names dst.
    if (!w) {
      (void)sh->events.tryPush({true, fromPhone, {}});
      break;
    }
  }
  (void)sh->finished.tryPush('x');
}

// Takes the socket by value to keep it alive across the wait. The result is dropped, since the
// peer may be gone already.
asio::awaitable<void> sendClose(WsPtr ws, voiceRealtimeClose c) {
  (void)co_await ws->close(c.code, c.reason, kVoiceRealtimeCloseWait);
}

asio::awaitable<void> bridgeVoiceRealtime(Request& req, WsPtr phone, WsPtr upstream, std::chrono::milliseconds idle,
                                          std::chrono::milliseconds longest, int64_t maxMessage) {
  auto ex = co_await asio::this_coro::executor;
  using clock = std::chrono::steady_clock;
  auto endAt = clock::now() + longest;
  phone->setReadLimit(static_cast<size_t>(maxMessage));
  upstream->setReadLimit(static_cast<size_t>(maxMessage));
  auto sh = std::make_shared<realtimeShared>();
  asio::co_spawn(ex, realtimePump(phone, upstream, true, sh), asio::detached);
  asio::co_spawn(ex, realtimePump(upstream, phone, false, sh), asio::detached);

  asio::steady_timer timer(ex);
  auto idleAt = clock::now() + idle;
  std::optional<realtimeEvent> report;
  bool idled = false, longestReached = false;
  for (;;) {
    auto now = clock::now();
    // Tested before the idle limit, so a bridge past both ends with the longest-duration reason.
    if (now >= endAt) {
      longestReached = true;
      break;
    }
    if (now >= idleAt) {
      idled = true;
      break;
    }
    if (req.done()) break;
    // Wakes at the nearest limit, but after a second at the latest, so that req.done() is looked
    // at even when nothing is sent.
    auto slice = std::min({idleAt, endAt, now + std::chrono::milliseconds(kRealtimePoll)});
    auto got = co_await sh->events.popUntil(timer, slice);
    if (!got) break;  // cancelled: the request ended
    if (!*got) continue;
    // The first report decides the close; one from the other pump stays unread in the queue.
    if ((*got)->report) {
      report = std::move(**got);
      break;
    }
    // Cleared only after the event was popped, which keeps at most one activity queued; the next
    // message can post again from here.
    sh->activityPending = false;
    idleAt = clock::now() + idle;
  }
  // A cancelled request (a revoked session) still sends its close frames.
  co_await asio::this_coro::reset_cancellation_state();
  if (report) {
    // Only the peer of the side that ended gets a close frame; the other socket is just cancelled
    // below.
    co_await sendClose(report->toPhone ? phone : upstream, report->close);
  } else {
    voiceRealtimeClose c{base::kWsCloseNormal,
                         idled ? "idle timeout" : longestReached ? "max session duration reached" : "session ended"};
    co_await sendClose(phone, c);
    co_await sendClose(upstream, c);
  }
  // Comes after the close frames, and makes a pump still waiting in a read or write fail and
  // finish.
  phone->cancel();
  upstream->cancel();
  // Waits up to 5 seconds for each pump, so that the account's slot is normally freed only after
  // both have stopped copying.
  for (int ended = 0; ended < 2;) {
    auto got = co_await sh->finished.popUntil(timer, clock::now() + kRealtimeCopyEndWait);
    if (!got || !*got) break;
    ++ended;
  }
}

asio::awaitable<void> hVoiceRealtimeStatus(std::shared_ptr<voiceRealtimeStore> st, ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  // "available" says only that a key is set; the service is not contacted.
  base::json::Object o{{"available", !st->apiKey().empty()},
                       {"provider", kVoiceRealtimeProvider},
                       {"audioInRate", kVoiceRealtimeAudioInRate},
                       {"audioOutRate", kVoiceRealtimeAudioOutRate},
                       {"voice", kVoiceRealtimeVoice}};
  relay::reply(w, 200, o);
  co_return;
}

asio::awaitable<void> hVoiceRealtimeWS(std::shared_ptr<voiceRealtimeStore> st, Request& req, ResponseWriter& w,
                                       const std::string& account) {
  std::string key = st->apiKey();
  if (key.empty()) {
    relay::fail(w, 503, "实时语音服务未配置");
    co_return;
  }
  if (!st->acquire(account)) {
    relay::fail(w, 429, "同时最多开启 2 个实时语音会话");
    co_return;
  }
  // Declared after acquire succeeded, so a refused request gives back no slot it never had. It is
  // destroyed after both closers, hence the slot is freed last.
  struct releaser {
    std::shared_ptr<voiceRealtimeStore> st;
    std::string account;
    ~releaser() { st->release(account); }
  } rel{st, account};
  if (!base::isWebSocketUpgrade(req)) {
    relay::fail(w, 400, "需要 WebSocket 升级连接");
    co_return;
  }
  // The origin rule before the service is dialled: a refused page spends no key.
  if (!base::sameOriginRequest(req)) {
    base::httpError(w, "Forbidden", 403);
    co_return;
  }
  std::string dialogue;
  if (auto u = doubaoEndpoint(base::env::get(kDoubaoURLEnv), kDoubaoDialoguePath)) dialogue = *u;
  auto cfg = st->config(dialogue);
  base::WebSocketOptions dial;
  dial.headers.set("X-Api-Key", key);
  dial.handshakeTimeout = kVoiceRealtimeDialWait;
  dial.readLimit = static_cast<size_t>(cfg.maxMessage);
  // This error stands when no address is configured, so that case also ends in the 502 below.
  base::Result<std::unique_ptr<base::WebSocket>> up = base::fail("no upstream address");
  // Dialled before the phone is upgraded: until then a failure can still be answered with an HTTP
  // status.
  if (!cfg.upstream.empty()) up = co_await base::dialWebSocket(cfg.upstream, dial);
  if (!up) {
    base::log::printf("voice realtime: upstream: %s", up.error().text());
    relay::fail(w, 502, "实时语音上游连接失败");
    co_return;
  }
  WsPtr upstream(std::move(*up));
  struct closer {
    WsPtr ws;
    ~closer() {
      if (ws) ws->cancel();
    }
  } upClose{upstream};
  // The dial may take up to 10 seconds, and the request may have ended meanwhile; upClose then
  // drops the new connection.
  if (req.done()) co_return;
  base::WebSocketOptions acc;
  acc.handshakeTimeout = kVoiceRealtimeUpgradeWait;
  acc.sameOrigin = true;
  acc.readLimit = static_cast<size_t>(cfg.maxMessage);
  auto ph = co_await base::acceptWebSocket(req, w, acc);
  if (!ph) co_return;
  WsPtr phone(std::move(*ph));
  closer phoneClose{phone};
  co_await bridgeVoiceRealtime(req, phone, upstream, cfg.idle, cfg.longest, cfg.maxMessage);
}

}  // namespace

void voiceRealtimeRoutes(relay::Relay& r, base::Router& mux) {
  std::shared_ptr<voiceRealtimeStore> store = r.voiceRealtime;
  mux.handle("GET /api/voice/realtime/status",
             relay::user(r, [store](Request&, ResponseWriter& w, const std::string&) {
               return hVoiceRealtimeStatus(store, w);
             }));
  mux.handle("GET /api/voice/realtime/ws", relay::user(r, [store](Request& req, ResponseWriter& w, const std::string& u) {
               return hVoiceRealtimeWS(store, req, w, u);
             }));
}

}  // namespace media
