// What one failed sign-in costs the server's thread as the backoff table grows: the table
// is filled with keys of failures spread over the last hour, and then each new failure lets
// one old key end. Target: the same time at every size, under 5 µs a failure.
#include <QElapsedTimer>
#include <QString>
#include <cstdio>
#include <vector>

#include "server_limits.h"

using pelk::testserver::Backoff;
using pelk::testserver::Limits;

int main() {
  constexpr qint64 kHour = 60 * Limits::kMinute;
  std::printf("table size    ns per failure\n");
  for (const int size : {1000, 10000, 100000, 1000000}) {
    Backoff backoff(5, 1000, Limits::kMinute, kHour);
    std::vector<QString> keys;
    keys.reserve(size);
    for (int n = 0; n < size; ++n) keys.push_back(QStringLiteral("%1@10.%2.%3.1").arg(n).arg(n / 256 % 256).arg(n % 256));
    // Failures at a steady pace over the hour, so each later one outlives one earlier.
    const qint64 step = std::max<qint64>(1, kHour / size);
    for (int n = 0; n < size; ++n) backoff.fail(keys[n], qint64(n) * step);
    constexpr int kTimed = 20000;
    std::vector<QString> fresh;
    fresh.reserve(kTimed);
    for (int n = 0; n < kTimed; ++n) fresh.push_back(QStringLiteral("new%1@10.9.9.9").arg(n));
    QElapsedTimer timer;
    timer.start();
    for (int n = 0; n < kTimed; ++n) {
      const qint64 now = kHour + qint64(n) * step;
      if (backoff.waitMs(fresh[n], now) == 0) backoff.fail(fresh[n], now);
    }
    const double ns = double(timer.nsecsElapsed()) / kTimed;
    std::printf("%10d    %8.0f   (table now %lld)\n", size, ns, static_cast<long long>(backoff.size()));
  }
  return 0;
}
