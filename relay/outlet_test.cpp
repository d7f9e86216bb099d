#include "relay/outlet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace relay
