/*
 * Divides the bar below its top inset into equal items and reports the one under a released
 * pointer. Choosing only emits chosen; the selection changes when setTab is called, and repeating
 * the current value repaints nothing.
 */
#include "widgets/tab_strip.h"

#include <QMouseEvent>

#include "theme/theme.h"

namespace pelk {

TabStrip::TabStrip(const QString& name, double topInset, QWidget* parent) : QWidget(parent), _topInset(topInset) {
  setObjectName(name);
  onThemeChanged(this, [this] { update(); });
}

void TabStrip::setTab(std::optional<int> tab) {
  if (tab == _tab) return;
  _tab = tab;
  update();
}

QRect TabStrip::itemRect(int index) const {
  const int w = width() / kItems, top = Theme::current().px(_topInset);
  return QRect(index * w, top, w, height() - top);
}

void TabStrip::mouseReleaseEvent(QMouseEvent* e) {
  for (int i = 0; i < kItems; ++i)
    if (itemRect(i).contains(e->position().toPoint())) emit chosen(i);
}

}  // namespace pelk
