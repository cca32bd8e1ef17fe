#pragma once
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "awaitables.h"
#include "spawn.h"

namespace pelk::testing {

inline constexpr qint64 kMiB = 1024 * 1024;

// Turns the event loop until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);
// Turns the event loop for ms of wall time.
void spin(int ms);

// The end of a task started with launch().
struct Launched {
  bool done = false;
  std::exception_ptr error;

  // The error as E, or nothing when it ended otherwise.
  template <typename E>
  std::optional<E> errorAs() const {
    if (!error) return std::nullopt;
    try {
      std::rethrow_exception(error);
    } catch (const E& e) {
      return e;
    } catch (...) {
    }
    return std::nullopt;
  }
  template <typename E>
  bool failedWith() const {
    return errorAs<E>().has_value();
  }
  // The error's text, or the empty text when it ended without one.
  QString errorText() const {
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return pelk::errorText(e);
    } catch (...) {
    }
    return {};
  }
};

namespace detail {
template <typename T>
Detached runLaunched(QCoro::Task<T> task, std::shared_ptr<Launched> out) {
  try {
    co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

}  // namespace detail

// Starts a task on the event loop without waiting for it.
template <typename T>
std::shared_ptr<Launched> launch(QCoro::Task<T> task) {
  auto out = std::make_shared<Launched>();
  detail::runLaunched(std::move(task), out);
  return out;
}

// Runs a task to completion on the event loop and gives its result, or rethrows its
// exception. A task still running after timeoutMs raises std::runtime_error.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 60000) {
  auto result = SharedResult<T>::start(std::move(task));
  if (!waitUntil([&] { return result->done(); }, timeoutMs)) {
    throw std::runtime_error("task did not finish in time");
  }
  return result->take();
}

}  // namespace pelk::testing
