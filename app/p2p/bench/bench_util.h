#pragma once
// Measuring helpers of the transfer benchmarks: throughput, peak RSS growth, random files.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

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
  double mbPerSecond = 0;        // the best run, wall clock
  double medianMbPerSecond = 0;  // the median run
  double mbPerCpuSecond = 0;     // CPU time of all threads: what the load of the machine leaves alone
  qint64 peakGrowthKb = 0;       // the largest of the runs
};

inline double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs body(prepare()) `repeats` times, timing body only; the best and the median speed, the
// best per CPU second and the largest peak RSS growth.
template <typename P, typename F>
Run measureWith(qint64 bytes, P prepare, F body, int repeats = 3) {
  Run out;
  std::vector<double> speeds;
  for (int i = 0; i < repeats; ++i) {
    auto prepared = prepare();
    resetPeak();
    const qint64 before = statusKb("VmRSS:");
    const double cpuBefore = cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    body(prepared);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    speeds.push_back(double(bytes) / kMB / seconds);
    out.mbPerCpuSecond = std::max(out.mbPerCpuSecond, double(bytes) / kMB / cpu);
    out.peakGrowthKb = std::max(out.peakGrowthKb, statusKb("VmHWM:") - before);
  }
  std::sort(speeds.begin(), speeds.end());
  out.mbPerSecond = speeds.back();
  out.medianMbPerSecond = speeds[speeds.size() / 2];
  return out;
}

template <typename F>
Run measure(qint64 bytes, F body, int repeats = 3) {
  return measureWith(bytes, [] { return 0; }, [&](int) { body(); }, repeats);
}

// Turns the event loop until pred holds, sleeping between events, so the waiting thread
// takes no core from the work it waits for.
inline void sleepUntil(const std::function<bool()>& pred) {
  while (!pred()) {
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(20);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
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
