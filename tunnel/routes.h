#pragma once
// The relay's HTTP face of preview tunnels apart from the browser-facing proxy: the tickets
// API (mint, list, close) and the agent endpoints through which a paired Mac receives work
// on its control websocket and hands back request bodies, responses and websockets.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/router.h"
#include "relay/relay.h"
#include "tunnel/proxy.h"
#include "tunnel/store.h"

namespace tunnel {

inline constexpr auto kProbeWait = std::chrono::seconds(4);
inline constexpr auto kHandshakeWait = std::chrono::seconds(5);
inline constexpr auto kControlSilence = std::chrono::seconds(75);
inline constexpr auto kPingEvery = std::chrono::seconds(25);
inline constexpr auto kPingWait = std::chrono::seconds(5);
inline constexpr size_t kControlFrameMaxBytes = 65536;
inline constexpr size_t kCopyBatchBytes = 262144;  // pieces already arrived, written at once
inline constexpr size_t kUploadedHeaderMaxBytes = 262144;
inline constexpr size_t kEntryMaxBytes = 2048;
inline constexpr int kIdleSeconds = 900;

inline constexpr std::string_view kTargetText = "只能预览 Mac 本机地址（localhost / 127.0.0.1 / ::1）";
inline constexpr std::string_view kPortText = "端口须在 1024 到 65535 之间";
inline constexpr std::string_view kEntryText = "预览路径无效";
inline constexpr std::string_view kSchemeText = "只支持 http / https";
inline constexpr std::string_view kNoDeviceText = "设备不存在或不属于当前账户";
inline constexpr std::string_view kRateText = "预览请求过于频繁，请稍后再试";
inline constexpr std::string_view kOfflineText = "Mac 预览通道未连接，请确认 Mac 在线并已更新";
inline constexpr std::string_view kSendFailedText = "Mac 预览通道未连接，请稍后再试";
inline constexpr std::string_view kTimeoutText = "Mac 没有及时响应预览请求";
inline constexpr std::string_view kForbiddenText = "当前共享模式或端口策略不允许打开此预览";
inline constexpr std::string_view kRefusedText = "Mac 上 %s:%d 没有服务在监听";
inline constexpr std::string_view kNoTicketText = "预览链接不存在或已关闭";
inline constexpr std::string_view kNoRequestText = "请求不存在";
inline constexpr std::string_view kBadStatusText = "状态无效";
inline constexpr std::string_view kBadHeaderText = "响应头无效";
inline constexpr std::string_view kBrowserGoneText = "浏览器已离开";

// The waits of the tunnel routes (shorter in tests).
struct Waits {
  std::chrono::milliseconds probe = kProbeWait;
  ProxyWaits proxy = {};
};

// The "tunnel" route family: makes the relay's store (with the relay's clock) and registers
// the tickets API behind the session check, the agent endpoints behind the device check, and
// the preview paths below /t/.
void tunnelRoutes(relay::Relay& r, base::Router& mux);
// The same with a given store and waits.
void tunnelRoutes(relay::Relay& r, base::Router& mux, std::shared_ptr<tunnelStore> store, Waits waits);

// The normalised loopback host, or the error text to answer.
base::Result<std::string> tunnelTarget(std::string_view host, int64_t port);
// The entry below the ticket (no leading "/"), or the error.
base::Result<std::string> tunnelEntry(std::string_view path);
// The base of public links: KELVANE_PUBLIC_URL, else the request's scheme, Host and
// X-Forwarded-Prefix. The forwarded headers only shape the caller's own answer.
std::string tunnelPublicBase(const base::Request& req);

struct Copied {
  size_t bytes = 0;
  base::Result<void> status;  // tooLarge past the limit (that piece not written)
};
// Copies the pieces handed across threads to w, each flushed at once, up to limit bytes (none
// by default): each piece is written as it was queued, never copied, with the one queued behind
// it in the same write (small pieces queued together are joined, up to 256 KiB). Progress, when
// given, runs at most every 5 s.
boost::asio::awaitable<Copied> flushCopy(base::ResponseWriter& w, piecesBody& src, size_t limit = SIZE_MAX,
                                         std::function<void()> progress = {});

}  // namespace tunnel
