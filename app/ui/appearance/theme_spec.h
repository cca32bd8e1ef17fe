#pragma once
#include <QColor>
#include <QList>
#include <QString>
#include <optional>

#include "json.h"
#include "theme/pelk_theme.h"

namespace pelk {

// Colours travel in JSON as one unsigned ARGB integer (opaque white is 4294967295).
namespace look_json {
Json colorValue(const QColor& c);
// The low 32 bits of a number (a real is truncated first); none for anything else, for
// non-finite reals and for reals outside the 64-bit range.
std::optional<QColor> colorOf(const Json& v);
// A whole number for any JSON number inside the 64-bit range (reals truncated).
std::optional<qint64> truncatedInt(const Json& v);
// A finite number.
std::optional<double> finiteNumber(const Json& v);
// Whether the object holds exactly this value under the key.
bool isValue(const Json& map, const char* key, const Json& value);
}  // namespace look_json

// A chat background: a gradient of one to four colours, or a stored picture or video with
// its framing. Values outside their ranges are clamped by the reader.
struct Wallpaper {
  std::optional<QString> file;  // a name in the picture store
  QList<QColor> colors{QColor::fromRgba(0xFF1B2533u)};
  bool animated = false;
  std::optional<QString> mime;
  double dim = 0;        // 0..0.8
  double blur = 0;       // 0..1
  bool tile = false;
  double tileSize = 180;  // 60..420, logical pixels
  double focusX = 0;      // -1..1
  double focusY = 0;      // -1..1
  double zoom = 1;        // 1..3

  bool isVideo() const { return mime && mime->startsWith(QLatin1String("video/")); }
  bool hasFile() const { return file.has_value(); }

  Json toJson() const;
  // Throws FormatError where a present value has the wrong type.
  static Wallpaper fromJson(const Json& map);
  // A gradient of these colours with every other value at its default.
  static Wallpaper gradient(QList<QColor> colors, bool animated = false);

  bool operator==(const Wallpaper&) const = default;
};
size_t qHash(const Wallpaper& w, size_t seed = 0);

// The fine colours and bubble opacities of a theme; a colour left unset is derived by the
// interface theme builder.
struct ThemeLook {
  double outAlpha = 1;  // 0.28..1
  double inAlpha = 1;   // 0.28..1
  std::optional<QColor> timeOut, timeIn, panel, link, checks, textOut, textIn, online, unread, muted, divider;

  bool isDefault() const { return *this == ThemeLook{}; }
  Json toJson() const;
  // A value that is not an object gives the default look.
  static ThemeLook fromJson(const Json& value);

  bool operator==(const ThemeLook&) const = default;
};

// One theme: its id and name, light or dark, accent and bubble colours, wallpaper and look.
struct ThemeSpec {
  QString id;
  QString name;
  bool dark = false;
  QColor accent = QColor::fromRgba(0xFF3390ECu);
  std::optional<QColor> bubble, bubbleIn;
  Wallpaper wallpaper = Wallpaper::gradient({QColor::fromRgba(0xFFC6DDB4u), QColor::fromRgba(0xFFE3EDC8u)});
  ThemeLook look;
  bool builtIn = false;  // never written

  Json toJson() const;
  // Throws FormatError where the reading fails; the result is never built-in.
  static ThemeSpec fromJson(const Json& map);
  // The interface theme: fixed for the ids "day" and "night", else built from the description.
  ThemeData build() const;

  bool operator==(const ThemeSpec&) const = default;
};

}  // namespace pelk
