#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "host/host_install_io.h"
#include "host/ssh_client.h"

class QLabel;
class QPlainTextEdit;

namespace pelk {

class TextField;
class HostInstallButton;
class SettingsRow;

// The own-server page: the host's address, the SSH user and password and an optional domain;
// one button installs the server there over SSH while the log runs below, and after a
// success another moves the client to the new server. Nothing typed here is stored.
class HostSection : public QWidget {
  Q_OBJECT
 public:
  using Switch = std::function<QCoro::Task<void>(QString url)>;
  HostSection(QWidget* header, Switch onSwitch, QWidget* parent = nullptr);

  bool busy() const { return _busy; }
  const std::optional<QString>& readyUrl() const { return _ready; }
  QString error() const;
  QString log() const;

  // The SSH client every section uses (libssh unless a test gives another).
  static void setSshFactory(SshClientFactory factory);
  // Where accepted host keys are kept (empty: the profile's file).
  static void setKnownHostsFile(QString path);
  // Where the server release comes from (none: the build's settings).
  static void setReleases(std::optional<HostReleases> releases);

  QCoro::Task<void> install();
  QCoro::Task<void> switchServer();

 private:
  static QCoro::Task<bool> acceptKey(QPointer<HostSection> self, QString fingerprint);
  void append(const QString& chunk);
  void edited();
  void setBusy(bool on);
  void setError(const std::optional<QString>& text);
  void setReady(const std::optional<QString>& url);
  QString whyParse() const;

  Switch _onSwitch;
  TextField* _address;
  TextField* _user;
  TextField* _password;
  TextField* _domain;
  bool _obscured = true;
  bool _busy = false;
  std::optional<QString> _ready;
  QLabel* _error;
  HostInstallButton* _install;
  SettingsRow* _switch;
  QPlainTextEdit* _log;
};

}  // namespace pelk
