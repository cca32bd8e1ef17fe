/*
 * Builds complete themes: two fixed ones and one derived from a few inputs. The tone helpers
 * blend, relight and judge colours; generated() turns one seed into the container and error
 * colours of a scheme, and the three theme builders then overwrite or fill in the rest. In a
 * custom theme a colour given by the caller wins over the derived one, and text colours follow the
 * brightness of the bubble under them. The lerp methods blend two finished themes colour by colour
 * for a cross-fade.
 */
#include "theme/pelk_theme.h"

#include <QtMath>
#include <algorithm>

namespace pelk {

namespace tone {

QColor mix(const QColor& a, const QColor& b, double t) {
  // Rounded per channel, and clamped so that a t outside 0..1 cannot leave the byte range. White
  // mixed 0.04 toward black: 255 - 10.2 = 244.8, which gives 245.
  auto ch = [t](int x, int y) { return std::clamp(qRound(x + (y - x) * t), 0, 255); };
  return QColor(ch(a.red(), b.red()), ch(a.green(), b.green()), ch(a.blue(), b.blue()),
                ch(a.alpha(), b.alpha()));
}

double luminance(const QColor& c) {
  // Undoes the sRGB curve before weighting, since the weights apply to linear light. They add up
  // to 1, so white gives 1 and black 0; alpha plays no part.
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : qPow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

QColor contrast(const QColor& c) {
  // The limit is in linear light, so it lies well above middle grey: grey 128 has a luminance of
  // about 0.22 and gets white, and black starts at about grey 188.
  return luminance(c) > 0.5 ? QColor::fromRgba(0xFF000000u) : QColor::fromRgba(0xFFFFFFFFu);
}

QColor withLightness(const QColor& c, double lightness, double maxSaturation) {
  const QColor hsl = c.toHsl();
  // A grey has no hue and reports -1; it is raised to 0, which changes nothing visible because its
  // saturation is 0. Alpha is carried over from the input.
  const double h = std::max(0.0, double(hsl.hslHueF()));
  const double s = std::min(double(hsl.hslSaturationF()), maxSaturation);
  return QColor::fromHslF(h, s, lightness, c.alphaF()).toRgb();
}

// From 0.999 upward the colour keeps the alpha it came with, so passing 1 does not force a
// translucent colour to be solid.
QColor opaque(const QColor& c, double alpha) { return alpha < 0.999 ? withAlpha(c, alpha) : c; }

QColor withAlpha(const QColor& c, double alpha) {
  QColor r = c;
  // Replaces the alpha instead of multiplying it: 0.5 gives 128 whatever the colour had before.
  r.setAlpha(std::clamp(qRound(alpha * 255), 0, 255));
  return r;
}

}  // namespace tone

namespace {

using tone::contrast;
using tone::mix;
using tone::opaque;
using tone::withLightness;

const QColor kBlack(0xFF000000u);
const QColor kWhite(0xFFFFFFFFu);

// The generated entries of a scheme: containers and error colours from the seed.
SchemeColors generated(const QColor& seed, bool dark) {
  // surfaceLowest, surfaceLow, surfaceContainer and onSurfaceVariant are not set here and stay
  // invalid colours, so a caller has to fill them before the scheme is used.
  SchemeColors s;
  s.dark = dark;
  s.primary = withLightness(seed, dark ? 0.7 : 0.4);
  s.onPrimary = contrast(s.primary);
  s.primaryContainer = withLightness(seed, dark ? 0.3 : 0.9);
  s.onPrimaryContainer = withLightness(seed, dark ? 0.9 : 0.12);
  // Same lightness idea as the primary container, but saturation is capped at 0.3, so a vivid seed
  // still gives a subdued pair.
  s.secondaryContainer = withLightness(seed, dark ? 0.28 : 0.9, 0.3);
  s.onSecondaryContainer = withLightness(seed, dark ? 0.9 : 0.12, 0.3);
  s.error = dark ? QColor::fromRgba(0xFFF2B8B5u) : QColor::fromRgba(0xFFB3261Eu);
  s.onError = dark ? QColor::fromRgba(0xFF601410u) : kWhite;
  s.errorContainer = dark ? QColor::fromRgba(0xFF8C1D18u) : QColor::fromRgba(0xFFF9DEDCu);
  s.onErrorContainer = dark ? QColor::fromRgba(0xFFF9DEDCu) : QColor::fromRgba(0xFF410E0Bu);
  s.surface = dark ? QColor::fromRgba(0xFF141218u) : QColor::fromRgba(0xFFFEF7FFu);
  s.onSurface = dark ? QColor::fromRgba(0xFFE6E0E9u) : QColor::fromRgba(0xFF1D1B20u);
  return s;
}

}  // namespace

// A colour added to the struct needs its line here too; without it the blended result carries an
// invalid colour for the length of a cross-fade.
PelkColors PelkColors::lerp(const PelkColors& o, double t) const {
  PelkColors r;
  r.wallpaperFirst = mix(wallpaperFirst, o.wallpaperFirst, t);
  r.wallpaperLast = mix(wallpaperLast, o.wallpaperLast, t);
  r.bubbleIn = mix(bubbleIn, o.bubbleIn, t);
  r.bubble = mix(bubble, o.bubble, t);
  r.textIn = mix(textIn, o.textIn, t);
  r.textOut = mix(textOut, o.textOut, t);
  r.timeIn = mix(timeIn, o.timeIn, t);
  r.timeOut = mix(timeOut, o.timeOut, t);
  r.checks = mix(checks, o.checks, t);
  r.link = mix(link, o.link, t);
  r.online = mix(online, o.online, t);
  r.unread = mix(unread, o.unread, t);
  r.muted = mix(muted, o.muted, t);
  r.divider = mix(divider, o.divider, t);
  r.accent = mix(accent, o.accent, t);
  r.panel = mix(panel, o.panel, t);
  return r;
}

SchemeColors SchemeColors::lerp(const SchemeColors& o, double t) const {
  SchemeColors r;
  // A flag cannot be blended: it switches halfway, and at exactly 0.5 the other scheme's value
  // already counts.
  r.dark = t < 0.5 ? dark : o.dark;
  r.primary = mix(primary, o.primary, t);
  r.onPrimary = mix(onPrimary, o.onPrimary, t);
  r.primaryContainer = mix(primaryContainer, o.primaryContainer, t);
  r.onPrimaryContainer = mix(onPrimaryContainer, o.onPrimaryContainer, t);
  r.secondaryContainer = mix(secondaryContainer, o.secondaryContainer, t);
  r.onSecondaryContainer = mix(onSecondaryContainer, o.onSecondaryContainer, t);
  r.surface = mix(surface, o.surface, t);
  r.surfaceLowest = mix(surfaceLowest, o.surfaceLowest, t);
  r.surfaceLow = mix(surfaceLow, o.surfaceLow, t);
  r.surfaceContainer = mix(surfaceContainer, o.surfaceContainer, t);
  r.onSurface = mix(onSurface, o.onSurface, t);
  r.onSurfaceVariant = mix(onSurfaceVariant, o.onSurfaceVariant, t);
  r.error = mix(error, o.error, t);
  r.onError = mix(onError, o.onError, t);
  r.errorContainer = mix(errorContainer, o.errorContainer, t);
  r.onErrorContainer = mix(onErrorContainer, o.onErrorContainer, t);
  return r;
}

ThemeData PelkTheme::dark() {
  ThemeData d;
  // Designated initialisers have to keep the order in which PelkColors declares its fields.
  d.colors = {
      .wallpaperFirst = QColor::fromRgba(0xFF0E1621u),
      .wallpaperLast = QColor::fromRgba(0xFF16222Fu),
      .bubbleIn = QColor::fromRgba(0xFF182533u),
      .bubble = QColor::fromRgba(0xFF2B5278u),
      .textIn = QColor::fromRgba(0xFFF5F5F5u),
      .textOut = QColor::fromRgba(0xFFFFFFFFu),
      .timeIn = QColor::fromRgba(0xFF6D7F8Fu),
      .timeOut = QColor::fromRgba(0xFF7DA8D3u),
      .checks = QColor::fromRgba(0xFF64B5EFu),
      .link = QColor::fromRgba(0xFF6AB2F2u),
      .online = QColor::fromRgba(0xFF4FAE4Eu),
      .unread = QColor::fromRgba(0xFF3E6A96u),
      .muted = QColor::fromRgba(0xFF7F91A4u),
      .divider = QColor::fromRgba(0xFF0B1118u),
      .accent = QColor::fromRgba(0xFF2B5278u),
      .panel = QColor::fromRgba(0xFF17212Bu),
  };
  // The reference lets the lines below overwrite single entries; the containers and error colours
  // stay as generated from the seed.
  SchemeColors& s = d.scheme = generated(QColor::fromRgba(0xFF5288C1u), true);
  s.primary = QColor::fromRgba(0xFF5EB5F7u);
  s.onPrimary = kWhite;
  s.surface = QColor::fromRgba(0xFF17212Bu);
  s.surfaceLowest = QColor::fromRgba(0xFF0E1621u);
  s.surfaceLow = QColor::fromRgba(0xFF1C2733u);
  s.surfaceContainer = QColor::fromRgba(0xFF242F3Du);
  s.onSurface = QColor::fromRgba(0xFFF5F5F5u);
  s.onSurfaceVariant = QColor::fromRgba(0xFF7F91A4u);
  return d;
}

ThemeData PelkTheme::light() {
  ThemeData d;
  d.colors = {
      .wallpaperFirst = QColor::fromRgba(0xFFC6DDB4u),
      .wallpaperLast = QColor::fromRgba(0xFFE3EDC8u),
      .bubbleIn = QColor::fromRgba(0xFFFFFFFFu),
      .bubble = QColor::fromRgba(0xFFE3FEE0u),
      .textIn = QColor::fromRgba(0xFF000000u),
      .textOut = QColor::fromRgba(0xFF000000u),
      .timeIn = QColor::fromRgba(0xFF8E9BA7u),
      .timeOut = QColor::fromRgba(0xFF45AF54u),
      .checks = QColor::fromRgba(0xFF45AF54u),
      .link = QColor::fromRgba(0xFF3390ECu),
      .online = QColor::fromRgba(0xFF0AC630u),
      .unread = QColor::fromRgba(0xFF3390ECu),
      .muted = QColor::fromRgba(0xFF707579u),
      .divider = QColor::fromRgba(0xFFDADCE0u),
      .accent = QColor::fromRgba(0xFF3390ECu),
      .panel = QColor::fromRgba(0xFFFFFFFFu),
  };
  SchemeColors& s = d.scheme = generated(QColor::fromRgba(0xFF3390ECu), false);
  // onPrimary remains the one generated() chose for its own darker primary at lightness 0.4; it is
  // white, which contrast() would also give for this blue.
  s.primary = QColor::fromRgba(0xFF3390ECu);
  s.surface = kWhite;
  s.surfaceLowest = kWhite;
  s.surfaceLow = QColor::fromRgba(0xFFF4F4F5u);
  s.surfaceContainer = QColor::fromRgba(0xFFF1F1F1u);
  s.onSurface = kBlack;
  s.onSurfaceVariant = QColor::fromRgba(0xFF707579u);
  return d;
}

// Light inputs are finished inside the first branch and return there; the code after it serves
// dark ones alone. The two differ in which base they derive from: light surfaces start from white
// or the panel, dark ones from the first wallpaper colour or the panel.
ThemeData PelkTheme::custom(const ThemeInputs& in) {
  const QColor accent = in.accent;
  // Without a wallpaper the accent fills both ends; with a single colour first and last are the
  // same, and colours between the ends of a longer list are not used.
  const QColor first = in.wallpaper.isEmpty() ? accent : in.wallpaper.first();
  const QColor last = in.wallpaper.isEmpty() ? first : in.wallpaper.last();
  ThemeData d;
  PelkColors& c = d.colors;
  c.wallpaperFirst = first;
  c.wallpaperLast = last;
  if (!in.dark) {
    const QColor b = in.bubble.value_or(withLightness(accent, 0.93, 0.75));
    const QColor t = contrast(b);
    const QColor i = in.bubbleIn.value_or(kWhite);
    // The default white bubble takes black text directly; a bubble given by the caller has its
    // text colour worked out from its luminance.
    const QColor u = in.bubbleIn ? contrast(i) : kBlack;
    // Opacity goes only into the stored bubble. The colours below derive from i and b, so a
    // translucent bubble does not make its time text translucent as well.
    c.bubbleIn = opaque(i, in.inA);
    c.bubble = opaque(b, in.outA);
    c.textIn = in.textIn.value_or(u);
    c.textOut = in.textOut.value_or(t);
    // In order: the given colour, a fixed grey on the default bubble, white at 70 % (0xB3 is 179
    // of 255) where the text is white, else the bubble darkened. A bubble of grey 200 gets black
    // text and a time of 200 - 90 = 110.
    c.timeIn = in.timeIn ? *in.timeIn
               : !in.bubbleIn ? QColor::fromRgba(0xFF8E9BA7u)
               : u == kWhite  ? QColor::fromRgba(0xB3FFFFFFu)
                              : mix(i, kBlack, 0.45);
    // Where the outgoing text is white the accent shades would be too dark to read, so time and
    // checks turn white too, the time at 70 %.
    c.timeOut = in.timeOut ? *in.timeOut : t == kWhite ? QColor::fromRgba(0xB3FFFFFFu) : withLightness(accent, 0.38);
    c.checks = in.checks ? *in.checks : t == kWhite ? kWhite : withLightness(accent, 0.42);
    c.link = in.link.value_or(withLightness(accent, 0.45));
    c.online = in.online.value_or(QColor::fromRgba(0xFF0AC630u));
    c.unread = in.unread.value_or(accent);
    c.muted = in.muted.value_or(QColor::fromRgba(0xFF707579u));
    c.divider = in.divider.value_or(QColor::fromRgba(0xFFDADCE0u));
    c.accent = accent;
    c.panel = in.panel.value_or(kWhite);

    SchemeColors& s = d.scheme = generated(accent, false);
    s.primary = accent;
    // Worked out again because generated() judged its own relit primary, while the scheme uses the
    // accent unchanged.
    s.onPrimary = contrast(accent);
    s.surface = s.surfaceLowest = in.panel.value_or(kWhite);
    // A given panel is darkened in two steps to keep the surfaces apart: a white one gives 245
    // here and 237 for the container.
    s.surfaceLow = in.panel ? mix(*in.panel, kBlack, 0.04) : QColor::fromRgba(0xFFF4F4F5u);
    s.surfaceContainer = in.panel ? mix(*in.panel, kBlack, 0.07) : QColor::fromRgba(0xFFF1F1F1u);
    s.onSurface = kBlack;
    s.onSurfaceVariant = QColor::fromRgba(0xFF707579u);
    return d;
  }

  const QColor b = in.bubble.value_or(withLightness(accent, 0.34, 0.5));
  const QColor t = contrast(b);
  const QColor e = withLightness(accent, 0.68, 0.85);
  // The wallpaper is lifted toward white: a red of 14 becomes 26 here for the panel and 135 in g,
  // which serves as the muted tone.
  const QColor f = mix(first, kWhite, 0.05);
  const QColor g = mix(first, kWhite, 0.5);
  const QColor i = in.bubbleIn.value_or(mix(first, kWhite, 0.1));
  const QColor u = in.bubbleIn ? contrast(i) : QColor::fromRgba(0xFFF5F5F5u);
  c.bubbleIn = opaque(i, in.inA);
  c.bubble = opaque(b, in.outA);
  c.textIn = in.textIn.value_or(u);
  c.textOut = in.textOut.value_or(t);
  // On a given bubble the time lies 55 % of the way from the bubble to its text colour, so it
  // stands out on light and dark bubbles alike.
  c.timeIn = in.timeIn ? *in.timeIn : !in.bubbleIn ? g : mix(i, u, 0.55);
  c.timeOut = in.timeOut.value_or(mix(b, t, 0.55));
  c.checks = in.checks.value_or(e);
  c.link = in.link.value_or(e);
  c.online = in.online.value_or(QColor::fromRgba(0xFF4FAE4Eu));
  c.unread = in.unread.value_or(withLightness(accent, 0.42, 0.45));
  c.muted = in.muted.value_or(g);
  c.divider = in.divider.value_or(mix(first, kBlack, 0.35));
  // The bubble colour, not the caller's accent as in the light branch; the built-in dark theme
  // also uses one colour for both.
  c.accent = b;
  c.panel = in.panel.value_or(f);

  SchemeColors& s = d.scheme = generated(accent, true);
  s.primary = e;
  s.onPrimary = contrast(e);
  s.surface = in.panel.value_or(f);
  // Lowest is darkened, the next two are lightened in growing steps. Without a panel the steps
  // count from the wallpaper, where the surface itself is already at 0.05, so 0.09 and 0.14
  // continue upward from it.
  s.surfaceLowest = in.panel ? mix(*in.panel, kBlack, 0.18) : mix(first, kBlack, 0.25);
  s.surfaceLow = in.panel ? mix(*in.panel, kWhite, 0.06) : mix(first, kWhite, 0.09);
  s.surfaceContainer = in.panel ? mix(*in.panel, kWhite, 0.1) : mix(first, kWhite, 0.14);
  s.onSurface = QColor::fromRgba(0xFFF5F5F5u);
  s.onSurfaceVariant = g;
  return d;
}

}  // namespace pelk
