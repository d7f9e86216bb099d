/*
 * Maps theme, role and tone enums to names and colours for the interface. A palette is an array
 * indexed by Role, filled from a hex table in the same order; resolve picks one palette from the
 * chosen appearance and the system's scheme. Tones hold no colours of their own: they choose a
 * foreground and a background role, which the palette then turns into colours.
 */
#include "menubar/ui/present/design.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelvane {

std::string_view rawValue(DesktopAppearance a) {
  switch (a) {
    case DesktopAppearance::system: return "跟随系统";
    case DesktopAppearance::tokyoNight: return "Tokyo Night";
    case DesktopAppearance::porcelain: return "Porcelain";
    case DesktopAppearance::linen: return "Linen";
  }
  return "";
}

std::optional<DesktopAppearance> appearanceFromRaw(std::string_view raw) {
  // Matches the whole name exactly, including case, by comparing against rawValue, so the two
  // directions cannot drift apart. An unknown name gives nullopt rather than a default theme.
  for (auto a : kAllAppearances)
    if (rawValue(a) == raw) return a;
  return std::nullopt;
}

std::optional<ColorScheme> preferredColorScheme(DesktopAppearance a) {
  switch (a) {
    case DesktopAppearance::system: return std::nullopt;
    case DesktopAppearance::tokyoNight: return ColorScheme::dark;
    case DesktopAppearance::porcelain:
    case DesktopAppearance::linen: return ColorScheme::light;
  }
  return std::nullopt;
}

Color Color::hex(uint32_t rgb, double opacity) {
  // Each channel is shifted down and masked to one byte, then scaled to 0..1. For 0x7AA2F7 red is
  // 0x7A, or 122 / 255, about 0.478. Bits above the lowest 24 are ignored.
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, opacity};
}

std::string Color::text() const {
  // Clamps before scaling, so an out-of-range channel cannot spill past two hex digits, and rounds
  // so that values made by hex() come back unchanged.
  auto byte = [](double v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  char buf[16];
  if (opacity >= 1)
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", byte(r), byte(g), byte(b));
  else
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", byte(opacity), byte(r), byte(g), byte(b));
  return buf;
}

std::string_view roleName(Role r) {
  // Must follow the order of Role, since the enum value is the index. A new role needs its place
  // here, in kRoleCount and in each palette table.
  static constexpr std::array<std::string_view, kRoleCount> names = {
      "canvas", "sidebar", "surface", "quiet", "soft", "hairline", "ink", "muted", "accent", "solid",
      "onSolid", "good", "goodSoft", "warn", "warnSoft", "bad", "badSoft", "terminal", "code"};
  return names[static_cast<size_t>(r)];
}

namespace {
DesktopPalette paletteOf(bool dark, std::array<uint32_t, kRoleCount> hex) {
  DesktopPalette p;
  p.isDark = dark;
  // The position in the table decides the role: the entry at index 8 becomes accent. A table that
  // is too short still compiles and leaves its last roles black.
  for (size_t i = 0; i < kRoleCount; ++i) p.colors[i] = Color::hex(hex[i]);
  return p;
}
}  // namespace

const DesktopPalette& DesktopPalette::tokyoNight() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const DesktopPalette p = paletteOf(
      true, {0x16161E, 0x13141C, 0x1A1B26, 0x212333, 0x262B45, 0x333852, 0xC8D3F5, 0x9AA5CE, 0x7AA2F7, 0x7AA2F7,
             0x11131C, 0x9ECE6A, 0x1D2E22, 0xE0AF68, 0x332919, 0xFF757F, 0x3A1E26, 0x15161E, 0xC0CAF5});
  return p;
}
const DesktopPalette& DesktopPalette::porcelain() {
  static const DesktopPalette p = paletteOf(
      false, {0xF5F6F9, 0xECEEF4, 0xFFFFFF, 0xEFF1F6, 0xE9ECFD, 0xDCDFE8, 0x12151F, 0x555C6E, 0x3A45C4, 0x4650D6,
              0xFFFFFF, 0x0E6847, 0xE3F5EC, 0x8A4B00, 0xFFF0D0, 0xB3262E, 0xFDE9EB, 0x12141F, 0xE9ECFD});
  return p;
}
const DesktopPalette& DesktopPalette::linen() {
  static const DesktopPalette p = paletteOf(
      false, {0xF6F2E9, 0xEFE9DC, 0xFFFDF8, 0xF1EBDE, 0xF7E5D3, 0xE3D8C5, 0x27221B, 0x675745, 0x8A3F17, 0x954219,
              0xFFFFFF, 0x25603F, 0xE6F2EA, 0x7C3F08, 0xF8E6CC, 0x9F2323, 0xFAE7E7, 0x221E1A, 0xFBEBD7});
  return p;
}

DesktopPalette DesktopPalette::resolve(DesktopAppearance a, ColorScheme systemScheme) {
  switch (a) {
    case DesktopAppearance::porcelain: return porcelain();
    case DesktopAppearance::linen: return linen();
    case DesktopAppearance::tokyoNight: return tokyoNight();
    case DesktopAppearance::system: break;
  }
  // Linen is reached by explicit choice alone; following the system leads to Tokyo Night or
  // Porcelain.
  return systemScheme == ColorScheme::dark ? tokyoNight() : porcelain();
}

std::string_view toneName(CraftTone t) {
  switch (t) {
    case CraftTone::good: return "good";
    case CraftTone::warn: return "warn";
    case CraftTone::bad: return "bad";
    case CraftTone::accent: return "accent";
    case CraftTone::muted: return "muted";
  }
  return "";
}

Role foregroundRole(CraftTone t) {
  switch (t) {
    case CraftTone::good: return Role::good;
    case CraftTone::warn: return Role::warn;
    case CraftTone::bad: return Role::bad;
    case CraftTone::accent: return Role::accent;
    case CraftTone::muted: return Role::muted;
  }
  return Role::muted;
}

Role backgroundRole(CraftTone t) {
  switch (t) {
    case CraftTone::good: return Role::goodSoft;
    case CraftTone::warn: return Role::warnSoft;
    case CraftTone::bad: return Role::badSoft;
    // Accent and muted have no soft role named after them, so they borrow soft and quiet.
    case CraftTone::accent: return Role::soft;
    case CraftTone::muted: return Role::quiet;
  }
  return Role::quiet;
}

}  // namespace kelvane
