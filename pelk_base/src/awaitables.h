#pragma once
#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "errors.h"

// The program's small awaitables: a result many coroutines await, a one-shot completion,
// a wake-up and a time-out.
//
// GCC 12 destroys a coroutine frame early when co_await sits in an if or while condition,
// or around a capturing lambda or braced temporary: await into a named local first.

namespace pelk {

// A wait that ran out of time.
class TimeoutError : public PelkError {
 public:
  using PelkError::PelkError;
};

template <typename T>
class SharedResult;

namespace detail {
// The coroutine that runs a task into a SharedResult. Its promise hands whatever escapes
// to the result, so no failure can end the process.
template <typename T>
struct Fill {
  struct promise_type {
    std::shared_ptr<SharedResult<T>> into;
    template <typename Task, typename... Rest>
    explicit promise_type(Task&, std::shared_ptr<SharedResult<T>>& r, Rest&...) : into(r) {}
    Fill get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { into->setError(std::current_exception()); }
  };
};
}  // namespace detail

// One outcome (a value, or an exception) that any number of coroutines await. Set once;
// later sets are ignored. Waiters resume in the order they came, inside the call that set it.
template <typename T>
class SharedResult : public std::enable_shared_from_this<SharedResult<T>> {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static std::shared_ptr<SharedResult> make() { return std::make_shared<SharedResult>(); }

  // Runs task at once and shares its outcome; keepAlive is held until the task ends.
  template <typename Keep = std::nullptr_t>
  static std::shared_ptr<SharedResult> start(QCoro::Task<T> task, Keep keepAlive = {});

  bool done() const { return _done; }

  void setValue(Value v) requires(!std::is_void_v<T>) {
    if (_done) return;
    _value.emplace(std::move(v));
    settle();
  }
  void setValue() requires std::is_void_v<T> { complete(); }
  void setError(std::exception_ptr e) {
    if (_done) return;
    _error = std::move(e);
    settle();
  }
  // One-shot completion: success, or the given failure.
  void complete(std::exception_ptr error = nullptr) requires std::is_void_v<T> {
    if (_done) return;
    _value.emplace();
    _error = std::move(error);
    settle();
  }

  struct Awaiter {
    std::shared_ptr<SharedResult> s;
    bool await_ready() const noexcept { return s->_done; }
    void await_suspend(std::coroutine_handle<> h) { s->_waiters.push_back(h); }
    T await_resume() const {
      if (s->_error) std::rethrow_exception(s->_error);
      if constexpr (!std::is_void_v<T>) return *s->_value;
    }
  };

  // Ends with a copy of the value, or rethrows the failure.
  QCoro::Task<T> wait() {
    Awaiter awaiter{this->shared_from_this()};
    if constexpr (std::is_void_v<T>) {
      co_await awaiter;
    } else {
      co_return co_await awaiter;
    }
  }

  // For a settled result with a single reader: moves the value out, or rethrows the failure.
  T take() {
    if (_error) std::rethrow_exception(_error);
    if constexpr (!std::is_void_v<T>) return std::move(*_value);
  }
  std::exception_ptr error() const { return _error; }

  // Takes back a waiter that stopped waiting (it lost a race); false when it was resumed.
  bool withdraw(std::coroutine_handle<> h) {
    const auto it = std::find(_waiters.begin(), _waiters.end(), h);
    if (it == _waiters.end()) return false;
    _waiters.erase(it);
    return true;
  }

 private:
  void settle() {
    _done = true;
    for (auto h : std::exchange(_waiters, {})) h.resume();
  }

  bool _done = false;
  std::optional<Value> _value;
  std::exception_ptr _error;
  std::vector<std::coroutine_handle<>> _waiters;
};

// A one-shot completion that callers await: it ends for all of them with success or an error.
using Completion = SharedResult<void>;

// Runs task to its end and hands its value or failure to every awaiter of into; keepAlive
// holds whatever the task needs until then.
template <typename T, typename Keep = std::nullptr_t>
detail::Fill<T> fillShared(QCoro::Task<T> task, std::shared_ptr<SharedResult<T>> into, Keep keepAlive = {}) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    into->setValue();
  } else {
    auto value = co_await std::move(task);
    into->setValue(std::move(value));
  }
}

template <typename T>
template <typename Keep>
std::shared_ptr<SharedResult<T>> SharedResult<T>::start(QCoro::Task<T> task, Keep keepAlive) {
  auto result = make();
  fillShared(std::move(task), result, std::move(keepAlive));
  return result;
}

// SharedResult<T>::start with T taken from the task.
template <typename T>
std::shared_ptr<SharedResult<T>> startShared(QCoro::Task<T> task) {
  return SharedResult<T>::start(std::move(task));
}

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

namespace detail {
// Suspends until result settles or ms pass on the current clock, whichever comes first.
template <typename T>
struct SettledOrElapsed {
  std::shared_ptr<SharedResult<T>> result;
  qint64 ms;
  Clock* clock = nullptr;
  Clock::TimerId timer = 0;

  bool await_ready() const noexcept { return result->done(); }
  void await_suspend(std::coroutine_handle<> h) {
    typename SharedResult<T>::Awaiter{result}.await_suspend(h);
    clock = &Clock::current();
    std::weak_ptr<SharedResult<T>> weak = result;
    timer = clock->schedule(ms, [weak, h] {
      auto r = weak.lock();
      if (r && r->withdraw(h)) h.resume();
    });
  }
  void await_resume() const noexcept {
    if (clock) clock->cancel(timer);
  }
};

template <typename T>
using TimedValue = std::conditional_t<std::is_void_v<T>, bool, T>;
}  // namespace detail

// Awaits task for at most ms on the current clock. Gives the task's value (true for a
// void task), or nothing on time-out; a failure of the task passes on. A task that is
// still running at the time-out keeps running on its own and its outcome is dropped.
template <typename T>
QCoro::Task<std::optional<detail::TimedValue<T>>> withTimeout(QCoro::Task<T> task, qint64 ms) {
  auto result = SharedResult<T>::start(std::move(task));
  detail::SettledOrElapsed<T> settled{result, ms};
  co_await settled;
  if (!result->done()) co_return std::nullopt;
  if constexpr (std::is_void_v<T>) {
    result->take();
    co_return true;
  } else {
    co_return result->take();
  }
}

}  // namespace pelk
