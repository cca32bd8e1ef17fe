// The receive speed of a download from reports of whole pieces and a one-second tick.
#include <gtest/gtest.h>

#include "p2p/speed_meter.h"

namespace pelk::test {
namespace {

constexpr qint64 kKiB = 1024;

struct Seen {
  double minSpeed = 1e18, maxSpeed = 0;
  bool everStalled = false;
};

// A link that brings `piece` bytes every `everyMs` for `forMs`, with the tick every second;
// what the meter showed from `fromMs` on.
Seen run(SpeedMeter& m, qint64 piece, qint64 everyMs, qint64 forMs, qint64 fromMs) {
  m.start(0, 0, 0);
  Seen seen;
  qint64 bytes = 0;
  for (qint64 t = 1; t <= forMs; ++t) {
    if (t % everyMs == 0) m.report(bytes += piece, t);
    if (t % SpeedMeter::kSampleMs == 0) m.tick(t);
    if (t < fromMs) continue;
    seen.minSpeed = std::min(seen.minSpeed, m.speed());
    seen.maxSpeed = std::max(seen.maxSpeed, m.speed());
    seen.everStalled = seen.everStalled || m.stalled();
  }
  return seen;
}

TEST(SpeedMeter, SteadyLinksReadTheirRealSpeedAndNeverStall) {
  const struct {
    const char* what;
    qint64 piece, everyMs;
    double speed;  // bytes per second
  } rows[] = {
      {"a piece every 1.5 s", 256 * kKiB, 1500, 256.0 * kKiB / 1.5},
      {"a piece every 4 s", 256 * kKiB, 4000, 64.0 * kKiB},
      {"many pieces a second", 64 * kKiB, 100, 640.0 * kKiB},
      {"a piece every 0.9 s", 256 * kKiB, 900, 256.0 * kKiB / 0.9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SpeedMeter m;
    const Seen seen = run(m, row.piece, row.everyMs, 60000, 10000);
    EXPECT_FALSE(seen.everStalled);
    EXPECT_GT(seen.minSpeed, 0.85 * row.speed);
    EXPECT_LT(seen.maxSpeed, 1.15 * row.speed);
  }
}

// Silence keeps the speed for a few seconds; then every tick counts a second without bytes.
TEST(SpeedMeter, ASilentLinkStallsAfterAFewSecondsAndItsSpeedFalls) {
  SpeedMeter m;
  run(m, 100 * kKiB, 100, 10000, 0);  // 1000 KiB/s, last bytes at 10 s
  const double steady = m.speed();
  EXPECT_NEAR(steady, 1000.0 * kKiB, 1.0);
  for (qint64 t = 11000; t <= 13000; t += 1000) {
    EXPECT_FALSE(m.tick(t)) << t;
    EXPECT_FALSE(m.stalled());
    EXPECT_EQ(m.speed(), steady);
  }
  double before = steady;
  for (qint64 t = 14000; t <= 16000; t += 1000) {
    EXPECT_TRUE(m.tick(t)) << t;
    EXPECT_TRUE(m.stalled());
    EXPECT_LT(m.speed(), before);
    before = m.speed();
  }
  // Bytes again: no longer stalled at once.
  EXPECT_TRUE(m.report(10000 * kKiB + 1, 16200));
  EXPECT_FALSE(m.stalled());
}

}  // namespace
}  // namespace pelk::test
