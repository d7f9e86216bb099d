#include "relay/blocking.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace relay {
namespace {

namespace asio = boost::asio;

asio::thread_pool& pool() {
  static asio::thread_pool* p = new asio::thread_pool(kBlockingThreads);  // lives as long as the process
  return *p;
}

}  // namespace

asio::awaitable<void> runBlocking(std::function<void()> fn) {
  auto ex = co_await asio::this_coro::executor;
  auto init = [ex](auto handler, std::function<void()>* work) {
    asio::post(pool(), [handler = std::move(handler), work = std::move(*work), ex]() mutable {
      work();
      auto target = asio::get_associated_executor(handler, ex);
      asio::post(target, std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable, &fn);
}

}  // namespace relay
