#pragma once
// The design system: the colour themes, their three palettes and the tones.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "menubar/core/monitor.h"

namespace kelvane {

enum class ColorScheme { light, dark };

inline constexpr std::array<DesktopAppearance, 4> kAllAppearances = {
    DesktopAppearance::system, DesktopAppearance::tokyoNight, DesktopAppearance::porcelain,
    DesktopAppearance::linen};

// The raw value, which is also the id and the picker's label.
std::string_view rawValue(DesktopAppearance a);
std::optional<DesktopAppearance> appearanceFromRaw(std::string_view raw);
// None for system: the system decides.
std::optional<ColorScheme> preferredColorScheme(DesktopAppearance a);

// An sRGB colour with opacity.
struct Color {
  double r = 0, g = 0, b = 0, opacity = 1;
  static Color hex(uint32_t rgb, double opacity = 1);
  // "#RRGGBB", or "#AARRGGBB" below full opacity.
  std::string text() const;
  Color withOpacity(double o) const { return {r, g, b, o}; }
  friend bool operator==(const Color&, const Color&) = default;
};

// The palette roles, in field order.
enum class Role {
  canvas, sidebar, surface, quiet, soft, hairline, ink, muted, accent, solid, onSolid,
  good, goodSoft, warn, warnSoft, bad, badSoft, terminal, code,
};
inline constexpr size_t kRoleCount = 19;
std::string_view roleName(Role r);

struct DesktopPalette {
  bool isDark = false;
  std::array<Color, kRoleCount> colors{};

  Color operator[](Role r) const { return colors[static_cast<size_t>(r)]; }

  static const DesktopPalette& tokyoNight();
  static const DesktopPalette& porcelain();
  static const DesktopPalette& linen();
  static DesktopPalette resolve(DesktopAppearance a, ColorScheme systemScheme);

  friend bool operator==(const DesktopPalette&, const DesktopPalette&) = default;
};

std::string_view toneName(CraftTone t);
Role foregroundRole(CraftTone t);
Role backgroundRole(CraftTone t);
inline Color foreground(CraftTone t, const DesktopPalette& p) { return p[foregroundRole(t)]; }
inline Color background(CraftTone t, const DesktopPalette& p) { return p[backgroundRole(t)]; }

// The status pill's outline opacity and leading mark.
inline double pillOutlineOpacity(const DesktopPalette& p) { return p.isDark ? 0.28 : 0.18; }
enum class PillMark { none, dot, symbol };
inline PillMark pillMark(bool showDot, const std::optional<std::string>& systemImage) {
  if (systemImage) return PillMark::symbol;
  return showDot ? PillMark::dot : PillMark::none;
}
// The metric cell's value colour: a muted cell draws its value in ink.
inline Role metricValueRole(CraftTone t) { return t == CraftTone::muted ? Role::ink : foregroundRole(t); }
// The section label shows its detail only when it is set and not empty.
inline bool sectionDetailShown(const std::optional<std::string>& detail) { return detail && !detail->empty(); }

struct CardMetrics {
  double padding = 16;
  double cornerRadius = 10;
  std::optional<Color> accentRail;
};

}  // namespace kelvane
