#pragma once
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <coroutine>
#include <memory>

#include "clock.h"
#include "errors.h"

namespace pelk {

// A wait that ran out of time.
class TimeoutError : public PelkError {
 public:
  using PelkError::PelkError;
};

// GCC 12 destroys a coroutine frame early when co_await sits in an if or while condition,
// or around a capturing lambda or braced temporary: await into a named local first.
//
// A level-triggered wake-up for one coroutine: signal handlers call fire(); the coroutine
// awaits wait(ms) and then re-checks what it waits for. A fire that comes while nobody
// waits is kept for the next wait. Resumption is posted to the event loop, so a coroutine
// never runs inside the signal that woke it.
class Wake {
 public:
  Wake() : _s(std::make_shared<State>()) { _s->weakSelf = _s; }
  ~Wake() {
    _s->waiter = {};
    _s->cancelTimer();
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  struct State {
    bool pending = false;
    std::coroutine_handle<> waiter;
    Clock* clock = nullptr;
    Clock::TimerId timer = 0;
    std::weak_ptr<State> weakSelf;

    void cancelTimer() {
      if (timer && clock) clock->cancel(timer);
      timer = 0;
    }
    static void fire(const std::shared_ptr<State>& s) {
      s->pending = true;
      if (s->waiter) resume(s);
    }
    static void resume(const std::shared_ptr<State>& s) {
      s->cancelTimer();
      auto h = std::exchange(s->waiter, {});
      if (!h) return;
      std::weak_ptr<State> weak = s;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [weak, h] {
            if (auto st = weak.lock()) h.resume();
          },
          Qt::QueuedConnection);
    }
  };

  void fire() { State::fire(_s); }

  // fire() on every emission of the signal while sender lives.
  template <typename Sender, typename Signal>
  void on(Sender* sender, Signal signal) {
    std::weak_ptr<State> weak = _s;
    QObject::connect(sender, signal, sender, [weak] {
      if (auto s = weak.lock()) State::fire(s);
    });
  }

  // A callable that fires this wake while it lives (for hooks of other objects).
  std::function<void()> firer() const {
    std::weak_ptr<State> weak = _s;
    return [weak] {
      if (auto s = weak.lock()) State::fire(s);
    };
  }

  // Holds a plain pointer: the state lives as long as the Wake, which outlives the wait.
  struct Awaiter {
    State* s;
    qint64 ms;
    // A pending fire, or no time left, ends the wait without suspending.
    bool await_ready() const noexcept { return s->pending || ms == 0; }
    void await_suspend(std::coroutine_handle<> h) {
      s->waiter = h;
      if (ms >= 0) {
        s->clock = &Clock::current();
        s->timer = s->clock->schedule(ms, [weak = s->weakSelf] {
          auto st = weak.lock();
          if (!st || !st->waiter) return;
          st->timer = 0;
          State::resume(st);
        });
      }
    }
    // True when woken, false when the time ran out.
    bool await_resume() const noexcept { return std::exchange(s->pending, false); }
  };

  // Resumes on the next fire (at once when one is pending) with true, or after ms on the
  // current clock with false; a negative ms waits without limit.
  Awaiter wait(qint64 ms) { return Awaiter{_s.get(), ms}; }

 private:
  std::shared_ptr<State> _s;
};

// Milliseconds left until a deadline on the current clock, never below 0.
inline qint64 msLeft(qint64 deadline) {
  return std::max<qint64>(0, deadline - Clock::current().nowMs());
}

}  // namespace pelk
