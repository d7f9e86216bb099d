#pragma once
// WebSocket client and server (RFC 6455) with subprotocols, ping and pong, close codes and a
// read limit. A route handler upgrades its own request with acceptWebSocket. One read and one
// write may run at once (a ping or close may overlap a write); calls may come from any
// coroutine. The blocking forms are for std::jthreads (never call them from an io thread).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/tls.h"

namespace base {

constexpr size_t kWebSocketReadLimitBytes = size_t{16} << 20;
constexpr std::chrono::seconds kWebSocketHandshakeTimeout{10};
constexpr int kWsCloseNormal = 1000;
constexpr int kWsCloseTooBig = 1009;

struct WebSocketOptions {
  // Client: offered in this order. Server: the first of the client's offers found here is chosen.
  std::vector<std::string> subprotocols;
  // A longer message ends the connection with close code 1009; the read fails with tooLarge.
  size_t readLimit = kWebSocketReadLimitBytes;
  std::chrono::milliseconds handshakeTimeout = kWebSocketHandshakeTimeout;  // client: connect included
  // Silence after which the connection is dropped; pings are sent at half of it. 0: none.
  std::chrono::milliseconds idleTimeout{0};
  Headers headers;  // client: extra request headers (Authorization, Origin …); server: extra answer headers
  std::shared_ptr<TlsContext> tls;  // client wss: null for the system's roots
  // Server: an Origin header, when present, must name the request's own host; otherwise the
  // upgrade is refused with 403.
  bool sameOrigin = false;
  // Client: go through the proxy the environment names for the URL (HTTPS_PROXY for wss,
  // HTTP_PROXY for ws, lower-case forms too, NO_PROXY honoured; loopback hosts never), with CONNECT.
  bool envProxy = false;
  // Client: set to the status of the handshake answer (101 on success, 0 when none came).
  std::shared_ptr<int> handshakeStatus;
  std::shared_ptr<const DialPolicy> dial;  // client: null to resolve and connect
  // Client: wss certificates are not verified; allowed only for a loopback peer.
  bool insecureLoopbackTls = false;
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();  // drops the connection (call close first for a clean end)

  const std::string& subprotocol() const;
  // The close code the peer sent (0 before a close frame arrived).
  int closeCode() const;
  std::string closeReason() const;
  void setReadLimit(size_t bytes);
  // Called on each control frame received (ping: true; pong: false), on the socket's strand.
  void onControl(std::function<void(bool ping, std::string_view payload)> f);

  // The next message; ErrorKind::closed once the peer closed (see closeCode), tooLarge over the limit.
  boost::asio::awaitable<Result<WsMessage>> read();
  boost::asio::awaitable<Result<void>> write(std::string data, bool binary = false);
  // A write that must end within timeout; past it the connection is dropped (ErrorKind::timeout).
  boost::asio::awaitable<Result<void>> write(std::string data, bool binary, std::chrono::milliseconds timeout);
  boost::asio::awaitable<Result<void>> ping(std::string payload = {});
  boost::asio::awaitable<Result<void>> close(int code = kWsCloseNormal, std::string reason = {});
  // A close that must end within timeout; past it the connection is dropped.
  boost::asio::awaitable<Result<void>> close(int code, std::string reason, std::chrono::milliseconds timeout);

  Result<WsMessage> readBlocking(std::chrono::milliseconds timeout);
  Result<void> writeBlocking(std::string_view data, bool binary, std::chrono::milliseconds timeout);
  Result<void> pingBlocking(std::string_view payload, std::chrono::milliseconds timeout);
  Result<void> closeBlocking(int code, std::string_view reason, std::chrono::milliseconds timeout);
  // Drops the connection; pending operations fail. Any thread.
  void cancel();

 private:
  std::shared_ptr<Impl> impl_;
};

bool isWebSocketUpgrade(const Request& req);
// No Origin header, or one whose host equals the request's Host (ignoring case).
bool sameOriginRequest(const Request& req);
// The proxy URL the environment names for a ws:// or wss:// URL; empty for none.
std::string webSocketProxyFor(std::string_view url);
// Upgrades the request of a route handler, whatever its Origin unless the options ask for the same
// origin (a caller that must check another rule does so first); on failure it has answered 400
// (or 403, or the connection is gone).
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(Request& req, ResponseWriter& w,
                                                                           WebSocketOptions opts = {});
// Connects to a ws:// or wss:// URL.
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialWebSocket(std::string url, WebSocketOptions opts = {});
Result<std::unique_ptr<WebSocket>> dialWebSocketBlocking(std::string url, WebSocketOptions opts = {});

}  // namespace base
