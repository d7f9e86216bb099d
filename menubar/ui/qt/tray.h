#pragma once
// The tray icon's pictures and where its panel goes.
#include <QImage>
#include <QRect>

#include <string_view>

namespace kelvane {

// Space between the tray icon and its panel.
inline constexpr int kPanelGapPx = 4;

// The panel's place: beside the anchor (the tray icon, or the pointer) on the side away from
// the screen edge nearest to it, centred on it along that edge, and moved as little as needed
// to lie whole on the screen (its top left corner when it is larger than the screen).
QRect panelPlacement(const QRect& anchor, const QSize& panel, const QRect& screen);

}  // namespace kelvane
