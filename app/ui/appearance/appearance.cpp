#include "appearance/appearance.h"

#include <algorithm>

#include "data/prefs.h"
#include "spawn.h"

namespace pelk {

Appearance::Appearance(std::shared_ptr<Prefs> prefs, QObject* parent) : QObject(parent), _prefs(std::move(prefs)) {}

double Appearance::uiScale() const { return std::clamp(_prefs->uiScale(), kMinScale, kMaxScale); }

void Appearance::setUiScale(double factor) {
  spawn(_prefs->setUiScale(std::clamp(factor, kMinScale, kMaxScale)), QStringLiteral("настройки"));
  emit changed();
}

}  // namespace pelk
