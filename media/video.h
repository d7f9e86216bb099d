#pragma once
// Live window video through the relay: the framed messages of the video streams, the relay's
// video sessions that pair a phone's stream with a Mac's down and up streams, and their routes.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/router.h"
#include "relay/relay.h"

namespace media {

// A message: u32 little-endian length (payload + 1), a type byte, the payload.
inline constexpr uint8_t kPicture = 1;
inline constexpr uint8_t kControl = 2;
inline constexpr size_t kMsgHeadBytes = 5;
inline constexpr uint32_t kMsgLengthMax = 8u << 20;  // the length field, type byte included
// A picture message shorter than this is handled like a control message.
inline constexpr size_t kPictureMinBytes = 7;

inline constexpr size_t kPhoneQueueCap = 8;
inline constexpr size_t kMacQueueCap = 256;
inline constexpr size_t kVideoInMaxBytes = 256 << 10;
inline constexpr size_t kUpReadBufferBytes = 65536;
inline constexpr auto kVideoJobValid = std::chrono::seconds(9);
inline constexpr auto kMacUpWait = std::chrono::seconds(10);
inline constexpr auto kVideoHeartbeatEvery = std::chrono::seconds(15);
inline constexpr auto kControlToPhoneWait = std::chrono::seconds(2);

inline constexpr std::string_view kVideoAddressText = "地址不对：/api/video/设备/app";
inline constexpr std::string_view kVideoWinText = "win 要是窗口号";
inline constexpr std::string_view kVideoOfflineText = "设备 %s 不在线";
inline constexpr std::string_view kVideoBusyText = "设备忙，稍后再试";
inline constexpr std::string_view kVideoNoMacText = "未收到 Mac 画面，请检查窗口授权及网络";
inline constexpr std::string_view kVideoMacGoneText = "Mac 那边的画面断了";
inline constexpr std::string_view kVideoEndedText = "这个画面会话已经结束了";
inline constexpr std::string_view kVideoInShapeText = "要一个 JSON 数组";
inline constexpr std::string_view kVideoInFullText = "Mac 那边处理不过来，这批输入没发出";
inline constexpr std::string_view kVideoLengthText = "消息长度不对：%d";

// One message, head included.
std::string vFrame(uint8_t type, std::string_view payload);
// A value as JSON in a control message.
std::string vText1(const base::json::Value& v);
// {"t":"state","state":"gone","why":why} as a control message.
std::string vGone(std::string_view why);
// Reads one whole message (head included); a length of 0 or above kMsgLengthMax is an error.
boost::asio::awaitable<base::Result<std::string>> vRead(base::BodyReader& in);
// The type byte and, for a picture of at least kPictureMinBytes, its key-frame bit.
inline uint8_t vType(std::string_view m) { return m.size() > 4 ? static_cast<uint8_t>(m[4]) : 0; }
inline bool vIsPicture(std::string_view m) { return vType(m) == kPicture && m.size() >= kPictureMinBytes; }
inline bool vIsKey(std::string_view m) { return vIsPicture(m) && (static_cast<uint8_t>(m[6]) & 1) != 0; }

// A signal fired at most once; any number of coroutines may wait for it.
class Once {
 public:
  void fire() { q_.close(); }
  bool fired() const { return q_.closed(); }
  // Returns once fired (or when the wait is cancelled).
  boost::asio::awaitable<void> wait();

 private:
  base::BoundedQueue<char> q_{1};
};

// One video session.
// The Mac's end closes toPhone and the session's end closes toMac, so that the stream
// handlers learn of them from their own queue, after what it holds.
struct vsess {
  std::string sid, user, dev, app;
  base::BoundedQueue<std::string> toPhone{kPhoneQueueCap};
  base::BoundedQueue<std::string> toMac{kMacQueueCap};
  Once macUp, done;
  std::atomic<bool> needKey{false};
  std::atomic<uint64_t> dropped{0}, sent{0};
  void macGone() { toPhone.close(); }
  void close() {
    done.fire();
    toMac.close();
  }
};
using vsessPtr = std::shared_ptr<vsess>;

// The session with that id when it belongs to user and, unless dev is empty, to that device.
vsessPtr session(const std::string& sid, const std::string& user, const std::string& dev);
// Sessions in the table (for tests and benchmarks).
size_t sessionCount();

// How long the handlers wait; tests shorten them.
struct videoWaits {
  std::chrono::nanoseconds macUp = kMacUpWait;
  std::chrono::nanoseconds heartbeat = kVideoHeartbeatEvery;
  std::chrono::nanoseconds controlToPhone = kControlToPhoneWait;
};

// One message from the Mac towards the phone, with the flow control of the phone's queue.
boost::asio::awaitable<void> toPhone(vsess& s, std::string m, videoWaits waits = {});

// GET /api/video/{dev}/{app}, POST /api/video/in, GET /api/agent/video/down,
// POST /api/agent/video/up.
void videoRoutesWith(relay::Relay& r, base::Router& mux, videoWaits waits);
void videoRoutes(relay::Relay& r, base::Router& mux);

}  // namespace media
