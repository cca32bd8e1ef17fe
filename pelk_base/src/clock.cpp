/*
 * Keeps scheduled callbacks by id, on Qt timers for real time or in a map ordered by due time for
 * virtual time. Both clocks forget an id before running its callback, so cancelling it from inside
 * does nothing. ClockTimer remembers the clock it was armed on, so stop() cancels there even after
 * setCurrent() installs another.
 */
#include "clock.h"

#include <QDateTime>

namespace pelk {

namespace {
Clock* g_current = nullptr;
}

Clock& Clock::current() {
  if (g_current) return *g_current;
  static SystemClock system;
  return system;
}

void Clock::setCurrent(Clock* clock) { g_current = clock; }

SystemClock::SystemClock() = default;
SystemClock::~SystemClock() { qDeleteAll(_timers); }

qint64 SystemClock::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

Clock::TimerId SystemClock::schedule(qint64 delayMs, std::function<void()> fn) {
  const TimerId id = _next++;
  auto* t = new QTimer();
  t->setSingleShot(true);
  t->setTimerType(Qt::PreciseTimer);
  QObject::connect(t, &QTimer::timeout, &_context, [this, id, fn = std::move(fn)] {
    // Deletion is deferred because this runs inside the timer's own timeout signal.
    if (auto* timer = _timers.take(id)) timer->deleteLater();
    fn();
  });
  _timers.insert(id, t);
  t->start(int(std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max())));
  return id;
}

void SystemClock::cancel(TimerId id) {
  if (auto* t = _timers.take(id)) {
    t->stop();
    t->deleteLater();
  }
}

FakeClock::FakeClock(qint64 startMs) : _now(startMs) {}

Clock::TimerId FakeClock::schedule(qint64 delayMs, std::function<void()> fn) {
  const TimerId id = _next++;
  const qint64 due = _now + std::max<qint64>(delayMs, 0);
  _queue.emplace(Key{due, id}, std::move(fn));
  _dueOf.insert(id, due);
  return id;
}

void FakeClock::cancel(TimerId id) {
  auto it = _dueOf.find(id);
  if (it == _dueOf.end()) return;
  _queue.erase(Key{it.value(), id});
  _dueOf.erase(it);
}

qint64 FakeClock::nextDue() const { return _queue.empty() ? -1 : _queue.begin()->first.due; }

void FakeClock::advance(qint64 ms) {
  const qint64 target = _now + std::max<qint64>(ms, 0);
  // The queue is read afresh each round, so callbacks may schedule or cancel. From 1000,
  // advance(50) runs a call due at 1020; if that schedules 20 more, it runs at 1040, and time ends
  // at 1050.
  while (!_queue.empty() && _queue.begin()->first.due <= target) {
    auto node = _queue.extract(_queue.begin());
    _dueOf.remove(node.key().id);
    _now = std::max(_now, node.key().due);
    node.mapped()();
  }
  _now = target;
}

void ClockTimer::start(qint64 delayMs, std::function<void()> fn) {
  stop();
  _repeat = false;
  _period = delayMs;
  _fn = std::move(fn);
  arm();
}

void ClockTimer::startRepeating(qint64 periodMs, std::function<void()> fn) {
  stop();
  _repeat = true;
  _period = periodMs;
  _fn = std::move(fn);
  arm();
}

void ClockTimer::arm() {
  _clock = &Clock::current();
  _id = _clock->schedule(_period, [this] {
    _id = 0;
    auto fn = _fn;  // the callback may stop or restart this timer
    // Arming before the call lets fn end the repetition, since stop() then finds the next round's
    // id.
    if (_repeat) arm();
    fn();
  });
}

void ClockTimer::stop() {
  if (_id && _clock) _clock->cancel(_id);
  _id = 0;
}

}  // namespace pelk
