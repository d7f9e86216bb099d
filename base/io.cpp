#include "base/io.h"

#include <boost/asio/steady_timer.hpp>

namespace base {

namespace {
constexpr int kSharedIoThreads = 2;
}

// An io_context whose services can be shut down before any of its siblings is destroyed: a
// coroutine frame destroyed by one context's shutdown may still hold a socket or a timer of
// another.
class IoThreads::Context final : public boost::asio::io_context {
 public:
  Context() : boost::asio::io_context(1) {}
  void shutdownServices() { shutdown(); }
};

IoThreads::IoThreads(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    ctx_.push_back(std::make_unique<Context>());
    // The reactor (and its descriptors) now, not at the first socket a context is given.
    boost::asio::steady_timer start(*ctx_.back());
    work_.emplace_back(ctx_.back()->get_executor());
  }
  for (int i = 0; i < threads; ++i) threads_.emplace_back([c = ctx_[i].get()] { c->run(); });
}

boost::asio::io_context& IoThreads::context() { return *ctx_[0]; }
boost::asio::io_context& IoThreads::context(size_t i) { return *ctx_[i % ctx_.size()]; }

IoThreads::~IoThreads() {
  stop();
  // Every context's pending handlers and coroutine frames go first, while the services of all
  // of them still exist; then the contexts themselves.
  for (auto& c : ctx_) c->shutdownServices();
  ctx_.clear();
}

void IoThreads::stop() {
  work_.clear();
  for (auto& c : ctx_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

boost::asio::io_context& sharedIo() {
  // One context run by its threads, never destroyed.
  struct Shared {
    boost::asio::io_context ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ctx.get_executor()};
    Shared() {
      for (int i = 0; i < kSharedIoThreads; ++i) std::thread([this] { ctx.run(); }).detach();
    }
  };
  static Shared* io = new Shared;
  return io->ctx;
}

}  // namespace base
