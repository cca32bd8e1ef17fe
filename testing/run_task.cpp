#include "run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

namespace pelk::testing {

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  // processEvents() with a time limit returns at once when nothing is queued, so a wait on it
  // spins a core; the blocking wait wakes on the next event or on this tick, whichever is first.
  QTimer tick;
  tick.start(5);
  while (!pred()) {
    if (timer.elapsed() >= timeoutMs) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // One blocking pass handles one batch; take whatever it queued before looking again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Deletes asked for outside any event handler wait for an event loop: a short nested one
    // runs them in their turn. Sending only the deletes would drop the calls queued before
    // them (a coroutine waiting on the signal of a dialog that closed and went away).
    QEventLoop nested;
    QTimer::singleShot(0, &nested, &QEventLoop::quit);
    nested.exec();
  }
  return true;
}

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  waitUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

}  // namespace pelk::testing
