#include "relay/signal.h"

#include <vector>

namespace relay {

void Signal::fire() {
  std::lock_guard running(firing_);
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lk(m_);
    if (fired_) return;
    fired_ = true;
    fns.swap(fns_);
  }
  for (auto& [id, f] : fns) f();
}

bool Signal::fired() const {
  std::lock_guard lk(m_);
  return fired_;
}

uint64_t Signal::onFire(std::function<void()> f) {
  {
    std::lock_guard lk(m_);
    if (!fired_) {
      uint64_t id = next_++;
      fns_.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void Signal::remove(uint64_t id) {
  std::lock_guard running(firing_);
  std::lock_guard lk(m_);
  fns_.erase(id);
}

}  // namespace relay
