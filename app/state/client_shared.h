#pragma once
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

#include "spawn.h"

namespace pelk {

// One running operation that several callers await: it starts at once, and every wait()
// ends with its result or its exception.
template <typename T>
class SharedOp : public std::enable_shared_from_this<SharedOp<T>> {
 public:
  static std::shared_ptr<SharedOp> start(QCoro::Task<T> task) {
    auto op = std::shared_ptr<SharedOp>(new SharedOp());
    run(op, std::move(task));
    return op;
  }

  bool done() const { return _done; }

  QCoro::Task<T> wait() {
    auto self = this->shared_from_this();
    Waiter waiter{self.get()};
    if (!self->_done) co_await waiter;
    if (self->_error) std::rethrow_exception(self->_error);
    if constexpr (!std::is_void_v<T>) co_return *self->_value;
  }

 private:
  SharedOp() = default;
  struct Waiter {
    SharedOp* op;
    bool await_ready() const noexcept { return op->_done; }
    void await_suspend(std::coroutine_handle<> h) { op->_waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  static Detached run(std::shared_ptr<SharedOp> self, QCoro::Task<T> task) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        self->_value.emplace(co_await std::move(task));
      }
    } catch (...) {
      self->_error = std::current_exception();
    }
    self->_done = true;
    const auto waiters = std::move(self->_waiters);
    for (auto h : waiters) h.resume();
  }

  bool _done = false;
  std::exception_ptr _error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> _value;
  std::vector<std::coroutine_handle<>> _waiters;
};

// A one-time completion that callers await: ends for all of them with success or an error.
class Completion : public std::enable_shared_from_this<Completion> {
 public:
  static std::shared_ptr<Completion> make() { return std::shared_ptr<Completion>(new Completion()); }
  bool done() const { return _done; }
  void complete(std::exception_ptr error = nullptr) {
    if (_done) return;
    _done = true;
    _error = error;
    const auto waiters = std::move(_waiters);
    for (auto h : waiters) h.resume();
  }
  QCoro::Task<void> wait() {
    auto self = shared_from_this();
    Waiter waiter{self.get()};
    if (!self->_done) co_await waiter;
    if (self->_error) std::rethrow_exception(self->_error);
  }

 private:
  Completion() = default;
  struct Waiter {
    Completion* c;
    bool await_ready() const noexcept { return c->_done; }
    void await_suspend(std::coroutine_handle<> h) { c->_waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  bool _done = false;
  std::exception_ptr _error;
  std::vector<std::coroutine_handle<>> _waiters;
};

}  // namespace pelk
