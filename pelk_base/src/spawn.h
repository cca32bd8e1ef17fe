#pragma once
#include <QString>
#include <coroutine>
#include <exception>

#include <qcoro/qcorotask.h>

#include "errors.h"
#include "log.h"

namespace pelk {

// A coroutine nobody awaits: starts at once, frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

namespace detail {
template <typename T>
Detached runDetached(QCoro::Task<T> task, QString prefix) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    debugLog(prefix, errorText(e));
  } catch (...) {
    debugLog(prefix, QStringLiteral("неизвестная ошибка"));
  }
}
}  // namespace detail

// Fire-and-forget: runs the task, and writes "prefix: error" to the debug log when it fails.
// Nothing escapes, so it is safe from slots, event handlers and timers.
template <typename T>
void spawn(QCoro::Task<T> task, const QString& prefix) {
  detail::runDetached(std::move(task), prefix);
}

}  // namespace pelk
