#pragma once
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "spawn.h"

namespace pelk {

namespace detail {
template <typename T>
struct TimeoutState {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  bool done = false;
  bool resumed = false;
  std::optional<Value> value;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;
  Clock::TimerId timer = 0;
  Clock* clock = nullptr;

  void finish() {
    if (resumed || !waiter) return;
    resumed = true;
    if (timer) clock->cancel(timer);
    std::exchange(waiter, {}).resume();
  }
};

template <typename T>
Detached driveWithTimeout(QCoro::Task<T> task, std::shared_ptr<TimeoutState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace(true);
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  state->finish();
}
}  // namespace detail

// Awaits task for at most ms on the current clock. Gives the task's value (true for a
// void task), or nothing on time-out; a failure of the task passes on. A task that is
// still running at the time-out keeps running on its own and its outcome is dropped.
template <typename T>
auto withTimeout(QCoro::Task<T> task, qint64 ms)
    -> QCoro::Task<std::optional<typename detail::TimeoutState<T>::Value>> {
  auto state = std::make_shared<detail::TimeoutState<T>>();
  state->clock = &Clock::current();
  detail::driveWithTimeout(std::move(task), state);
  if (!state->done) {
    struct Wait {
      std::shared_ptr<detail::TimeoutState<T>> state;
      qint64 ms;
      bool await_ready() const noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> h) {
        state->waiter = h;
        std::weak_ptr<detail::TimeoutState<T>> weak = state;
        state->timer = state->clock->schedule(ms, [weak] {
          if (auto s = weak.lock()) {
            s->timer = 0;
            s->finish();
          }
        });
      }
      void await_resume() const noexcept {}
    };
    co_await Wait{state, ms};
  }
  if (!state->done) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

}  // namespace pelk
