/*
 * Sends HTTP/1.1 requests over TCP, TLS or a unix socket and reads the answers whole or piece by
 * piece, keeping finished connections for later requests to the same host. A request takes a
 * pooled connection or makes one, then hops onto that connection's strand, where its state is
 * changed: start connects and writes, readHead parses the status and fields, readBody puts body
 * bytes into the caller's memory, and done pools or closes the connection. Watchdog timers bound
 * the waits by closing the stream, so a timeout first shows as an aborted read or write. The
 * blocking calls run the same coroutines and wait on a future. A lease number ties a stream or
 * upload to its own exchange, so that a late cancel cannot hit the connection's next user.
 */
#include "base/http_client.h"

#include "base/http_body_sink.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstring>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/any_stream.h"
#include "base/bounded_queue.h"
#include "base/io.h"

namespace base {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using ClientStrand = asio::strand<asio::any_io_executor>;

// Goes by the start of the text, as readHead gives this error no kind of its own; an error with
// words put in front of that text is no longer recognised.
bool isRedirectRefused(const Error& e) { return std::string_view(e.text()).starts_with(kRedirectRefusedText); }

Result<ParsedUrl> parseUrl(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return fail("invalid URL " + std::string(url) + ": " + r.error().message());
  ParsedUrl u;
  std::string scheme(r->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  uint16_t defPort;
  if (scheme == "http" || scheme == "ws") {
    defPort = 80;
  } else if (scheme == "https" || scheme == "wss") {
    defPort = 443;
    u.tls = true;
  } else {
    return fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  if (!r->has_authority() || r->encoded_host().empty()) return fail("invalid URL " + std::string(url) + ": no host");
  // host_name() is empty for an IP literal, so the encoded host stands in. For IPv6 that text has
  // brackets, which the next line replaces with the bare address that dialing needs.
  u.host = std::string(r->host_name().empty() ? std::string(r->encoded_host()) : std::string(r->host_name()));
  if (r->host_type() == boost::urls::host_type::ipv6) u.host = r->host_ipv6_address().to_string();
  u.port = r->has_port() ? r->port_number() : defPort;
  // port_number() gives 0 for an empty port and for one that does not fit 16 bits, so "h:", "h:0"
  // and "h:70000" all end here.
  if (r->has_port() && u.port == 0) return fail("invalid URL " + std::string(url) + ": bad port");
  std::string hostText = r->host_type() == boost::urls::host_type::ipv6 ? "[" + u.host + "]" : u.host;
  u.hostHeader = u.port == defPort ? hostText : hostText + ":" + std::to_string(u.port);
  u.target = std::string(r->encoded_path());
  // The URL parser takes the leading dotted quad of a name like 127.0.0.1.example.com as the host
  // and leaves the rest as a path: after a host a path must start with "/".
  if (!u.target.empty() && u.target[0] != '/') return fail("invalid URL " + std::string(url) + ": bad host");
  if (u.target.empty()) u.target = "/";
  if (r->has_query()) u.target += "?" + std::string(r->encoded_query());
  return u;
}

namespace {

// Runs fn() when the time passes, unless disarmed first.
class ClientWatchdog {
 public:
  explicit ClientWatchdog(const ClientStrand& ex) : t_(ex) {}
  // Starts a new round; without a time it just clears the last round's result. The handler holds a
  // bare `this`, so fn must keep the watchdog's owner alive, as the connection's lambdas do by
  // holding `self`.
  template <class F>
  void arm(std::optional<SteadyTime> at, F fn) {
    // A wait that has already expired may have its handler queued, where cancel() no longer
    // reaches it. The handler compares its round with the current one and so cannot close the
    // stream under a later operation.
    uint64_t g = ++gen_;
    fired_ = false;
    if (!at) return;
    t_.expires_at(*at);
    t_.async_wait([this, g, fn](error_code ec) {
      if (ec || g != gen_) return;
      fired_ = true;
      fn();
    });
  }
  // Leaves fired_ as it is until the next arm. Raising the round number comes on top of the
  // cancel, for a handler that is already queued.
  void disarm() {
    ++gen_;
    t_.cancel();
  }
  bool fired() const { return fired_; }

 private:
  asio::steady_timer t_;
  uint64_t gen_ = 0;
  bool fired_ = false;
};

// An absent time means no limit, so the other one wins; the result is absent when both are.
std::optional<SteadyTime> earliest(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Runs aw on ex and blocks the calling thread until it ends. It must not be called from a thread
// that ex needs to make progress, or both wait forever. An exception out of the coroutine comes
// back as a "canceled" failure.
template <class T>
Result<T> runBlocking(const ClientStrand& ex, asio::awaitable<Result<T>> aw) {
  std::promise<Result<T>> p;
  auto f = p.get_future();
  auto done = [&p](std::exception_ptr e, Result<T> r) {
    if (e) {
      p.set_value(fail("canceled", ErrorKind::closed));
    } else {
      p.set_value(std::move(r));
    }
  };
  asio::co_spawn(ex, std::move(aw), done);
  // Waits without a limit because `done` refers to the promise in this frame; time limits belong
  // inside the coroutine.
  return f.get();
}

// Runs aw on the connection's strand and resumes the caller on its own executor. Asio's awaitables
// do not begin until awaited, so callers may build aw off the strand without touching the
// connection's state.
template <class T>
asio::awaitable<Result<T>> onStrand(const ClientStrand& ex, asio::awaitable<Result<T>> aw) {
  // Already on the strand: no second coroutine is spawned. On this path an exception passes
  // through to the caller instead of becoming "canceled".
  if (ex.running_in_this_thread()) co_return co_await std::move(aw);
  try {
    co_return co_await asio::co_spawn(ex, std::move(aw), asio::use_awaitable);
  } catch (...) {
    co_return fail("canceled", ErrorKind::closed);
  }
}

// takeArrived: each read of what has arrived at most, and the room beyond the reader's piece
// for the framing around it (chunk sizes).
constexpr size_t kClientArrivedReadBytes = size_t{256} << 10;
constexpr size_t kClientArrivedSlackBytes = 64;
// A read of framing into the buffer (between chunks, or a body's first bytes): small after a
// large chunk, whose successor's data is then read straight into the reader's piece.
constexpr size_t kClientFramingReadBytes = 4096;
constexpr size_t kClientBufferedReadBytes = 65536;
constexpr size_t kClientLargeChunkBytes = size_t{16} << 10;
constexpr size_t kClientHeadReadBytes = 16384;

// The answer parser: status and fields into the connection's own list, body bytes straight
// into the piece a body reader asked for (no copy when they were read there).
class ResponseParser final : public BodySinkParser<false> {
 public:
  int status = 0;
  Headers fields;

 private:
  // The base parser declares this pure virtual, so it needs a body although an answer parser has
  // no request line to report.
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value, error_code&) override {
    fields.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
};

// Carries the same kind that a body reader gives at the body's proper end; readWhole tells the two
// apart with finished().
Error closedError(const error_code& ec) { return Error("connection closed: " + ec.message(), ErrorKind::closed); }
Error timeoutError() { return Error("i/o timeout", ErrorKind::timeout); }

// Zero or a negative duration means no limit, which is how a caller switches a timeout off.
std::optional<SteadyTime> after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + d;
}

}  // namespace

namespace {

// Connects sock to one of the endpoints, each checked by the policy first: the last check's
// error when none may be tried, else the last connection's.
asio::awaitable<error_code> connectChecked(tcp::socket& sock, const std::vector<tcp::endpoint>& eps,
                                           const DialPolicy& dial, std::optional<Error>& refusedBy) {
  // What is returned when there is no endpoint, or the policy refused them all.
  error_code last = asio::error::host_not_found;
  for (const auto& ep : eps) {
    if (dial.check) {
      auto ok = dial.check(ep.address().to_string(), ep.port());
      if (!ok) {
        refusedBy = ok.error();
        // A refused address does not end the dial; the endpoints after it are still checked and
        // tried.
        continue;
      }
    }
    // The caller looks at refusedBy before the error code, so a refusal left over from an earlier
    // address would turn a successful connection into a failure.
    refusedBy.reset();
    error_code ig;
    // A failed attempt leaves the socket open for that address family. Closed, it is opened anew
    // by async_connect for the next endpoint, which may be IPv6 after IPv4.
    if (sock.is_open()) sock.close(ig);
    auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return ec;
    last = ec;
  }
  co_return last;
}

}  // namespace

asio::awaitable<std::pair<error_code, std::vector<tcp::endpoint>>> resolveEndpoints(tcp::resolver& resolver,
                                                                                    const std::string& host,
                                                                                    uint16_t port) {
  std::vector<tcp::endpoint> eps;
  error_code bad;
  // An IP literal skips the resolver, so no lookup is made for it.
  if (auto addr = asio::ip::make_address(host, bad); !bad) {
    eps.emplace_back(addr, port);
    co_return std::pair{error_code{}, std::move(eps)};
  }
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  for (const auto& e : results) eps.push_back(e.endpoint());
  co_return std::pair{ec, std::move(eps)};
}

// Looks up, connects and, for TLS, shakes hands, all under one timer. When that expires it closes
// whatever is in progress, and the pending step ends with an abort error; this is why `*expired`
// is tested before the step's own error is reported. Each way out cancels the timer or has seen it
// fire.
asio::awaitable<Result<AnyStream>> connectStream(asio::any_io_executor ex, const ParsedUrl& u,
                                                 std::shared_ptr<TlsContext> tls, SteadyTime deadline,
                                                 const DialPolicy* dial, bool insecureLoopbackTls) {
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto sock = std::make_shared<tcp::socket>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  auto expired = std::make_shared<bool>(false);
  AnyStream* tlsStream = nullptr;
  auto tlsPtr = std::make_shared<AnyStream*>(nullptr);
  // The handler owns the resolver, the socket and the flags through shared pointers, since it may
  // still run after this coroutine has returned.
  timer->async_wait([resolver, sock, expired, tlsPtr](error_code ec) {
    if (ec) return;
    *expired = true;
    resolver->cancel();
    error_code ig;
    sock->close(ig);
    // By the handshake the socket has been moved into the TLS stream, so closing `sock` no longer
    // reaches the connection; the stream itself has to be closed.
    if (*tlsPtr) (*tlsPtr)->close();
  });
  std::vector<tcp::endpoint> eps;
  if (dial && dial->literalOnly) {
    error_code bad;
    auto addr = asio::ip::make_address(u.host, bad);
    if (bad) {
      timer->cancel();
      // The policy sees the name first, so that its own error is the one reported. A name it
      // accepts still fails, because nothing is resolved here.
      if (dial->check)
        if (auto ok = dial->check(u.host, u.port); !ok) co_return fail(ok.error());
      co_return fail("dial tcp " + u.hostHeader + ": the host is not an IP address");
    }
    eps.emplace_back(addr, u.port);
    if (dial->retryIPv6 && u.host == "127.0.0.1") eps.emplace_back(asio::ip::address_v6::loopback(), u.port);
  } else {
    auto [ec, found] = co_await resolveEndpoints(*resolver, u.host, u.port);
    if (ec) {
      timer->cancel();
      if (*expired) co_return fail("dial tcp " + u.host + ": i/o timeout", ErrorKind::timeout);
      co_return fail("dial tcp: lookup " + u.host + ": " + ec.message());
    }
    eps = std::move(found);
  }
  error_code ec2;
  if (dial) {
    std::optional<Error> refusedBy;
    // With literalOnly a second endpoint exists just in the ::1 case. The two are tried apart
    // because connectChecked would go on to the second after any error, not just a refused
    // connection.
    if (dial->literalOnly && dial->retryIPv6 && eps.size() == 2) {
      // ::1 only when 127.0.0.1 refused the connection itself.
      std::vector<tcp::endpoint> first{eps[0]};
      ec2 = co_await connectChecked(*sock, first, *dial, refusedBy);
      if (ec2 == asio::error::connection_refused && !*expired) {
        std::vector<tcp::endpoint> second{eps[1]};
        ec2 = co_await connectChecked(*sock, second, *dial, refusedBy);
      }
    } else {
      ec2 = co_await connectChecked(*sock, eps, *dial, refusedBy);
    }
    // Comes before the error code: when the policy turned the addresses down, `ec2` is merely the
    // starting host_not_found.
    if (refusedBy) {
      timer->cancel();
      co_return fail(*refusedBy);
    }
  } else {
    auto [ec, ep] = co_await asio::async_connect(*sock, eps, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    ec2 = ec;
  }
  // `*expired` counts even without an error: the timer may have closed the socket just after it
  // connected.
  if (ec2 || *expired) {
    timer->cancel();
    if (*expired) co_return fail("dial tcp " + u.hostHeader + ": i/o timeout", ErrorKind::timeout);
    co_return fail("dial tcp " + u.hostHeader + ": " + ec2.message(), ErrorKind::closed);
  }
  if (!u.tls) {
    timer->cancel();
    co_return makeTcpStream(std::move(*sock));
  }
  bool verify = true;
  if (insecureLoopbackTls) {
    error_code ig;
    auto peer = sock->remote_endpoint(ig);
    if (ig || !peer.address().is_loopback()) {
      timer->cancel();
      co_return fail("tls: certificates go unverified only for loopback peers");
    }
    verify = false;
    tls = TlsContext::insecureClient();
  }
  if (!tls) tls = TlsContext::defaultClient();
  if (!tls) {
    timer->cancel();
    co_return fail("tls: no client context");
  }
  AnyStream s = makeTlsClientStream(std::move(*sock), tls, u.host, verify);
  // Lets the timer reach the stream during the handshake. The pointer is taken back right after
  // it, because `s` is a local that goes away when this coroutine returns.
  tlsStream = &s;
  *tlsPtr = tlsStream;
  auto [ec3] = co_await s.async_handshake(false, asio::as_tuple(asio::use_awaitable));
  *tlsPtr = nullptr;
  timer->cancel();
  if (ec3 || *expired) {
    if (*expired) co_return fail("tls: handshake timeout", ErrorKind::timeout);
    co_return fail("tls: " + ec3.message());
  }
  co_return s;
}

// The same timer scheme as connectStream for a single step. `*expired` is tested before `ec`, or a
// timeout would be reported as an abort with kind closed.
asio::awaitable<Result<AnyStream>> connectUnix(asio::any_io_executor ex, const std::string& path, SteadyTime deadline) {
  auto sock = std::make_shared<asio::local::stream_protocol::socket>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([sock, expired](error_code ec) {
    if (ec) return;
    *expired = true;
    error_code ig;
    sock->close(ig);
  });
  auto [ec] = co_await sock->async_connect(asio::local::stream_protocol::endpoint(path),
                                           asio::as_tuple(asio::use_awaitable));
  timer->cancel();
  if (*expired) co_return fail("dial unix " + path + ": i/o timeout", ErrorKind::timeout);
  if (ec) co_return fail("dial unix " + path + ": " + ec.message(), ErrorKind::closed);
  co_return makeUnixStream(std::move(*sock));
}

namespace detail {

// One connection of the client, all of its work on its strand.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(ClientStrand ex, ClientOptions opts)
      : ex_(ex), opts_(std::move(opts)), readDog_(ex_), writeDog_(ex_), idleTimer_(ex_) {}
  // The slot is tied to the object and not to the socket: a closed connection that a stream or
  // upload still holds counts against the open bound until it is let go.
  ~ClientConn() {
    if (slot_) slot_->tryPush(1);
  }

  const ClientStrand& executor() const { return ex_; }
  const ClientOptions& options() const { return opts_; }
  int status = 0;
  Headers headers;

  // Each exchange on the connection is a lease; an owner's cancel or end counts only while
  // its lease is the current one (a kept connection may already serve another request).
  uint64_t lease() const { return lease_; }
  // May be called off the strand; the lease is compared on it, since done() changes it there.
  // Closing the stream makes a pending read or write fail, and cancelled_ stops steps that have
  // not begun.
  void cancel(uint64_t lease) {
    auto self = shared_from_this();
    asio::post(ex_, [self, lease] {
      if (lease != self->lease_) return;
      self->cancelled_ = true;
      self->stream_.close();
    });
  }
  // The posted handler holds the connection, so an owner may call this from its destructor and
  // drop its own pointer at once.
  void finish(uint64_t lease) {
    auto self = shared_from_this();
    asio::post(ex_, [self, lease] {
      if (lease == self->lease_) self->done();
    });
  }
  // On the strand: the exchange is over; a reusable connection goes back to its pool.
  void done();

  // Called for pooled connections before first use. Without it pool_ is empty, and done() closes
  // the connection instead of keeping it.
  void joinPool(std::weak_ptr<ClientPool> pool, std::string key, std::shared_ptr<BoundedQueue<char>> slot) {
    pool_ = std::move(pool);
    key_ = std::move(key);
    slot_ = std::move(slot);
  }
  const std::string& key() const { return key_; }
  void markReused() { reused_ = true; }
  bool reused() const { return reused_; }
  // A kept connection found closed before any of the answer came.
  bool staleFailure() const { return reused_ && stale_; }
  // Idle and nothing arrived: neither the peer's close nor stray bytes (TLS: always true).
  bool looksAlive() {
    if (!stream_) return false;
    char b;
    error_code ec;
    // The byte read is not put back, so a connection that yields one can no longer be used; take()
    // closes it.
    size_t n = stream_.readNow(asio::buffer(&b, 1), ec);
    return n == 0 && ec == asio::error::would_block;
  }
  void closeIdle() { stream_.close(); }
  void armIdle(std::chrono::milliseconds d, uint64_t id);

  // Connects and sends the head (and body); `chunked` leaves the body to writeChunk.
  asio::awaitable<Result<void>> start(ClientRequest req, bool chunked, std::optional<SteadyTime> overall) {
    auto u = parseUrl(req.url);
    if (!u) co_return fail(u.error());
    SteadyTime connectBy = std::chrono::steady_clock::now() + opts_.connectTimeout;
    if (overall) connectBy = std::min(connectBy, *overall);
    // A kept connection still has its stream and goes straight to writing.
    if (!stream_) {
      Result<AnyStream> s;
      if (opts_.unixSocket.empty()) {
        s = co_await connectStream(ex_, *u, opts_.tls, connectBy, opts_.dial.get(), opts_.insecureLoopbackTls);
      } else {
        s = co_await connectUnix(ex_, opts_.unixSocket, connectBy);
      }
      if (!s) co_return fail(s.error());
      stream_ = std::move(*s);
    }
    // A cancel during the connect found stream_ still empty and closed nothing, so the flag has to
    // be tested once the stream is there.
    if (cancelled_) co_return fail("canceled", ErrorKind::closed);
    // Compares the whole header value. keep_ is not set back by reset(), as a connection with
    // keep_ off is never reusable.
    if (auto conn = req.headers.get("Connection"); equalFold(conn, "close")) keep_ = false;
    // A body that is not streamed leaves in the same write as the head, so it counts as sent from
    // the start; if that write fails, writeShut_ or broken_ prevents reuse.
    bodyDone_ = !chunked || req.length == 0;
    rawLeft_ = req.length;
    std::string head = req.method + " " + u->target + " HTTP/1.1\r\n";
    if (!req.headers.has("Host")) head += "Host: " + u->hostHeader + "\r\n";
    if (!req.headers.has("User-Agent")) head += "User-Agent: orvik\r\n";
    for (const auto& [k, v] : req.headers.all()) {
      // A line break would begin another header line and a ':' would end the name early, so such a
      // field is left out without an error.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      // The length and framing are worked out below from the body itself; a second, differing
      // field from the caller would contradict them.
      if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding")) continue;
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (chunked && req.length >= 0) {
      head += "Content-Length: " + std::to_string(req.length) + "\r\n";
      raw_ = true;
    } else if (chunked) {
      // A POST with an empty body gets "Content-Length: 0", while a GET or HEAD without a body
      // gets no length at all.
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
      head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    head += "\r\n";
    if (!chunked) head += req.body;
    if (chunked && (!req.body.empty() || req.whole)) {
      // An upload's first bytes (all of it, with its end, when whole) go in the head's write.
      int64_t k = static_cast<int64_t>(req.body.size());
      std::string tail;
      if (!raw_) {
        if (k > 0) {
          char size[24];
          std::snprintf(size, sizeof size, "%zx\r\n", req.body.size());
          // The size line joins the head and the line end joins the tail, so the body is not
          // copied. A whole upload of "hello" without a length goes out as head + "5\r\n", then
          // "hello", then "\r\n0\r\n\r\n".
          head += size;
          tail = "\r\n";
        }
        if (req.whole) tail += "0\r\n\r\n";
      }
      auto w = co_await writeParts(std::move(head), std::move(req.body), tail, earliest(overall, after(opts_.silenceTimeout)));
      // With a declared length of 10 and 4 bytes here, rawLeft_ becomes 6 and the body stays open
      // until writeChunk brings it to 0. Without a length, the body is complete only if `whole`
      // put the end chunk into the tail.
      if (w && (raw_ ? (rawLeft_ -= k) == 0 : req.whole)) bodyDone_ = true;
      co_return w;
    }
    co_return co_await writeRaw(std::move(head), earliest(overall, after(opts_.silenceTimeout)));
  }

  asio::awaitable<Result<void>> writeRaw(std::string bytes, std::optional<SteadyTime> by) {
    co_return co_await writeParts(std::move(bytes), {}, {}, by);
  }

  // head, then body, then tail, in one write without joining them.
  asio::awaitable<Result<void>> writeParts(std::string head, std::string body, std::string_view tail,
                                           std::optional<SteadyTime> by) {
    // After a failed or timed-out write the server may have part of a message, so nothing further
    // is sent on this connection.
    if (cancelled_ || broken_ || writeShut_) co_return fail("connection closed", ErrorKind::closed);
    auto self = shared_from_this();
    writeDog_.arm(by, [self] { self->stream_.close(); });
    // The buffers point into the parameters, which the coroutine frame keeps during the write.
    // `tail` is a mere view, so its bytes must last until the write ends: callers pass a literal
    // or a string of their own frame.
    std::array<asio::const_buffer, 3> parts{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
    auto [ec, n] = co_await asio::async_write(stream_, parts, WholeWrites{}, asio::as_tuple(asio::use_awaitable));
    (void)n;
    bool fired = writeDog_.fired();
    writeDog_.disarm();
    // Tested before `ec`, because the watchdog's close also shows up as an error. The stream is
    // closed by then, so reading is over too, hence broken_ and not writeShut_.
    if (fired) {
      broken_ = true;
      co_return fail(timeoutError());
    }
    if (ec) {
      // Only the sending side is over: an answer the server sent before it stopped reading
      // (an early 413 or 401) can still be read.
      writeShut_ = true;
      // On a reused connection this lets exchange() try again: the server may have closed it while
      // it lay idle.
      stale_ = true;
      co_return fail(closedError(ec));
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> endChunks(std::optional<SteadyTime> by) {
    if (bodyDone_) co_return Result<void>{};  // sent whole with the head
    // The chunk of size zero ends the body. bodyDone_ is set only once it is out, as the server
    // would take a following request for body data.
    auto w = co_await writeRaw("0\r\n\r\n", by);
    if (w) bodyDone_ = true;
    co_return w;
  }

  asio::awaitable<Result<void>> writeChunk(std::string data, std::optional<SteadyTime> by) {
    // Must not reach the chunked path: a chunk of size zero would tell the server that the body
    // has ended.
    if (data.empty()) co_return Result<void>{};
    if (raw_) {
      int64_t k = static_cast<int64_t>(data.size());
      auto w = co_await writeRaw(std::move(data), by);
      // More bytes than declared take rawLeft_ below zero without stopping at it, or past it in a
      // later call; then bodyDone_ is not set by the count here.
      if (w && (rawLeft_ -= k) == 0) bodyDone_ = true;
      co_return w;
    }
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    co_return co_await writeParts(size, std::move(data), "\r\n", by);
  }

  // Reads the answer's head; a redirect is an error.
  asio::awaitable<Result<void>> readHead(std::optional<SteadyTime> by) {
    // A fresh parser for each answer. buf_ is kept, as it may already hold bytes that came after
    // an earlier head.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
    // The parser's own body limit is off; the callers bound the body, readWhole by its `limit`.
    parser_->body_limit(boost::none);
    // An answer to HEAD may declare a length but carries no body. Without the skip, readBody would
    // wait for bytes that never come.
    if (method_ == "HEAD") parser_->skip(true);
    // Room for a usual head and a small body in one read (Beast's first read is small else).
    buf_.reserve(kClientHeadReadBytes);
    auto self = shared_from_this();
    readDog_.arm(by, [self] { self->stream_.close(); });
    auto [ec, n] = co_await http::async_read_header(stream_, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
    bool fired = readDog_.fired();
    readDog_.disarm();
    if (fired) {
      broken_ = true;
      co_return fail("timeout awaiting response headers", ErrorKind::timeout);
    }
    if (ec) {
      broken_ = true;
      // The connection ended before the parser took any byte, so no part of an answer is lost by
      // asking again. A break in the middle of a head does not count as stale.
      if (n == 0 && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                     ec == asio::error::connection_reset || ec == asio::error::broken_pipe))
        stale_ = true;
      co_return fail(closedError(ec));
    }
    status = parser_->status;
    parser_->eager(true);  // a put takes all the body it can of what it is given
    if (headers.empty()) {
      headers = std::move(parser_->fields);
    } else {
      for (const auto& [k, v] : parser_->fields.all()) headers.add(k, v);
    }
    // Of the 3xx statuses just these five, and only with a Location; a 304 or a 302 without one is
    // an ordinary answer. The stream is closed because the redirect's body stays unread.
    if (!opts_.passRedirects && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        headers.has("Location")) {
      stream_.close();
      co_return fail(std::string(kRedirectRefusedText));
    }
    co_return Result<void>{};
  }

  // Gives at least one byte, or 0 at the end of the body. It waits for the socket at most until it
  // has some body bytes, then adds what has already arrived.
  asio::awaitable<Result<size_t>> readBody(char* p, size_t n, std::optional<SteadyTime> by) {
    if (!parser_) co_return fail("no answer", ErrorKind::closed);
    // Comes before the cancelled_ test, so a body that is already complete still ends normally.
    if (parser_->is_done()) co_return 0;
    if (cancelled_ || broken_) co_return fail("connection closed", ErrorKind::closed);
    auto self = shared_from_this();
    // A body of known length or in chunks: what is buffered is parsed first, body bytes with
    // nothing buffered are read straight into p, and framing into the buffer. Else (a body
    // that ends with the connection) Beast's read.
    const bool framed = parser_->chunked() || parser_->content_length();
    for (;;) {
      size_t got = 0;
      if (!framed) {
        parser_->dest = p;
        parser_->room = n;
        readDog_.arm(by, [self] { self->stream_.close(); });
        auto [ec, unused] = co_await http::async_read_some(stream_, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
        (void)unused;
        bool fired = readDog_.fired();
        readDog_.disarm();
        // The parser lowers `room` by what it stores, so the difference is the number of body
        // bytes in p.
        got = n - parser_->room;
        parser_->dest = nullptr;
        parser_->room = 0;
        // need_buffer only says that p is full; the rest waits in buf_ for the next call.
        if (ec == http::error::need_buffer) ec = {};
        if (fired) {
          broken_ = true;
          co_return fail(timeoutError());
        }
        if (ec) {
          broken_ = true;
          co_return fail(cancelled_ ? Error("canceled", ErrorKind::closed) : closedError(ec));
        }
      } else {
        if (buf_.size() > 0) {
          auto put = putBody(p, n, buf_.data(), true);
          if (!put) co_return fail(put.error());
          got = *put;
        }
        if (got == 0 && !parser_->is_done()) {
          uint64_t left = directLeft();
          // The read into p stops at the chunk's or body's end, so no framing lands in the
          // caller's memory: with 100 bytes left and n = 4096 it asks for 100. With none left it
          // reads framing into buf_: 4096 bytes after a chunk of 16 KiB or more, else 65536.
          size_t want = left > 0 ? static_cast<size_t>(std::min<uint64_t>(n, left))
                                 : (parser_->lastChunk >= kClientLargeChunkBytes ? kClientFramingReadBytes
                                                                                 : kClientBufferedReadBytes);
          asio::mutable_buffer into = left > 0 ? asio::buffer(p, want) : buf_.prepare(want);
          readDog_.arm(by, [self] { self->stream_.close(); });
          auto [ec, k] = co_await stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
          bool fired = readDog_.fired();
          readDog_.disarm();
          if (fired) {
            broken_ = true;
            co_return fail(timeoutError());
          }
          if (ec) {  // the body's end before its framing's: cut off
            broken_ = true;
            co_return fail(cancelled_ ? Error("canceled", ErrorKind::closed) : closedError(ec));
          }
          // These bytes went into buf_ and may be nothing but a chunk's size line; the next round
          // parses them.
          if (left == 0) {
            buf_.commit(k);
            continue;
          }
          auto put = putBody(p, n, asio::buffer(p, k), false);
          if (!put) co_return fail(put.error());
          got = *put;
        }
      }
      // Tops up the piece without waiting, so a bulk body costs fewer calls.
      if (got > 0 && got < n && !parser_->is_done()) {
        auto more = takeArrived(p + got, n - got);
        if (!more) co_return fail(more.error());
        got += *more;
      }
      // With no body byte yet and the body not over, only framing was taken. Returning 0 now would
      // tell the reader that the body has ended.
      if (got > 0 || parser_->is_done()) co_return got;
    }
  }

  // Body bytes that may be read straight into a piece: with nothing buffered, the rest of a
  // body of known length or of the chunk being read.
  uint64_t directLeft() const {
    // Buffered bytes come before the ones still on the socket; reading past them into p would put
    // the body out of order.
    if (buf_.size() != 0 || parser_->is_done()) return 0;
    if (parser_->chunked()) return parser_->chunkLeft;
    return parser_->content_length_remaining().value_or(0);
  }

  // Parses `from` (the buffer's bytes, consumed as used, or bytes already in p) into p: how
  // many body bytes p got.
  Result<size_t> putBody(char* p, size_t n, asio::const_buffer from, bool buffered) {
    // p is lent to the parser for this call only. dest and room are cleared afterwards, so that a
    // later parse cannot write into memory the caller has taken back.
    parser_->dest = p;
    parser_->room = n;
    error_code pec;
    size_t used = parser_->put(from, pec);
    if (buffered) {
      buf_.consume(used);
    } else if (used < from.size() && !pec) {
      // Read straight in but not all body (never with the framing followed): the rest waits
      // in the buffer.
      size_t rest = from.size() - used;
      auto room = buf_.prepare(rest);
      std::memmove(room.data(), static_cast<const char*>(from.data()) + used, rest);
      buf_.commit(rest);
    }
    size_t got = n - parser_->room;
    parser_->dest = nullptr;
    parser_->room = 0;
    // need_buffer means that p is full and need_more that a piece of framing is incomplete. Both
    // leave the connection usable; any other error breaks it.
    if (pec && pec != http::error::need_buffer && pec != http::error::need_more) {
      broken_ = true;
      return fail(closedError(pec));
    }
    return got;
  }

  // Parses what has already arrived at the socket, without waiting, into p: a bulk body comes
  // in pieces as large as the reader asks for rather than one socket read each (never for
  // TLS, whose readNow takes nothing). Body bytes with nothing buffered are read straight
  // into p.
  Result<size_t> takeArrived(char* p, size_t n) {
    size_t took = 0;
    while (took < n && !parser_->is_done()) {
      if (buf_.size() == 0) {
        error_code rec;
        // A body that ends with the connection has no known remainder, so its bytes go through the
        // buffer.
        uint64_t left = parser_->chunked() || parser_->content_length() ? directLeft() : 0;
        if (left > 0) {
          size_t k = stream_.readNow(asio::buffer(p + took, std::min<uint64_t>(n - took, left)), rec);
          if (rec || k == 0) break;  // nothing more now; a failed read shows at the next wait
          auto put = putBody(p + took, n - took, asio::buffer(p + took, k), false);
          if (!put) return fail(put.error());
          took += *put;
          continue;
        }
        // With 1000 bytes of room left it asks for 1064, and for 1 MiB the cap of 256 KiB applies.
        // The extra 64 bytes let chunk framing come along with the data.
        size_t want = parser_->chunked() && parser_->lastChunk >= kClientLargeChunkBytes
                          ? kClientFramingReadBytes
                          : std::min(n - took + kClientArrivedSlackBytes, kClientArrivedReadBytes);
        size_t k = stream_.readNow(buf_.prepare(want), rec);
        if (rec || k == 0) break;
        buf_.commit(k);
      }
      size_t before = took;
      size_t had = buf_.size();
      auto put = putBody(p + took, n - took, buf_.data(), true);
      if (!put) return fail(put.error());
      took += *put;
      if (took == n) break;  // p is full
      // Without this read the loop would parse the same incomplete bytes over and over. New bytes
      // are added behind them, so a size line cut in two can be completed.
      if (took == before && buf_.size() == had) {
        // Nothing taken of what is buffered: framing that needs more bytes (or nothing).
        error_code rec;
        size_t k = stream_.readNow(buf_.prepare(kClientFramingReadBytes), rec);
        if (rec || k == 0) break;
        buf_.commit(k);
      }
    }
    return took;
  }

  void setMethod(std::string m) { method_ = std::move(m); }
  void close() { stream_.close(); }

 private:
  // Each condition keeps the next exchange in step. With bodyDone_ false the server would read the
  // next request as the rest of this body; bytes left in buf_ would be taken for the next answer's
  // head; and after a 1xx status the final answer is still to come.
  bool reusable() const {
    return stream_ && keep_ && !cancelled_ && !broken_ && !writeShut_ && bodyDone_ && parser_ && parser_->is_done() &&
           parser_->keep_alive() && buf_.size() == 0 && status >= 200;
  }
  // Ready for the next request.
  void reset() {
    // Clears what belongs to one exchange. The lease, key and slot stay, and start() sets
    // bodyDone_ and rawLeft_ anew.
    parser_.reset();
    status = 0;
    headers = Headers{};
    raw_ = false;
    reused_ = false;
    stale_ = false;
  }

  ClientStrand ex_;
  ClientOptions opts_;
  AnyStream stream_;
  boost::beast::flat_buffer buf_;
  std::optional<ResponseParser> parser_;
  ClientWatchdog readDog_, writeDog_;
  asio::steady_timer idleTimer_;
  bool cancelled_ = false, broken_ = false, writeShut_ = false;
  bool raw_ = false;  // the upload's body goes with a declared length, not chunked
  std::string method_;
  uint64_t lease_ = 0;
  // Weak, because the pool owns its idle connections: a strong pointer back would keep both alive
  // for good. Once the client's pool is gone, done() closes the connection.
  std::weak_ptr<ClientPool> pool_;
  std::string key_;
  std::shared_ptr<BoundedQueue<char>> slot_;  // an open-connection slot, given back at the end
  bool keep_ = true;       // the request did not ask to close
  bool bodyDone_ = false;  // the whole request body went out
  // Bytes of the declared length still to be sent; negative when no length was declared.
  int64_t rawLeft_ = -1;
  bool reused_ = false, stale_ = false;

 public:
  bool rawBody() const { return raw_; }
};


// Kept-alive connections by host: idle ones (newest taken first) and, when bounded, the
// open-connection slots.
class ClientPool : public std::enable_shared_from_this<ClientPool> {
 public:
  // maxOpen 0 means no bound on open connections; maxIdle applies to each host on its own.
  ClientPool(size_t maxIdle, size_t maxOpen, std::chrono::milliseconds idle)
      : maxIdle_(maxIdle), maxOpen_(maxOpen), idle_(idle) {}

  std::chrono::milliseconds idleTimeout() const { return idle_; }

  // A live idle connection to key, or null.
  std::shared_ptr<ClientConn> take(const std::string& key) {
    for (;;) {
      std::shared_ptr<ClientConn> c;
      {
        // The lock covers only the removal. The probe of the socket, and the destruction of a dead
        // connection, which pushes its slot back, happen outside it.
        std::lock_guard lk(mu_);
        auto it = hosts_.find(key);
        if (it == hosts_.end() || it->second.idle.empty()) return nullptr;
        c = std::move(it->second.idle.back().c);
        it->second.idle.pop_back();
      }
      if (c->looksAlive()) {
        c->markReused();
        return c;
      }
      c->closeIdle();  // dropped here; its slot goes back with it
    }
  }

  // Keeps c idle; 0 when it is not kept (the host is full, or a request waits for a slot).
  uint64_t put(const std::string& key, std::shared_ptr<ClientConn> c) {
    std::lock_guard lk(mu_);
    auto& h = hosts_[key];
    // A waiting request waits for a slot, not for an idle connection. Refusing here makes done()
    // close this one, and its slot comes free when the object goes.
    if (h.idle.size() >= maxIdle_ || h.waiting > 0) return 0;
    uint64_t id = ++next_;
    h.idle.push_back(Idle{id, std::move(c)});
    return id;
  }

  // Takes the idle entry id out (its idle time ran out); null when it was taken meanwhile.
  std::shared_ptr<ClientConn> evict(const std::string& key, uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = hosts_.find(key);
    if (it == hosts_.end()) return nullptr;
    auto& v = it->second.idle;
    for (auto e = v.begin(); e != v.end(); ++e) {
      if (e->id != id) continue;
      auto c = std::move(e->c);
      v.erase(e);
      return c;
    }
    return nullptr;
  }

  // The open-connection slots of key; null when unbounded.
  std::shared_ptr<BoundedQueue<char>> slots(const std::string& key) {
    if (maxOpen_ == 0) return nullptr;
    std::lock_guard lk(mu_);
    auto& h = hosts_[key];
    if (!h.slots) {
      // The queue starts full of tokens. Popping one grants the right to open a connection and the
      // connection's destructor pushes it back: with maxOpen 2, a third connection to the host
      // waits until one of two goes away.
      h.slots = std::make_shared<BoundedQueue<char>>(maxOpen_);
      for (size_t i = 0; i < maxOpen_; ++i) h.slots->tryPush(1);
    }
    return h.slots;
  }
  // Called with 1 and later -1 around a wait; a missing -1 would keep put() from pooling anything
  // for this host.
  void waiting(const std::string& key, int delta) {
    std::lock_guard lk(mu_);
    hosts_[key].waiting += delta;
  }

  void clear() {
    // Declared outside the lock's scope, so the connections are destroyed after the mutex is
    // released. The slots and waiting counts stay, as connections in use and waiting requests
    // still need them.
    std::map<std::string, Host> gone;
    {
      std::lock_guard lk(mu_);
      for (auto& [k, h] : hosts_) gone[k].idle = std::move(h.idle);
    }
  }

  size_t idleCount() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& [k, h] : hosts_) n += h.idle.size();
    return n;
  }

 private:
  struct Idle {
    uint64_t id;
    std::shared_ptr<ClientConn> c;
  };
  struct Host {
    std::vector<Idle> idle;
    std::shared_ptr<BoundedQueue<char>> slots;
    int waiting = 0;
  };
  size_t maxIdle_, maxOpen_;
  std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::map<std::string, Host> hosts_;
  // Raised before it is used, so the first id is 1 and put() can return 0 for "not kept".
  uint64_t next_ = 0;
};

void ClientConn::done() {
  // Raised first, so a cancel or finish still queued for the old owner is ignored, whether the
  // connection is pooled or closed.
  ++lease_;
  auto pool = pool_.lock();
  if (!pool || !reusable()) {
    stream_.close();
    return;
  }
  // Must come before put(): from then on another request may take the connection, and it has to
  // find it clean of this exchange.
  reset();
  uint64_t id = pool->put(key_, shared_from_this());
  if (id == 0) {
    stream_.close();
    return;
  }
  armIdle(pool->idleTimeout(), id);
}

void ClientConn::armIdle(std::chrono::milliseconds d, uint64_t id) {
  // Setting a new expiry also cancels the wait left over from an earlier idle spell.
  idleTimer_.expires_after(d);
  // Weak pointers, so the timer keeps neither an evicted connection nor a dropped pool alive.
  std::weak_ptr<ClientConn> weak = shared_from_this();
  std::weak_ptr<ClientPool> wp = pool_;
  idleTimer_.async_wait([weak, wp, id](error_code ec) {
    if (ec) return;
    auto p = wp.lock();
    auto c = weak.lock();
    if (!p || !c) return;
    if (auto gone = p->evict(c->key_, id)) gone->stream_.close();
  });
}

}  // namespace detail

namespace {

// The whole body of an answer through a stream reader.
class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(detail::ClientConn& c) : c_(c) {}

 protected:
  asio::awaitable<Result<size_t>> fill(char* p, size_t n, std::optional<SteadyTime> d) override {
    return c_.readBody(p, n, d);
  }

 private:
  detail::ClientConn& c_;
};

asio::awaitable<Result<ClientResponse>> readWhole(std::shared_ptr<detail::ClientConn> c, std::optional<SteadyTime> overall,
                                                  std::chrono::milliseconds silence, size_t limit) {
  // Runs on the connection's strand. The silence limit applies afresh to the head and to each
  // piece, while `overall` stays fixed.
  auto h = co_await c->readHead(earliest(overall, after(silence)));
  if (!h) co_return fail(h.error());
  ConnBody body(*c);
  ClientResponse out;
  out.status = c->status;
  // Copied, not moved or referred to, and taken before done(), whose reset() clears the
  // connection's own.
  out.headers = c->headers;
  for (;;) {
    // With an overall limit at 60 s and a silence limit of 20 s, a piece asked for at 50 s must
    // come by 60 s, not 70 s.
    auto d = earliest(overall, after(silence));
    if (d) body.setDeadline(*d);
    auto piece = co_await body.readSome();
    if (!piece) {
      // A broken connection has the same kind as the body's end; only finished() shows that the
      // body is complete. Without that test a cut-off answer would pass for a whole one.
      if (piece.error().is(ErrorKind::closed) && body.finished()) break;
      co_return fail(piece.error());
    }
    out.body += *piece;
    // Checked after the append, so the text can exceed the limit by at most one piece before it
    // fails. This exit does not call done(): the connection still has unread body and is not
    // pooled.
    if (out.body.size() > limit) co_return fail("http: response body too large", ErrorKind::tooLarge);
  }
  c->done();
  co_return out;
}

asio::awaitable<Result<ClientResponse>> doFetch(std::shared_ptr<detail::ClientConn> c, ClientRequest req, size_t limit) {
  // The overall time starts here, so a wait for an open-connection slot in acquire() does not
  // count towards it.
  auto overall = after(c->options().timeout);
  // Set before req is moved away; readHead needs the method to recognise an answer to HEAD.
  c->setMethod(req.method);
  auto s = co_await c->start(std::move(req), false, overall);
  if (!s) co_return fail(s.error());
  co_return co_await readWhole(c, overall, c->options().silenceTimeout, limit);
}

asio::awaitable<Result<std::unique_ptr<ClientStream>>> doOpen(std::shared_ptr<detail::ClientConn> c, ClientRequest req) {
  c->setMethod(req.method);
  // Bounds the connect, the send and the answer's head; the body is read later under the stream's
  // own deadlines.
  std::optional<SteadyTime> by = req.openBy;
  auto s = co_await c->start(std::move(req), false, by);
  if (!s) co_return fail(s.error());
  auto h = co_await c->readHead(earliest(by, after(c->options().silenceTimeout)));
  if (!h) co_return fail(h.error());
  co_return std::make_unique<ClientStream>(c);
}

asio::awaitable<Result<std::unique_ptr<ClientUpload>>> doUpload(std::shared_ptr<detail::ClientConn> c, ClientRequest req) {
  c->setMethod(req.method);
  // Sends the head and any first bytes only. The answer is read once the caller asks for it
  // through stream() or response().
  auto s = co_await c->start(std::move(req), true, std::nullopt);
  if (!s) co_return fail(s.error());
  co_return std::make_unique<ClientUpload>(c);
}

}  // namespace

asio::awaitable<Result<void>> probeTcp(std::string host, uint16_t port, const DialPolicy* dial,
                                       std::chrono::milliseconds limit) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  ParsedUrl u;
  u.host = host;
  u.port = port;
  // Here it serves the error texts: "::1" with port 80 reads "[::1]:80".
  u.hostHeader = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto s = co_await connectStream(ex, u, nullptr, std::chrono::steady_clock::now() + limit, dial);
  if (!s) co_return fail(s.error());
  s->close();
  co_return Result<void>{};
}

// ---- Client

namespace {

using ConnPtr = std::shared_ptr<detail::ClientConn>;

// Methods that HTTP defines as asking for no change on the server. A POST whose connection broke
// may already have been carried out, so it is not sent twice.
bool replayable(const ClientRequest& r) {
  return r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE";
}

// A kept connection to the request's host, else a new one (within the open bound).
asio::awaitable<Result<ConnPtr>> acquire(asio::any_io_executor ex, const ClientOptions& opts,
                                         std::shared_ptr<detail::ClientPool> pool, const std::string& url) {
  // Without a pool there are no slots either, so the bound on open connections has no effect.
  if (!pool) co_return std::make_shared<detail::ClientConn>(asio::make_strand(ex), opts);
  std::string key;
  if (!opts.unixSocket.empty()) {
    // The socket path alone is the key: requests to different URLs over one unix socket share its
    // connections.
    key = "unix:" + opts.unixSocket;
  } else {
    auto u = parseUrl(url);
    if (!u) co_return std::make_shared<detail::ClientConn>(asio::make_strand(ex), opts);  // start() reports it
    // The scheme keeps TLS and plain connections apart; "ws" shares with "http" and "wss" with
    // "https".
    key = (u->tls ? "https://" : "http://") + u->hostHeader;
  }
  if (auto c = pool->take(key)) co_return c;
  auto slots = pool->slots(key);
  if (slots && !slots->tryPop()) {
    // Counted before the wait, so that connections finishing meanwhile are closed and give up
    // their slots instead of going idle with them.
    pool->waiting(key, 1);
    asio::steady_timer t(ex);
    auto got = co_await slots->popUntil(t, std::chrono::steady_clock::now() + opts.connectTimeout);
    pool->waiting(key, -1);
    if (!got || !*got) {
      // No slot came in time, but a connection may have gone idle before this request was counted
      // as waiting.
      if (auto c = pool->take(key)) co_return c;
      co_return fail("dial " + key + ": too many open connections", ErrorKind::timeout);
    }
  }
  auto c = std::make_shared<detail::ClientConn>(asio::make_strand(ex), opts);
  // From here the connection holds the slot; its destructor gives it back even when the connect
  // fails.
  c->joinPool(pool, key, std::move(slots));
  co_return c;
}

// Runs op on a connection; a replayable request whose kept connection was found closed is
// sent once more on another.
template <class T, class Op>
asio::awaitable<Result<T>> exchange(const ClientOptions& opts, std::shared_ptr<detail::ClientPool> pool,
                                    ClientRequest req, Op op) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    auto c = co_await acquire(ex, opts, pool, req.url);
    if (!c) co_return fail(c.error());
    // A second try needs a first attempt, a reused connection and a replayable method. Only then
    // is the request copied; otherwise it is moved.
    bool again = attempt == 0 && (*c)->reused() && replayable(req);
    ClientRequest q = again ? req : std::move(req);
    auto r = co_await onStrand((*c)->executor(), op(*c, std::move(q)));
    // The second attempt may get a kept connection too, but `again` is then false and its result
    // is final, so there are at most two attempts.
    if (!r && again && (*c)->staleFailure()) continue;
    co_return r;
  }
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.maxIdlePerHost > 0)
    pool_ = std::make_shared<detail::ClientPool>(opts_.maxIdlePerHost, opts_.maxOpenPerHost, opts_.idleTimeout);
}

size_t Client::idleConnections() const { return pool_ ? pool_->idleCount() : 0; }

// Drops idle connections only; those in use finish their exchange and may be pooled afterwards.
void Client::closeIdle() {
  if (pool_) pool_->clear();
}

asio::awaitable<Result<ClientResponse>> Client::fetch(ClientRequest req, size_t bodyLimit) {
  // The lambda is no coroutine: it passes its values to doFetch, whose frame keeps them, so it
  // need not outlive the call.
  auto op = [bodyLimit](ConnPtr c, ClientRequest q) { return doFetch(std::move(c), std::move(q), bodyLimit); };
  co_return co_await exchange<ClientResponse>(opts_, pool_, std::move(req), op);
}

Result<ClientResponse> Client::fetchBlocking(ClientRequest req, size_t bodyLimit) {
  // This strand carries the outer coroutine; the connection's own work hops to the connection's
  // strand.
  auto ex = asio::make_strand(asio::any_io_executor(sharedIo().get_executor()));
  return runBlocking(ex, fetch(std::move(req), bodyLimit));
}

asio::awaitable<Result<std::unique_ptr<ClientStream>>> Client::open(ClientRequest req) {
  auto op = [](ConnPtr c, ClientRequest q) { return doOpen(std::move(c), std::move(q)); };
  co_return co_await exchange<std::unique_ptr<ClientStream>>(opts_, pool_, std::move(req), op);
}

Result<std::unique_ptr<ClientStream>> Client::openBlocking(ClientRequest req) {
  auto ex = asio::make_strand(asio::any_io_executor(sharedIo().get_executor()));
  return runBlocking(ex, open(std::move(req)));
}

// Bypasses exchange(): the body comes from the caller piece by piece and could not be sent again,
// so a kept connection that turns out closed is reported as a failure.
asio::awaitable<Result<std::unique_ptr<ClientUpload>>> Client::upload(ClientRequest req) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto c = co_await acquire(ex, opts_, pool_, req.url);
  if (!c) co_return fail(c.error());
  auto op = doUpload(*c, std::move(req));
  co_return co_await onStrand((*c)->executor(), std::move(op));
}

Result<std::unique_ptr<ClientUpload>> Client::uploadBlocking(ClientRequest req) {
  auto ex = asio::make_strand(asio::any_io_executor(sharedIo().get_executor()));
  return runBlocking(ex, upload(std::move(req)));
}

// ---- ClientStream

ClientStream::ClientStream(std::shared_ptr<detail::ClientConn> c) : c_(std::move(c)), lease_(c_->lease()) {}
// Ends the exchange. If the body was read to its end the connection may be pooled; otherwise
// reusable() is false and it is closed.
ClientStream::~ClientStream() { c_->finish(lease_); }
int ClientStream::status() const { return c_->status; }
// Refers to the connection's own list, which is cleared when the exchange ends, so it must not be
// used after this stream is gone.
const Headers& ClientStream::headers() const { return c_->headers; }
void ClientStream::cancel() { c_->cancel(lease_); }

// Lets the reader's coroutines run on any executor, while the connection is touched on its strand.
asio::awaitable<Result<size_t>> ClientStream::fill(char* p, size_t n, std::optional<SteadyTime> deadline) {
  auto op = c_->readBody(p, n, deadline);
  return onStrand(c_->executor(), std::move(op));
}

namespace {
template <class F>
Result<std::string> readBlocking(ClientStream& s, const ClientStrand& ex, std::chrono::milliseconds timeout, F op) {
  // The deadline is set before op() builds the read and stays in force for later reads. A timeout
  // of zero or less removes one set before.
  if (timeout.count() > 0) {
    s.setDeadline(std::chrono::steady_clock::now() + timeout);
  } else {
    s.clearDeadline();
  }
  return runBlocking(ex, op());
}
}  // namespace

Result<std::string> ClientStream::readSomeBlocking(std::chrono::milliseconds timeout, size_t max) {
  return readBlocking(*this, c_->executor(), timeout, [&] { return readSome(max); });
}
Result<std::string> ClientStream::readLineBlocking(size_t limit, std::chrono::milliseconds timeout) {
  return readBlocking(*this, c_->executor(), timeout, [&] { return readLine(limit); });
}
Result<std::string> ClientStream::readFullBlocking(size_t n, std::chrono::milliseconds timeout) {
  return readBlocking(*this, c_->executor(), timeout, [&] { return readFull(n); });
}
Result<std::string> ClientStream::readAllBlocking(size_t limit, std::chrono::milliseconds timeout) {
  return readBlocking(*this, c_->executor(), timeout, [&] { return readAll(limit); });
}

// ---- ClientUpload

ClientUpload::ClientUpload(std::shared_ptr<detail::ClientConn> c) : c_(std::move(c)), lease_(c_->lease()) {}
ClientUpload::~ClientUpload() {
  // After stream() succeeded the ClientStream holds the same lease; finishing here too would end
  // the exchange while its body is being read. After response() the lease has moved on and this
  // does nothing.
  if (!handedOver_) c_->finish(lease_);
}

namespace {
asio::awaitable<Result<std::unique_ptr<ClientStream>>> streamAnswer(std::shared_ptr<detail::ClientConn> c,
                                                                    std::optional<SteadyTime> by) {
  auto h = co_await c->readHead(by);
  if (!h) co_return fail(h.error());
  co_return std::make_unique<ClientStream>(c);
}
}  // namespace

asio::awaitable<Result<std::unique_ptr<ClientStream>>> ClientUpload::stream(std::optional<SteadyTime> by) {
  auto op = streamAnswer(c_, by);
  auto got = co_await onStrand(c_->executor(), std::move(op));
  // Set on success only, so after a failure the destructor still ends the exchange.
  if (got) handedOver_ = true;
  co_return got;
}
void ClientUpload::cancel() { c_->cancel(lease_); }

asio::awaitable<Result<void>> ClientUpload::write(std::string data, std::chrono::milliseconds limit) {
  auto op = c_->writeChunk(std::move(data), after(limit));
  co_return co_await onStrand(c_->executor(), std::move(op));
}

Result<void> ClientUpload::writeBlocking(std::string_view data, std::chrono::milliseconds limit) {
  // Copied into a string that the coroutine owns.
  return runBlocking(c_->executor(), c_->writeChunk(std::string(data), after(limit)));
}

asio::awaitable<Result<void>> ClientUpload::finish() {
  // A body of declared length ends by its byte count; an end chunk would be extra bytes after it.
  if (c_->rawBody()) co_return Result<void>{};
  auto op = c_->endChunks(after(c_->options().silenceTimeout));
  co_return co_await onStrand(c_->executor(), std::move(op));
}

Result<void> ClientUpload::finishBlocking(std::chrono::milliseconds limit) {
  if (c_->rawBody()) return {};
  return runBlocking(c_->executor(), c_->endChunks(after(limit)));
}

asio::awaitable<Result<ClientResponse>> ClientUpload::response(size_t bodyLimit) {
  // Neither an overall nor a silence limit, so this waits as long as the server takes; cancel()
  // ends it.
  auto op = readWhole(c_, std::nullopt, {}, bodyLimit);
  co_return co_await onStrand(c_->executor(), std::move(op));
}

Result<ClientResponse> ClientUpload::responseBlocking(std::chrono::milliseconds timeout, size_t bodyLimit) {
  // The timeout covers the head and the whole body together, counted from this call.
  return runBlocking(c_->executor(), readWhole(c_, after(timeout), {}, bodyLimit));
}

}  // namespace base
