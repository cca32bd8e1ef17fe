#pragma once
// Measuring helpers of the transfer benchmarks: throughput, peak RSS growth, random files.
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <algorithm>
#include <cstring>

namespace pelk::bench {

constexpr qint64 kMB = 1000000;

inline qint64 statusKb(const char* key) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith(key)) return line.mid(qsizetype(strlen(key))).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// Resets the peak so each run reports its own growth.
inline void resetPeak() {
  QFile f(QStringLiteral("/proc/self/clear_refs"));
  if (f.open(QIODevice::WriteOnly)) f.write("5");
}

struct Run {
  double mbPerSecond = 0;
  qint64 peakGrowthKb = 0;
};

template <typename F>
Run measure(qint64 bytes, F body) {
  resetPeak();
  const qint64 before = statusKb("VmRSS:");
  QElapsedTimer timer;
  timer.start();
  body();
  const double seconds = double(timer.nsecsElapsed()) / 1e9;
  return {double(bytes) / kMB / seconds, statusKb("VmHWM:") - before};
}

// The sizes named on the command line in MB, or the defaults.
inline QList<qint64> sizesFrom(int argc, char** argv, QList<qint64> defaults) {
  QList<qint64> sizes;
  for (int i = 1; i < argc; ++i) sizes << QByteArray(argv[i]).toLongLong() * kMB;
  return sizes.isEmpty() ? defaults : sizes;
}

inline void makeFile(const QString& path, qint64 size) {
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  QRandomGenerator gen(1);
  for (qint64 left = size; left > 0; left -= chunk.size()) {
    gen.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
    f.write(chunk.constData(), std::min<qint64>(left, chunk.size()));
  }
}

}  // namespace pelk::bench
