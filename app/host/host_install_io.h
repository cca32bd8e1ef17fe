#pragma once
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "host/host_target.h"
#include "host/install_script.h"
#include "host/known_hosts.h"
#include "host/ssh_client.h"
#include "platform/net_platform.h"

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

// The remote command that writes the script from standard input to a private file of a name
// nobody could foresee, runs it and removes it.
extern const char kHostInstallCommand[];

// Where the host takes the server release from, and the CA that vouches for that folder
// besides the system's (a development or test CA; none for a public folder).
struct HostReleases {
  HostScriptSources sources = HostScriptSources::builtIn();
  DevCa devCa;
};

// What can be known before the host is touched: the build gave a release address and a key,
// and the release's checksum file is there and signed by that key. The user's sentence when
// not; nothing when the installation may begin.
QCoro::Task<std::optional<QString>> checkHostRelease(HostReleases releases);

// Logs in to target over SSH with password, runs the install script there and streams its
// output, password masked, to onLog. The host key is checked against the one known accepted
// for the host: the first is shown to confirmKey and remembered once accepted, a different
// one ends the run before anything is sent. Nothing of the login is stored. The release is
// checked first (checkHostRelease): a refusal ends the run before any connection.
QCoro::Task<HostInstallResult> installOwnServer(std::function<QCoro::Task<bool>(QString fingerprint)> confirmKey,
                                                std::function<void(const QString& chunk)> onLog, QString password,
                                                HostTarget target, KnownHostKeys known,
                                                SshClientFactory ssh = makeLibsshClient, HostReleases releases = {});

}  // namespace pelk
