#pragma once
#include <QByteArray>
#include <QString>
#include <QtConcurrent/QtConcurrent>
#include <exception>
#include <optional>
#include <type_traits>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "chain.h"

namespace pelk {

// Buffers from this length up are hashed or decrypted on the background worker.
inline constexpr qint64 kBackgroundBytes = 262144;

// The one serial queue of background jobs.
Chain& backgroundQueue();

// Runs fn on a background worker, one job at a time in call order; fn's result or failure
// reaches the caller, and a failure never stops later jobs. fn gets copies of its inputs.
template <typename F>
auto onBackground(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "background jobs give a result");
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
  };
  co_return co_await backgroundQueue().run([fn = std::move(fn)]() mutable -> QCoro::Task<R> {
    Outcome outcome = co_await QtConcurrent::run([fn = std::move(fn)]() mutable {
      Outcome o;
      try {
        o.value.emplace(fn());
      } catch (...) {
        o.error = std::current_exception();
      }
      return o;
    });
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
  });
}

// Lowercase hexadecimal SHA-256 of a buffer, run in place for short buffers.
QString sha256Hex(const QByteArray& bytes);
QCoro::Task<QString> mediaHash(QByteArray bytes);

// Size and lowercase hexadecimal SHA-256 of a file's content.
struct FileFingerprint {
  QString hash;
  qint64 size = 0;
};
// Hashes the file as a stream on the background worker; nothing when it cannot be read.
QCoro::Task<std::optional<FileFingerprint>> hashFile(QString path);

}  // namespace pelk
