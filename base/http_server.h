#pragma once
// HTTP/1.1 server on Asio coroutines: one coroutine per connection, serving its requests in
// turn; a request's handler is cancelled when its client goes away. Connections are spread
// over the threads of an IoThreads in turn, each running on its thread's own context.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/http.h"
#include "base/tls.h"

namespace base {

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout = kReadHeaderTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds bodyReadTimeout = kBodyReadTimeout;  // each body read without a deadline
  std::chrono::milliseconds bodyTimeout = kBodyTimeout;          // a body read whole
  size_t maxHeaderBytes = kMaxHeaderBytes;
  std::shared_ptr<TlsContext> tls;  // set: serve HTTPS
};

class HttpServer {
 public:
  HttpServer(IoThreads& io, Handler handler, ServerOptions opts = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port", ":port" (every interface) or "[v6]:port" and starts accepting.
  // Port 0 picks a free port; port() tells which.
  Result<void> listen(std::string_view addr);
  uint16_t port() const;
  // Also accepts on a unix socket at path (which must not exist yet). Once per server.
  Result<void> listenUnix(const std::string& path);
  // Stops accepting and closes every connection (their handlers are cancelled). Any thread.
  void stop();
  // Live connections (for tests).
  size_t connections() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Splits "host:port" (host may be empty or "[v6]").
Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view addr);

}  // namespace base
