#include "menubar/ui/present/design.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(Design, PaletteResolution) {
  struct Case {
    DesktopAppearance theme;
    ColorScheme env;
    const DesktopPalette& want;
  } cases[] = {
      {DesktopAppearance::system, ColorScheme::dark, DesktopPalette::tokyoNight()},
      {DesktopAppearance::system, ColorScheme::light, DesktopPalette::porcelain()},
      {DesktopAppearance::porcelain, ColorScheme::dark, DesktopPalette::porcelain()},
      {DesktopAppearance::linen, ColorScheme::dark, DesktopPalette::linen()},
      {DesktopAppearance::tokyoNight, ColorScheme::light, DesktopPalette::tokyoNight()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.theme)));
    EXPECT_EQ(DesktopPalette::resolve(c.theme, c.env), c.want);
  }
  EXPECT_TRUE(DesktopPalette::resolve(DesktopAppearance::system, ColorScheme::dark).isDark);
  EXPECT_FALSE(DesktopPalette::linen().isDark);
}

TEST(Design, AppearanceNamesAndSchemes) {
  EXPECT_EQ(appearanceFromRaw("Tokyo Night"), DesktopAppearance::tokyoNight);
  EXPECT_EQ(appearanceFromRaw("tokyoNight"), std::nullopt);
  EXPECT_EQ(appearanceFromRaw("跟随系统"), DesktopAppearance::system);
  for (auto a : kAllAppearances) EXPECT_EQ(appearanceFromRaw(rawValue(a)), a);
  EXPECT_EQ(preferredColorScheme(DesktopAppearance::system), std::nullopt);
  EXPECT_EQ(preferredColorScheme(DesktopAppearance::tokyoNight), ColorScheme::dark);
  EXPECT_EQ(preferredColorScheme(DesktopAppearance::porcelain), ColorScheme::light);
  EXPECT_EQ(preferredColorScheme(DesktopAppearance::linen), ColorScheme::light);
}

TEST(Design, HexColoursAndPaletteValues) {
  EXPECT_EQ(Color::hex(0xFF16161E), Color::hex(0x16161E));
  EXPECT_EQ(Color::hex(0x3A45C4).text(), "#3A45C4");
  EXPECT_EQ(Color::hex(0x4650D6).withOpacity(0.45).text(), "#734650D6");
  // Spot checks of each palette and its stated coincidences.
  const auto& t = DesktopPalette::tokyoNight();
  const auto& p = DesktopPalette::porcelain();
  EXPECT_EQ(t[Role::canvas].text(), "#16161E");
  EXPECT_EQ(t[Role::accent], t[Role::solid]);
  EXPECT_EQ(p[Role::code], p[Role::soft]);
  EXPECT_EQ(DesktopPalette::linen()[Role::code].text(), "#FBEBD7");
  EXPECT_EQ(p[Role::badSoft].text(), "#FDE9EB");
}

TEST(Design, TonesAndComponents) {
  struct Case {
    CraftTone tone;
    Role fg, bg, metric;
  } cases[] = {
      {CraftTone::good, Role::good, Role::goodSoft, Role::good},
      {CraftTone::warn, Role::warn, Role::warnSoft, Role::warn},
      {CraftTone::bad, Role::bad, Role::badSoft, Role::bad},
      {CraftTone::accent, Role::accent, Role::soft, Role::accent},
      {CraftTone::muted, Role::muted, Role::quiet, Role::ink},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foregroundRole(c.tone), c.fg);
    EXPECT_EQ(backgroundRole(c.tone), c.bg);
    EXPECT_EQ(metricValueRole(c.tone), c.metric);
  }
  EXPECT_EQ(pillOutlineOpacity(DesktopPalette::tokyoNight()), 0.28);
  EXPECT_EQ(pillOutlineOpacity(DesktopPalette::porcelain()), 0.18);
  EXPECT_EQ(pillOutlineOpacity(DesktopPalette::linen()), 0.18);
  EXPECT_EQ(pillMark(true, std::string("bolt.fill")), PillMark::symbol);
  EXPECT_EQ(pillMark(false, std::nullopt), PillMark::none);
  EXPECT_EQ(pillMark(true, std::nullopt), PillMark::dot);
  EXPECT_FALSE(sectionDetailShown(std::string()));
  EXPECT_TRUE(sectionDetailShown(std::string("x")));
  CardMetrics card;
  EXPECT_EQ(card.padding, 16);
  EXPECT_EQ(card.cornerRadius, 10);
  EXPECT_FALSE(card.accentRail);
}

}  // namespace
}  // namespace kelvane
