#pragma once
// The io_contexts of a process and the threads that run them.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace base {

// A few threads, each running an io_context of its own: what runs on one context never needs
// a lock or a strand against itself, and work moves between them only by posting to the
// other's executor. Stop with stop(), which also joins; the destructor stops too. State that
// their coroutines touch must outlive them.
class IoThreads {
 public:
  explicit IoThreads(int threads);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The first context: for work of the process's own (timers, accepting).
  boost::asio::io_context& context();
  boost::asio::io_context& context(size_t i);  // i wraps around
  size_t size() const { return ctx_.size(); }
  // Stops the contexts and joins their threads; safe to call twice, not from one of them.
  void stop();

  class Context;

 private:
  std::vector<std::unique_ptr<Context>> ctx_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The process-wide context behind the blocking client calls, run by its own threads and
// started on first use. It is never destroyed (so no coroutine frame outlives its state).
// Blocking calls must not be made from its threads.
boost::asio::io_context& sharedIo();

}  // namespace base
