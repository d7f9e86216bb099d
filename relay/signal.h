#pragma once
// A one-shot signal: fired once, observed by callbacks or by polling.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace relay {

class Signal {
 public:
  // Runs every registered callback once; later calls do nothing.
  void fire();
  bool fired() const;
  // Runs f at fire time, or at once when already fired. The id removes it again; once
  // remove() has returned, f is not running and will not run.
  uint64_t onFire(std::function<void()> f);
  void remove(uint64_t id);

 private:
  mutable std::mutex m_;
  std::mutex firing_;  // held while callbacks run, so remove() returns only after them
  bool fired_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> fns_;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace relay
