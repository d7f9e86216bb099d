/*
 * Plays a display server and, on top of it, the display classes, with scripted timing and
 * failures. send logs each message and keeps some values on its objects; initWithDescriptor: then
 * creates a server display, applySettings: gives it a size and mode, and releasing the object
 * releases it. The server compares stored times with the scheduler's clock on each query, so
 * displays enter and leave the lists without timers; only a scripted end is a queued task.
 */
#include "menubar/core/vdisplay_sim.h"

#include <algorithm>

namespace kelvane {

uint32_t SimDisplayServer::create(const std::string& name, uint32_t serial, std::function<void()> onTermination) {
  SimDisplayScript sc = defaults;
  if (!scripts.empty()) {
    sc = scripts.front();
    scripts.pop_front();
  }
  // Finds the rightmost edge of the main and live displays: with a main display 1512 wide at 0 and
  // one 1920 wide beside it, the next starts at 3432.
  double right = main_.maxX();
  for (const auto& [id, d] : displays_)
    if (!d.released && !d.ended) right = std::max(right, d.bounds.maxX());
  Display d;
  d.id = nextID_++;
  d.name = name;
  d.serial = serial;
  d.bounds = {right, main_.minY(), 0, 0};
  d.listedAt = sched_.nowMs() + sc.listAfterMs;
  d.script = sc;
  d.onTermination = std::move(onTermination);
  uint32_t id = d.id;
  displays_.emplace(id, std::move(d));
  if (journal) journal("create " + std::to_string(id));
  // Even a delay of 0 is queued rather than ended here. If the display is released first, end does
  // nothing.
  if (sc.endAfterMs >= 0) sched_.postAfter(sc.endAfterMs, [this, id] { end(id); });
  return id;
}

void SimDisplayServer::applyMode(uint32_t id, DisplayMode m) {
  auto it = displays_.find(id);
  if (it == displays_.end()) return;
  auto& d = it->second;
  Size s = d.script.size.value_or(Size{static_cast<double>(m.width), static_cast<double>(m.height)});
  d.bounds.width = s.width;
  d.bounds.height = s.height;
  if (!d.script.noMode) d.mode = m;
}

void SimDisplayServer::release(uint32_t id) {
  auto it = displays_.find(id);
  if (it == displays_.end() || it->second.released) return;
  it->second.released = true;
  // An ended display keeps the time at which it left the lists; a new time with the scripted lag
  // could bring it back.
  if (!it->second.ended) it->second.unlistedAt = sched_.nowMs() + it->second.script.unlistAfterMs;
  if (journal) journal("release " + std::to_string(id));
}

void SimDisplayServer::end(uint32_t id) {
  auto it = displays_.find(id);
  if (it == displays_.end() || it->second.released || it->second.ended) return;
  it->second.ended = true;
  it->second.unlistedAt = sched_.nowMs();
  if (journal) journal("end " + std::to_string(id));
  // Called last, so a handler that releases the display finds it already marked as ended. After a
  // release by the owner, the check above returns before this point.
  auto handler = it->second.onTermination;
  if (handler) handler();
}

bool SimDisplayServer::listed(const Display& d) {
  // Listed from listedAt up to but not including unlistedAt: created at 0 with a 200 ms delay and
  // released at 1000 with a 300 ms lag, it shows from 200 to 1299.
  int64_t now = sched_.nowMs();
  if (d.script.neverList || now < d.listedAt) return false;
  return !d.unlistedAt || now < *d.unlistedAt;
}

std::vector<uint32_t> SimDisplayServer::activeDisplayIDs() {
  std::vector<uint32_t> out{1};
  for (const auto& [id, d] : displays_)
    if (listed(d)) out.push_back(id);
  return out;
}

bool SimDisplayServer::isOnline(uint32_t id) {
  if (id == 1) return true;
  auto it = displays_.find(id);
  return it != displays_.end() && listed(it->second);
}

Rect SimDisplayServer::bounds(uint32_t id) {
  if (id == 1) return main_;
  auto it = displays_.find(id);
  if (it == displays_.end() || !listed(it->second)) return {};
  return it->second.bounds;
}

std::optional<DisplayMode> SimDisplayServer::mode(uint32_t id) {
  if (id == 1)
    return DisplayMode{static_cast<uint32_t>(main_.width), static_cast<uint32_t>(main_.height),
                       static_cast<uint32_t>(2 * main_.width), static_cast<uint32_t>(2 * main_.height)};
  auto it = displays_.find(id);
  if (it == displays_.end() || !listed(it->second)) return std::nullopt;
  return it->second.mode;
}

// Ignores the lists: a display that is never listed counts, one still listed after its release
// does not.
std::vector<uint32_t> SimDisplayServer::live() const {
  std::vector<uint32_t> out;
  for (const auto& [id, d] : displays_)
    if (!d.released && !d.ended) out.push_back(id);
  return out;
}

bool SimSelectorRuntime::hasClass(std::string_view cls) { return !missing.contains(std::string(cls)); }

bool SimSelectorRuntime::responds(std::string_view cls, std::string_view selector) {
  return hasClass(cls) && !missing.contains(std::string(cls) + " " + std::string(selector));
}

ObjRef SimSelectorRuntime::alloc(std::string_view cls) {
  std::string c(cls);
  if (!hasClass(cls) || nilAlloc.contains(c)) {
    calls.push_back("alloc " + c + " nil");
    return 0;
  }
  // References are not reused, so a released one finds no object later.
  ObjRef r = next_++;
  ++allocs_;
  objects_[r].cls = c;
  calls.push_back("alloc " + c + " #" + std::to_string(r));
  return r;
}

uint64_t SimSelectorRuntime::send(ObjRef receiver, std::string_view selector, SendArg arg) {
  auto it = objects_.find(receiver);
  std::string sel(selector);
  if (it == objects_.end()) {
    calls.push_back("nil " + sel);
    return 0;
  }
  Object& o = it->second;
  calls.push_back(o.cls + "#" + std::to_string(receiver) + " " + sel + (arg.index() ? " " + describe(arg) : ""));
  // Checked after logging but before acting, so an initWithDescriptor: that gives nil leaves no
  // display on the server.
  if (sel.starts_with("init") && nilInit.contains(o.cls + " " + sel)) return 0;
  if (sel == "setName:") o.name = std::get<std::string>(arg);
  else if (sel == "setSerialNum:") o.serial = std::get<uint32_t>(arg);
  else if (sel == "setTerminationHandler:") o.onTermination = std::get<std::function<void()>>(arg);
  else if (sel == "initWithWidth:height:refreshRate:") o.mode = std::get<ModeArgs>(arg);
  else if (sel == "setModes:") o.modes = std::get<std::vector<ObjRef>>(arg);
  else if (sel == "initWithDescriptor:") {
    auto d = objects_.find(std::get<ObjRef>(arg));
    if (d == objects_.end()) return 0;
    o.displayID = server_.create(d->second.name, d->second.serial, d->second.onTermination);
  } else if (sel == "applySettings:") {
    if (applySettingsFails) return 0;
    auto s = objects_.find(std::get<ObjRef>(arg));
    if (s == objects_.end() || s->second.modes.empty()) return 0;
    auto m = objects_.find(s->second.modes.front());
    if (m == objects_.end()) return 0;
    // Only the first mode counts, and pixels are twice its size whatever setHiDPI: was sent: 1920
    // by 1080 gives 3840 by 2160.
    server_.applyMode(o.displayID, {m->second.mode.width, m->second.mode.height, 2 * m->second.mode.width,
                                    2 * m->second.mode.height});
    return 1;
  } else if (sel == "displayID") {
    // The stored identifier is untouched, so releasing the object still releases the server's
    // display.
    return zeroDisplayID ? 0 : o.displayID;
  }
  return sel.starts_with("init") ? receiver : 0;
}

void SimSelectorRuntime::release(ObjRef obj) {
  auto it = objects_.find(obj);
  if (it == objects_.end()) return;
  calls.push_back("release #" + std::to_string(obj));
  if (it->second.displayID) server_.release(it->second.displayID);
  objects_.erase(it);
}

}  // namespace kelvane
