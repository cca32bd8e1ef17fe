/*
 * Ends one job's turn: the gate stays open for a later waiter, and a present one is resumed.
 */
#include "chain.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace pelk {

void Chain::Gate::open() {
  isOpen = true;
  auto h = std::exchange(waiter, nullptr);
  if (!h) return;
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, [h] { h.resume(); }, Qt::QueuedConnection);
  } else {
    h.resume();
  }
}

}  // namespace pelk
