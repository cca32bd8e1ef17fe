/*
 * Tracks one upload from start through setProgress to finish or fail, and emits changed() after a
 * state change until dispose() silences it.
 */
#include "data/picture_busy.h"

#include <cmath>

namespace pelk {

void PictureBusy::notify() {
  if (!_disposed) emit changed();
}

void PictureBusy::start(const QString& target) {
  // A timer left from an earlier failure must not fire into this upload.
  _clear.stop();
  _target = target;
  _progress = -1;
  _message.reset();
  notify();
}

void PictureBusy::setProgress(double value) {
  if (!_target) return;
  // From 0.10, a report of 0.115 is dropped and 0.13 passes; the first report and 1.0 pass
  // whatever the step.
  if (_progress >= 0 && value < 1 && std::abs(value - _progress) < 0.02) return;
  _progress = value;
  notify();
}

void PictureBusy::finish() {
  if (!_target && !_message) return;
  _target.reset();
  _progress = -1;
  notify();
}

void PictureBusy::fail(const QString& message) {
  _target.reset();
  _progress = -1;
  _message = message;
  notify();
  _clear.start(messageMs, [this] {
    _message.reset();
    notify();
  });
}

void PictureBusy::dispose() {
  _clear.stop();
  _disposed = true;
}

}  // namespace pelk
