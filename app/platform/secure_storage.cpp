#include "platform/secure_storage.h"

#ifdef PELK_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

#include "awaitables.h"

namespace pelk {

namespace {

#ifdef PELK_HAVE_KEYCHAIN
const QString kKeychainService = QStringLiteral("Pelk");

// Runs one keychain job to its end; gives the job for its result.
QCoro::Task<void> runJob(QKeychain::Job& job) {
  job.setAutoDelete(false);
  bool done = false;
  Wake wake;
  QObject::connect(&job, &QKeychain::Job::finished, &job, [&done, fire = wake.firer()] {
    done = true;
    fire();
  });
  job.start();
  while (!done) co_await wake.wait(-1);
}

class KeychainStorage final : public SecureStorage {
 public:
  QCoro::Task<std::optional<QString>> read(const QString& key) override {
    QKeychain::ReadPasswordJob job(kKeychainService);
    job.setKey(key);
    co_await runJob(job);
    if (job.error() == QKeychain::EntryNotFound) co_return std::nullopt;
    if (job.error() != QKeychain::NoError) throw SecureStorageError(job.errorString());
    co_return job.textData();
  }

  QCoro::Task<void> write(const QString& key, const QString& value) override {
    QKeychain::WritePasswordJob job(kKeychainService);
    job.setKey(key);
    job.setTextData(value);
    co_await runJob(job);
    if (job.error() != QKeychain::NoError) throw SecureStorageError(job.errorString());
  }

  QCoro::Task<void> remove(const QString& key) override {
    QKeychain::DeletePasswordJob job(kKeychainService);
    job.setKey(key);
    co_await runJob(job);
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
      throw SecureStorageError(job.errorString());
    }
  }
};
#else
class KeychainStorage final : public SecureStorage {
 public:
  QCoro::Task<std::optional<QString>> read(const QString&) override {
    throw SecureStorageError(missing());
    co_return std::nullopt;
  }
  QCoro::Task<void> write(const QString&, const QString&) override {
    throw SecureStorageError(missing());
    co_return;
  }
  QCoro::Task<void> remove(const QString&) override {
    throw SecureStorageError(missing());
    co_return;
  }

 private:
  static QString missing() { return QStringLiteral("нет системного хранилища паролей"); }
};
#endif

}  // namespace

std::unique_ptr<SecureStorage> createSecureStorage() { return std::make_unique<KeychainStorage>(); }

void FakeSecureStorage::failIfAsked() const {
  if (_failing) throw SecureStorageError(QStringLiteral("хранилище недоступно"));
}

QCoro::Task<std::optional<QString>> FakeSecureStorage::read(const QString& key) {
  failIfAsked();
  auto it = _values.find(key);
  co_return it == _values.end() ? std::nullopt : std::optional<QString>(it.value());
}

QCoro::Task<void> FakeSecureStorage::write(const QString& key, const QString& value) {
  failIfAsked();
  _values.insert(key, value);
  co_return;
}

QCoro::Task<void> FakeSecureStorage::remove(const QString& key) {
  failIfAsked();
  _values.remove(key);
  co_return;
}

}  // namespace pelk
