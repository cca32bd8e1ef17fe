/*
 * Starts a separate secret service for a test and ends it with the object. start() picks the bus
 * to watch, and run() checks that no such service is there yet, starts the daemon in a temporary
 * home, hands it the password and waits for its name to appear on the bus. Each failure comes back
 * as text, so a test can skip or report it.
 */
#pragma once
// The keyring daemon with a fresh keyring of its own, unlocked, serving secrets on a bus for
// as long as the object lives.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "child_process.h"
#include "run_task.h"

namespace pelk::testing {

class KeyringDaemon {
 public:
  ~KeyringDaemon() { stop(); }

  // Serves on the bus at `address`, or on this process's session bus when none is named.
  // Empty when it serves; else why not.
  QString start(const QByteArray& address = {}) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (program.isEmpty()) return QStringLiteral("no keyring daemon installed");
    const QString name = QStringLiteral("keyring-daemon-watch");
    QDBusConnection bus = address.isEmpty() ? QDBusConnection::sessionBus()
                                            : QDBusConnection::connectToBus(QString::fromUtf8(address), name);
    const QString why = run(program, address, bus);
    // The named connection only watches for the service, so it goes whatever run() answered; the
    // session bus is shared with the rest of the process and stays.
    if (!address.isEmpty()) QDBusConnection::disconnectFromBus(name);
    return why;
  }
  void stop() { endProcess(_process); }

 private:
  QString run(const QString& program, const QByteArray& address, QDBusConnection& bus) {
    const QString secrets = QStringLiteral("org.freedesktop.secrets");
    if (!bus.isConnected()) return QStringLiteral("no session bus: run under dbus-run-session");
    // With another service on the bus the wait below would succeed at once, and the test would
    // work on that service's secrets.
    if (bus.interface()->isServiceRegistered(secrets).value()) return QStringLiteral("a secret service already runs on this bus");
    QDir(_home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(_home.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Home, data and runtime folders all lie in the temporary folder, which keeps the user's own
    // keyring out of the test.
    env.insert(QStringLiteral("HOME"), _home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), _home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _home.filePath(QStringLiteral("run")));
    if (!address.isEmpty()) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address));
    _process.setProcessEnvironment(env);
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(program, {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!_process.waitForStarted(10000)) return QStringLiteral("the keyring daemon does not start");
    _process.write("keyring-password");
    // The daemon reads the password up to the end of its input, so the channel has to be closed
    // after the write.
    _process.closeWriteChannel();
    if (!waitUntil([&] { return bus.interface()->isServiceRegistered(secrets).value(); }, 20000)) {
      return QStringLiteral("the keyring daemon serves no secrets");
    }
    return {};
  }

  // The destructor's body ends the process before the members are destroyed, so the folder is
  // still there while the daemon runs.
  QTemporaryDir _home;
  QProcess _process;
};

}  // namespace pelk::testing
