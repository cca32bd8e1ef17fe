/*
 * Turns a message style into JSON and back, and answers the questions drawing code asks of it,
 * such as font family, time text and spacing. writeJson leaves out values equal to the defaults
 * and fromJson fills the defaults in for absent keys, so the literals in both must agree with the
 * member initialisers in the header. Enums travel as names from the tables below. of() takes the
 * style from the look model found for a widget.
 */
#include "appearance/chat_style.h"

#include <QHash>
#include <algorithm>
#include <cmath>

#include "providers/fmt.h"
#include "appearance/appearance.h"

namespace pelk {

namespace {

// The three tables are indexed by the enum's number, both when writing and when reading, so their
// order must match the enum declarations. A new enum value needs its name at the same position.
const char* const kDensity[] = {"compact", "normal", "roomy"};
const char* const kLayout[] = {"bubbles", "lines"};
const char* const kFont[] = {"roboto", "system", "inter", "ptSans", "nunito", "lora", "mono"};

// Finds the name's position and casts it to the enum: "roomy" is at index 2 of kDensity, which is
// MessageDensity::roomy. The match is exact, and an absent key, a non-string or an unknown name
// gives the fallback without an error.
template <typename E, size_t N>
E byName(const Json& map, const char* key, const char* const (&names)[N], E fallback) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return fallback;
  const std::string name = it->get<std::string>();
  for (size_t i = 0; i < N; ++i)
    if (name == names[i]) return E(i);
  return fallback;
}

}  // namespace

QString ChatStyle::fontFamily() const {
  switch (font) {
    case ChatFont::roboto: return QStringLiteral("Roboto");
    case ChatFont::system: return QStringLiteral("Segoe UI");
    case ChatFont::inter: return QStringLiteral("Inter");
    case ChatFont::ptSans: return QStringLiteral("PT Sans");
    case ChatFont::nunito: return QStringLiteral("Nunito");
    case ChatFont::lora: return QStringLiteral("Lora");
    case ChatFont::mono: return QStringLiteral("JetBrains Mono");
  }
  // Reached only when the field holds a number outside the enum.
  return QStringLiteral("Roboto");
}

QString ChatStyle::time(qint64 ms) const { return Fmt::messageTime(ms, clock12, seconds); }

double ChatStyle::densitySpacing() const {
  switch (density) {
    case MessageDensity::compact: return 3;
    case MessageDensity::roomy: return 11;
    case MessageDensity::normal: break;
  }
  return 6;
}

QString ChatStyle::densityName(MessageDensity d) { return QLatin1String(kDensity[int(d)]); }
QString ChatStyle::layoutName(ChatLayout l) { return QLatin1String(kLayout[int(l)]); }
QString ChatStyle::fontName(ChatFont f) { return QLatin1String(kFont[int(f)]); }

void ChatStyle::writeJson(Json& out) const {
  if (textSize != 15.5) out["text"] = textSize;
  if (radius != 16) out["radius"] = radius;
  if (density != MessageDensity::normal) out["density"] = kDensity[int(density)];
  if (layout != ChatLayout::bubbles) out["layout"] = kLayout[int(layout)];
  if (font != ChatFont::roboto) out["font"] = kFont[int(font)];
  // Written as the number 12, not as true, because fromJson compares the key with 12.
  if (clock12) out["clock"] = 12;
  if (seconds) out["seconds"] = true;
  if (!groupAvatars) out["avatars"] = false;
  if (mentionAvatarSize != 48) out["mentionAvatarSize"] = mentionAvatarSize;
  if (!animations) out["anim"] = false;
}

Json ChatStyle::toJson() const {
  Json out = Json::object();
  writeJson(out);
  return out;
}

ChatStyle ChatStyle::fromJson(const Json& map, const std::function<void(const FormatError&)>& onError) {
  ChatStyle s;
  if (!map.is_object()) return s;
  // Limits a number to its range: "text": 30 becomes 24 and "text": 5 becomes 12. An absent key is
  // no error and gives the fallback.
  auto clamped = [&](const char* key, double fallback, double lo, double hi) {
    const auto it = map.find(key);
    if (it == map.end()) return fallback;
    if (!it->is_number()) {
      FormatError e(QStringLiteral("%1: не число").arg(QLatin1String(key)));
      if (!onError) throw e;
      onError(e);
      return fallback;
    }
    return std::clamp(it->get<double>(), lo, hi);
  };
  s.textSize = clamped("text", 15.5, 12, 24);
  s.radius = clamped("radius", 16, 0, 22);
  s.density = byName(map, "density", kDensity, MessageDensity::normal);
  s.layout = byName(map, "layout", kLayout, ChatLayout::bubbles);
  s.font = byName(map, "font", kFont, ChatFont::roboto);
  s.clock12 = look_json::isValue(map, "clock", 12);
  s.seconds = look_json::isValue(map, "seconds", true);
  // Negated because only an explicit false turns avatars or animations off; an absent key leaves
  // them on.
  s.groupAvatars = !look_json::isValue(map, "avatars", false);
  s.animations = !look_json::isValue(map, "anim", false);
  const auto mention = map.find("mentionAvatarSize");
  // Unlike text and radius, a bad value here is not reported: a string or an infinite number
  // becomes 48, and 100 is cut to 80.
  const bool finite = mention != map.end() && mention->is_number() && std::isfinite(mention->get<double>());
  s.mentionAvatarSize = std::clamp(finite ? mention->get<double>() : 48.0, 32.0, 80.0);
  return s;
}

ChatStyle ChatStyle::of(const QWidget* w) {
  Appearance* look = Appearance::of(w);
  return look ? look->chatStyle() : ChatStyle{};
}

// Takes in all the fields that the defaulted operator== compares. A field added to the struct
// belongs here too, or styles that differ only in it will share a hash.
size_t qHash(const ChatStyle& s, size_t seed) {
  return qHashMulti(seed, s.textSize, s.radius, int(s.density), int(s.layout), int(s.font), s.clock12, s.seconds,
                    s.groupAvatars, s.mentionAvatarSize, s.animations);
}

}  // namespace pelk
