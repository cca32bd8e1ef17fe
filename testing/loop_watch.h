#pragma once
// How late a timer on the interface thread fires while it is watched. A thread that stops
// answering for stallMs ends the process with a message, so a hang fails at once instead of
// running into the test's time-out.
//
// The lateness counted is what the thread itself caused: each tick's lateness less what the
// machine explains over the same stretch, which is the more of the time the thread waited
// for a processor (the kernel's run-queue wait of the thread) and how late a control timer
// on a thread of its own fired. So a busy machine does not count against the thread, while
// a hold of its own (a wait, a join, work) does.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace pelk::testing {

class LoopWatch {
 public:
  explicit LoopWatch(int stallMs = 30000, int periodMs = 100) : _periodMs(periodMs) {
    _clock.start();
    // The file of the thread that opens it: the interface thread, which runs the ticks.
    _schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(periodMs);
    QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
    _timer.start();
    _beat = _clock.elapsed();
    _waitedAtLast = runQueueWaitNs();
    _control = std::thread([this, stallMs] { control(stallMs); });
  }
  ~LoopWatch() {
    {
      std::lock_guard lock(_m);
      _ending = true;
    }
    _wake.notify_all();
    if (_control.joinable()) _control.join();
    if (_schedstat >= 0) ::close(_schedstat);
  }
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  // The most a tick came late by the thread's own doing since the start or the last reset.
  qint64 worstLateMs() const { return _worst; }
  // The most a tick came late as measured, and the most the machine explained of one.
  qint64 worstMeasuredMs() const { return _worstMeasured; }
  qint64 worstMachineMs() const { return _worstMachine; }
  void reset() {
    _worst = _worstMeasured = _worstMachine = 0;
    _last = _clock.elapsed();
    _waitedAtLast = runQueueWaitNs();
    _controlLate = 0;
  }
  // The worst lateness so far (the thread's own); the watch starts over.
  qint64 take() {
    const qint64 worst = _worst;
    reset();
    return worst;
  }

 private:
  // The time the thread has waited for a processor while runnable, or -1 where the kernel
  // does not tell.
  qint64 runQueueWaitNs() const {
    if (_schedstat < 0 || ::lseek(_schedstat, 0, SEEK_SET) != 0) return -1;
    char text[128];
    const ssize_t n = ::read(_schedstat, text, sizeof text - 1);
    if (n <= 0) return -1;
    text[n] = '\0';
    unsigned long long running = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return -1;
    return qint64(waiting);
  }
  void tick() {
    const qint64 t = _clock.elapsed();
    const qint64 late = t - _last - _periodMs;
    const qint64 waited = runQueueWaitNs();
    const qint64 waitedMs = waited >= 0 && _waitedAtLast >= 0 ? (waited - _waitedAtLast) / 1000000 : 0;
    const qint64 machine = std::max(waitedMs, _controlLate.exchange(0));
    _worstMeasured = std::max(_worstMeasured, late);
    _worstMachine = std::max(_worstMachine, machine);
    _worst = std::max(_worst, late - machine);
    _last = t;
    _waitedAtLast = waited;
    _beat = t;
  }
  // A timer of the same period on a thread of its own; it also watches for a stall.
  void control(int stallMs) {
    std::unique_lock lock(_m);
    const auto period = std::chrono::milliseconds(_periodMs);
    auto due = std::chrono::steady_clock::now() + period;
    while (!_wake.wait_until(lock, due, [this] { return _ending; })) {
      const auto now = std::chrono::steady_clock::now();
      const qint64 late = std::chrono::duration_cast<std::chrono::milliseconds>(now - due).count();
      qint64 seen = _controlLate.load();
      while (late > seen && !_controlLate.compare_exchange_weak(seen, late)) {
      }
      due += period;
      if (due < now) due = now + period;
      const qint64 silent = _clock.elapsed() - _beat.load();
      if (stallMs > 0 && silent > stallMs) {
        std::fprintf(stderr, "the interface thread has not answered for %lld ms\n", static_cast<long long>(silent));
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }

  const qint64 _periodMs;
  QElapsedTimer _clock;
  QTimer _timer;
  int _schedstat = -1;
  qint64 _last = 0;
  qint64 _worst = 0;
  qint64 _worstMeasured = 0;
  qint64 _worstMachine = 0;
  qint64 _waitedAtLast = -1;
  std::atomic<qint64> _controlLate{0};
  std::atomic<qint64> _beat{0};
  std::mutex _m;
  std::condition_variable _wake;
  bool _ending = false;
  std::thread _control;
};

}  // namespace pelk::testing
