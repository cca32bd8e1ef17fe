#pragma once
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QPushButton;

namespace pelk {

class PelkClient;
class SettingsRow;
class UpdateModel;

// The question "Выйти из Pelk?" over the window of `from`; on yes the account is signed out on
// the server and leaves this device.
QCoro::Task<void> askAndLogOut(QWidget* from, QPointer<PelkClient> client);

// The settings' page about the program: the server, the self-update block, the server's
// parameters with their refresh, and leaving the account.
class AboutSection : public QWidget {
  Q_OBJECT
 public:
  AboutSection(QWidget* header, UpdateModel* updates, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void refresh();
  QCoro::Task<void> checkParameters();
  QCoro::Task<void> logout();

  QPointer<PelkClient> _client;
  bool _bound = false;
  SettingsRow* _server;
  SettingsRow* _parameters;
  QPushButton* _leave;
};

}  // namespace pelk
