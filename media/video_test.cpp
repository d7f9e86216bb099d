#include "media/video.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>

#include "base/format.h"
#include "relay/link_testing.h"
#include "relay/serve_testing.h"

namespace media {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::testing::LiveRelay;

// Runs a coroutine to its end on a context of its own.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr, T v) { out = std::move(v); });
  ioc.run();
  return std::move(*out);
}
void runVoid(asio::awaitable<void> a) {
  asio::io_context ioc;
  asio::co_spawn(ioc, std::move(a), asio::detached);
  ioc.run();
}

std::string le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}
std::string picture(bool key, size_t bytes = 10) {
  std::string p(bytes, 'j');
  p[0] = 0x42;
  p[1] = key ? 1 : 0;
  return vFrame(kPicture, p);
}
std::string controlText(const std::string& m) { return m.substr(kMsgHeadBytes); }

TEST(VideoFraming, LengthLimits) {
  struct Case {
    uint32_t length;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {7, true}, {kMsgLengthMax, true}, {kMsgLengthMax + 1, false}};
  for (const Case& c : cases) {
    std::string bytes = le32(c.length);
    if (c.length > 0 && c.length <= kMsgLengthMax) bytes += std::string(c.length, '\x01');
    relay::testing::StringBody in(bytes);
    auto m = run(vRead(in));
    EXPECT_EQ(m.has_value(), c.ok) << c.length;
    if (m) {
      EXPECT_EQ(m->size(), c.length + 4u);
    } else {
      EXPECT_EQ(m.error().text(), base::format(kVideoLengthText, c.length));
    }
  }
  // A message cut short is a read error.
  relay::testing::StringBody cut(le32(10) + "abc");
  EXPECT_FALSE(run(vRead(cut)).has_value());
  // The framing of a picture and of a control message.
  EXPECT_EQ(vFrame(kPicture, std::string(10000, 'x')).size(), 10005u);
  EXPECT_EQ(vText1(base::json::Object{{"t", "kf"}}), le32(11) + "\x02{\"t\":\"kf\"}");
}

// The flow control towards the phone, on a session that nobody reads.
TEST(VideoToPhone, DropsDeltasAfterAnOverflowUntilAKeyFrameFindsRoom) {
  vsess s;
  runVoid(toPhone(s, picture(true)));
  for (int i = 0; i < 20; ++i) runVoid(toPhone(s, picture(false)));
  EXPECT_EQ(s.toPhone.size(), 8u);
  EXPECT_EQ(s.sent.load(), 8u);
  EXPECT_EQ(s.dropped.load(), 13u);
  EXPECT_EQ(s.toMac.size(), 1u);
  EXPECT_EQ(controlText(*s.toMac.tryPop()), "{\"t\":\"kf\"}");
  EXPECT_TRUE(s.needKey.load());
  // The phone reads again: deltas are still dropped, the next key frame goes and clears the flag.
  while (s.toPhone.tryPop()) {
  }
  runVoid(toPhone(s, picture(false)));
  EXPECT_EQ(s.toPhone.size(), 0u);
  runVoid(toPhone(s, picture(true)));
  EXPECT_EQ(s.toPhone.size(), 1u);
  EXPECT_FALSE(s.needKey.load());
  runVoid(toPhone(s, picture(false)));
  EXPECT_EQ(s.toPhone.size(), 2u);
  EXPECT_EQ(s.toMac.size(), 0u);  // one "kf" per overflow
  // A picture message under 7 bytes counts as a control message: never counted or dropped.
  runVoid(toPhone(s, vFrame(kPicture, "\x42")));
  EXPECT_EQ(s.toPhone.size(), 3u);
  EXPECT_EQ(s.dropped.load(), 14u);
}

TEST(VideoToPhone, ControlMessagesWaitForRoomAWhileThenDrop) {
  vsess s;
  for (size_t i = 0; i < kPhoneQueueCap; ++i) ASSERT_TRUE(s.toPhone.tryPush("x"));
  videoWaits w;
  w.controlToPhone = 100ms;
  auto t0 = std::chrono::steady_clock::now();
  runVoid(toPhone(s, vGone("g"), w));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(s.toPhone.size(), kPhoneQueueCap);
  EXPECT_EQ(s.dropped.load() + s.sent.load(), 0u);
  // Room made meanwhile takes it.
  w.controlToPhone = 5s;
  std::jthread reader([&] {
    std::this_thread::sleep_for(50ms);
    s.toPhone.tryPop();
  });
  runVoid(toPhone(s, vGone("g"), w));
  reader.join();
  EXPECT_EQ(s.toPhone.size(), kPhoneQueueCap);
  EXPECT_EQ(s.toPhone.tryPop().value(), "x");
}

class VideoRelayTest : public ::testing::Test {
 protected:
  // No heartbeat in a test: a reader stopping at the first control message would stop at it.
  VideoRelayTest() { waits.heartbeat = base::testing::kHang * 10; }
  void SetUp() override {
    ASSERT_TRUE(relay.ok);
    videoRoutesWith(*relay.r, relay.mux, waits);
  }
  // The phone's stream and its messages.
  struct Stream {
    std::unique_ptr<base::ClientStream> s;
    int status = 0;
    std::string body;  // the error answer
    std::optional<std::string> next(std::chrono::milliseconds bound = base::testing::kHang) {
      auto head = s->readFullBlocking(4, bound);
      if (!head) return std::nullopt;
      uint32_t n = 0;
      for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>((*head)[i]);
      auto rest = s->readFullBlocking(n, bound);
      if (!rest) return std::nullopt;
      return *head + *rest;
    }
    std::string nextText(std::chrono::milliseconds bound = base::testing::kHang) {
      auto m = next(bound);
      return m && vType(*m) == kControl ? controlText(*m) : std::string(m ? "(picture)" : "(end)");
    }
  };
  Stream open(const std::string& path, const std::string& token) {
    Stream out;
    auto s = client.openBlocking(relay.request("GET", path, token));
    if (!s) return out;
    out.status = (*s)->status();
    if (out.status != 200) {
      out.body = (*s)->readAllBlocking(1 << 20, base::testing::kHang).value_or("");
    }
    out.s = std::move(*s);
    return out;
  }
  std::string sidOf(Stream& phone) {
    auto v = base::json::parse(phone.nextText());
    if (!v || !v->is_object()) return {};
    return base::json::getString(v->as_object(), "sid").value_or("");
  }
  base::ClientResponse post(const std::string& path, const std::string& body) {
    auto r = client.fetchBlocking(relay.request("POST", path, relay.session, body));
    return r ? *r : base::ClientResponse{};
  }
  std::unique_ptr<base::ClientUpload> up(const std::string& sid, const std::string& token) {
    base::ClientRequest q = relay.request("POST", "/api/agent/video/up?sid=" + sid, token);
    q.headers.set("Content-Type", "application/octet-stream");
    auto u = client.uploadBlocking(q);
    return u ? std::move(*u) : nullptr;
  }
  // Waits (bounded) for the table to hold n sessions.
  bool sessions(size_t n) {
    for (auto end = std::chrono::steady_clock::now() + base::testing::kHang; std::chrono::steady_clock::now() < end;) {
      if (sessionCount() == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  videoWaits waits;
  LiveRelay relay;
  base::Client client;
};

// A Mac that never comes, waited for: long enough for the test's steps before it runs out.
class VideoMacAwayTest : public VideoRelayTest {
 protected:
  VideoMacAwayTest() { waits.macUp = 3s; }
};

TEST_F(VideoRelayTest, RefusalsBeforeTheStream) {
  relay.online("mac");
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/video/mac/_", 400, "地址不对：/api/video/设备/app"},
      {"/api/video/-mac/codex", 400, "地址不对：/api/video/设备/app"},
      {"/api/video/mac/co%7Bdex", 400, "地址不对：/api/video/设备/app"},
      {"/api/video/mac/codex?win=abc", 400, "win 要是窗口号"},
      {"/api/video/mac/codex?win=1.5", 400, "win 要是窗口号"},
      {"/api/video/pc/codex", 503, "设备 pc 不在线"},
  };
  for (const Case& c : cases) {
    Stream st = open(c.path, relay.session);
    EXPECT_EQ(st.status, c.status) << c.path;
    EXPECT_EQ(st.body, "{\"error\":\"" + c.error + "\"}\n") << c.path;
  }
  EXPECT_EQ(relay.queued("pc"), 0u);
  EXPECT_EQ(open("/api/video/mac/codex", "nope").status, 401);
  // A full job queue: busy, and the session is gone again.
  for (size_t i = 0; i < relay::kJobQueueCap; ++i) {
    std::lock_guard lk(relay.r->mu);
    relay::jobQueue(*relay.r, relay.r->hubOf("bob"), "mac")->tryPush(wire::Job{});
  }
  Stream busy = open("/api/video/mac/codex", relay.session);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"error\":\"设备忙，稍后再试\"}\n");
  EXPECT_TRUE(sessions(0));
}

TEST_F(VideoMacAwayTest, SidFirstThenGoneWhenTheMacNeverComes) {
  relay.online("mac");
  auto before = relay.r->clock().now();
  Stream phone = open("/api/video/mac/codex?win=-7", relay.session);
  ASSERT_EQ(phone.status, 200);
  EXPECT_EQ(phone.s->headers().get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(phone.s->headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(phone.s->headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(phone.s->headers().get("X-Accel-Buffering"), "no");
  std::string sid = sidOf(phone);
  ASSERT_EQ(sid.size(), 32u);
  // The job asks the Mac for this session.
  std::optional<wire::Job> job;
  {
    std::lock_guard lk(relay.r->mu);
    job = relay::jobQueue(*relay.r, relay.r->hubOf("bob"), "mac")->tryPop();
  }
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Verb, "video");
  EXPECT_EQ(job->Addr, "codex/画面");
  EXPECT_EQ(job->Arg, "sid=" + sid + "&win=-7");
  // Valid from its making, after `before` and before now.
  EXPECT_GE(job->Deadline - before, kVideoJobValid);
  EXPECT_LE(job->Deadline - relay.r->clock().now(), kVideoJobValid);
  // Nobody takes the input yet: 256 messages wait, the rest of the batch is refused.
  std::string batch = "[";
  for (int i = 0; i < 300; ++i) batch += (i ? ",{\"t\":\"kf\"}" : "{\"t\":\"kf\"}");
  auto full = post("/api/video/in?sid=" + sid, batch + "]");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"Mac 那边处理不过来，这批输入没发出\"}\n");
  EXPECT_EQ(phone.nextText(), "{\"t\":\"state\",\"state\":\"gone\",\"why\":\"未收到 Mac 画面，请检查窗口授权及网络\"}");
  EXPECT_EQ(phone.nextText(), "(end)");
  EXPECT_TRUE(sessions(0));
}

TEST_F(VideoRelayTest, PicturesAndInputBetweenPhoneAndMac) {
  relay.online("mac");
  Stream phone = open("/api/video/mac/codex", relay.session);
  ASSERT_EQ(phone.status, 200);
  std::string sid = sidOf(phone);
  {
    std::lock_guard lk(relay.r->mu);
    auto job = relay::jobQueue(*relay.r, relay.r->hubOf("bob"), "mac")->tryPop();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Arg, "sid=" + sid + "&win=");
  }
  // Only the device the phone named serves the session.
  EXPECT_EQ(open("/api/agent/video/down?sid=" + sid, relay.pc).status, 410);
  auto foreign = up(sid, relay.pc);
  ASSERT_TRUE(foreign);
  auto refused = foreign->responseBlocking(base::testing::kHang);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 410);

  Stream down = open("/api/agent/video/down?sid=" + sid, relay.mac);
  ASSERT_EQ(down.status, 200);
  auto mac = up(sid, relay.mac);
  ASSERT_TRUE(mac);
  std::string pic = picture(true, 10000);
  ASSERT_TRUE(mac->writeBlocking(pic, base::testing::kHang));
  EXPECT_EQ(phone.next(), pic);

  // Input: a batch as the elements stood, a single value, an empty batch, and the refusals.
  struct In {
    std::string body;
    int status;
  } ins[] = {{"[{\"t\":\"tap\", \"x\":0.5} , 7]", 204}, {" {\"t\":\"key\",\"k\":\"Enter\"} ", 204},
             {"[]", 204}, {"nope", 400}, {std::string(300 << 10, ' ') + "[]", 400}};
  for (const In& in : ins) {
    auto r = post("/api/video/in?sid=" + sid, in.body);
    EXPECT_EQ(r.status, in.status) << in.body.substr(0, 40);
  }
  EXPECT_EQ(post("/api/video/in?sid=nosuch", "[]").status, 410);
  EXPECT_EQ(down.nextText(), "{\"t\":\"tap\", \"x\":0.5}");
  EXPECT_EQ(down.nextText(), "7");
  EXPECT_EQ(down.nextText(), "{\"t\":\"key\",\"k\":\"Enter\"}");

  // The Mac's own "gone", then its up stream ends: the phone gets the rest and the relay's gone.
  ASSERT_TRUE(mac->writeBlocking(vGone("窗口不在了"), base::testing::kHang));
  ASSERT_TRUE(mac->finishBlocking(base::testing::kHang));
  auto summary = mac->responseBlocking(base::testing::kHang);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, 200);
  EXPECT_EQ(summary->body, "{\"ok\":true,\"sent\":1,\"dropped\":0}\n");
  EXPECT_EQ(phone.nextText(), "{\"t\":\"state\",\"state\":\"gone\",\"why\":\"窗口不在了\"}");
  EXPECT_EQ(phone.nextText(), "{\"t\":\"state\",\"state\":\"gone\",\"why\":\"Mac 那边的画面断了\"}");
  EXPECT_EQ(phone.nextText(), "(end)");
  // The session has ended with the phone's stream: the Mac's down stream ends too.
  EXPECT_EQ(down.nextText(), "(end)");
  EXPECT_TRUE(sessions(0));
  EXPECT_EQ(post("/api/video/in?sid=" + sid, "[]").status, 410);
}

TEST_F(VideoRelayTest, PhoneLeavingEndsBothMacStreams) {
  relay.online("mac");
  Stream phone = open("/api/video/mac/codex", relay.session);
  std::string sid = sidOf(phone);
  Stream down = open("/api/agent/video/down?sid=" + sid, relay.mac);
  auto mac = up(sid, relay.mac);
  ASSERT_TRUE(mac->writeBlocking(picture(true), base::testing::kHang));
  ASSERT_TRUE(phone.next());
  phone.s->cancel();
  EXPECT_TRUE(sessions(0));
  EXPECT_EQ(down.nextText(), "(end)");
  ASSERT_TRUE(mac->writeBlocking(picture(true), base::testing::kHang));
  auto summary = mac->responseBlocking(base::testing::kHang);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->body, "{\"ok\":true,\"phoneGone\":true}\n");
}

TEST_F(VideoRelayTest, APhoneThatStopsReadingGetsKeyFramesOnly) {
  relay.online("mac");
  Stream phone = open("/api/video/mac/codex", relay.session);
  std::string sid = sidOf(phone);
  Stream down = open("/api/agent/video/down?sid=" + sid, relay.mac);
  auto mac = up(sid, relay.mac);
  // A key frame and then deltas of 1 MiB while the phone reads nothing: the sockets fill,
  // then the phone's queue, then deltas are dropped and the Mac is asked for a key frame.
  ASSERT_TRUE(mac->writeBlocking(picture(true, 1 << 20), base::testing::kHang));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(mac->writeBlocking(picture(false, 1 << 20), base::testing::kHang));
  EXPECT_EQ(down.nextText(), "{\"t\":\"kf\"}");
  // Reading again, the phone gets what was queued, then nothing until a key frame.
  std::vector<std::pair<size_t, bool>> got;  // size, key frame
  std::jthread reader([&] {
    for (;;) {
      auto m = phone.next();
      if (!m || vType(*m) == kControl) return;
      got.emplace_back(m->size(), vIsKey(*m));
    }
  });
  // Once the phone has taken what was queued, a delta is still dropped; a key frame finds room.
  auto queued = [&] { return session(sid, "bob", "mac")->toPhone.size(); };
  for (auto end = std::chrono::steady_clock::now() + base::testing::kHang; queued() > 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(queued(), 0u);
  ASSERT_TRUE(mac->writeBlocking(picture(false, 100), base::testing::kHang));  // still dropped
  ASSERT_TRUE(mac->writeBlocking(picture(true, 100), base::testing::kHang));
  ASSERT_TRUE(mac->writeBlocking(picture(false, 100), base::testing::kHang));
  ASSERT_TRUE(mac->finishBlocking(base::testing::kHang));
  auto summary = mac->responseBlocking(base::testing::kHang);
  ASSERT_TRUE(summary);
  reader.join();
  auto v = base::json::parse(summary->body);
  ASSERT_TRUE(v && v->is_object());
  int64_t sent = base::json::getInt(v->as_object(), "sent").value_or(-1);
  int64_t dropped = base::json::getInt(v->as_object(), "dropped").value_or(-1);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(sent + dropped, 64);
  ASSERT_EQ(got.size(), static_cast<size_t>(sent));
  ASSERT_GE(got.size(), 3u);
  const size_t small = picture(true, 100).size();
  EXPECT_EQ(got[got.size() - 2], std::make_pair(small, true));
  EXPECT_EQ(got.back(), std::make_pair(small, false));
  EXPECT_NE(got[got.size() - 3].first, small);  // the delta before the key frame was dropped
}

TEST_F(VideoRelayTest, BadLengthEndsTheUpStreamWithTheSummary) {
  relay.online("mac");
  Stream phone = open("/api/video/mac/codex", relay.session);
  std::string sid = sidOf(phone);
  auto mac = up(sid, relay.mac);
  ASSERT_TRUE(mac->writeBlocking(le32(kMsgLengthMax + 1), base::testing::kHang));
  auto summary = mac->responseBlocking(base::testing::kHang);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->body, "{\"ok\":true,\"sent\":0,\"dropped\":0}\n");
  EXPECT_EQ(phone.nextText(), "{\"t\":\"state\",\"state\":\"gone\",\"why\":\"Mac 那边的画面断了\"}");
}

}  // namespace
}  // namespace media
