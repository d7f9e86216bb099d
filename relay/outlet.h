#pragma once
// The subscribers of one client stream and the fan-out to them, kept off the relay-wide lock:
// an item is numbered and queued with mu held (so it meets backlogs and subscriptions, which
// are taken under mu too, without gap or overlap), and offered to the subscribers once mu is
// released, by one thread at a time, in order. A subscriber gets the items numbered from its
// subscription on.
// A subscriber whose consumer has waited on its queue is fed on that consumer's executor:
// the thread that releases mu posts the items once to each executor's lane, and each lane
// pushes to its own subscribers a slice at a time, so that neither that thread nor the
// subscribers' threads are held up for the length of a fan-out to thousands (the other work
// of a thread runs between slices), and a queue is pushed to on the thread that pops it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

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

// Subscribers a lane pushes to before letting its thread's other work run.
inline constexpr size_t kLaneSlice = 8;

template <class T>
class outlet final : public outletBase {
 public:
  using queue = base::BoundedQueue<T>;

  outlet() : st_(std::make_shared<state>()) {}
  outlet(const outlet&) = delete;
  outlet& operator=(const outlet&) = delete;

  // With mu held (the relay's, when the hub is one of its): q gets every item queued from now on.
  void add(std::shared_ptr<queue> q) {
    std::lock_guard lk(st_->m);
    st_->subs.push_back(sub{std::move(q), st_->count});
    st_->changed = true;
  }
  // Takes q out if it is still there; any time.
  void remove(const queue* q) { st_->remove({q}); }
  size_t size() const {
    std::lock_guard lk(st_->m);
    return st_->subs.size();
  }
  bool empty() const { return size() == 0; }

  // With mu held: numbers item and queues it for the subscribers. Offered when the relay mutex
  // `later` is released, or at once without one.
  void offer(T item, relayMutex* later) {
    {
      std::lock_guard lk(st_->m);
      if (st_->subs.empty() && !st_->draining) {
        ++st_->count;
        return;
      }
      st_->pending.emplace_back(st_->count++, std::move(item));
    }
    if (later) {
      later->defer(*this);
    } else {
      drain();
    }
  }

  // Offers the queued items to every subscriber without waiting: those of a known consumer
  // through their executor's lane, the others here. A full subscriber is closed and taken out.
  // The wake-ups of one turn go out together.
  void drain() override {
    state& st = *st_;
    std::unique_lock lk(st.m);
    if (st.draining) return;
    st.draining = true;
    base::WakeBatch batch;
    while (!st.pending.empty()) {
      auto items = std::make_shared<std::vector<std::pair<uint64_t, T>>>();
      items->reserve(st.pending.size());
      for (auto& it : st.pending) items->push_back(std::move(it));
      st.pending.clear();
      std::shared_ptr<const plan> p = st.current(lk);
      lk.unlock();
      std::vector<const queue*> full;
      for (const sub& s : p->here) give(s, *items, full);
      for (const auto& g : p->lanes) g.l->feed(st_, g.l, g.subs, items);
      batch.flush();
      st.remove(std::move(full));
      lk.lock();
    }
    st.draining = false;
  }

 private:
  struct sub {
    std::shared_ptr<queue> q;
    uint64_t from;  // the number of the first item it gets
  };
  // Pushes s the items from its first on; a full s is closed and noted in full.
  static void give(const sub& s, const std::vector<std::pair<uint64_t, T>>& items, std::vector<const queue*>& full) {
    for (const auto& [n, item] : items) {
      if (n < s.from || s.q->tryPush(item)) continue;
      if (!s.q->closed()) s.q->close();
      full.push_back(s.q.get());
      return;
    }
  }
  using subList = std::shared_ptr<const std::vector<sub>>;
  using itemList = std::shared_ptr<const std::vector<std::pair<uint64_t, T>>>;
  struct state;

  // The subscribers whose consumer runs on one executor, and the items on their way to them,
  // pushed in order by one posted task at a time.
  struct lane {
    explicit lane(const boost::asio::any_io_executor& e) : ex(e) {}
    const base::HeldExecutor ex;  // let go of when its context shuts down
    std::mutex m;
    std::deque<std::pair<subList, itemList>> todo;
    size_t at = 0;         // the next subscriber of todo.front()
    bool running = false;  // a task is posted

    void feed(const std::shared_ptr<state>& st, const std::shared_ptr<lane>& self, subList subs, itemList items) {
      auto e = ex.get();
      if (!e) return;  // the context is gone, and with it every consumer of this lane
      {
        std::lock_guard lk(m);
        todo.emplace_back(std::move(subs), std::move(items));
        if (running) return;
        running = true;
      }
      boost::asio::post(*e, task{st, self});
    }
  };

  // One slice of a lane's pushes, on its executor. Destroyed unrun (its context is going
  // away), it leaves the lane idle and empty: nobody pops its subscribers' queues any more.
  struct task {
    std::shared_ptr<state> st;
    std::shared_ptr<lane> l;

    task(std::shared_ptr<state> s, std::shared_ptr<lane> ln) : st(std::move(s)), l(std::move(ln)) {}
    task(task&& o) noexcept = default;
    task& operator=(task&&) = delete;
    ~task() {
      if (!l) return;
      std::lock_guard lk(l->m);
      l->todo.clear();
      l->at = 0;
      l->running = false;
    }

    void operator()() {
      std::vector<const queue*> full;
      bool more = false;
      {
        base::WakeBatch batch;
        std::unique_lock lk(l->m);
        auto [subs, items] = l->todo.front();
        size_t from = l->at, to = std::min(subs->size(), from + kLaneSlice);
        lk.unlock();
        for (size_t i = from; i < to; ++i) give((*subs)[i], *items, full);
        // Their consumers run now, before the next slice, which waits behind the thread's
        // other work.
        if (auto e = l->ex.get()) batch.resumeHere(*e);
        lk.lock();
        if (to == subs->size()) {
          l->todo.pop_front();
          l->at = 0;
        } else {
          l->at = to;
        }
        more = !l->todo.empty();
        if (!more) l->running = false;
      }
      st->remove(std::move(full));
      if (!more) {
        l.reset();
        return;
      }
      auto e = l->ex.get();
      if (!e) return;  // shutting down: this task is destroyed unrun
      boost::asio::post(*e, std::move(*this));
    }
  };

  // Who a drain offers to: the subscribers fed here and those of each lane.
  struct group {
    std::shared_ptr<lane> l;
    subList subs;
  };
  struct plan {
    std::vector<sub> here;
    std::vector<group> lanes;
  };

  struct state {
    mutable std::mutex m;
    std::vector<sub> subs;
    bool changed = false;        // subs changed since snap was planned
    std::shared_ptr<const plan> snap;
    std::vector<std::shared_ptr<lane>> lanes;
    std::deque<std::pair<uint64_t, T>> pending;
    uint64_t count = 0;  // items queued so far
    bool draining = false;

    // The plan for the subscribers as they are now; lk holds m, released while each queue is
    // asked for its consumer. Only the drainer calls it.
    std::shared_ptr<const plan> current(std::unique_lock<std::mutex>& lk) {
      // A subscriber fed here whose consumer has come: planned again, onto its lane.
      if (!changed && snap) {
        for (const sub& s : snap->here)
          if (s.q->consumer()) {
            changed = true;
            break;
          }
      }
      if (!changed && snap) return snap;
      std::vector<sub> now = subs;
      changed = false;
      std::vector<std::shared_ptr<lane>> had = lanes;
      lk.unlock();
      auto p = std::make_shared<plan>();
      std::vector<std::shared_ptr<lane>> used;
      std::vector<std::vector<sub>> per;
      for (sub& s : now) {
        auto ex = s.q->consumer();
        if (!ex) {
          p->here.push_back(std::move(s));
          continue;
        }
        size_t k = 0;
        while (k < used.size() && !used[k]->ex.holds(*ex)) ++k;
        if (k == used.size()) {
          auto it = std::find_if(had.begin(), had.end(), [&ex](const auto& l) { return l->ex.holds(*ex); });
          used.push_back(it != had.end() ? *it : std::make_shared<lane>(*ex));
          per.emplace_back();
        }
        per[k].push_back(std::move(s));
      }
      for (size_t k = 0; k < used.size(); ++k)
        p->lanes.push_back(group{used[k], std::make_shared<const std::vector<sub>>(std::move(per[k]))});
      lk.lock();
      // A lane without subscribers is let go: its executor may be gone.
      lanes = std::move(used);
      snap = p;
      return p;
    }

    void remove(std::vector<const queue*> gone) {
      if (gone.empty()) return;
      std::sort(gone.begin(), gone.end());
      std::lock_guard lk(m);
      if (std::erase_if(subs, [&gone](const sub& s) { return std::binary_search(gone.begin(), gone.end(), s.q.get()); }))
        changed = true;
    }
  };

  std::shared_ptr<state> st_;
};

}  // namespace relay
