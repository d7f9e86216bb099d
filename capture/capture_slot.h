#pragma once
// The one place for a window capture in the whole agent: the live window stream and the
// window-picture fetch take it without waiting, so the window executable never runs twice.
#include <atomic>

namespace capture {

class captureSlot {
 public:
  // Holds the slot when it was free.
  captureSlot() : held_(!taken().exchange(true)) {}
  ~captureSlot() {
    if (held_) taken().store(false);
  }
  captureSlot(const captureSlot&) = delete;
  captureSlot& operator=(const captureSlot&) = delete;
  bool held() const { return held_; }

 private:
  static std::atomic<bool>& taken() {
    static std::atomic<bool> t{false};
    return t;
  }
  bool held_;
};

}  // namespace capture
