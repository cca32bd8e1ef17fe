#include "run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>

namespace pelk::testing {

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    const qint64 left = timeoutMs - timer.elapsed();
    if (left <= 0) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                    int(std::min<qint64>(left, 20)));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  waitUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

}  // namespace pelk::testing
