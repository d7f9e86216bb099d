#pragma once
// The one type-erased transport under the HTTP server, the client and WebSocket: a TCP or a
// TLS stream behind virtual read_some/write_some/shutdown. Beast's operations are instantiated
// on AnyStream only. Included by the network files of base/ only.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/role.hpp>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/http.h"
#include "base/tls.h"

namespace base {

// For asio::async_write: each write_some takes all that is left. asio's own conditions cap a
// write at 64 KiB, which splits a large piece into several sends and wake-ups.
struct WholeWrites {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : static_cast<std::size_t>(-1);
  }
};

using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using WriteHandler = ReadHandler;
using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
// A plain completion: fn(ctx, error, bytes) on the stream's executor; keep lives until then.
// A read destroyed unfinished (its io_context going away) calls dropped(ctx) instead.
struct ReadCallback {
  using Fn = void (*)(void* ctx, boost::system::error_code ec, std::size_t n);
  using Dropped = void (*)(void* ctx);
  ReadCallback(Fn f, Dropped d, void* c, std::shared_ptr<void> k) : fn(f), dropped(d), ctx(c), keep(std::move(k)) {}
  ReadCallback(ReadCallback&& o) noexcept
      : fn(o.fn), dropped(std::exchange(o.dropped, nullptr)), ctx(o.ctx), keep(std::move(o.keep)) {}
  ReadCallback& operator=(ReadCallback&&) = delete;
  ~ReadCallback() {
    if (dropped) dropped(ctx);
  }
  void operator()(boost::system::error_code ec, std::size_t n) {
    dropped = nullptr;
    fn(ctx, ec, n);
  }

  Fn fn;
  Dropped dropped;
  void* ctx;
  std::shared_ptr<void> keep;
};

constexpr std::size_t kAnyStreamMaxBuffers = 16;
using ConstBuffers = std::array<boost::asio::const_buffer, kAnyStreamMaxBuffers>;

class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual void readSome(boost::asio::mutable_buffer b, ReadHandler h) = 0;
  // readSome without a type-erased handler, for the server's reads.
  virtual void readSomeThen(boost::asio::mutable_buffer b, ReadCallback cb) = 0;
  // Completes (with 0 bytes) once the socket under the stream has something to read: data, or
  // the peer's end. Holds no buffer. Waits for bytes that arrive after it starts: start it
  // only when the last read found the socket drained. For TLS, readable does not mean that a
  // whole record came, nor that the peer left: read to know.
  virtual void waitReadThen(ReadCallback cb) = 0;
  virtual void writeSome(const ConstBuffers& b, ReadHandler h) = 0;
  // Writes what the socket takes at once, without waiting; would_block when it takes nothing
  // (and always for TLS).
  virtual std::size_t writeNow(std::span<const boost::asio::const_buffer> bs, boost::system::error_code& ec);
  // Reads what has arrived, without waiting; would_block when nothing has (and always for TLS).
  virtual std::size_t readNow(boost::asio::mutable_buffer b, boost::system::error_code& ec);
  // readNow that also tells whether the read left the socket drained: nothing more to read,
  // the peer's end included (false when it cannot tell; a read that would block tells).
  virtual std::size_t readNowDrained(boost::asio::mutable_buffer b, boost::system::error_code& ec, bool& drained);
  // waitReadThen for a socket that readNowDrained found drained in this same turn of the
  // thread's loop (before the loop polls again, and with nothing read since): starts without
  // a system call. Only on a context run by one thread.
  virtual void waitReadQuietThen(ReadCallback cb) { waitReadThen(std::move(cb)); }
  // TLS: the handshake as client or server; TCP: completes at once.
  virtual void handshake(bool server, DoneHandler h) = 0;
  // An orderly end (TLS close_notify, TCP shutdown of the sending side).
  virtual void shutdown(DoneHandler h) = 0;
  // Closes at once; pending operations end with an error.
  virtual void close() = 0;
  virtual std::string remoteAddress() const = 0;
  virtual bool isTls() const = 0;
};

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
  AnyStream(AnyStream&&) = default;
  AnyStream& operator=(AnyStream&&) = default;

  executor_type get_executor() { return impl_->executor(); }
  explicit operator bool() const { return impl_ != nullptr; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h, boost::asio::mutable_buffer b) { impl_->readSome(b, ReadHandler(std::move(h))); }, token, b);
  }

  void readSomeThen(boost::asio::mutable_buffer b, ReadCallback cb) { impl_->readSomeThen(b, std::move(cb)); }
  void waitReadThen(ReadCallback cb) { impl_->waitReadThen(std::move(cb)); }
  void waitReadQuietThen(ReadCallback cb) { impl_->waitReadQuietThen(std::move(cb)); }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers bs{};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < kAnyStreamMaxBuffers; ++it) {
      boost::asio::const_buffer c(*it);
      if (c.size() > 0) bs[n++] = c;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& bs) { impl_->writeSome(bs, ReadHandler(std::move(h))); }, token, bs);
  }

  template <class Token>
  auto async_handshake(bool server, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto h, bool server) { impl_->handshake(server, DoneHandler(std::move(h))); }, token, server);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto h) { impl_->shutdown(DoneHandler(std::move(h))); }, token);
  }

  // As StreamImpl::writeNow and readNow.
  std::size_t writeNow(boost::asio::const_buffer b, boost::system::error_code& ec) {
    return writeNow(std::span<const boost::asio::const_buffer>(&b, 1), ec);
  }
  std::size_t writeNow(std::span<const boost::asio::const_buffer> bs, boost::system::error_code& ec) {
    if (!impl_) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    return impl_->writeNow(bs, ec);
  }
  std::size_t readNow(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    if (!impl_) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    return impl_->readNow(b, ec);
  }
  std::size_t readNowDrained(boost::asio::mutable_buffer b, boost::system::error_code& ec, bool& drained) {
    drained = false;
    if (!impl_) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    return impl_->readNowDrained(b, ec, drained);
  }

  void close() {
    if (impl_) impl_->close();
  }
  std::string remoteAddress() const { return impl_ ? impl_->remoteAddress() : std::string(); }
  bool isTls() const { return impl_ && impl_->isTls(); }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

namespace detail {
// A server connection whose stream a WebSocket upgrade takes over.
class UpgradeHook {
 public:
  virtual AnyStream takeStream() = 0;
 protected:
  ~UpgradeHook() = default;
};
}  // namespace detail

AnyStream makeTcpStream(boost::asio::ip::tcp::socket socket);
AnyStream makeUnixStream(boost::asio::local::stream_protocol::socket socket);
// TLS over a connected socket; a client sets SNI and checks `host` against the certificate.
AnyStream makeTlsServerStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> ctx);
AnyStream makeTlsClientStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsContext> ctx,
                              const std::string& host, bool verify = true);

// Hooks that websocket::stream<AnyStream> finds by argument-dependent lookup.
void teardown(boost::beast::role_type role, AnyStream& s, boost::system::error_code& ec);
void asyncTeardown(AnyStream& s, DoneHandler h);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, AnyStream& s, TeardownHandler&& handler) {
  asyncTeardown(s, DoneHandler(std::forward<TeardownHandler>(handler)));
}
void beast_close_socket(AnyStream& s);

}  // namespace base

namespace base {

// A parsed http(s) or ws(s) URL.
struct ParsedUrl {
  bool tls = false;
  std::string host;        // without brackets
  uint16_t port = 0;
  std::string target;      // path and query, at least "/"
  std::string hostHeader;  // host[:port] as the Host header carries it
};
Result<ParsedUrl> parseUrl(std::string_view url);

// The endpoints of host:port. An IP literal is taken as it stands: the resolver runs lookups
// one at a time per context, so a slow name lookup elsewhere must not hold up such a dial.
boost::asio::awaitable<std::pair<boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>>>
resolveEndpoints(boost::asio::ip::tcp::resolver& resolver, const std::string& host, uint16_t port);

// Resolves, connects and (for TLS) does the handshake, all before `deadline`; through the
// dial policy when one is given, and without verifying the certificate of a loopback peer
// when asked (a peer that is not loopback is then refused).
boost::asio::awaitable<Result<AnyStream>> connectStream(boost::asio::any_io_executor ex, const ParsedUrl& u,
                                                        std::shared_ptr<TlsContext> tls, SteadyTime deadline,
                                                        const DialPolicy* dial = nullptr,
                                                        bool insecureLoopbackTls = false);
// Connects to the unix socket at path before `deadline`.
boost::asio::awaitable<Result<AnyStream>> connectUnix(boost::asio::any_io_executor ex, const std::string& path,
                                                      SteadyTime deadline);

}  // namespace base
