#pragma once
// How late a timer on the interface thread fires while it is watched. A thread that stops
// answering for stallMs ends the process with a message, so a hang fails at once instead of
// running into the test's time-out.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace pelk::testing {

class LoopWatch {
 public:
  explicit LoopWatch(int stallMs = 30000, int periodMs = 100) : _periodMs(periodMs) {
    _clock.start();
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(periodMs);
    QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
    _timer.start();
    _beat = _clock.elapsed();
    if (stallMs > 0) _guard = std::thread([this, stallMs] { guard(stallMs); });
  }
  ~LoopWatch() {
    {
      std::lock_guard lock(_m);
      _ending = true;
    }
    _wake.notify_all();
    if (_guard.joinable()) _guard.join();
  }
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  // The most a tick came after its time since the start or the last reset.
  qint64 worstLateMs() const { return _worst; }
  void reset() {
    _worst = 0;
    _last = _clock.elapsed();
  }
  // The worst lateness so far; the watch starts over.
  qint64 take() {
    const qint64 worst = _worst;
    reset();
    return worst;
  }

 private:
  void tick() {
    const qint64 t = _clock.elapsed();
    _worst = std::max(_worst, t - _last - _periodMs);
    _last = t;
    _beat = t;
  }
  void guard(int stallMs) {
    std::unique_lock lock(_m);
    while (!_wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return _ending; })) {
      const qint64 silent = _clock.elapsed() - _beat.load();
      if (silent > stallMs) {
        std::fprintf(stderr, "the interface thread has not answered for %lld ms\n", static_cast<long long>(silent));
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  }

  const qint64 _periodMs;
  QElapsedTimer _clock;
  QTimer _timer;
  qint64 _last = 0;
  qint64 _worst = 0;
  std::atomic<qint64> _beat{0};
  std::mutex _m;
  std::condition_variable _wake;
  bool _ending = false;
  std::thread _guard;
};

}  // namespace pelk::testing
