#pragma once
#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QtConcurrent/QtConcurrent>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "chain.h"
#include "crypto_worker.h"

namespace pelk {

class Prefs;

// Buffers from this length up are hashed or decrypted on the background worker.
inline constexpr qint64 kBackgroundBytes = 262144;

// The one serial queue of background jobs.
Chain& backgroundQueue();

namespace detail {
template <typename R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr error;
};

// Runs work on a worker of the pool and resumes the awaiting coroutine on the interface
// thread through its event loop. Awaited as a named local, never as a temporary.
template <typename R>
struct WorkerAwaiter {
  std::function<Outcome<R>()> work;
  Outcome<R> result;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    QObject* home = QCoreApplication::instance();
    (void)QtConcurrent::run([this, h, home] {
      {
        const WorkerJob job;
        result = work();
      }
      QMetaObject::invokeMethod(home, [h] { h.resume(); }, Qt::QueuedConnection);
    });
  }
  Outcome<R> await_resume() { return std::move(result); }
};

template <typename R>
QCoro::Task<R> runInBackground(std::shared_ptr<std::function<R()>> fn) {
  auto job = [fn]() -> QCoro::Task<R> {
    WorkerAwaiter<R> worker{[fn] {
      Outcome<R> o;
      try {
        o.value.emplace((*fn)());
      } catch (...) {
        o.error = std::current_exception();
      }
      return o;
    }, {}};
    Outcome<R> outcome = co_await worker;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
  };
  auto queued = backgroundQueue().run(job);
  co_return co_await std::move(queued);
}
}  // namespace detail

// Runs fn on a background worker, one job at a time in call order; fn's result or failure
// reaches the caller, and a failure never stops later jobs. fn gets copies of its inputs.
template <typename F>
auto onBackground(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "background jobs give a result");
  return detail::runInBackground<R>(std::make_shared<std::function<R()>>(std::move(fn)));
}

// Lowercase hexadecimal SHA-256 of a buffer, run in place for short buffers.
QString sha256Hex(const QByteArray& bytes);
QCoro::Task<QString> mediaHash(QByteArray bytes);

// The plain bytes of a whole encrypted container under its 32-byte key. With expectedHash,
// the SHA-256 of the encrypted bytes must match it first ("Повреждённая копия файла").
QCoro::Task<QByteArray> decodeMedia(QByteArray encrypted, QByteArray key,
                                    std::optional<QString> expectedHash = {});

// Whether this device offers its encrypted copies to other devices: sharing is on and the
// cache size is not 0.
QCoro::Task<bool> canShareReplicas(const Prefs& prefs);

// Size and lowercase hexadecimal SHA-256 of a file's content.
struct FileFingerprint {
  QString hash;
  qint64 size = 0;
};
// Hashes the file as a stream on the background worker; nothing when it cannot be read.
QCoro::Task<std::optional<FileFingerprint>> hashFile(QString path);

}  // namespace pelk
