#pragma once
// A private sound server for as long as the object lives: its own socket, a silent output and,
// when asked, a microphone that plays a steady tone. Programs reach it through PULSE_SERVER.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include "child_process.h"
#include "run_task.h"

namespace pelk::testing {

class SoundServer {
 public:
  struct Options {
    bool microphone = true;      // a source that plays a tone
    int toneHz = 440;            // the microphone's tone
    bool speakers = true;        // a silent output
  };

  ~SoundServer() { stop(); }

  // Empty when it serves; else why not (no server installed, it does not start).
  QString start(const Options& options) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty()) return QStringLiteral("no sound server installed");
    if (!_home.isValid()) return QStringLiteral("no temporary folder");
    QDir(_home.path()).mkpath(QStringLiteral("run"));
    QDir(_home.path()).mkpath(QStringLiteral("home"));
    QFile::setPermissions(_home.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    _socket = _home.filePath(QStringLiteral("run/native"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), _home.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _home.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), _home.filePath(QStringLiteral("run/pulse")));
    env.remove(QStringLiteral("PULSE_SERVER"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QStringList args{QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                     QStringLiteral("--disallow-exit"), QStringLiteral("--use-pid-file=no"),
                     QStringLiteral("--log-target=stderr"), QStringLiteral("--log-level=error"),
                     QStringLiteral("-L"),
                     QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(_socket)};
    if (options.speakers) {
      args << QStringLiteral("-L") << QStringLiteral("module-null-sink sink_name=speakers");
    }
    if (options.microphone) {
      args << QStringLiteral("-L")
           << QStringLiteral("module-sine-source source_name=microphone frequency=%1").arg(options.toneHz);
    }
    _process.setProcessEnvironment(env);
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(program, args);
    if (!_process.waitForStarted(10000)) return QStringLiteral("the sound server does not start");
    if (!waitUntil([&] { return QFile::exists(_socket) || _process.state() == QProcess::NotRunning; }, 15000) ||
        _process.state() == QProcess::NotRunning) {
      return QStringLiteral("the sound server does not serve");
    }
    return {};
  }

  // What PULSE_SERVER is set to for a program that uses this server.
  QString address() const { return QStringLiteral("unix:") + _socket; }

  // Points this process's own sound clients at the server (before they first connect).
  void useInThisProcess() const { qputenv("PULSE_SERVER", address().toUtf8()); }

  void stop() { endProcess(_process); }

 private:
  QTemporaryDir _home;
  QString _socket;
  QProcess _process;
};

}  // namespace pelk::testing
