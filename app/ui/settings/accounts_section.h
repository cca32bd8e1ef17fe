#pragma once
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "data/session_store.h"

class QVBoxLayout;

namespace pelk {

class PelkClient;
class SettingsProgressBar;

// The accounts saved on this device and the servers it remembers: switch, add, remove
// (closing the session on its own server), log out and open a remembered server. The lists
// follow the client's account book and reload whenever the client notifies.
class AccountsSection : public QWidget {
  Q_OBJECT
 public:
  explicit AccountsSection(QWidget* header, QWidget* parent = nullptr);

  bool busy() const { return _busy; }
  const QList<SavedSession>& accounts() const { return _accounts; }
  const QStringList& servers() const { return _servers; }

  bool isCurrent(const SavedSession& account) const;
  // The current account's display name (trimmed, else the username); others' username.
  QString name(const SavedSession& account) const;

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void bind();
  void rebuild();
  void setBusy(bool on);
  QCoro::Task<void> reload();
  QCoro::Task<void> switchTo(SavedSession account);
  QCoro::Task<void> add();
  QCoro::Task<void> logout();
  QCoro::Task<void> forget(SavedSession account);
  QCoro::Task<void> openServer(QString address);

  QPointer<PelkClient> _client;
  bool _bound = false;
  QList<SavedSession> _accounts;
  QStringList _servers;
  bool _busy = false;
  int _reloads = 0;
  SettingsProgressBar* _progress;
  QVBoxLayout* _rows;
};

}  // namespace pelk
