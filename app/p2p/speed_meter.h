#pragma once
#include <QtGlobal>

namespace pelk {

// The receive speed of a download. Reports come per piece (up to 256 KiB whole), so a slow
// link brings bytes less often than once a second: the speed is the bytes over the real time
// since the last sample, taken at a report at least a second after it, and smoothed. A link
// counts as stalled only once it has brought nothing for a few seconds, and longer than twice
// its last gap between reports; from then on every tick samples a period without bytes, so
// the speed falls.
class SpeedMeter {
 public:
  static constexpr qint64 kSampleMs = 1000;
  static constexpr qint64 kStallMs = 3000;

  double speed() const { return _speed; }
  bool stalled() const { return _stalled; }

  // A new run from bytes at nowMs; the speed so far is the one to smooth from.
  void start(qint64 bytes, qint64 nowMs, double speed);
  // The bytes received so far; true when the speed or the stall changed.
  bool report(qint64 bytes, qint64 nowMs);
  // The periodic look at a link that may have fallen silent; true when something changed.
  bool tick(qint64 nowMs);

 private:
  void sample(qint64 nowMs);

  double _speed = 0;
  bool _stalled = false;
  qint64 _bytes = 0;        // received so far
  qint64 _sampleBytes = 0;  // at the last sample
  qint64 _sampleAt = 0;
  qint64 _bytesAt = 0;  // when bytes last came
  qint64 _gap = 0;      // between the last two reports that brought bytes
};

}  // namespace pelk
