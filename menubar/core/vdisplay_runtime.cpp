/*
 * Builds a virtual display by sending selectors, by name, to four display classes, and returns an
 * object that owns the result. createDisplay first asks isAvailable, then fills a descriptor,
 * initialises the display from it, applies settings holding one mode and reads the identifier.
 * Temporaries sit in scope guards, so an early return releases whatever exists by then. Serial
 * numbers come from one process-wide counter behind a mutex.
 */
#include "menubar/core/vdisplay_runtime.h"

#include <array>
#include <mutex>
#include <string_view>

namespace kelvane::VirtualDisplayRuntime {

namespace {

constexpr std::string_view kDescriptor = "CGVirtualDisplayDescriptor", kMode = "CGVirtualDisplayMode",
                           kSettings = "CGVirtualDisplaySettings", kDisplay = "CGVirtualDisplay";

struct ClassSelectors {
  std::string_view cls;
  std::vector<std::string_view> selectors;
};

// A selector that createDisplay starts to send must be added here too, or isAvailable will accept
// a runtime that lacks it.
const std::array<ClassSelectors, 4>& required() {
  static const std::array<ClassSelectors, 4> r = {{
      {kDescriptor,
       {"init", "setQueue:", "setName:", "setMaxPixelsWide:", "setMaxPixelsHigh:", "setSizeInMillimeters:",
        "setVendorID:", "setProductID:", "setSerialNum:", "setRedPrimary:", "setGreenPrimary:", "setBluePrimary:",
        "setWhitePoint:", "setTerminationHandler:"}},
      {kMode, {"initWithWidth:height:refreshRate:"}},
      {kSettings, {"init", "setHiDPI:", "setModes:"}},
      {kDisplay, {"initWithDescriptor:", "applySettings:", "displayID"}},
  }};
  return r;
}

std::mutex& serialLock() {
  static std::mutex m;
  return m;
}
uint32_t gSerial = 0;

// Wraps from UINT32_MAX to 1, so counting never hands out 0; a counter at 0 gives 1 and one at 41
// gives 42.
uint32_t nextSerial() {
  std::lock_guard lock(serialLock());
  gSerial = gSerial == UINT32_MAX ? 1 : gSerial + 1;
  return gSerial;
}

// Releases what was allocated unless handed on.
struct Owned {
  SelectorRuntime& rt;
  ObjRef obj = 0;
  ~Owned() {
    if (obj) rt.release(obj);
  }
  // Zeroes the guard's reference, so its destructor releases nothing and the caller owns the
  // object.
  ObjRef take() { return std::exchange(obj, 0); }
};

}  // namespace

bool isAvailable(SelectorRuntime& rt) {
  for (const auto& c : required())
    if (!rt.hasClass(c.cls)) return false;
  for (const auto& c : required())
    for (auto sel : c.selectors)
      if (!rt.responds(c.cls, sel)) return false;
  return true;
}

uint32_t serialCounter() {
  std::lock_guard lock(serialLock());
  return gSerial;
}

void setSerialCounter(uint32_t v) {
  std::lock_guard lock(serialLock());
  gSerial = v;
}

base::Result<CreatedDisplay> createDisplay(SelectorRuntime& rt, VirtualDisplayPreset preset, const std::string& name,
                                           const std::string& queueLabel, std::function<void()> onTermination) {
  using K = VirtualDisplayErrorKind;
  if (!isAvailable(rt)) return vdFail(K::runtimeUnavailable);
  Owned desc{rt, rt.alloc(kDescriptor)};
  if (!desc.obj || !rt.send(desc.obj, "init")) return vdFail(K::creationFailed);
  // Drawn once the descriptor is initialised; a later failure still uses the number up, so the
  // serials of successful displays may have gaps.
  uint32_t serial = nextSerial();
  const auto& pi = info(preset);
  rt.send(desc.obj, "setQueue:", queueLabel);
  rt.send(desc.obj, "setName:", name);
  rt.send(desc.obj, "setMaxPixelsWide:", maxPixelsWide(preset));
  rt.send(desc.obj, "setMaxPixelsHigh:", maxPixelsHigh(preset));
  rt.send(desc.obj, "setSizeInMillimeters:", pi.sizeInMillimeters);
  rt.send(desc.obj, "setVendorID:", kVendorID);
  rt.send(desc.obj, "setProductID:", kProductID);
  rt.send(desc.obj, "setSerialNum:", serial);
  rt.send(desc.obj, "setRedPrimary:", Point{0.64, 0.33});
  rt.send(desc.obj, "setGreenPrimary:", Point{0.30, 0.60});
  rt.send(desc.obj, "setBluePrimary:", Point{0.15, 0.06});
  rt.send(desc.obj, "setWhitePoint:", Point{0.3127, 0.329});
  rt.send(desc.obj, "setTerminationHandler:", std::function<void()>(std::move(onTermination)));

  Owned display{rt, rt.alloc(kDisplay)};
  if (!display.obj || !rt.send(display.obj, "initWithDescriptor:", desc.obj)) return vdFail(K::creationFailed);
  Owned settings{rt, rt.alloc(kSettings)};
  if (!settings.obj || !rt.send(settings.obj, "init")) return vdFail(K::settingsFailed);
  Owned mode{rt, rt.alloc(kMode)};
  if (!mode.obj || !rt.send(mode.obj, "initWithWidth:height:refreshRate:",
                            ModeArgs{pi.logicalWidth, pi.logicalHeight, 60.0}))
    return vdFail(K::settingsFailed);
  rt.send(settings.obj, "setHiDPI:", uint32_t{1});
  // The guard holds the mode until the function returns, so the reference in this list is still
  // valid when applySettings: is sent.
  rt.send(settings.obj, "setModes:", std::vector<ObjRef>{mode.obj});
  if (!rt.send(display.obj, "applySettings:", settings.obj)) return vdFail(K::settingsFailed);
  auto id = static_cast<uint32_t>(rt.send(display.obj, "displayID"));
  if (id == 0) return vdFail(K::creationFailed);
  // Ownership moves into DisplayObject, which keeps a reference to rt, so rt must outlive it. The
  // mode, settings and descriptor are released on return, in that order.
  return CreatedDisplay{std::make_unique<DisplayObject>(rt, display.take()), id, serial};
}

}  // namespace kelvane::VirtualDisplayRuntime
