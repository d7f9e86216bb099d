/*
 * Tests image staging at three levels: MediaStore on a fake clock, the HTTP routes on a live
 * relay, and the agent's pull against both that relay and a socket that sends fixed bytes. The
 * store tests move the clock by hand, so lifetimes are checked without waiting. The route tests
 * share a fixture that also exposes the store behind the handlers. Within a test the steps build
 * on the entries and quotas left by earlier ones, so their order matters.
 */
#include "media/media_store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "base/digest.h"
#include "base/http_client.h"
#include "base/json.h"
#include "media/image_pull.h"
#include "media/image_testing.h"
#include "relay/accounts.h"
#include "relay/link_testing.h"
#include "relay/state.h"

namespace media {
namespace {

using relay::testing::LiveRelay;

// The type, size and digest fields stay at their defaults, as the store does not look at them. The
// device is "mac" throughout, which the takes below have to name.
MediaEntry entry(const std::string& id, const std::string& user, size_t bytes, const std::string& session = "s") {
  MediaEntry e;
  e.id = id;
  e.user = user;
  e.dev = "mac";
  e.sessionKey = session;
  e.data.assign(bytes, 'x');
  return e;
}

TEST(MediaStore, PerUserLimitsAndLifetimeOnAFakeClock) {
  base::FakeClock clock;
  MediaStore s(clock);
  // Four entries of 10 bytes reach the count limit far below the byte limit, so the fifth can be
  // refused only for its number.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.put(entry("id" + std::to_string(i), "bob", 10)));
  auto fifth = s.put(entry("id4", "bob", 10));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().text(), kMediaUserFullText);
  EXPECT_TRUE(s.put(entry("a0", "alice", 10)));  // other users are not held up

  // A take, a delete and an expiry each make room again.
  EXPECT_TRUE(s.take("id0", "bob", "mac").entry);
  EXPECT_TRUE(s.put(entry("id4", "bob", 10)));
  // The failed delete must leave the entry in place, or bob's own delete on the next line would
  // fail.
  EXPECT_FALSE(s.deleteByUser("id1", "alice"));
  EXPECT_TRUE(s.deleteByUser("id1", "bob"));
  EXPECT_TRUE(s.put(entry("id5", "bob", 10)));
  // Bob holds id2, id3, id4 and id5 here, which is the limit again.
  EXPECT_FALSE(s.put(entry("id6", "bob", 10)));
  clock.advance(119s);
  EXPECT_TRUE(s.take("id2", "bob", "mac").entry);  // still there at 119 s
  clock.advance(1s);
  // All of these were put at time zero. This take prunes before it looks, so it drops id3, id4 and
  // id5 together, and with id2 taken at 119 s the store is empty.
  EXPECT_FALSE(s.take("id3", "bob", "mac").exists);  // gone at 120 s
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.globalBytes(), 0);
  // These fit only if the expiry also lowered bob's count, which size() and globalBytes() do not
  // show.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.put(entry("n" + std::to_string(i), "bob", 10)));

  // Bytes: 16 MiB per user.
  MediaStore big(clock);
  // One byte below the limit: two more bytes go over it, one more lands on it exactly. The last
  // put also shows that the refused one added nothing to the total.
  ASSERT_TRUE(big.put(entry("b0", "bob", kMediaMaxUserBytes - 1)));
  EXPECT_FALSE(big.put(entry("b1", "bob", 2)));
  EXPECT_TRUE(big.put(entry("b2", "bob", 1)));
}

TEST(MediaStore, AllUsersLimitAndSessionWipe) {
  base::FakeClock clock;
  MediaStore s(clock);
  // Three users with 16 MiB each fill the 48 MiB exactly. Dora has nothing staged, so her single
  // byte can fail only on the global limit.
  for (int u = 0; u < 3; ++u) ASSERT_TRUE(s.put(entry("g" + std::to_string(u), "u" + std::to_string(u), kMediaMaxUserBytes)));
  auto r = s.put(entry("g3", "dora", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kMediaGlobalFullText);

  MediaStore w(clock);
  ASSERT_TRUE(w.put(entry("w0", "bob", 5, "k1")));
  ASSERT_TRUE(w.put(entry("w1", "bob", 5, "k2")));
  ASSERT_TRUE(w.put(entry("w2", "bob", 5, "k1")));
  // An empty key wipes nothing. After that "k1" matches w0 and w2, and w1 stays for the take
  // below.
  EXPECT_EQ(w.wipeSessionCount(""), 0u);
  EXPECT_EQ(w.wipeSessionCount("k1"), 2u);
  EXPECT_TRUE(w.take("w1", "bob", "mac").entry);
  // A refused take leaves the image for its device.
  ASSERT_TRUE(w.put(entry("w3", "bob", 5)));
  auto other = w.take("w3", "bob", "pc");
  EXPECT_TRUE(other.refused);
  EXPECT_FALSE(other.entry);
  EXPECT_TRUE(w.take("w3", "bob", "mac").entry);
}

TEST(MediaNames, DeviceAndIdPatterns) {
  for (const char* ok : {"mac", "my.mac", "Mac_2", "设备"}) EXPECT_TRUE(validMediaDevice(ok)) << ok;
  for (const char* bad : {"", "-mac", "+mac", "a b", "a/b", "a@b", "a|b", "a,b", "a*", "a[", "a{", "a=b"})
    EXPECT_FALSE(validMediaDevice(bad)) << bad;
  EXPECT_TRUE(validMediaId(std::string(16, 'a')));
  EXPECT_TRUE(validMediaId("AZaz09_-AZaz09_-"));
  // 15 and 65 lie just outside the allowed 16 to 64 characters.
  EXPECT_FALSE(validMediaId(std::string(15, 'a')));
  EXPECT_FALSE(validMediaId(std::string(65, 'a')));
  EXPECT_FALSE(validMediaId("aaaaaaaaaaaaaaa."));
}

// A PNG header padded to n bytes: the check reads only the header.
std::string pngOf(size_t n) {
  // PNG numbers are big-endian: be(64) gives the bytes 00 00 00 40.
  auto be = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  // The explicit length 5 keeps the zero bytes, at the first of which a plain C string would end.
  std::string body = "IHDR" + be(64) + be(32) + std::string("\x08\x02\x00\x00\x00", 5);
  // A PNG chunk's CRC covers its type and data, so it is taken over this string without the length
  // field.
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  // 13 is the length of the data alone: 4 + 4 + 5 bytes, without the four letters of the type.
  std::string p = std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + body + be(crc);
  // Shortens as well as pads, so n must be at least 33 to keep the header whole: 8 for the
  // signature, 4 for the length, 17 for type and data, 4 for the CRC.
  p.resize(n, '\0');
  return p;
}

class MediaRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.ok);
    relay::accountsRoutes(*relay.r, relay.mux);
    mediaRoutes(*relay.r, relay.mux);
    // Returns the store mediaRoutes() has just made, so the tests look at the same one the
    // handlers use.
    store = mediaStore(*relay.r);
    // Same device name under another user: when this token is refused, the user must have made the
    // difference, not the name.
    aliceMac = relay.r->NewDevice("alice", "mac");
    // Uploads need an online device. "pc" is not put online here, and the 503 case relies on that.
    relay.online("mac");
  }
  base::ClientResponse upload(const std::string& body, const std::string& device = "mac", const std::string& name = "",
                              std::string token = "") {
    // An empty token stands for the fixture's own session.
    auto q = relay.request("POST", "/api/media/upload", token.empty() ? relay.session : token, body);
    if (!device.empty()) q.headers.set("X-Kelvane-Device", device);
    if (!name.empty()) q.headers.set("X-Kelvane-Filename", name);
    auto r = client.fetchBlocking(q);
    // A failed exchange becomes a default response, left for the caller's expectations to catch.
    return r ? *r : base::ClientResponse{};
  }
  base::ClientResponse call(const std::string& method, const std::string& path, const std::string& token) {
    auto r = client.fetchBlocking(relay.request(method, path, token));
    return r ? *r : base::ClientResponse{};
  }
  // Gives an empty string when the body is not a JSON object or the lookup finds nothing, so a
  // broken answer fails a comparison instead of throwing.
  static std::string field(const base::ClientResponse& r, const char* key) {
    auto v = base::json::parse(r.body);
    if (!v || !v->is_object()) return {};
    auto s = base::json::getString(v->as_object(), key);
    return s ? *s : std::string{};
  }

  LiveRelay relay;
  base::Client client;
  std::shared_ptr<MediaStore> store;
  std::string aliceMac;
};

TEST_F(MediaRoutesTest, UploadRefusals) {
  std::string jpeg = testing::encodeJpeg(40, 30);
  struct Case {
    const char* what;
    std::string body;
    std::string device;
    int status;
    std::string error;
  } cases[] = {
      {"no device", jpeg, "", 400, "缺少有效的目标设备名"},
      {"device with a slash", jpeg, "a/b", 400, "缺少有效的目标设备名"},
      {"offline device", jpeg, "pc", 503, "设备 pc 不在线"},
      {"empty", "", "mac", 400, "图片内容为空"},
      {"one byte over 6 MiB", pngOf(kMediaMaxUploadBytes + 1), "mac", 413, "图片超过 6 MB 上限"},
      {"text posing as an image", "not an image at all", "mac", 415, "仅支持 PNG、JPEG、WebP 图片"},
      {"30000 square bomb", testing::jpegClaiming(30000, 30000), "mac", 415,
       "图片尺寸超限（30000x30000，最大 8192px 且不超过 36MP）"},
  };
  // Each case passes the checks that come before the one it is meant for, so the status tells
  // which check answered: name, online state, size, then content.
  for (const auto& c : cases) {
    auto r = upload(c.body, c.device);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(field(r, "error"), c.error) << c.what;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << c.what;
  }
  EXPECT_EQ(store->size(), 0u);
  // The upload handler has no 401 of its own; this one comes from the relay::user() wrapper around
  // it.
  EXPECT_EQ(call("POST", "/api/media/upload", "nope").status, 401);
}

TEST_F(MediaRoutesTest, UploadThenTheDeviceTakesItOnce) {
  std::string jpeg = testing::encodeJpeg(40, 30);
  // The blanks must be trimmed, or the stored name would not equal the device's "mac" when it
  // takes the image. Of the escaped path only the last part may survive.
  auto up = upload(jpeg, " mac ", "..%2F..%2Fholiday.jpg");
  ASSERT_EQ(up.status, 200) << up.body;
  auto v = base::json::parse(up.body)->as_object();
  std::string id = field(up, "id");
  EXPECT_EQ(field(up, "uploadId"), id);
  EXPECT_EQ(field(up, "mime"), "image/jpeg");
  EXPECT_EQ(field(up, "sha256"), base::sha256Hex(jpeg));
  EXPECT_EQ(field(up, "name"), "holiday.jpg");
  EXPECT_EQ(v.at("bytes").to_number<int64_t>(), static_cast<int64_t>(jpeg.size()));
  EXPECT_EQ(v.at("width").to_number<int>(), 40);
  EXPECT_EQ(v.at("height").to_number<int>(), 30);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The store's lifetime is 120 s, and the 5 s allow for a slow run and for rounding to whole
  // seconds.
  EXPECT_NEAR(v.at("expiresAt").to_number<int64_t>(), now + 120, 5);

  EXPECT_EQ(call("GET", "/api/agent/media/bad!", relay.mac).status, 400);
  // Another user's device and another device of the owner are refused; the image stays.
  auto alien = call("GET", "/api/agent/media/" + id, aliceMac);
  EXPECT_EQ(alien.status, 403);
  EXPECT_EQ(field(alien, "error"), "无权访问该暂存图片");
  EXPECT_EQ(call("GET", "/api/agent/media/" + id, relay.pc).status, 403);

  auto got = call("GET", "/api/agent/media/" + id, relay.mac);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, jpeg);
  EXPECT_EQ(got.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.headers.get("X-Media-Mime"), "image/jpeg");
  EXPECT_EQ(got.headers.get("X-Media-SHA256"), base::sha256Hex(jpeg));
  EXPECT_EQ(got.headers.get("X-Media-Filename"), "holiday.jpg");
  EXPECT_EQ(got.headers.get("Cache-Control"), "no-store");
  auto again = call("GET", "/api/agent/media/" + id, relay.mac);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(field(again, "error"), "暂存图片不存在、已消费或已过期");
}

TEST_F(MediaRoutesTest, ExactlySixMiBAndTheFifthUpload) {
  // The largest body that is allowed; UploadRefusals sends one byte more. With three small images
  // after it the user holds four in about 6 MiB, so the fifth upload meets the count limit and not
  // the 16 MiB.
  auto full = upload(pngOf(kMediaMaxUploadBytes));
  ASSERT_EQ(full.status, 200) << full.body;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(upload(pngOf(100)).status, 200);
  auto fifth = upload(pngOf(100));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(field(fifth, "error"), kMediaUserFullText);
  std::string id = field(full, "id");
  EXPECT_EQ(call("DELETE", "/api/media/" + id, aliceMac).status, 401);  // a device token is no session
  EXPECT_EQ(call("DELETE", "/api/media/" + id, relay.session).status, 200);
  auto gone = call("DELETE", "/api/media/" + id, relay.session);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(field(gone, "error"), "暂存图片不存在或已过期");
  EXPECT_EQ(call("DELETE", "/api/media/x", relay.session).status, 400);
  // The delete freed one of the four slots, so the same upload that got 429 above now fits.
  EXPECT_EQ(upload(pngOf(100)).status, 200);
}

TEST_F(MediaRoutesTest, LogoutDropsOnlyThatSessionsImages) {
  // A second session of the same user. It uploads two images and the fixture's session one, so a
  // logout that wiped by user would leave none instead of one.
  std::string other = relay.r->NewSession("bob");
  ASSERT_EQ(upload(pngOf(100)).status, 200);
  ASSERT_EQ(upload(pngOf(100), "mac", "", other).status, 200);
  auto dropped = upload(pngOf(200), "mac", "", other);
  ASSERT_EQ(dropped.status, 200);
  ASSERT_EQ(call("POST", "/api/logout", other).status, 200);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(call("GET", "/api/agent/media/" + field(dropped, "id"), relay.mac).status, 404);
}

}  // namespace
}  // namespace media

namespace media {
namespace {

base::Result<std::string> pull(const LiveRelay& relay, const std::string& token, const std::string& id,
                               const std::string& digest) {
  // A private context: run() returns once the coroutine has ended and no work is left, so `out`
  // holds the result by then. With no deadline passed, the pull's own 10 s bound applies.
  boost::asio::io_context io;
  base::Result<std::string> out = base::fail("not run");
  boost::asio::co_spawn(io, pullRelayMedia(relay.url(""), token, id, digest, std::nullopt),
                        [&out](std::exception_ptr, base::Result<std::string> r) { out = std::move(r); });
  io.run();
  return out;
}

// A relay stand-in that answers one request with these bytes and closes the connection.
class OneAnswer {
 public:
  // Port 0 lets the system choose a free one. The acceptor listens before the constructor returns,
  // so a client may connect before the thread gets to accept().
  explicit OneAnswer(std::string answer) : acc_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port = acc_.local_endpoint().port();
    th_ = std::thread([this, answer = std::move(answer)] {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      std::string head;
      char b[4096];
      while (!ec && head.find("\r\n\r\n") == std::string::npos) head.append(b, s.read_some(boost::asio::buffer(b), ec));
      // The request head has been read by now. An empty answer sends nothing, and the socket
      // closes at the end of the lambda, so the client sees the connection end without a head.
      if (!ec) boost::asio::write(s, boost::asio::buffer(answer), ec);
    });
  }
  // Joins a thread that blocks in accept(), so every object needs a client that connects, or the
  // test would hang here.
  ~OneAnswer() { th_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
  std::thread th_;
};

// A failure before the answer's head is the network's; one while its body comes is the read's.
TEST(PullRelayMedia, NetworkAndReadFailures) {
  // Well formed but not compared, as neither exchange below delivers a complete body.
  std::string digest(64, '0');
  auto pullFrom = [&](const std::string& url) {
    boost::asio::io_context io;
    base::Result<std::string> out = base::fail("not run");
    boost::asio::co_spawn(io, pullRelayMedia(url, "t", "id", digest, std::nullopt),
                          [&out](std::exception_ptr, base::Result<std::string> r) { out = std::move(r); });
    io.run();
    return out;
  };
  {
    // Announces 100 bytes and sends three, so the connection ends inside the body.
    OneAnswer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    auto r = pullFrom(cut.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "读取中继图片失败");
  }
  {
    OneAnswer none("");
    auto r = pullFrom(none.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "拉取中继图片超时或网络失败");
  }
}

TEST_F(MediaRoutesTest, TheAgentPullsOnceAndChecksTheDigest) {
  std::string jpeg = testing::encodeJpeg(20, 20);
  std::string digest = base::sha256Hex(jpeg);
  std::string id = field(upload(jpeg), "id");
  ASSERT_FALSE(id.empty());
  // A wrong digest refuses the bytes (they are then spent, as the relay hands them out once).
  std::string wrong = digest;
  // Swaps the last digit for another valid one, so the digest keeps its form and only the
  // comparison can fail.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  auto bad = pull(relay, relay.mac, id, wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "图片校验摘要不匹配，已拒绝贴入");
  // The right digest comes too late: the first GET already removed the image from the store.
  EXPECT_EQ(pull(relay, relay.mac, id, digest).error().text(), "图片已过期或已使用，请重新选择");

  std::string id2 = field(upload(jpeg), "id");
  // The refusal leaves id2 staged, which the owner's pull on the next line needs.
  EXPECT_EQ(pull(relay, aliceMac, id2, digest).error().text(), "中继拒绝拉取图片（403）");
  auto good = pull(relay, relay.mac, id2, digest);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, jpeg);
  // The image is spent by now, yet the answer is 401 and not the text for a used one: the token is
  // checked before the id.
  EXPECT_EQ(pull(relay, "bad-token", id2, digest).error().text(), "中继拒绝拉取图片（401）");
}

}  // namespace
}  // namespace media
