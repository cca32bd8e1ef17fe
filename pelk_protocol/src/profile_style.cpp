/*
 * Reads a profile's look from JSON, changes it by copy and writes it back. Reading forgives at
 * each level: a bad number takes its default, a bad layer is dropped, and an effect with no usable
 * file is absent, so ProfileStyle::fromJson can keep whatever the layer and effect parsers return.
 * Those readers apply the limits on counts and ranges; copyWith, toJson and qHash take values as
 * they are.
 */
#include "profile_style.h"

#include <algorithm>
#include <cmath>

#include "wire_util.h"

namespace pelk {

namespace {

struct Motion {
  const char* name;
  const char* label;
};

// Row i must describe enum value i: parse turns the matching index into a Value, and name() and
// label() index back by it. Swapping two rows would swap the wire names of both motions; a missing
// row would leave a null name for parse to compare with.
constexpr Motion kMotions[DecorationMotion::count] = {
    {"float", "Парение"},       {"rain", "Дождь"},          {"snow", "Снегопад"},
    {"drift", "Дрейф"},         {"bubbles", "Пузырьки"},    {"confetti", "Конфетти"},
    {"orbit", "Орбиты"},        {"spiral", "Спираль"},      {"wave", "Волна"},
    {"zigzag", "Зигзаг"},       {"bounce", "Отскоки"},      {"pulse", "Пульс"},
    {"twinkle", "Мерцание"},    {"zoom", "Приближение"},    {"slideLeft", "Справа налево"},
    {"slideRight", "Слева направо"}, {"shooting", "Метеоры"}, {"flutter", "Бабочки"},
    {"fallSpin", "Листопад"},   {"rise", "Взлёт"},          {"pendulum", "Маятник"},
    {"fireflies", "Светлячки"},
};

// Not a finite number: the default; else clamped into [lo, hi].
double bounded(const Json& v, double lo, double hi, double fallback) {
  if (!v.is_number()) return fallback;
  const double d = v.get<double>();
  // std::clamp would pass NaN through, as its comparisons are false for it. Infinity takes the
  // default too, not the nearer bound.
  if (!std::isfinite(d)) return fallback;
  return std::clamp(d, lo, hi);
}

// Accepts 1 to 24 characters of a-z, 0-9 and underscore: "glow_2" passes, "Glow" does not. The
// size counts bytes, which equals characters here because a non-ASCII byte fails the loop.
bool styleId(const Json& raw) {
  if (!raw.is_string()) return false;
  const auto& s = raw.get_ref<const std::string&>();
  if (s.empty() || s.size() > 24) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::optional<QString> styleIdOrNull(const Json& raw) {
  if (!styleId(raw)) return std::nullopt;
  return qs(raw.get_ref<const std::string&>());
}

template <typename T>
T pick(const std::optional<T>& given, const T& current) {
  return given ? *given : current;
}

}  // namespace

DecorationMotion DecorationMotion::parse(const Json& raw) {
  if (!raw.is_string()) return float_;
  const auto& s = raw.get_ref<const std::string&>();
  for (int i = 0; i < count; ++i) {
    if (s == kMotions[i].name) return Value(i);
  }
  return float_;
}

const std::array<DecorationMotion, DecorationMotion::count>& DecorationMotion::values() {
  static const auto all = [] {
    std::array<DecorationMotion, count> a;
    for (int i = 0; i < count; ++i) a[i] = Value(i);
    return a;
  }();
  return all;
}

QString DecorationMotion::name() const { return QString::fromLatin1(kMotions[_v].name); }
QString DecorationMotion::label() const { return QString::fromUtf8(kMotions[_v].label); }

bool decorationFileId(const Json& raw) { return isHexId32(raw); }

// ---- ProfileLayer

std::optional<ProfileLayer> ProfileLayer::parse(const Json& raw) {
  // The file is the one field a layer can't do without; the others fall back one by one. With a
  // valid file, scale 9 and x "left", the layer gets scale 2.5 and x 0.
  auto file = hexId32(field(raw, "file"));
  if (!file) return std::nullopt;
  ProfileLayer l;
  l.file = *file;
  l.x = bounded(field(raw, "x"), -1.25, 1.25, 0);
  l.y = bounded(field(raw, "y"), -1.25, 1.25, 0);
  l.scale = bounded(field(raw, "scale"), 0.1, 2.5, 1);
  l.angle = bounded(field(raw, "angle"), -3.142, 3.142, 0);
  l.opacity = bounded(field(raw, "opacity"), 0.1, 1, 1);
  const Json& behind = field(raw, "behind");
  l.behind = behind.is_boolean() && behind.get<bool>();
  return l;
}

ProfileLayer ProfileLayer::copyWith(const Changes& c) const {
  // Values go to fields by position, so this list has to follow the declaration order; two swapped
  // doubles would still compile.
  return {pick(c.file, file),   pick(c.x, x),         pick(c.y, y),          pick(c.scale, scale),
          pick(c.angle, angle), pick(c.opacity, opacity), pick(c.behind, behind)};
}

Json ProfileLayer::toJson() const {
  Json o = Json::object();
  o["file"] = ss(file);
  o["x"] = x;
  o["y"] = y;
  o["scale"] = scale;
  o["angle"] = angle;
  o["opacity"] = opacity;
  o["behind"] = behind;
  return o;
}

size_t qHash(const ProfileLayer& l, size_t seed) {
  return qHashMulti(seed, l.file, l.x, l.y, l.scale, l.angle, l.opacity, l.behind);
}

// ---- ProfileDecorationEffect

std::optional<ProfileDecorationEffect> ProfileDecorationEffect::parse(const Json& raw) {
  const Json& list = field(raw, "files");
  if (!list.is_array()) return std::nullopt;
  ProfileDecorationEffect e;
  for (const auto& v : list) {
    // The limit counts ids kept, not elements read, so invalid ids and repeats don't use up a
    // place.
    if (e.files.size() >= 8) break;
    auto id = hexId32(v);
    if (id && !e.files.contains(*id)) e.files.append(*id);
  }
  if (e.files.isEmpty()) return std::nullopt;
  e.motion = DecorationMotion::parse(field(raw, "motion"));
  e.speed = bounded(field(raw, "speed"), 0.25, 2, 1);
  e.size = bounded(field(raw, "size"), 0.06, 0.4, 0.16);
  // Clamped before rounding, so the result stays within 1..12 and the cast can't overflow: 3.6
  // gives 4, 500 gives 12.
  e.count = int(std::round(bounded(field(raw, "count"), 1, 12, 6)));
  return e;
}

ProfileDecorationEffect ProfileDecorationEffect::copyWith(const Changes& c) const {
  return {pick(c.files, files), pick(c.motion, motion), pick(c.speed, speed), pick(c.size, size),
          pick(c.count, count)};
}

Json ProfileDecorationEffect::toJson() const {
  Json o = Json::object();
  Json list = Json::array();
  for (const auto& f : files) list.push_back(ss(f));
  o["files"] = std::move(list);
  o["motion"] = ss(motion.name());
  o["speed"] = speed;
  o["size"] = size;
  o["count"] = count;
  return o;
}

size_t qHash(const ProfileDecorationEffect& e, size_t seed) {
  return qHashMulti(seed, e.files, e.motion.index(), e.speed, e.size, e.count);
}

// ---- ProfileStyle

ProfileStyle ProfileStyle::fromJson(const Json& raw) {
  ProfileStyle s;
  s.colors = colorList(field(raw, "bg"), 2);
  s.frame = styleIdOrNull(field(raw, "frame"));
  s.name = colorList(field(raw, "name"), 3);
  s.effect = styleIdOrNull(field(raw, "fx"));
  const Json& layers = field(raw, "layers");
  if (layers.is_array()) {
    for (const auto& v : layers) {
      // Only layers that parsed count towards the eight; those kept stay in document order.
      if (s.layers.size() >= 8) break;
      if (auto l = ProfileLayer::parse(v)) s.layers.push_back(*l);
    }
  }
  s.decorationEffect = ProfileDecorationEffect::parse(field(raw, "decorFx"));
  return s;
}

std::optional<ProfileStyle> ProfileStyle::tryParse(const Json& raw) {
  // The test runs on the parsed style, so an object whose entries were all refused is absent too:
  // {"frame": "Gold!"} gives nullopt.
  return objectUnless<ProfileStyle>(raw, [](const ProfileStyle& v) { return v.isEmpty(); });
}

bool ProfileStyle::isEmpty() const {
  return colors.empty() && !frame && name.empty() && !effect && !hasDecorations();
}

bool ProfileStyle::hasDecorations() const { return !layers.empty() || decorationEffect.has_value(); }

QStringList ProfileStyle::decorationFiles() const {
  QStringList out;
  auto add = [&](const QString& f) {
    if (!out.contains(f)) out.append(f);
  };
  for (const auto& l : layers) add(l.file);
  if (decorationEffect) {
    for (const auto& f : decorationEffect->files) add(f);
  }
  return out;
}

ProfileStyle ProfileStyle::copyWith(const Changes& c) const {
  ProfileStyle s = *this;
  if (c.colors) s.colors = *c.colors;
  // nullopt in Changes already means "leave as it is", so removing an optional part needs its own
  // flag, which wins when a new value is given as well. The vectors need no flag: an empty one
  // replaces the old.
  if (c.clearFrame) {
    s.frame.reset();
  } else if (c.frame) {
    s.frame = c.frame;
  }
  if (c.name) s.name = *c.name;
  if (c.clearEffect) {
    s.effect.reset();
  } else if (c.effect) {
    s.effect = c.effect;
  }
  if (c.layers) s.layers = *c.layers;
  if (c.clearDecorationEffect) {
    s.decorationEffect.reset();
  } else if (c.decorationEffect) {
    s.decorationEffect = c.decorationEffect;
  }
  return s;
}

// Writes just the parts that are set, under the keys fromJson reads, so an empty style becomes {}.
Json ProfileStyle::toJson() const {
  Json o = Json::object();
  if (!colors.empty()) o["bg"] = colorListJson(colors);
  if (frame) o["frame"] = ss(*frame);
  if (!name.empty()) o["name"] = colorListJson(name);
  if (effect) o["fx"] = ss(*effect);
  if (!layers.empty()) {
    Json list = Json::array();
    for (const auto& l : layers) list.push_back(l.toJson());
    o["layers"] = std::move(list);
  }
  if (decorationEffect) o["decorFx"] = decorationEffect->toJson();
  return o;
}

size_t qHash(const ProfileStyle& s, size_t seed) {
  size_t h = qHashMulti(seed, QList<quint32>(s.colors.begin(), s.colors.end()), s.frame.value_or(QString()),
                        QList<quint32>(s.name.begin(), s.name.end()), s.effect.value_or(QString()));
  // Each hash seeds the next, so the order of the layers counts, as it does in operator==.
  for (const auto& l : s.layers) h = qHash(l, h);
  return s.decorationEffect ? qHash(*s.decorationEffect, h) : h;
}

}  // namespace pelk
