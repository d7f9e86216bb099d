#pragma once
// The tray icon's pictures and where its panel goes.
#include <QIcon>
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

// The tray's picture of a menu-bar symbol (monitor.h), size × size pixels: a white sign on a
// badge of the state's colour, rimmed in white, so that it shows on light and dark panels
// alike. Idle: stacked layers on a rounded square; sharing: an antenna sending both ways on a
// green one; paused: a raised hand on an amber disc. Another name draws the idle picture.
QImage trayIconImage(std::string_view symbol, int size);
// The colour of the badge of a symbol.
QColor trayBadgeColor(std::string_view symbol);
// The same at the sizes trays ask for.
QIcon trayIcon(std::string_view symbol);

}  // namespace kelvane
