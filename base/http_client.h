#pragma once
// HTTP/1.1 client, plain and TLS, over TCP or a unix socket; it never goes through a proxy. Redirects are refused; connecting, the whole exchange and
// silence are bounded. Answers come whole (fetch), or with their body read piece by piece
// (open); a request body can be written piece by piece while the answer is read (upload).
// Every awaitable form has a blocking form with a bound, run on sharedIo(), for callers on
// std::jthreads (never call those from an io thread).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/tls.h"

namespace base {

constexpr std::chrono::seconds kClientConnectTimeout{10};
constexpr size_t kClientBodyLimitBytes = size_t{64} << 20;
// The error of a refused redirect (recognise it with isRedirectRefused).
constexpr std::string_view kRedirectRefusedText = "中继返回重定向，请核对服务器地址";
bool isRedirectRefused(const Error& e);

struct ClientOptions {
  std::chrono::milliseconds connectTimeout = kClientConnectTimeout;  // resolve, connect, TLS handshake
  std::chrono::milliseconds timeout{0};         // whole exchange of fetch(); 0 for none
  std::chrono::milliseconds silenceTimeout{0};  // longest wait for the answer's head or a body byte; 0 for none
  std::shared_ptr<TlsContext> tls;              // null: the system's roots
  size_t maxHeaderBytes = kMaxHeaderBytes;
  // Set: every request dials this unix socket, whatever host its URL names (plain HTTP).
  std::string unixSocket;
  std::shared_ptr<const DialPolicy> dial;  // null: resolve and connect
  // TLS certificates are not verified; allowed only for a loopback peer (any other is refused).
  bool insecureLoopbackTls = false;
  // A redirect comes back as the answer instead of being refused.
  bool passRedirects = false;
  // Kept-alive connections: up to this many idle ones per host (0: one connection per
  // request), each closed after idleTimeout unused. A GET, HEAD, OPTIONS or TRACE whose reused
  // connection turns out closed before any answer byte is sent once more on a new one.
  size_t maxIdlePerHost = 0;
  std::chrono::milliseconds idleTimeout{90000};
  // Open connections per host, idle ones included (0: no bound; needs maxIdlePerHost). A
  // request waits for one at most connectTimeout.
  size_t maxOpenPerHost = 0;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent with Content-Length (by upload(): its first bytes, in the head's write)
  // upload(): the body's declared length, written as it is instead of chunked; -1: chunked.
  int64_t length = -1;
  // upload(): body is the whole body: it goes with the head in one write, with the body's end
  // (finish() then sends nothing). Otherwise a body given here is the upload's first bytes.
  bool whole = false;
  // open(): connected and the answer's head in by then, when set.
  std::optional<SteadyTime> openBy;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

namespace detail {
class ClientConn;
class ClientPool;
}

// An answer whose body is read piece by piece (BodyReader: setDeadline bounds each read).
class ClientStream : public BodyReader {
 public:
  explicit ClientStream(std::shared_ptr<detail::ClientConn> c);
  ~ClientStream() override;  // keeps a connection whose answer was read to its end, else closes it

  int status() const;
  const Headers& headers() const;

  // Blocking reads, each bounded by `timeout`.
  Result<std::string> readSomeBlocking(std::chrono::milliseconds timeout, size_t max = kBodyReadBufferBytes);
  Result<std::string> readLineBlocking(size_t limit, std::chrono::milliseconds timeout);
  Result<std::string> readFullBlocking(size_t n, std::chrono::milliseconds timeout);
  Result<std::string> readAllBlocking(size_t limit, std::chrono::milliseconds timeout);

  // Closes the connection; pending and later reads fail. Any thread.
  void cancel();

 protected:
  boost::asio::awaitable<Result<size_t>> fill(char* p, size_t n, std::optional<SteadyTime> deadline) override;

 private:
  std::shared_ptr<detail::ClientConn> c_;
  uint64_t lease_;
};

// A request whose body is written chunk by chunk; the answer can be awaited meanwhile.
// One write at a time.
class ClientUpload {
 public:
  explicit ClientUpload(std::shared_ptr<detail::ClientConn> c);
  ~ClientUpload();  // as ~ClientStream

  // One piece of the body; a write not done within `limit` (0: none) closes the upload with
  // ErrorKind::timeout, and every later write fails.
  boost::asio::awaitable<Result<void>> write(std::string data, std::chrono::milliseconds limit = {});
  Result<void> writeBlocking(std::string_view data, std::chrono::milliseconds limit);
  // Ends the body.
  boost::asio::awaitable<Result<void>> finish();
  Result<void> finishBlocking(std::chrono::milliseconds limit);
  // The whole answer (which a server may send before the body has ended).
  boost::asio::awaitable<Result<ClientResponse>> response(size_t bodyLimit = kClientBodyLimitBytes);
  // The same, bounded by `timeout` (0: none).
  Result<ClientResponse> responseBlocking(std::chrono::milliseconds timeout, size_t bodyLimit = kClientBodyLimitBytes);
  // The answer's head once it is in (by `by`, when set), its body to be read piece by piece;
  // the connection then belongs to the stream.
  boost::asio::awaitable<Result<std::unique_ptr<ClientStream>>> stream(std::optional<SteadyTime> by = {});
  // Closes the connection: pending writes and the answer fail. Any thread.
  void cancel();

 private:
  std::shared_ptr<detail::ClientConn> c_;
  uint64_t lease_;
  bool handedOver_ = false;
};

// Connects to host:port over TCP (through the policy when given) within `limit`, then closes:
// whether something listens there.
boost::asio::awaitable<Result<void>> probeTcp(std::string host, uint16_t port, const DialPolicy* dial,
                                              std::chrono::milliseconds limit);

class Client {
 public:
  explicit Client(ClientOptions opts = {});

  boost::asio::awaitable<Result<ClientResponse>> fetch(ClientRequest req, size_t bodyLimit = kClientBodyLimitBytes);
  Result<ClientResponse> fetchBlocking(ClientRequest req, size_t bodyLimit = kClientBodyLimitBytes);

  // Sends the request and returns once the answer's head is in.
  boost::asio::awaitable<Result<std::unique_ptr<ClientStream>>> open(ClientRequest req);
  Result<std::unique_ptr<ClientStream>> openBlocking(ClientRequest req);

  // Sends the head of a request with a chunked body; the body follows through the upload.
  boost::asio::awaitable<Result<std::unique_ptr<ClientUpload>>> upload(ClientRequest req);
  Result<std::unique_ptr<ClientUpload>> uploadBlocking(ClientRequest req);

  const ClientOptions& options() const { return opts_; }
  // Idle connections kept for reuse, all hosts.
  size_t idleConnections() const;
  // Closes the idle connections. A kept connection belongs to the io_context it was made on:
  // call this once that context has stopped and before it goes.
  void closeIdle();

 private:
  ClientOptions opts_;
  std::shared_ptr<detail::ClientPool> pool_;  // shared by copies; null without keep-alive
};

}  // namespace base
