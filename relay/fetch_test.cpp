/*
 * Tests fetches end to end: a browser request becomes a job, the device uploads its answer under
 * the job's id, and the relay pipes it into the waiting response. Most tests run a live relay with
 * a fake device and play both sides, so the browser's blocking request goes to another thread
 * while the test takes the job and uploads. The upload's own reply comes after the browser's side
 * has finished, which lets its byte count be checked. The last test drives the two handlers on one
 * io_context instead, to fix the order in which they run.
 */
#include "relay/fetch.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <future>
#include <thread>

#include "base/bounded_queue.h"
#include "base/gzip.h"
#include "base/net_test_util.h"
#include "base/testing.h"
#include "relay/link_testing.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::LiveRelay;
using base::testing::kHang;

// Parameters are cut at the semicolon and letters lowered before the type is looked up. HTML and
// SVG parse well but are not on the list, so they become plain bytes; "text/" fails on its empty
// subtype and "te xt/plain" on the space.
TEST(FetchType, WhatTheBrowserReceives) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"image/png", "image/png"},
      {"IMAGE/JPEG; q=1", "image/jpeg"},
      {"image/gif", "image/gif"},
      {"image/webp", "image/webp"},
      {"application/octet-stream", "application/octet-stream"},
      {"text/plain", "text/plain; charset=utf-8"},
      {"application/json; charset=latin1", "application/json; charset=utf-8"},
      {"text/html", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"text/", "application/octet-stream"},
      {"te xt/plain", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetchType(c.in), c.out) << c.in;
}

// The map sorts app before project, while the two values of app keep the order they were given in.
TEST(FetchHelpers, Queries) {
  EXPECT_EQ(encodeQuery({{"project", {"my demo"}}, {"app", {"codex", "a&b"}}}), "app=codex&app=a%26b&project=my+demo");
}

// A running relay with the device mac linked to it. Without the open link a fetch for mac would be
// answered 503 before a job is made.
class FetchTest : public ::testing::Test {
 protected:
  explicit FetchTest(testing::liveWaits waits = {}) : relay(waits) {}
  void SetUp() override {
    // Fatal assertions return from the function they are in, so they stand here and not in the
    // constructor.
    ASSERT_TRUE(relay.ok);
    ASSERT_TRUE(dev.openDown());
  }

  base::ClientRequest browser(const std::string& path, bool gzip = false) {
    base::ClientRequest q = relay.request("GET", path, relay.session);
    if (gzip) q.headers.set("Accept-Encoding", "gzip, deflate");
    return q;
  }
  // The request blocks until the answer has come, so it runs on its own thread. The lambda uses
  // the fixture's client; a future from std::async waits in its destructor, so a test that stops
  // early does not leave the thread behind.
  std::future<base::Result<base::ClientResponse>> start(base::ClientRequest q) {
    return std::async(std::launch::async, [this, q = std::move(q)] { return client.fetchBlocking(q); });
  }
  // The device's upload of an answer, whole.
  base::Result<base::ClientResponse> upload(const std::string& token, const std::string& id, base::Headers headers,
                                            std::string body) {
    base::ClientRequest q = relay.request("POST", "/api/agent/fetch?id=" + id, token, std::move(body));
    for (const auto& [k, v] : headers.all()) q.headers.set(k, v);
    return client.fetchBlocking(q);
  }

  // The device is built from the relay, so the relay is declared first and destroyed after it.
  LiveRelay relay;
  FakeDevice dev{relay, relay.mac};
  base::Client client;
};

// The operation of 17 letters is one over the limit of 16, and "Ls" fails on its capital. The body
// is read before the device's presence is looked up, and tablet has a valid name but no link, so
// it gets 503 and not 400.
TEST_F(FetchTest, RefusedBeforeAnyJob) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/fetch/mac/_/ls", "", 400, "地址不对：/api/fetch/设备/app/操作"},
      {"GET", "/api/fetch/mac/files/Ls", "", 400, "地址不对：/api/fetch/设备/app/操作"},
      {"GET", "/api/fetch/mac/files/abcdefghijklmnopq", "", 400, "地址不对：/api/fetch/设备/app/操作"},
      {"GET", "/api/fetch/-mac/files/ls", "", 400, "地址不对：/api/fetch/设备/app/操作"},
      {"POST", "/api/fetch/mac/files/put", std::string(kFetchBodyMaxBytes + 1, 'x'), 413, "请求体太大（最多 1 MB）"},
      {"GET", "/api/fetch/tablet/files/ls", "", 503, "设备 tablet 不在线"},
      {"GET", "/api/triggers", "", 400, "缺少或无效的设备名称：device"},
      {"GET", "/api/triggers?device=-mac", "", 400, "缺少或无效的设备名称：device"},
      {"GET", "/api/triggers?device=a%2Fb", "", 400, "缺少或无效的设备名称：device"},
      {"GET", "/api/triggers?device=tablet", "", 503, "设备 tablet 不在线"},
  };
  for (const auto& c : cases) {
    auto res = client.fetchBlocking(relay.request(c.method, c.path, relay.session, c.body));
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, "{\"error\":\"" + c.error + "\"}\n") << c.path;
  }
  // A refusal must come before the push, or the device would later run a job nobody waits for.
  EXPECT_EQ(relay.queued("mac"), 0u);
  EXPECT_EQ(relay.queued("tablet"), 0u);
}

TEST_F(FetchTest, AnswerPipedWithItsStatusAndSafeHeaders) {
  auto before = base::Clock::system().now();
  // The query is parsed and encoded again: %20 comes back as +, the keys are sorted and both
  // values of z stay in order.
  auto pending = start(browser("/api/fetch/mac/files/ls?path=a%20b&token=secret&z=1&z=2"));
  auto job = dev.nextJob();
  ASSERT_TRUE(job);
  auto after = base::Clock::system().now();
  EXPECT_EQ(job->Addr, "files/ls");
  EXPECT_EQ(job->Verb, "fetch");
  EXPECT_EQ(job->Arg, "path=a+b&z=1&z=2");  // without the token
  EXPECT_EQ(job->Item, "");
  // Valid for 12 s from its making, somewhere between the two readings.
  EXPECT_GE(job->Deadline - before, kFetchJobValid);
  EXPECT_LE(job->Deadline - after, kFetchJobValid);

  base::Headers h;
  h.set("Content-Type", "application/json");
  // Inside 200 to 599, so the browser gets the device's status as its own; the upload itself is
  // still answered 200.
  h.set("X-Fetch-Status", "404");
  h.set("X-Fetch-Ms", "7");
  // Over the limit a header is dropped whole, not shortened.
  h.set("X-Meta", std::string(5000, 'm'));
  auto up = upload(relay.mac, job->ID, h, R"({"error":"没有这个文件"})");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  // Bytes, not characters: 10 before the text, six characters of 3 bytes each in UTF-8, and 2
  // after it make 30.
  EXPECT_EQ(up->body, "{\"ok\":true,\"bytes\":30}\n");
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"error":"没有这个文件"})");
  EXPECT_EQ(res->headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(res->headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->headers.get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(res->headers.get("X-Fetch-Ms"), "7");
  EXPECT_FALSE(res->headers.has("X-Meta"));  // over 4096 bytes

  // The answer has begun once: a second upload is refused.
  auto again = upload(relay.mac, job->ID, h, "x");
  // The result is the same whether the pipe has already left the table or is still there as
  // started, so the test needs no wait for the browser's handler to end.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 410);
  EXPECT_EQ(again->body, "{\"error\":\"页面已经不等这个回答了\"}\n");
}

// 700 is out of range, and a missing or unreadable status counts as 0; all three become 200. A 503
// from the device passes like any other status in range.
TEST_F(FetchTest, StatusesAndTypesPassedOn) {
  struct Case {
    std::string status, type;
    int want;
    std::string wantType;
  } cases[] = {
      {"700", "text/html", 200, "application/octet-stream"},
      {"", "image/png", 200, "image/png"},
      {"abc", "text/plain", 200, "text/plain; charset=utf-8"},
      {"503", "application/json", 503, "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto pending = start(browser("/api/fetch/mac/files/cat"));
    auto job = dev.nextJob();
    ASSERT_TRUE(job);
    base::Headers h;
    h.set("Content-Type", c.type);
    if (!c.status.empty()) h.set("X-Fetch-Status", c.status);
    h.set("X-Meta", "%7B%22n%22%3A1%7D");
    ASSERT_TRUE(upload(relay.mac, job->ID, h, "body"));
    auto res = pending.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want) << c.status;
    EXPECT_EQ(res->headers.get("Content-Type"), c.wantType) << c.type;
    EXPECT_EQ(res->headers.get("X-Meta"), "%7B%22n%22%3A1%7D");
    EXPECT_EQ(res->body, "body");
  }
}

TEST_F(FetchTest, GzipPassesThroughOrIsDecodedForTheBrowser) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string packed = base::gzip(text);
  // The device sends the same gzip both times; what the browser accepts decides whether the relay
  // decodes it.
  for (bool accepts : {true, false}) {
    auto pending = start(browser("/api/fetch/mac/files/cat", accepts));
    auto job = dev.nextJob();
    ASSERT_TRUE(job);
    base::Headers h;
    h.set("Content-Type", "text/plain");
    h.set("Content-Encoding", "gzip");
    auto up = upload(relay.mac, job->ID, h, packed);
    ASSERT_TRUE(up);
    auto res = pending.get();
    ASSERT_TRUE(res);
    if (accepts) {
      EXPECT_EQ(res->headers.get("Content-Encoding"), "gzip");
      EXPECT_EQ(res->headers.get("Vary"), "Accept-Encoding");
      EXPECT_EQ(res->body, packed);
      // The count is of bytes written to the browser: the packed size here, the decoded size in
      // the other branch.
      EXPECT_EQ(up->body, "{\"ok\":true,\"bytes\":" + std::to_string(packed.size()) + "}\n");
    } else {
      // The body was decoded on the way, so a gzip header left on it would make the browser decode
      // plain text.
      EXPECT_FALSE(res->headers.has("Content-Encoding"));
      EXPECT_EQ(res->body, text);
      EXPECT_EQ(up->body, "{\"ok\":true,\"bytes\":" + std::to_string(text.size()) + "}\n");
    }
  }
  // Bytes that are not gzip at all reach a browser without gzip as they are.
  auto pending = start(browser("/api/fetch/mac/files/cat"));
  auto job = dev.nextJob();
  ASSERT_TRUE(job);
  base::Headers h;
  h.set("Content-Encoding", "gzip");
  ASSERT_TRUE(upload(relay.mac, job->ID, h, "plain text"));
  auto res = pending.get();
  ASSERT_TRUE(res);
  // Nothing had been decoded yet, so the bytes received so far are passed on unchanged. Once
  // decoded bytes have gone out, a gzip error ends the copy with ok false instead.
  EXPECT_EQ(res->body, "plain text");
}

TEST_F(FetchTest, TheBrowserReceivesPiecesBeforeTheUploadEnds) {
  // The browser's head arrives with the first piece, so open it aside.
  auto opened = std::async(std::launch::async, [this] { return client.openBlocking(browser("/api/fetch/mac/term/tail")); });
  auto job = dev.nextJob();
  ASSERT_TRUE(job);
  base::ClientRequest q = relay.request("POST", "/api/agent/fetch?id=" + job->ID, relay.mac);
  q.headers.set("Content-Type", "text/plain");
  // The upload stays open beside the browser's stream, so it has its own client; the fixture's is
  // in use on the other thread.
  base::Client agent;
  auto up = agent.uploadBlocking(q);
  ASSERT_TRUE(up);
  // Must come before opened.get(): the browser's head goes out with the first piece, so waiting
  // for it first would block.
  ASSERT_TRUE((*up)->writeBlocking("one\n", kHang));
  auto stream = opened.get();
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ((*stream)->headers().get("Content-Type"), "text/plain; charset=utf-8");
  auto first = (*stream)->readLineBlocking(100, kHang);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "one\n");
  ASSERT_TRUE((*up)->writeBlocking("two\n", kHang));
  auto second = (*stream)->readLineBlocking(100, kHang);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "two\n");
  ASSERT_TRUE((*up)->finishBlocking(kHang));
  auto answer = (*up)->responseBlocking(kHang);
  ASSERT_TRUE(answer);
  // Two lines of 4 bytes each.
  EXPECT_EQ(answer->body, "{\"ok\":true,\"bytes\":8}\n");
  auto rest = (*stream)->readAllBlocking(100, kHang);
  ASSERT_TRUE(rest);
  // Both lines were read already, so what remains is the end of the body, with no byte sent twice.
  EXPECT_EQ(*rest, "");
}

// A large answer to a browser that reads slower than the device uploads: every byte arrives,
// and the relay holds back the upload instead of buffering the difference.
TEST_F(FetchTest, ALargeAnswerToASlowBrowserHoldsBoundedMemory) {
  // Far above the 64 MiB allowed at the end, so a relay that buffered the difference could not
  // pass.
  constexpr size_t kTotal = size_t{300} << 20;
  base::nettest::RawClient phone(relay.server->port());
  ASSERT_TRUE(phone.connected());
  // A small receive buffer keeps the kernel from taking much of the answer, so the slow reading is
  // felt by the relay soon.
  int small = 64 << 10;
  ::setsockopt(phone.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(phone.send("GET /api/fetch/mac/files/cat HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + relay.session +
                         "\r\n\r\n"));
  auto job = dev.nextJob();
  ASSERT_TRUE(job);
  // Taken once the fetch is waiting and before the upload starts, so the growth measured is that
  // of the piping.
  long before = base::testing::residentKiB();
  // The sends block while the relay holds the upload back, so they need a thread beside the
  // reading loop.
  std::thread device([&] {
    base::nettest::RawClient up(relay.server->port());
    std::string head = "POST /api/agent/fetch?id=" + job->ID + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       relay.mac + "\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n";
    if (!up.send(head)) return;
    std::string piece(size_t{1} << 20, 'x');
    for (size_t sent = 0; sent < kTotal; sent += piece.size())
      if (!up.send(piece)) return;
    (void)up.readUntil("\r\n\r\n", 60s);
  });
  // The browser: chunked framing and body bytes counted, a pause after every 256 KiB.
  std::vector<char> buf(64 << 10);
  base::nettest::ChunkedCounter count;
  size_t napped = 0;
  long peak = before;
  auto end = std::chrono::steady_clock::now() + 120s;
  while (!count.done() && std::chrono::steady_clock::now() < end) {
    ssize_t n = ::recv(phone.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    ASSERT_TRUE(count.feed(buf.data(), static_cast<size_t>(n))) << "the answer's status is not 200";
    // 300 MiB in steps of 256 KiB gives up to 1200 pauses, and memory is sampled at each.
    if (count.body() - napped >= (256 << 10)) {
      napped = count.body();
      peak = std::max(peak, base::testing::residentKiB());
      std::this_thread::sleep_for(1ms);
    }
  }
  device.join();
  EXPECT_TRUE(count.done());
  EXPECT_EQ(count.body(), kTotal);
  // Both sides are in KiB, so the bound is 64 MiB. The pipe itself holds at most four pieces of
  // 256 KiB, 1 MiB; the rest is room for socket buffers and the test's own memory.
  EXPECT_LT(peak - before, 64 << 10) << "KiB held while piping";
}

TEST_F(FetchTest, ABrowserThatLeavesDuringTheCopyEndsIt) {
  base::nettest::RawClient browserConn(relay.server->port());
  ASSERT_TRUE(browserConn.connected());
  ASSERT_TRUE(browserConn.send("GET /api/fetch/mac/term/tail HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                               relay.session + "\r\n\r\n"));
  auto job = dev.nextJob();
  ASSERT_TRUE(job);
  base::Client agent;
  auto up = agent.uploadBlocking(relay.request("POST", "/api/agent/fetch?id=" + job->ID, relay.mac));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->writeBlocking("one\n", kHang));
  // Seeing the first line proves that the copy has begun, so the reset below hits a running answer
  // and not a waiting fetch.
  ASSERT_TRUE(browserConn.readUntil("one\n", kHang));
  // The browser is gone before the next piece is sent: its connection reset, not closed later.
  linger reset{1, 0};
  ::setsockopt(browserConn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  browserConn.close();
  // The copy fails at the next pieces; the short rest of the upload is dropped and the agent
  // reads its answer: not ok, with the bytes that reached the browser.
  constexpr size_t kPiece = 4 << 10, kPieces = 40;
  // 40 pieces of 4 KiB are 160 KiB, under the 256 KiB the relay will drain. A longer rest could
  // leave the agent with a broken connection instead of a reply.
  static_assert(kPiece * kPieces < kFetchDrainMaxBytes);
  std::string piece(kPiece, 'x');
  for (size_t i = 0; i < kPieces; ++i) ASSERT_TRUE((*up)->writeBlocking(piece, kHang)) << i;
  ASSERT_TRUE((*up)->finishBlocking(kHang));
  auto answer = (*up)->responseBlocking(kHang);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  auto v = base::json::parse(answer->body);
  ASSERT_TRUE(v) << answer->body;
  EXPECT_FALSE(v->as_object().at("ok").as_bool()) << answer->body;
  // A piece is counted after its write succeeded, so the failed one is missing. How many got
  // through before the reset was noticed varies, hence a bound and no exact number.
  EXPECT_LT(v->as_object().at("bytes").to_number<int64_t>(), static_cast<int64_t>(4 + kPiece * kPieces)) << answer->body;
}

TEST_F(FetchTest, OnlyTheAskedDeviceMayAnswer) {
  auto pending = start(browser("/api/fetch/mac/files/ls"));
  auto job = dev.nextJob();
  ASSERT_TRUE(job);
  // First the right id with another device's token, then the right device with an id that has no
  // pipe.
  for (const std::string& id : {job->ID, std::string("unknown")}) {
    auto res = upload(id == job->ID ? relay.pc : relay.mac, id, {}, "forged");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 410);
  }
  // The owner is compared before the state is changed, so the refused upload left the pipe waiting
  // and the real one can still claim it.
  ASSERT_TRUE(upload(relay.mac, job->ID, {}, "real"));
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "real");
}

class FetchTimeTest : public FetchTest {
 protected:
  // Static, because it runs before the base class is constructed. It cuts the wait from 13 s to
  // 500 ms.
  static testing::liveWaits shortWait() {
    testing::liveWaits w;
    w.fetch = 500ms;
    return w;
  }
  FetchTimeTest() : FetchTest(shortWait()) {}
};

TEST_F(FetchTimeTest, NoAnswerInTimeIs504AndALateUploadIs410) {
  // Both routes wait in the same way and differ in the text of the 504.
  for (std::string path : {"/api/fetch/mac/files/ls", "/api/triggers?device=mac&app=%20Codex%20&project=my%20demo"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto pending = start(browser(path));
    auto job = dev.nextJob();
    ASSERT_TRUE(job);
    auto res = pending.get();
    ASSERT_TRUE(res);
    // The clock was read before the request started, so the full wait must lie inside this span.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(res->status, 504);
    bool triggers = path.starts_with("/api/triggers");
    EXPECT_EQ(res->body, triggers ? "{\"error\":\"设备未及时响应\"}\n" : "{\"error\":\"设备没有在时限内回答\"}\n");
    if (triggers) {
      EXPECT_EQ(job->Addr, "triggers/index");
      EXPECT_EQ(job->Verb, "fetch");
      // The spaces around Codex are trimmed, the one inside the project name becomes +, and device
      // is not passed on.
      EXPECT_EQ(job->Arg, "app=Codex&project=my+demo");
    }
    // The browser's handler marked the pipe abandoned when it gave up, so an upload cannot claim
    // it, whether or not it is still in the table.
    auto late = upload(relay.mac, job->ID, {}, "late");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 410);
  }
}

// A fetch waiting for a device whose link then ends is answered that the device is offline
// at once, not when the wait is over.
TEST(FetchGone, ADeviceWhoseLinkEndsIsToldOfflineAtOnce) {
  testing::liveWaits waits;
  // Much longer than the 30 s allowed below, so a fetch that sat out its wait would fail the test.
  waits.fetch = 60s;
  testing::LiveRelay relay{waits};
  ASSERT_TRUE(relay.ok);
  testing::FakeDevice dev{relay, relay.mac};
  ASSERT_TRUE(dev.openDown());
  base::Client client;
  auto pending = std::async(std::launch::async, [&] {
    return client.fetchBlocking(relay.request("GET", "/api/fetch/mac/files/ls", relay.session));
  });
  // Taking the job shows that the fetch is past the first presence check. Closing the link earlier
  // could give the same 503 without testing the wait, which looks at presence every 250 ms.
  ASSERT_TRUE(dev.nextJob());
  auto t0 = std::chrono::steady_clock::now();
  dev.close();
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "{\"error\":\"设备 mac 不在线\"}\n");
}

// An upload body handed over by the test piece by piece; closing `pieces` ends it.
class heldUpload : public base::detail::RequestIo {
 public:
  bool gone() const override { return false; }
  void cancel(uint64_t) override {}
  base::BoundedQueue<std::string> pieces{8};

 protected:
  asio::awaitable<base::Result<size_t>> fill(char* p, size_t n, std::optional<base::SteadyTime>) override {
    auto piece = co_await pieces.pop();
    // A closed and emptied queue reads as 0 bytes, the end of the body, so pump finishes without
    // an error.
    if (!piece) co_return size_t{0};
    size_t k = std::min(n, piece->size());
    std::memcpy(p, piece->data(), k);
    co_return k;
  }
};

// The browser's request is cancelled just as the device's answer begins: its handler still
// waits until the answer has been piped into its response, which the upload is writing.
TEST(FetchPipe, ABrowserCancelledAsTheAnswerBeginsWaitsForIt) {
  base::FakeClock clock;
  auto r = std::move(*NewRelay("", clock, false));
  {
    std::lock_guard lk(r->mu);
    // Set by hand as there is no link here; otherwise relayFetch would answer 503 and never make a
    // pipe.
    r->hubOf("bob").online["mac"] = true;
  }
  // Handlers run only inside poll(), on this thread, and poll() returns when nothing is ready
  // instead of waiting for the timer. That makes the order of the steps below certain.
  asio::io_context ioc;
  base::Request browserReq("GET", "/api/fetch/mac/files/ls");
  base::ResponseWriter browserW;
  Job job;
  job.ID = "job1";
  job.Addr = "files/ls";
  job.Verb = "fetch";
  job.Deadline = clock.now() + kFetchJobValid;
  asio::cancellation_signal leave;
  bool browserEnded = false, uploadEnded = false;
  // The coroutine keeps references to its arguments: they live as long as the test.
  const std::string user = "bob", dev = "mac";
  const fetchTexts texts{};
  asio::co_spawn(ioc, relayFetch(*r, browserReq, browserW, user, dev, job, 10s, texts),
                 asio::bind_cancellation_slot(leave.slot(), [&](std::exception_ptr) { browserEnded = true; }));
  // Runs the browser's side until it waits for the answer to begin, with its pipe in the table
  // under job1.
  ioc.poll();
  ASSERT_FALSE(browserEnded);

  heldUpload io;
  base::Request up("POST", "/api/agent/fetch?id=job1");
  up.attach(&io, 1, "127.0.0.1:1", false, -1);
  base::ResponseWriter upW;
  // Must match the user and device given to relayFetch, or the upload is answered 410.
  const Device mac{"bob", "mac"};
  asio::co_spawn(ioc, hFetchResult(*r, up, upW, mac), [&](std::exception_ptr) { uploadEnded = true; });
  // The upload claims the pipe before the browser's handler sees its cancellation.
  leave.emit(asio::cancellation_type::terminal);
  // The upload sets the state to started, so the cancelled browser fails to mark it abandoned and
  // goes on to write the answer.
  ioc.poll();
  // The upload now waits for its first bytes and the browser for its first piece; an end of either
  // here would mean that the cancellation broke the pipe.
  EXPECT_FALSE(uploadEnded);
  EXPECT_FALSE(browserEnded);

  ASSERT_TRUE(io.pieces.tryPush("answer"));
  io.pieces.close();
  ioc.poll();
  EXPECT_TRUE(uploadEnded);
  EXPECT_TRUE(browserEnded);
  // The whole body reached the response in spite of the cancellation, and the upload was told so
  // with its 6 bytes.
  EXPECT_EQ(browserW.recorded(), "answer");
  EXPECT_EQ(upW.pending(), "{\"ok\":true,\"bytes\":6}\n");
}

}  // namespace
}  // namespace relay
