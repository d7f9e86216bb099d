#pragma once
// The io_context of a process and the threads that run it.
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace base {

// One io_context run by a few threads. Stop with stop(), which also joins; the destructor
// stops too. State that its coroutines touch must outlive it.
class IoThreads {
 public:
  explicit IoThreads(int threads);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  // Stops the context and joins its threads; safe to call twice, not from one of them.
  void stop();

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The process-wide context behind the blocking client calls, run by its own threads and
// started on first use. It is never destroyed (so no coroutine frame outlives its state).
// Blocking calls must not be made from its threads.
boost::asio::io_context& sharedIo();

}  // namespace base
