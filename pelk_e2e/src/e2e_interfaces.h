#pragma once
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "json.h"

namespace pelk {

// Persistent home of the device-state JSON of one account.
class E2eStorage {
 public:
  virtual ~E2eStorage() = default;
  // The saved object, or nothing (also for a record that cannot be read).
  virtual QCoro::Task<std::optional<Json>> load() = 0;
  // Replaces the saved record.
  virtual QCoro::Task<void> save(Json state) = 0;
};

// The engine's only way to the server: JSON requests under the API. Server failures raise
// ApiError; without a connection a StateError "Нет соединения с сервером".
class E2eTransport {
 public:
  virtual ~E2eTransport() = default;
  virtual QCoro::Task<J> get(QString path) = 0;  // the path may carry a query string
  virtual QCoro::Task<J> post(QString path, Json body) = 0;
  virtual QCoro::Task<J> put(QString path, Json body) = 0;
};

}  // namespace pelk
