#pragma once
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "spawn.h"

namespace pelk::testing {

// Turns the event loop until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);
// Turns the event loop for ms of wall time.
void spin(int ms);

namespace detail {
template <typename T>
struct TaskState {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
};

template <typename T>
Detached drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
}
}  // namespace detail

// Runs a task to completion on the event loop and gives its result, or rethrows its
// exception. A task still running after timeoutMs raises std::runtime_error.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 60000) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::drive(std::move(task), state);
  if (!waitUntil([&] { return state->done; }, timeoutMs)) {
    throw std::runtime_error("task did not finish in time");
  }
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace pelk::testing
