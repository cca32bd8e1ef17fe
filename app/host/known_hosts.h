#pragma once
#include <QString>
#include <optional>

namespace pelk {

// The SSH host keys accepted for own servers, one fingerprint per host and port, kept in a
// file of the profile that only this user may read.
class KnownHostKeys {
 public:
  explicit KnownHostKeys(QString path) : _path(std::move(path)) {}
  // The file in the profile folder.
  static KnownHostKeys inProfile();

  // The fingerprint accepted for host:port, if any.
  std::optional<QString> fingerprint(const QString& host, int port) const;
  // Remembers fingerprint for host:port; false when the file cannot be written.
  bool remember(const QString& host, int port, const QString& fingerprint);

 private:
  QString _path;
};

}  // namespace pelk
