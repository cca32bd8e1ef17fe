#pragma once
#include <QColor>
#include <QList>
#include <optional>

namespace pelk {

// Colour helpers of the theme derivations.
namespace tone {
QColor mix(const QColor& a, const QColor& b, double t);  // every channel, alpha included
QColor contrast(const QColor& c);                        // black on light colours, else white
double luminance(const QColor& c);                       // relative luminance, 0..1
QColor withLightness(const QColor& c, double lightness, double maxSaturation = 1.0);
QColor opaque(const QColor& c, double alpha);            // alpha < 0.999 replaces the opacity
QColor withAlpha(const QColor& c, double alpha);
}  // namespace tone

// The sixteen messenger colours every theme carries.
struct PelkColors {
  QColor wallpaperFirst, wallpaperLast, bubbleIn, bubble, textIn, textOut, timeIn, timeOut,
      checks, link, online, unread, muted, divider, accent, panel;

  PelkColors lerp(const PelkColors& other, double t) const;
  bool operator==(const PelkColors&) const = default;
};

// The colour scheme of the standard controls.
struct SchemeColors {
  bool dark = false;
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondaryContainer, onSecondaryContainer;
  QColor surface, surfaceLowest, surfaceLow, surfaceContainer, onSurface, onSurfaceVariant;
  QColor error, onError, errorContainer, onErrorContainer;

  SchemeColors lerp(const SchemeColors& other, double t) const;
  bool operator==(const SchemeColors&) const = default;
};

struct ThemeData {
  SchemeColors scheme;
  PelkColors colors;
  bool dark() const { return scheme.dark; }
  bool operator==(const ThemeData&) const = default;
};

// What a custom theme is made from (the values of a theme description).
struct ThemeInputs {
  QColor accent;
  bool dark = false;
  std::optional<QColor> bubble, bubbleIn;
  QList<QColor> wallpaper;  // at least one
  double outA = 1, inA = 1;
  std::optional<QColor> timeOut, timeIn, panel, link, checks, textOut, textIn, online, unread,
      muted, divider;
};

struct PelkTheme {
  static ThemeData light();
  static ThemeData dark();
  static ThemeData custom(const ThemeInputs& in);
};

}  // namespace pelk
