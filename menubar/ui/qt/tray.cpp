#include "menubar/ui/qt/tray.h"

#include <algorithm>

namespace kelvane {

QRect panelPlacement(const QRect& anchor, const QSize& panel, const QRect& screen) {
  int w = panel.width(), h = panel.height();
  int top = anchor.top() - screen.top(), bottom = screen.bottom() - anchor.bottom();
  int left = anchor.left() - screen.left(), right = screen.right() - anchor.right();
  int nearest = std::min({top, bottom, left, right});
  int cx = anchor.x() + anchor.width() / 2, cy = anchor.y() + anchor.height() / 2;
  QPoint at;
  // In a corner the bar along the top or the bottom is the likelier one.
  if (nearest == top) at = {cx - w / 2, anchor.bottom() + 1 + kPanelGapPx};
  else if (nearest == bottom) at = {cx - w / 2, anchor.top() - kPanelGapPx - h};
  else if (nearest == left) at = {anchor.right() + 1 + kPanelGapPx, cy - h / 2};
  else at = {anchor.left() - kPanelGapPx - w, cy - h / 2};
  auto clamp = [](int v, int low, int size, int room) { return size >= room ? low : std::clamp(v, low, low + room - size); };
  at.setX(clamp(at.x(), screen.left(), w, screen.width()));
  at.setY(clamp(at.y(), screen.top(), h, screen.height()));
  return {at, panel};
}

}  // namespace kelvane
