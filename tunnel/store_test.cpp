/*
 * Checks the tunnel store's rules on tickets, mint rates, agents and pending requests, then the
 * body handed across threads and the frame encoding. The store tests share a fixture whose fake
 * clock moves only when a test advances it, so expiry and rate limits are tested to the second
 * without waiting. Coroutines are run to their end on an io_context local to the call, which lets
 * each test read results as plain values. Several tests walk a table of steps against one store,
 * where a row depends on the state left by the rows before it.
 */
#include "tunnel/store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "relay/serve_testing.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class StoreTest : public ::testing::Test {
 protected:
  TicketPtr mintFor(const std::string& dev, int port, const std::string& session = "s1", const std::string& user = "bob") {
    return s.mint(user, dev, session, "localhost", port, false);
  }
  // Blocks until the store's coroutine is done: run() returns once nothing is left to do, and the
  // completion handler has set got by then. An exception is not rethrown and reads as false. The
  // wait is spent in real time, not on the fixture's clock.
  bool acquire(const TicketPtr& t, std::chrono::milliseconds wait) {
    asio::io_context ioc;
    bool got = false;
    asio::co_spawn(ioc, s.acquire(t, wait), [&](std::exception_ptr, bool ok) { got = ok; });
    ioc.run();
    return got;
  }
  // Must stay declared before s, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  base::FakeClock clock;
  tunnelStore s{clock};
};

TEST_F(StoreTest, IdenticalMintReusesAndRefreshes) {
  TicketPtr a = mintFor("mac", 5173);
  clock.advance(10min);
  TicketPtr again = mintFor("mac", 5173);
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->used, a->created + 10min);
  // Used at 10 min gives 10 + 15 = 25 min, earlier than the 2 h cap, so the idle limit decides.
  EXPECT_EQ(s.expiry(*a), a->created + 25min);
  // Anything that differs makes a ticket of its own.
  EXPECT_NE(mintFor("mac", 5173, "s2"), a);
  EXPECT_NE(mintFor("pc", 5173), a);
  EXPECT_NE(mintFor("mac", 5174), a);
  EXPECT_NE(s.mint("bob", "mac", "s1", "127.0.0.1", 5173, false), a);
  EXPECT_NE(s.mint("bob", "mac", "s1", "localhost", 5173, true), a);
  // The first ticket and the five variants; the repeated mint added none.
  EXPECT_EQ(s.ticketCount(), 6u);
  EXPECT_EQ(a->id.size(), 32u);
}

// The ninth distinct ticket evicts the least recently used of the other eight, on whichever
// device, and cancels what runs through it; other users' tickets are not counted.
TEST_F(StoreTest, NinthTicketEvictsLeastRecentlyUsedAcrossDevices) {
  std::vector<TicketPtr> held;
  for (int i = 0; i < 8; ++i) {
    // Tickets are used at t=0 to t=7 s, with odd ones on the pc. Reusing the first at t=8 leaves
    // held[1], used at t=1, as the oldest when the ninth comes at t=9.
    held.push_back(mintFor(i % 2 ? "pc" : "mac", 2000 + i));
    clock.advance(1s);
  }
  TicketPtr eves = mintFor("mac", 2000, "e1", "eve");
  // The oldest by use is the second one (a pc ticket) once the first is used again.
  mintFor("mac", 2000);
  clock.advance(1s);
  TicketPtr ninth = mintFor("mac", 3000);
  EXPECT_TRUE(held[1]->ctx->fired());
  EXPECT_EQ(s.lookup(held[1]->id), nullptr);
  for (size_t i = 0; i < held.size(); ++i) {
    if (i != 1) {
      EXPECT_NE(s.lookup(held[i]->id), nullptr) << i;
    }
  }
  EXPECT_NE(s.lookup(ninth->id), nullptr);
  EXPECT_NE(s.lookup(eves->id), nullptr);
  EXPECT_EQ(s.list("bob").size(), 8u);
}

TEST_F(StoreTest, MintRateIsTwentyInAnySixtySeconds) {
  struct step {
    std::chrono::seconds advance;
    int attempts;
    int allowed;
  } steps[] = {
      {0s, 10, 10},   // t=0: 10 recorded
      {30s, 15, 10},  // t=30: 10 more allowed, 5 refused (not recorded)
      {29s, 5, 0},    // t=59: still 20 in the window
      {1s, 12, 10},   // t=60: the ones of t=0 are out (strictly later than now-60s)
      {30s, 1, 1},    // t=90: t=30 ones out as well
  };
  // Each advance counts from the previous row. At t=60 the ten mints of t=30 still count, so 10 of
  // 12 attempts pass; at t=90 those leave and the ten of t=60 remain, so one more passes.
  for (const auto& st : steps) {
    clock.advance(st.advance);
    int allowed = 0;
    for (int i = 0; i < st.attempts; ++i) allowed += s.allowMint("bob");
    EXPECT_EQ(allowed, st.allowed) << "after " << st.advance.count() << "s";
  }
  EXPECT_TRUE(s.allowMint("eve"));
}

TEST_F(StoreTest, MintHistoryOfManyUsersIsPruned) {
  for (int i = 0; i < 129; ++i) s.allowMint("u" + std::to_string(i));
  clock.advance(61s);
  s.allowMint("late");  // 130 users recorded: the quiet ones go
  // The single mint u0 made at the start is 61 s old and no longer counts, so it has the full 20
  // again and the 21st is refused.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.allowMint("u0"));
  EXPECT_FALSE(s.allowMint("u0"));
}

TEST_F(StoreTest, ExpiryIsStrict) {
  struct row {
    const char* name;
    std::chrono::seconds idle;     // since the last use
    std::chrono::seconds created;  // age when looked up
    bool alive;
  } rows[] = {
      {"idle exactly 15 min", 15min, 15min, true},
      {"idle 15 min 1 s", 15min + 1s, 15min + 1s, false},
      {"2 h old, used a second ago", 1s, 2h, true},
      {"2 h 1 s old, used a second ago", 1s, 2h + 1s, false},
  };
  for (const auto& r : rows) {
    TicketPtr t = mintFor("mac", 4000);
    // Splits the age into the time before the last use and the idle time after it. For the third
    // row, 2 h less 1 s passes, the touch resets the idle time, and one more second brings the age
    // to exactly 2 h, which is still alive.
    clock.advance(r.created - r.idle);
    s.touch(t);
    clock.advance(r.idle);
    EXPECT_EQ(s.lookup(t->id) != nullptr, r.alive) << r.name;
    EXPECT_EQ(t->ctx->fired(), !r.alive) << r.name;
    // A ticket still alive would be reused by the next row's identical mint and carry its old
    // creation time along. For an expired one this finds nothing, and the result is ignored.
    s.drop(t->id, "");
  }
}

TEST_F(StoreTest, SlotsAreBoundedAndTiedToTheStoredTicket) {
  TicketPtr t = mintFor("mac", 5000);
  for (int i = 0; i < kTicketSlots; ++i) ASSERT_TRUE(acquire(t, 1s)) << i;
  EXPECT_EQ(t->inflight, kTicketSlots);
  // The wait for a slot runs on real time, so it is measured with the steady clock; the fake one
  // would show no time passing.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquire(t, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  s.release(t);
  EXPECT_TRUE(acquire(t, 1s));

  TicketPtr gone = mintFor("mac", 5001);
  ASSERT_TRUE(s.drop(gone->id, "bob"));
  EXPECT_FALSE(acquire(gone, 1s));
  // A refused acquire must not keep a slot: all 32 are free again and nothing counts as in flight.
  EXPECT_EQ(gone->slots.size(), static_cast<size_t>(kTicketSlots));
  EXPECT_EQ(gone->inflight, 0);
}

// A refused drop must leave the ticket's signal unfired, since firing it would cut off the owner's
// running requests. Dropping the same id twice reports false the second time.
TEST_F(StoreTest, DropChecksTheOwner) {
  TicketPtr t = mintFor("mac", 5000);
  EXPECT_FALSE(s.drop(t->id, "eve"));
  EXPECT_FALSE(t->ctx->fired());
  EXPECT_FALSE(s.drop("nope", ""));
  EXPECT_TRUE(s.drop(t->id, ""));
  EXPECT_TRUE(t->ctx->fired());
  EXPECT_FALSE(s.drop(t->id, ""));
}

TEST_F(StoreTest, SessionAndDeviceEndTheirTickets) {
  TicketPtr a = mintFor("mac", 5000, "s1");
  TicketPtr b = mintFor("mac", 5001, "s2");
  TicketPtr c = mintFor("pc", 5002, "s1");
  auto agent = std::make_shared<tunnelAgent>(relay::Device{"bob", "mac"}, nullptr);
  s.setAgent(agent);
  // A session's end reaches across devices: a on the mac and c on the pc both go, while b, of
  // another session on the mac, stays.
  s.dropSession("s1");
  EXPECT_TRUE(a->ctx->fired());
  EXPECT_TRUE(c->ctx->fired());
  EXPECT_FALSE(b->ctx->fired());
  s.dropSession(std::string(64, 'f'));  // a device token's hash matches nothing
  EXPECT_FALSE(b->ctx->fired());
  s.dropDevice("bob", "mac");
  EXPECT_TRUE(b->ctx->fired());
  EXPECT_TRUE(agent->closed());
  EXPECT_EQ(s.agentFor("bob", "mac"), nullptr);
  EXPECT_EQ(s.ticketCount(), 0u);
}

TEST_F(StoreTest, ListDescribesLiveTickets) {
  EXPECT_TRUE(s.list("bob").empty());
  TicketPtr t = mintFor("mac", 5173);
  clock.advance(90500ms);
  base::json::Array l = s.list("bob");
  ASSERT_EQ(l.size(), 1u);
  const auto& o = l[0].as_object();
  EXPECT_EQ(o.at("ticket").as_string(), t->id);
  EXPECT_EQ(o.at("device").as_string(), "mac");
  EXPECT_EQ(o.at("port").as_int64(), 5173);
  EXPECT_EQ(o.at("host").as_string(), "localhost");
  EXPECT_EQ(o.at("expiresAt").as_string(), utcSeconds(t->created + 15min));
  // 90.5 s idle is reported as 90: the fraction is cut, not rounded.
  EXPECT_EQ(o.at("idleSec").as_int64(), 90);
  EXPECT_EQ(o.at("inflight").as_int64(), 0);
  EXPECT_TRUE(s.list("eve").empty());
  EXPECT_EQ(utcSeconds(base::fromUnixMillis(1767225600999)), "2026-01-01T00:00:00Z");
}

TEST_F(StoreTest, ClaimsBelongToTheirDeviceAndKind) {
  PendingPtr p = newTunnelPending("bob", "mac");
  s.addPending(p);
  PendingPtr withBody = newTunnelPending("bob", "mac");
  relay::testing::StringBody body("x");
  withBody->body = &body;
  s.addPending(withBody);

  struct row {
    const char* name;
    PendingPtr* p;
    const char* user;
    const char* dev;
    Claim kind;
    bool found;
  } rows[] = {
      {"res", &p, "bob", "mac", Claim::res, true},
      {"res again", &p, "bob", "mac", Claim::res, false},
      {"ws", &p, "bob", "mac", Claim::ws, true},
      {"ws again", &p, "bob", "mac", Claim::ws, false},
      {"ctl", &p, "bob", "mac", Claim::ctl, true},
      {"ctl again", &p, "bob", "mac", Claim::ctl, true},
      {"another device of the user", &p, "bob", "pc", Claim::ctl, false},
      {"another user's device of that name", &p, "eve", "mac", Claim::ctl, false},
      {"body of a request without one", &p, "bob", "mac", Claim::body, false},
      {"body", &withBody, "bob", "mac", Claim::body, true},
      {"body again", &withBody, "bob", "mac", Claim::body, false},
  };
  // Order matters, as each claim changes what later rows see. The res, ws and body claims succeed
  // once each and independently of one another, while ctl can be repeated. A wrong user or device
  // gets nothing.
  for (const auto& r : rows) {
    PendingPtr got = s.claim((*r.p)->id, r.user, r.dev, r.kind);
    EXPECT_EQ(got != nullptr, r.found) << r.name;
  }
  EXPECT_EQ(s.claim("missing", "bob", "mac", Claim::ctl), nullptr);
  // Sealing reports whether the agent had claimed the body: true here after the table's body
  // claim, false for p, whose body claim was refused. From then on bodyOf gives null.
  EXPECT_TRUE(s.sealBody(withBody));
  EXPECT_FALSE(s.sealBody(p));
  EXPECT_EQ(s.bodyOf(withBody), nullptr);

  s.finishPending(p);
  EXPECT_TRUE(p->done.closed());
  // Even the repeatable ctl claim fails once the request is finished; only withBody is still
  // pending.
  EXPECT_EQ(s.claim(p->id, "bob", "mac", Claim::ctl), nullptr);
  EXPECT_EQ(s.pendingCount(), 1u);
}

TEST_F(StoreTest, NewerAgentReplacesTheOlder) {
  auto first = std::make_shared<tunnelAgent>(relay::Device{"bob", "mac"}, nullptr);
  auto second = std::make_shared<tunnelAgent>(relay::Device{"bob", "mac"}, nullptr);
  auto other = std::make_shared<tunnelAgent>(relay::Device{"bob", "pc"}, nullptr);
  s.setAgent(first);
  s.setAgent(other);
  s.setAgent(second);
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(second->closed());
  EXPECT_FALSE(other->closed());
  // Removal has to match the connection itself and not just its user and device. Otherwise the
  // late end of a replaced connection would unregister the newer one.
  s.removeAgent(first);  // the old connection's handler ending
  EXPECT_EQ(s.agentFor("bob", "mac"), second);
  s.removeAgent(second);
  EXPECT_EQ(s.agentFor("bob", "mac"), nullptr);
  EXPECT_EQ(s.agentFor("bob", "pc"), other);
}

// A body handed across threads comes out as it was queued: a piece that fits is the same
// buffer, a larger one is cut to what is asked, what a read buffered comes first, and the
// body's end (empty) is told from a break (an error).
TEST(PiecesBody, TakeHandsPiecesOnAsQueued) {
  struct step {
    std::string got;
    bool ok;
  };
  // Queues everything and closes the queue before reading starts, so no take has to wait for a
  // feeder. A run can hold at most kAhead (4) pieces, beyond which tryPush fails. Each result is
  // recorded as text plus success, so a clean end (empty, ok) differs from a break (empty, not
  // ok).
  auto run = [](std::vector<std::string> pieces, bool whole, size_t readFirst) {
    auto p = std::make_shared<bodyPieces>();
    std::vector<const char*> bufs;
    for (auto& piece : pieces) {
      // Noted before the move, to compare with the buffer that take returns.
      bufs.push_back(piece.data());
      EXPECT_TRUE(p->items.tryPush(std::move(piece)));
    }
    p->whole = whole;
    p->items.close();
    std::vector<step> out;
    bool sameBuffer = false;
    // Captures by reference, and the coroutine uses the lambda's captures while it runs; both
    // outlive it because ioc.run() finishes before run returns.
    auto body = [&]() -> asio::awaitable<void> {
      piecesBody b(p);
      if (readFirst > 0) {
        auto r = co_await b.readSome(readFirst);
        out.push_back({r ? *r : std::string(), r.has_value()});
      }
      auto first = co_await b.take();
      sameBuffer = first && !bufs.empty() && first->data() == bufs[0];
      out.push_back({first ? *first : std::string(), first.has_value()});
      auto cut = co_await b.take(2);
      out.push_back({cut ? *cut : std::string(), cut.has_value()});
      for (auto q = b.takeQueued(); q; q = b.takeQueued()) out.push_back({*q, true});
      auto end = co_await b.take();
      out.push_back({end ? *end : std::string(), end.has_value()});
    };
    asio::io_context ioc;
    asio::co_spawn(ioc, body(), asio::detached);
    ioc.run();
    return std::make_pair(out, sameBuffer);
  };
  // Long enough to live on the heap, so moving the string keeps its buffer address; a short string
  // may be stored inside the object and change address when moved.
  std::string big(100000, 'a');
  {
    auto [steps, same] = run({big, "bcdef", "gh"}, true, 0);
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_TRUE(same) << "a piece that fits is handed on, not copied";
    EXPECT_EQ(steps[0].got, big);
    EXPECT_EQ(steps[1].got, "bc");
    // take(2) cut "bcdef" after "bc"; takeQueued then gives the rest of that piece before moving
    // on to "gh".
    EXPECT_EQ(steps[2].got, "def");
    EXPECT_EQ(steps[3].got, "gh");
    EXPECT_TRUE(steps[4].ok && steps[4].got.empty()) << "the end";
  }
  {
    // A read first: the rest of what it buffered comes before the queued pieces.
    auto [steps, same] = run({"abcdef", "gh"}, true, 3);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].got, "abc");
    // Both pieces were buffered by the read of 3 bytes, so what remains comes as one string
    // instead of "def" and then "gh".
    EXPECT_EQ(steps[1].got, "defgh");
    EXPECT_TRUE(steps[2].ok && steps[2].got.empty()) << "the end, and again";
    EXPECT_TRUE(steps[3].ok && steps[3].got.empty());
  }
  {
    auto [steps, same] = run({"abc"}, false, 0);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].got, "abc");
    // Bytes that arrived before the break are still delivered; the error comes after them and
    // repeats on the next take.
    EXPECT_FALSE(steps[1].ok) << "a body that broke off fails";
    EXPECT_FALSE(steps[2].ok);
  }
}

TEST(Frame, EncodesInOrderLeavingOutEmpties) {
  tunnelFrame open;
  open.type = "open";
  open.id = "abc";
  open.method = "GET";
  open.path = "/a?x=1";
  // Given with B first, yet encoded with A first: header names come out sorted, while the values
  // of one name keep their order.
  open.header = {{"B", {"2"}}, {"A", {"1", "3"}}};
  open.port = 5173;
  open.host = "localhost";
  // Left out only when zero, so -1 is written.
  open.length = -1;
  EXPECT_EQ(encodeFrame(open),
            R"({"type":"open","id":"abc","method":"GET","path":"/a?x=1","header":{"A":["1","3"],"B":["2"]},)"
            R"("port":5173,"host":"localhost","length":-1})");
  tunnelFrame bare;
  bare.type = "abort";
  EXPECT_EQ(encodeFrame(bare), R"({"type":"abort","id":""})");

  // Keys match in any letter case and unknown ones such as "extra" are ignored.
  auto back = decodeFrame(R"({"TYPE":"probe","Id":"x","ok":true,"status":403,"error":"不行","extra":1})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, "probe");
  EXPECT_EQ(back->id, "x");
  EXPECT_TRUE(back->ok);
  EXPECT_EQ(back->status, 403);
  EXPECT_EQ(back->error, "不行");
  EXPECT_FALSE(decodeFrame("{nope"));
  // A known key with a value of the wrong type fails the whole frame, just as malformed JSON does.
  EXPECT_FALSE(decodeFrame(R"({"id":5})"));
}

}  // namespace
}  // namespace tunnel
