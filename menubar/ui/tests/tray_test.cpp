#include "menubar/ui/qt/tray.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

TEST(PanelPlacement, BesideTheIconAndWholeOnItsScreen) {
  const QSize panel(316, 420);
  const QRect screen(0, 0, 1280, 800);
  const QRect right(1280, 0, 1024, 768);  // a second screen to the right
  struct Case {
    std::string what;
    QRect anchor, screen;
    QSize panel;
    QPoint want;
  } cases[] = {
      {"top bar, middle: centred under the icon", {600, 0, 24, 24}, screen, panel, {612 - 158, 24 + kPanelGapPx}},
      {"top bar, right end: against the right edge", {1256, 0, 24, 24}, screen, panel, {1280 - 316, 24 + kPanelGapPx}},
      {"top bar, left end: against the left edge", {0, 0, 24, 24}, screen, panel, {0, 24 + kPanelGapPx}},
      {"bottom bar, right end: above the icon", {1256, 776, 24, 24}, screen, panel, {1280 - 316, 776 - kPanelGapPx - 420}},
      {"bottom bar, left end", {0, 776, 24, 24}, screen, panel, {0, 776 - kPanelGapPx - 420}},
      {"left bar, near its bottom: right of the icon, above the bottom", {0, 700, 30, 30}, screen, panel, {30 + kPanelGapPx, 800 - 420}},
      {"left bar, top end", {0, 40, 30, 30}, screen, panel, {30 + kPanelGapPx, 0}},
      {"right bar, middle: left of the icon", {1250, 385, 30, 30}, screen, panel, {1250 - kPanelGapPx - 316, 400 - 210}},
      {"right bar, near its bottom", {1250, 700, 30, 30}, screen, panel, {1250 - kPanelGapPx - 316, 800 - 420}},
      {"bottom right corner: the bottom bar's", {1250, 770, 30, 30}, screen, panel, {1280 - 316, 770 - kPanelGapPx - 420}},
      {"the pointer in a corner", {1279, 799, 1, 1}, screen, panel, {1280 - 316, 799 - kPanelGapPx - 420}},
      {"second screen, top bar at its right end", {2280, 0, 24, 24}, right, panel, {1280 + 1024 - 316, 24 + kPanelGapPx}},
      {"second screen, top bar at its left end", {1280, 0, 24, 24}, right, panel, {1280, 24 + kPanelGapPx}},
      {"a panel taller than the screen: from its top", {600, 0, 24, 24}, QRect(0, 0, 1280, 300), panel, {454, 0}},
      {"a panel wider than the screen: from its left", {100, 0, 24, 24}, QRect(0, 0, 200, 800), panel, {0, 24 + kPanelGapPx}},
  };
  for (const auto& c : cases) {
    QRect got = panelPlacement(c.anchor, c.panel, c.screen);
    EXPECT_EQ(got.topLeft(), c.want) << c.what << ": at " << got.x() << "," << got.y();
    EXPECT_EQ(got.size(), c.panel) << c.what;
    if (c.panel.width() <= c.screen.width() && c.panel.height() <= c.screen.height()) {
      EXPECT_TRUE(c.screen.contains(got)) << c.what;
    }
    // Never over the icon.
    if (c.panel.height() <= c.screen.height()) {
      EXPECT_FALSE(got.intersects(c.anchor)) << c.what;
    }
  }
}

}  // namespace
}  // namespace kelvane
