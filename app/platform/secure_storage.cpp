/*
 * Stores secrets in the system keychain, and gives each profile its own entries there.
 * KeychainStorage turns keychain jobs into coroutines, or raises on use when built without
 * keychain support. ProfileSecureStorage wraps another store and appends the id kept in the
 * profile's folder to the key; it can also take over entries saved under the bare key. The fake
 * keeps its values in memory.
 */
#include "platform/secure_storage.h"

#ifdef PELK_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "awaitables.h"
#include "platform/private_files.h"

namespace pelk {

namespace {

#ifdef PELK_HAVE_KEYCHAIN
const QString kKeychainService = QStringLiteral("Pelk");

// Runs one keychain job to its end; gives the job for its result.
QCoro::Task<void> runJob(QKeychain::Job& job) {
  // The callers keep the job on their own frame and read its result afterwards, so it must not
  // delete itself when it finishes.
  job.setAutoDelete(false);
  bool done = false;
  Wake wake;
  // Connected before start, and done is set before the wake, so a job that finishes early is not
  // missed: the loop below sees done and does not wait.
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
    // A missing entry is an ordinary empty answer; other errors raise, so callers can tell nothing
    // stored from a keychain that failed.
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
    // Removing what is not there counts as success, so a removal can be repeated.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
      throw SecureStorageError(job.errorString());
    }
  }
};
#else
class KeychainStorage final : public SecureStorage {
 public:
  QCoro::Task<std::optional<QString>> read(const QString&) override {
    // The co_return after the throw makes this a coroutine, so the error is raised when the task
    // is awaited, as in the keychain build, and not at the call.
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

namespace {

const QString kProfileIdFile = QStringLiteral("profile.id");

bool validId(const QString& id) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
  return pattern.match(id).hasMatch();
}

// Writes the id beside its final name and renames it into place: a reader sees all or nothing.
bool writeId(const QString& path, const QString& id) {
  const QByteArray temp = QFile::encodeName(path + QStringLiteral(".new"));
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link.
  const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const QByteArray bytes = id.toLatin1();
  // The mode given to open applies only to a newly created file, so fchmod also covers a leftover
  // one. The bytes are synced before the rename below makes them visible under the final name.
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, bytes.constData(), bytes.size()) == bytes.size() &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
    ::unlink(temp.constData());
    return false;
  }
  return true;
}

}  // namespace

QString ProfileSecureStorage::idIn(const QString& folder) {
  const QString path = QDir(folder).filePath(kProfileIdFile);
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    // A valid id is 32 characters, so 64 bytes leave room for a line end. Content that fails the
    // check leads to a new id, and with it to new entry names.
    const QString id = QString::fromLatin1(file.read(64)).trimmed();
    if (validId(id)) return id;
  }
  if (!makePrivateDir(folder)) return {};
  QByteArray bytes(16, Qt::Uninitialized);
  // Fills the 16 bytes as 4 words of 32 bits; toHex then gives the 32 lower-case digits that
  // validId expects.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  const QString id = QString::fromLatin1(bytes.toHex());
  // An id that could not be saved would be different at the next start, so it is not used. The
  // result is empty and keyFor raises.
  return writeId(path, id) ? id : QString();
}

ProfileSecureStorage::ProfileSecureStorage(std::shared_ptr<SecureStorage> store, const QString& folder,
                                           bool takesOverBareKeys)
    : _store(std::move(store)), _id(idIn(folder)), _takesOver(takesOverBareKeys) {}

QString ProfileSecureStorage::keyFor(const QString& key) const {
  if (_id.isEmpty()) throw SecureStorageError(QStringLiteral("нет кода профиля"));
  // For example, key token with an id starting 3f becomes token.3f and the remaining 30 digits.
  return key + QLatin1Char('.') + _id;
}

QCoro::Task<std::optional<QString>> ProfileSecureStorage::read(const QString& key) {
  const QString own = keyFor(key);
  auto value = co_await _store->read(own);
  if (value || !_takesOver) co_return value;
  auto bare = co_await _store->read(key);
  if (!bare) co_return std::nullopt;
  // The copy is written before the bare entry is removed: if the write raises, the bare value is
  // still there and the next read tries again.
  co_await _store->write(own, *bare);
  co_await _store->remove(key);
  co_return bare;
}

QCoro::Task<void> ProfileSecureStorage::write(const QString& key, const QString& value) {
  // The temporary from keyFor lives until the whole co_await expression ends, so the reference the
  // store receives stays valid while it waits.
  co_await _store->write(keyFor(key), value);
}

QCoro::Task<void> ProfileSecureStorage::remove(const QString& key) {
  co_await _store->remove(keyFor(key));
  // A bare copy that outlived its takeover never comes back after a sign-out.
  if (_takesOver) co_await _store->remove(key);
}

void FakeSecureStorage::failIfAsked() const {
  if (_failing) throw SecureStorageError(QStringLiteral("хранилище недоступно"));
}

QCoro::Task<std::optional<QString>> FakeSecureStorage::read(const QString& key) {
  // Raised inside the coroutine, so a simulated failure reaches the caller on await, like a real
  // one.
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
