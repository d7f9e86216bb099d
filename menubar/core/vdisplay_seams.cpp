/*
 * Runs queued tasks on a virtual clock and turns selector arguments into short text for the call
 * log. Tasks sit in a map keyed by due time and then by a rising number, so its first entry is the
 * next to run. Both wait and drain go through runUntil.
 */
#include "menubar/core/vdisplay_seams.h"

namespace kelvane {

Scheduler::TaskID VirtualScheduler::postAfter(int64_t delayMs, Task t) {
  uint64_t id = ++seq_;
  tasks_.emplace(std::pair{now_ + std::max<int64_t>(delayMs, 0), id}, std::move(t));
  return id;
}

void VirtualScheduler::cancel(TaskID id) {
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
    if (it->first.second == id) {
      tasks_.erase(it);
      return;
    }
}

void VirtualScheduler::runUntil(int64_t t) {
  while (!tasks_.empty() && tasks_.begin()->first.first <= t) {
    // Taken out of the map before it runs, so the task may itself post, cancel or wait.
    auto node = tasks_.extract(tasks_.begin());
    // sleep can move the clock past a due time: after sleep(50) from 0, work due at 20 runs with
    // the clock at 50, not back at 20.
    now_ = std::max(now_, node.key().first);
    node.mapped()();
  }
  now_ = std::max(now_, t);
}

void VirtualScheduler::drain(int64_t limitMs) {
  int64_t end = now_ + limitMs;
  while (!tasks_.empty() && tasks_.begin()->first.first <= end) runUntil(tasks_.begin()->first.first);
}

std::string describe(const SendArg& a) {
  struct V {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(uint32_t v) const { return std::to_string(v); }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(Size s) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g×%g", s.width, s.height);
      return buf;
    }
    std::string operator()(Point p) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "(%g,%g)", p.x, p.y);
      return buf;
    }
    std::string operator()(ObjRef r) const { return "#" + std::to_string(r); }
    std::string operator()(const std::vector<ObjRef>& v) const {
      // References 3 and 4 give [#3 #4]; an empty list gives [].
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? " #" : "#") + std::to_string(v[i]);
      return s + "]";
    }
    std::string operator()(ModeArgs m) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%u×%u@%g", m.width, m.height, m.refreshRate);
      return buf;
    }
    std::string operator()(const std::function<void()>&) const { return "<block>"; }
  };
  return std::visit(V{}, a);
}

}  // namespace kelvane
