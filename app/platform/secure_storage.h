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
