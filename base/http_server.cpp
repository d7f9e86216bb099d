#include "base/http_server.h"

#include "base/http_body_sink.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "base/any_stream.h"
#include "base/io.h"
#include "base/log.h"

namespace base {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kServerReadChunkBytes = 4096;
// While a handler runs, the socket is read ahead (to see its client leave) until this much
// waits in the buffer.
constexpr size_t kWatchBufferBytes = 16384;
// After an answer that left the request's body unread: how long, and how much of the rest,
// is read and dropped before the close.
constexpr auto kLingerWait = std::chrono::seconds(2);
constexpr size_t kLingerMaxBytes = size_t{4} << 20;
constexpr size_t kLingerReadBytes = size_t{64} << 10;
// An answer's bytes up to this room are kept for the next answer's.
constexpr size_t kAnswerRoomBytes = 4096;
constexpr size_t kArrivedReadBytes = size_t{256} << 10;  // at most, each read of takeArrived
// Chunks from this size up are read straight into the reader's piece, and the reads between
// them stay small.
constexpr size_t kArrivedChunkBytes = size_t{16} << 10;

constexpr std::string_view kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A connection's executor: its thread's own context, run by that thread alone.
using Exec = asio::io_context::executor_type;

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
  Core(IoThreads& i, Handler h, ServerOptions o)
      : io(i), handler(std::move(h)), opts(std::move(o)), acceptor(io.context()) {}

  IoThreads& io;
  Handler handler;
  ServerOptions opts;
  tcp::acceptor acceptor;  // on the first context, which runs the accept loop
  size_t next = 0;         // the context of the next connection, in turn
  std::optional<asio::local::stream_protocol::acceptor> unixAcceptor;
  std::atomic<uint16_t> port{0};

  std::mutex mu;
  bool stopped = false;
  std::map<ServerConn*, std::weak_ptr<ServerConn>> conns;
};

namespace {

// The request parser: method, target and fields go to the connection's own storage (no copy
// of Beast's fields), body bytes straight into the piece a body reader asked for.
class RequestParser final : public BodySinkParser<true> {
 public:
  explicit RequestParser(Headers& fields) : fields_(fields) {}

  std::string method, target;
  http::verb verb = http::verb::unknown;
  int version = 11;
  bool expect100 = false;  // the first Expect field is 100-continue

 private:
  void on_request_impl(http::verb m, boost::beast::string_view ms, boost::beast::string_view t, int v,
                       error_code&) override {
    verb = m;
    method.assign(ms.data(), ms.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    std::string_view v(value.data(), value.size());
    if (f == http::field::expect && !seenExpect_) {
      seenExpect_ = true;
      expect100 = equalFold(v, "100-continue");
    }
    fields_.add(std::string_view(name.data(), name.size()), v);
  }

  Headers& fields_;
  bool seenExpect_ = false;
};

constexpr SteadyTime kNever = SteadyTime::max();

// Read buffers of the usual size that connections gave back, kept for the next one on this
// thread: a keep-alive connection gives its buffer back at each wait between requests.
class BufferCache {
 public:
  static constexpr size_t kBytes = kServerReadChunkBytes;
  static constexpr size_t kMax = 64;
  ~BufferCache() {
    for (size_t i = 0; i < n_; ++i) delete[] held_[i];
  }
  static std::unique_ptr<char[]> take() {
    BufferCache& c = mine();
    if (c.n_ == 0) return std::unique_ptr<char[]>(new char[kBytes]);
    return std::unique_ptr<char[]>(c.held_[--c.n_]);
  }
  static void give(std::unique_ptr<char[]> p) {
    BufferCache& c = mine();
    if (c.n_ < kMax) c.held_[c.n_++] = p.release();
  }

 private:
  static BufferCache& mine() {
    thread_local BufferCache c;
    return c;
  }
  std::array<char*, kMax> held_{};
  size_t n_ = 0;
};

// The connection's read buffer: bytes [in_, out_) wait to be parsed, a read fills from out_.
// Consuming never moves out_, so a read in flight keeps its place; prepare (with no read in
// flight) packs or grows.
class ReadBuffer {
 public:
  asio::const_buffer data() const { return {p_.get() + in_, out_ - in_}; }
  size_t size() const { return out_ - in_; }
  void consume(size_t n) { in_ += std::min(n, size()); }
  asio::mutable_buffer prepare(size_t n) {
    if (in_ == out_) in_ = out_ = 0;
    if (cap_ - out_ < n) {
      size_t len = size();
      if (cap_ - len >= n) {
        std::memmove(p_.get(), p_.get() + in_, len);
      } else {
        size_t cap = std::max(2 * cap_, len + n);
        std::unique_ptr<char[]> q =
            cap == BufferCache::kBytes ? BufferCache::take() : std::unique_ptr<char[]>(new char[cap]);
        if (len) std::memcpy(q.get(), p_.get() + in_, len);
        drop();
        p_ = std::move(q);
        cap_ = cap;
      }
      in_ = 0;
      out_ = len;
    }
    return {p_.get() + out_, n};
  }
  void commit(size_t n) { out_ += n; }
  // Gives the room back when nothing is buffered (no read may be in flight).
  void release() {
    if (in_ != out_) return;
    drop();
    cap_ = in_ = out_ = 0;
  }
  ~ReadBuffer() { drop(); }

 private:
  void drop() {
    if (cap_ == BufferCache::kBytes) BufferCache::give(std::move(p_));
    p_.reset();
  }

  std::unique_ptr<char[]> p_;
  size_t cap_ = 0, in_ = 0, out_ = 0;
};

class ServerConn final : public std::enable_shared_from_this<ServerConn>,
                         public detail::RequestIo,
                         public detail::ResponseSink,
                         public detail::UpgradeHook {
 public:
  ServerConn(std::shared_ptr<HttpServer::Core> core, Exec ex, tcp::socket sock)
      : core_(std::move(core)),
        ex_(ex),
        stream_(core_->opts.tls ? makeTlsServerStream(std::move(sock), core_->opts.tls)
                                : makeTcpStream(std::move(sock))),
        timer_(ex_) {}
  ServerConn(std::shared_ptr<HttpServer::Core> core, Exec ex, AnyStream stream)
      : core_(std::move(core)), ex_(ex), stream_(std::move(stream)), timer_(ex_) {}

  static asio::awaitable<void> run(std::shared_ptr<ServerConn> self) {
    try {
      co_await self->loop();
    } catch (...) {
      base::log::printf("连接处理出错：%s", whatOf(std::current_exception()));
    }
    self->stream_.close();
    self->timer_.cancel();
    std::lock_guard lk(self->core_->mu);
    self->core_->conns.erase(self.get());
  }

  const Exec& executor() const { return ex_; }
  // Cancels what the connection's coroutine awaits: its handler, while one runs.
  asio::cancellation_slot cancelSlot() { return cancel_.slot(); }

  // Closes the connection and cancels its handler (the server stops). On its thread.
  void shut() {
    stopping_ = true;
    clientGone();
  }

  // detail::RequestIo
  bool gone() const override {
    return gone_.load(std::memory_order_relaxed) || cancelled_.load(std::memory_order_relaxed);
  }
  void cancel(uint64_t seq) override {
    auto self = shared_from_this();
    asio::post(ex_, [self, seq] {
      if (!self->handlerRunning_ || seq != self->seq_) return;
      self->cancelled_ = true;
      self->cancelHandler();
    });
  }

  // detail::ResponseSink
  asio::awaitable<Result<void>> send(std::string bytes) override {
    if (ex_.running_in_this_thread()) return sendHere(shared_from_this(), std::move(bytes), {}, {});
    return sendFromElsewhere(shared_from_this(), std::move(bytes), {}, {});
  }
  asio::awaitable<Result<void>> sendAround(std::string head, std::string_view body, std::string tail) override {
    if (ex_.running_in_this_thread()) return sendHere(shared_from_this(), std::move(head), body, std::move(tail));
    return sendFromElsewhere(shared_from_this(), std::move(head), body, std::move(tail));
  }

  // detail::UpgradeHook
  AnyStream takeStream() override {
    upgraded_ = true;
    readBy_ = writeBy_ = kNever;
    return std::move(stream_);
  }

 protected:
  Limits limits() const override { return {core_->opts.bodyReadTimeout, core_->opts.bodyTimeout}; }

  size_t fillNow(char* p, size_t n, bool& ended) override {
    ended = false;
    if (gone() || broken_ || !parser_ || malformed_) return 0;
    if (parser_->is_done()) {
      ended = true;
      return 0;
    }
    if (!continueSent_) return 0;  // the client waits for its go-ahead: only fill sends it
    error_code ec;
    size_t got = putBuffered(p, n, ec);
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
      malformed_ = true;  // the next fill reports it
      return 0;
    }
    if (got < n && !parser_->is_done()) got += takeArrived(p + got, n - got);
    ended = parser_->is_done();
    if (got > 0) watch();
    return got;
  }

  asio::awaitable<Result<size_t>> fill(char* p, size_t n, std::optional<SteadyTime> deadline) override {
    if (gone() || broken_ || !parser_) co_return fail("connection closed", ErrorKind::closed);
    if (malformed_) co_return fail("malformed request body");
    if (parser_->is_done()) co_return 0;
    if (!continueSent_) {
      continueSent_ = true;
      auto r = co_await send(std::string(kContinue));
      if (!r) co_return fail(r.error());
    }
    for (;;) {
      error_code ec;
      size_t got = putBuffered(p, n, ec);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) {
        // A body that does not parse (a bad chunk, say): the handler can still answer, and the
        // connection closes after it.
        malformed_ = true;
        co_return fail("malformed request body: " + ec.message());
      }
      if (got > 0 && got < n && !parser_->is_done()) got += takeArrived(p + got, n - got);
      if (got > 0 || parser_->is_done()) {
        watch();
        co_return got;
      }
      if (deadline) setReadBy(*deadline);
      error_code rec = readEc_;
      if (!rec) {
        // A body of known length takes a small read here and the rest straight into p.
        auto [wec] = co_await awaitRead(lengthBody() ? kServerReadChunkBytes : std::max(n, kServerReadChunkBytes));
        rec = wec ? wec : readEc_;
      }
      if (deadline) setReadBy(kNever);
      if (rec) {
        if (!readEc_) co_return fail("request cancelled", ErrorKind::closed);  // the wait, not the read
        broken_ = true;
        if (timedOut_) co_return fail("i/o timeout", ErrorKind::timeout);
        co_return fail("connection closed: " + rec.message(), ErrorKind::closed);
      }
    }
  }

 private:
  // head, body where it is, then tail, in one write.
  static asio::awaitable<Result<void>> sendHere(std::shared_ptr<ServerConn> self, std::string head,
                                                std::string_view body, std::string tail) {
    if (self->gone_ || self->broken_ || !self->stream_) co_return fail("connection closed", ErrorKind::closed);
    // Most answers go out at once; the rest waits for the socket, and a peer that stops
    // reading for the idle limit is cut.
    std::array<asio::const_buffer, 3> bs{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
    size_t total = head.size() + body.size() + tail.size();
    error_code ec;
    // A whole answer is one piece: one iovec.
    std::span<const asio::const_buffer> pieces(bs.data(), body.empty() && tail.empty() ? 1 : 3);
    size_t now = self->stream_.writeNow(pieces, ec);
    if (now < total && (!ec || ec == asio::error::would_block)) {
      for (auto& b : bs) {
        size_t k = std::min(now, b.size());
        b += k;
        now -= k;
      }
      self->setWriteBy(std::chrono::steady_clock::now() + self->core_->opts.idleTimeout);
      auto [wec, n] = co_await asio::async_write(self->stream_, bs, WholeWrites{}, asio::as_tuple(asio::use_awaitable));
      (void)n;
      self->setWriteBy(kNever);
      ec = wec;
    }
    if (ec && ec != asio::error::would_block) {
      self->writeFailed();
      co_return fail("connection closed: " + ec.message(), ErrorKind::closed);
    }
    // A whole answer (sent after its handler): the next one is written into its room. A
    // streamed piece's room is not kept: its stream may stay open long.
    size_t room = head.capacity();
    if (!self->handlerRunning_ && room <= kAnswerRoomBytes && room > self->answerRoom_.capacity()) {
      self->answerRoom_ = std::move(head);
    }
    co_return Result<void>{};
  }

  static asio::awaitable<Result<void>> sendFromElsewhere(std::shared_ptr<ServerConn> self, std::string head,
                                                         std::string_view body, std::string tail) {
    try {
      auto op = sendHere(self, std::move(head), body, std::move(tail));
      co_return co_await asio::co_spawn(self->ex_, std::move(op), asio::use_awaitable);
    } catch (...) {
      co_return fail("connection closed", ErrorKind::closed);
    }
  }

  // Parses what is buffered, body bytes into [p, p + n); the count of those.
  size_t putBuffered(char* p, size_t n, error_code& ec) {
    parser_->dest = p;
    parser_->room = n;
    buf_.consume(parser_->put(buf_.data(), ec));
    size_t got = n - parser_->room;
    parser_->dest = nullptr;
    parser_->room = 0;
    return got;
  }

  // Parses what has already arrived at the socket, without waiting, into dest: a bulk upload
  // comes in large pieces rather than one socket read each. Only while no read is in flight;
  // a failed read is left for the next wait to meet, a body that does not parse is marked.
  size_t takeArrived(char* dest, size_t room) {
    size_t took = 0;
    while (room > 0 && !readPending_ && !readEc_ && !malformed_ && !parser_->is_done()) {
      error_code ec;
      // A body of known length with nothing buffered is read straight into dest, and the
      // parser counts it there.
      // So is the data of a chunk; between large chunks the reads into the buffer stay small.
      uint64_t left = directLeft();
      bool direct = left > 0;
      size_t ahead = parser_->chunked() && parser_->lastChunk >= kArrivedChunkBytes
                         ? kServerReadChunkBytes
                         : std::min(room + kServerReadChunkBytes, kArrivedReadBytes);
      size_t k = direct ? stream_.readNow(asio::buffer(dest, std::min<uint64_t>(room, left)), ec)
                        : stream_.readNow(buf_.prepare(ahead), ec);
      if (ec == asio::error::would_block) drained_ = true;
      if (ec || k == 0) break;
      drained_ = quiet_ = false;  // more may wait behind what was read
      if (!direct) buf_.commit(k);
      parser_->dest = dest;
      parser_->room = room;
      error_code pec;
      size_t used = direct ? parser_->put(asio::buffer(dest, k), pec) : parser_->put(buf_.data(), pec);
      if (!direct) {
        buf_.consume(used);
      } else if (used < k && !pec) {
        // Read straight in but not all body (never with the framing followed): the rest
        // waits in the buffer.
        auto rest = buf_.prepare(k - used);
        std::memmove(rest.data(), dest + used, k - used);
        buf_.commit(k - used);
      }
      size_t got = room - parser_->room;
      parser_->dest = nullptr;
      parser_->room = 0;
      if (pec && pec != http::error::need_buffer && pec != http::error::need_more) malformed_ = true;
      dest += got;
      room -= got;
      took += got;
    }
    return took;
  }

  // A failed write ends its request, as a client gone away does.
  void writeFailed() {
    broken_ = true;
    clientGone();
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

  asio::awaitable<void> loop() {
    const ServerOptions& opts = core_->opts;
    if (stream_.isTls()) {
      setReadBy(std::chrono::steady_clock::now() + opts.readHeaderTimeout);
      auto [ec] = co_await stream_.async_handshake(true, asio::as_tuple(asio::use_awaitable));
      setReadBy(kNever);
      if (ec) co_return;
    }
    const std::string remote = stream_.remoteAddress();
    const bool tls = stream_.isTls();
    for (bool first = true;; first = false) {
      if (stopping_) co_return;
      fields_.clear();
      parser_.emplace(fields_);
      parser_->header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
      parser_->body_limit(boost::none);
      // The header, from what is buffered and what arrives: the idle limit for its first byte
      // (the header timeout for a connection's first request), then the header timeout.
      error_code ec;
      bool begun = first || buf_.size() > 0;
      setReadBy(std::chrono::steady_clock::now() + (begun ? opts.readHeaderTimeout : opts.idleTimeout));
      for (;;) {
        if (buf_.size() > 0) {
          if (!begun) {
            begun = true;
            setReadBy(std::chrono::steady_clock::now() + opts.readHeaderTimeout);
          }
          size_t used = parser_->put(buf_.data(), ec);
          buf_.consume(used);
          if (!ec && parser_->is_header_done()) break;
          if (ec && ec != http::error::need_more) break;
          ec = {};
        }
        ec = readEc_;
        if (!ec) {
          auto [wec] = co_await awaitRead(kServerReadChunkBytes);
          ec = wec ? wec : readEc_;
        }
        if (ec) {
          if (ec != asio::error::eof) break;
          if (!parser_->got_some()) {
            ec = http::error::end_of_stream;
            break;
          }
          parser_->put_eof(ec);
          if (!ec) ec = asio::error::eof;
          break;
        }
      }
      setReadBy(kNever);
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await sendRaw(kHeadersTooLarge);
        } else if (!timedOut_ && ec != http::error::end_of_stream && ec != asio::error::eof &&
                   ec.category() == http::make_error_code(http::error::bad_target).category()) {
          co_await sendRaw(kBadRequest);
        }
        co_return;
      }

      RequestParser& ps = *parser_;
      upgradeReq_ = ps.upgrade();
      Request req(std::move(ps.method), std::move(ps.target), std::move(fields_));
      int64_t cl = 0;
      if (auto len = ps.content_length()) {
        cl = static_cast<int64_t>(*len);
      } else if (ps.chunked()) {
        cl = -1;
      }
      ++seq_;
      resetBody();
      req.attach(this, seq_, remote, tls, cl);
      req.upgradeHook = this;
      bool http10 = ps.version < 11;
      ResponseWriter w(this, ps.verb == http::verb::head, http10, ps.keep_alive() && !stopping_);
      w.header() = std::move(answerFields_);  // the room of the last answer's fields
      w.header().clear();
      w.giveRoom(std::move(answerRoom_));  // and of its bytes
      continueSent_ = !ps.expect100 || http10;
      cancelled_.store(false, std::memory_order_relaxed);
      ps.eager(true);

      // The handler runs in this coroutine; the client going away or a cancel() cancels it
      // through this coroutine's cancellation slot. The socket is read meanwhile, so the
      // client leaving is seen whether or not the handler reads the body.
      handlerRunning_ = true;
      watch();
      try {
        co_await core_->handler(req, w);
      } catch (...) {
        handlerThrew(std::current_exception(), w);
      }
      handlerRunning_ = false;
      fields_ = req.takeHeaders();  // their room serves the next request
      if (cancelEmitted_) {
        cancelEmitted_ = false;
        co_await asio::this_coro::reset_cancellation_state();
      }

      if (upgraded_ || w.hijacked()) co_return;
      if (gone_ || stopping_ || cutOff_ || w.isCutOff()) co_return;
      bool bodyDone = ps.is_done() && !broken_;
      if (!bodyDone) w.setKeepAlive(false);
      auto r = co_await w.finish();
      answerFields_ = std::move(w.header());
      if (r && !bodyDone && !broken_ && !readEc_) co_await lingerClose();
      if (!r || !w.keepAlive() || !bodyDone || broken_ || readEc_) co_return;
    }
  }

  // The answer went out before the request's body was read whole: end our side and read
  // what the client still sends for a moment, so the close does not reset the answer away
  // before the client has read it.
  asio::awaitable<void> lingerClose() {
    auto [ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    setReadBy(std::chrono::steady_clock::now() + kLingerWait);
    for (size_t dropped = 0; dropped < kLingerMaxBytes;) {
      buf_.consume(buf_.size());
      auto [rec] = co_await awaitRead(kLingerReadBytes);
      if (rec || readEc_) break;
      dropped += buf_.size();
    }
    setReadBy(kNever);
  }

  asio::awaitable<void> sendRaw(std::string_view bytes) {
    (void)co_await sendHere(shared_from_this(), std::string(bytes), {}, {});
  }

  // ---- Reading. Every read of the socket goes into buf_, at most one at a time; whoever needs
  // bytes awaits it (awaitRead), and while nobody does it watches for the client going away.
  // A socket found drained is watched with a readiness wait, which holds no buffer (an idle
  // stream keeps none) and, on a plain socket, ends in one read of what came, so a request
  // costs one read call. TLS reads beside its wait: readable there is no sign of anything.

  // A read is on its way: a read, or on a plain socket a readiness wait that reads as it ends.
  bool reading() const { return readPending_ || (waitPending_ && !stream_.isTls()); }

  void startRead(size_t size) {
    if (readPending_ || readEc_) return;
    if (upgraded_ || !stream_) {  // taken over: nothing more is read here
      readEc_ = asio::error::not_connected;
      return;
    }
    if (waitPending_ && !stream_.isTls()) {  // the wait reads when it ends
      readSize_ = std::max(readSize_, size);
      return;
    }
    readPending_ = true;
    readSize_ = size;
    // Completes on the socket's executor, this connection's thread.
    stream_.readSomeThen(buf_.prepare(size), ReadCallback(&ServerConn::readDone, &ServerConn::readDropped, this,
                                                          shared_from_this()));
  }

  // Waits for the socket to be readable, when the last read drained it (else reads).
  void startWait() {
    if (waitPending_ || readPending_ || readEc_ || upgraded_ || !stream_) return;
    if (!drained_) {
      startRead(kServerReadChunkBytes);
      return;
    }
    waitPending_ = true;
    readSize_ = kServerReadChunkBytes;
    buf_.release();  // nothing is buffered: the room goes back until bytes come
    ReadCallback cb(&ServerConn::waitDone, &ServerConn::readDropped, this, shared_from_this());
    if (quiet_) {
      stream_.waitReadQuietThen(std::move(cb));
    } else {
      stream_.waitReadThen(std::move(cb));
    }
  }

  // While a handler runs and the buffer has room, a read or a readiness wait stays in flight
  // (not for an upgrade: its handler takes the stream). Past the room the client's leaving
  // shows at the next write.
  void watch() {
    if (!handlerRunning_ || upgradeReq_ || buf_.size() >= kWatchBufferBytes) return;
    if (parser_ && !parser_->is_done()) {
      startRead(lengthBody() ? kServerReadChunkBytes : kBodyReadBufferBytes);
      return;
    }
    startWait();
  }

  // The rest of the body has a known length, or comes in chunks: takeArrived reads it (the
  // chunks' data) straight into the reader's piece, so reads into the buffer stay small.
  bool lengthBody() const {
    return parser_ && !parser_->is_done() && (parser_->chunked() || parser_->content_length_remaining());
  }
  // Body bytes that may be read straight into a piece: with nothing buffered, the rest of a
  // body of known length or of the chunk being read.
  uint64_t directLeft() const {
    if (buf_.size() != 0 || !parser_ || parser_->is_done()) return 0;
    if (parser_->chunked()) return parser_->chunkLeft;
    return parser_->content_length_remaining().value_or(0);
  }

  static void readDone(void* self, error_code ec, size_t n) { static_cast<ServerConn*>(self)->onRead(ec, n); }
  static void waitDone(void* self, error_code ec, size_t) { static_cast<ServerConn*>(self)->onReady(ec); }

  // The read or wait in flight was destroyed unfinished (the io_context is going away): the
  // coroutine waiting for it goes with it, as it would with any operation (it holds this
  // connection).
  static void readDropped(void* self) { static_cast<ServerConn*>(self)->waiter_.reset(); }

  void onRead(error_code ec, size_t n) {
    readPending_ = false;
    if (!ec) drained_ = n < readSize_;
    finishRead(ec, n);
  }

  void onReady(error_code ec) {
    waitPending_ = false;
    if (readPending_) return;  // TLS: the read beside the wait takes what came
    if (!ec && (upgraded_ || !stream_)) ec = asio::error::not_connected;
    if (ec) {
      finishRead(ec, 0);
      return;
    }
    if (stream_.isTls()) {  // a record, the client's close or part of either: only a read tells
      if (waiter_ || handlerRunning_) startRead(readSize_);
      return;
    }
    error_code rec;
    bool none = false;
    size_t n = stream_.readNowDrained(buf_.prepare(readSize_), rec, none);
    // What runs from here to the end of this call (the coroutine resumed included) may start
    // the next wait quietly, while nothing else has been read.
    quiet_ = none;
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      drained_ = true;
      if (waiter_ || handlerRunning_) startWait();
      if (waiter_ && !reading()) finishRead({}, 0);  // could not wait again: the waiter looks itself
      quiet_ = false;
      return;
    }
    drained_ = none || (!rec && n < readSize_);
    finishRead(rec, n);
    quiet_ = false;
  }

  // A read ended with n bytes or ec: wakes its waiter, or watches on.
  void finishRead(error_code ec, size_t n) {
    buf_.commit(n);
    std::optional<WaitHandler> waiter = std::move(waiter_);
    waiter_.reset();
    if (waiter) asio::get_associated_cancellation_slot(*waiter).clear();
    if (ec) {
      readEc_ = ec;
      if (handlerRunning_ && !timedOut_) clientGone();  // the client left while its request runs
    } else if (!waiter) {
      watch();
    }
    if (waiter) std::move(*waiter)(error_code{});  // last: it resumes the coroutine
  }

  // Waits for the read in flight (started if none is): operation_aborted when the wait was
  // cancelled, else the read's error (readEc_).
  asio::awaitable<std::tuple<error_code>> awaitRead(size_t size) {
    startRead(size);
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(error_code)>(AwaitRead{this}, token);
  }

  // The coroutine's own completion handler, kept as it is (no type erasure on this path).
  using WaitHandler =
      asio::detail::as_tuple_handler<asio::detail::awaitable_handler<asio::any_io_executor, std::tuple<error_code>>>;
  struct AwaitRead {
    ServerConn* c;
    void operator()(WaitHandler h) const {
      if (!c->reading()) {  // the socket failed before: nothing to wait for
        asio::post(c->ex_, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(h);
      c->waiter_.emplace(std::move(h));
      if (slot.is_connected()) slot.template emplace<CancelWait>(c);
    }
  };
  struct CancelWait {
    ServerConn* c;
    void operator()(asio::cancellation_type t) const {
      if (t == asio::cancellation_type::none || !c->waiter_) return;
      WaitHandler h = std::move(*c->waiter_);
      c->waiter_.reset();
      asio::post(c->ex_, [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
    }
  };

  void cancelHandler() {
    cancelEmitted_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
  }

  void clientGone() {
    gone_ = true;
    if (handlerRunning_) cancelHandler();
    stream_.close();
  }

  // ---- Deadlines: one timer for reads and writes. Moving a deadline later costs nothing:
  // the timer fires at the earlier time, finds the deadline moved and waits again.

  void setReadBy(SteadyTime t) {
    readBy_ = t;
    schedule();
  }
  void setWriteBy(SteadyTime t) {
    writeBy_ = t;
    schedule();
  }
  void schedule() {
    SteadyTime want = std::min(readBy_, writeBy_);
    if (want == kNever || (timerLive_ && timerAt_ <= want)) return;
    timerLive_ = true;
    timerAt_ = want;
    timer_.expires_at(want);
    timer_.async_wait(asio::bind_executor(ex_, TimerFired{shared_from_this()}));
  }
  struct TimerFired {
    std::shared_ptr<ServerConn> self;
    void operator()(error_code ec) const { self->onTimer(ec); }
  };
  void onTimer(error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // replaced by an earlier one
    timerLive_ = false;
    SteadyTime now = std::chrono::steady_clock::now();
    if (readBy_ <= now || writeBy_ <= now) {
      if (readBy_ <= now) timedOut_ = true;
      readBy_ = writeBy_ = kNever;
      stream_.close();
      return;
    }
    schedule();
  }

  std::shared_ptr<HttpServer::Core> core_;
  Exec ex_;
  AnyStream stream_;
  ReadBuffer buf_;
  Headers fields_, answerFields_;
  std::string answerRoom_;
  std::optional<RequestParser> parser_;
  asio::cancellation_signal cancel_;

  bool readPending_ = false, waitPending_ = false;
  bool drained_ = false;  // the last read left nothing behind in the socket
  // The read just made found nothing left behind it, the peer's end included, and the thread
  // has not polled since: a readiness wait started now needs no re-arming.
  bool quiet_ = false;
  size_t readSize_ = 0;   // of the read in flight, or of the one a readiness wait makes
  error_code readEc_;     // the socket's read failed: it stays so
  std::optional<WaitHandler> waiter_;  // awaitRead waiting for the read in flight

  asio::steady_timer timer_;
  SteadyTime readBy_ = kNever, writeBy_ = kNever, timerAt_ = kNever;
  bool timerLive_ = false, timedOut_ = false;

  uint64_t seq_ = 0;
  std::atomic<bool> gone_{false}, cancelled_{false};
  bool stopping_ = false, handlerRunning_ = false, cancelEmitted_ = false, broken_ = false;
  bool upgraded_ = false, upgradeReq_ = false, continueSent_ = true, cutOff_ = false;
  bool malformed_ = false;  // the request body does not parse: answer, then close
};

// TCP keepalive on an accepted socket, so a peer that vanished is noticed even while the
// connection is silent.
template <class Socket>
void keepAlive(Socket& sock) {
  error_code ec;
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = static_cast<int>(kTcpKeepAlive.count());
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// Accepts on acc (on the first context) until it closes; connections go to the threads in
// turn, each to its thread's own context. open(socket) sets the socket up and wraps it.
template <class Acceptor, class Open>
asio::awaitable<void> acceptOn(std::shared_ptr<HttpServer::Core> core, Acceptor& acc, Open open) {
  for (;;) {
    asio::io_context& ctx = core->io.context(core->next++);
    auto [ec, sock] = co_await acc.async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lk(core->mu);
      if (core->stopped) co_return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors and the like: pause briefly, as the standard server does.
      asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(50));
      auto [ec2] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec2;
      continue;
    }
    auto conn = std::make_shared<ServerConn>(core, ctx.get_executor(), open(std::move(sock)));
    {
      std::lock_guard lk(core->mu);
      core->conns.emplace(conn.get(), conn);
    }
    asio::co_spawn(ctx.get_executor(), ServerConn::run(conn),
                   asio::bind_cancellation_slot(conn->cancelSlot(), asio::detached));
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<HttpServer::Core> core) {
  auto open = [](tcp::socket sock) {
    keepAlive(sock);
    return sock;
  };
  co_await acceptOn(core, core->acceptor, open);
}

asio::awaitable<void> acceptUnixLoop(std::shared_ptr<HttpServer::Core> core) {
  auto open = [](asio::local::stream_protocol::socket sock) { return makeUnixStream(std::move(sock)); };
  co_await acceptOn(core, *core->unixAcceptor, open);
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

HttpServer::HttpServer(IoThreads& io, Handler handler, ServerOptions opts)
    : core_(std::make_shared<Core>(io, std::move(handler), std::move(opts))) {}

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
      tcp::resolver res(core_->io.context());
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
  asio::co_spawn(core_->acceptor.get_executor(), acceptLoop(core_), asio::detached);
  return {};
}

Result<void> HttpServer::listenUnix(const std::string& path) {
  if (core_->unixAcceptor) return fail("listen unix " + path + ": already listening");
  error_code ec;
  auto& acc = core_->unixAcceptor.emplace(core_->io.context());
  asio::local::stream_protocol::endpoint ep(path);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ig;
    acc.close(ig);
    core_->unixAcceptor.reset();
    return fail("listen unix " + path + ": " + ec.message());
  }
  asio::co_spawn(core_->unixAcceptor->get_executor(), acceptUnixLoop(core_), asio::detached);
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
  asio::post(core->acceptor.get_executor(), [core] {
    error_code ec;
    core->acceptor.close(ec);
    if (core->unixAcceptor) core->unixAcceptor->close(ec);
  });
  for (auto& c : live) {
    // Each connection is shut on its own thread.
    asio::post(c->executor(), [c] { c->shut(); });
  }
}

size_t HttpServer::connections() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

}  // namespace base
