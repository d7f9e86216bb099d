// The realtime voice bridge on a live relay, against a small upstream service that echoes and
// closes on request.
#include "media/voice_realtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/router.h"
#include "base/testing.h"
#include "base/websocket.h"
#include "media/voice_doubao.h"
#include "relay/link_testing.h"

namespace media {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using relay::testing::LiveRelay;

using base::testing::kHang;

// The service's dialogue endpoint: echoes every message with its type; "close <code> <reason>"
// closes with that code, "drop" drops the connection. Records the key and the close it got.
struct Upstream {
  // Shared by the service's thread and the test's. The route holds its own reference, so a handler
  // does not depend on the Upstream object.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int dials = 0;
    std::string key;
    // HTTP status to answer the handshake with; 0 accepts it.
    int refuse = 0;
    bool gotClose = false;
    // -1 until a read has failed, -2 when it failed without a close from the relay.
    int closeCode = -1;
    std::string closeReason;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  base::Router mux;
  base::IoThreads io{1};
  std::unique_ptr<base::HttpServer> server;

  Upstream() {
    auto s = st;
    mux.handle(std::string("GET ") + std::string(kDoubaoDialoguePath),
               [s](base::Request& req, base::ResponseWriter& w) -> asio::awaitable<void> {
                 // Copied out under the lock, so that the mutex is not held across the co_await
                 // below.
                 int refuse;
                 {
                   std::lock_guard lk(s->mu);
                   // Counted before the refusal, so a refused handshake is a dial too.
                   ++s->dials;
                   s->key = std::string(req.header("X-Api-Key"));
                   refuse = s->refuse;
                 }
                 if (refuse) {
                   base::httpError(w, "refused", refuse);
                   co_return;
                 }
                 base::WebSocketOptions o;
                 o.readLimit = 1 << 20;
                 auto ws = co_await base::acceptWebSocket(req, w, o);
                 if (!ws) co_return;
                 for (;;) {
                   auto m = co_await (*ws)->read();
                   if (!m) {
                     {
                       // Recorded only when a read fails. After the "close" and "drop" commands
                       // the handler returns without coming here, so those cases have no close to
                       // check.
                       std::lock_guard lk(s->mu);
                       s->gotClose = true;
                       s->closeCode = m.error().is(base::ErrorKind::closed) ? (*ws)->closeCode() : -2;
                       s->closeReason = (*ws)->closeReason();
                     }
                     s->cv.notify_all();
                     co_return;
                   }
                   if (!m->binary && m->data.starts_with("close ")) {
                     // "close 4001 bye" leaves "4001 bye": the code is 4001 and the reason is what
                     // follows the first space. Without a space the reason is empty.
                     std::string rest = m->data.substr(6);
                     int code = std::stoi(rest.substr(0, rest.find(' ')));
                     std::string reason = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
                     (void)co_await (*ws)->close(code, reason);
                     co_return;
                   }
                   if (!m->binary && m->data == "drop") {
                     (*ws)->cancel();
                     co_return;
                   }
                   if (!co_await (*ws)->write(std::move(m->data), m->binary)) co_return;
                 }
               });
    server = std::make_unique<base::HttpServer>(io, mux.handler());
    (void)server->listen("127.0.0.1:0");
  }
  ~Upstream() {
    // The server stops before the threads that run its handlers.
    server->stop();
    io.stop();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server->port()) + std::string(kDoubaoDialoguePath); }
  int dials() {
    std::lock_guard lk(st->mu);
    return st->dials;
  }
  // The close the relay sent (code, reason), once it came.
  std::optional<std::pair<int, std::string>> closeSeen(std::chrono::milliseconds bound = kHang) {
    std::unique_lock lk(st->mu);
    // gotClose stays set once a close was recorded, so a test that opens another bridge must clear
    // it first or it sees the old close.
    if (!st->cv.wait_for(lk, bound, [&] { return st->gotClose; })) return std::nullopt;
    return std::make_pair(st->closeCode, st->closeReason);
  }
};

class RealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.ok);
    store = relay.r->voiceRealtime;
    // Reads the member at each call, so a test can change the key while the relay runs.
    store->apiKeyFn = [this] { return key; };
    store->upstreamURL = up.url();
    voiceRealtimeRoutes(*relay.r, relay.mux);
  }
  // A refused handshake leaves ws null, with the HTTP status still in status.
  struct Dialled {
    std::unique_ptr<base::WebSocket> ws;
    int status = 0;
  };
  Dialled dial(base::Headers extra = {}) {
    base::WebSocketOptions o;
    o.headers = extra;
    o.headers.set("Authorization", "Bearer " + relay.session);
    // Filled in by the dial through the shared pointer, which is how the status survives a dial
    // that returns an error.
    o.handshakeStatus = std::make_shared<int>(0);
    auto ws = base::dialWebSocketBlocking("ws://127.0.0.1:" + std::to_string(relay.server->port()) +
                                              "/api/voice/realtime/ws",
                                          o);
    Dialled d;
    d.status = *o.handshakeStatus;
    if (ws) d.ws = std::move(*ws);
    return d;
  }
  base::ClientResponse get(const std::string& path, const std::string& token) {
    base::Client c;
    auto r = c.fetchBlocking(relay.request("GET", path, token));
    EXPECT_TRUE(r);
    if (!r) return {};
    while (r->body.ends_with('\n')) r->body.pop_back();
    return *r;
  }
  // Reads until the socket ends; the close code and reason the relay sent.
  static std::pair<int, std::string> closeOf(base::WebSocket& ws) {
    // Skips echoes still under way. An end other than a close gives -2 and the error's text, so a
    // failed comparison shows the cause.
    for (;;) {
      auto m = ws.readBlocking(kHang);
      if (m) continue;
      if (!m.error().is(base::ErrorKind::closed)) return {-2, m.error().text()};
      return {ws.closeCode(), ws.closeReason()};
    }
  }
  // Polls because the relay frees the slot only when its handler returns, a little after the peer
  // has seen the close.
  bool countIs(int n) {
    for (auto end = std::chrono::steady_clock::now() + kHang; std::chrono::steady_clock::now() < end;) {
      if (store->count("bob") == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The blanks and newline are deliberate: the service must receive the bare "service-key".
  // Declared before relay and so destroyed after it, since the store's apiKeyFn reads it.
  std::string key = " service-key \n";
  LiveRelay relay;
  Upstream up;
  std::shared_ptr<relay::voiceRealtimeStore> store;
};

// The refusals run in the order of the handler's checks, apart from the key, which is emptied last
// because the others need it.
TEST_F(RealtimeTest, StatusAndRefusalsInTheirOrder) {
  auto st = get("/api/voice/realtime/status", relay.session);
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(st.body,
            R"({"available":true,"provider":"doubao_realtime","audioInRate":16000,"audioOutRate":24000,"voice":"zh_female_vv_jupiter_bigtts"})");
  EXPECT_EQ(get("/api/voice/realtime/status", "nobody").status, 401);

  // A plain request: 400 with a key, 503 without one (the key is checked first).
  auto plain = get("/api/voice/realtime/ws", relay.session);
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, R"({"error":"需要 WebSocket 升级连接"})");
  // A page of another origin is refused before the service is dialled: no key is spent.
  base::Headers foreign;
  foreign.set("Origin", "https://evil.example");
  EXPECT_EQ(dial(foreign).status, 403);
  EXPECT_EQ(up.dials(), 0);
  // The service refusing the key.
  up.st->refuse = 401;
  // The service's own 401 is not passed on: the phone sees a 502, as for any failed dial.
  EXPECT_EQ(dial().status, 502);
  // Still one in total, so neither the plain request nor the foreign page reached the service.
  EXPECT_EQ(up.dials(), 1);
  // A failed dial must give its slot back.
  EXPECT_TRUE(countIs(0));

  // A key of blanks counts as none. The same plain request that got 400 above now gets 503.
  key = "  ";
  EXPECT_EQ(get("/api/voice/realtime/ws", relay.session).status, 503);
  // Position 1 is just after the opening brace.
  EXPECT_EQ(get("/api/voice/realtime/status", relay.session).body.find(R"("available":false)"), 1u);
}

TEST_F(RealtimeTest, ThirdBridgeRefusedUntilOneEnds) {
  auto a = dial(), b = dial();
  ASSERT_TRUE(a.ws && b.ws);
  {
    std::lock_guard lk(up.st->mu);
    EXPECT_EQ(up.st->key, "service-key");
  }
  // Sent as binary and compared with its type, since the bridge has to keep both bytes and type.
  for (auto* d : {&a, &b}) {
    ASSERT_TRUE(d->ws->writeBlocking("\x01\x02\x03", true, kHang));
    auto m = d->ws->readBlocking(kHang);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "\x01\x02\x03");
    EXPECT_TRUE(m->binary);
  }
  auto c = dial();
  // The limit is checked before the upgrade, so it arrives as a handshake status rather than a
  // close frame.
  EXPECT_EQ(c.status, 429);
  ASSERT_TRUE(a.ws->closeBlocking(1000, "", kHang));
  // Without this wait the next dial could come before the slot is free and get 429.
  ASSERT_TRUE(countIs(1));
  auto d = dial();
  EXPECT_TRUE(d.ws);
}

TEST_F(RealtimeTest, ClosesPassedBothWays) {
  // The longest reason a close frame can carry (123 bytes: 41 three-byte characters) passes
  // whole; longer ones cannot arrive in a valid frame (the cut is in FormatAndTruncate).
  std::string longReason;
  // 41 times 3 bytes is exactly 123.
  for (int i = 0; i < 41; ++i) longReason += "语";
  struct Case {
    const char* name;
    std::string phoneSends;  // text, or "" for a close without a status code
    // When set, phoneSends is the reason of the phone's own close, not a message.
    bool phoneCloses;
    int phoneCode;
    // A code of -1 means that side is not checked, as when it closed by itself or was only
    // cancelled.
    std::pair<int, std::string> phoneSees, upstreamSees;
  } cases[] = {
      {"service closes with an application code", "close 4001 " + longReason, false, 0,
       {4001, longReason.substr(0, 123)}, {-1, ""}},
      {"service drops without a close", "drop", false, 0, {1000, ""}, {-1, ""}},
      {"phone closes with its code", "bye", true, 4002, {-1, ""}, {4002, "bye"}},
      {"phone closes without a status code", "", true, 0, {-1, ""}, {1000, ""}},
      {"phone sends too much", std::string(relay::kVoiceRealtimeMessageMaxBytes + 1, 'x'), false, 0, {-1, ""},
       {1009, "message too big"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The service is shared by all the cases; a close left from the one before would satisfy
      // closeSeen at once.
      std::lock_guard lk(up.st->mu);
      up.st->gotClose = false;
    }
    auto p = dial();
    ASSERT_TRUE(p.ws);
    if (c.phoneCloses) {
      ASSERT_TRUE(p.ws->closeBlocking(c.phoneCode, c.phoneSends, kHang));
    } else {
      // Commands go as text, which the service requires; the longest is 134 bytes. Only the
      // oversized message passes 1000 and goes as binary.
      ASSERT_TRUE(p.ws->writeBlocking(c.phoneSends, c.phoneSends.size() > 1000, kHang));
    }
    if (c.phoneSees.first != -1) {
      EXPECT_EQ(closeOf(*p.ws), c.phoneSees);
    }
    if (c.upstreamSees.first != -1) {
      auto seen = up.closeSeen();
      ASSERT_TRUE(seen);
      EXPECT_EQ(*seen, c.upstreamSees);
    }
    // Also keeps the cases independent: a slot still held would count against the next dial.
    EXPECT_TRUE(countIs(0));
  }
}

TEST_F(RealtimeTest, IdleAndLongestBridgeClose) {
  // Each time-out starts while dial() runs: measured from before it.
  store->idleTimeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto p = dial();
  ASSERT_TRUE(p.ws);
  // Nothing is sent on this bridge, so the idle limit ends it, and both sides must get the same
  // close.
  EXPECT_EQ(closeOf(*p.ws), (std::pair<int, std::string>{1000, "idle timeout"}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  auto seen = up.closeSeen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::pair<int, std::string>{1000, "idle timeout"}));

  // Steady traffic keeps a bridge past its idle time-out, up to the longest bridge.
  {
    std::lock_guard lk(up.st->mu);
    up.st->gotClose = false;
  }
  // A message every 50 ms, far inside the idle time-out.
  store->idleTimeout = 1s;
  // Pings 50 ms apart keep moving the 1 s idle limit, so only the 3 s limit can end this bridge.
  // Had the pings not counted as activity, the reason would be "idle timeout".
  store->maxDuration = 3s;
  t0 = std::chrono::steady_clock::now();
  auto q = dial();
  ASSERT_TRUE(q.ws);
  std::atomic<bool> stop{false};
  // Writes from its own thread while closeOf reads here. It ends when stop is set or when a write
  // fails on the closed socket.
  std::jthread talker([&] {
    while (!stop && q.ws->writeBlocking("ping", false, kHang)) std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(closeOf(*q.ws), (std::pair<int, std::string>{1000, "max session duration reached"}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  stop = true;
  // The talker uses q.ws, so it has to end before q goes away.
  talker.join();
  seen = up.closeSeen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->second, "max session duration reached");
}

TEST_F(RealtimeTest, RevokingTheSessionEndsTheBridge) {
  auto p = dial();
  ASSERT_TRUE(p.ws);
  // One echo proves that both directions are running before the session is revoked.
  ASSERT_TRUE(p.ws->writeBlocking("hi", false, kHang));
  ASSERT_TRUE(p.ws->readBlocking(kHang));
  {
    // The relay's mutex is held around revoke, which takes the token's hash, not the token.
    std::lock_guard lk(relay.r->mu);
    relay.r->revoke(relay::hashToken(relay.session));
  }
  // Neither limit has passed, so the reason is "session ended". Both closes arrive although the
  // request was cancelled, which depends on the bridge resetting its cancellation state first.
  EXPECT_EQ(closeOf(*p.ws), (std::pair<int, std::string>{1000, "session ended"}));
  auto seen = up.closeSeen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::pair<int, std::string>{1000, "session ended"}));
  EXPECT_TRUE(countIs(0));
}

// Takes codes on both sides of the gaps: 1003 and 1011 pass while 1004 and 1012 do not, and 2999
// and 5000 fall just outside 3000 to 4999. The last case shows that tooBig wins over a code that
// would pass.
TEST(RealtimeClose, FormatAndTruncate) {
  struct Case {
    int code;
    std::string reason;
    bool tooBig;
    int wantCode;
    std::string wantReason;
  } cases[] = {
      {1000, "done", false, 1000, "done"}, {1003, "x", false, 1003, "x"},   {1004, "x", false, 1000, ""},
      {1006, "x", false, 1000, ""},        {1011, "x", false, 1011, "x"},   {1012, "x", false, 1000, ""},
      {2999, "x", false, 1000, ""},        {3000, "x", false, 3000, "x"},   {4999, "x", false, 4999, "x"},
      {5000, "x", false, 1000, ""},        {0, "", false, 1000, ""},        {4001, "x", true, 1009, "message too big"},
  };
  for (const auto& c : cases) {
    auto got = formatVoiceRealtimeClose(c.code, c.reason, c.tooBig);
    EXPECT_EQ(got.code, c.wantCode) << c.code;
    EXPECT_EQ(got.reason, c.wantReason) << c.code;
  }
  EXPECT_EQ(truncateCloseReason("abc", 3), "abc");
  // Four bytes would split the 3-byte character, so all of it goes; with five it fits.
  EXPECT_EQ(truncateCloseReason("ab语", 4), "ab");
  EXPECT_EQ(truncateCloseReason("ab语", 5), "ab语");
  std::string reason200;
  // 66 times 3 is 198 bytes, and "ab" makes 200.
  for (int i = 0; i < 66; ++i) reason200 += "语";
  reason200 += "ab";
  EXPECT_EQ(truncateCloseReason(reason200, 123), reason200.substr(0, 123));
  // 123 ends exactly after the 41st character. 122 falls inside it, so the cut goes back to 120,
  // the end of the 40th.
  EXPECT_EQ(truncateCloseReason(reason200, 122), reason200.substr(0, 120));
}

}  // namespace
}  // namespace media
