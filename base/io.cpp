#include "base/io.h"

namespace base {

namespace {
constexpr int kSharedIoThreads = 2;
}

IoThreads::IoThreads(int threads)
    : work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          ioc_.get_executor())) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

IoThreads::~IoThreads() { stop(); }

void IoThreads::stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

boost::asio::io_context& sharedIo() {
  static IoThreads* io = new IoThreads(kSharedIoThreads);  // never destroyed
  return io->context();
}

}  // namespace base
