#pragma once
// A bounded queue for coroutines. tryPush never waits and reports a full or closed queue;
// pop waits until an item arrives, the queue is closed, or the waiting coroutine is
// cancelled (so `co_await (q.pop() || timer.async_wait(use_awaitable))` works). Pushes may
// come from any thread. An item is never lost to a cancelled pop: a pop that is cancelled
// after being woken leaves the item for the next one. Await pop from a strand (every
// connection's coroutine runs on one), as the `||` operator needs anyway.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

namespace detail {

// Coroutines parked until something changes; guarded by the owner's mutex.
class WaitList {
 public:
  struct Ready {
    virtual bool ready() const = 0;  // called with the owner's mutex held
   protected:
    ~Ready() = default;
  };
  struct Waiter;

  WaitList();
  ~WaitList();

  // Parks the calling coroutine until wakeAll (true) or its cancellation (false). Does not
  // park when `r.ready()` holds under `mu`. Never throws.
  boost::asio::awaitable<bool> park(std::mutex& mu, const Ready& r);
  // Wakes every parked coroutine; call with the owner's mutex held.
  void wakeAll();

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
  size_t sweepAt_;  // the size at which finished waiters are swept next
};

Error queueClosedError();
Error waitCancelledError();

}  // namespace detail

template <class T>
class BoundedQueue : private detail::WaitList::Ready {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full or closed; never waits.
  bool tryPush(T item) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    waiters_.wakeAll();
    return true;
  }

  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The next item; after close, the items still queued and then ErrorKind::closed.
  // A cancelled wait gives an error too (its result is normally dropped by `||`).
  boost::asio::awaitable<Result<T>> pop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          Result<T> v(std::move(items_.front()));
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::unexpected(detail::queueClosedError());
      }
      const detail::WaitList::Ready& r = *this;
      bool woke = co_await waiters_.park(mu_, r);
      if (!woke) co_return std::unexpected(detail::waitCancelledError());
    }
  }

  // Closes the queue: pushes fail, waiting pops end once the queue is drained.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    waiters_.wakeAll();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  bool ready() const override { return !items_.empty() || closed_; }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::WaitList waiters_;
};

}  // namespace base
