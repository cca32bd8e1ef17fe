/*
 * Accepted fingerprints are kept in one JSON object whose keys are made from host and port. Each
 * lookup reads the file afresh, and storing a fingerprint reads it, changes one entry and writes
 * the whole object back, so nothing is cached between calls.
 */
#include "host/known_hosts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "json.h"
#include "platform/private_files.h"

namespace pelk {

namespace {

// Host case does not matter: "Example.org" with port 22 gives "example.org:22".
std::string keyOf(const QString& host, int port) { return (host.toLower() + u':' + QString::number(port)).toStdString(); }

Json readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return Json::object();
  // Parsing without exceptions turns bad JSON into a value that is no object, so it reads as
  // empty.
  const Json value = Json::parse(file.readAll().toStdString(), nullptr, false);
  return value.is_object() ? value : Json::object();
}

}  // namespace

KnownHostKeys KnownHostKeys::inProfile() {
  return KnownHostKeys(QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                           .filePath(QStringLiteral("known-hosts.json")));
}

std::optional<QString> KnownHostKeys::fingerprint(const QString& host, int port) const {
  const Json all = readAll(_path);
  const auto it = all.find(keyOf(host, port));
  if (it == all.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

bool KnownHostKeys::remember(const QString& host, int port, const QString& fingerprint) {
  Json all = readAll(_path);
  all[keyOf(host, port)] = fingerprint.toStdString();
  if (!makePrivateDir(QFileInfo(_path).absolutePath())) return false;
  QSaveFile file(_path);
  const QByteArray bytes = QByteArray::fromStdString(all.dump(2));
  // Rights are narrowed before the bytes go in, and a failed step leaves the old file, which only
  // commit() replaces.
  return file.open(QIODevice::WriteOnly) && makePrivate(file) && file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace pelk
