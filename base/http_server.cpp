#include "base/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "base/any_stream.h"
#include "base/log.h"

namespace base {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kServerReadChunkBytes = 4096;
constexpr size_t kArrivedReadBytes = 65536;  // each read of parseArrived

constexpr std::string_view kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using Strand = asio::strand<asio::io_context::executor_type>;

class ServerConn;

// What an exception says: its what(), or that it is not a std::exception.
std::string whatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "未知异常";
  }
}

// The exception a cancelled coroutine ends with at its next wait.
bool isAbort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct HttpServer::Core {
  Core(asio::io_context& io, Handler h, ServerOptions o)
      : ioc(io), handler(std::move(h)), opts(std::move(o)), strand(asio::make_strand(io)), acceptor(strand) {}

  asio::io_context& ioc;
  Handler handler;
  ServerOptions opts;
  Strand strand;
  tcp::acceptor acceptor;
  std::atomic<uint16_t> port{0};

  std::mutex mu;
  bool stopped = false;
  std::map<ServerConn*, std::weak_ptr<ServerConn>> conns;
};

namespace {

class ServerConn final : public std::enable_shared_from_this<ServerConn>,
                         public detail::RequestIo,
                         public detail::ResponseSink,
                         public detail::UpgradeHook {
 public:
  ServerConn(std::shared_ptr<HttpServer::Core> core, Strand strand, tcp::socket sock)
      : core_(std::move(core)),
        strand_(strand),
        stream_(core_->opts.tls ? makeTlsServerStream(std::move(sock), core_->opts.tls)
                                : makeTcpStream(std::move(sock))),
        watchdog_(strand_),
        writeDog_(strand_),
        wake_(strand_) {}

  static asio::awaitable<void> run(std::shared_ptr<ServerConn> self) {
    try {
      co_await self->loop();
    } catch (...) {
      base::log::printf("连接处理出错：%s", whatOf(std::current_exception()));
    }
    self->stream_.close();
    self->watchdog_.cancel();
    self->writeDog_.cancel();
    std::lock_guard lk(self->core_->mu);
    self->core_->conns.erase(self.get());
  }

  const Strand& executor() const { return strand_; }

  // Closes the connection and cancels its handler (the server stops). On the strand.
  void shut() {
    stopping_ = true;
    clientGone();
  }

  // detail::RequestIo
  bool gone() const override { return gone_ || cancelled_; }
  void cancel(uint64_t seq) override {
    auto self = shared_from_this();
    asio::post(strand_, [self, seq] {
      if (self->handlerDone_ || seq != self->seq_) return;
      self->cancelled_ = true;
      if (self->handlerCancel_) self->handlerCancel_->emit(asio::cancellation_type::terminal);
    });
  }

  // detail::ResponseSink
  asio::awaitable<Result<void>> send(std::string bytes) override {
    co_return co_await sendAround(std::move(bytes), {}, {});
  }
  asio::awaitable<Result<void>> sendAround(std::string head, std::string_view body, std::string tail) override {
    auto self = shared_from_this();
    if (strand_.running_in_this_thread()) co_return co_await sendHere(self, std::move(head), body, std::move(tail));
    try {
      auto op = sendHere(self, std::move(head), body, std::move(tail));
      co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    } catch (...) {
      co_return fail("connection closed", ErrorKind::closed);
    }
  }

  // detail::UpgradeHook
  AnyStream takeStream() override {
    upgraded_ = true;
    disarm();
    return std::move(stream_);
  }

 protected:
  asio::awaitable<Result<size_t>> fill(char* p, size_t n, std::optional<SteadyTime> deadline) override {
    if (gone() || broken_ || !parser_) co_return fail("connection closed", ErrorKind::closed);
    if (malformed_) co_return fail("malformed request body");
    if (parser_->is_done()) co_return 0;
    if (!continueSent_) {
      continueSent_ = true;
      auto r = co_await send(std::string(kContinue));
      if (!r) co_return fail(r.error());
    }
    auto& body = parser_->get().body();
    for (;;) {
      body.data = p;
      body.size = n;
      body.more = true;
      buf_.reserve(n);  // room to read a whole piece at once
      if (deadline) arm(*deadline);
      auto [ec, unused] = co_await http::async_read_some(stream_, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
      (void)unused;
      if (deadline) disarm();
      size_t got = n - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && !timedOut_ && ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
        // A body that does not parse (a bad chunk, say): the handler can still answer, and the
        // connection closes after it.
        malformed_ = true;
        co_return fail("malformed request body: " + ec.message());
      }
      if (ec) {
        broken_ = true;
        if (timedOut_) co_return fail("i/o timeout", ErrorKind::timeout);
        co_return fail("connection closed: " + ec.message(), ErrorKind::closed);
      }
      if (got > 0 && got < n && !parser_->is_done()) {
        parseArrived();
        got = n - body.size;
      }
      if (parser_->is_done()) {
        startWatch();
        co_return got;
      }
      if (got > 0) co_return got;
    }
  }

 private:
  static asio::awaitable<Result<void>> sendHere(std::shared_ptr<ServerConn> self, std::string head,
                                                std::string_view body, std::string tail) {
    if (self->gone_ || self->broken_ || !self->stream_) co_return fail("connection closed", ErrorKind::closed);
    std::array<asio::const_buffer, 3> bs{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
    // What the socket takes at once goes without a wait; only the rest is awaited.
    error_code ec;
    size_t sent = self->stream_.writeNow(bs, ec);
    if (ec) {
      self->broken_ = true;
      co_return fail("connection closed: " + ec.message(), ErrorKind::closed);
    }
    size_t total = head.size() + body.size() + tail.size();
    if (sent == total) co_return Result<void>{};
    for (auto& b : bs) {
      size_t k = std::min(sent, b.size());
      b += k;
      sent -= k;
    }
    // A peer that stops reading for the idle limit is cut.
    self->armWrite(std::chrono::steady_clock::now() + self->core_->opts.idleTimeout);
    auto [wec, n] = co_await asio::async_write(self->stream_, bs, asio::as_tuple(asio::use_awaitable));
    (void)n;
    self->disarmWrite();
    if (wec) {
      self->broken_ = true;
      co_return fail("connection closed: " + wec.message(), ErrorKind::closed);
    }
    co_return Result<void>{};
  }

  static asio::awaitable<void> callHandler(std::shared_ptr<ServerConn> self, Request& req, ResponseWriter& w) {
    try {
      co_await self->core_->handler(req, w);
    } catch (...) {
      self->handlerThrew(std::current_exception(), w);
    }
  }

  // A handler ended with an exception. The cancellation of a request whose client went away
  // or that was cancelled is its normal end: the answer goes out as it is. Anything else is
  // logged; an answer not begun becomes a 500, one begun is cut off with the connection.
  void handlerThrew(std::exception_ptr e, ResponseWriter& w) {
    if (gone() && isAbort(e)) return;
    base::log::printf("请求处理出错：%s", whatOf(e));
    if (upgraded_ || w.hijacked()) return;
    if (!w.wroteAnything() && !w.headSent()) {
      httpError(w, "500 Internal Server Error", 500);
    } else {
      cutOff_ = true;
    }
  }

  asio::awaitable<void> sendRaw(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }

  asio::awaitable<void> waitWake() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  asio::awaitable<void> loop() {
    const ServerOptions& opts = core_->opts;
    if (stream_.isTls()) {
      arm(std::chrono::steady_clock::now() + opts.readHeaderTimeout);
      auto [ec] = co_await stream_.async_handshake(true, asio::as_tuple(asio::use_awaitable));
      disarm();
      if (ec) co_return;
    }
    auto self = shared_from_this();
    for (bool first = true;; first = false) {
      if (stopping_) co_return;
      if (!first && buf_.size() == 0) {
        arm(std::chrono::steady_clock::now() + opts.idleTimeout);
        auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kServerReadChunkBytes),
                                                        asio::as_tuple(asio::use_awaitable));
        disarm();
        if (ec) co_return;
        buf_.commit(n);
      }
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
      parser_->body_limit(boost::none);
      arm(std::chrono::steady_clock::now() + opts.readHeaderTimeout);
      auto [ec, n] = co_await http::async_read_header(stream_, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      disarm();
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await sendRaw(kHeadersTooLarge);
        } else if (!timedOut_ && ec != http::error::end_of_stream && ec != asio::error::eof &&
                   ec.category() == http::make_error_code(http::error::bad_target).category()) {
          co_await sendRaw(kBadRequest);
        }
        co_return;
      }

      auto& h = parser_->get();
      Headers hs;
      for (const auto& f : h) hs.add(f.name_string(), f.value());
      bool expect100 = equalFold(hs.get("Expect"), "100-continue");
      bool upgrade = parser_->upgrade();
      Request req(std::string(h.method_string()), std::string(h.target()), std::move(hs));
      int64_t cl = 0;
      if (auto len = parser_->content_length()) {
        cl = static_cast<int64_t>(*len);
      } else if (parser_->chunked()) {
        cl = -1;
      }
      ++seq_;
      resetBody();
      req.attach(this, seq_, stream_.remoteAddress(), stream_.isTls(), cl);
      req.upgradeHook = this;
      bool http10 = h.version() < 11;
      ResponseWriter w(this, h.method() == http::verb::head, http10, parser_->keep_alive() && !stopping_);

      continueSent_ = !expect100 || http10;
      cancelled_ = false;
      handlerDone_ = false;
      readDone_ = false;
      readPending_ = false;
      readEc_ = {};
      handlerCancel_.emplace();
      auto done = [self](std::exception_ptr) {
        self->handlerDone_ = true;
        self->wake_.cancel();
      };
      asio::co_spawn(strand_, callHandler(self, req, w), asio::bind_cancellation_slot(handlerCancel_->slot(), done));
      if (!upgrade && parser_->is_done()) startWatch();
      while (!handlerDone_) co_await waitWake();
      handlerCancel_.reset();

      if (upgraded_ || w.hijacked()) co_return;
      if (gone_ || stopping_ || cutOff_) co_return;
      bool bodyDone = parser_->is_done() && !broken_;
      if (!bodyDone) w.setKeepAlive(false);
      auto r = co_await w.finish();
      if (!r || !w.keepAlive() || !bodyDone || broken_) co_return;
      if (readPending_) {
        arm(std::chrono::steady_clock::now() + opts.idleTimeout);
        while (readPending_) co_await waitWake();
        disarm();
      }
      if (readDone_ && readEc_) co_return;
    }
  }

  // Parses what has already arrived at the socket, without waiting, into the rest of the body
  // buffer, so that a bulk upload comes in large pieces rather than one socket read each. A
  // failed read is left for the next wait to meet; a body that does not parse is marked.
  void parseArrived() {
    auto& body = parser_->get().body();
    bool starved = buf_.size() == 0;
    while (body.size > 0 && !parser_->is_done()) {
      if (starved) {
        error_code ec;
        size_t k = stream_.readNow(buf_.prepare(kArrivedReadBytes), ec);
        if (ec || k == 0) return;
        buf_.commit(k);
      }
      error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_buffer) return;
      if (ec == http::error::need_more) {
        starved = true;  // a piece of framing: read on
        continue;
      }
      if (ec) {
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) malformed_ = true;
        return;
      }
      starved = used == 0 || buf_.size() == 0;
    }
  }

  // Watches for the client going away while the handler runs. A pipelined request already
  // in the buffer needs no watch (and must not wait behind one).
  void startWatch() {
    if (readPending_ || readDone_ || upgraded_ || !stream_ || buf_.size() > 0) return;
    readPending_ = true;
    auto self = shared_from_this();
    stream_.async_read_some(buf_.prepare(kServerReadChunkBytes),
                            asio::bind_executor(strand_, [self](error_code ec, size_t n) {
                              self->buf_.commit(n);
                              self->readPending_ = false;
                              self->readDone_ = true;
                              self->readEc_ = ec;
                              if (ec && !self->handlerDone_) self->clientGone();
                              self->wake_.cancel();
                            }));
  }

  void clientGone() {
    gone_ = true;
    if (handlerCancel_ && !handlerDone_) handlerCancel_->emit(asio::cancellation_type::terminal);
    stream_.close();
    wake_.cancel();
  }

  void arm(SteadyTime t) {
    uint64_t g = ++watchGen_;
    timedOut_ = false;
    watchdog_.expires_at(t);
    auto self = shared_from_this();
    watchdog_.async_wait(asio::bind_executor(strand_, [self, g](error_code ec) {
      if (ec || g != self->watchGen_) return;
      self->timedOut_ = true;
      self->stream_.close();
    }));
  }
  void disarm() {
    ++watchGen_;
    watchdog_.cancel();
  }
  void armWrite(SteadyTime t) {
    uint64_t g = ++writeGen_;
    writeDog_.expires_at(t);
    auto self = shared_from_this();
    writeDog_.async_wait(asio::bind_executor(strand_, [self, g](error_code ec) {
      if (ec || g != self->writeGen_) return;
      self->stream_.close();
    }));
  }
  void disarmWrite() {
    ++writeGen_;
    writeDog_.cancel();
  }

  std::shared_ptr<HttpServer::Core> core_;
  Strand strand_;
  AnyStream stream_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  asio::steady_timer watchdog_;
  asio::steady_timer writeDog_;
  asio::steady_timer wake_;
  uint64_t watchGen_ = 0;
  uint64_t writeGen_ = 0;
  bool timedOut_ = false;
  std::optional<asio::cancellation_signal> handlerCancel_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> gone_{false}, cancelled_{false};
  bool stopping_ = false, handlerDone_ = true, readPending_ = false, readDone_ = false, broken_ = false;
  bool upgraded_ = false, continueSent_ = true, cutOff_ = false;
  bool malformed_ = false;  // the request body does not parse: answer, then close
  error_code readEc_;
};

// TCP keepalive on an accepted socket, so a peer that vanished is noticed even while the
// connection is silent.
void keepAlive(tcp::socket& sock) {
  error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = static_cast<int>(kTcpKeepAlive.count());
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<HttpServer::Core> core) {
  for (;;) {
    Strand strand = asio::make_strand(core->ioc);
    tcp::socket sock(strand);
    auto [ec] = co_await core->acceptor.async_accept(sock, asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lk(core->mu);
      if (core->stopped) co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors and the like: pause briefly, as the standard server does.
      asio::steady_timer t(core->strand, std::chrono::milliseconds(50));
      auto [ec2] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec2;
      continue;
    }
    keepAlive(sock);
    auto conn = std::make_shared<ServerConn>(core, strand, std::move(sock));
    {
      std::lock_guard lk(core->mu);
      core->conns.emplace(conn.get(), conn);
    }
    asio::co_spawn(strand, ServerConn::run(conn), asio::detached);
  }
}

}  // namespace

Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t e = addr.find(']');
    if (e == std::string_view::npos || e + 1 >= addr.size() || addr[e + 1] != ':')
      return fail("address " + std::string(addr) + ": missing port in address");
    host = addr.substr(1, e - 1);
    port = addr.substr(e + 2);
  } else {
    size_t c = addr.rfind(':');
    if (c == std::string_view::npos) return fail("address " + std::string(addr) + ": missing port in address");
    host = addr.substr(0, c);
    if (host.find(':') != std::string_view::npos) return fail("address " + std::string(addr) + ": too many colons");
    port = addr.substr(c + 1);
  }
  if (port.empty() || port.size() > 5) return fail("address " + std::string(addr) + ": invalid port");
  unsigned v = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return fail("address " + std::string(addr) + ": invalid port");
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v > 65535) return fail("address " + std::string(addr) + ": invalid port");
  return std::make_pair(std::string(host), static_cast<uint16_t>(v));
}

HttpServer::HttpServer(asio::io_context& ioc, Handler handler, ServerOptions opts)
    : core_(std::make_shared<Core>(ioc, std::move(handler), std::move(opts))) {}

HttpServer::~HttpServer() { stop(); }

Result<void> HttpServer::listen(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  auto& [host, port] = *hp;
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(core_->ioc);
      auto r = res.resolve(host, std::to_string(port), ec);
      if (ec || r.empty()) return fail("listen " + std::string(addr) + ": " + ec.message());
      ep = r.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, port);
    }
  }
  auto& acc = core_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6: every IPv4 interface
    ep = tcp::endpoint(tcp::v4(), port);
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("listen " + std::string(addr) + ": " + ec.message());
  if (host.empty() && ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return fail("listen " + std::string(addr) + ": " + ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return fail("listen " + std::string(addr) + ": " + ec.message());
  }
  core_->port = acc.local_endpoint(ec).port();
  asio::co_spawn(core_->strand, acceptLoop(core_), asio::detached);
  return {};
}

uint16_t HttpServer::port() const { return core_->port; }

void HttpServer::stop() {
  std::vector<std::shared_ptr<ServerConn>> live;
  {
    std::lock_guard lk(core_->mu);
    if (core_->stopped) return;
    core_->stopped = true;
    for (auto& [p, w] : core_->conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  auto core = core_;
  asio::post(core->strand, [core] {
    error_code ec;
    core->acceptor.close(ec);
  });
  for (auto& c : live) {
    // The strand of each connection is the executor of its socket.
    asio::post(c->executor(), [c] { c->shut(); });
  }
}

size_t HttpServer::connections() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

}  // namespace base
