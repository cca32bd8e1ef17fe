/*
 * Turns the byte count reported by the save into progress and speed readings. setRaw only stores
 * the count; the repeating tick publishes it and emits changed when the count or speed differs.
 * reconnect publishes at once.
 */
#include "attachment_download.h"

#include <algorithm>
#include <cmath>

namespace pelk {

AttachmentDownload::AttachmentDownload(qint64 fileSize, QObject* parent) : QObject(parent), _fileSize(fileSize) {}

AttachmentDownload::~AttachmentDownload() = default;

void AttachmentDownload::cancel() {
  _cancellation->cancel();
  emit changed();
}

void AttachmentDownload::setRaw(qint64 bytes) { _raw = std::clamp<qint64>(bytes, 0, std::max<qint64>(0, _fileSize)); }

void AttachmentDownload::reconnect(bool on) {
  if (_reconnecting == on) return;
  _reconnecting = on;
  if (on) _speed = 0;
  _received = _raw;
  emit changed();
}

void AttachmentDownload::startMeter() {
  _lastTickMs = Clock::current().nowMs();
  _lastRaw = _raw;
  _timer = std::make_unique<ClockTimer>();
  _timer->startRepeating(kMeterMs, [this] { tick(); });
}

void AttachmentDownload::stopMeter() { _timer.reset(); }

void AttachmentDownload::tick() {
  const qint64 now = Clock::current().nowMs();
  const qint64 elapsed = now - _lastTickMs;
  qint64 speed = 0;
  if (!_reconnecting && elapsed > 0) {
    // A count that went backwards gives speed 0, never a negative one. 3000 new bytes in 500 ms
    // give 3000 * 1000 / 500 = 6000 bytes a second.
    const qint64 delta = std::clamp<qint64>(_raw - _lastRaw, 0, std::max<qint64>(0, _fileSize));
    speed = std::llround(double(delta) * 1000.0 / double(elapsed));
  }
  _lastTickMs = now;
  _lastRaw = _raw;
  if (speed != _speed || _raw != _received) {
    _speed = speed;
    _received = _raw;
    emit changed();
  }
}

}  // namespace pelk
