#include "server_store.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace pelk::testserver {

namespace {

const QString kFile = QStringLiteral("server.db");

constexpr QFileDevice::Permissions kOwnerFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The false stops the lookup from opening a closed connection on its own, so the destructor of a
// Store whose open failed does not open the file just to close it.
QSqlDatabase db(const QString& connection) { return QSqlDatabase::database(connection, false); }

bool exec(QSqlDatabase& d, const QString& sql, QString& error) {
  QSqlQuery q(d);
  if (q.exec(sql)) return true;
  error = q.lastError().text();
  return false;
}

}  // namespace

Store::Store(QString connection) : _connection(std::move(connection)) {}

// The handle sits in an inner block so that it is gone before removeDatabase: Qt expects no
// QSqlDatabase object to refer to a connection being removed.
Store::~Store() {
  {
    QSqlDatabase d = db(_connection);
    if (d.isOpen()) d.close();
  }
  QSqlDatabase::removeDatabase(_connection);
}

bool Store::makePrivate(const QString& dir, QString& error) {
  if (!QDir().mkpath(dir) || !QFile::setPermissions(dir, kOwnerFolder)) {
    error = QStringLiteral("не удалось создать папку %1").arg(dir);
    return false;
  }
  // Made empty here, which SQLite accepts as a new database. The exists check below matters, since
  // WriteOnly truncates and would wipe saved records.
  const QString db = QDir(dir).filePath(kFile);
  // SQLite gives its journal files the mode of the database file, so that one comes first.
  if (!QFile::exists(db) && !QFile(db).open(QIODevice::WriteOnly)) {
    error = QStringLiteral("не удалось создать файл %1").arg(db);
    return false;
  }
  // Files left by an earlier run, SQLite's journals among them, are closed to others too;
  // subfolders are not entered.
  for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
    if (!QFile::setPermissions(QDir(dir).filePath(name), kOwnerFile)) {
      error = QStringLiteral("не удалось закрыть доступ к файлу %1").arg(name);
      return false;
    }
  }
  return true;
}

bool Store::writePrivate(const QString& path, const QByteArray& bytes, QString& error) {
  // The order of the chain below counts, and a short write is a failure; the flush brings out
  // errors that buffering would otherwise hide.
  QFile file(path);
  // Closed to others before anything is in it.
  if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerFile) || file.write(bytes) != bytes.size() ||
      !file.flush()) {
    error = QStringLiteral("не удалось записать %1").arg(path);
    return false;
  }
  return true;
}

std::unique_ptr<Store> Store::open(const QString& dir, QString& error) {
  if (!makePrivate(dir, error)) return nullptr;
  if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
    error = QStringLiteral("нет драйвера SQLite для Qt (пакет libqt6sql6-sqlite)");
    return nullptr;
  }
  // Qt replaces a connection when its name is added again, so a fresh name lets several stores
  // live in one process.
  const QString connection = QStringLiteral("pelk-store-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  // Made before the connection, so every early return below cleans up through the destructor. The
  // handle d is declared later and therefore destroyed first.
  std::unique_ptr<Store> store(new Store(connection));
  QSqlDatabase d = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
  d.setDatabaseName(QDir(dir).filePath(kFile));
  if (!d.open()) {
    error = d.lastError().text();
    return nullptr;
  }
  // WAL with a full sync: a committed transaction survives a killed process and a lost
  // machine alike, and a torn write is rolled back on the next open.
  if (!exec(d, QStringLiteral("PRAGMA journal_mode=WAL"), error) ||
      !exec(d, QStringLiteral("PRAGMA synchronous=FULL"), error) ||
      !exec(d, QStringLiteral("CREATE TABLE IF NOT EXISTS records (kind TEXT NOT NULL, id TEXT NOT NULL, "
                              "body BLOB NOT NULL, PRIMARY KEY (kind, id)) WITHOUT ROWID"),
            error)) {
    return nullptr;
  }
  return store;
}

std::vector<std::pair<QString, QByteArray>> Store::records(const QString& kind) {
  std::vector<std::pair<QString, QByteArray>> out;
  QSqlQuery q(db(_connection));
  // Rows are read once from first to last, so Qt need not cache them.
  q.setForwardOnly(true);
  q.prepare(QStringLiteral("SELECT id, body FROM records WHERE kind = ?"));
  q.addBindValue(kind);
  if (!q.exec()) return out;
  while (q.next()) out.emplace_back(q.value(0).toString(), q.value(1).toByteArray());
  return out;
}

// Changes apply in list order, so the last one for the same kind and id wins: a body followed by
// nullopt leaves no record. The first failure rolls all of them back.
bool Store::write(const std::vector<Change>& changes, QString& error) {
  if (changes.empty()) return true;
  QSqlDatabase d = db(_connection);
  if (!d.transaction()) {
    error = d.lastError().text();
    return false;
  }
  QSqlQuery put(d), drop(d);
  put.prepare(QStringLiteral("INSERT OR REPLACE INTO records (kind, id, body) VALUES (?, ?, ?)"));
  drop.prepare(QStringLiteral("DELETE FROM records WHERE kind = ? AND id = ?"));
  for (const Change& c : changes) {
    QSqlQuery& q = c.body ? put : drop;
    q.bindValue(0, c.kind);
    q.bindValue(1, c.id);
    // A null QByteArray would bind as SQL NULL; an empty body is still a body.
    if (c.body) q.bindValue(2, c.body->isNull() ? QByteArray("") : *c.body);
    if (!q.exec()) {
      error = q.lastError().text();
      d.rollback();
      return false;
    }
  }
  if (!d.commit()) {
    error = d.lastError().text();
    d.rollback();
    return false;
  }
  return true;
}

}  // namespace pelk::testserver
