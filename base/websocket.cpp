#include "base/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/websocket_impl.h"

namespace base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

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

}  // namespace

std::vector<std::string> wsSplitTokens(std::string_view s) {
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
asio::awaitable<Result<void>> WebSocket::write(std::string data, bool binary, std::chrono::milliseconds timeout) {
  auto op = wsBounded(impl_, timeout, wsWrite(impl_, std::move(data), binary));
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

asio::awaitable<Result<void>> WebSocket::close(int code, std::string reason, std::chrono::milliseconds timeout) {
  auto op = wsBounded(impl_, timeout, wsClose(impl_, code, std::move(reason)));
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

}  // namespace base
