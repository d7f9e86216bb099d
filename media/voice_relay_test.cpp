// The relay's meeting point: parking, claiming, copying and every way a pair ends.
#include "media/voice_testing.h"

namespace media {
namespace {

using namespace media::testing;

// An agent's parked socket, dialled by hand.
struct Agent {
  // When the handshake is refused, c stays null and *status holds the HTTP status that the refusal
  // tests look at.
  Agent(const LiveRelay& relay, const std::string& token, base::Headers extra = {}) {
    base::WebSocketOptions o;
    o.headers = extra;
    o.headers.set("Authorization", "Bearer " + token);
    o.handshakeStatus = status;
    auto ws = base::dialWebSocketBlocking("ws://127.0.0.1:" + std::to_string(relay.server->port()) + "/api/agent/voice", o);
    if (ws) c = std::move(*ws);
  }
  std::unique_ptr<base::WebSocket> c;
  std::shared_ptr<int> status = std::make_shared<int>(0);
};

class VoiceRelayTest : public DictationFixture {
 protected:
  VoiceRelayTest() { waits.poll = 50ms; }
};

// Park and pair times short enough to wait for.
class VoiceRelayTimesTest : public VoiceRelayTest {
 protected:
  // Runs after the base constructor, so the 50 ms poll stays in force beside these two.
  VoiceRelayTimesTest() {
    waits.park = 2s;
    waits.pair = 3s;
  }
};

TEST_F(VoiceRelayTest, JoinedPairCopiesBothWaysKeepingTypesAndSizes) {
  Agent mac(relay, relay.mac);
  ASSERT_TRUE(mac.c);
  ASSERT_TRUE(parked());
  Phone p = phone();
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(parked(0));  // claimed
  // The text "stop" and the binary "stop" carry the same bytes, so only the type flag tells them
  // apart; the run of 'a' is exactly at the limit of 32,768 bytes and must still pass.
  struct Msg {
    std::string data;
    bool binary;
  } msgs[] = {{R"({"mode":"doubao"})", false}, {"stop", true}, {std::string(kVoiceRelayMessageMaxBytes, 'a'), true},
              {"stop", false}};
  for (const auto& m : msgs) {
    ASSERT_TRUE(m.binary ? p.binary(m.data) : p.text(m.data));
    auto got = mac.c->readBlocking(kHang);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->data, m.data);
    EXPECT_EQ(got->binary, m.binary);
  }
  ASSERT_TRUE(mac.c->writeBlocking(R"({"state":"ready","engine":"seedasr2"})", false, kHang));
  ASSERT_TRUE(mac.c->writeBlocking("\x01\x02", true, kHang));
  auto a = p.ws()->readBlocking(kHang);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, R"({"state":"ready","engine":"seedasr2"})");
  EXPECT_FALSE(a->binary);
  auto b = p.ws()->readBlocking(kHang);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->binary);
  // One byte over the limit ends the pair: both sockets close.
  ASSERT_TRUE(p.binary(std::string(kVoiceRelayMessageMaxBytes + 1, 'b')));
  EXPECT_TRUE(p.closes());
  auto end = mac.c->readBlocking(kHang);
  EXPECT_FALSE(end);
  // A timeout would mean the socket was still open when the wait ran out, so only another error
  // counts as the end of the pair.
  EXPECT_FALSE(end.error().is(base::ErrorKind::timeout));
}

TEST_F(VoiceRelayTest, PhonesWithoutASlot) {
  std::string eveSession = relay.r->NewSession("eve");
  std::string eveMac = relay.r->NewDevice("eve", "mac");
  Agent eves(relay, eveMac);
  ASSERT_TRUE(eves.c);
  ASSERT_TRUE(parked());
  // No slot for bob's mac or pc; eve's mac is another account's and stays parked.
  for (const char* device : {"mac", "pc", ""}) {
    Phone p = phone(device);
    ASSERT_TRUE(p.ok());
    // A phone that speaks before it reads still gets the event (no reset over unread data).
    ASSERT_TRUE(p.hello("doubao"));
    ASSERT_TRUE(p.audio(std::string(32000, '\0')));
    EXPECT_EQ(p.events(), (std::vector<std::string>{"error 请连接已开启语音的 Mac"})) << device;
    EXPECT_TRUE(p.closes()) << device;
  }
  // The refused phones took nothing: eve's slot is still parked, and her own phone reaches it
  // below under the same device name "mac".
  EXPECT_EQ(parkedVoiceSlots(*slots), 1u);
  Phone eve(relay, eveSession, "mac");
  ASSERT_TRUE(eve.text("hello"));
  auto got = eves.c->readBlocking(kHang);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "hello");
}

// The second agent's handshake succeeds and its socket is closed afterwards, while the first keeps
// the slot. That slot then goes to exactly one of two phones dialling together.
TEST_F(VoiceRelayTest, SecondAgentSocketAndRacingPhones) {
  Agent first(relay, relay.mac);
  ASSERT_TRUE(parked());
  Agent second(relay, relay.mac);
  ASSERT_TRUE(second.c);
  auto r = second.c->readBlocking(kHang);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error().is(base::ErrorKind::timeout));
  EXPECT_EQ(parkedVoiceSlots(*slots), 1u);
  // Two phones at once: one is joined to the parked socket, the other gets the error event.
  std::vector<std::unique_ptr<Phone>> phones;
  std::vector<std::jthread> dials;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  phones.resize(2);
  for (int i = 0; i < 2; ++i) dials.emplace_back([&, i] { phones[i] = std::make_unique<Phone>(phone()); });
  // Destroying the jthreads joins them, so both phones exist before they are read.
  dials.clear();
  ASSERT_TRUE(first.c->writeBlocking("joined", false, kHang));
  int joined = 0, refused = 0;
  // Either phone may win the race, so the outcomes are counted instead of tied to an index.
  for (auto& p : phones) {
    auto m = p->ws()->readBlocking(kHang);
    ASSERT_TRUE(m);
    if (m->data == "joined") ++joined;
    if (m->data == R"({"state":"error","text":"请连接已开启语音的 Mac"})") ++refused;
  }
  EXPECT_EQ(joined, 1);
  EXPECT_EQ(refused, 1);
}

// A foreign Origin gets 403 even with a valid token, and an unknown token gets 401 on either
// route; none of these dials leaves a slot behind.
TEST_F(VoiceRelayTest, RefusedHandshakesAndTokens) {
  base::Headers evil;
  evil.set("Origin", "https://evil.example");
  Agent badOrigin(relay, relay.mac, evil);
  EXPECT_FALSE(badOrigin.c);
  EXPECT_EQ(*badOrigin.status, 403);
  Phone phoneOrigin(relay, relay.session, "mac", evil);
  EXPECT_FALSE(phoneOrigin.ok());
  EXPECT_EQ(*phoneOrigin.status, 403);
  Agent badToken(relay, "nope");
  EXPECT_EQ(*badToken.status, 401);
  Phone badSession(relay, "nope", "mac");
  EXPECT_EQ(*badSession.status, 401);
  EXPECT_TRUE(parked(0));
}

// Each time runs from the dial that starts it: measured from before that dial.
TEST_F(VoiceRelayTimesTest, ParkAndPairTimesRunOut) {
  auto t0 = std::chrono::steady_clock::now();
  Agent idle(relay, relay.mac);
  ASSERT_TRUE(parked());
  auto r = idle.c->readBlocking(kHang);
  EXPECT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, waits.park);
  EXPECT_TRUE(parked(0));

  // The same device can park again, as the expired socket gave up its slot.
  Agent mac(relay, relay.mac);
  ASSERT_TRUE(parked());
  t0 = std::chrono::steady_clock::now();
  Phone p = phone();
  ASSERT_TRUE(p.text("hi"));
  // A message that gets through shows the pair was joined, so the close that follows is the end of
  // the pair and not a refusal.
  ASSERT_TRUE(mac.c->readBlocking(kHang));
  EXPECT_TRUE(p.closes());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, waits.pair);
  EXPECT_FALSE(mac.c->readBlocking(kHang));
}

TEST_F(VoiceRelayTest, RevokingTheSessionEndsTheJoinedPair) {
  Agent mac(relay, relay.mac);
  ASSERT_TRUE(parked());
  Phone p = phone();
  ASSERT_TRUE(p.text("hi"));
  ASSERT_TRUE(mac.c->readBlocking(kHang));
  {
    // The test calls revoke with the relay's mutex held, and passes the hash of the session token
    // instead of the token.
    std::lock_guard lk(relay.r->mu);
    relay.r->revoke(relay::hashToken(relay.session));
  }
  EXPECT_TRUE(p.closes());
  auto end = mac.c->readBlocking(kHang);
  EXPECT_FALSE(end);
  EXPECT_FALSE(end.error().is(base::ErrorKind::timeout));
}

TEST_F(VoiceRelayTest, APhoneStillSendingGetsTheMacsLastEvent) {
  Agent mac(relay, relay.mac);
  ASSERT_TRUE(parked());
  Phone p = phone();
  ASSERT_TRUE(p.hello("doubao"));
  ASSERT_TRUE(mac.c->readBlocking(kHang));
  // The agent never reads this audio, so it is still on its way when the last event and the close
  // are sent; the phone must get the event all the same.
  ASSERT_TRUE(p.audio(std::string(64000, '\0')));
  ASSERT_TRUE(mac.c->writeBlocking(R"({"state":"error","text":"没有识别到语音，请再试一次"})", false, kHang));
  // The Mac ends as the agent's session does, with a close after its last event.
  (void)mac.c->closeBlocking(base::kWsCloseNormal, "", kHang);
  EXPECT_EQ(p.events(), std::vector<std::string>{"error 没有识别到语音，请再试一次"});
  EXPECT_TRUE(p.closes());
}

TEST_F(VoiceRelayTest, AnAgentLeavingEndsTheWaitingPhone) {
  auto mac = std::make_unique<Agent>(relay, relay.mac);
  ASSERT_TRUE(parked());
  Phone p = phone();
  ASSERT_TRUE(p.text("hi"));
  ASSERT_TRUE(mac->c->readBlocking(kHang));
  // The agent is destroyed without closeBlocking, unlike the test above, so the pair has to end
  // without an orderly close from its side.
  mac.reset();
  EXPECT_TRUE(p.closes());
}

}  // namespace
}  // namespace media
