/*
 * Turns running byte totals into a smoothed speed; start sets the baseline that report and tick
 * measure from.
 */
#include "speed_meter.h"

#include <algorithm>
#include <utility>

namespace pelk {

void SpeedMeter::start(qint64 bytes, qint64 nowMs, double speed) {
  _speed = speed;
  _stalled = false;
  _bytes = _sampleBytes = bytes;
  _sampleAt = _bytesAt = nowMs;
  _gap = 0;
}

void SpeedMeter::sample(qint64 nowMs) {
  // Both callers ensure at least kSampleMs has passed, so the divisor is never zero. From 1000, an
  // instant 2000 gives 700 + 600 = 1300.
  const double instant = double(_bytes - _sampleBytes) * 1000.0 / double(nowMs - _sampleAt);
  _speed = _speed == 0 ? instant : 0.7 * _speed + 0.3 * instant;
  _sampleBytes = _bytes;
  _sampleAt = nowMs;
}

bool SpeedMeter::report(qint64 bytes, qint64 nowMs) {
  if (bytes <= _bytes) return false;
  _bytes = bytes;
  const bool wasStalled = std::exchange(_stalled, false);
  // A stall says nothing of the link's pace.
  _gap = wasStalled ? 0 : nowMs - _bytesAt;
  _bytesAt = nowMs;
  if (nowMs - _sampleAt < kSampleMs) return wasStalled;
  sample(nowMs);
  return true;
}

bool SpeedMeter::tick(qint64 nowMs) {
  // After a gap of 5000 ms, silence must exceed 10000 ms.
  if (nowMs - _bytesAt <= std::max(kStallMs, 2 * _gap)) return false;
  _stalled = true;
  if (nowMs - _sampleAt < kSampleMs) return true;
  sample(nowMs);
  return true;
}

}  // namespace pelk
