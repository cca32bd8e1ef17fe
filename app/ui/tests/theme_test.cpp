/*
 * Checks how a palette is built from a few inputs and how the running theme hands it out. The
 * palette tests are pure: they fill a ThemeInputs, call PelkTheme::custom and compare the
 * resulting colours, or read the two built-in themes. The later tests go through Theme::current(),
 * one object shared by them all, so each applies the theme or scale it needs first, and changes to
 * scale and reduced motion are undone at the end. InterfaceColors and InterfaceCard are read right
 * after such a change.
 */
#include <gtest/gtest.h>

#include "theme/pelk_theme.h"
#include "theme/theme.h"
#include "clock.h"
#include "widgets/interface_surface.h"

using namespace pelk;

namespace {
// Alpha comes first, as in "#B3FFFFFF"; upper case is needed because QColor::name returns
// lower-case digits.
QString hex(const QColor& c) { return c.name(QColor::HexArgb).toUpper(); }
}  // namespace

TEST(PelkTheme, BuiltInThemesCarryTheirTables) {
  const ThemeData night = PelkTheme::dark(), day = PelkTheme::light();
  EXPECT_TRUE(night.dark());
  EXPECT_FALSE(day.dark());
  EXPECT_EQ(hex(night.colors.wallpaperFirst), "#FF0E1621");
  EXPECT_EQ(hex(night.colors.bubble), "#FF2B5278");
  EXPECT_EQ(hex(night.colors.panel), "#FF17212B");
  EXPECT_EQ(hex(day.colors.bubble), "#FFE3FEE0");
  EXPECT_EQ(hex(day.colors.timeOut), "#FF45AF54");
  EXPECT_EQ(hex(night.scheme.primary), "#FF5EB5F7");
  EXPECT_EQ(hex(night.scheme.surfaceLow), "#FF1C2733");
  EXPECT_EQ(hex(day.scheme.surfaceContainer), "#FFF1F1F1");
  EXPECT_EQ(hex(day.scheme.onSurfaceVariant), "#FF707579");
}

// No bubble is set here, so its colour is derived from the accent.
TEST(PelkTheme, CustomDayFromAccentOnly) {
  ThemeInputs in;
  in.accent = QColor::fromRgba(0xFF3390ECu);
  in.wallpaper = {QColor::fromRgba(0xFFAABBCCu)};
  const ThemeData d = PelkTheme::custom(in);
  const QColor b = d.colors.bubble;
  EXPECT_NEAR(b.toHsl().lightnessF(), 0.93, 0.01);
  // The accent's own HSL saturation is about 0.83, so this bound shows that the derived bubble is
  // capped; the extra 0.001 leaves room for rounding.
  EXPECT_LE(b.toHsl().hslSaturationF(), 0.751);
  EXPECT_EQ(hex(d.colors.textOut), "#FF000000");
  EXPECT_EQ(hex(d.colors.bubbleIn), "#FFFFFFFF");
  EXPECT_EQ(hex(d.colors.textIn), "#FF000000");
  EXPECT_EQ(hex(d.colors.timeIn), "#FF8E9BA7");
  EXPECT_EQ(hex(d.colors.muted), "#FF707579");
  EXPECT_EQ(hex(d.colors.divider), "#FFDADCE0");
  EXPECT_EQ(hex(d.colors.online), "#FF0AC630");
  // Light bubble: ticks and outgoing times follow the accent.
  EXPECT_NEAR(d.colors.checks.toHsl().lightnessF(), 0.42, 0.01);
  EXPECT_NEAR(d.colors.timeOut.toHsl().lightnessF(), 0.38, 0.01);
  // One wallpaper colour: first equals last.
  EXPECT_EQ(d.colors.wallpaperFirst, d.colors.wallpaperLast);
  EXPECT_EQ(d.scheme.primary, in.accent);
  EXPECT_EQ(hex(d.scheme.surfaceLow), "#FFF4F4F5");
}

TEST(PelkTheme, CustomDayWithDarkBubbleHasWhiteTicks) {
  // Text follows the lightness of the bubble it sits on, not the mode: this is a day theme, yet
  // both dark bubbles get white text.
  ThemeInputs in;
  in.accent = QColor::fromRgba(0xFF3390ECu);
  in.bubble = QColor::fromRgba(0xFF102030u);
  in.bubbleIn = QColor::fromRgba(0xFF203040u);
  in.wallpaper = {QColor::fromRgba(0xFF111111u), QColor::fromRgba(0xFF222222u)};
  const ThemeData d = PelkTheme::custom(in);
  EXPECT_EQ(hex(d.colors.textOut), "#FFFFFFFF");
  EXPECT_EQ(hex(d.colors.checks), "#FFFFFFFF");
  // 0xB3 is 179 of 255, so times are white at about 70% opacity.
  EXPECT_EQ(hex(d.colors.timeOut), "#B3FFFFFF");
  EXPECT_EQ(hex(d.colors.textIn), "#FFFFFFFF");
  EXPECT_EQ(hex(d.colors.timeIn), "#B3FFFFFF");
  EXPECT_EQ(hex(d.colors.wallpaperLast), "#FF222222");
}

TEST(PelkTheme, BubbleOpacity) {
  struct Case { double outA; int alpha; };
  // Opacity lands on the nearest of 255 steps: 0.999 gives 254.7, hence 255, and 0.5 gives 127.5,
  // hence 128.
  for (const Case c : {Case{1.0, 255}, Case{0.999, 255}, Case{0.5, 128}}) {
    ThemeInputs in;
    in.accent = QColor::fromRgba(0xFF3390ECu);
    in.bubble = QColor::fromRgba(0xFFF0F0F0u);
    in.outA = c.outA;
    in.wallpaper = {QColor(Qt::white)};
    const ThemeData d = PelkTheme::custom(in);
    EXPECT_EQ(d.colors.bubble.alpha(), c.alpha) << c.outA;
    // The text is chosen from the opaque bubble.
    EXPECT_EQ(hex(d.colors.textOut), "#FF000000");
  }
}

// With only one wallpaper colour given, night surfaces are that colour mixed towards white or
// black by a fixed share.
TEST(PelkTheme, CustomNightDerivesFromWallpaper) {
  ThemeInputs in;
  in.accent = QColor::fromRgba(0xFF3390ECu);
  in.dark = true;
  in.wallpaper = {QColor::fromRgba(0xFF101820u)};
  const ThemeData d = PelkTheme::custom(in);
  const QColor first(0xFF101820u);
  EXPECT_EQ(d.colors.panel, tone::mix(first, Qt::white, 0.05));
  EXPECT_EQ(d.colors.muted, tone::mix(first, Qt::white, 0.5));
  EXPECT_EQ(d.colors.bubbleIn, tone::mix(first, Qt::white, 0.1));
  EXPECT_EQ(hex(d.colors.textIn), "#FFF5F5F5");
  EXPECT_EQ(d.colors.divider, tone::mix(first, Qt::black, 0.35));
  EXPECT_NEAR(d.colors.bubble.toHsl().lightnessF(), 0.34, 0.01);
  EXPECT_EQ(d.colors.accent, d.colors.bubble);
  // The accent's lightness is about 0.56; at night the primary is raised to 0.68, while the bubble
  // above is lowered to 0.34.
  EXPECT_NEAR(d.scheme.primary.toHsl().lightnessF(), 0.68, 0.01);
  EXPECT_EQ(d.scheme.surfaceLowest, tone::mix(first, Qt::black, 0.25));
  EXPECT_EQ(d.scheme.surfaceContainer, tone::mix(first, Qt::white, 0.14));
  EXPECT_TRUE(d.dark());
}

// The ends must match exactly, or a finished fade would not equal the theme it was heading for.
TEST(PelkTheme, LerpMovesEveryColour) {
  const PelkColors a = PelkTheme::light().colors, b = PelkTheme::dark().colors;
  EXPECT_EQ(a.lerp(b, 0), a);
  EXPECT_EQ(a.lerp(b, 1), b);
  EXPECT_EQ(a.lerp(b, 0.5).panel, tone::mix(a.panel, b.panel, 0.5));
}

TEST(Theme, ScaleGoesThroughMetricsAndFonts) {
  Theme& t = Theme::current();
  const quint64 v = t.version();
  t.setScale(1.5);
  EXPECT_EQ(t.px(20), 30);
  EXPECT_EQ(t.font(16).pixelSize(), 24);
  EXPECT_GT(t.version(), v);
  // A scale this close to 1 snaps to exactly 1.0, which also leaves the shared theme unscaled for
  // the tests that follow.
  t.setScale(1.004);  // within 0.005 of 1
  EXPECT_EQ(t.scale(), 1.0);
  EXPECT_EQ(t.px(20), 20);
}

TEST(InterfaceColors, FollowTheThemeAtOnce) {
  Theme& t = Theme::current();
  // Passing false skips the cross-fade; otherwise the colours read next would still be those of
  // the previous theme.
  t.apply(PelkTheme::dark(), false);
  EXPECT_TRUE(InterfaceColors::dark());
  // The base is the night panel colour, darkened by 22%; by day it is white with 5.5% of the
  // accent.
  EXPECT_EQ(InterfaceColors::canvas(), tone::mix(QColor::fromRgba(0xFF17212Bu), Qt::black, 0.22));
  EXPECT_EQ(InterfaceColors::line(), QColor(255, 255, 255, 19));
  EXPECT_EQ(InterfaceColors::shadow().alpha(), 26);
  t.apply(PelkTheme::light(), false);
  EXPECT_EQ(InterfaceColors::canvas(), tone::mix(Qt::white, QColor::fromRgba(0xFF3390ECu), 0.055));
  EXPECT_EQ(InterfaceColors::panel(), QColor(Qt::white));
  EXPECT_EQ(InterfaceColors::shadow().alpha(), 6);
}

// Position 0 is the tinted start of the gradient and 1 its end; without a tint the start is
// already the panel colour.
TEST(InterfaceCard, TintGradientEndsAtThePlainFill) {
  Theme::current().apply(PelkTheme::light(), false);
  InterfaceCard plain(QMargins(8, 8, 8, 8));
  EXPECT_EQ(plain.fillAt(0), InterfaceColors::panel());
  InterfaceCard tinted(QMargins(8, 8, 8, 8), QColor(Qt::red));
  EXPECT_NE(tinted.fillAt(0), InterfaceColors::panel());
  EXPECT_EQ(tinted.fillAt(1), InterfaceColors::panel());
}

TEST(Theme, ThemeSwitchCrossFadesOverTwoHundredMs) {
  FakeClock clock;
  ScopedClock scoped(clock);
  Theme& t = Theme::current();
  t.apply(PelkTheme::light(), false);
  // The fade starts from the colours on show, so nothing has changed until the clock moves.
  t.apply(PelkTheme::dark());
  EXPECT_EQ(t.colors(), PelkTheme::light().colors);
  clock.advance(96);
  EXPECT_NE(t.colors(), PelkTheme::light().colors);
  EXPECT_NE(t.colors(), PelkTheme::dark().colors);
  // 96 + 120 = 216 ms, past the 200 ms fade, so the whole data must now equal the target.
  clock.advance(120);
  EXPECT_EQ(t.data(), PelkTheme::dark());
  // With reduced motion the switch completes without the clock advancing; the flag is static, so
  // it has to be cleared again below.
  Motion::setReduced(true);
  t.apply(PelkTheme::light());
  EXPECT_EQ(t.data(), PelkTheme::light());
  Motion::setReduced(false);
}
