// The tickets API and the agent endpoints on a real relay on loopback, with a fake Mac agent
// on the control websocket.
#include "tunnel/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>

#include "base/digest.h"
#include "base/scoped_env.h"
#include "relay/serve_testing.h"
#include "tunnel/tunnel_testing.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::LiveTunnelRelay;
using testing::eventually;
namespace asio = boost::asio;
namespace json = base::json;

// Long enough for an agent that answers at once on a busy machine.
constexpr auto kShortProbe = std::chrono::milliseconds(3000);

// A body that is not a JSON object gives an empty one, so a failed call shows up as a mismatch in
// the test and not as an exception.
json::Object object(const base::ClientResponse& r) {
  auto v = json::parse(r.body);
  return v && v->is_object() ? v->as_object() : json::Object{};
}
// Missing and non-string values both give "". A table row with an empty code therefore expects a
// reply without that key.
std::string field(const base::ClientResponse& r, std::string_view key) {
  auto o = object(r);
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// GoogleTest builds a new fixture for each test, so tickets, rate counts and agents of one test do
// not reach the next.
class TunnelRoutesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a relay that did not start.
  void SetUp() override { ASSERT_TRUE(relay.ok); }
  // A connected agent for the device token, registered in the store.
  std::unique_ptr<FakeAgent> agent(const std::string& token, FakeAgent::Answer answer, const std::string& dev = "mac",
                                   const std::string& user = "bob") {
    auto a = std::make_unique<FakeAgent>(relay, token, std::move(answer));
    EXPECT_TRUE(a->connected()) << a->dialError;
    // The client side of the handshake can finish before the relay has put the agent in its store,
    // so this waits for the store. Comparing with the previous agent matters on a reconnect, when
    // the old one may still be found.
    EXPECT_TRUE(eventually([&] {
      auto got = relay.store->agentFor(user, dev);
      return got != nullptr && got != previous_[user + "/" + dev];
    }));
    previous_[user + "/" + dev] = relay.store->agentFor(user, dev);
    return a;
  }
  // extra is pasted in behind the port and has to bring its own comma, as in `,"scheme":"https"`.
  static std::string mintBody(int port, std::string extra = {}) {
    return "{\"device\":\"mac\",\"port\":" + std::to_string(port) + extra + "}";
  }

  LiveTunnelRelay relay{Waits{kShortProbe}};
  // Keeps the last agent alive, so a new one can't get the same address and be mistaken for it.
  std::map<std::string, AgentPtr> previous_;
};

// No agent is connected while the rows run, so a request that slipped past its check would end in
// 503 and not in the status its row names.
TEST_F(TunnelRoutesTest, MintChecksBeforeTheProbe) {
  struct row {
    const char* name;
    std::string body;
    std::string token;  // empty: bob's session
    int status;
    std::string error, code;
  } rows[] = {
      {"not JSON", "{nope", "", 400, "请求体不是合法 JSON", ""},
      {"port as a string", R"({"device":"mac","port":"5173"})", "", 400, "请求体不是合法 JSON", ""},
      {"an array", "[1]", "", 400, "请求体不是合法 JSON", ""},
      {"any host", R"({"device":"mac","port":5173,"host":"0.0.0.0"})", "", 400, std::string(kTargetText), ""},
      {"a LAN host", R"({"device":"mac","port":5173,"host":"192.168.1.2"})", "", 400, std::string(kTargetText), ""},
      {"a low port", R"({"device":"mac","port":80})", "", 400, std::string(kPortText), ""},
      {"a high port", R"({"device":"mac","port":65536})", "", 400, std::string(kPortText), ""},
      {"a path with two slashes", R"({"device":"mac","port":5173,"path":"//x"})", "", 400, std::string(kEntryText), ""},
      {"a path with a space", R"({"device":"mac","port":5173,"path":"/a b"})", "", 400, std::string(kEntryText), ""},
      {"a scheme", R"({"device":"mac","port":5173,"scheme":"ftp"})", "", 400, std::string(kSchemeText), ""},
      {"no session", R"({"device":"mac","port":5173})", "nope", 401, "未登录", ""},
      {"an unknown device", R"({"device":"tv","port":5173})", "", 404, std::string(kNoDeviceText), ""},
      {"no agent", R"({"device":"pc","port":5173})", "", 503, std::string(kOfflineText), "offline"},
  };
  for (const auto& r : rows) {
    // An empty token stands for bob's session; the row "no session" has to send a token that
    // matches nothing.
    auto got = relay.mint(r.body, r.token);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    EXPECT_EQ(field(got, "error"), r.error) << r.name;
    EXPECT_EQ(field(got, "code"), r.code) << r.name;
  }
  // Eve owns a device named mac, not bob's: hers has no agent, bob's is not hers.
  auto mine = agent(relay.mac, FakeAgent::probeAnswer(true));
  // Bob's mac is connected at this point. Eve's mint still reports offline, so agents are looked
  // up by user as well as by device name.
  EXPECT_EQ(relay.mint(mintBody(5173), relay.eve).status, 503);
  EXPECT_EQ(relay.mint(R"({"device":"pc","port":5173})", relay.eve).status, 404);
}

// Each port stands for one behaviour of the device, so a single agent serves every row. The rows
// that fail come first, which lets the test check that they left neither a pending request nor a
// ticket.
TEST_F(TunnelRoutesTest, ProbeAnswersDecideTheMint) {
  // Port decides the Mac's answer.
  auto answer = [](const tunnelFrame& f) {
    // A Reply without a frame means that the agent stays silent, which is also what the default
    // case returns.
    FakeAgent::Reply r;
    if (f.type != "probe") return r;
    tunnelFrame a;
    a.type = "probe";
    a.id = f.id;
    switch (f.port) {
      case 5173: a.ok = true; break;
      case 5174: a.status = 403, a.error = "端口不在允许列表"; break;
      case 5175: a.status = 403; break;
      case 5176: a.error = "connection refused"; break;
      // The answer is held back for 3 s + 1 s = 4 s while the mint waits 3 s, so it arrives after
      // the 504 has been sent.
      case 5177: a.ok = true, r.delay = kShortProbe + 1s; break;  // late
      default: return r;                                         // never answers
    }
    r.frame = a;
    return r;
  };
  auto mac = agent(relay.mac, answer);
  struct row {
    const char* name;
    std::string body;
    int status;
    std::string error, code;
  } rows[] = {
      {"forbidden with text", mintBody(5174), 403, "端口不在允许列表", "forbidden"},
      {"forbidden", mintBody(5175), 403, std::string(kForbiddenText), "forbidden"},
      {"refused", mintBody(5176, R"(,"host":"[::1]")"), 502, "Mac 上 ::1:5176 没有服务在监听", "refused"},
      {"late", mintBody(5177), 504, std::string(kTimeoutText), "timeout"},
      {"silent", mintBody(5178), 504, std::string(kTimeoutText), "timeout"},
  };
  for (const auto& r : rows) {
    auto got = relay.mint(r.body);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    EXPECT_EQ(field(got, "error"), r.error) << r.name;
    EXPECT_EQ(field(got, "code"), r.code) << r.name;
  }
  // The late answer arrived for a request nobody waits for any more; nothing is left behind.
  EXPECT_TRUE(eventually([&] { return mac->frames().size() >= 5 && relay.store->pendingCount() == 0; }));
  // Failed probes must leave no ticket behind.
  EXPECT_EQ(relay.store->ticketCount(), 0u);

  auto got = relay.mint(mintBody(5173, R"(,"scheme":"https","path":"/app?x=1#top")"));
  ASSERT_EQ(got.status, 200) << got.body;
  std::string ticket = field(got, "ticket");
  EXPECT_EQ(ticket.size(), 32u);
  // The path given to the mint comes back without a doubled slash, and query and fragment survive.
  EXPECT_EQ(field(got, "path"), "t/" + ticket + "/app?x=1#top");
  EXPECT_EQ(field(got, "url"), relay.url("/t/" + ticket + "/app?x=1#top"));
  base::SysTime exp;
  ASSERT_TRUE(base::parseRFC3339(field(got, "expiresAt"), exp));
  // The expiry is compared with this machine's clock, with 5 s to spare for a slow run.
  EXPECT_NEAR(std::chrono::duration<double>(exp - std::chrono::system_clock::now()).count(), 900, 5);
  EXPECT_EQ(object(got).at("idleSeconds").as_int64(), 900);
  // The probe names the port and the scheme, not the host.
  auto frames = mac->frames();
  // The agent has been sent nothing but probes, so the last frame belongs to the mint that just
  // succeeded.
  const tunnelFrame& probe = frames.back();
  EXPECT_EQ(probe.type, "probe");
  EXPECT_EQ(probe.id.size(), 32u);
  EXPECT_EQ(probe.port, 5173);
  EXPECT_TRUE(probe.tls);
  EXPECT_TRUE(probe.host.empty());

  // The same again is the same ticket; only lower-case device and port give localhost and "t/<id>/".
  auto again = relay.mint(mintBody(5173, R"(,"scheme":"https","host":"LOCALHOST")"));
  // The first mint gave no host and a path, this one "LOCALHOST" and no path. Both mean localhost,
  // port 5173 and https, and the path is no part of what identifies a ticket.
  EXPECT_EQ(field(again, "ticket"), ticket);
  auto plain = relay.mint(mintBody(5173));
  // Same device, host and port, but http in place of https, which is enough for a ticket of its
  // own.
  EXPECT_NE(field(plain, "ticket"), ticket);
  EXPECT_EQ(field(plain, "path"), "t/" + field(plain, "ticket") + "/");
  EXPECT_EQ(relay.store->lookup(field(plain, "ticket"))->host, "localhost");
}

TEST_F(TunnelRoutesTest, PublicBase) {
  auto mac = agent(relay.mac, FakeAgent::probeAnswer(true));
  // The prefix has a trailing slash, so this also covers its removal: "/relay/" and "t/..." join
  // with one slash.
  auto forwarded = relay.call("POST", "/api/tunnel/tickets", relay.session, mintBody(5173),
                              {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Prefix", "/relay/"}});
  std::string host = "127.0.0.1:" + std::to_string(relay.server->port());
  EXPECT_EQ(field(forwarded, "url"), "https://" + host + "/relay/t/" + field(forwarded, "ticket") + "/");
  // A prefix that does not start with a slash is ignored, and without X-Forwarded-Proto the scheme
  // falls back to that of the connection.
  auto noSlash = relay.call("POST", "/api/tunnel/tickets", relay.session, mintBody(5174), {{"X-Forwarded-Prefix", "relay"}});
  EXPECT_EQ(field(noSlash, "url"), "http://" + host + "/t/" + field(noSlash, "ticket") + "/");
  // The variable is read for each request, so setting it works on a relay that is already running.
  // Its trailing slash is removed as well.
  base::testing::ScopedEnv env("KELVANE_PUBLIC_URL", "https://preview.example/");
  auto pub = relay.mint(mintBody(5175));
  EXPECT_EQ(field(pub, "url"), "https://preview.example/t/" + field(pub, "ticket") + "/");
}

TEST_F(TunnelRoutesTest, TwentyMintsAMinute) {
  // No agent is connected, so each of these mints fails with 503; that they still use up the
  // allowance is part of what is tested.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(relay.mint(R"({"device":"pc","port":5173})").status, 503) << i;
  auto got = relay.mint(R"({"device":"pc","port":5173})");
  EXPECT_EQ(got.status, 429);
  EXPECT_EQ(field(got, "error"), kRateText);
  EXPECT_EQ(field(got, "code"), "rate_limited");
  // The 404 comes from the ownership check, which runs before the rate check; a limit shared with
  // bob would not show here, since her request is refused earlier.
  EXPECT_EQ(relay.mint(R"({"device":"pc","port":5173})", relay.eve).status, 404);  // eve counts apart
}

TEST_F(TunnelRoutesTest, ListAndDelete) {
  auto mac = agent(relay.mac, FakeAgent::probeAnswer(true));
  // The exact text is compared, which pins an empty list to [] and not null.
  EXPECT_EQ(relay.call("GET", "/api/tunnel/tickets", relay.session).body, "{\"tickets\":[]}\n");
  std::string a = field(relay.mint(mintBody(5173)), "ticket");
  std::string b = field(relay.mint(mintBody(5174)), "ticket");
  auto list = relay.call("GET", "/api/tunnel/tickets", relay.session);
  ASSERT_EQ(list.status, 200);
  auto tickets = object(list).at("tickets").as_array();
  ASSERT_EQ(tickets.size(), 2u);
  for (const auto& t : tickets) {
    const auto& o = t.as_object();
    // Either order is accepted, as the test does not rely on how the store sorts its tickets.
    EXPECT_TRUE(o.at("ticket").as_string() == a || o.at("ticket").as_string() == b);
    EXPECT_EQ(o.at("device").as_string(), "mac");
    EXPECT_EQ(o.at("host").as_string(), "localhost");
    EXPECT_LT(o.at("idleSec").as_int64(), 5);
    EXPECT_EQ(o.at("inflight").as_int64(), 0);
  }
  EXPECT_EQ(relay.call("GET", "/api/tunnel/tickets", relay.eve).body, "{\"tickets\":[]}\n");

  auto notHers = relay.call("DELETE", "/api/tunnel/tickets/" + a, relay.eve);
  EXPECT_EQ(notHers.status, 404);
  EXPECT_EQ(field(notHers, "error"), kNoTicketText);
  // Holding the ticket lets the test look at its context after the store has dropped it.
  TicketPtr held = relay.store->lookup(a);
  auto del = relay.call("DELETE", "/api/tunnel/tickets/" + a, relay.session);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  // Dropping a ticket has to fire its context too, as removing it from the list alone would not
  // tell those already working under it.
  EXPECT_TRUE(held->ctx->fired());
  EXPECT_EQ(relay.call("DELETE", "/api/tunnel/tickets/" + a, relay.session).status, 404);
  // The second ticket has to survive the deletion of the first.
  EXPECT_EQ(object(relay.call("GET", "/api/tunnel/tickets", relay.session)).at("tickets").as_array().size(), 1u);
  EXPECT_EQ(relay.call("GET", "/api/tunnel/tickets", "").status, 401);
}

TEST_F(TunnelRoutesTest, LogoutEndsTheSessionsTickets) {
  auto mac = agent(relay.mac, FakeAgent::probeAnswer(true));
  // A second login of the same user, so that the test can tell a ticket's session from its owner.
  std::string other = relay.r->NewSession("bob");
  std::string mine = field(relay.mint(mintBody(5173)), "ticket");
  std::string theirs = field(relay.mint(mintBody(5173), other), "ticket");
  // User, device, host and port are the same in both mints; the session alone keeps the tickets
  // apart.
  ASSERT_NE(mine, theirs);
  TicketPtr held = relay.store->lookup(mine);
  ASSERT_EQ(relay.call("POST", "/api/logout", relay.session).status, 200);
  EXPECT_TRUE(held->ctx->fired());
  // Asked through the other session, as the first one no longer exists. What is left is the ticket
  // minted under that other session.
  auto list = object(relay.call("GET", "/api/tunnel/tickets", other)).at("tickets").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("ticket").as_string(), theirs);
}

// Registering a device name again replaces its token, and everything that hung on the old one has
// to go: the control connection, the tickets and the agent in the store.
TEST_F(TunnelRoutesTest, PairingAgainClosesTheOldAgent) {
  auto mac = agent(relay.mac, FakeAgent::probeAnswer(true));
  std::string ticket = field(relay.mint(mintBody(5173)), "ticket");
  TicketPtr held = relay.store->lookup(ticket);
  // Pairing takes two steps: the logged-in user gets a code, then the device trades it for a token
  // without being logged in.
  std::string code = field(relay.call("POST", "/api/pair", relay.session), "code");
  auto reg = relay.call("POST", "/api/agent/register", "", R"({"code":")" + code + R"(","device":"mac"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_TRUE(mac->waitEnded());
  EXPECT_TRUE(held->ctx->fired());
  // The handler removes the agent only after its loops have ended, which can be a moment after the
  // client sees the close.
  EXPECT_TRUE(eventually([&] { return relay.store->agentFor("bob", "mac") == nullptr; }));
  auto offline = relay.mint(mintBody(5173));
  EXPECT_EQ(offline.status, 503);
  // The new token connects again.
  auto fresh = agent(field(reg, "token"), FakeAgent::probeAnswer(true));
  EXPECT_EQ(relay.mint(mintBody(5173)).status, 200);
}

// Sends and posts n frames "<sender>.<k>" in turn; whether every one went.
asio::awaitable<bool> sendFrames(AgentPtr a, int sender, int n) {
  // Shared with the callbacks of posted frames, which may run after this coroutine has returned
  // and its frame is gone.
  auto ok = std::make_shared<std::atomic<bool>>(true);
  for (int k = 0; k < n; ++k) {
    tunnelFrame f;
    f.type = "abort";
    f.id = std::to_string(sender) + "." + std::to_string(k);
    // Even frames are sent and awaited, odd ones posted, so keeping one order across both ways is
    // part of the test.
    if (k % 2 == 0) {
      if (!co_await a->send(f)) *ok = false;
    } else {
      a->post(f, [ok] { *ok = false; });
    }
  }
  // Tells what is known by now; a posted frame that fails later no longer changes this result.
  co_return ok->load();
}

// Frames handed to the control connection from every io thread at once arrive whole, each
// sender's in its order, whether sent or posted; once the connection is gone a send fails and
// a posted frame's failure runs, also for what was still queued.
TEST_F(TunnelRoutesTest, ControlFramesFromManyThreadsKeepTheirOrder) {
  auto mac = agent(relay.mac, nullptr);
  AgentPtr a = relay.store->agentFor("bob", "mac");
  ASSERT_NE(a, nullptr);
  // 8 senders of 50 frames make 400 in all, and the test waits for the 400th before it checks the
  // order.
  constexpr int kSenders = 8, kEach = 50;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kSenders; ++i)
    done.push_back(asio::co_spawn(relay.io->context(static_cast<size_t>(i)), sendFrames(a, i, kEach), asio::use_future));
  for (auto& d : done) EXPECT_TRUE(d.get());
  ASSERT_TRUE(mac->frame(kSenders * kEach).has_value());
  std::vector<int> next(kSenders, 0);
  for (const auto& f : mac->frames()) {
    // The id "3.17" is frame 17 of sender 3. Frames of different senders may mix freely; within
    // one sender the numbers have to rise by one without a gap.
    int i = std::stoi(f.id.substr(0, f.id.find('.')));
    EXPECT_EQ(f.id, std::to_string(i) + "." + std::to_string(next[i])) << "out of order";
    ++next[i];
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kEach));

  a->close();
  std::atomic<int> failed{0};
  tunnelFrame late;
  late.type = "abort";
  late.id = "late";
  a->post(late, [&failed] { ++failed; });
  // Checked without waiting: on a closed agent the failure callback has to run before post
  // returns.
  EXPECT_EQ(failed.load(), 1);
  // The future is waited for on the test's thread, while the send itself runs on a thread of the
  // relay.
  auto sent = asio::co_spawn(relay.io->context(), a->send(late), asio::use_future).get();
  EXPECT_FALSE(sent.has_value());
  EXPECT_TRUE(mac->waitEnded());
}

TEST_F(TunnelRoutesTest, OnlyTheOwningDevicesFramesCount) {
  // The Mac never answers; the pc answers every probe it is told of, for the Mac's request.
  auto mac = agent(relay.mac, nullptr);
  auto pc = agent(relay.pc, nullptr, "pc");
  auto eves = agent(relay.eveMac, nullptr, "mac", "eve");
  // The mint blocks until the probe is answered or times out, so it runs on a thread of its own
  // while the test plays the agents.
  auto fut = std::async(std::launch::async, [&] { return relay.mint(mintBody(5173)); });
  auto probe = mac->frame(1);
  ASSERT_TRUE(probe);
  // A perfect answer with the right request id; the only thing wrong with it is the connection it
  // comes from.
  tunnelFrame forged;
  forged.type = "probe";
  forged.id = probe->id;
  forged.ok = true;
  EXPECT_TRUE(pc->send(forged));
  EXPECT_TRUE(eves->send(forged));
  // The 504 shows that neither answer was counted: not the one from bob's other device, nor the
  // one from a device of the same name that belongs to eve.
  EXPECT_EQ(fut.get().status, 504);

  // A second connection of the Mac replaces the first, whose frames are no longer read.
  auto second = agent(relay.mac, nullptr);
  EXPECT_TRUE(mac->waitEnded());
  auto fut2 = std::async(std::launch::async, [&] { return relay.mint(mintBody(5174)); });
  auto p2 = second->frame(1);
  ASSERT_TRUE(p2);
  forged.id = p2->id;
  mac->send(forged);  // the old connection is gone
  tunnelFrame fail;
  fail.type = "fail";
  fail.id = p2->id;
  fail.status = 502;
  // Both kinds of frame name the same request but go to different queues, so this one must not end
  // the mint. The 200 below comes from the probe answer sent after it.
  EXPECT_TRUE(second->send(fail));  // queued for the request, not a probe answer
  EXPECT_TRUE(second->send(forged));
  EXPECT_EQ(fut2.get().status, 200);
}

TEST_F(TunnelRoutesTest, ControlSocketAcceptsOnlyTheRelaysOrigin) {
  FakeAgent foreign(relay, relay.mac, nullptr, "https://evil.example");
  EXPECT_FALSE(foreign.connected());
  std::string own = "http://127.0.0.1:" + std::to_string(relay.server->port());
  // The same Origin as a page of the relay itself would send, port included, as the comparison is
  // with the whole Host header.
  FakeAgent same(relay, relay.mac, nullptr, own);
  EXPECT_TRUE(same.connected()) << same.dialError;
  // Sends no foreign Origin, so the refusal comes from the device token check.
  FakeAgent noToken(relay, "nope", nullptr);
  EXPECT_FALSE(noToken.connected());
}

TEST_F(TunnelRoutesTest, ControlSocketEndsOnABadFrame) {
  struct row {
    const char* name;
    std::string text;
  } rows[] = {
      {"not JSON", "{nope"},
      {"a wrong type", R"({"type":"probe","id":5})"},
      {"over 64 KiB", R"({"type":"probe","id":")" + std::string(kControlFrameMaxBytes, 'x') + R"("})"},
  };
  // Each row gets a new agent, because a bad frame is meant to end the connection. The over-long
  // row passes the limit whatever surrounds it, since its id alone is 65536 characters.
  for (const auto& r : rows) {
    // A connection that ends before the bad frame is sent (seen once on a loaded machine)
    // proves nothing: the row is tried again on a new one.
    bool sent = false;
    for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
      auto a = agent(relay.mac, nullptr);
      // A well-formed frame for a request that does not exist goes first, to show that only an
      // undecodable or over-long frame is fatal and not an unknown id.
      tunnelFrame unknown;
      unknown.type = "fail";
      unknown.id = "nobody";
      EXPECT_TRUE(a->send(unknown)) << r.name;  // a frame of no pending request is dropped
      EXPECT_FALSE(a->waitEnded(100ms)) << r.name;
      if (a->ended()) {
        std::fprintf(stderr, "%s: the connection ended before the bad frame; again\n", r.name);
        // The dead agent has to leave the store before the next attempt registers its own.
        EXPECT_TRUE(eventually([&] { return relay.store->agentFor("bob", "mac") == nullptr; })) << r.name;
        continue;
      }
      // The write itself may report a cancelled operation when the relay's close comes back
      // before its completion runs.
      a->sendRaw(r.text);
      sent = true;
      EXPECT_TRUE(a->waitEnded()) << r.name;
      // The client seeing the end is not enough; the relay's handler has to have cleaned up as
      // well.
      EXPECT_TRUE(eventually([&] { return relay.store->agentFor("bob", "mac") == nullptr; })) << r.name;
    }
    EXPECT_TRUE(sent) << r.name;
  }
}

// The agent endpoints, with the test standing in for the proxy's end of each request.
class AgentEndpointsTest : public TunnelRoutesTest {
 protected:
  // Does the proxy's part of setting up a request. Without a body the request is registered all
  // the same, which gives the "nothing to download" case.
  PendingPtr pending(relay::testing::StringBody* body = nullptr, const std::string& dev = "mac") {
    PendingPtr p = newTunnelPending("bob", dev);
    p->body = body;
    if (body) {
      // Read as the proxy's handler reads the browser's body.
      p->pieces = std::make_shared<bodyPieces>();
      // The detached reader uses the body and its pieces by reference, so the test has to keep
      // both until the body has been read.
      asio::co_spawn(relay.io->context(), feedPieces(*body, *p->pieces), asio::detached);
    }
    p->abortRead = [this] { aborted = true; };
    relay.store->addPending(p);
    return p;
  }
  // Blocks until the relay answers. For a valid upload that is after somebody has taken the
  // response or the request has ended, so such calls run under std::async.
  base::ClientResponse res(const std::string& id, const std::string& status, const std::string& header = {},
                           std::string body = {}, const std::string& token = {}) {
    std::vector<std::pair<std::string, std::string>> h = {{"X-Tunnel-Status", status}};
    if (!header.empty()) h.emplace_back("X-Tunnel-Header", header);
    return relay.call("POST", "/api/agent/tunnel/res?id=" + id, token.empty() ? relay.mac : token, std::move(body), h);
  }
  // Reads the whole of a taken response's body on the relay's io threads, then lets it go.
  std::string drain(const std::shared_ptr<tunnelResponse>& r) {
    std::promise<std::string> got;
    // The lambda captures nothing and takes the response by value, so the coroutine's frame holds
    // its own share.
    auto read = [](std::shared_ptr<tunnelResponse> r) -> asio::awaitable<std::string> {
      piecesBody body(r->body);
      auto all = co_await body.readAll(1 << 20);
      // Closing finished is what lets the upload handler answer 204. It happens after a failed
      // read too, so the agent's call does not hang.
      r->finished.close();
      co_return all ? *all : std::string("<read failed>");
    };
    // Capturing the promise by reference works because this function waits for its result before
    // returning.
    asio::co_spawn(relay.io->context(), read(r), [&got](std::exception_ptr, std::string s) { got.set_value(s); });
    return got.get_future().get();
  }
  // Atomic because the callback runs on a thread of the relay.
  std::atomic<bool> aborted{false};
};

TEST_F(AgentEndpointsTest, BodyDownload) {
  relay::testing::StringBody body("the browser's body");
  PendingPtr p = pending(&body);
  PendingPtr none = pending();
  struct row {
    const char* name;
    std::string target, token;
    int status;
  } rows[] = {
      {"no id", "/api/agent/tunnel/body", relay.mac, 404},
      {"unknown id", "/api/agent/tunnel/body?id=x", relay.mac, 404},
      {"without a body", "/api/agent/tunnel/body?id=" + none->id, relay.mac, 404},
      {"another device", "/api/agent/tunnel/body?id=" + p->id, relay.pc, 404},
      {"bad token", "/api/agent/tunnel/body?id=" + p->id, "nope", 401},
  };
  // These calls must not spend the claim of p: the real download below uses the same request and
  // has to succeed after another device and a bad token were refused.
  for (const auto& r : rows) {
    auto got = relay.call("GET", r.target, r.token);
    EXPECT_EQ(got.status, r.status) << r.name;
    if (r.status == 404) {
      EXPECT_EQ(field(got, "error"), kNoRequestText) << r.name;
    }
  }
  auto got = relay.call("GET", "/api/agent/tunnel/body?id=" + p->id, relay.mac);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "the browser's body");
  EXPECT_EQ(got.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(p->bodyDone.closed());
  // The body can still be sealed after a complete download.
  EXPECT_TRUE(relay.store->sealBody(p));
  EXPECT_EQ(relay.call("GET", "/api/agent/tunnel/body?id=" + p->id, relay.mac).status, 404);  // a second download
}

TEST_F(AgentEndpointsTest, ResponseUpload) {
  auto h = [](const std::string& jsonText) { return base::base64Encode(jsonText); };
  struct row {
    const char* name;
    std::string status, header;
    int want;
    std::string error;
  } rows[] = {
      {"status 199", "199", "", 400, std::string(kBadStatusText)},
      {"status 600", "600", "", 400, std::string(kBadStatusText)},
      {"no status", "", "", 400, std::string(kBadStatusText)},
      {"status text", "20x", "", 400, std::string(kBadStatusText)},
      {"length with chunking", "200", h(R"({"Content-Length":["5"],"Transfer-Encoding":["chunked"]})"), 400,
       std::string(kBadHeaderText)},
      {"not base64", "200", "***", 400, std::string(kBadHeaderText)},
      {"not an object", "200", h("[1]"), 400, std::string(kBadHeaderText)},
      {"a bad name", "200", h(R"({"a b":["1"]})"), 400, std::string(kBadHeaderText)},
  };
  for (const auto& r : rows) {
    // A new request for each row, as a refused upload uses up its claim.
    PendingPtr p = pending();
    auto got = res(p->id, r.status, r.header);
    EXPECT_EQ(got.status, r.want) << r.name << ": " << got.body;
    EXPECT_EQ(field(got, "error"), r.error) << r.name;
    EXPECT_EQ(res(p->id, "200").status, 404) << r.name << ": the claim is spent";
    relay.store->finishPending(p);
  }

  // Taken by the proxy: 204 once it is done with the body.
  PendingPtr p = pending();
  // The handler answers only when the response has been read to its end, so the upload needs its
  // own thread while the test takes and drains it.
  auto upload = std::async(std::launch::async, [&] {
    return res(p->id, "201", h(R"({"content-type":["text/plain"],"x-a":["1","2"]})"), "hello from the Mac");
  });
  std::shared_ptr<tunnelResponse> taken;
  ASSERT_TRUE(eventually([&] {
    // Popping the offer is what makes the test the taker; from then on the handler can't withdraw
    // it.
    if (auto t = p->res.tryPop()) taken = *t;
    return taken != nullptr;
  }));
  EXPECT_EQ(taken->status, 201);
  // The names were sent in lower case and arrive canonical, with both values of the second header
  // in order.
  EXPECT_EQ(taken->header, (HeaderTable{{"Content-Type", {"text/plain"}}, {"X-A", {"1", "2"}}}));
  EXPECT_EQ(drain(taken), "hello from the Mac");
  auto done = upload.get();
  EXPECT_EQ(done.status, 204);
  EXPECT_TRUE(done.body.empty());

  // The browser left before anyone took it.
  PendingPtr left = pending();
  auto late = std::async(std::launch::async, [&] { return res(left->id, "200", "", "x"); });
  // The request may be finished only once the offer is queued; ending it sooner could make the
  // claim fail with 404 instead of the 410 tested here.
  ASSERT_TRUE(eventually([&] { return left->res.size() == 1; }));
  relay.store->finishPending(left);
  auto gone = late.get();
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(field(gone, "error"), kBrowserGoneText);
}

TEST_F(AgentEndpointsTest, DataWebsocket) {
  // Dials as a device would: the token as a bearer header, the request id in the query and the
  // subprotocol in a header of its own.
  auto dial = [&](const std::string& id, const std::string& token) {
    base::WebSocketOptions o;
    o.headers.set("Authorization", "Bearer " + token);
    o.headers.set("X-Tunnel-Protocol", "vite-hmr");
    return base::dialWebSocketBlocking(relay.url("/api/agent/tunnel/ws?id=" + id, "ws"), std::move(o));
  };
  EXPECT_FALSE(dial("unknown", relay.mac));
  PendingPtr p = pending();
  // The dial after it succeeds with the same id, so a device that doesn't own the request has not
  // spent the claim.
  EXPECT_FALSE(dial(p->id, relay.pc));
  auto ws = dial(p->id, relay.mac);
  ASSERT_TRUE(ws) << ws.error().text();
  std::shared_ptr<tunnelSocket> sock;
  ASSERT_TRUE(eventually([&] {
    if (auto s = p->ws.tryPop()) sock = *s;
    return sock != nullptr;
  }));
  // Closing taken lets the agent's handler return; the connection lives on through the shared
  // socket, as the message sent next shows.
  sock->taken.close();
  EXPECT_EQ(sock->proto, "vite-hmr");
  ASSERT_TRUE(sock->conn->writeBlocking("to the Mac", false, 5s));
  auto m = (*ws)->readBlocking(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "to the Mac");
  EXPECT_FALSE(dial(p->id, relay.mac));  // a second one for the request

  // Nobody takes it: the browser's request ends and the connection is closed.
  PendingPtr left = pending();
  auto ws2 = dial(left->id, relay.mac);
  ASSERT_TRUE(ws2);
  ASSERT_TRUE(eventually([&] { return left->ws.size() == 1; }));
  // Ends the request with the socket still in the queue, so the handler's guard takes it back and
  // cancels the connection, and the read below fails.
  relay.store->finishPending(left);
  EXPECT_FALSE((*ws2)->readBlocking(5s));
}

}  // namespace
}  // namespace tunnel
