#include "base/any_stream.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstring>
#include <vector>

namespace base {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kTlsShutdownTimeout{2};
constexpr std::size_t kTlsCoalesceBytes = 16384;

std::string endpointText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Completes on the stream's executor (a strand, the executor of every operation on it).
template <class H>
void completeSoon(const asio::any_io_executor& ex, H h, error_code ec) {
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

// Completes a ReadCallback from a wait: no bytes.
struct WaitDone {
  ReadCallback cb;
  void operator()(error_code ec) { cb(ec, 0); }
};

// A plain socket: a TCP or a local stream socket.
template <class Socket>
class SocketImpl : public StreamImpl {
 public:
  explicit SocketImpl(Socket s) : s_(std::move(s)) {
    error_code ec;
    s_.non_blocking(true, ec);  // writeNow never waits
  }
  std::size_t writeNow(std::span<const asio::const_buffer> bs, error_code& ec) override {
    return s_.write_some(bs, ec);
  }
  std::size_t readNow(asio::mutable_buffer b, error_code& ec) override { return s_.read_some(b, ec); }
  asio::any_io_executor executor() override { return s_.get_executor(); }
  void readSome(asio::mutable_buffer b, ReadHandler h) override { s_.async_read_some(b, std::move(h)); }
  void readSomeThen(asio::mutable_buffer b, ReadCallback cb) override { s_.async_read_some(b, std::move(cb)); }
  void waitReadThen(ReadCallback cb) override { s_.async_wait(asio::socket_base::wait_read, WaitDone{std::move(cb)}); }
  void writeSome(const ConstBuffers& b, ReadHandler h) override { s_.async_write_some(b, std::move(h)); }
  void handshake(bool, DoneHandler h) override { completeSoon(s_.get_executor(), std::move(h), {}); }
  void shutdown(DoneHandler h) override {
    error_code ec;
    s_.shutdown(asio::socket_base::shutdown_send, ec);
    completeSoon(s_.get_executor(), std::move(h), {});
  }
  void close() override {
    error_code ec;
    s_.shutdown(asio::socket_base::shutdown_both, ec);
    s_.close(ec);
  }
  bool isTls() const override { return false; }

 protected:
  Socket s_;
};

class TcpImpl final : public SocketImpl<tcp::socket> {
 public:
  explicit TcpImpl(tcp::socket s) : SocketImpl(std::move(s)), remote_(endpointText(s_)) {
    error_code ec;
    s_.set_option(tcp::no_delay(true), ec);
  }
  std::string remoteAddress() const override { return remote_; }

 private:
  std::string remote_;
};

class UnixImpl final : public SocketImpl<asio::local::stream_protocol::socket> {
 public:
  using SocketImpl::SocketImpl;
  // A local peer has no address; "unix" keeps the address fields filled.
  std::string remoteAddress() const override { return "unix"; }
};

class TlsImpl final : public StreamImpl {
 public:
  TlsImpl(tcp::socket s, std::shared_ptr<TlsContext> ctx)
      : ctx_(std::move(ctx)),
        remote_(endpointText(s)),
        s_(std::move(s), *static_cast<ssl::context*>(ctx_->native())),
        timer_(std::make_shared<asio::steady_timer>(s_.get_executor())) {
    error_code ec;
    s_.next_layer().set_option(tcp::no_delay(true), ec);
  }
  bool setClientHost(const std::string& host, bool verify) {
    error_code ec;
    asio::ip::make_address(host, ec);
    if (ec && !SSL_set_tlsext_host_name(s_.native_handle(), host.c_str())) return false;
    if (!verify) {
      s_.set_verify_mode(ssl::verify_none);
      return true;
    }
    s_.set_verify_mode(ssl::verify_peer);
    s_.set_verify_callback(ssl::host_name_verification(host));
    return true;
  }
  asio::any_io_executor executor() override { return s_.get_executor(); }
  void readSome(asio::mutable_buffer b, ReadHandler h) override { s_.async_read_some(b, std::move(h)); }
  void readSomeThen(asio::mutable_buffer b, ReadCallback cb) override { s_.async_read_some(b, std::move(cb)); }
  void waitReadThen(ReadCallback cb) override {
    s_.next_layer().async_wait(asio::socket_base::wait_read, WaitDone{std::move(cb)});
  }
  void writeSome(const ConstBuffers& b, ReadHandler h) override {
    // Small pieces go out as one record.
    std::size_t total = 0, n = 0;
    for (const auto& c : b)
      if (c.size()) total += c.size(), ++n;
    if (n > 1 && total <= kTlsCoalesceBytes) {
      scratch_.resize(total);
      std::size_t off = 0;
      for (const auto& c : b) {
        if (!c.size()) continue;
        std::memcpy(scratch_.data() + off, c.data(), c.size());
        off += c.size();
      }
      s_.async_write_some(asio::buffer(scratch_), std::move(h));
      return;
    }
    s_.async_write_some(b, std::move(h));
  }
  void handshake(bool server, DoneHandler h) override {
    s_.async_handshake(server ? ssl::stream_base::server : ssl::stream_base::client, std::move(h));
  }
  void shutdown(DoneHandler h) override {
    auto timer = timer_;
    auto* sock = &s_.next_layer();
    timer->expires_after(kTlsShutdownTimeout);
    timer->async_wait([sock, timer](error_code ec) {
      if (!ec) {
        error_code ig;
        sock->close(ig);
      }
    });
    s_.async_shutdown([timer, h = std::move(h)](error_code) mutable {
      timer->cancel();
      std::move(h)(error_code{});
    });
  }
  void close() override {
    error_code ec;
    s_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    s_.next_layer().close(ec);
    timer_->cancel();
  }
  std::string remoteAddress() const override { return remote_; }
  bool isTls() const override { return true; }

 private:
  std::shared_ptr<TlsContext> ctx_;
  std::string remote_;
  ssl::stream<tcp::socket> s_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::vector<char> scratch_;
};

}  // namespace

std::size_t StreamImpl::writeNow(std::span<const asio::const_buffer>, error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

std::size_t StreamImpl::readNow(asio::mutable_buffer, error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

// ---- TlsContext

struct TlsContext::Impl {
  explicit Impl(ssl::context::method m) : ctx(m) {}
  ssl::context ctx;
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;
void* TlsContext::native() { return &impl_->ctx; }

Result<std::shared_ptr<TlsContext>> TlsContext::server(std::string_view certPem, std::string_view keyPem) {
  auto impl = std::make_unique<Impl>(ssl::context::tls_server);
  error_code ec;
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                        ec);
  impl->ctx.use_certificate_chain(asio::buffer(certPem.data(), certPem.size()), ec);
  if (ec) return fail("tls: certificate: " + ec.message());
  impl->ctx.use_private_key(asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return fail("tls: private key: " + ec.message());
  return std::make_shared<TlsContext>(std::move(impl));
}

Result<std::shared_ptr<TlsContext>> TlsContext::client(std::string_view extraCaPem) {
  auto impl = std::make_unique<Impl>(ssl::context::tls_client);
  error_code ec;
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                        ec);
  impl->ctx.set_default_verify_paths(ec);  // a machine without roots still trusts extraCaPem
  if (!extraCaPem.empty()) {
    impl->ctx.add_certificate_authority(asio::buffer(extraCaPem.data(), extraCaPem.size()), ec);
    if (ec) return fail("tls: certificate authority: " + ec.message());
  }
  impl->ctx.set_verify_mode(ssl::verify_peer);
  return std::make_shared<TlsContext>(std::move(impl));
}

std::shared_ptr<TlsContext> TlsContext::insecureClient() {
  static std::shared_ptr<TlsContext> ctx = [] {
    auto impl = std::make_unique<Impl>(ssl::context::tls_client);
    error_code ec;
    impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
    impl->ctx.set_verify_mode(ssl::verify_none);
    return std::make_shared<TlsContext>(std::move(impl));
  }();
  return ctx;
}

std::shared_ptr<TlsContext> TlsContext::defaultClient() {
  static std::shared_ptr<TlsContext> ctx = [] {
    auto c = client();
    return c ? *c : nullptr;
  }();
  return ctx;
}

// ---- factories and hooks

AnyStream makeTcpStream(tcp::socket socket) { return AnyStream(std::make_unique<TcpImpl>(std::move(socket))); }

AnyStream makeUnixStream(asio::local::stream_protocol::socket socket) {
  return AnyStream(std::make_unique<UnixImpl>(std::move(socket)));
}

AnyStream makeTlsServerStream(tcp::socket socket, std::shared_ptr<TlsContext> ctx) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(socket), std::move(ctx)));
}

AnyStream makeTlsClientStream(tcp::socket socket, std::shared_ptr<TlsContext> ctx, const std::string& host,
                              bool verify) {
  auto impl = std::make_unique<TlsImpl>(std::move(socket), std::move(ctx));
  impl->setClientHost(host, verify);
  return AnyStream(std::move(impl));
}

void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
  s.close();
  ec = {};
}

void asyncTeardown(AnyStream& s, DoneHandler h) {
  AnyStream* sp = &s;
  s.async_shutdown([sp, h = std::move(h)](error_code) mutable {
    sp->close();
    std::move(h)(error_code{});
  });
}

void beast_close_socket(AnyStream& s) { s.close(); }

}  // namespace base
