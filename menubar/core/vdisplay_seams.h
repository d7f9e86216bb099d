#pragma once
// What the virtual display reaches of the desktop, each behind an interface: the main-thread
// scheduler with its clock, the selector runtime of the display classes, the display server's
// lists, the accessibility tree and the running applications.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "menubar/core/vdisplay_values.h"

namespace kelvane {

// The main thread's queue. wait() turns it (posted and due work runs meanwhile); sleep()
// blocks the thread and runs nothing.
class Scheduler {
 public:
  using Task = std::function<void()>;
  using TaskID = uint64_t;
  virtual ~Scheduler() = default;
  virtual int64_t nowMs() = 0;
  virtual void post(Task t) = 0;
  virtual TaskID postAfter(int64_t delayMs, Task t) = 0;
  virtual void cancel(TaskID id) = 0;
  virtual void wait(int64_t ms) = 0;
  virtual void sleep(int64_t ms) = 0;
};

// Virtual time: nothing really waits; due work runs in time order, then in posting order.
class VirtualScheduler final : public Scheduler {
 public:
  int64_t nowMs() override { return now_; }
  void post(Task t) override { postAfter(0, std::move(t)); }
  TaskID postAfter(int64_t delayMs, Task t) override;
  void cancel(TaskID id) override;
  void wait(int64_t ms) override { runUntil(now_ + ms); }
  void sleep(int64_t ms) override { now_ += ms; }
  // Runs everything due up to the time, then sets the clock to it.
  void runUntil(int64_t t);
  // Runs until nothing is queued or the time limit is reached.
  void drain(int64_t limitMs = 600'000);
  size_t pending() const { return tasks_.size(); }

 private:
  int64_t now_ = 0;
  uint64_t seq_ = 0;
  std::map<std::pair<int64_t, uint64_t>, Task> tasks_;
};

// The display classes reached by class and selector name only.
using ObjRef = uint64_t;  // 0 = nil
struct ModeArgs {
  uint32_t width = 0, height = 0;
  double refreshRate = 0;
};
using SendArg = std::variant<std::monostate, uint32_t, std::string, Size, Point, ObjRef, std::vector<ObjRef>,
                             ModeArgs, std::function<void()>>;
std::string describe(const SendArg& a);

class SelectorRuntime {
 public:
  virtual ~SelectorRuntime() = default;
  virtual bool hasClass(std::string_view cls) = 0;
  virtual bool responds(std::string_view cls, std::string_view selector) = 0;
  // A fresh, uninitialised instance, or 0.
  virtual ObjRef alloc(std::string_view cls) = 0;
  // init…: the receiver or 0; applySettings:: 1 or 0; displayID: the identifier; setters: 0.
  virtual uint64_t send(ObjRef receiver, std::string_view selector, SendArg arg = {}) = 0;
  virtual void release(ObjRef obj) = 0;
};

struct DisplayMode {
  uint32_t width = 0, height = 0, pixelWidth = 0, pixelHeight = 0;
};

// The system's display lists.
class DisplayServer {
 public:
  virtual ~DisplayServer() = default;
  virtual std::vector<uint32_t> activeDisplayIDs() = 0;
  virtual std::vector<uint32_t> onlineDisplayIDs() = 0;
  virtual bool isOnline(uint32_t id) = 0;
  virtual Rect bounds(uint32_t id) = 0;  // zero when unknown
  virtual std::optional<DisplayMode> mode(uint32_t id) = 0;
  virtual Rect mainBounds() = 0;
};

// Accessibility values as the attribute calls read and write them.
using AXElem = uint64_t;  // 0 = none
using AXValue = std::variant<std::monostate, std::string, bool, double, Point, Size, AXElem, std::vector<AXElem>>;

struct WindowListEntry {
  int32_t ownerPID = 0;
  int layer = 0;
  uint32_t number = 0;
  std::optional<Rect> bounds;
  std::optional<std::string> name;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual bool trusted() = 0;
  virtual AXElem application(int32_t pid) = 0;
  virtual AXValue attribute(AXElem e, std::string_view name) = 0;
  virtual bool setAttribute(AXElem e, std::string_view name, const AXValue& v) = 0;
  virtual bool perform(AXElem e, std::string_view action) = 0;
  virtual bool equal(AXElem a, AXElem b) = 0;
  // The private window-number lookup: absent when the function is missing or fails.
  virtual bool hasWindowNumberFunction() = 0;
  virtual std::optional<uint32_t> windowNumber(AXElem e) = 0;
  // The system's window list without desktop elements; absent when unreadable.
  virtual std::optional<std::vector<WindowListEntry>> windowList() = 0;
};

struct DesktopApp {
  std::string bundleID;  // empty when it has none
  std::string name;      // localized name; may be empty
  int32_t pid = 0;
  bool hidden = false;
  bool terminated = false;
  bool regular = true;  // a regular activation policy
  std::optional<int64_t> launchDateMs;
};

// The running applications and the installed ones.
class AppRegistry {
 public:
  virtual ~AppRegistry() = default;
  virtual std::vector<DesktopApp> running() = 0;
  virtual void unhide(int32_t pid) = 0;
  virtual bool installed(const std::string& bundleID) = 0;
  // Opens it without activating it.
  virtual base::Result<DesktopApp> launch(const std::string& bundleID) = 0;
};

// Everything the manager uses, held by reference.
struct VirtualDisplayEnv {
  Scheduler& scheduler;
  SelectorRuntime& runtime;
  DisplayServer& displays;
  Accessibility& ax;
  AppRegistry& apps;
  std::string selfBundleID = "local.kelvane.mac";
};

}  // namespace kelvane
