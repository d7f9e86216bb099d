#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>
#include <thread>
#include <utility>

#include "base/io.h"
#include "base/testing.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs a coroutine on a strand of `io` and waits (bounded) for its result.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> aw) {
  auto fut = asio::co_spawn(asio::make_strand(io), std::move(aw), asio::use_future);
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  return fut.get();
}

// Pushes round 0, 1, … to every queue, 5 ms apart (each round's wake-ups in one batch when
// batched), then waits (bounded) until every subscriber has counted itself done.
void pushRoundsAndWait(std::vector<std::unique_ptr<BoundedQueue<int>>>& queues, int rounds, std::atomic<int>& done,
                       bool batched = false) {
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(5ms);
    std::optional<WakeBatch> batch;
    if (batched) batch.emplace();
    for (auto& q : queues) EXPECT_TRUE(q->tryPush(round));
  }
  auto want = static_cast<int>(queues.size());
  for (auto end = std::chrono::steady_clock::now() + testing::kHang; done < want && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
}

TEST(BoundedQueue, TryPushReportsFullAndClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_TRUE(q.tryPush(3));
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.size(), 2u);
}

TEST(BoundedQueue, PopWakesOnPushFromAnotherThread) {
  IoThreads io(2);
  BoundedQueue<std::string> q(4);
  auto pop = [&]() -> asio::awaitable<Result<std::string>> { co_return co_await q.pop(); };
  auto fut = asio::co_spawn(asio::make_strand(io.context()), pop(), asio::use_future);
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);  // nothing queued yet
  std::thread([&] { q.tryPush("hello"); }).join();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hello");
}

// A server's queues may go after the I/O context whose coroutines wait on them; the waits are
// dropped with the context, and the queue still works (the address sanitizer sees the rest).
TEST(BoundedQueue, OutlivesTheContextOfAWaitingPop) {
  auto q = std::make_unique<BoundedQueue<int>>(4);
  bool ended = false;
  {
    asio::io_context io;
    auto pop = [&]() -> asio::awaitable<void> {
      (void)co_await q->pop();
      ended = true;
    };
    // One pop stays parked, one gives up on a timer (its waiter stays listed, finished).
    auto timed = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      (void)co_await (q->pop() || t.async_wait(asio::use_awaitable));
    };
    asio::co_spawn(asio::make_strand(io), pop(), asio::detached);
    asio::co_spawn(asio::make_strand(io), timed(), asio::detached);
    io.run_for(20ms);
  }
  EXPECT_FALSE(ended);
  EXPECT_TRUE(q->tryPush(1));
  EXPECT_EQ(q->tryPop(), 1);
  q.reset();
}

// The consumer a queue keeps (a strand, say) is let go of with its context: the queue that
// outlives the context names none and touches nothing of it.
TEST(BoundedQueue, ForgetsItsConsumerWithTheConsumersContext) {
  auto q = std::make_unique<BoundedQueue<int>>(4);
  {
    asio::io_context io;
    auto wait = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      (void)co_await q->popUntil(t, std::chrono::steady_clock::now() + testing::kHang);
    };
    EXPECT_FALSE(q->consumer());
    asio::co_spawn(asio::make_strand(io), wait(), asio::detached);
    auto until = std::chrono::steady_clock::now() + testing::kHang;
    while (!q->consumer() && std::chrono::steady_clock::now() < until) io.run_for(1ms);
    EXPECT_TRUE(q->consumer());
  }
  EXPECT_FALSE(q->consumer());
  EXPECT_TRUE(q->tryPush(1));
  q.reset();
}

TEST(BoundedQueue, AcceptsPushesAfterAPopWasCancelledByATimeout) {
  IoThreads io(2);
  BoundedQueue<int> q(1);
  auto waitBriefly = [&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (q.pop() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 0 ? 1 : 0;
  };
  EXPECT_EQ(runOn(io.context(), waitBriefly()), 0);  // the timer won
  EXPECT_TRUE(q.tryPush(7));
  EXPECT_FALSE(q.tryPush(8));  // capacity 1: the cancelled pop holds no slot
  auto popOne = [&]() -> asio::awaitable<int> {
    auto r = co_await q.pop();
    co_return r ? *r : -1;
  };
  EXPECT_EQ(runOn(io.context(), popOne()), 7);
}

TEST(BoundedQueue, CloseWakesWaitersAfterTheQueuedItems) {
  IoThreads io(2);
  BoundedQueue<int> q(4);
  auto drain = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await q.pop();
      if (!r) {
        EXPECT_TRUE(r.error().is(ErrorKind::closed));
        break;
      }
      got.push_back(*r);
    }
    co_return got;
  };
  auto fut = asio::co_spawn(asio::make_strand(io.context()), drain(), asio::use_future);
  q.tryPush(1);
  q.tryPush(2);
  q.close();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<int>{1, 2}));
}

// Pops racing a zero-length timer while another thread pushes: every item arrives once.
TEST(BoundedQueue, CancelledPopsNeverLoseItems) {
  IoThreads io(3);
  constexpr int kItems = 2000;
  BoundedQueue<int> q(kItems);
  auto consume = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    auto ex = co_await asio::this_coro::executor;
    while (static_cast<int>(got.size()) < kItems) {
      asio::steady_timer t(ex, std::chrono::microseconds(got.size() % 3 == 0 ? 0 : 50));
      auto r = co_await (q.pop() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 0 && std::get<0>(r)) got.push_back(*std::get<0>(r));
    }
    co_return got;
  };
  auto fut = asio::co_spawn(asio::make_strand(io.context()), consume(), asio::use_future);
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      while (!q.tryPush(i)) std::this_thread::yield();
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  producer.join();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto got = fut.get();
  ASSERT_EQ(static_cast<int>(got.size()), kItems);
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

// Many subscribers, each parked on its own queue and many of them giving up on a timer again
// and again: every push still reaches its subscriber, and nothing is lost.
TEST(BoundedQueue, ManyWaitersWithCancellations) {
  constexpr int kSubscribers = 3000;
  constexpr int kRounds = 5;
  std::vector<std::unique_ptr<BoundedQueue<int>>> queues;  // outlive the coroutines' context
  for (int i = 0; i < kSubscribers; ++i) queues.push_back(std::make_unique<BoundedQueue<int>>(kRounds));
  std::atomic<int> done{0};
  IoThreads io(4);
  auto subscriber = [&](int k) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int got = 0;
    while (got < kRounds) {
      // Half of the subscribers wait with a short timer that mostly fires first.
      asio::steady_timer t(ex, k % 2 ? std::chrono::microseconds(200) : std::chrono::seconds(20));
      auto r = co_await (queues[k]->pop() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 0 && std::get<0>(r)) {
        EXPECT_EQ(*std::get<0>(r), got) << k;
        ++got;
      }
    }
    ++done;
  };
  // Spread over the threads' contexts: each push wakes waiters on every thread.
  for (int k = 0; k < kSubscribers; ++k) asio::co_spawn(io.context(k), subscriber(k), asio::detached);
  pushRoundsAndWait(queues, kRounds, done);
  EXPECT_EQ(done.load(), kSubscribers);
  for (auto& q : queues) EXPECT_EQ(q->size(), 0u);
}

// popUntil: the item when one comes, nothing once the deadline passes, the timer left armed
// for the next wait with the same deadline.
TEST(BoundedQueue, PopUntilGivesTheItemOrNothingAtTheDeadline) {
  IoThreads io(2);
  BoundedQueue<int> q(4);
  auto run = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;  // items, and -1 for each deadline reached
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + 2s;  // far past the pushes, however slow
    while (seen.size() < 3) {
      auto r = co_await q.popUntil(t, deadline);
      if (!r) break;
      seen.push_back(*r ? **r : -1);
    }
    co_return seen;
  };
  auto fut = asio::co_spawn(asio::make_strand(io.context()), run(), asio::use_future);
  std::thread([&] {
    q.tryPush(1);
    std::this_thread::sleep_for(20ms);
    q.tryPush(2);  // wakes the parked wait before its deadline
  }).join();
  ASSERT_EQ(fut.wait_for(testing::kHang), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<int>{1, 2, -1}));
}

// A deadline that fired while nobody waited is seen by the next wait at once; a closed queue
// gives its items and then the closed error; a cancelled wait ends with an error and keeps
// the item for the next pop.
TEST(BoundedQueue, PopUntilAfterAFiredDeadlineCloseAndCancellation) {
  IoThreads io(2);
  BoundedQueue<int> q(4);
  auto late = [&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + 5ms;
    q.tryPush(9);
    auto first = co_await q.popUntil(t, deadline);  // armed here, then answered by the item
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);  // the deadline fires meanwhile
    auto second = co_await q.popUntil(t, deadline);
    co_return (first && *first && **first == 9 && second && !*second) ? 1 : 0;
  };
  EXPECT_EQ(runOn(io.context(), late()), 1);

  auto cancelled = [&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    asio::steady_timer other(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (q.popUntil(t, std::chrono::steady_clock::now() + 10s) ||
                       other.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(runOn(io.context(), cancelled()), 1);
  q.tryPush(3);
  EXPECT_EQ(q.tryPop(), 3);

  q.tryPush(4);
  q.close();
  auto drain = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      auto r = co_await q.popUntil(t, std::chrono::steady_clock::now() + 10s);
      if (!r) {
        EXPECT_TRUE(r.error().is(ErrorKind::closed));
        break;
      }
      if (*r) got.push_back(**r);
    }
    co_return got;
  };
  EXPECT_EQ(runOn(io.context(), drain()), (std::vector<int>{4}));
}

// Thousands of subscribers each waiting with a keepalive deadline, woken by pushes from
// another thread and by their deadlines: every item arrives once and in order.
// Once with one post per wake-up, once with each round's wake-ups batched.
TEST(BoundedQueue, PopUntilManySubscribers) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "one post each");
    constexpr int kSubscribers = 2000;
    constexpr int kRounds = 5;
    std::vector<std::unique_ptr<BoundedQueue<int>>> queues;
    for (int i = 0; i < kSubscribers; ++i) queues.push_back(std::make_unique<BoundedQueue<int>>(kRounds));
    std::atomic<int> done{0}, ticks{0}, ticking{0};
    IoThreads io(4);
    auto subscriber = [&](int k) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      auto every = k % 2 ? std::chrono::microseconds(300) : std::chrono::microseconds(20000000);
      auto next = std::chrono::steady_clock::now() + every;
      int got = 0;
      bool ticked = false;
      while (got < kRounds) {
        auto r = co_await queues[k]->popUntil(t, next);
        if (!r) co_return;
        if (!*r) {
          ++ticks;
          if (!std::exchange(ticked, true)) ++ticking;
          next += every;
          continue;
        }
        EXPECT_EQ(**r, got) << k;
        ++got;
      }
      ++done;
    };
    // Spread over the threads' contexts: each push wakes waiters on every thread.
    for (int k = 0; k < kSubscribers; ++k) asio::co_spawn(io.context(k), subscriber(k), asio::detached);
    // The pushes begin once every quick subscriber waits on its deadlines (a loaded machine may
    // start them late, when every item is there already).
    for (auto end = std::chrono::steady_clock::now() + testing::kHang;
         ticking.load() < kSubscribers / 2 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    pushRoundsAndWait(queues, kRounds, done, batched);
    EXPECT_EQ(done.load(), kSubscribers);
    EXPECT_GE(ticking.load(), kSubscribers / 2);
    for (auto& q : queues) EXPECT_EQ(q->size(), 0u);
  }
}

// A subscriber parked in popUntil when its context goes: the wait is dropped with the
// context (nothing leaks; the sanitizers see the rest) and the queue still works.
TEST(BoundedQueue, PopUntilOutlivesItsContext) {
  auto q = std::make_unique<BoundedQueue<int>>(4);
  {
    asio::io_context io;
    auto wait = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      (void)co_await q->popUntil(t, std::chrono::steady_clock::now() + 10s);
    };
    asio::co_spawn(asio::make_strand(io), wait(), asio::detached);
    io.run_for(20ms);
  }
  EXPECT_TRUE(q->tryPush(1));
  EXPECT_EQ(q->tryPop(), 1);
}

}  // namespace
}  // namespace base
