#include "relay/outlet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/testing.h"

namespace relay {
namespace {

// Producers number items under the relay mutex while subscribers join: each subscriber gets
// every item from its joining on, in order, once, though the offers run outside the mutex and
// on whichever producer releases it.
TEST(Outlet, EachSubscriberGetsEveryItemFromItsJoiningInOrder) {
  constexpr int kProducers = 4, kItems = 2000, kSubscribers = 40;
  relayMutex mu;
  outlet<int> o;
  int next = 0;  // guarded by mu
  struct joined {
    std::shared_ptr<base::BoundedQueue<int>> q;
    int first;
  };
  std::vector<joined> subs;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kItems; ++i) {
        std::lock_guard lk(mu);
        o.offer(next++, &mu);
      }
    });
  }
  std::thread joiner([&] {
    while (!go) std::this_thread::yield();
    for (int k = 0; k < kSubscribers; ++k) {
      auto q = std::make_shared<base::BoundedQueue<int>>(kProducers * kItems);
      {
        std::lock_guard lk(mu);
        o.add(q);
        subs.push_back({q, next});
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  go = true;
  for (auto& t : producers) t.join();
  joiner.join();
  for (const auto& s : subs) {
    int want = s.first;
    while (auto v = s.q->tryPop()) {
      ASSERT_EQ(*v, want);
      ++want;
    }
    EXPECT_EQ(want, kProducers * kItems);
  }
}

// A full subscriber is closed and taken out; the others go on. Without a relay mutex the offer
// goes out at once.
TEST(Outlet, AFullSubscriberIsDropped) {
  outlet<int> o;
  auto small = std::make_shared<base::BoundedQueue<int>>(1), big = std::make_shared<base::BoundedQueue<int>>(8);
  o.add(small);
  o.add(big);
  o.offer(1, nullptr);
  o.offer(2, nullptr);
  EXPECT_TRUE(small->closed());
  EXPECT_EQ(o.size(), 1u);
  EXPECT_EQ(big->size(), 2u);
  o.remove(big.get());
  EXPECT_TRUE(o.empty());
}

namespace asio = boost::asio;

// Pops until `want` items have come or the queue is closed, keeping what came; stops after
// `stopAfter` items when set (its queue then fills).
asio::awaitable<void> consume(std::shared_ptr<base::BoundedQueue<int>> q, std::vector<int>* got, size_t want,
                              size_t stopAfter, std::atomic<int>* finished) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + base::testing::kHang;
  while (got->size() < want && got->size() < stopAfter) {
    auto v = co_await q->popUntil(t, deadline);
    if (!v || !*v) break;
    got->push_back(**v);
  }
  ++*finished;
}

// Subscribers whose consumers wait on I/O threads are fed through those threads' lanes, in
// slices: each still gets every item from its joining on, in order, once, as producers offer
// from several threads; one that stops reading is closed and taken out on its lane.
TEST(Outlet, SubscribersWaitingOnIoThreadsGetEveryItemInOrder) {
  constexpr int kProducers = 3, kItems = 300, kSubscribers = 3 * static_cast<int>(kLaneSlice) + 5;
  constexpr size_t kTotal = kProducers * kItems, kStopAfter = 2, kSmall = 4;
  relayMutex mu;
  outlet<int> o;
  std::atomic<int> finished{0};
  std::vector<std::shared_ptr<base::BoundedQueue<int>>> qs;
  std::vector<std::vector<int>> got(kSubscribers + 1);
  base::IoThreads io(3);  // after what its coroutines touch
  for (int k = 0; k <= kSubscribers; ++k) {
    bool stops = k == kSubscribers;
    qs.push_back(std::make_shared<base::BoundedQueue<int>>(stops ? kSmall : kTotal));
    o.add(qs.back());
    asio::co_spawn(io.context(static_cast<size_t>(k)), consume(qs.back(), &got[k], kTotal, stops ? kStopAfter : kTotal, &finished),
                   asio::detached);
  }
  // Every consumer waits: from now on its queue is fed on its thread.
  auto until = std::chrono::steady_clock::now() + base::testing::kHang;
  auto waiting = [&] {
    for (auto& q : qs)
      if (!q->consumer()) return false;
    return true;
  };
  while (!waiting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(waiting());
  int next = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        std::lock_guard lk(mu);
        o.offer(next++, &mu);
      }
    });
  }
  for (auto& t : producers) t.join();
  while (finished < kSubscribers + 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(finished.load(), kSubscribers + 1);
  // The stopped one's queue is full before the items end: the next offer finds it closed.
  while (!qs.back()->closed() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(qs.back()->closed());
  {
    std::lock_guard lk(mu);
    o.offer(next++, &mu);
  }
  while (o.size() != kSubscribers && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(o.size(), static_cast<size_t>(kSubscribers));
  io.stop();
  for (int k = 0; k < kSubscribers; ++k) {
    ASSERT_EQ(got[k].size(), kTotal) << k;
    for (size_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[k][i], static_cast<int>(i)) << k;
  }
  EXPECT_EQ(got[kSubscribers], (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace relay
