/*
 * Exercises the HTTP client end to end over loopback: most tests register handlers on a router,
 * start an in-process server on a free port and call the client's blocking or awaitable forms. Two
 * hand-written socket servers take over where a test needs exact bytes or a connection dropped at
 * a chosen moment. Server and test run on different threads and are stepped by queues: a handler
 * parks on a pop until the test pushes. A replacement getaddrinfo controls name lookups for the
 * whole program. Short time limits are the ones under test; testing::kHang only bounds waits that
 * are expected to succeed.
 */
#include "base/http_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <set>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/any_stream.h"
#include "base/bounded_queue.h"
#include "base/http_server.h"
#include "base/io.h"
#include "base/net_test_util.h"
#include "base/testing.h"
#include "base/router.h"

// The lookups of this test program: kHeldName hangs until released, standing in for a slow
// DNS server; a name under the reserved .test domain has no address, answered at once, so no
// lookup of one outlives its test (and its environment); every other name goes to the C
// library.
namespace {
// The .invalid domain is reserved and never resolves, so no real host can be meant by this name.
constexpr std::string_view kHeldName = "held-lookup.invalid";
// Guards both flags below. heldReleased is never set back, so once a test has released the lookup,
// later lookups of the held name fail at once instead of hanging.
std::mutex heldMu;
std::condition_variable heldCv;
bool heldReleased = false;
bool heldWaiting = false;
}  // namespace

// A definition in the executable is found before the C library's, so lookups made by the client's
// code land here too. The name must stay unmangled and the signature must match for that to work.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT finds the next definition after this one in search order; calling getaddrinfo by
  // name would recurse into this function. The static is initialised once, even with several
  // threads looking up.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  // node may be null in a lookup by service alone, and a string_view must not be built from null,
  // so the pointer is tested first here and below.
  if (node && std::string_view(node) == kHeldName) {
    // The flag is set under the lock and announced before waiting. The wait gives the mutex up, so
    // the test can see heldWaiting while this thread hangs; the predicate covers spurious wakeups
    // and a release that came first.
    std::unique_lock lock(heldMu);
    heldWaiting = true;
    heldCv.notify_all();
    heldCv.wait(lock, [] { return heldReleased; });
    // Even when released the name has no address, so the dial that asked for it ends in an error.
    return EAI_NONAME;
  }
  if (node && std::string_view(node).ends_with(".test")) return EAI_NONAME;
  return real(node, service, hints, res);
}

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits (bounded) for the next item of a queue from a plain thread.
template <class T>
std::optional<T> nextOf(asio::io_context& io, BoundedQueue<T>& q, std::chrono::milliseconds bound = testing::kHang) {
  // The lambda needs a name: a coroutine lambda's captures live in the closure object, not in the
  // coroutine's frame, so a temporary closure would be gone when the body runs.
  auto pop = [&]() -> asio::awaitable<Result<T>> { co_return co_await q.pop(); };
  auto f = asio::co_spawn(asio::make_strand(io), pop(), asio::use_future);
  // A bounded wait turns a missing item into an empty optional, which fails the caller's
  // comparison, instead of hanging the test program.
  if (f.wait_for(bound) != std::future_status::ready) {
    q.close();  // lets the pop end
    return std::nullopt;
  }
  auto r = f.get();
  if (!r) return std::nullopt;
  return *r;
}

// Fixture with one server per test. Members are destroyed in reverse order, so the server goes
// first, then the io threads, and the queues and router that handlers refer to go last; keep that
// order when adding members.
class ClientTest : public ::testing::Test {
 protected:
  // Serves the routes over TLS when a context is given, plain HTTP otherwise. An ASSERT in here
  // leaves only start(), not the calling test.
  void start(std::shared_ptr<TlsContext> tls = nullptr) {
    ServerOptions o;
    o.tls = tls;
    server = std::make_unique<HttpServer>(io, router.handler(), o);
    // Port 0 has the kernel pick a free port, so parallel runs do not collide. The real number is
    // known only after listen(), which is why base is built last.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server->port());
  }
  // The server is stopped and destroyed while its io threads still run, and they are stopped
  // afterwards. The null check covers a test that ended before it made a server.
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    io.stop();
  }
  // Needs start() first, since base is empty until then. The method stays at its default GET, and
  // callers that want another one change it on the returned request.
  ClientRequest get(std::string path) {
    ClientRequest r;
    r.url = base + path;
    return r;
  }

  Router router;
  // What handlers saw, in order of arrival; the test reads it through nextOf().
  BoundedQueue<std::string> events{64};
  // Releases parked handlers, one per pushed item. tryPush needs no co_await, so the plain test
  // thread can call it.
  BoundedQueue<int> go{4};
  IoThreads io{2};
  std::unique_ptr<HttpServer> server;
  std::string base;
};

// Also covers decoding: "/echo/a%20b?q=1" must reach the handler with x = "a b" and without the
// query, so the answer reads "a b:payload".
TEST_F(ClientTest, FetchWholeAwaitableAndBlocking) {
  router.handle("POST /echo/{x}", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto b = co_await req.readBody(1024);
    w.header().set("X-Seen", std::string(req.header("X-Test")));
    w.reply(201, "text/plain", std::string(req.pathValue("x")) + ":" + (b ? *b : "?"));
  });
  start();
  Client c;
  ClientRequest r;
  r.method = "POST";
  r.url = base + "/echo/a%20b?q=1";
  r.headers.set("X-Test", "yes");
  r.body = "payload";
  // The request is taken by value, so r is copied here and can be sent a second time through the
  // awaitable form.
  auto res = c.fetchBlocking(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "a b:payload");
  EXPECT_EQ(res->headers.get("X-Seen"), "yes");
  auto viaCoroutine = [&]() -> asio::awaitable<Result<ClientResponse>> { co_return co_await c.fetch(r); };
  auto f = asio::co_spawn(asio::make_strand(io.context()), viaCoroutine(), asio::use_future);
  ASSERT_EQ(f.wait_for(testing::kHang), std::future_status::ready);
  auto res2 = f.get();
  ASSERT_TRUE(res2);
  EXPECT_EQ(res2->body, "a b:payload");
  // An HTTP error status is still a successful exchange: the Result holds a response with status
  // 404, not an error.
  auto missing = c.fetchBlocking(get("/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

// Lookups run one at a time; a dial to an IP literal needs none and does not wait behind a
// slow one.
TEST_F(ClientTest, LiteralAddressDialsPastAHeldLookup) {
  router.handle("GET /ok", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "text/plain", "ok");
    co_return;
  });
  start();
  // The hanging fetch blocks its caller, so it gets a thread of its own, with a client and request
  // that live entirely there.
  auto held = std::async(std::launch::async, [] {
    ClientRequest r;
    r.url = "http://" + std::string(kHeldName) + ":1/";
    return Client().fetchBlocking(std::move(r), 1024);
  });
  {
    std::unique_lock lock(heldMu);
    // The literal dial must not start before the lookup is known to hang, or it could pass without
    // ever having had a slow lookup ahead of it.
    ASSERT_TRUE(heldCv.wait_for(lock, testing::kHang, [] { return heldWaiting; }));
  }
  // A dial stuck behind the lookup is only let go by releasing it, after 10 s.
  std::atomic<bool> done{false}, releasedFirst{false};
  // Watchdog and release in one: it polls done every 10 ms for up to 1000 rounds, then releases
  // the lookup in either case, so the held fetch can end even when the test fails.
  std::thread release([&] {
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(heldMu);
    // If the literal fetch finished first, done is true and this stores false. If all 1000 rounds
    // passed, done is still false and this stores true, which fails the test.
    releasedFirst = !done;
    heldReleased = true;
    heldCv.notify_all();
  });
  auto r = Client().fetchBlocking(get("/ok"), 1024);
  done = true;
  // Joined before any ASSERT can return: destroying a thread that is still joinable ends the
  // program.
  release.join();
  EXPECT_FALSE(releasedFirst);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  // Waits for the held fetch and expects an error, as its name lookup came back empty.
  EXPECT_FALSE(held.get());
}

// A server that answers before it reads the body, then closes: the answer reaches the
// client whether the body fitted in the socket buffers or not.
TEST_F(ClientTest, EarlyAnswerBeforeTheBodyIsRead) {
  router.handle("POST /early", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(413, "text/plain", "too big");
    co_return;
  });
  start();
  // 1000 bytes, 200 KiB and 3 MiB, none of which the handler reads. With the larger ones the
  // client can still be writing when the 413 arrives, so a stalled or failed body write must not
  // hide the answer.
  for (size_t n : {size_t{1000}, size_t{200} << 10, size_t{3} << 20}) {
    SCOPED_TRACE(n);
    ClientRequest q = get("/early");
    q.method = "POST";
    q.body = std::string(n, 'x');
    auto r = Client().fetchBlocking(std::move(q), 1024);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "too big");
  }
}

TEST_F(ClientTest, RedirectIsRefused) {
  router.handle("/moved", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Location", "/elsewhere");
    w.writeHeader(302);
    co_return;
  });
  start();
  Client c;
  auto r = c.fetchBlocking(get("/moved"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isRedirectRefused(r.error()));
  EXPECT_EQ(r.error().text(), kRedirectRefusedText);
  // Adding context to the error must not lose the mark, so callers further up can still recognise
  // a refused redirect.
  EXPECT_TRUE(isRedirectRefused(wrap(r.error(), "ctx")));
  // open() has to refuse as soon as the head is in, before handing out a stream.
  auto s = c.openBlocking(get("/moved"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(isRedirectRefused(s.error()));
}

TEST_F(ClientTest, TimeoutsOnSilenceOverallAndHandshake) {
  router.handle("/silent", [&](Request&, ResponseWriter&) -> asio::awaitable<void> {
    // Nothing is written before the pop, so the client does not even get a head until the test
    // pushes.
    co_await go.pop();
  });
  router.handle("/trickle", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // 100 dots 50 ms apart take about 5 s, so a 300 ms bound on the exchange cuts in after a
    // handful of them, while no single gap is long. A failed flush means the client has gone and
    // ends the loop early.
    for (int i = 0; i < 100; ++i) {
      w.write(".");
      if (!co_await w.flush()) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      // as_tuple returns the error code as a value, so a cancelled timer does not throw out of the
      // handler.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  });
  start();
  struct Case {
    const char* name;
    std::chrono::milliseconds silence, overall;
    const char* path;
  };
  // Zero switches a limit off, so each row leaves just one of the two in force and the time-out
  // can be put down to it.
  const Case cases[] = {
      {"silence before the head", 200ms, 0ms, "/silent"},
      {"whole exchange", 0ms, 300ms, "/trickle"},  // bytes keep coming, but too slowly
  };
  for (const auto& k : cases) {
    ClientOptions o;
    o.silenceTimeout = k.silence;
    o.timeout = k.overall;
    Client c(o);
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.fetchBlocking(get(k.path));
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(r.error().is(ErrorKind::timeout)) << k.name << ": " << r.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << k.name;  // there is no other limit
  }
  // A peer that accepts but never speaks TLS: the handshake counts toward the connect bound.
  asio::ip::tcp::acceptor mute(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io.context());
  mute.async_accept(held, [](boost::system::error_code) {});
  ClientOptions o;
  o.connectTimeout = 200ms;
  Client c(o);
  ClientRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/";
  auto t0 = std::chrono::steady_clock::now();
  auto res = c.fetchBlocking(r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::timeout)) << res.error().text();
  // The default is 10 s, so ending within 8 s shows that the 200 ms option was applied to the
  // handshake.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kClientConnectTimeout - 2s);  // not the default bound
  // Lets the /silent handler finish instead of staying parked into the teardown.
  go.tryPush(1);
}

TEST_F(ClientTest, StreamedDownloadLineByLineWithQuietLimit) {
  // Parks twice: once between the first line and the rest, and once at the end, so the connection
  // stays open with nothing to read.
  router.handle("GET /api/agent/down", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Content-Type", "application/octet-stream");
    w.write("P\n");
    co_await w.flush();
    co_await go.pop();
    w.write("J 2\n{}\n");
    co_await w.flush();
    co_await go.pop();  // then silence
  });
  start();
  Client c;
  // Returns with the head alone; the handler is still in the middle of its body.
  auto s = c.openBlocking(get("/api/agent/down"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->status(), 200);
  EXPECT_EQ((*s)->headers().get("Content-Type"), "application/octet-stream");
  auto l1 = (*s)->readLineBlocking(4096, testing::kHang);
  ASSERT_TRUE(l1);
  EXPECT_EQ(*l1, "P\n");  // before the server has written the job
  // Pushed only after the first line was read, which proves that flushed bytes reach the reader
  // without waiting for more of the body.
  go.tryPush(1);
  auto l2 = (*s)->readLineBlocking(4096, testing::kHang);
  ASSERT_TRUE(l2);
  EXPECT_EQ(*l2, "J 2\n");
  // "J 2\n{}\n" may arrive in one piece: the line read takes "J 2\n", and the three bytes left
  // over must still be there for this read.
  auto payload = (*s)->readFullBlocking(3, testing::kHang);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "{}\n");
  auto t0 = std::chrono::steady_clock::now();
  // The handler is on its second pop, so nothing comes. The client has no silence limit set, so
  // the 200 ms given to this call are what ends it.
  auto quiet = (*s)->readLineBlocking(4096, 200ms);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().is(ErrorKind::timeout));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  go.tryPush(1);
}

TEST_F(ClientTest, StreamedUploadFramesArriveAsWritten) {
  router.handle("POST /api/agent/up", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    for (;;) {
      // Fails at the body's end as well as on a broken connection, and either way the loop ends.
      // The line keeps its newline, hence "P\n" in the events.
      auto line = co_await req.body().readLine(4096);
      if (!line) break;
      events.tryPush(*line);
    }
    w.reply(200, "text/plain", "bye");
  });
  start();
  Client c;
  ClientRequest r;
  r.method = "POST";
  r.url = base + "/api/agent/up";
  r.headers.set("Content-Type", "application/octet-stream");
  auto up = c.uploadBlocking(r);
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_TRUE((*up)->writeBlocking("P\n", testing::kHang));
  // Each piece must be seen by the handler before the next is written. A client that held small
  // chunks back would leave this wait empty.
  EXPECT_EQ(nextOf(io.context(), events), "P\n");
  ASSERT_TRUE((*up)->writeBlocking("A 1\n", testing::kHang));
  EXPECT_EQ(nextOf(io.context(), events), "A 1\n");
  // The handler answers only after its read loop ends, so the body has to be finished before the
  // response is awaited.
  ASSERT_TRUE((*up)->finishBlocking(testing::kHang));
  auto res = (*up)->responseBlocking(testing::kHang);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "bye");
}

TEST_F(ClientTest, StuckUploadWriteGivesUpAtItsLimit) {
  router.handle("POST /stuck", [&](Request&, ResponseWriter&) -> asio::awaitable<void> {
    co_await go.pop();  // never reads the body
  });
  start();
  Client c;
  ClientRequest r;
  r.method = "POST";
  r.url = base + "/stuck";
  auto up = c.uploadBlocking(r);
  ASSERT_TRUE(up);
  std::string piece(1 << 20, 'x');
  Result<void> w;
  int writes = 0;
  auto t0 = std::chrono::steady_clock::now();
  // Writes 1 MiB pieces until one fails. Early pieces succeed because socket buffers take them;
  // once those are full a write stalls and its 300 ms run out. After 256 successful writes the
  // loop gives up with w still true, and the assertion below reports it.
  while ((w = (*up)->writeBlocking(piece, 300ms)) && ++writes < 256) {
  }
  ASSERT_FALSE(w) << "socket buffers never filled";
  EXPECT_TRUE(w.error().is(ErrorKind::timeout)) << w.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // A chunk cut off part-way cannot be continued without breaking the framing, so the time-out
  // ends the whole upload and not just that one write.
  EXPECT_FALSE((*up)->writeBlocking("more", 300ms));  // the upload is closed
  go.tryPush(1);
}

// A handler writes into the response of another request that waits, as the fetch relay does.
TEST_F(ClientTest, AnotherHandlerPipesIntoAWaitingResponse) {
  // Carries a pointer to the writer of the parked /fetch handler. It is good only while that
  // handler waits on piped, because the writer goes with its request.
  BoundedQueue<ResponseWriter*> waiting(1);
  BoundedQueue<int> piped(1);
  router.handle("GET /fetch", [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    waiting.tryPush(&w);
    co_await piped.pop();  // the answer is written by the other handler meanwhile
  });
  router.handle("POST /answer", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // Waits if /answer arrives before /fetch, so the two requests may come in either order.
    auto target = co_await waiting.pop();
    if (!target) co_return;
    ResponseWriter* out = *target;
    out->header().set("Content-Type", "text/plain");
    out->writeHeader(202);
    for (;;) {
      // Fails once the posted body has ended, which ends the loop. Each piece is flushed on its
      // own, so the waiting side receives it as it comes.
      auto piece = co_await req.body().readSome(32768);
      if (!piece) break;
      out->write(*piece);
      if (!co_await out->flush()) break;
    }
    // Must follow the last use of out: from here on the /fetch handler can return and end its
    // response.
    piped.tryPush(1);
    w.reply(200, "application/json", "{\"ok\":true}");
  });
  start();
  Client c;
  // The browser's head comes only once the answer starts: post the answer meanwhile.
  std::thread t([&] {
    ClientRequest r;
    r.method = "POST";
    r.url = base + "/answer";
    r.body = "the answer";
    auto res = c.fetchBlocking(r);
    EXPECT_TRUE(res && res->status == 200);
  });
  auto s = c.openBlocking(get("/fetch"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->status(), 202);
  auto all = (*s)->readAllBlocking(1024, testing::kHang);
  t.join();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, "the answer");
}

TEST_F(ClientTest, TlsWithAThrowawayCertificate) {
  // The certificate is its own root: the server presents it, and the client is told to trust
  // exactly that one.
  auto cert = nettest::makeTestCert();
  auto sctx = TlsContext::server(cert.certPem, cert.keyPem);
  ASSERT_TRUE(sctx) << sctx.error().text();
  router.handle("GET /secure", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.write(req.tls() ? "tls" : "plain");
    co_return;
  });
  start(*sctx);
  auto trusted = TlsContext::client(cert.certPem);
  ASSERT_TRUE(trusted);
  ClientOptions o;
  o.tls = *trusted;
  Client c(o);
  // The name check must accept the certificate both for an IP literal and for a host name, which
  // are matched against different kinds of entries.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    ClientRequest r;
    r.url = "https://" + host + ":" + std::to_string(server->port()) + "/secure";
    auto res = c.fetchBlocking(r);
    ASSERT_TRUE(res) << host << ": " << res.error().text();
    EXPECT_EQ(res->body, "tls");
  }
  // The throwaway certificate chains to no system root, so the handshake must fail.
  Client untrusting;  // system roots only
  EXPECT_FALSE(untrusting.fetchBlocking(get("/secure")));
}

TEST_F(ClientTest, UnverifiedTlsOnlyForLoopbackAndRedirectsPassedOn) {
  auto cert = nettest::makeTestCert();
  auto sctx = TlsContext::server(cert.certPem, cert.keyPem);
  ASSERT_TRUE(sctx);
  router.handle("GET /moved", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Location", "/elsewhere");
    w.writeHeader(302);
    co_return;
  });
  start(*sctx);
  ClientOptions o;
  o.insecureLoopbackTls = true;
  // Turns the outcome of RedirectIsRefused around: the same 302 now comes back as an ordinary
  // answer with its Location header.
  o.passRedirects = true;
  auto res = Client(o).fetchBlocking(get("/moved"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.get("Location"), "/elsewhere");
}

// A policy sees every address before its socket connects, and a literal-only policy resolves
// no name.
TEST_F(ClientTest, DialPolicyChecksEachAddress) {
  router.handle("GET /who", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "text/plain", req.remoteIp());
    co_return;
  });
  start();
  // Shared with the check by value, so the list stays valid for as long as a client holds the
  // policy.
  auto seen = std::make_shared<std::vector<std::string>>();
  auto policy = std::make_shared<DialPolicy>();
  // Names are not looked up: the host text itself goes to the check, which here rejects everything
  // but 127.0.0.1.
  policy->literalOnly = true;
  policy->check = [seen](const std::string& ip, uint16_t) -> Result<void> {
    seen->push_back(ip);
    if (ip != "127.0.0.1") return fail("not allowed: " + ip);
    return {};
  };
  ClientOptions o;
  o.dial = policy;
  Client c(o);
  auto ok = c.fetchBlocking(get("/who"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "127.0.0.1");
  ClientRequest named;
  named.url = "http://localhost:" + std::to_string(server->port()) + "/who";
  auto refused = c.fetchBlocking(named);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not allowed: localhost");
  // One entry per request. Had "localhost" been resolved, its addresses would have shown up in the
  // list as well.
  EXPECT_EQ(*seen, (std::vector<std::string>{"127.0.0.1", "localhost"}));
}

// A server that listens on ::1 only is reached after 127.0.0.1 refused the connection.
TEST_F(ClientTest, RefusedLoopbackRetriedOnIPv6) {
  router.handle("GET /who", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "text/plain", req.remoteIp());
    co_return;
  });
  // 127.0.0.1 on the same port is held bound without listening, so it refuses whatever else
  // runs on the machine.
  asio::ip::tcp::socket v4(io.context());
  bool held = false;
  // The server picks a port on ::1 and the same number is then bound on 127.0.0.1. Another process
  // may hold that one, so up to 20 rounds try again with a new server and port.
  for (int tries = 0; tries < 20 && !held; ++tries) {
    server = std::make_unique<HttpServer>(io, router.handler());
    if (!server->listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback";
    boost::system::error_code ec;
    // A socket that is already open cannot be opened again, so the one left from a failed round is
    // closed first.
    if (v4.is_open()) v4.close();
    v4.open(asio::ip::tcp::v4());
    v4.bind({asio::ip::make_address("127.0.0.1"), server->port()}, ec);
    held = !ec;
  }
  ASSERT_TRUE(held);
  std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/who";
  ClientRequest r;
  r.url = url;
  // Without a policy the refusal is reported as it is, and ::1 is not tried.
  auto plain = Client().fetchBlocking(r);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(isConnectionRefused(plain.error())) << plain.error().text();
  auto policy = std::make_shared<DialPolicy>();
  policy->literalOnly = true;
  policy->retryIPv6 = true;
  ClientOptions o;
  o.dial = policy;
  auto res = Client(o).fetchBlocking(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "::1");
}

// An upload with a declared length goes out as it is, a chunked one in chunks; first bytes
// given with the request go in the head's write (a whole body with its end), and the answer
// can be read as a stream.
TEST_F(ClientTest, UploadWithDeclaredLengthAndStreamedAnswer) {
  router.handle("POST /len", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    auto b = co_await req.readBody(1024);
    w.reply(200, "text/plain", std::to_string(req.contentLength()) + ":" + (b ? *b : "?"));
  });
  start();
  // The answer starts with the length the server saw, -1 for a chunked body. For example {6,
  // "abc", {"def"}} declares 6 bytes, sends "abc" with the head and "def" after it, and gets
  // "6:abcdef". The last row is a whole but empty chunked body, giving "-1:".
  struct row {
    int64_t length;
    std::string first;
    std::vector<std::string> writes;
    bool whole;
    std::string answer;
  } rows[] = {{6, "", {"abc", "def"}, false, "6:abcdef"},  {6, "abc", {"def"}, false, "6:abcdef"},
              {6, "abcdef", {}, false, "6:abcdef"},      {-1, "abc", {"def"}, false, "-1:abcdef"},
              {-1, "abcdef", {}, true, "-1:abcdef"},     {-1, "", {}, true, "-1:"}};
  for (const auto& row : rows) {
    auto run = [&]() -> asio::awaitable<Result<std::string>> {
      ClientRequest r;
      r.method = "POST";
      r.url = base + "/len";
      r.length = row.length;
      r.body = row.first;
      r.whole = row.whole;
      Client c;
      auto up = co_await c.upload(std::move(r));
      // Failures travel back in the Result, because gtest's ASSERT macros use a plain return,
      // which a coroutine may not contain.
      if (!up) co_return fail(up.error());
      for (const auto& piece : row.writes) {
        auto w = co_await (*up)->write(piece);
        if (!w) co_return fail("write failed");
      }
      // Called in every row, also for a whole body whose end has already gone out with the head.
      auto fin = co_await (*up)->finish();
      if (!fin) co_return fail("finish failed");
      auto s = co_await (*up)->stream();
      if (!s) co_return fail(s.error());
      // Destroys the upload inside the Result while the stream lives on: the connection has
      // changed hands, so this must not close it.
      up->reset();
      co_return co_await (*s)->readAll(1024);
    };
    auto f = asio::co_spawn(asio::make_strand(io.context()), run(), asio::use_future);
    ASSERT_EQ(f.wait_for(testing::kHang), std::future_status::ready);
    auto got = f.get();
    ASSERT_TRUE(got) << row.answer << " " << row.first << ": " << got.error().text();
    EXPECT_EQ(*got, row.answer) << row.first;
  }
}

// Bodies in chunks of mixed sizes (framing between large chunks, chunks split across reads)
// and of a declared length come through whole, each byte in its place, whatever the reader's
// piece size: the upload's chunks read by the server, the answer's by the client.
TEST_F(ClientTest, ChunkedAndDeclaredBodiesArriveWholeInAnyPieces) {
  // Together 689153 bytes. Tiny chunks sit next to large ones, so chunk headers fall between big
  // reads and inside small ones.
  const std::vector<size_t> sizes{3, 70000, 5, 300000, 17000, 1, 40000, 262144};
  std::string pattern;
  for (size_t n : sizes) pattern.resize(pattern.size() + n);
  // i * 131 alone would repeat every 256 bytes; adding i / 7 breaks that. Byte 0 is 0 and byte 256
  // is 36, so a block shifted by 256 does not compare equal.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  router.handle("POST /echo", [&](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    const size_t piece = std::stoul(req.query("piece").value_or("1"));
    std::string got;
    for (;;) {
      auto b = co_await req.body().readSome(piece);
      if (!b) break;
      if (b->size() > piece) co_return w.reply(500, "text/plain", "piece too large");
      got += *b;
    }
    // The read loop ends the same way on a clean end and on a failure; finished() tells them
    // apart.
    if (!req.body().finished()) co_return w.reply(500, "text/plain", "broken");
    // With "whole" the answer goes out in one reply of known size; otherwise it is flushed in the
    // same sizes as the upload, without a declared length.
    if (req.query("whole")) co_return w.reply(200, "application/octet-stream", got);
    w.header().set("Content-Type", "application/octet-stream");
    size_t at = 0;
    for (size_t n : sizes) {
      auto f = co_await w.flushWith(std::string_view(got).substr(at, n));
      if (!f) co_return;
      at += n;
    }
  });
  start();
  // From 1000, which splits the 300000-byte chunk into at least 300 reads, up to 1 MiB, more than
  // the whole body. Each size runs with both forms of the answer.
  for (size_t piece : {size_t{1000}, size_t{65536}, size_t{262144}, size_t{1} << 20}) {
    for (bool whole : {false, true}) {
      auto run = [&]() -> asio::awaitable<Result<std::string>> {
        ClientRequest r;
        r.method = "POST";
        r.url = base + "/echo?piece=" + std::to_string(piece) + (whole ? "&whole=1" : "");
        Client c;
        auto up = co_await c.upload(std::move(r));
        if (!up) co_return fail(up.error());
        size_t at = 0;
        for (size_t n : sizes) {
          auto w = co_await (*up)->write(pattern.substr(at, n));
          if (!w) co_return fail("write failed");
          at += n;
        }
        auto fin = co_await (*up)->finish();
        if (!fin) co_return fail("finish failed");
        auto s = co_await (*up)->stream();
        if (!s) co_return fail(s.error());
        up->reset();
        // The handler reports its own trouble with a 500, so the status is checked before the body
        // is compared.
        if ((*s)->status() != 200) co_return fail("status " + std::to_string((*s)->status()));
        std::string out;
        for (;;) {
          auto b = co_await (*s)->readSome(piece);
          if (!b) {
            if (!(*s)->finished()) co_return fail(b.error());
            break;
          }
          if (b->size() > piece) co_return fail("piece too large");
          out += *b;
        }
        co_return out;
      };
      auto f = asio::co_spawn(asio::make_strand(io.context()), run(), asio::use_future);
      ASSERT_EQ(f.wait_for(testing::kHang), std::future_status::ready);
      auto got = f.get();
      ASSERT_TRUE(got) << piece << " " << whole << ": " << got.error().text();
      EXPECT_EQ(got->size(), pattern.size()) << piece << " " << whole;
      // A plain bool, so that a mismatch does not print two strings of almost 700 KB.
      EXPECT_TRUE(*got == pattern) << piece << " " << whole;
    }
  }
}

TEST_F(ClientTest, UnixSocketForAnyHostAndNoProxyFromTheEnvironment) {
  router.handle("GET /who", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "text/plain", std::string(req.header("Host")) + " " + req.remoteAddr());
    co_return;
  });
  start();
  // The process id keeps test programs that run at the same time from taking each other's socket
  // path.
  std::string sock = std::filesystem::temp_directory_path() / ("orvik-http-" + std::to_string(::getpid()) + ".sock");
  ::unlink(sock.c_str());
  ASSERT_TRUE(server->listenUnix(sock));
  // The path is in use by the first listener, so a second one is turned away instead of replacing
  // it.
  EXPECT_FALSE(server->listenUnix(sock));
  ClientOptions o;
  o.unixSocket = sock;
  o.timeout = 2s;
  Client c(o);
  // Neither host could be dialled by name. Both reach the socket, and the Host header still
  // carries what the URL said, for example "example.invalid:9 unix".
  for (std::string host : {"unix", "example.invalid:9"}) {
    ClientRequest r;
    r.url = "http://" + host + "/who";
    auto res = c.fetchBlocking(r);
    ASSERT_TRUE(res) << host << ": " << res.error().text();
    EXPECT_EQ(res->body, host + " unix");
  }
  // A proxy named in the environment is never used: the request still reaches the server.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // Nothing is expected to listen on port 1, so a client that heeded the variables would fail.
  // This one is built after they are set, so a reading at construction would show too.
  ClientOptions plain;
  plain.timeout = 2s;
  auto direct = Client(plain).fetchBlocking(get("/who"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->status, 200);
  server->stop();
  ClientRequest again;
  again.url = "http://unix/who";
  // With the server stopped nothing answers on the socket, and the client must report that, not
  // fall back to dialling the host.
  auto gone = c.fetchBlocking(again);
  EXPECT_FALSE(gone);
  ::unlink(sock.c_str());
}

TEST_F(ClientTest, KeptConnectionsReusedWithinTheIdleLimitAndTime) {
  // The peer address includes the client's port, so two equal answers came over the same
  // connection and a different one means a new connection.
  router.handle("GET /who", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "text/plain", req.remoteAddr());
    co_return;
  });
  start();
  ClientOptions o;
  o.maxIdlePerHost = 2;
  o.idleTimeout = 3s;  // longer than any pause between the requests below
  Client c(o);
  // Waits until a client's pool holds n idle connections.
  auto idleOf = [](Client& cl, size_t n) {
    // A connection goes back to the pool some time after its answer was read, so the count is
    // polled, not checked once.
    for (auto end = std::chrono::steady_clock::now() + testing::kHang;
         cl.idleConnections() != n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    return cl.idleConnections() == n;
  };
  auto idleIs = [&](size_t n) { return idleOf(c, n); };
  auto first = c.fetchBlocking(get("/who"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(idleIs(1));
  // fetch() and open() take turns on the one idle connection, so both must hand it back in a state
  // the other can use.
  for (int i = 0; i < 3; ++i) {
    auto again = c.fetchBlocking(get("/who"));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->body, first->body) << "fetch " << i << " had a new connection";
    auto s = c.openBlocking(get("/who"));
    ASSERT_TRUE(s);
    auto all = (*s)->readAllBlocking(1024, testing::kHang);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, first->body) << "stream " << i;
    s->reset();  // gives the connection back soon after
    ASSERT_TRUE(idleIs(1));
  }
  // Four at once: four connections, two of them kept.
  std::vector<std::unique_ptr<ClientStream>> open;
  std::set<std::string> peers;
  // All four streams are held before any is read or released, so none can take over another's
  // connection: one uses the idle connection and three are dialled.
  for (int i = 0; i < 4; ++i) {
    auto s = c.openBlocking(get("/who"));
    ASSERT_TRUE(s);
    open.push_back(std::move(*s));
  }
  for (auto& s : open) {
    auto all = s->readAllBlocking(1024, testing::kHang);
    ASSERT_TRUE(all);
    peers.insert(*all);
  }
  EXPECT_EQ(peers.size(), 4u);
  // All four answers were read to the end, so each connection could be kept; the limit of 2 has
  // the other two closed.
  open.clear();
  EXPECT_TRUE(idleIs(2));
  // An answer left unread is not kept. A client of its own: the last two of the four may still
  // be on their way back to the first one's pool.
  {
    Client other(o);
    auto kept = other.fetchBlocking(get("/who"));
    ASSERT_TRUE(kept);
    ASSERT_TRUE(idleOf(other, 1));
    auto unread = other.openBlocking(get("/who"));
    ASSERT_TRUE(unread);
    // A connection in use does not count as idle, so the pool is empty while the stream is held.
    EXPECT_EQ(other.idleConnections(), 0u);
    unread->reset();
    // Something that must not happen cannot be polled for, so this leaves time for a wrongly kept
    // connection to appear.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(other.idleConnections(), 0u);
  }
  EXPECT_TRUE(idleIs(0));  // the idle time-out
  auto fresh = c.fetchBlocking(get("/who"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(peers.count(fresh->body), 0u);
}

// A server that drops each kept connection when its second request arrives.
class DroppingServer {
 public:
  // Serves connections one after another with blocking calls on its own thread. The port is stored
  // before the thread starts and is ready once the constructor returns.
  DroppingServer() : acc_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acc_.local_endpoint().port();
    th_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acc_.accept(s, ec);
        // The destructor wakes accept() with a connection of its own, so the flag is looked at
        // after accepting and that connection is not counted.
        if (ec || stop_) return;
        ++accepted;
        std::string buf;
        // Reads up to the blank line that ends a head; false means the peer closed or the read
        // failed.
        auto request = [&]() {
          char b[4096];
          while (buf.find("\r\n\r\n") == std::string::npos) {
            size_t n = s.read_some(asio::buffer(b), ec);
            if (ec) return false;
            buf.append(b, n);
          }
          buf.erase(0, buf.find("\r\n\r\n") + 4);
          buf.clear();  // bodies here are small and come with the head
          return true;
        };
        if (!request()) continue;
        // A declared length and no "Connection: close" leave the connection reusable, so the
        // client puts it in its pool.
        asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
        // The second request is read in full and then dropped without a single answer byte, which
        // is the one case where sending it again is allowed.
        if (request()) s.close(ec);
      }
    });
  }
  // Sets the flag before connecting, so that the accept() this wakes sees it, then joins.
  ~DroppingServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io_);
    s.connect(acc_.local_endpoint(), ec);
    th_.join();
  }
  uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  // Never run: the sockets are used only through synchronous calls. Declared before the acceptor,
  // which refers to it, and the thread comes last so that everything it uses exists.
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

TEST(ClientPool, DroppedKeptConnectionRetriedOnlyForReplayableRequests) {
  struct row {
    std::string method;
    // PUT is refused a retry as well, although HTTP counts it as idempotent: the client repeats
    // only methods that do not change anything.
    bool ok;
  } rows[] = {{"GET", true}, {"HEAD", true}, {"POST", false}, {"PUT", false}};
  for (const auto& r : rows) {
    // Declared before the client, so the client is destroyed first. The server thread may still be
    // reading from a kept connection, and its destructor waits for that thread.
    DroppingServer srv;
    ClientOptions o;
    o.maxIdlePerHost = 8;
    Client c(o);
    ClientRequest q;
    q.url = "http://127.0.0.1:" + std::to_string(srv.port) + "/";
    auto one = c.fetchBlocking(q);
    ASSERT_TRUE(one) << one.error().text();
    // The second request must find the connection back in the pool, or it would dial a new one and
    // never meet the drop.
    for (int i = 0; i < 100 && c.idleConnections() < 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(c.idleConnections(), 1u);
    q.method = r.method;
    if (r.method == "POST" || r.method == "PUT") q.body = "x";
    auto two = c.fetchBlocking(q);
    EXPECT_EQ(bool(two), r.ok) << r.method;
    if (two) {
      EXPECT_EQ(two->status, 200) << r.method;
    } else {
      EXPECT_TRUE(two.error().is(ErrorKind::closed)) << r.method << ": " << two.error().text();
    }
    // A retried request makes two connections, the dropped one and its replacement. A POST or PUT
    // stays at one and reports ErrorKind::closed.
    EXPECT_EQ(srv.accepted.load(), r.ok ? 2 : 1) << r.method;
  }
}

// A server that answers one request with these bytes in a single write, then closes once the
// client has (or at once, for a body that ends with the connection).
class OneAnswerServer {
 public:
  OneAnswerServer(std::string answer, bool closeAfter)
      : acc_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acc_.local_endpoint().port();
    th_ = std::thread([this, answer = std::move(answer), closeAfter] {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      // Each way out of the thread fulfils the promise, so a test waiting on it is not left
      // hanging when the accept or a read fails.
      if (ec) return written.set_value();
      std::string buf;
      char b[4096];
      while (buf.find("\r\n\r\n") == std::string::npos) {
        size_t n = s.read_some(asio::buffer(b), ec);
        if (ec) return written.set_value();
        buf.append(b, n);
      }
      asio::write(s, asio::buffer(answer), ec);
      // The whole answer has been handed to the kernel by now; the test waits for this before it
      // counts reads.
      written.set_value();
      // Returning destroys the socket, and that close is what marks the end of a body without a
      // declared length.
      if (closeAfter) return;
      while (!ec) (void)s.read_some(asio::buffer(b), ec);
    });
  }
  ~OneAnswerServer() { th_.join(); }
  uint16_t port = 0;
  std::promise<void> written;

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  std::thread th_;
};

TEST(ClientStreamReads, WhatHasArrivedComesInPiecesAsLargeAsAsked) {
  std::string body;
  std::string chunked;
  for (int i = 0; i < 200; ++i) {
    // Sizes run from 1 to 300: i = 0 gives 1 and i = 1 gives 38, sent as "26" in hex. The letter
    // changes with each chunk, so a lost or swapped one shows.
    std::string piece(static_cast<size_t>(i * 37 % 300 + 1), static_cast<char>('a' + i % 26));
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
    body += piece;
  }
  // The chunk of size zero ends the body.
  chunked += "0\r\n\r\n";
  const std::string big(100000, 'z');
  struct row {
    std::string name, answer, body;
    bool closeAfter;
    size_t ask;
    // 20 is far below the 200 chunks sent, so those rows pass only if a read gathers many chunks
    // that have already arrived.
    size_t maxReads;  // 0: any
  } rows[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, body, false, 1 << 20, 20},
      {"chunked, small pieces", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, body, false, 1000, 0},
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big, big, false, 1 << 20, 20},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, big, true, 1 << 20, 0},
  };
  for (auto& r : rows) {
    // Declared before the client and its stream, so they close the connection first; the server
    // thread reads until then, and its destructor joins it.
    OneAnswerServer srv(r.answer, r.closeAfter);
    Client c;
    ClientRequest q;
    q.url = "http://127.0.0.1:" + std::to_string(srv.port) + "/";
    auto s = c.openBlocking(q);
    ASSERT_TRUE(s) << r.name << ": " << s.error().text();
    // With everything already sent, the number of reads depends on how the client gathers data
    // much more than on the timing of the server's write.
    srv.written.get_future().wait();
    std::string got;
    size_t reads = 0;
    for (;;) {
      auto piece = (*s)->readSomeBlocking(2s, r.ask);
      if (!piece) {
        // An error from the read ends the loop either way; only finished() shows that the body
        // came to its proper end and did not time out.
        EXPECT_TRUE((*s)->finished()) << r.name << ": " << piece.error().text();
        break;
      }
      EXPECT_LE(piece->size(), r.ask) << r.name;
      got += *piece;
      ++reads;
    }
    EXPECT_EQ(got, r.body) << r.name;
    if (r.maxReads) {
      EXPECT_LE(reads, r.maxReads) << r.name;  // not one read per chunk or socket read
    }
  }
}

TEST_F(ClientTest, OpenConnectionsBoundedPerHost) {
  router.handle("GET /hold", [this](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    // Sends the head with the first byte, so open() returns while the rest of the answer is still
    // held back.
    auto f = co_await w.flushWith("a");
    if (!f) co_return;
    (void)co_await go.pop();
    (void)co_await w.flushWith("b");
  });
  router.handle("GET /quick", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.reply(200, "text/plain", "q");
    co_return;
  });
  start();
  ClientOptions o;
  o.maxIdlePerHost = 1;
  // A single connection for the host, so the held answer takes the only place and the next request
  // has to wait.
  o.maxOpenPerHost = 1;
  o.connectTimeout = 300ms;
  Client c(o);
  auto held = c.openBlocking(get("/hold"));
  ASSERT_TRUE(held);
  auto t0 = std::chrono::steady_clock::now();
  auto refused = c.fetchBlocking(get("/quick"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::timeout)) << refused.error().text();
  // Nearly the full 300 ms must have passed: the request waited for a place and was not turned
  // away at once. The 50 ms are slack for timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  // A waiter gets the connection once the held answer ends.
  auto waiting = std::async(std::launch::async, [&] { return c.fetchBlocking(get("/quick")); });
  // Gives the second request time to start waiting. Its own 300 ms are already running, so this
  // pause has to stay well below them.
  std::this_thread::sleep_for(50ms);
  go.tryPush(1);
  auto rest = (*held)->readAllBlocking(16, testing::kHang);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "ab");
  // Reading to the end is not enough: the stream holds the connection until it is destroyed, and
  // the waiter can go on only then.
  held->reset();
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "q");
}

TEST(ParseUrl, Forms) {
  // The port stays in the Host header because the URL names it, and the query stays part of the
  // target.
  auto a = parseUrl("https://relay.example:8443/api/x?y=1");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->tls);
  EXPECT_EQ(a->host, "relay.example");
  EXPECT_EQ(a->port, 8443);
  EXPECT_EQ(a->target, "/api/x?y=1");
  EXPECT_EQ(a->hostHeader, "relay.example:8443");
  // An IPv6 literal loses its brackets for dialling but keeps them in the Host header. An empty
  // path becomes "/", and no port is added to the header when the URL has none.
  auto b = parseUrl("http://[::1]");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(b->target, "/");
  EXPECT_EQ(b->hostHeader, "[::1]");
  EXPECT_FALSE(parseUrl("ftp://x/"));
  EXPECT_FALSE(parseUrl("not a url"));
  EXPECT_FALSE(parseUrl("ws://127.0.0.1.evil.test/"));
  // A host that begins like an IPv4 address and goes on as a name is rejected, even with a
  // supported scheme and a valid port.
  EXPECT_FALSE(parseUrl("http://10.0.0.1.example:80/x"));
}

}  // namespace
}  // namespace base
