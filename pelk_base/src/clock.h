#pragma once
#include <QObject>
#include <QHash>
#include <QTimer>
#include <coroutine>
#include <functional>
#include <map>

#include <qcoro/qcorotask.h>

namespace pelk {

// All "now" and every timer of the program go through a Clock, so tests can run
// fixed schedules (pings, back-off, maintenance) on virtual time.
class Clock {
 public:
  using TimerId = quint64;
  virtual ~Clock() = default;

  virtual qint64 nowMs() const = 0;
  // Runs fn once after delayMs (0 or less: on the next turn of the clock).
  virtual TimerId schedule(qint64 delayMs, std::function<void()> fn) = 0;
  // Forgets a scheduled call; unknown or fired ids are ignored.
  virtual void cancel(TimerId id) = 0;

  // The clock the program uses; a SystemClock unless a test set another.
  static Clock& current();
  static void setCurrent(Clock* clock);  // nullptr restores the system clock
};

class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  qint64 nowMs() const override;
  TimerId schedule(qint64 delayMs, std::function<void()> fn) override;
  void cancel(TimerId id) override;

 private:
  QObject _context;
  QHash<TimerId, QTimer*> _timers;
  TimerId _next = 1;
};

// Virtual time: nothing fires until advance() moves the clock past its due time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(qint64 startMs = 1'700'000'000'000);
  qint64 nowMs() const override { return _now; }
  TimerId schedule(qint64 delayMs, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  // Moves time forward by ms, firing every due call in time order (calls scheduled
  // while firing run too when they fall due within the step).
  void advance(qint64 ms);
  int pending() const { return int(_queue.size()); }
  // Due time of the earliest pending call, or -1.
  qint64 nextDue() const;

 private:
  struct Key {
    qint64 due;
    TimerId id;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : id < o.id; }
  };
  qint64 _now;
  TimerId _next = 1;
  std::map<Key, std::function<void()>> _queue;
  QHash<TimerId, qint64> _dueOf;
};

// Installs a clock for the scope of a test.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { Clock::setCurrent(&c); }
  ~ScopedClock() { Clock::setCurrent(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// A timer on the current clock, owned by its holder: stopped when destroyed.
class ClockTimer {
 public:
  ClockTimer() = default;
  ~ClockTimer() { stop(); }
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  void start(qint64 delayMs, std::function<void()> fn);           // once
  void startRepeating(qint64 periodMs, std::function<void()> fn);  // every periodMs
  void stop();
  bool active() const { return _id != 0; }

 private:
  void arm();
  Clock* _clock = nullptr;
  Clock::TimerId _id = 0;
  qint64 _period = 0;
  bool _repeat = false;
  std::function<void()> _fn;
};

// co_await sleepFor(ms): resumes after ms on the current clock.
struct SleepAwaiter {
  qint64 ms;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    Clock::current().schedule(ms, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};
inline SleepAwaiter sleepFor(qint64 ms) { return SleepAwaiter{ms}; }

}  // namespace pelk
