#pragma once
#include <QByteArray>
#include <QString>
#include <optional>
#include <stdexcept>

#include "host/host_target.h"

namespace pelk {

// A value the program refuses to put into the script (the result address).
class HostArgumentError : public std::invalid_argument {
 public:
  HostArgumentError(QString name, QString message, QString value)
      : std::invalid_argument((name + QStringLiteral(": ") + message).toStdString()),
        _name(std::move(name)), _message(std::move(message)), _value(std::move(value)) {}
  const QString& name() const { return _name; }
  const QString& message() const { return _message; }
  const QString& value() const { return _value; }

 private:
  QString _name, _message, _value;
};

// Where the script takes releases and helpers from; the build's settings by default.
struct HostScriptSources {
  QString releaseBase;     // https folder of the server releases
  QString version;         // the release to install: the program's own version
  QByteArray releaseKey;   // 32-byte Ed25519 key that signs the releases' checksums
  QString engineInstaller; // https address of the container engine's install script
  QString engineInstallerSha256;  // its SHA-256 in hex; the installer runs only when both are set
  QString ipEcho;          // https address that answers the caller's public IPv4 address

  static HostScriptSources builtIn();

  // The release address and key a host needs before anything is run there, as the user's
  // sentence when the build left one out (or gave an address that is not plain https).
  std::optional<QString> missing() const;
  // "pelk-server-<version>.tar.gz", the release archive under releaseBase.
  QString archive() const;
};

// The bash script that installs or updates the server on target; it prints
// "PELK_READY <address>" as its last act. Carries no secret: the password is only checked
// against it. Throws HostArgumentError for an unusual result address and StateError for a
// script with CR or with the password in it.
QString buildHostInstallScript(const HostTarget& target, const QString& password);
QString buildHostInstallScript(const HostTarget& target, const QString& password, const HostScriptSources& sources);

// value as one single-quoted bash word.
QString shellQuote(const QString& value);

}  // namespace pelk
