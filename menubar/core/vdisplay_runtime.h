#pragma once
// Creating the virtual display through the display classes found by name at run time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "menubar/core/vdisplay_seams.h"

namespace kelvane {

// Holding it keeps the display alive; dropping it releases the display object.
class DisplayObject {
 public:
  DisplayObject(SelectorRuntime& rt, ObjRef obj) : rt_(rt), obj_(obj) {}
  ~DisplayObject() { rt_.release(obj_); }
  DisplayObject(const DisplayObject&) = delete;
  DisplayObject& operator=(const DisplayObject&) = delete;
  ObjRef ref() const { return obj_; }

 private:
  SelectorRuntime& rt_;
  ObjRef obj_;
};

struct CreatedDisplay {
  std::unique_ptr<DisplayObject> display;
  uint32_t displayID = 0;
  uint32_t serialNum = 0;
};

namespace VirtualDisplayRuntime {

inline constexpr uint32_t kVendorID = 0x4B56;
inline constexpr uint32_t kProductID = 1;

// All four classes and every selector the creation sends.
bool isAvailable(SelectorRuntime& rt);
// The display, or runtimeUnavailable, creationFailed or settingsFailed. The termination
// action may run on any thread.
base::Result<CreatedDisplay> createDisplay(SelectorRuntime& rt, VirtualDisplayPreset preset, const std::string& name,
                                           const std::string& queueLabel, std::function<void()> onTermination);
// The process-wide serial counter: the last number given out.
uint32_t serialCounter();
void setSerialCounter(uint32_t v);

}  // namespace VirtualDisplayRuntime

}  // namespace kelvane
