#pragma once
#include <QHash>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "errors.h"

namespace pelk {

// The operating system's credential store failed or is missing.
class SecureStorageError : public PelkError {
 public:
  using PelkError::PelkError;
};

// The debug log's prefix for such a failure, as the stores that fall back to memory write it.
inline QString secureStorageDown() { return QStringLiteral("Защищённое хранилище недоступно"); }

// Secret key-value storage (session tokens, vault keys).
class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // The text under key, or nothing when absent; SecureStorageError when the store fails.
  virtual QCoro::Task<std::optional<QString>> read(const QString& key) = 0;
  virtual QCoro::Task<void> write(const QString& key, const QString& value) = 0;
  virtual QCoro::Task<void> remove(const QString& key) = 0;
};

// The system credential store (Secret Service); every operation fails when the build has
// no keychain library or nothing answers.
std::unique_ptr<SecureStorage> createSecureStorage();

// One profile's share of a secure storage: every key carries the profile's id, so profiles
// of one user never read or remove each other's secrets. The id is made once, at random, in
// the profile folder (file "profile.id", 0600). `takesOverBareKeys` is for the default
// profile alone: a secret still kept under its bare key moves to the profile's key when first
// read. Without an id (the folder cannot be written) every operation fails.
class ProfileSecureStorage final : public SecureStorage {
 public:
  ProfileSecureStorage(std::shared_ptr<SecureStorage> store, const QString& folder, bool takesOverBareKeys);

  QCoro::Task<std::optional<QString>> read(const QString& key) override;
  QCoro::Task<void> write(const QString& key, const QString& value) override;
  QCoro::Task<void> remove(const QString& key) override;

  const QString& profileId() const { return _id; }
  // The key under which this profile keeps `key`.
  QString keyFor(const QString& key) const;
  // The id kept in `folder`, made there when missing or damaged; empty when it cannot be.
  static QString idIn(const QString& folder);

 private:
  std::shared_ptr<SecureStorage> _store;
  QString _id;
  bool _takesOver;
};

// An in-memory store for tests; setFailing makes every operation fail.
class FakeSecureStorage final : public SecureStorage {
 public:
  QCoro::Task<std::optional<QString>> read(const QString& key) override;
  QCoro::Task<void> write(const QString& key, const QString& value) override;
  QCoro::Task<void> remove(const QString& key) override;

  void setFailing(bool on) { _failing = on; }
  QHash<QString, QString>& values() { return _values; }

 private:
  void failIfAsked() const;
  bool _failing = false;
  QHash<QString, QString> _values;
};

}  // namespace pelk
