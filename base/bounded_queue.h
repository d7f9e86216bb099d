#pragma once
// A bounded queue for coroutines. tryPush never waits and reports a full or closed queue;
// pop waits until an item arrives, the queue is closed, or the waiting coroutine is
// cancelled (so `co_await (q.pop() || timer.async_wait(use_awaitable))` works). Pushes may
// come from any thread. An item is never lost to a cancelled pop: a pop that is cancelled
// after being woken leaves the item for the next one. Await pop from a strand or a context
// run by one thread (every served connection's coroutine runs on one), as the `||` operator
// needs anyway.
// popUntil waits for an item or a deadline without the `||` operator: the caller's timer
// stays armed across waits for the same deadline, so a wait costs one wake-up and no timer
// operation; it is for one consumer at a time, who may use the timer for other waits between
// (the next popUntil arms it again).
// A WakeBatch gathers the wake-ups its thread makes while it lives: a fan-out to thousands of
// queues then costs one post per executor instead of one per waiter.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base {

namespace detail {

// A first-in first-out store that holds no memory while empty (an idle subscriber's queue
// costs nothing) and grows by doubling.
template <class T>
class Ring {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  T& front() { return *slots_[head_]; }
  void push_back(T v) {
    if (n_ == slots_.size()) grow();
    slots_[(head_ + n_) % slots_.size()].emplace(std::move(v));
    ++n_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--n_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeepSlots) std::vector<std::optional<T>>().swap(slots_);  // a burst's room goes back
    }
  }

 private:
  static constexpr size_t kKeepSlots = 8;
  void grow() {
    std::vector<std::optional<T>> more(std::max<size_t>(2, 2 * slots_.size()));
    for (size_t i = 0; i < n_; ++i) more[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(more);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0, n_ = 0;
};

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

// The one coroutine waiting in popUntil, woken by the owner, its deadline or its
// cancellation.
class DeadlineWait {
 public:
  DeadlineWait();
  ~DeadlineWait();
  // Arms `t` for `deadline` unless it already is, then parks until wake, the timer or
  // cancellation (an error); ex is the awaiting coroutine's executor and must live until the
  // wait ends. Does not park when `r.ready()` holds under `mu`. The wait is the one coroutine
  // frame a parked consumer adds.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> park(std::mutex& mu, const WaitList::Ready& r,
                                                                     boost::asio::steady_timer& t, SteadyTime deadline,
                                                                     const boost::asio::any_io_executor& ex);
  // Wakes the parked coroutine, if any; call with the owner's mutex held.
  void wake();
  // The executor of the last park (none before, and none once its context has shut down).
  std::optional<boost::asio::any_io_executor> home() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  boost::asio::steady_timer* armed_ = nullptr;
  const void* registered_ = nullptr;  // the context whose shutdown abandons a parked wait
};

Error queueClosedError();
Error waitCancelledError();

}  // namespace detail

// While one lives, the coroutines that pushes and closes on this thread wake are not posted one
// by one: at its end (or flush) each executor gets one post that resumes its coroutines a few
// at a time, going to the back of the executor's queue between turns so that the other work
// of that thread is not held up behind them. Nests; lives on one thread.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  // Posts the wake-ups gathered so far.
  void flush();
  // Resumes the coroutines gathered so far for ex here and now, on the calling thread, which
  // must be running ex (in one of its handlers); posts the others.
  void resumeHere(const boost::asio::any_io_executor& ex);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An executor kept past the wait it came from, by state that may outlive its context: let go
// of when the context shuts down (as the context's own pending handlers are), so that
// nothing of the context is touched afterwards. Any thread.
class HeldExecutor {
 public:
  explicit HeldExecutor(const boost::asio::any_io_executor& ex);
  ~HeldExecutor();
  HeldExecutor(const HeldExecutor&) = delete;
  HeldExecutor& operator=(const HeldExecutor&) = delete;
  // The executor; none once its context has shut down.
  std::optional<boost::asio::any_io_executor> get() const;
  bool holds(const boost::asio::any_io_executor& ex) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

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
    deadline_.wake();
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

  // The next item, or nothing once `deadline` has passed with none; `timer` is the caller's
  // and is left armed. After close, the items still queued and then ErrorKind::closed; a
  // cancelled wait gives an error too.
  boost::asio::awaitable<Result<std::optional<T>>> popUntil(boost::asio::steady_timer& timer, SteadyTime deadline) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          Result<std::optional<T>> v(std::move(items_.front()));
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::unexpected(detail::queueClosedError());
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<T>();
      const detail::WaitList::Ready& r = *this;
      // A cancelled coroutine's next wait would throw: it does not wait. Woken, and not
      // cancelled meanwhile: a pop cancelled after its wake leaves the item.
      boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::unexpected(detail::waitCancelledError());
      boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
      auto [ec] = co_await deadline_.park(mu_, r, timer, deadline, ex);
      cs = co_await boost::asio::this_coro::cancellation_state;
      if (ec || cs.cancelled() != boost::asio::cancellation_type::none)
        co_return std::unexpected(detail::waitCancelledError());
    }
  }

  // Closes the queue: pushes fail, waiting pops end once the queue is drained.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    waiters_.wakeAll();
    deadline_.wake();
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
  // The executor of the coroutine that last waited for an item in popUntil (none before, and
  // none once its context has shut down): pushes are cheapest made on its thread, where the
  // queue is in the cache.
  std::optional<boost::asio::any_io_executor> consumer() const { return deadline_.home(); }

 private:
  bool ready() const override { return !items_.empty() || closed_; }

  const size_t capacity_;
  mutable std::mutex mu_;
  detail::Ring<T> items_;
  bool closed_ = false;
  detail::WaitList waiters_;
  detail::DeadlineWait deadline_;
};

}  // namespace base
