/*
 * Checks the display values and the placement arithmetic against worked numbers, mostly as tables
 * of inputs and expected results run in a loop. The geometry cases can compare doubles exactly
 * because the functions round their results or return fixed or unchanged values. In the placement,
 * clamping and overlap loops, a failing row is identified by its frame or display through
 * describe.
 */
#include "menubar/core/vdisplay_values.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using P = VirtualDisplayPreset;
using K = VirtualDisplayErrorKind;

TEST(VirtualDisplayValues, PresetsAndLabels) {
  EXPECT_EQ(kDefaultPreset, P::desktopCompact1440);
  // The round trip through the raw label would also fail if two presets shared a label, because
  // the first match wins.
  for (auto p : kAllPresets) {
    EXPECT_EQ(presetFromRaw(rawValue(p)), p);
    EXPECT_EQ(maxPixelsWide(p), 2 * info(p).logicalWidth);
  }
  EXPECT_EQ(presetFromRaw("1440×900"), std::nullopt);  // a picker title, not a raw value
  EXPECT_EQ(presetFromRaw(""), std::nullopt);
  EXPECT_EQ(detailLabel(P::iPhonePortrait), "430×932 HiDPI · 860×1864px");
  EXPECT_EQ(detailLabel(P::desktopHD1920), "1920×1080 HiDPI · 3840×2160px");
  EXPECT_EQ(info(P::iPadMiniLandscape).shortLabel, "iPad mini 1133×744 HiDPI");
  EXPECT_EQ(info(P::iPhonePortrait).sizeInMillimeters, (Size{71, 154}));
  EXPECT_TRUE(isPortraitOrCompact(P::iPhonePortrait));
  EXPECT_FALSE(isPortraitOrCompact(P::iPadMiniLandscape));
}

TEST(VirtualDisplayValues, ErrorSentences) {
  // The table mixes kinds that insert the payload with kinds that ignore it.
  struct Case { K kind; std::string_view payload, text; } cases[] = {
      {K::newWindowTimedOut, "Safari", "已向 Safari 触发新建窗口，但未在 3 秒内检测到新窗口出现。"},
      {K::appNotRunning, "com.openai.codex", "com.openai.codex 尚未运行，请先打开应用或点击「新建虚拟窗」。"},
      {K::appNotInstalled, "x.y", "本机未找到应用（x.y）。"},
      {K::nothingToRestore, "a.b", "未检测到 a.b 位于虚拟屏上的窗口。"},
      {K::notActive, "", "请先开启「虚拟工作屏」。"},
      {K::runtimeUnavailable, "", "当前 macOS 版本不支持 CGVirtualDisplay 动态接口。"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorDescription(c.kind, c.payload), c.text);
}

TEST(VirtualDisplayValues, RecordEqualityIgnoresNameAndGrantDetails) {
  VirtualWindowRecord a{"b#1", "b", "B", 7, 1, "T", {1, 2, 3, 4}, {5, 6, 7, 8}, false, WindowGrant{"b", "7:1:9", "B · T  #1", {}}};
  auto b = a;
  b.appName = "Other";
  b.grant->title = "else";
  b.grant->crop = "0,0,1,1,2,2";
  EXPECT_EQ(a, b);
  b.grant->id = "7:1:10";
  EXPECT_NE(a, b);
  // Starts again from a full copy, so the missing grant is the only difference in the next check.
  b = a;
  b.grant.reset();
  EXPECT_NE(a, b);
  // With both grants absent the records match again, which leaves the frame as the sole difference
  // below.
  a.grant.reset();
  EXPECT_EQ(a, b);
  b.virtualFrame.x += 1;
  EXPECT_NE(a, b);
}

TEST(VirtualDisplayGeometry, TargetFrames) {
  // Both displays start at x = 1512, so forgetting to add the origin would show: 1512 + 16 gives
  // 1528 on the desktop, 1512 + 4 gives 1516 on the phone. Counts 4 and 3 are where each cascade
  // returns to its first place.
  Rect desk{1512, 0, 1440, 900}, phone{1512, 0, 430, 932};
  struct Case { P preset; Rect display; size_t tracked; std::optional<Size> preferred; Rect want; } cases[] = {
      {P::desktopCompact1440, desk, 0, Size{800, 500}, {1528, 30, 960, 640}},
      {P::desktopCompact1440, desk, 1, Size{800, 500}, {1548, 50, 960, 640}},
      {P::desktopCompact1440, desk, 4, Size{800, 500}, {1528, 30, 960, 640}},
      {P::desktopCompact1440, desk, 0, Size{3000, 3000}, {1528, 30, 1408, 854}},
      {P::desktopCompact1440, desk, 0, std::nullopt, {1528, 30, 1408, 854}},
      {P::iPhonePortrait, phone, 0, Size{1200, 800}, {1516, 28, 422, 900}},
      {P::iPhonePortrait, phone, 1, std::nullopt, {1522, 34, 416, 894}},
      {P::iPhonePortrait, phone, 3, std::nullopt, {1516, 28, 422, 900}},
      // A narrow display is laid out compactly whatever the preset.
      {P::desktopHD1920, {0, 0, 600, 400}, 0, Size{100, 100}, {4, 28, 592, 368}},
      // Never below 240 × 320.
      {P::iPhonePortrait, {0, 0, 100, 100}, 0, std::nullopt, {4, 28, 240, 320}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(targetFrameOnVirtualDisplay(c.preset, c.display, c.tracked, c.preferred), c.want)
        << describe(c.display) << " n=" << c.tracked;
}

TEST(VirtualDisplayGeometry, ClampAndFallback) {
  Rect main{0, 0, 1512, 982};
  // In the third row the right and bottom margins decide: 1512 - 400 - 12 = 1100 and 982 - 300 -
  // 12 = 670. The last row has only 276 points of free width, so the 320 cap applies and the
  // origin stays at the margins.
  struct Case { Rect in, m, want; } clamps[] = {
      {{-500, -500, 3000, 2000}, main, {12, 32, 1488, 926}},
      {{100, 100, 100, 100}, main, {100, 100, 240, 200}},
      {{1500, 970, 400, 300}, main, {1100, 670, 400, 300}},
      {{10.5, 40.5, 500.5, 300.4}, main, {12, 41, 501, 300}},
      {{-7.25, 3, 1, 1}, {}, {-7.25, 3, 1, 1}},  // no main bounds: unchanged, not rounded
      {{0, 0, 1000, 1000}, {0, 0, 300, 250}, {12, 32, 320, 240}},
  };
  for (const auto& c : clamps) EXPECT_EQ(clampedToMainDisplay(c.in, c.m), c.want) << describe(c.in);
  // The last row reaches the floors: 480 - 80 leaves 400 wide, 280 free points give way to a
  // height of 320, and a centred y of 30 is raised to 44.
  struct FCase { Size s; Rect m, want; } fallbacks[] = {
      {{300, 200}, main, {396, 221, 720, 540}},
      {{2000, 2000}, main, {40, 50, 1432, 882}},
      {{300, 200}, {}, {80, 80, 400, 320}},
      {{300, 200}, {0, 0, 700, 500}, {40, 50, 620, 400}},
      {{300, 200}, {0, 0, 480, 380}, {40, 44, 400, 320}},
  };
  for (const auto& c : fallbacks) EXPECT_EQ(mainDisplayFallbackFrame(c.s, c.m), c.want) << describe(c.m);
}

TEST(VirtualDisplayGeometry, InsideDisplay) {
  // The display spans x from 1512 up to, but not including, 2952.
  Rect d{1512, 0, 1440, 900};
  struct Case { Rect f; bool in; } cases[] = {
      {{1600, 100, 500, 400}, true},
      {{1000, 100, 800, 400}, false},  // midpoint outside, 288 of 800 points inside
      {{1312, 100, 400, 400}, true},   // midpoint on the left edge
      {{100, 100, 500, 400}, false},
      {{1600, 100, 0, 400}, false},
      {{2952, 0, 100, 100}, false},    // touching the right edge
  };
  for (const auto& c : cases) EXPECT_EQ(frameIsInsideDisplay(c.f, d), c.in) << describe(c.f);
  // An empty display contains nothing, not even a frame at its origin.
  EXPECT_FALSE(frameIsInsideDisplay({0, 0, 10, 10}, {}));
}

}  // namespace
}  // namespace kelvane
