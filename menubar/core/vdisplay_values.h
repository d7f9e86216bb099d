#pragma once
// The virtual display's values: resolution presets, the record of a placed window, the
// application list entries, the error sentences, and the frame arithmetic of placement.
#include <array>
#include <cstdint>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "menubar/core/selection.h"
#include "menubar/core/source.h"

namespace kelvane {

// Frames in global screen points: origin at the top left of the main display, y downwards.
struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool empty() const { return !(width > 0) || !(height > 0); }
  Size size() const { return {width, height}; }
  bool contains(Point p) const { return !empty() && p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
  friend bool operator==(const Rect&, const Rect&) = default;
};
// "(x,y w×h)" for transcripts and test messages.
std::string describe(const Rect& r);
inline void PrintTo(const Rect& r, std::ostream* os) { *os << describe(r); }

enum class VirtualDisplayPreset { iPhonePortrait, iPadMiniLandscape, desktopCompact1440, desktopHD1920 };
inline constexpr std::array<VirtualDisplayPreset, 4> kAllPresets = {
    VirtualDisplayPreset::iPhonePortrait, VirtualDisplayPreset::iPadMiniLandscape,
    VirtualDisplayPreset::desktopCompact1440, VirtualDisplayPreset::desktopHD1920};
inline constexpr VirtualDisplayPreset kDefaultPreset = VirtualDisplayPreset::desktopCompact1440;

struct PresetInfo {
  std::string_view raw;  // the full label, also the id
  uint32_t logicalWidth, logicalHeight;
  Size sizeInMillimeters;
  std::string_view pickerTitle, shortLabel, iconName;
};
const PresetInfo& info(VirtualDisplayPreset p);
inline std::string_view rawValue(VirtualDisplayPreset p) { return info(p).raw; }
std::optional<VirtualDisplayPreset> presetFromRaw(std::string_view raw);
inline uint32_t maxPixelsWide(VirtualDisplayPreset p) { return 2 * info(p).logicalWidth; }
inline uint32_t maxPixelsHigh(VirtualDisplayPreset p) { return 2 * info(p).logicalHeight; }
inline bool isPortraitOrCompact(VirtualDisplayPreset p) { return p == VirtualDisplayPreset::iPhonePortrait; }
// "430×932 HiDPI · 860×1864px"
std::string detailLabel(VirtualDisplayPreset p);

struct VirtualWindowRecord {
  std::string id;  // <bundle>#<window number>, or a UUID when the number is unknown
  std::string bundleID;
  std::string appName;
  int32_t pid = 0;
  uint32_t windowID = 0;
  std::string title;
  Rect originalFrame;
  Rect virtualFrame;
  bool wasNewlyCreated = false;
  std::optional<WindowGrant> grant;

  // The app's name and the grant's fields other than its id are not compared.
  friend bool operator==(const VirtualWindowRecord& a, const VirtualWindowRecord& b);
};

struct VirtualQuickApp {
  std::string id;  // bundle identifier
  std::string name;
  std::string icon;
  std::optional<Source> source;
  bool running = false;
  friend bool operator==(const VirtualQuickApp&, const VirtualQuickApp&) = default;
};

struct FeaturedSpec {
  std::string_view bundleID, name, icon;
  Source source;
};
extern const std::array<FeaturedSpec, 6> kFeaturedSpecs;

enum class VirtualDisplayErrorKind {
  appNotRunning, appNotInstalled, noMovableWindow, fullScreenWindow, newWindowUnsupported,
  newWindowTimedOut, moveFailed, nothingToRestore, runtimeUnavailable, creationFailed,
  settingsFailed, activationTimedOut, notActive, accessibilityRequired,
};
// The user-facing sentence; the payload goes in unchanged where the kind takes one.
std::string errorDescription(VirtualDisplayErrorKind kind, std::string_view payload = {});
inline base::Error vdError(VirtualDisplayErrorKind kind, std::string_view payload = {}) {
  return base::Error(errorDescription(kind, payload));
}
inline std::unexpected<base::Error> vdFail(VirtualDisplayErrorKind kind, std::string_view payload = {}) {
  return std::unexpected<base::Error>(vdError(kind, payload));
}

// Placement geometry.
// Whether a frame is on a display: its midpoint inside, or at least half its area.
bool frameIsInsideDisplay(const Rect& frame, const Rect& display);
// Where the next window goes on the virtual display, with n windows tracked already.
Rect targetFrameOnVirtualDisplay(VirtualDisplayPreset preset, const Rect& display, size_t tracked,
                                 std::optional<Size> preferred);
Rect clampedToMainDisplay(const Rect& frame, const Rect& mainBounds);
// A centred frame on the main display for a window without a usable original.
Rect mainDisplayFallbackFrame(Size size, const Rect& mainBounds);

}  // namespace kelvane
