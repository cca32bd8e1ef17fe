#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "json.h"
#include "vault.h"

namespace pelk {

class PelkClient;

// The account vault of the signed-in user: the vault key and the opened vault; seals and
// opens the per-account user blobs.
class VaultModel : public QObject {
  Q_OBJECT

 public:
  explicit VaultModel(PelkClient& client) : _client(client) {}

  // "Нет ключа сейфа" / "Сейф не открыт" when absent.
  const QByteArray& key() const;
  const AccountVault& account() const;
  bool hasKey() const { return _key.has_value(); }
  bool isOpen() const { return _account.has_value(); }
  void setKey(QByteArray key) { _key = std::move(key); }

  // Fetches, opens or creates the vault and publishes its identity. profileReady is awaited
  // before anything changes.
  QCoro::Task<void> load(std::function<QCoro::Task<void>()> profileReady = nullptr);
  void clear();

  QCoro::Task<QByteArray> sealBlob(QString name, Json document);
  QCoro::Task<Json> openBlob(QString name, QByteArray bytes);
  // The associated data of a blob: name, "|", own user id.
  QByteArray blobAad(const QString& name) const;

 signals:
  void changed();

 private:
  QByteArray blobKey(const QString& name) const;

  PelkClient& _client;
  std::optional<QByteArray> _key;
  std::optional<AccountVault> _account;
};

}  // namespace pelk
