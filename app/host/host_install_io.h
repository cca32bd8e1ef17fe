#pragma once
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "host/host_target.h"
#include "host/ssh_client.h"

namespace pelk {

// Masks a password in a stream of text chunks, holding back a tail that could begin it.
class LogScrubber {
 public:
  explicit LogScrubber(QString password) : _password(std::move(password)) {}
  // What of chunk may be shown now.
  QString take(const QString& chunk);
  // The held-back tail, masked; empties it.
  QString flush();

  static QString scrubWhole(const QString& text, const QString& password);

 private:
  QString _password;
  QString _tail;
};

// The address of the last "PELK_READY https://..." line of log, if any.
std::optional<QString> hostReadyUrl(const QString& log);
// The Russian sentence for a failed connection or run; the password never appears in it.
QString hostInstallFailure(const std::exception& error, const QString& password);

// The remote command that writes the script from standard input to a private file, runs it
// and removes it.
extern const char kHostInstallCommand[];

// Logs in to target over SSH with password, asks confirmKey about the host key, runs the
// install script there and streams its output, password masked, to onLog. Stores nothing.
QCoro::Task<HostInstallResult> installOwnServer(std::function<QCoro::Task<bool>(QString fingerprint)> confirmKey,
                                                std::function<void(const QString& chunk)> onLog, QString password,
                                                HostTarget target, SshClientFactory ssh = makeLibsshClient);

}  // namespace pelk
