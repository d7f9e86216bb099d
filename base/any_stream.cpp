/*
 * Puts TCP, local and TLS sockets behind one stream interface, with factories that wrap a
 * connected socket and the hooks Beast needs to tear one down. Plain sockets offer immediate reads
 * and writes besides the asynchronous ones; TLS streams keep the defaults, which answer "would
 * block" and so send the caller to the asynchronous path. For TCP, a read can also report that the
 * kernel holds nothing more, and a quiet wait may then start without re-arming the descriptor. TLS
 * contexts are shared by pointer and kept alive by the streams that use them.
 */
#include "base/any_stream.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace base {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// How long a closing TLS stream waits for the peer before its socket is closed anyway.
constexpr std::chrono::seconds kTlsShutdownTimeout{2};
// The largest plaintext one TLS record may carry, so joined pieces still fit in one.
constexpr std::size_t kTlsCoalesceBytes = 16384;

// The address as "host:port", with IPv6 in brackets, as in "[::1]:443"; empty when the socket has
// no peer. The streams store it when they are built, because a closed socket can no longer be
// asked.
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
  // Posted, not called directly, so the handler never runs inside the call that started the
  // operation.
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
  // Nothing to negotiate on a plain socket, but the caller still gets its completion, so it can
  // treat all streams alike.
  void handshake(bool, DoneHandler h) override { completeSoon(s_.get_executor(), std::move(h), {}); }
  // Ends only the sending side; what the peer still sends can be read until close. An error, such
  // as a peer already gone, is dropped.
  void shutdown(DoneHandler h) override {
    error_code ec;
    s_.shutdown(asio::socket_base::shutdown_send, ec);
    completeSoon(s_.get_executor(), std::move(h), {});
  }
  void close() override {
    error_code ec;
    // Errors are ignored in both steps, so closing a socket that is already closed does nothing.
    s_.shutdown(asio::socket_base::shutdown_both, ec);
    s_.close(ec);
  }
  bool isTls() const override { return false; }

 protected:
  Socket s_;
};

// The socket's reactor state (Asio keeps it out of reach: the quiet wait below needs it).
struct SocketInternals : tcp::socket {
  // Naming the protected member through a derived class yields a pointer to a member of the base,
  // which applies to a plain tcp::socket without a cast.
  static auto& of(tcp::socket& s) { return (s.*(&SocketInternals::impl_)).get_implementation(); }
};

// A readiness wait that skips the reactor's first try when it starts: Asio's own wait
// re-arms the descriptor (an epoll_ctl) each time, since it cannot know the socket is
// drained; a wait started right after a read found it so can sit in the queue until the
// next edge, which bytes or the peer's end arriving from then on bring.
template <class Handler, class IoExecutor>
class QuietWaitOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(QuietWaitOp);

  QuietWaitOp(Handler& h, const IoExecutor& ex)
      : reactor_op(error_code(), &QuietWaitOp::doPerform, &QuietWaitOp::doComplete),
        handler_(std::move(h)),
        work_(handler_, ex) {}

  bool skip = true;  // the try as it starts: nothing to see

  // Reads no bytes. The first call, made as the wait starts, says "not done" and so leaves the op
  // in the queue; the next call, made on an edge, completes it.
  static status doPerform(reactor_op* base) {
    auto* o = static_cast<QuietWaitOp*>(base);
    if (o->skip) {
      o->skip = false;
      return not_done;
    }
    return done;
  }

  static void doComplete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<QuietWaitOp*>(base);
    // Owns the op's memory from here on, so it is released on either path below.
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is taken out of the op, and the op is freed before the call, so the handler can
    // start another wait that reuses the memory. The pointer to the handler must move to the local
    // copy first, since the op's own is about to be destroyed.
    asio::detail::binder1<Handler, error_code> handler(o->handler_, o->ec_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    // A null owner means the op is being discarded with its scheduler: the memory is freed and the
    // handler is not called.
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

class TcpImpl final : public SocketImpl<tcp::socket> {
 public:
  // The address is read from the member, because the parameter has already been moved into it.
  explicit TcpImpl(tcp::socket s) : SocketImpl(std::move(s)), remote_(endpointText(s_)) {
    error_code ec;
    // Small writes go out at once instead of waiting for earlier data to be acknowledged.
    s_.set_option(tcp::no_delay(true), ec);
  }
  std::string remoteAddress() const override { return remote_; }

  // With TCP_INQ each read says what is left behind it; the kernel counts the peer's end as
  // something left, so none left means the next edge brings whatever comes.
  std::size_t readNowDrained(asio::mutable_buffer b, error_code& ec, bool& drained) override {
    drained = false;
    // The option is tried on the first read and the outcome remembered, so a kernel that refuses
    // it is asked only once per stream.
    if (inq_ == 0) {
      int one = 1;
      inq_ = ::setsockopt(s_.native_handle(), IPPROTO_TCP, TCP_INQ, &one, sizeof one) == 0 ? 1 : -1;
    }
    // Without the option, only a read that would block proves the socket empty.
    if (inq_ < 0 || !s_.is_open()) return StreamImpl::readNowDrained(b, ec, drained);
    iovec iov{b.data(), b.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    // A signal may interrupt the call before any data arrives; that is no error of the connection,
    // so it is tried again.
    do {
      n = ::recvmsg(s_.native_handle(), &m, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec = error_code(errno, asio::error::get_system_category());
      // Would-block is proof that nothing is left; with other errors nothing is claimed.
      drained = ec == asio::error::would_block;
      return 0;
    }
    ec = {};
    if (n == 0) {
      // Zero bytes mean the peer's end only if there was room for some; an empty buffer also
      // returns zero.
      if (b.size() > 0) ec = asio::error::eof;
      return 0;
    }
    // With 150 bytes queued and a 100-byte buffer, the read returns 100 and the message says 50,
    // so not drained. If no such message comes, drained stays false and the caller falls back to
    // an ordinary wait.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int left;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        drained = left == 0;
      }
    }
    return static_cast<std::size_t>(n);
  }

  // To be called right after a read that reported drained: bytes that were already waiting bring
  // no new edge, and the wait would not see them.
  void waitReadQuietThen(ReadCallback cb) override {
    if (oneThread_ == 0) {
      // Only where one thread runs the context (io_context(1)): another thread's poll could
      // take the edge between the read and the wait's start.
      auto& ctx = asio::query(s_.get_executor(), asio::execution::context);
      oneThread_ = asio::use_service<asio::detail::scheduler>(ctx).concurrency_hint() == 1 ? 1 : -1;
      reactor_ = &asio::use_service<asio::detail::reactor>(ctx);
    }
    // A stream that was never read with readNowDrained also lands here, as its option is still
    // untried.
    if (inq_ <= 0 || oneThread_ < 0 || !s_.is_open()) {
      waitReadThen(std::move(cb));
      return;
    }
    auto& impl = SocketInternals::of(s_);
    using Op = QuietWaitOp<WaitDone, asio::any_io_executor>;
    // The op is built in memory obtained through the handler; until it is handed over, p frees it
    // if construction throws.
    WaitDone h{std::move(cb)};
    typename Op::ptr p = {asio::detail::addressof(h), Op::ptr::allocate(h), 0};
    p.p = new (p.v) Op(h, s_.get_executor());
    Op* op = p.p;
    // The last argument makes the reactor try the op at once. That try uses up skip and leaves the
    // op queued, which is how the descriptor avoids being re-armed.
    reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
    // The reactor owns the op now; without this, p would free it on leaving the function.
    p.v = p.p = 0;
    // Queued without the first try (another op was ahead, say): every edge from now on counts.
    // Nothing else runs on this thread meanwhile, so the op is still there.
    op->skip = false;
  }

 private:
  std::string remote_;
  int inq_ = 0;  // TCP_INQ: 0 not tried yet, 1 on, -1 refused
  int oneThread_ = 0;  // 0 not looked at yet, 1 one thread runs the context, -1 more may
  asio::detail::reactor* reactor_ = nullptr;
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
    // Without verification the name is still sent, since a server may choose its certificate by
    // it.
    if (!verify) {
      s_.set_verify_mode(ssl::verify_none);
      return true;
    }
    s_.set_verify_mode(ssl::verify_peer);
    // Checks that the certificate was issued for this host; a valid chain alone would also admit
    // another site's certificate.
    s_.set_verify_callback(ssl::host_name_verification(host));
    return true;
  }
  asio::any_io_executor executor() override { return s_.get_executor(); }
  void readSome(asio::mutable_buffer b, ReadHandler h) override { s_.async_read_some(b, std::move(h)); }
  void readSomeThen(asio::mutable_buffer b, ReadCallback cb) override { s_.async_read_some(b, std::move(cb)); }
  // Waits on the TCP socket underneath, so decrypted bytes still held by the TLS layer do not wake
  // it.
  void waitReadThen(ReadCallback cb) override {
    s_.next_layer().async_wait(asio::socket_base::wait_read, WaitDone{std::move(cb)});
  }
  void writeSome(const ConstBuffers& b, ReadHandler h) override {
    // Small pieces go out as one record.
    std::size_t total = 0, n = 0;
    for (const auto& c : b)
      if (c.size()) total += c.size(), ++n;
    // A 200-byte head and a 3000-byte body are copied into one 3200-byte write. A single piece
    // needs no joining, and larger totals are passed on without the copy.
    if (n > 1 && total <= kTlsCoalesceBytes) {
      // A member and not a local, because the write reads it until it completes; a second write
      // must not start before then.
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
    // The handlers share the timer, so it stays alive until the last of them has run.
    auto timer = timer_;
    auto* sock = &s_.next_layer();
    timer->expires_after(kTlsShutdownTimeout);
    // Runs without an error only when the time is up. Closing the socket then makes the pending
    // shutdown fail, so its handler still runs; a cancelled timer leaves the socket alone.
    timer->async_wait([sock, timer](error_code ec) {
      if (!ec) {
        error_code ig;
        sock->close(ig);
      }
    });
    // Many peers just drop the connection without answering, so the error is discarded and the
    // caller is told it succeeded.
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
  // The order of these members matters: the stream is built from the context, the address is read
  // before the socket moves into the stream, and the timer takes the stream's executor.
  std::shared_ptr<TlsContext> ctx_;
  std::string remote_;
  ssl::stream<tcp::socket> s_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::vector<char> scratch_;
};

}  // namespace

// The default for streams without an immediate write: nothing is taken, and the caller must use
// the asynchronous one.
std::size_t StreamImpl::writeNow(std::span<const asio::const_buffer>, error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

std::size_t StreamImpl::readNow(asio::mutable_buffer, error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

// The cautious answer: after a read that returned bytes, drained is false even if nothing is left,
// which costs one more read or wait but misses nothing.
std::size_t StreamImpl::readNowDrained(asio::mutable_buffer b, error_code& ec, bool& drained) {
  size_t n = readNow(b, ec);
  drained = ec == asio::error::would_block;
  return n;
}

// ---- TlsContext

struct TlsContext::Impl {
  explicit Impl(ssl::context::method m) : ctx(m) {}
  ssl::context ctx;
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;
// Untyped, so that Asio's TLS types stay out of the interface; TlsImpl casts it back to
// ssl::context, and both sides must agree on that type.
void* TlsContext::native() { return &impl_->ctx; }

Result<std::shared_ptr<TlsContext>> TlsContext::server(std::string_view certPem, std::string_view keyPem) {
  auto impl = std::make_unique<Impl>(ssl::context::tls_server);
  error_code ec;
  // Leaves TLS 1.2 as the lowest version.
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                        ec);
  // The PEM text holds the server's own certificate first, then any intermediates.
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
  // The extra authority is added to the system's roots, not put in their place; text that cannot
  // be parsed fails the whole context.
  if (!extraCaPem.empty()) {
    impl->ctx.add_certificate_authority(asio::buffer(extraCaPem.data(), extraCaPem.size()), ec);
    if (ec) return fail("tls: certificate authority: " + ec.message());
  }
  impl->ctx.set_verify_mode(ssl::verify_peer);
  return std::make_shared<TlsContext>(std::move(impl));
}

std::shared_ptr<TlsContext> TlsContext::insecureClient() {
  // Built on first use and shared from then on. Certificates are not checked, so the peer's
  // identity is unknown to the caller.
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
  // The first outcome is kept for the life of the process, a null one included.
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
  // Set on this stream before its handshake and not on the context, so one context can serve
  // connections to different hosts.
  impl->setClientHost(host, verify);
  return AnyStream(std::move(impl));
}

// The synchronous hook closes at once, without the TLS goodbye, and reports success.
void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
  s.close();
  ec = {};
}

// Ends the stream in order, then closes it, and reports success whatever the shutdown said; on TLS
// this can take up to the two-second limit. The stream is kept by address, so it must stay in
// place until the handler runs.
void asyncTeardown(AnyStream& s, DoneHandler h) {
  AnyStream* sp = &s;
  s.async_shutdown([sp, h = std::move(h)](error_code) mutable {
    sp->close();
    std::move(h)(error_code{});
  });
}

// Found by Beast through its argument's type when it has to drop the connection at once.
void beast_close_socket(AnyStream& s) { s.close(); }

}  // namespace base
