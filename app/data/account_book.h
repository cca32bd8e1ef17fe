#pragma once
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "data/prefs.h"
#include "platform/secure_storage.h"
#include "data/session_store.h"

namespace pelk {

// The accounts this device signed in to (secure storage "pelk.accounts.v1") and the
// servers the user has used (preference "pelk.servers"). Storage failures are logged and
// the in-memory copies carry on; nothing fails towards the caller.
class AccountBook {
 public:
  static constexpr const char* accountsKey = "pelk.accounts.v1";

  AccountBook(SecureStorage& storage, Prefs& prefs) : _storage(storage), _prefs(prefs) {}

  QCoro::Task<QList<SavedSession>> list();
  // Adds the account or replaces the same one (same normalized server and user id) in place.
  QCoro::Task<void> upsert(SavedSession session);
  QCoro::Task<void> remove(QString server, qint64 userId);
  QCoro::Task<QStringList> servers();
  QCoro::Task<void> rememberServer(QString server);

  static QList<SavedSession> decodeAccounts(const QString& text);
  static QStringList decodeServers(const QString& text);

 private:
  QCoro::Task<void> writeAccounts(QList<SavedSession> list);

  SecureStorage& _storage;
  Prefs& _prefs;
  QList<SavedSession> _accounts;
  QStringList _servers;
};

}  // namespace pelk
