#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "json.h"
#include "platform/secure_storage.h"

namespace pelk {

// The signed-in session as kept in secure storage.
struct SavedSession {
  QString server;  // normalized
  QString token;
  qint64 userId = 0;
  QString username;
  QByteArray vaultKey;

  Json toJson() const;
  // FormatError for any other shape.
  static SavedSession fromJson(const Json& map);
};

// The current session under "pelk.session.v1", with an in-memory copy that carries on
// when the secure storage fails.
class SessionStore {
 public:
  static constexpr const char* key = "pelk.session.v1";

  explicit SessionStore(SecureStorage& storage) : _storage(storage) {}

  QCoro::Task<std::optional<SavedSession>> load();
  QCoro::Task<void> save(SavedSession session);
  QCoro::Task<void> clear();

 private:
  std::optional<SavedSession> memoryCopy() const;

  SecureStorage& _storage;
  std::optional<Json> _memory;
};

}  // namespace pelk
