/*
 * Decides which listed windows may be shared, names them with a grant, sizes their snapshot and
 * writes the chosen region back into the selection. The grant ID made from process, window number
 * and launch time is what ties the steps together: a region is saved only while the selection
 * still holds the grant the snapshot was taken for.
 */
#include "menubar/core/window_choice.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kelvane {

std::string windowGrantID(int32_t pid, uint32_t number, int64_t launchMs) {
  return std::to_string(pid) + ":" + std::to_string(number) + ":" + std::to_string(launchMs);
}

std::optional<WindowGrant> shareableGrant(const ShareableWindow& w, const std::set<std::string>& visualBundles,
                                          ScreenCapture& capture) {
  if (w.layer != 0) return std::nullopt;
  // Written as a negated "greater than" so that a NaN size is rejected too.
  if (!(w.frame.width > 1 && w.frame.height > 1)) return std::nullopt;
  if (!w.hasOwner || !w.bundleID || !visualBundles.contains(*w.bundleID)) return std::nullopt;
  auto launched = capture.launchDateMs(w.pid);
  if (!launched) return std::nullopt;
  WindowGrant g;
  g.bundle = *w.bundleID;
  g.id = windowGrantID(w.pid, w.number, *launched);
  g.title = w.appName + " · " + w.title + "  #" + std::to_string(w.number);
  return g;
}

PixelSize snapshotPixels(double width, double height) {
  double longSide = std::max(width, height);
  // A 3000 by 1000 window gets scale 0.5 and becomes 1500 by 500. For 500 by 400 the ratio is 3,
  // capped at 2, giving 1000 by 800. A side below one pixel is raised to 1.
  double scale = longSide < 1 ? kSnapshotMaxScale : std::min(kSnapshotLongSidePixels / longSide, kSnapshotMaxScale);
  auto side = [&](double v) {
    double px = std::trunc(scale * v);
    return px < 1 ? 1 : static_cast<int>(px);
  };
  return {side(width), side(height)};
}

std::string shortestDouble(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  double mag = std::abs(v);
  // Zero is excluded, or it would be written with an exponent instead of as "0.0".
  if (mag != 0 && (mag < 1e-4 || mag >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // The exponent with at least two digits: 5e-05, 1.5e+16.
    size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    if (digits.size() < 2) digits = "0" + digits;
    return mantissa + "e" + sign + digits;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string cropString(int width, int height, double minX, double minY, double maxX, double maxY) {
  return std::to_string(width) + "," + std::to_string(height) + "," + shortestDouble(minX) + "," +
         shortestDouble(minY) + "," + shortestDouble(maxX) + "," + shortestDouble(maxY);
}

bool saveRegion(Selection& selection, const CropSource& source, const std::optional<Rect>& region) {
  if (!selection.window || selection.window->id != source.grant.id || selection.window->bundle != source.grant.bundle)
    return false;
  if (!region) {
    selection.window->crop.reset();
    return true;
  }
  selection.window->crop = cropString(source.width, source.height, region->minX(), region->minY(), region->maxX(),
                                      region->maxY());
  // Set only when a region is saved; going back to the whole window leaves the flag as it is.
  selection.pictureOnly = true;
  return true;
}

}  // namespace kelvane
