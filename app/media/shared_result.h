#pragma once
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "spawn.h"

namespace pelk {

// One result shared by every awaiter: the first caller starts the work, later ones wait for
// the same value or failure.
template <typename T>
class SharedResult {
 public:
  bool done() const { return _done; }
  void setValue(T v) {
    _value.emplace(std::move(v));
    finish();
  }
  void setError(std::exception_ptr e) {
    _error = std::move(e);
    finish();
  }
  struct Awaiter {
    std::shared_ptr<SharedResult> s;
    bool await_ready() const noexcept { return s->_done; }
    void await_suspend(std::coroutine_handle<> h) { s->_waiters.push_back(h); }
    T await_resume() {
      if (s->_error) std::rethrow_exception(s->_error);
      return *s->_value;
    }
  };

 private:
  void finish() {
    _done = true;
    for (auto h : std::exchange(_waiters, {})) h.resume();
  }
  bool _done = false;
  std::optional<T> _value;
  std::exception_ptr _error;
  std::vector<std::coroutine_handle<>> _waiters;
};

// Runs task to its end and hands its value or failure to every awaiter of into; keepAlive
// holds whatever the task needs until then.
template <typename T, typename Keep = std::nullptr_t>
Detached fillShared(QCoro::Task<T> task, std::shared_ptr<SharedResult<T>> into, Keep keepAlive = {}) {
  try {
    T value = co_await std::move(task);
    into->setValue(std::move(value));
  } catch (...) {
    into->setError(std::current_exception());
  }
}

}  // namespace pelk
