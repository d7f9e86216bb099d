#include "base/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <mutex>

#include "base/any_stream.h"
#include "base/io.h"

namespace base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  explicit Impl(AnyStream s) : ex(s.get_executor()), ws(std::move(s)) {}

  asio::any_io_executor ex;  // a strand
  websocket::stream<AnyStream> ws;
  std::string subprotocol;
  std::mutex mu;  // guards onControl
  std::function<void(bool, std::string_view)> control;

  void install(const WebSocketOptions& o, bool server) {
    ws.read_message_max(o.readLimit);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = o.handshakeTimeout;
    if (o.idleTimeout.count() > 0) {
      t.idle_timeout = o.idleTimeout;
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws.set_option(t);
    (void)server;
    std::weak_ptr<Impl> weak = weak_from_this();
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      auto self = weak.lock();
      if (!self || kind == websocket::frame_type::close) return;
      std::function<void(bool, std::string_view)> f;
      {
        std::lock_guard lk(self->mu);
        f = self->control;
      }
      if (f) f(kind == websocket::frame_type::ping, std::string_view(payload.data(), payload.size()));
    });
  }

  Error wsError(const error_code& ec) {
    if (ec == websocket::error::closed) {
      return Error("websocket: close " + std::to_string(static_cast<int>(ws.reason().code)) +
                       (ws.reason().reason.empty() ? "" : " " + std::string(ws.reason().reason.c_str())),
                   ErrorKind::closed);
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      return Error("websocket: read limit exceeded", ErrorKind::tooLarge);
    return Error("websocket: " + ec.message(), ErrorKind::closed);
  }
};

namespace {

// Runs a WebSocket operation on the socket's strand, whoever awaits it.
template <class T>
asio::awaitable<Result<T>> wsOnStrand(const asio::any_io_executor& ex, asio::awaitable<Result<T>> op) {
  try {
    co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
  } catch (...) {
    co_return fail("websocket: canceled", ErrorKind::closed);
  }
}

template <class T>
Result<T> wsBlocking(const asio::any_io_executor& ex, asio::awaitable<Result<T>> op) {
  std::promise<Result<T>> p;
  auto f = p.get_future();
  auto done = [&p](std::exception_ptr e, Result<T> r) {
    if (e) {
      p.set_value(fail("websocket: canceled", ErrorKind::closed));
    } else {
      p.set_value(std::move(r));
    }
  };
  asio::co_spawn(ex, std::move(op), done);
  return f.get();
}

// Bounds an operation (on the strand): past the limit the connection is dropped.
template <class T>
asio::awaitable<Result<T>> wsBounded(std::shared_ptr<WebSocket::Impl> impl, std::chrono::milliseconds limit,
                                     asio::awaitable<Result<T>> op) {
  if (limit.count() <= 0) co_return co_await std::move(op);
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer t(impl->ex, limit);
  t.async_wait([fired, impl](error_code ec) {
    if (ec) return;
    *fired = true;
    impl->ws.next_layer().close();
  });
  auto r = co_await std::move(op);
  t.cancel();
  if (*fired) co_return fail("websocket: i/o timeout", ErrorKind::timeout);
  co_return r;
}

asio::awaitable<Result<WsMessage>> wsRead(std::shared_ptr<WebSocket::Impl> impl) {
  beast::flat_buffer b;
  auto [ec, n] = co_await impl->ws.async_read(b, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(impl->wsError(ec));
  WsMessage m;
  m.data = beast::buffers_to_string(b.data());
  m.binary = impl->ws.got_binary();
  co_return m;
}

asio::awaitable<Result<void>> wsWrite(std::shared_ptr<WebSocket::Impl> impl, std::string data, bool binary) {
  impl->ws.binary(binary);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(impl->wsError(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> wsPing(std::shared_ptr<WebSocket::Impl> impl, std::string payload) {
  if (payload.size() > websocket::ping_data::static_capacity) payload.resize(websocket::ping_data::static_capacity);
  websocket::ping_data pd(payload.data(), payload.size());
  auto [ec] = co_await impl->ws.async_ping(pd, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(impl->wsError(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> wsClose(std::shared_ptr<WebSocket::Impl> impl, int code, std::string reason) {
  websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
  auto [ec] = co_await impl->ws.async_close(cr, asio::as_tuple(asio::use_awaitable));
  if (ec && ec != websocket::error::closed) co_return fail(impl->wsError(ec));
  co_return Result<void>{};
}

std::vector<std::string> splitTokens(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t c = s.find(',');
    std::string_view t = s.substr(0, c);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> wsDial(asio::any_io_executor ex, std::string url,
                                                           WebSocketOptions opts) {
  auto u = parseUrl(url);
  if (!u) co_return fail(u.error());
  auto s = co_await connectStream(ex, *u, opts.tls, std::chrono::steady_clock::now() + opts.handshakeTimeout);
  if (!s) co_return fail(s.error());
  auto impl = std::make_shared<WebSocket::Impl>(std::move(*s));
  impl->install(opts, false);
  std::string offer;
  for (const auto& p : opts.subprotocols) offer += (offer.empty() ? "" : ", ") + p;
  Headers extra = opts.headers;
  impl->ws.set_option(websocket::stream_base::decorator([offer, extra](websocket::request_type& req) {
    req.set(http::field::user_agent, "orvik");
    if (!offer.empty()) req.set(http::field::sec_websocket_protocol, offer);
    for (const auto& [k, v] : extra.all()) req.set(k, v);
  }));
  websocket::response_type res;
  auto [ec] = co_await impl->ws.async_handshake(res, u->hostHeader, u->target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec == websocket::error::upgrade_declined)
      co_return fail("websocket: bad handshake (status " + std::to_string(res.result_int()) + ")");
    co_return fail("websocket: " + ec.message());
  }
  std::string chosen(res[http::field::sec_websocket_protocol]);
  if (!chosen.empty()) {
    bool offered = false;
    for (const auto& p : opts.subprotocols) offered = offered || p == chosen;
    if (!offered) {
      impl->ws.next_layer().close();
      co_return fail("websocket: server chose a subprotocol that was not offered");
    }
  }
  impl->subprotocol = chosen;
  co_return std::make_unique<WebSocket>(impl);
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() { cancel(); }

const std::string& WebSocket::subprotocol() const { return impl_->subprotocol; }
int WebSocket::closeCode() const { return static_cast<int>(impl_->ws.reason().code); }
std::string WebSocket::closeReason() const { return std::string(impl_->ws.reason().reason.c_str()); }
void WebSocket::setReadLimit(size_t bytes) {
  auto impl = impl_;
  asio::post(impl->ex, [impl, bytes] { impl->ws.read_message_max(bytes); });
}
void WebSocket::onControl(std::function<void(bool, std::string_view)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->control = std::move(f);
}

asio::awaitable<Result<WsMessage>> WebSocket::read() {
  auto op = wsRead(impl_);
  co_return co_await wsOnStrand(impl_->ex, std::move(op));
}
asio::awaitable<Result<void>> WebSocket::write(std::string data, bool binary) {
  auto op = wsWrite(impl_, std::move(data), binary);
  co_return co_await wsOnStrand(impl_->ex, std::move(op));
}
asio::awaitable<Result<void>> WebSocket::ping(std::string payload) {
  auto op = wsPing(impl_, std::move(payload));
  co_return co_await wsOnStrand(impl_->ex, std::move(op));
}
asio::awaitable<Result<void>> WebSocket::close(int code, std::string reason) {
  auto op = wsClose(impl_, code, std::move(reason));
  co_return co_await wsOnStrand(impl_->ex, std::move(op));
}

Result<WsMessage> WebSocket::readBlocking(std::chrono::milliseconds timeout) {
  return wsBlocking(impl_->ex, wsBounded(impl_, timeout, wsRead(impl_)));
}
Result<void> WebSocket::writeBlocking(std::string_view data, bool binary, std::chrono::milliseconds timeout) {
  return wsBlocking(impl_->ex, wsBounded(impl_, timeout, wsWrite(impl_, std::string(data), binary)));
}
Result<void> WebSocket::pingBlocking(std::string_view payload, std::chrono::milliseconds timeout) {
  return wsBlocking(impl_->ex, wsBounded(impl_, timeout, wsPing(impl_, std::string(payload))));
}
Result<void> WebSocket::closeBlocking(int code, std::string_view reason, std::chrono::milliseconds timeout) {
  return wsBlocking(impl_->ex, wsBounded(impl_, timeout, wsClose(impl_, code, std::string(reason))));
}

void WebSocket::cancel() {
  auto impl = impl_;
  asio::post(impl->ex, [impl] { impl->ws.next_layer().close(); });
}

bool isWebSocketUpgrade(const Request& req) {
  bool upgrade = false;
  for (auto v : req.headers().values("Connection"))
    for (auto& t : splitTokens(v)) upgrade = upgrade || equalFold(t, "upgrade");
  return upgrade && equalFold(req.header("Upgrade"), "websocket");
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> acceptWebSocket(Request& req, ResponseWriter& w,
                                                                    WebSocketOptions opts) {
  if (!req.upgradeHook || !isWebSocketUpgrade(req) || req.method() != "GET") {
    w.header().set("Sec-Websocket-Version", "13");
    httpError(w, "Bad Request", 400);
    co_return fail("websocket: the request is not an upgrade");
  }
  http::request<http::empty_body> breq;
  breq.method_string(req.method());
  breq.target(req.target());
  breq.version(11);
  for (const auto& [k, v] : req.headers().all()) breq.insert(k, v);
  std::string chosen;
  for (const auto& offer : splitTokens(req.header("Sec-WebSocket-Protocol"))) {
    for (const auto& p : opts.subprotocols)
      if (p == offer && chosen.empty()) chosen = offer;
  }
  AnyStream s = req.upgradeHook->takeStream();
  w.hijack();
  auto impl = std::make_shared<WebSocket::Impl>(std::move(s));
  impl->install(opts, true);
  impl->ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
  }));
  impl->subprotocol = chosen;
  auto [ec] = co_await impl->ws.async_accept(breq, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("websocket: " + ec.message(), ErrorKind::closed);
  co_return std::make_unique<WebSocket>(impl);
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialWebSocket(std::string url, WebSocketOptions opts) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(ex);
  auto op = wsDial(strand, std::move(url), std::move(opts));
  co_return co_await wsOnStrand(strand, std::move(op));
}

Result<std::unique_ptr<WebSocket>> dialWebSocketBlocking(std::string url, WebSocketOptions opts) {
  asio::any_io_executor strand = asio::make_strand(sharedIo().get_executor());
  return wsBlocking(strand, wsDial(strand, std::move(url), std::move(opts)));
}

}  // namespace base
