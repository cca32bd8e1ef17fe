#pragma once
#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace pelk {

namespace detail {

// Runs a job on the global pool and resumes the awaiting coroutine exactly once, on the
// awaiting thread's event loop. (Awaiting a QFuture through a watcher can resume twice when the
// future is already finished as the watcher attaches.)
class WorkerAwaiter {
 public:
  explicit WorkerAwaiter(std::function<void()> job) : _job(std::move(job)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    auto* home = new QObject();  // lives on the awaiting thread and carries the resume back to it
    QThreadPool::globalInstance()->start([job = std::move(_job), awaiting, home]() {
      job();
      QMetaObject::invokeMethod(
          home,
          [awaiting, home]() {
            delete home;
            awaiting.resume();
          },
          Qt::QueuedConnection);
    });
  }
  void await_resume() const noexcept {}

 private:
  std::function<void()> _job;
};

}  // namespace detail

// Runs fn on a pool worker and awaits it; an exception thrown by fn is rethrown to the awaiter
// as it was. fn must own copies of its inputs.
template <typename F>
QCoro::Task<std::invoke_result_t<F>> onWorker(F fn) {
  using R = std::invoke_result_t<F>;
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto out = std::make_shared<Outcome>();
  // A named awaiter: a temporary inside co_await is not destroyed reliably by this compiler.
  detail::WorkerAwaiter awaiter([fn = std::move(fn), out]() mutable {
    try {
      out->value.emplace(fn());
    } catch (...) {
      out->error = std::current_exception();
    }
  });
  co_await awaiter;
  if (out->error) std::rethrow_exception(out->error);
  co_return std::move(*out->value);
}

}  // namespace pelk
