/*
 * Checks where the panel lands beside the tray icon and how the icon for each state looks, without
 * a tray or a desktop. The placement cases compare panelPlacement with exact corners, then with
 * rules about the screen's bounds and the icon. The picture test lays each drawn icon over a light
 * and a dark panel, measures what stands out, and compares the states with each other. Its
 * enlarged pictures go to shots under the working directory; no check reads them.
 */
#include "menubar/ui/qt/tray.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>

#include <cmath>
#include <map>
#include <string>

#include "menubar/core/monitor.h"

namespace kelvane {
namespace {

TEST(PanelPlacement, BesideTheIconAndWholeOnItsScreen) {
  // Half of 316 is 158: an icon at x 600, 24 wide, has its centre at 612 and puts the panel at
  // 454. At x 1256 the same sum gives 1110, and 1110 + 316 passes 1280, so the panel is pushed
  // back to 964.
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
    // A panel larger than its screen cannot lie within it, so the two oversized rows are not held
    // to this.
    if (c.panel.width() <= c.screen.width() && c.panel.height() <= c.screen.height()) {
      EXPECT_TRUE(c.screen.contains(got)) << c.what;
    }
    // Never over the icon.
    if (c.panel.height() <= c.screen.height()) {
      // Width does not matter here: a panel that is too wide still fits under the icon. A screen
      // 300 high has no room for 420 below or above, so there the panel starts at 0 and covers the
      // icon.
      EXPECT_FALSE(got.intersects(c.anchor)) << c.what;
    }
  }
}

// Relative luminance as WCAG defines it, 0 for black and 1 for white; the channels are made linear
// before they are weighted.
double luminance(QColor c) {
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
double contrast(QColor a, QColor b) {
  double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}
// The target has no alpha, so the pixels read later are the blended colours. The painter is a
// temporary that ends with its statement, before the image is returned.
QImage over(const QImage& icon, QColor panel) {
  QImage out(icon.size(), QImage::Format_RGB32);
  out.fill(panel);
  QPainter(&out).drawImage(0, 0, icon);
  return out;
}

TEST(TrayIcon, EachStateItsOwnPictureLegibleOnLightAndDarkPanels) {
  const std::string_view symbols[] = {kIdleSymbol, kSharingSymbol, kPausedSymbol};
  const QColor light(0xF2, 0xF2, 0xF2), dark(0x1E, 0x1E, 0x1E);
  QDir().mkpath("shots");
  for (int size : {16, 22, 32}) {
    std::map<std::string_view, QImage> drawn;
    for (auto symbol : symbols) {
      QImage icon = trayIconImage(symbol, size);
      ASSERT_EQ(icon.size(), QSize(size, size));
      drawn[symbol] = icon;
      for (QColor panel : {light, dark}) {
        QImage shown = over(icon, panel);
        shown.scaled(size * 8, size * 8).save(QString("shots/tray-%1-%2-%3.png")
                                                  .arg(QString::fromUtf8(symbol.data(), symbol.size()))
                                                  .arg(size)
                                                  .arg(panel == light ? "light" : "dark"));
        // Much of the icon stands out from the panel, and the white sign fills much of its
        // middle (which neither the panel nor the rim reaches).
        int standsOut = 0, sign = 0, middle = 0;
        std::map<QRgb, int> counts;
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x) {
            QColor c = shown.pixelColor(x, y);
            if (contrast(c, panel) >= 3) ++standsOut;
            // At size 22 the margin is 22 / 4 = 5, so the middle runs from 5 to 16 both ways, 144
            // pixels, and the sign needs 18 of them.
            if (x >= size / 4 && x < size - size / 4 && y >= size / 4 && y < size - size / 4) {
              ++middle;
              if (luminance(c) > 0.8) ++sign;
            }
            ++counts[c.rgb()];
          }
        std::string what = std::string(symbol) + " at " + std::to_string(size) + (panel == light ? " on light" : " on dark");
        double area = size * size;
        EXPECT_GE(standsOut / area, 0.2) << what;
        EXPECT_GE(sign / double(middle), 0.12) << what;
        // Its outline shows: at the middle of its top and of its bottom, within three pixels.
        auto edge = [&](int y0, int dy) {
          double best = 0;
          for (int i = 0; i < 3; ++i) best = std::max(best, contrast(shown.pixelColor(size / 2, y0 + i * dy), panel));
          return best;
        };
        EXPECT_GE(edge(0, 1), 3) << what;
        EXPECT_GE(edge(size - 1, -1), 3) << what;
        // The badge: the commonest colour that is neither the panel nor the sign.
        QRgb badge = 0;
        int most = 0;
        for (auto [rgb, n] : counts)
          if (n > most && QColor(rgb) != panel && luminance(QColor(rgb)) <= 0.8) badge = rgb, most = n;
        EXPECT_GE(contrast(QColor(badge), Qt::white), 4.5) << what;
      }
    }
    // No two states look alike.
    for (auto a : symbols)
      for (auto b : symbols) {
        if (a >= b) continue;
        int differ = 0;
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x) {
            QColor p = drawn[a].pixelColor(x, y), q = drawn[b].pixelColor(x, y);
            // The summed difference of the three channels has to pass 60, so slight shading does
            // not count. At size 22 at least 121 of the 484 pixels must differ.
            if (std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 60) ++differ;
          }
        EXPECT_GE(differ, size * size / 4) << a << " and " << b << " at " << size;
      }
  }
  // An unknown name draws the idle picture.
  EXPECT_EQ(trayIconImage("no.such.symbol", 22), trayIconImage(kIdleSymbol, 22));
}

}  // namespace
}  // namespace kelvane
