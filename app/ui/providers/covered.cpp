#include "providers/covered.h"

#include <QWidget>

namespace pelk {

namespace {
constexpr char kCovered[] = "pelkCovered";
}

Covered& Covered::instance() {
  static Covered* covered = new Covered;
  return *covered;
}

void Covered::set(QWidget* layer, bool covered) {
  if (layer->property(kCovered).toBool() == covered) return;
  layer->setProperty(kCovered, covered);
  // Nothing inside is drawn meanwhile; uncovering draws it all again.
  layer->setUpdatesEnabled(!covered);
  emit changed();
}

bool Covered::of(const QWidget* w) {
  for (; w; w = w->parentWidget())
    if (w->property(kCovered).toBool()) return true;
  return false;
}

}  // namespace pelk
