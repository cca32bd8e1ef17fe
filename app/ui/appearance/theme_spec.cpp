/*
 * Turns theme descriptions into JSON and back, and into the interface theme. Writing leaves out
 * many values that equal their defaults, and reading puts those defaults back. The readers nest: a
 * theme reads its wallpaper and look through their own readers, and a FormatError from either ends
 * the whole reading. Strictness differs by field, since some wrong types throw while others
 * quietly fall back, so check which helper a field goes through before changing it.
 */
#include "appearance/theme_spec.h"

#include <QHash>
#include <algorithm>
#include <cmath>

namespace pelk {

namespace look_json {

Json colorValue(const QColor& c) { return Json(quint32(c.rgba())); }

std::optional<qint64> truncatedInt(const Json& v) {
  // An unsigned value above the signed range wraps to a negative number, but its low 32 bits,
  // which are all that colorOf takes, stay the same.
  if (v.is_number_unsigned()) return qint64(v.get<quint64>());
  if (v.is_number_integer()) return v.get<qint64>();
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  // 2^63 itself is out of range; -2^63 is the lowest value.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return qint64(std::trunc(d));
}

bool isValue(const Json& map, const char* key, const Json& value) {
  const auto it = map.find(key);
  return it != map.end() && *it == value;
}

std::optional<double> finiteNumber(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<QColor> colorOf(const Json& v) {
  const std::optional<qint64> n = truncatedInt(v);
  if (!n) return std::nullopt;
  // The mask keeps the low 32 bits, so a negative number works too: -1 becomes 0xFFFFFFFF, opaque
  // white. A number without the top byte, such as 0x3390EC, gives a fully transparent colour.
  return QColor::fromRgba(QRgb(quint64(*n) & 0xFFFFFFFFu));
}

}  // namespace look_json

namespace {

using look_json::colorOf;
using look_json::colorValue;

// Treats an explicit null like an absent key. The pointer leads into the map itself, so it holds
// only while that object lives unchanged.
const Json* present(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  return &*it;
}

// Because this never returns, callers may dereference an optional right after the check that calls
// it.
[[noreturn]] void wrongType(const char* owner, const char* key) {
  throw FormatError(QStringLiteral("%1.%2: неверный тип").arg(QLatin1String(owner), QLatin1String(key)));
}

// A clamped number; absent or null gives the fallback, any other value fails.
double number(const Json& map, const char* owner, const char* key, double fallback, double lo, double hi) {
  const Json* v = present(map, key);
  if (!v) return fallback;
  if (!v->is_number()) wrongType(owner, key);
  const double d = v->get<double>();
  // NaN has to be stopped before the clamp, whose comparisons would both be false and let it
  // through. Infinities pass and land on a bound.
  if (std::isnan(d)) wrongType(owner, key);
  return std::clamp(d, lo, hi);
}

std::optional<QString> optText(const Json& map, const char* owner, const char* key) {
  const Json* v = present(map, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(owner, key);
  return qs(v->get<std::string>());
}

// Anything but a literal true counts as false, the number 1 included, so a flag never fails the
// reading.
bool isTrue(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

// Unlike the strict colour fields, a value that is no colour is dropped as if it were unset.
std::optional<QColor> lenientColor(const Json& map, const char* key) {
  const Json* v = present(map, key);
  return v ? colorOf(*v) : std::nullopt;
}

// The eleven look colours with their keys, in written order.
using LookColor = std::optional<QColor> ThemeLook::*;
// Both directions of ThemeLook loop over this table, so a colour missing here is neither written
// nor read. ThemeSpec::build copies the colours by name and has to be extended separately.
const std::pair<const char*, LookColor> kLookColors[] = {
    {"timeOut", &ThemeLook::timeOut}, {"timeIn", &ThemeLook::timeIn},   {"panel", &ThemeLook::panel},
    {"link", &ThemeLook::link},       {"checks", &ThemeLook::checks},   {"textOut", &ThemeLook::textOut},
    {"textIn", &ThemeLook::textIn},   {"online", &ThemeLook::online},   {"unread", &ThemeLook::unread},
    {"muted", &ThemeLook::muted},     {"divider", &ThemeLook::divider}};

}  // namespace

Wallpaper Wallpaper::gradient(QList<QColor> colors, bool animated) {
  Wallpaper w;
  // An empty list keeps the default single colour, so the result has at least one colour.
  if (!colors.isEmpty()) w.colors = std::move(colors);
  w.animated = animated;
  return w;
}

Json Wallpaper::toJson() const {
  Json out = Json::object();
  Json list = Json::array();
  for (const QColor& c : colors) list.push_back(colorValue(c));
  out["colors"] = std::move(list);
  if (animated) out["animated"] = true;
  if (file) out["file"] = ss(*file);
  if (mime) out["mime"] = ss(*mime);
  if (dim > 0) out["dim"] = dim;
  if (blur > 0) out["blur"] = blur;
  if (tile) out["tile"] = true;
  // The size is written only with tiling on, so a size set while tiling is off reads back as 180.
  if (tile && tileSize != 180) out["tileW"] = tileSize;
  if (focusX != 0) out["fx"] = focusX;
  if (focusY != 0) out["fy"] = focusY;
  if (zoom != 1) out["zoom"] = zoom;
  return out;
}

Wallpaper Wallpaper::fromJson(const Json& map) {
  if (!map.is_object()) throw FormatError(QStringLiteral("фон: не объект"));
  Wallpaper w;
  // The default colour is cleared first, otherwise the colours read would be appended after it.
  w.colors.clear();
  if (const Json* list = present(map, "colors")) {
    if (!list->is_array()) wrongType("wallpaper", "colors");
    for (const Json& c : *list) {
      const std::optional<QColor> colour = colorOf(c);
      if (!colour) wrongType("wallpaper", "colors");
      // Colours beyond the fourth are dropped but still checked: a bad fifth entry fails the
      // reading.
      if (w.colors.size() < 4) w.colors.push_back(*colour);
    }
  }
  if (w.colors.isEmpty()) w.colors = {QColor::fromRgba(0xFF1B2533u)};
  w.animated = isTrue(map, "animated");
  w.tile = isTrue(map, "tile");
  w.file = optText(map, "wallpaper", "file");
  w.mime = optText(map, "wallpaper", "mime");
  w.dim = number(map, "wallpaper", "dim", 0, 0, 0.8);
  // A boolean true reads as 0.5 and false as 0; a number is clamped, so 3 becomes 1. Other types,
  // null and non-finite numbers give 0 instead of an error.
  const auto blur = map.find("blur");
  if (blur != map.end() && blur->is_boolean()) w.blur = blur->get<bool>() ? 0.5 : 0;
  else if (blur != map.end() && blur->is_number()) w.blur = std::clamp(look_json::finiteNumber(*blur).value_or(0), 0.0, 1.0);
  w.tileSize = number(map, "wallpaper", "tileW", 180, 60, 420);
  w.focusX = number(map, "wallpaper", "fx", 0, -1, 1);
  w.focusY = number(map, "wallpaper", "fy", 0, -1, 1);
  w.zoom = number(map, "wallpaper", "zoom", 1, 1, 3);
  return w;
}

// Covers the same fields as operator==. A missing file hashes like an empty name, which only makes
// a collision, since equality still tells them apart.
size_t qHash(const Wallpaper& w, size_t seed) {
  QtPrivate::QHashCombine hash;
  seed = hash(seed, w.file.value_or(QString()));
  seed = hash(seed, w.mime.value_or(QString()));
  for (const QColor& c : w.colors) seed = hash(seed, c.rgba());
  seed = hash(seed, w.animated);
  seed = hash(seed, w.dim);
  seed = hash(seed, w.blur);
  seed = hash(seed, w.tile);
  seed = hash(seed, w.tileSize);
  seed = hash(seed, w.focusX);
  seed = hash(seed, w.focusY);
  return hash(seed, w.zoom);
}

Json ThemeLook::toJson() const {
  Json out = Json::object();
  if (outAlpha != 1) out["outA"] = outAlpha;
  if (inAlpha != 1) out["inA"] = inAlpha;
  for (const auto& [key, field] : kLookColors)
    if (this->*field) out[key] = colorValue(*(this->*field));
  return out;
}

ThemeLook ThemeLook::fromJson(const Json& value) {
  ThemeLook look;
  if (!value.is_object()) return look;
  look.outAlpha = number(value, "look", "outA", 1, 0.28, 1);
  look.inAlpha = number(value, "look", "inA", 1, 0.28, 1);
  for (const auto& [key, field] : kLookColors) look.*field = lenientColor(value, key);
  return look;
}

Json ThemeSpec::toJson() const {
  Json out = Json::object();
  out["id"] = ss(id);
  out["name"] = ss(name);
  out["dark"] = dark;
  out["accent"] = colorValue(accent);
  if (bubble) out["bubble"] = colorValue(*bubble);
  if (bubbleIn) out["bubbleIn"] = colorValue(*bubbleIn);
  out["wallpaper"] = wallpaper.toJson();
  if (!look.isDefault()) out["look"] = look.toJson();
  return out;
}

ThemeSpec ThemeSpec::fromJson(const Json& map) {
  if (!map.is_object()) throw FormatError(QStringLiteral("тема: не объект"));
  ThemeSpec t;
  const auto id = map.find("id");
  // The id is the one key that must be present; an empty string passes.
  if (id == map.end() || !id->is_string()) wrongType("theme", "id");
  t.id = qs(id->get<std::string>());
  const QString name = optText(map, "theme", "name").value_or(QString()).trimmed();
  // A missing or blank name gets this stock name, while a name of another type has already thrown
  // above.
  t.name = name.isEmpty() ? QStringLiteral("Моя тема") : name;
  t.dark = isTrue(map, "dark");
  if (const Json* accent = present(map, "accent")) {
    const std::optional<QColor> c = colorOf(*accent);
    if (!c) wrongType("theme", "accent");
    t.accent = *c;
  }
  if (const Json* bubble = present(map, "bubble")) {
    t.bubble = colorOf(*bubble);
    if (!t.bubble) wrongType("theme", "bubble");
  }
  t.bubbleIn = lenientColor(map, "bubbleIn");
  const auto wallpaper = map.find("wallpaper");
  // A wallpaper that is no object leaves the default gradient; an object is read strictly and may
  // throw.
  if (wallpaper != map.end() && wallpaper->is_object()) t.wallpaper = Wallpaper::fromJson(*wallpaper);
  const auto look = map.find("look");
  if (look != map.end()) t.look = ThemeLook::fromJson(*look);
  t.builtIn = false;
  return t;
}

ThemeData ThemeSpec::build() const {
  // These two ids win over the rest of the description: accent, bubble colours, wallpaper and look
  // are ignored for them.
  if (id == QLatin1String("day")) return PelkTheme::light();
  if (id == QLatin1String("night")) return PelkTheme::dark();
  ThemeInputs in;
  in.accent = accent;
  in.dark = dark;
  in.bubble = bubble;
  in.bubbleIn = bubbleIn;
  // Only the gradient colours reach the builder; a picture file has no part in the derived theme.
  in.wallpaper = wallpaper.colors;
  in.outA = look.outAlpha;
  in.inA = look.inAlpha;
  in.timeOut = look.timeOut;
  in.timeIn = look.timeIn;
  in.panel = look.panel;
  in.link = look.link;
  in.checks = look.checks;
  in.textOut = look.textOut;
  in.textIn = look.textIn;
  in.online = look.online;
  in.unread = look.unread;
  in.muted = look.muted;
  in.divider = look.divider;
  return PelkTheme::custom(in);
}

}  // namespace pelk
