/*
 * Supplies the preset table, user-facing texts and frame arithmetic for putting windows on a
 * virtual display and bringing them back. Preset lookups go through one table indexed by the enum.
 * The frame functions keep no state and take the display bounds as arguments, so a result is only
 * as current as the bounds passed in. One function picks the place on the virtual display, another
 * judges whether a frame lies there, and two more compute the way back to the main display.
 */
#include "menubar/core/vdisplay_values.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

// Whole values print without decimals and others with two: 30 gives "30", 12.5 gives "12.50". The
// 1e15 bound keeps the cast within long long.
std::string num(double v) {
  if (v == std::floor(v) && std::abs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

Rect rounded(double x, double y, double w, double h) {
  return {std::round(x), std::round(y), std::round(w), std::round(h)};
}

// Rows must stay in the order of the VirtualDisplayPreset enumerators, since info() uses the enum
// value as the index.
constexpr std::array<PresetInfo, 4> kPresets = {{
    {"iPhone 竖屏 (430×932 HiDPI)", 430, 932, {71, 154}, "iPhone 竖屏", "iPhone 430×932 HiDPI", "iphone"},
    {"iPad mini 横屏 (1133×744 HiDPI)", 1133, 744, {180, 118}, "iPad mini", "iPad mini 1133×744 HiDPI", "ipad.landscape"},
    {"桌面紧凑 (1440×900 HiDPI)", 1440, 900, {344, 215}, "1440×900", "1440×900 HiDPI", "laptopcomputer"},
    {"桌面高清 (1920×1080 HiDPI)", 1920, 1080, {527, 296}, "1920×1080", "1920×1080 HiDPI", "display"},
}};

}  // namespace

std::string describe(const Rect& r) {
  return "(" + num(r.x) + "," + num(r.y) + " " + num(r.width) + "×" + num(r.height) + ")";
}

const PresetInfo& info(VirtualDisplayPreset p) { return kPresets[static_cast<size_t>(p)]; }

std::optional<VirtualDisplayPreset> presetFromRaw(std::string_view raw) {
  for (auto p : kAllPresets)
    if (info(p).raw == raw) return p;
  return std::nullopt;
}

std::string detailLabel(VirtualDisplayPreset p) {
  const auto& i = info(p);
  return std::to_string(i.logicalWidth) + "×" + std::to_string(i.logicalHeight) + " HiDPI · " +
         std::to_string(2 * i.logicalWidth) + "×" + std::to_string(2 * i.logicalHeight) + "px";
}

bool operator==(const VirtualWindowRecord& a, const VirtualWindowRecord& b) {
  // Two missing grants compare equal, while a missing one differs from any present one.
  auto grantID = [](const std::optional<WindowGrant>& g) { return g ? std::optional<std::string>(g->id) : std::nullopt; };
  return a.id == b.id && a.bundleID == b.bundleID && a.pid == b.pid && a.windowID == b.windowID &&
         a.title == b.title && a.originalFrame == b.originalFrame && a.virtualFrame == b.virtualFrame &&
         a.wasNewlyCreated == b.wasNewlyCreated && grantID(a.grant) == grantID(b.grant);
}

const std::array<FeaturedSpec, 6> kFeaturedSpecs = {{
    {"com.google.antigravity", "Antigravity", "triangle.fill", Source::gravity},
    {"com.openai.codex", "Codex", "chevron.left.forwardslash.chevron.right", Source::codex},
    {"com.anthropic.claudefordesktop", "Claude", "sparkle", Source::claude},
    {"com.apple.Terminal", "Terminal", "terminal.fill", Source::term},
    {"com.google.Chrome", "Chrome", "globe", Source::browser},
    {"com.apple.Safari", "Safari", "safari.fill", Source::browser},
}};

std::string errorDescription(VirtualDisplayErrorKind kind, std::string_view payload) {
  std::string x(payload);
  using K = VirtualDisplayErrorKind;
  switch (kind) {
    case K::appNotRunning: return x + " 尚未运行，请先打开应用或点击「新建虚拟窗」。";
    case K::appNotInstalled: return "本机未找到应用（" + x + "）。";
    case K::noMovableWindow: return "未在 " + x + " 中找到可移动的标准窗口，请确认至少已打开一个窗口。";
    case K::fullScreenWindow: return x + " 当前窗口处于系统原生全屏空间，请先退出全屏后再移入虚拟屏。";
    case K::newWindowUnsupported:
      return x + " 当前为单窗口模式或未提供「新建窗口」菜单；请使用「移入虚拟屏」移动现有窗口。";
    case K::newWindowTimedOut: return "已向 " + x + " 触发新建窗口，但未在 3 秒内检测到新窗口出现。";
    case K::moveFailed: return "未能将 " + x + " 窗口移入虚拟屏，请检查辅助功能权限及窗口状态。";
    case K::nothingToRestore: return "未检测到 " + x + " 位于虚拟屏上的窗口。";
    case K::runtimeUnavailable: return "当前 macOS 版本不支持 CGVirtualDisplay 动态接口。";
    case K::creationFailed: return "未能创建 Kelvane 虚拟显示器，请稍后重试。";
    case K::settingsFailed: return "虚拟显示器已创建，但应用分辨率模式失败。";
    case K::activationTimedOut: return "虚拟显示器未能在预期时间内进入活跃显示列表。";
    case K::notActive: return "请先开启「虚拟工作屏」。";
    case K::accessibilityRequired: return "移动或新建虚拟屏窗口需要先授予 Kelvane「辅助功能」权限。";
  }
  return {};
}

bool frameIsInsideDisplay(const Rect& f, const Rect& b) {
  if (b.empty() || f.empty()) return false;
  if (b.contains({f.x + f.width / 2, f.y + f.height / 2})) return true;
  double ix = std::max(f.minX(), b.minX()), iy = std::max(f.minY(), b.minY());
  double iw = std::min(f.maxX(), b.maxX()) - ix, ih = std::min(f.maxY(), b.maxY()) - iy;
  if (iw <= 0 || ih <= 0) return false;
  // With the midpoint outside, at most half the area can overlap, so this accepts just the exact
  // half. On a display ending at x = 2952, a frame at 2902 that is 100 wide has its midpoint on
  // the excluded edge, yet 50 of 100 points give 0.5.
  return iw * ih / std::max(f.width * f.height, 1.0) >= 0.5;
}

Rect targetFrameOnVirtualDisplay(VirtualDisplayPreset preset, const Rect& b, size_t n, std::optional<Size> p) {
  bool compact = isPortraitOrCompact(preset) || b.width < 700;
  // The cascade starts over after 3 or 4 windows: with 5 tracked on a roomy display, 5 % 4 * 20
  // shifts by 20 points.
  double s = compact ? static_cast<double>(n % 3) * 6 : static_cast<double>(n % 4) * 20;
  double top = compact ? 28 : 30, side = compact ? 4 : 16;
  // The shift also comes off the size, which preserves the right and bottom margins until the 240
  // × 320 floor takes over.
  double aw = std::max(b.width - 2 * side - s, 240.0);
  double ah = std::max(b.height - top - side - s, 320.0);
  double w = aw, h = ah;
  if (!compact && p) {
    // The preferred size is raised to 960×640 where that fits, then capped to the free area: on an
    // unshifted 1440-point display, 800 becomes 960 and 3000 becomes 1408.
    w = std::min(std::max(p->width, std::min(aw, 960.0)), aw);
    h = std::min(std::max(p->height, std::min(ah, 640.0)), ah);
  }
  return rounded(b.minX() + side + s, b.minY() + top + s, w, h);
}

Rect clampedToMainDisplay(const Rect& f, const Rect& m) {
  if (m.empty()) return f;
  double w = std::max(f.width, 240.0), aw = m.width - 24;
  w = aw >= 320 ? std::min(aw, w) : std::min(w, 320.0);
  double h = std::max(f.height, 200.0), ah = m.height - 56;
  h = ah >= 240 ? std::min(ah, h) : std::min(h, 240.0);
  // std::clamp needs its lower bound not above its upper one. The max ensures that when the window
  // is larger than the room, and pins it to the left and top margins.
  double loX = m.minX() + 12, hiX = std::max(loX, m.maxX() - w - 12);
  double loY = m.minY() + 32, hiY = std::max(loY, m.maxY() - h - 12);
  return rounded(std::clamp(f.x, loX, hiX), std::clamp(f.y, loY, hiY), w, h);
}

Rect mainDisplayFallbackFrame(Size s, const Rect& m) {
  if (m.empty()) return {80, 80, std::max(s.width, 400.0), std::max(s.height, 320.0)};
  double aw = std::max(m.width - 80, 400.0), ah = m.height - 100;
  // Each clamp is reached only when the free space exceeds its minimum, so its bounds stay in
  // order. On 1512×982, a 300×200 size grows to 720×540.
  double w = aw <= 720 ? aw : std::clamp(s.width, 720.0, aw);
  double h = ah < 320 ? 320 : ah <= 540 ? ah : std::clamp(s.height, 540.0, ah);
  return rounded(m.minX() + (m.width - w) / 2, m.minY() + std::max((m.height - h) / 2, 44.0), w, h);
}

}  // namespace kelvane
