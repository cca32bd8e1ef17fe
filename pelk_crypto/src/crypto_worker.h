#pragma once
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace pelk {

// Held by every job on a pool worker, around all of its work: at the job's end it releases
// what OpenSSL keeps for the worker thread (error queue, random generators). OpenSSL
// would release it only when the thread ends, and a pool thread may end after the
// process's exit has begun, when that state is lost (the sanitizers' leak check reports
// it) or never freed.
class WorkerJob {
 public:
  WorkerJob() = default;
  ~WorkerJob();
  WorkerJob(const WorkerJob&) = delete;
  WorkerJob& operator=(const WorkerJob&) = delete;
};

// Runs fn on a pool worker and awaits it; an exception thrown by fn is rethrown to the awaiter
// as it was (a QFuture alone would wrap it). fn must own copies of its inputs.
//
// Callers bind the task to a name before awaiting it: this compiler may destroy a temporary
// argument of a coroutine call written inside a co_await expression twice.
template <typename F>
QCoro::Task<std::invoke_result_t<F>> onWorker(F fn) {
  using R = std::invoke_result_t<F>;
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto out = std::make_shared<Outcome>();
  QFuture<void> done = QtConcurrent::run([fn = std::move(fn), out]() mutable {
    const WorkerJob job;
    try {
      out->value.emplace(fn());
    } catch (...) {
      out->error = std::current_exception();
    }
  });
  co_await done;
  if (out->error) std::rethrow_exception(out->error);
  co_return std::move(*out->value);
}

}  // namespace pelk
