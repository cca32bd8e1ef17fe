#pragma once
#include <QList>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/secure_storage.h"

namespace pelk {

// The device cookies servers gave the sign-ins of this profile, one per account (secure
// storage "pelk.deviceCookies.v1"): kept across signing out and sent with the account's next
// sign-in, so that the server tells this device's tries from a stranger's. Storage failures
// are logged and the in-memory copy carries on; nothing fails towards the caller.
class DeviceCookies {
 public:
  static constexpr const char* key = "pelk.deviceCookies.v1";

  explicit DeviceCookies(SecureStorage& storage) : _storage(storage) {}

  // The cookie kept for the account of that name on that server.
  QCoro::Task<std::optional<QString>> find(QString server, QString username);
  // Keeps the account's cookie in place of the one it had.
  QCoro::Task<void> keep(QString server, qint64 userId, QString username, QString cookie);

 private:
  struct Entry {
    QString server;  // normalized
    qint64 userId = 0;
    QString username;
    QString cookie;
  };
  QCoro::Task<QList<Entry>> list();

  SecureStorage& _storage;
  QList<Entry> _entries;
};

}  // namespace pelk
