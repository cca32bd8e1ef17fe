#pragma once
// The server's records on disk: one SQLite file in the data folder. Each record is a kind,
// an id and a body; the changes of one request are written in one transaction, so a server
// stopped at any moment restarts with the state of its last write.
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pelk::testserver {

class Store {
 public:
  // Opens (or makes) "server.db" in dir; nullptr with error set when that fails. The folder
  // and its files are made private to the server's user, whatever the umask.
  static std::unique_ptr<Store> open(const QString& dir, QString& error);
  // Makes the folder (0700) and the database file, and closes every file in it to others (0600).
  static bool makePrivate(const QString& dir, QString& error);
  // Writes a file that only the server's user can read.
  static bool writePrivate(const QString& path, const QByteArray& bytes, QString& error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every saved record of a kind, by id.
  std::vector<std::pair<QString, QByteArray>> records(const QString& kind);

  struct Change {
    QString kind;
    QString id;
    std::optional<QByteArray> body;  // nullopt removes the record
  };
  // Writes the changes in one transaction; false (error set) when nothing was written.
  bool write(const std::vector<Change>& changes, QString& error);

 private:
  explicit Store(QString connection);

  QString _connection;
};

}  // namespace pelk::testserver
