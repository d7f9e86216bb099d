#include "base/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <cstdlib>

#include "base/io.h"
#include "base/websocket_impl.h"

namespace base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

using tcp = asio::ip::tcp;
constexpr size_t kProxyAnswerMaxBytes = 8192;

std::string envFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (!v || !*v) v = std::getenv(b);
  return v ? std::string(v) : std::string();
}

bool loopbackHost(std::string_view h) {
  if (equalFold(h, "localhost") || h == "::1") return true;
  error_code ec;
  auto a = asio::ip::make_address(std::string(h), ec);
  return !ec && a.is_loopback();
}

// Whether NO_PROXY (comma-separated hosts, ".domain" suffixes, "*") exempts host.
bool noProxy(std::string_view host) {
  std::string list = envFirst("NO_PROXY", "no_proxy");
  for (const auto& raw : wsSplitTokens(list)) {
    std::string_view e = raw;
    if (e == "*") return true;
    if (auto colon = e.rfind(':'); colon != std::string_view::npos && e.find(']') == std::string_view::npos &&
                                   e.find(':') == colon)
      e = e.substr(0, colon);
    if (e.starts_with('.')) e.remove_prefix(1);
    if (e.empty()) continue;
    if (equalFold(host, e)) return true;
    if (host.size() > e.size() && host[host.size() - e.size() - 1] == '.' &&
        equalFold(host.substr(host.size() - e.size()), e))
      return true;
  }
  return false;
}

// A TCP connection to the proxy with a CONNECT tunnel to u, then TLS for wss, before deadline.
asio::awaitable<Result<AnyStream>> connectThroughProxy(asio::any_io_executor ex, const ParsedUrl& u,
                                                       const std::string& proxy, std::shared_ptr<TlsContext> tls,
                                                       SteadyTime deadline) {
  std::string p = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto pu = parseUrl(p);
  if (!pu) co_return fail(wrap(pu.error(), "proxy"));
  auto sock = std::make_shared<tcp::socket>(ex);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([sock, resolver, expired](error_code ec) {
    if (ec) return;
    *expired = true;
    resolver->cancel();
    error_code ig;
    sock->close(ig);
  });
  auto [ec, eps] = co_await resolveEndpoints(*resolver, pu->host, pu->port);
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(*sock, eps, asio::as_tuple(asio::use_awaitable));
  std::string hostPort = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
  std::string ask = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(*sock, asio::buffer(ask), asio::as_tuple(asio::use_awaitable));
  asio::streambuf answer(kProxyAnswerMaxBytes);
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read_until(*sock, answer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (ec || *expired) {
    timer.cancel();
    if (*expired) co_return fail("proxyconnect tcp: i/o timeout", ErrorKind::timeout);
    co_return fail("proxyconnect tcp: " + ec.message(), ErrorKind::closed);
  }
  std::string head(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  // The answer must be a 2xx status and nothing may follow its head yet.
  auto sp = head.find(' ');
  if (sp == std::string::npos || head.compare(0, 5, "HTTP/") != 0 || head.size() < sp + 4 || head[sp + 1] != '2' ||
      head.find("\r\n\r\n") + 4 != head.size()) {
    timer.cancel();
    co_return fail("proxyconnect: " + head.substr(0, head.find('\r')));
  }
  if (!u.tls) {
    timer.cancel();
    co_return makeTcpStream(std::move(*sock));
  }
  if (!tls) tls = TlsContext::defaultClient();
  if (!tls) {
    timer.cancel();
    co_return fail("tls: no client context");
  }
  AnyStream s = makeTlsClientStream(std::move(*sock), tls, u.host);
  auto [ec3] = co_await s.async_handshake(false, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec3 || *expired) co_return fail(*expired ? "tls: handshake timeout" : "tls: " + ec3.message());
  co_return s;
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> wsDial(asio::any_io_executor ex, std::string url,
                                                           WebSocketOptions opts) {
  if (opts.handshakeStatus) *opts.handshakeStatus = 0;
  auto u = parseUrl(url);
  if (!u) co_return fail(u.error());
  SteadyTime by = std::chrono::steady_clock::now() + opts.handshakeTimeout;
  // A dial policy names the addresses allowed: never through a proxy.
  std::string proxy = opts.envProxy && !opts.dial ? webSocketProxyFor(url) : std::string();
  Result<AnyStream> s = fail("websocket: not connected");
  if (proxy.empty()) {
    s = co_await connectStream(ex, *u, opts.tls, by, opts.dial.get(), opts.insecureLoopbackTls);
  } else {
    s = co_await connectThroughProxy(ex, *u, proxy, opts.tls, by);
  }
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
  if (opts.handshakeStatus) *opts.handshakeStatus = static_cast<int>(res.result_int());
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

std::string webSocketProxyFor(std::string_view url) {
  auto u = parseUrl(url);
  if (!u || loopbackHost(u->host) || noProxy(u->host)) return {};
  return u->tls ? envFirst("HTTPS_PROXY", "https_proxy") : envFirst("HTTP_PROXY", "http_proxy");
}

bool sameOriginRequest(const Request& req) {
  std::string_view origin = req.header("Origin");
  if (origin.empty()) return true;
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  return !host.empty() && equalFold(host, req.header("Host"));
}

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
  if (opts.sameOrigin && !sameOriginRequest(req)) {
    httpError(w, "Forbidden", 403);
    co_return fail("websocket: request origin not allowed");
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
