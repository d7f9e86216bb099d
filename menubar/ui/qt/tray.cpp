/*
 * Computes where the tray's panel goes and paints the tray icon in code. An icon is built in
 * layers: a white rim, a badge in the state's colour, then a white sign drawn in a 24-unit box
 * that is scaled to the pixel size. The symbol name alone selects colour, shape and sign, and a
 * name that is neither paused nor sharing falls through to the idle picture.
 */
#include "menubar/ui/qt/tray.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

#include "menubar/core/monitor.h"
#include "menubar/ui/present/design.h"

namespace kelvane {

// Example: a 22 × 22 icon at (1880, 0) on a 1920 × 1080 screen is nearest to the top. A 316 × 400
// panel centred on it would start at x = 1891 - 158 = 1733, which is moved back to 1920 - 316 =
// 1604; y is 21 + 1 + 4 = 26.
QRect panelPlacement(const QRect& anchor, const QSize& panel, const QRect& screen) {
  int w = panel.width(), h = panel.height();
  // QRect's bottom() and right() are the last pixel inside, hence the + 1 where the panel is
  // placed after them.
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
  // The size test comes first because std::clamp is undefined when its upper bound is below the
  // lower one, as it would be for a panel larger than the screen.
  auto clamp = [](int v, int low, int size, int room) { return size >= room ? low : std::clamp(v, low, low + room - size); };
  at.setX(clamp(at.x(), screen.left(), w, screen.width()));
  at.setY(clamp(at.y(), screen.top(), h, screen.height()));
  return {at, panel};
}

namespace {

QColor colorOf(Role r) {
  // One fixed palette, so the badge does not change with the appearance chosen in the application.
  auto c = DesktopPalette::porcelain()[r];
  return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b));
}

constexpr int kTwoWavesMinPx = 20;
constexpr double kSignScale = 0.9;

// The signs, drawn in a 24 × 24 box.
void layers(QPainter& g) {
  QPainterPath top;
  top.moveTo(12, 4.5);
  top.lineTo(19, 8.5);
  top.lineTo(12, 12.5);
  top.lineTo(5, 8.5);
  top.closeSubpath();
  g.fillPath(top, Qt::white);
  QPen pen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  g.strokePath([] {
    QPainterPath p;
    p.moveTo(5, 12.5);
    p.lineTo(12, 16.5);
    p.lineTo(19, 12.5);
    p.moveTo(5, 16);
    p.lineTo(12, 20);
    p.lineTo(19, 16);
    return p;
  }(), pen);
}

void antenna(QPainter& g, int size) {
  g.setBrush(Qt::white);
  g.setPen(Qt::NoPen);
  g.drawEllipse(QPointF(12, 10.5), 2.2, 2.2);
  QPen pen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap);
  g.setPen(pen);
  g.drawLine(QPointF(12, 12), QPointF(12, 19.5));
  g.setBrush(Qt::NoBrush);
  // Waves to both sides: arcs of 100° around the horizontal, at two radii (one where two
  // would blur into each other).
  std::vector<double> radii = size < kTwoWavesMinPx ? std::vector<double>{5.6} : std::vector<double>{4.4, 7.4};
  for (double r : radii) {
    QRectF box(12 - r, 10.5 - r, 2 * r, 2 * r);
    // QPainter counts angles in sixteenths of a degree, counterclockwise from three o'clock: the
    // right arc runs from -50° to 50°, the left one from 130° to 230°.
    g.drawArc(box, -50 * 16, 100 * 16);
    g.drawArc(box, 130 * 16, 100 * 16);
  }
}

void hand(QPainter& g) {
  g.setPen(Qt::NoPen);
  g.setBrush(Qt::white);
  const double fingerWidth = 2.3;
  // Fingers start 2.6 apart and are 2.3 wide, which leaves a gap of 0.3. The palm below spans the
  // same 7.2 to 17.3 and covers their lower ends.
  const double xs[] = {7.2, 9.8, 12.4, 15.0}, tops[] = {7.6, 5.4, 5.8, 7.8};
  for (int i = 0; i < 4; ++i) g.drawRoundedRect(QRectF(xs[i], tops[i], fingerWidth, 9), fingerWidth / 2, fingerWidth / 2);
  g.drawRoundedRect(QRectF(7.2, 11.2, 10.1, 7.6), 3.2, 3.2);
  // The thumb, leaning out to the left.
  g.save();
  // The origin moves to the thumb's base first, so that the rotation swings its tip and not its
  // root.
  g.translate(7.6, 15.2);
  g.rotate(-38);
  g.drawRoundedRect(QRectF(-fingerWidth / 2, -6.2, fingerWidth, 6.6), fingerWidth / 2, fingerWidth / 2);
  g.restore();
}

}  // namespace

QColor trayBadgeColor(std::string_view symbol) {
  return colorOf(symbol == kPausedSymbol ? Role::warn : symbol == kSharingSymbol ? Role::good : Role::solid);
}

QImage trayIconImage(std::string_view symbol, int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, so the corners outside the badge must be cleared.
  img.fill(Qt::transparent);
  QPainter g(&img);
  g.setRenderHint(QPainter::Antialiasing);
  bool paused = symbol == kPausedSymbol, sharing = symbol == kSharingSymbol;
  QColor fill = trayBadgeColor(symbol);
  // The badge on whole pixels, in a white rim one pixel wide at the common tray sizes, so
  // that it shows on a dark panel.
  double rim = std::max(1.0, std::round(size / 22.0));
  // At 22 pixels the rim is 1, the outer radius 5.5 and the inner 4.5; at 64 they are 3, 16 and
  // 13. Taking the rim off the radius keeps its width even round the corners.
  double radius = size / 4.0;
  QRectF outer(0, 0, size, size), inner = outer.adjusted(rim, rim, -rim, -rim);
  g.setPen(Qt::NoPen);
  g.setBrush(QColor(255, 255, 255, 235));
  if (paused) g.drawEllipse(outer);
  else g.drawRoundedRect(outer, radius, radius);
  g.setBrush(fill);
  if (paused) g.drawEllipse(inner);
  else g.drawRoundedRect(inner, radius - rim, radius - rim);
  // The sign, a little inside the badge's edge.
  g.translate(size / 2.0, size / 2.0);
  // Between the two translations the scale works about the middle, so (12, 12) of the sign's box
  // lands on the image's centre at any size.
  g.scale(size / 24.0 * kSignScale, size / 24.0 * kSignScale);
  g.translate(-12, -12);
  if (paused) hand(g);
  else if (sharing) antenna(g, size);
  else layers(g);
  return img;
}

QIcon trayIcon(std::string_view symbol) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(trayIconImage(symbol, size)));
  return icon;
}

}  // namespace kelvane
