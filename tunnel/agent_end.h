#pragma once
// The Mac's end of preview tunnels: one outgoing control websocket to the relay, kept open with
// backoff, through which the relay asks for port probes and sends the browser's requests; each
// request is served against a loopback port of the Mac only, its body pulled from the relay and
// its answer streamed back, websockets bridged through a second websocket per request.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/http.h"

namespace agent {
class Agent;
}

namespace tunnel {

inline constexpr std::string_view kErrTunnelLoopback = "隧道只允许连接 Mac 本机回环地址";
inline constexpr std::string_view kErrTunnelPortRange = "隧道端口须在 1024 到 65535 之间";
inline constexpr std::string_view kErrTunnelPortBlocked = "该本地管理或调试端口默认禁止通过隧道访问";
inline constexpr std::string_view kErrTunnelShareMode = "当前共享模式不允许开启本地预览隧道";
inline constexpr std::string_view kErrTunnelPaused = "Mac 已开启隐私暂停，本地预览隧道已暂停";
inline constexpr std::string_view kErrRelayNoTunnel = "中继不支持预览通道";
inline constexpr std::string_view kBadPathText = "路径无效";

inline constexpr int kServeSlots = 32;
inline constexpr int kProbeSlots = 4;
inline constexpr auto kFirstRetry = std::chrono::seconds(2);
inline constexpr auto kMaxRetry = std::chrono::seconds(60);
inline constexpr auto kNoTunnelRetry = std::chrono::seconds(300);
inline constexpr auto kHeldSession = std::chrono::seconds(30);

// The error is one of the fixed tunnel errors (also after wrapping).
bool isTunnelError(const base::Error& e, std::string_view text);

// None when the port may be tunnelled: 1024..65535 and not a blocked management or debugging
// port unless KELVANE_TUNNEL_ALLOW_PORTS lists it.
base::Result<void> tunnelPortAllowed(int64_t port);
// None when tunnels are allowed now (the privacy pause, the share mode); a may be null.
base::Result<void> tunnelAllowed(const agent::Agent* a);
// The check of every local socket before it connects: a loopback IP and an allowed port.
base::Result<void> tunnelLoopbackControl(const std::string& ip, uint16_t port);
// The only way local connections are made: loopback IP literals, each socket checked, and ::1
// tried when 127.0.0.1 refused.
std::shared_ptr<const base::DialPolicy> tunnelDialPolicy();
// http(s)://127.0.0.1:<port> and the frame's path, or the refusing error.
base::Result<std::string> tunnelLocalURL(int64_t port, bool tls, std::string_view path);
std::string tunnelHostHeader(int64_t port);

struct LocalFailure {
  int status = 0;
  std::string message;
};
// The status and Chinese text of a failed local call.
LocalFailure tunnelLocalError(int64_t port, const base::Error& e);

// The waits of the agent end (shorter in tests).
struct AgentWaits {
  std::chrono::milliseconds serveSlot{10000};   // for one of the 32 serve slots
  std::chrono::milliseconds probeSlot{2000};    // for one of the 4 probe slots
  std::chrono::milliseconds probeDial{2000};
  std::chrono::milliseconds localIdle{30000};   // silence of a local answer's body
  std::chrono::milliseconds localHead{30000};   // for a local answer's head
  std::chrono::milliseconds request{900000};    // one request without a byte or message either way
  std::chrono::milliseconds silence{75000};     // of the control connection
};

// One control connection from dial to close: the error that ended it (kErrRelayNoTunnel when
// the relay has no tunnels). Ends as well once `stop` is requested.
base::Result<void> tunnelSession(agent::Agent& a, std::stop_token stop, const AgentWaits& waits = {});

// The reconnecting loop around sessions, its waits 2, 4 … 60 s (2 s after a session that held
// over 30 s, 300 s after kErrRelayNoTunnel). `wait` sleeps, false once stopped.
struct LoopHooks {
  std::function<base::Result<void>()> session;
  std::function<bool(std::chrono::milliseconds)> wait;
  std::function<base::SteadyTime()> now;
};
void runTunnelLoop(const LoopHooks& h);
// The loop of the agent until the stop token is requested (the command line never does).
void tunnelLoop(agent::Agent& a, std::stop_token stop);
// Whether the command line starts the loop: KELVANE_TUNNEL is not "0", KELVANE_ONLY_BUNDLE empty.
bool tunnelLoopWanted();

}  // namespace tunnel
