#include "base/bounded_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace base {

namespace asio = boost::asio;
using boost::system::error_code;
using ParkedHandler = asio::any_completion_handler<void(error_code)>;

namespace {
constexpr size_t kWakeTurn = 32;         // coroutines a batch resumes before yielding its thread
constexpr size_t kWakeBatchGroups = 16;  // executors a batch sorts into; past that, posts one by one
}  // namespace

struct WakeBatch::Impl {
  struct Wake {
    ParkedHandler h;
    error_code ec;
  };
  // One executor's share of a batch: resumes kWakeTurn coroutines, then posts itself again.
  struct Turn {
    asio::any_io_executor ex;
    std::vector<Wake> wakes;
    size_t at = 0;

    void operator()() {
      for (size_t end = std::min(wakes.size(), at + kWakeTurn); at < end; ++at) std::move(wakes[at].h)(wakes[at].ec);
      if (at == wakes.size()) return;
      asio::any_io_executor e = ex;
      asio::post(e, std::move(*this));
    }
  };

  Impl* outer = nullptr;
  std::vector<Turn> groups;

  // False when the batch sorts into too many executors already: the caller posts alone.
  bool add(asio::any_io_executor& ex, ParkedHandler& h, error_code ec) {
    Turn* g = nullptr;
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      if (it->ex == ex) {
        g = &*it;
        break;
      }
    }
    if (!g) {
      if (groups.size() >= kWakeBatchGroups) return false;
      g = &groups.emplace_back(Turn{std::move(ex), {}, 0});
    }
    g->wakes.push_back(Wake{std::move(h), ec});
    return true;
  }
};

namespace {
thread_local WakeBatch::Impl* tBatch = nullptr;
}  // namespace

WakeBatch::WakeBatch() : impl_(std::make_unique<Impl>()) {
  impl_->outer = tBatch;
  tBatch = impl_.get();
}

WakeBatch::~WakeBatch() {
  flush();
  tBatch = impl_->outer;
}

void WakeBatch::flush() {
  std::vector<Impl::Turn> groups;
  groups.swap(impl_->groups);
  for (auto& g : groups) {
    asio::any_io_executor e = g.ex;
    asio::post(e, std::move(g));
  }
}

void WakeBatch::resumeHere(const asio::any_io_executor& ex) {
  std::vector<Impl::Turn> groups;
  groups.swap(impl_->groups);
  for (auto& g : groups) {
    if (g.ex == ex) {
      for (auto& w : g.wakes) std::move(w.h)(w.ec);
      continue;
    }
    asio::any_io_executor e = g.ex;
    asio::post(e, std::move(g));
  }
}

namespace {
// A wake-up for the thread's batch, when one lives; false when the caller posts it itself.
bool batchWake(asio::any_io_executor& ex, ParkedHandler& h, error_code ec) { return tBatch && tBatch->add(ex, h, ec); }
}  // namespace

struct HeldExecutor::State {
  std::mutex m;
  std::optional<asio::any_io_executor> ex;
};

}  // namespace base

namespace base::detail {

namespace asio = boost::asio;
using boost::system::error_code;

using ParkedHandler = asio::any_completion_handler<void(error_code)>;

namespace {

// Takes a parked coroutine's handler and executor out (lk held, then released) and resumes it
// with ec on that executor, through the thread's batch when one lives. Neither stays behind:
// the holder may outlive the context.
void resumeParked(std::unique_lock<std::mutex>& lk, std::optional<ParkedHandler>& handler, asio::any_io_executor& ex,
                  error_code ec) {
  ParkedHandler h(std::move(*handler));
  handler.reset();
  asio::any_io_executor e(std::move(ex));
  ex = asio::any_io_executor();
  lk.unlock();
  if (batchWake(e, h, ec)) return;
  asio::post(e, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

// One parked coroutine. Its own mutex decides the race between a wake and a cancellation.
struct WaitList::Waiter {
  std::mutex m;
  bool done = false;
  // Boost 1.81's any_completion_handler move assignment recurses: only ever move-construct it.
  std::optional<ParkedHandler> handler;
  asio::any_io_executor ex;

  void complete(error_code ec) {
    std::unique_lock lk(m);
    if (done) return;
    done = true;
    // A finished waiter keeps nothing of its context: it may stay in a list that outlives it.
    resumeParked(lk, handler, ex, ec);
  }
  bool finished() {
    std::lock_guard lk(m);
    return done;
  }
  // The context of ex is going away: its coroutine will never resume. The handler and the
  // executor are given to the caller to destroy, while the context's services still exist.
  void abandon(std::vector<asio::any_completion_handler<void(error_code)>>& handlers,
               std::vector<asio::any_io_executor>& executors) {
    std::lock_guard lk(m);
    if (done) return;
    done = true;
    handlers.emplace_back(std::move(*handler));
    handler.reset();
    executors.emplace_back(std::move(ex));
  }
};

// Shared with the timer's pending wait and the cancellation slot, which may outlive the wait.
struct DeadlineWait::State {
  std::mutex m;
  uint64_t gen = 0;  // counts parks, so a late cancellation leaves a later park alone
  std::optional<ParkedHandler> handler;
  // The last park's executor, kept after it resumes (untracked: it holds no work) until the
  // context shuts down.
  asio::any_io_executor ex;

  // Resumes park `g` (any when 0) with ec, on its own executor.
  void complete(uint64_t g, error_code ec) {
    std::unique_lock lk(m);
    if (!handler || (g != 0 && g != gen)) return;
    asio::any_io_executor e = ex;
    resumeParked(lk, handler, e, ec);
  }
  // As Waiter::abandon.
  void abandon(std::vector<asio::any_completion_handler<void(error_code)>>& handlers,
               std::vector<asio::any_io_executor>& executors) {
    std::lock_guard lk(m);
    if (handler) handlers.emplace_back(std::move(*handler));
    handler.reset();
    if (ex) executors.emplace_back(std::move(ex));
    ex = asio::any_io_executor();
  }
};

namespace {

constexpr size_t kSweepMin = 64;  // entries before the first sweep of a waiter list

// Coroutines parked in any wait list of one execution context. When the context shuts down it
// destroys their handlers and executors, as it does with the handlers of its own pending
// operations; a wait list that outlives the context then holds only finished waiters.
class parkedWaiters final : public asio::execution_context::service {
 public:
  using key_type = parkedWaiters;
  static asio::execution_context::id id;

  explicit parkedWaiters(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Finished entries are swept only once a list has doubled since its last sweep, so a park
  // costs constant time on average however many coroutines wait.
  void add(const std::shared_ptr<WaitList::Waiter>& w) {
    std::lock_guard lk(mu_);
    waiters_.add(w, [](const std::weak_ptr<WaitList::Waiter>& x) {
      auto p = x.lock();
      return !p || p->finished();
    });
  }
  // A deadline wait is registered once, at its first park on this context.
  void add(const std::shared_ptr<DeadlineWait::State>& s) {
    std::lock_guard lk(mu_);
    deadlines_.add(s);
  }
  void add(const std::shared_ptr<HeldExecutor::State>& s) {
    std::lock_guard lk(mu_);
    held_.add(s);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaitList::Waiter>> all;
    std::vector<std::weak_ptr<DeadlineWait::State>> deadlines;
    std::vector<std::weak_ptr<HeldExecutor::State>> held;
    {
      std::lock_guard lk(mu_);
      all = waiters_.take();
      deadlines = deadlines_.take();
      held = held_.take();
    }
    std::vector<asio::any_completion_handler<void(error_code)>> handlers;
    std::vector<asio::any_io_executor> executors;
    for (auto& x : all)
      if (auto w = x.lock()) w->abandon(handlers, executors);
    for (auto& x : deadlines)
      if (auto d = x.lock()) d->abandon(handlers, executors);
    for (auto& x : held) {
      if (auto h = x.lock()) {
        std::lock_guard lk(h->m);
        if (h->ex) executors.emplace_back(std::move(*h->ex));
        h->ex.reset();
      }
    }
    // Destroyed here, outside every lock: a coroutine frame may touch its queue as it goes.
    handlers.clear();
    executors.clear();
  }

  std::mutex mu_;
  // Weak entries, the expired (or otherwise gone) swept as the list doubles.
  template <class T>
  struct sweptList {
    std::vector<std::weak_ptr<T>> all;
    size_t sweepAt = kSweepMin;
    template <class Gone = bool (*)(const std::weak_ptr<T>&)>
    void add(const std::shared_ptr<T>& p, Gone gone = [](const std::weak_ptr<T>& x) { return x.expired(); }) {
      if (all.size() >= sweepAt) {
        std::erase_if(all, gone);
        sweepAt = std::max(kSweepMin, 2 * all.size());
      }
      all.push_back(p);
    }
    std::vector<std::weak_ptr<T>> take() {
      sweepAt = kSweepMin;
      return std::exchange(all, {});
    }
  };
  sweptList<WaitList::Waiter> waiters_;
  sweptList<DeadlineWait::State> deadlines_;
  sweptList<HeldExecutor::State> held_;
};

asio::execution_context::id parkedWaiters::id;

}  // namespace

struct WaitCancel {
  std::shared_ptr<WaitList::Waiter> w;
  void operator()(asio::cancellation_type_t) { w->complete(asio::error::operation_aborted); }
};

// Trivially destructible, so it is safe inside a co_await expression.
struct WaitListParkInit {
  std::mutex* mu;
  const WaitList::Ready* ready;
  std::vector<std::shared_ptr<WaitList::Waiter>>* waiters;
  size_t* sweepAt;
  asio::any_io_executor* ex;

  template <class Handler>
  void operator()(Handler&& h) const {
    auto slot = asio::get_associated_cancellation_slot(h);
    auto w = std::make_shared<WaitList::Waiter>();
    w->ex = *ex;
    asio::use_service<parkedWaiters>(asio::query(*ex, asio::execution::context)).add(w);
    std::unique_lock lk(*mu);
    if (ready->ready()) {
      lk.unlock();
      w->handler.emplace(std::forward<Handler>(h));
      w->complete({});
      return;
    }
    if (waiters->size() >= *sweepAt) {
      std::erase_if(*waiters, [](const auto& x) { return x->finished(); });
      *sweepAt = std::max(kSweepMin, 2 * waiters->size());
    }
    w->handler.emplace(std::forward<Handler>(h));
    waiters->push_back(w);
    if (slot.is_connected()) slot.template emplace<WaitCancel>(WaitCancel{w});
  }
};

namespace {

// Parks through init: true once woken, false when cancelled, even when the cancellation comes
// after the wake (the item is then left to the next pop). Never throws.
template <class Init>
asio::awaitable<bool> parkOn(Init init) {
  bool woke = false;
  try {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(init, token);
    woke = !ec;
    if (woke) {
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) woke = false;
    }
  } catch (...) {
    woke = false;
  }
  co_return woke;
}

}  // namespace

WaitList::WaitList() : sweepAt_(kSweepMin) {}
WaitList::~WaitList() = default;

asio::awaitable<bool> WaitList::park(std::mutex& mu, const Ready& r) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_return co_await parkOn(WaitListParkInit{&mu, &r, &waiters_, &sweepAt_, &ex});
}

void WaitList::wakeAll() {
  for (auto& w : waiters_) w->complete({});
  waiters_.clear();
  sweepAt_ = kSweepMin;
}

namespace {

struct DeadlineCancel {
  std::shared_ptr<DeadlineWait::State> s;
  uint64_t gen;
  void operator()(asio::cancellation_type_t) { s->complete(gen, asio::error::operation_aborted); }
};

struct DeadlineFired {
  std::shared_ptr<DeadlineWait::State> s;
  void operator()(error_code ec) {
    if (!ec) s->complete(0, {});  // a wake; the waiter looks at the clock itself
  }
};

// Trivially destructible, so it is safe inside a co_await expression.
struct DeadlineParkInit {
  std::mutex* mu;
  const WaitList::Ready* ready;
  DeadlineWait::State* s;
  std::shared_ptr<DeadlineWait::State>* shared;
  const asio::any_io_executor* ex;

  template <class Handler>
  void operator()(Handler&& h) const {
    auto slot = asio::get_associated_cancellation_slot(h);
    std::unique_lock lk(*mu);
    std::unique_lock sl(s->m);
    uint64_t g = ++s->gen;
    s->handler.emplace(std::forward<Handler>(h));
    if (s->ex != *ex) s->ex = asio::prefer(*ex, asio::execution::outstanding_work.untracked);
    sl.unlock();
    if (ready->ready()) {
      lk.unlock();
      s->complete(g, {});
      return;
    }
    if (slot.is_connected()) slot.template emplace<DeadlineCancel>(DeadlineCancel{*shared, g});
  }
};

}  // namespace

DeadlineWait::DeadlineWait() : s_(std::make_shared<State>()) {}
DeadlineWait::~DeadlineWait() = default;

asio::awaitable<std::tuple<error_code>> DeadlineWait::park(std::mutex& mu, const WaitList::Ready& r,
                                                          asio::steady_timer& t, SteadyTime deadline,
                                                          const asio::any_io_executor& ex) {
  if (armed_ != &t || t.expiry() != deadline) {
    t.expires_at(deadline);
    t.async_wait(DeadlineFired{s_});
    armed_ = &t;
  }
  auto& ctx = asio::query(ex, asio::execution::context);
  if (registered_ != &ctx) {
    asio::use_service<parkedWaiters>(ctx).add(s_);
    registered_ = &ctx;
  }
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code)>(DeadlineParkInit{&mu, &r, s_.get(), &s_, &ex}, token);
}

void DeadlineWait::wake() { s_->complete(0, {}); }

std::optional<asio::any_io_executor> DeadlineWait::home() const {
  std::lock_guard lk(s_->m);
  if (!s_->ex) return std::nullopt;
  return s_->ex;
}

}  // namespace base::detail

namespace base {

HeldExecutor::HeldExecutor(const asio::any_io_executor& ex) : s_(std::make_shared<State>()) {
  s_->ex.emplace(asio::prefer(ex, asio::execution::outstanding_work.untracked));
  asio::use_service<detail::parkedWaiters>(asio::query(ex, asio::execution::context)).add(s_);
}

HeldExecutor::~HeldExecutor() = default;

std::optional<asio::any_io_executor> HeldExecutor::get() const {
  std::lock_guard lk(s_->m);
  return s_->ex;
}

bool HeldExecutor::holds(const asio::any_io_executor& ex) const {
  std::lock_guard lk(s_->m);
  return s_->ex && *s_->ex == ex;
}

}  // namespace base

namespace base::detail {

Error queueClosedError() { return Error("queue closed", ErrorKind::closed); }
Error waitCancelledError() { return Error("wait canceled"); }

}  // namespace base::detail
