#pragma once
// Sharing one window, or a region of it: the windows the system offers, the grant that names
// one of them, the snapshot's size and the crop text.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "menubar/core/selection.h"
#include "menubar/core/vdisplay_values.h"

namespace kelvane {

inline constexpr double kSnapshotLongSidePixels = 1500;
inline constexpr double kSnapshotMaxScale = 2;

inline constexpr std::string_view kWindowNeedsNewerSystemText = "窗口画面需要 macOS 14 或更新版本";
inline constexpr std::string_view kScreenRecordingDeniedText = "请在系统设置中允许屏幕录制，并重新打开应用";
inline constexpr std::string_view kNoQualifyingWindowText = "请先打开并还原已启用的应用窗口";
inline constexpr std::string_view kChooseWindowFirstText = "请先选择窗口";
inline constexpr std::string_view kWindowChangedText = "目标窗口已变化，请重新选择";

// Pixels top-down, four bytes each (R, G, B, A).
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// A window as the system lists it for sharing.
struct ShareableWindow {
  uint32_t number = 0;
  int layer = 0;  // 0: a normal window
  Rect frame;     // in points
  int32_t pid = 0;
  bool hasOwner = true;
  std::optional<std::string> bundleID;
  std::string appName;
  std::string title;
};

// The system's window sharing.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The system can share single windows at all.
  virtual bool supported() = 0;
  virtual bool permitted() = 0;
  // Asks once; whether it is granted afterwards.
  virtual bool requestPermission() = 0;
  // The on-screen windows, desktop elements left out.
  virtual base::Result<std::vector<ShareableWindow>> shareableWindows() = 0;
  // When the process started, in milliseconds since the epoch; none when it is gone.
  virtual std::optional<int64_t> launchDateMs(int32_t pid) = 0;
  virtual base::Result<RgbaImage> capture(const ShareableWindow& w, int pixelWidth, int pixelHeight) = 0;
};

// The window snapshot under the crop sheet; width and height in points.
struct CropSource {
  WindowGrant grant;
  RgbaImage image;
  int width = 0, height = 0;
};

// "<pid>:<window number>:<launch ms>".
std::string windowGrantID(int32_t pid, uint32_t number, int64_t launchMs);
// The grant of a window that may be shared: a normal window larger than a point, of a running
// app whose identifier is one of the visual bundles.
std::optional<WindowGrant> shareableGrant(const ShareableWindow& w, const std::set<std::string>& visualBundles,
                                          ScreenCapture& capture);

struct PixelSize {
  int width = 0, height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
// The snapshot of a window of these points: its long side at most 1500 pixels, at most twice
// its size.
PixelSize snapshotPixels(double width, double height);

// A double in its shortest round-trip form, with ".0" on whole numbers and an exponent below
// 0.0001 (0.25, 1.0, 5e-05).
std::string shortestDouble(double v);
// "<W>,<H>,<minX>,<minY>,<maxX>,<maxY>".
std::string cropString(int width, int height, double minX, double minY, double maxX, double maxY);

// What the crop sheet saves: the region (edges as fractions of the window, from its top left)
// or, without one, the whole window. Only for the window that was snapshotted: false, and the
// selection untouched, when its grant has changed since.
bool saveRegion(Selection& selection, const CropSource& source, const std::optional<Rect>& region);

}  // namespace kelvane
