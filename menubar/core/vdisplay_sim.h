#pragma once
// A simulated display server for the virtual display: the main display at the origin, new
// displays to its right, scriptable to list late or never, lack a mode, be too small or end;
// and the display classes over it, recording every send.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "menubar/core/vdisplay_seams.h"

namespace kelvane {

struct SimDisplayScript {
  int64_t listAfterMs = 0;       // appears in the lists this long after creation
  bool neverList = false;
  bool noMode = false;           // listed, but reports no current mode
  std::optional<Size> size;      // a different size than the mode's (say, too small)
  int64_t endAfterMs = -1;       // the system ends it this long after creation
  int64_t unlistAfterMs = 0;     // stays listed this long after it is released
};

class SimDisplayServer final : public DisplayServer {
 public:
  struct Display {
    uint32_t id = 0;
    std::string name;
    uint32_t serial = 0;
    Rect bounds;
    std::optional<DisplayMode> mode;
    int64_t listedAt = 0;
    std::optional<int64_t> unlistedAt;
    bool released = false;
    bool ended = false;
    SimDisplayScript script;
    std::function<void()> onTermination;
  };

  explicit SimDisplayServer(Scheduler& s, Rect main = {0, 0, 1512, 982}) : sched_(s), main_(main) {}

  // The scripts of the next displays, in order; then the default.
  std::deque<SimDisplayScript> scripts;
  SimDisplayScript defaults;
  // Called whenever a display is added, released or ended: "create 2", "release 2", "end 2".
  std::function<void(const std::string&)> journal;

  // Used by the display classes.
  uint32_t create(const std::string& name, uint32_t serial, std::function<void()> onTermination);
  void applyMode(uint32_t id, DisplayMode m);
  void release(uint32_t id);
  // The system ends a display by itself.
  void end(uint32_t id);

  std::vector<uint32_t> activeDisplayIDs() override;
  std::vector<uint32_t> onlineDisplayIDs() override {
    ++onlineReads;
    return activeDisplayIDs();
  }
  int onlineReads = 0;
  bool isOnline(uint32_t id) override;
  Rect bounds(uint32_t id) override;
  std::optional<DisplayMode> mode(uint32_t id) override;
  Rect mainBounds() override { return main_; }

  const std::map<uint32_t, Display>& displays() const { return displays_; }
  Display* find(uint32_t id) {
    auto it = displays_.find(id);
    return it == displays_.end() ? nullptr : &it->second;
  }
  // Displays not released or ended.
  std::vector<uint32_t> live() const;

 private:
  bool listed(const Display& d);
  Scheduler& sched_;
  Rect main_;
  uint32_t nextID_ = 2;
  std::map<uint32_t, Display> displays_;
};

class SimSelectorRuntime final : public SelectorRuntime {
 public:
  explicit SimSelectorRuntime(SimDisplayServer& server) : server_(server) {}

  // Knobs: a class ("Cls") or a selector ("Cls sel") that does not exist; allocations or
  // initialisers that give nil; applySettings: answering NO; a display identifier of 0.
  std::set<std::string> missing;
  std::set<std::string> nilAlloc;
  std::set<std::string> nilInit;  // "Cls sel"
  bool applySettingsFails = false;
  bool zeroDisplayID = false;

  // Every call in order: "alloc Cls #n", "Cls#n sel arg", "release #n".
  std::vector<std::string> calls;
  int allocations() const { return allocs_; }
  size_t liveObjects() const { return objects_.size(); }

  bool hasClass(std::string_view cls) override;
  bool responds(std::string_view cls, std::string_view selector) override;
  ObjRef alloc(std::string_view cls) override;
  uint64_t send(ObjRef receiver, std::string_view selector, SendArg arg = {}) override;
  void release(ObjRef obj) override;

 private:
  struct Object {
    std::string cls;
    std::string name;
    uint32_t serial = 0;
    std::function<void()> onTermination;
    ModeArgs mode;
    std::vector<ObjRef> modes;
    uint32_t displayID = 0;
  };
  SimDisplayServer& server_;
  std::map<ObjRef, Object> objects_;
  ObjRef next_ = 1;
  int allocs_ = 0;
};

}  // namespace kelvane
