#include "appearance/appearance.h"

#include <algorithm>

#include "data/prefs.h"
#include "json.h"
#include "spawn.h"
#include "widgets/animation.h"
#include "widgets/interface_surface.h"

namespace pelk {

Appearance::Appearance(std::shared_ptr<Prefs> prefs, QObject* parent) : QObject(parent), _prefs(std::move(prefs)) {
  load();
}

void Appearance::load() {
  // Haptics go off only for a saved "haptics": false; a damaged record counts as none.
  const std::optional<QString> saved = _prefs->appearance();
  const Json doc = saved ? Json::parse(ss(*saved), nullptr, false) : Json();
  bool on = true;
  if (doc.is_object()) {
    const auto it = doc.find("haptics");
    if (it != doc.end() && it->is_boolean()) on = it->get<bool>();
    const auto isTrue = [&](const char* key) {
      const auto v = doc.find(key);
      return v != doc.end() && v->is_boolean() && v->get<bool>();
    };
    _glass = isTrue("glass");
    _reduceMotion = isTrue("calm");
  }
  Haptics::enabled = on;
}

double Appearance::uiScale() const { return std::clamp(_prefs->uiScale(), kMinScale, kMaxScale); }

void Appearance::setUiScale(double factor) {
  spawn(_prefs->setUiScale(std::clamp(factor, kMinScale, kMaxScale)), QStringLiteral("настройки"));
  emit changed();
}

void Appearance::setChatStyle(const ChatStyle& style) {
  if (style == _chatStyle) return;
  _chatStyle = style;
  emit changed();
}

void Appearance::setGlassPanels(bool on) {
  if (on == _glass) return;
  _glass = on;
  emit changed();
}

void Appearance::setReduceMotion(bool on) {
  if (on == _reduceMotion) return;
  _reduceMotion = on;
  emit changed();
}

bool Appearance::motion() const { return !_reduceMotion && !Motion::reduced(); }

}  // namespace pelk
