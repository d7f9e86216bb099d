#pragma once
// The state of one WebSocket, shared by websocket.cpp (messages) and websocket_handshake.cpp.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <future>
#include <mutex>

#include "base/any_stream.h"
#include "base/websocket.h"

namespace base {


struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  using error_code = boost::system::error_code;
  explicit Impl(AnyStream s) : ex(s.get_executor()), ws(std::move(s)) {}

  boost::asio::any_io_executor ex;  // a strand, or the one-thread context of a served connection
  boost::beast::websocket::stream<AnyStream> ws;
  std::string subprotocol;
  std::mutex mu;  // guards onControl
  std::function<void(bool, std::string_view)> control;

  void install(const WebSocketOptions& o, bool server) {
    ws.read_message_max(o.readLimit);
    boost::beast::websocket::stream_base::timeout t{};
    t.handshake_timeout = o.handshakeTimeout;
    if (o.idleTimeout.count() > 0) {
      t.idle_timeout = o.idleTimeout;
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = boost::beast::websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws.set_option(t);
    (void)server;
    std::weak_ptr<Impl> weak = weak_from_this();
    ws.control_callback([weak](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      auto self = weak.lock();
      if (!self || kind == boost::beast::websocket::frame_type::close) return;
      std::function<void(bool, std::string_view)> f;
      {
        std::lock_guard lk(self->mu);
        f = self->control;
      }
      if (f) f(kind == boost::beast::websocket::frame_type::ping, std::string_view(payload.data(), payload.size()));
    });
  }

  Error wsError(const error_code& ec) {
    if (ec == boost::beast::websocket::error::closed) {
      return Error("websocket: close " + std::to_string(static_cast<int>(ws.reason().code)) +
                       (ws.reason().reason.empty() ? "" : " " + std::string(ws.reason().reason.c_str())),
                   ErrorKind::closed);
    }
    if (ec == boost::beast::websocket::error::message_too_big || ec == boost::beast::websocket::error::buffer_overflow)
      return Error("websocket: read limit exceeded", ErrorKind::tooLarge);
    return Error("websocket: " + ec.message(), ErrorKind::closed);
  }
};


// Runs a WebSocket operation on the socket's strand, whoever awaits it.
template <class T>
boost::asio::awaitable<Result<T>> wsOnStrand(const boost::asio::any_io_executor& ex, boost::asio::awaitable<Result<T>> op) {
  try {
    co_return co_await boost::asio::co_spawn(ex, std::move(op), boost::asio::use_awaitable);
  } catch (...) {
    co_return fail("websocket: canceled", ErrorKind::closed);
  }
}

template <class T>
Result<T> wsBlocking(const boost::asio::any_io_executor& ex, boost::asio::awaitable<Result<T>> op) {
  std::promise<Result<T>> p;
  auto f = p.get_future();
  auto done = [&p](std::exception_ptr e, Result<T> r) {
    if (e) {
      p.set_value(fail("websocket: canceled", ErrorKind::closed));
    } else {
      p.set_value(std::move(r));
    }
  };
  boost::asio::co_spawn(ex, std::move(op), done);
  return f.get();
}

std::vector<std::string> wsSplitTokens(std::string_view s);

}  // namespace base
