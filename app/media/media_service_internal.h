#pragma once
// Pieces shared by the files of the media service.
#include <QByteArray>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "shared_result.h"
#include "spawn.h"

namespace pelk::media_service_detail {

QString accountChangedText();
// "/api/media/" + the id as one escaped path segment.
QString mediaPath(const QString& id);

template <typename T>
Detached driveShared(QCoro::Task<T> task, std::shared_ptr<SharedResult<T>> out) {
  try {
    T value = co_await std::move(task);
    out->setValue(std::move(value));
  } catch (...) {
    out->setError(std::current_exception());
  }
}

// Runs a task to its end whoever awaits it; its result is shared by every awaiter.
template <typename T>
std::shared_ptr<SharedResult<T>> startShared(QCoro::Task<T> task) {
  auto out = std::make_shared<SharedResult<T>>();
  driveShared(std::move(task), out);
  return out;
}

// Runs a task to its end, swallowing its failure, then calls done.
Detached runTracked(QCoro::Task<void> task, std::function<void()> done);

}  // namespace pelk::media_service_detail
