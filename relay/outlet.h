#pragma once
// The subscribers of one client stream and the fan-out to them, kept off the relay-wide lock:
// an item is numbered and queued with mu held (so it meets backlogs and subscriptions, which
// are taken under mu too, without gap or overlap), and offered to the subscribers once mu is
// released, by one thread at a time, in order. A subscriber gets the items numbered from its
// subscription on.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"

namespace relay {

class outletBase {
 public:
  // Offers what is queued to the subscribers; returns at once when another thread is at it
  // (that one offers this thread's items too). Call without mu.
  virtual void drain() = 0;

 protected:
  ~outletBase() = default;

 private:
  friend class relayMutex;
  bool deferred_ = false;  // listed in the relay mutex; guarded by it
};

// The relay-wide mutex. The outlets that queued items while it was held are drained by the
// thread that releases it, right after the release.
class relayMutex {
 public:
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() {
    if (deferred_.empty()) {
      m_.unlock();
      return;
    }
    std::vector<outletBase*> todo;
    todo.swap(deferred_);
    for (outletBase* o : todo) o->deferred_ = false;
    m_.unlock();
    for (outletBase* o : todo) o->drain();
  }
  // With the mutex held: drains o once it is released.
  void defer(outletBase& o) {
    if (o.deferred_) return;
    o.deferred_ = true;
    deferred_.push_back(&o);
  }

 private:
  std::mutex m_;
  std::vector<outletBase*> deferred_;
};

template <class T>
class outlet final : public outletBase {
 public:
  using queue = base::BoundedQueue<T>;

  outlet() = default;
  outlet(const outlet&) = delete;
  outlet& operator=(const outlet&) = delete;

  // With mu held (the relay's, when the hub is one of its): q gets every item queued from now on.
  void add(std::shared_ptr<queue> q) {
    std::lock_guard lk(m_);
    subs_.push_back(sub{std::move(q), count_});
    changed_ = true;
  }
  // Takes q out if it is still there; any time.
  void remove(const queue* q) {
    std::lock_guard lk(m_);
    if (std::erase_if(subs_, [q](const sub& s) { return s.q.get() == q; })) changed_ = true;
  }
  size_t size() const {
    std::lock_guard lk(m_);
    return subs_.size();
  }
  bool empty() const { return size() == 0; }

  // With mu held: numbers item and queues it for the subscribers. Offered when the relay mutex
  // `later` is released, or at once without one.
  void offer(T item, relayMutex* later) {
    {
      std::lock_guard lk(m_);
      if (subs_.empty() && !draining_) {
        ++count_;
        return;
      }
      pending_.emplace_back(count_++, std::move(item));
    }
    if (later) {
      later->defer(*this);
    } else {
      drain();
    }
  }

  // Offers the queued items to every subscriber without waiting; a full subscriber is closed
  // and taken out. The wake-ups of one turn go out together.
  void drain() override {
    std::unique_lock lk(m_);
    if (draining_) return;
    draining_ = true;
    base::WakeBatch batch;
    while (!pending_.empty()) {
      std::deque<std::pair<uint64_t, T>> items;
      items.swap(pending_);
      if (changed_ || !snap_) {
        snap_ = std::make_shared<const std::vector<sub>>(subs_);
        changed_ = false;
      }
      std::shared_ptr<const std::vector<sub>> snap = snap_;
      lk.unlock();
      std::vector<const queue*> full;
      for (const auto& [n, item] : items) {
        for (const sub& s : *snap) {
          if (n < s.from || s.q->tryPush(item)) continue;
          if (!s.q->closed()) s.q->close();
          full.push_back(s.q.get());
        }
      }
      batch.flush();
      lk.lock();
      if (!full.empty()) {
        std::sort(full.begin(), full.end());
        std::erase_if(subs_, [&full](const sub& s) { return std::binary_search(full.begin(), full.end(), s.q.get()); });
        changed_ = true;
      }
    }
    draining_ = false;
  }

 private:
  struct sub {
    std::shared_ptr<queue> q;
    uint64_t from;  // the number of the first item it gets
  };

  mutable std::mutex m_;
  std::vector<sub> subs_;
  bool changed_ = false;                          // subs_ changed since snap_ was taken
  std::shared_ptr<const std::vector<sub>> snap_;  // the subscribers a drain offers to
  std::deque<std::pair<uint64_t, T>> pending_;
  uint64_t count_ = 0;  // items queued so far
  bool draining_ = false;
};

}  // namespace relay
