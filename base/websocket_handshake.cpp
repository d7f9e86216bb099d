#include "base/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "base/io.h"
#include "base/websocket_impl.h"

namespace base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

asio::awaitable<Result<std::unique_ptr<WebSocket>>> wsDial(asio::any_io_executor ex, std::string url,
                                                           WebSocketOptions opts) {
  auto u = parseUrl(url);
  if (!u) co_return fail(u.error());
  auto s = co_await connectStream(ex, *u, opts.tls, std::chrono::steady_clock::now() + opts.handshakeTimeout,
                                  opts.dial.get(), opts.insecureLoopbackTls);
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

bool isWebSocketUpgrade(const Request& req) {
  bool upgrade = false;
  for (auto v : req.headers().values("Connection"))
    for (auto& t : wsSplitTokens(v)) upgrade = upgrade || equalFold(t, "upgrade");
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
  for (const auto& offer : wsSplitTokens(req.header("Sec-WebSocket-Protocol"))) {
    for (const auto& p : opts.subprotocols)
      if (p == offer && chosen.empty()) chosen = offer;
  }
  AnyStream s = req.upgradeHook->takeStream();
  w.hijack();
  auto impl = std::make_shared<WebSocket::Impl>(std::move(s));
  impl->install(opts, true);
  Headers extra = opts.headers;
  impl->ws.set_option(websocket::stream_base::decorator([chosen, extra](websocket::response_type& res) {
    for (const auto& [k, v] : extra.all()) res.set(k, v);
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
