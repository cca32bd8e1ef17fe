#pragma once
#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace pelk {

class FilledButton;
class PelkClient;
class TextField;
class TextLink;
class UpdateBanner;
class UpdateModel;

// The older sign-in screen: one card with a login/registration switch, or the e-mail code
// step while the client holds a pending challenge. Talks to the client directly.
class AuthScreen : public QWidget {
  Q_OBJECT
 public:
  explicit AuthScreen(QWidget* parent = nullptr);

  bool registration() const { return _registration; }
  bool busy() const { return _busy; }
  const std::optional<QString>& error() const { return _error; }
  bool codeStep() const;
  // The "Сервер: " button's text for a server field text.
  static QString serverLabel(const QString& text);

  QCoro::Task<void> _submit();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void bind();
  void render();
  void setRegistration(bool on);
  QCoro::Task<void> _confirm();
  // Runs one request with the busy flag and the error line.
  QCoro::Task<void> _run(QCoro::Task<void> action);
  // One silent update check, not awaited.
  static void _checkUpdate(UpdateModel* updates);

  QPointer<PelkClient> _client;
  QPointer<UpdateModel> _updates;
  bool _registration = false, _busy = false, _showServer = false, _bound = false;
  std::optional<QString> _error;

  QLabel* _subtitle;
  QWidget* _form;
  QWidget* _codeStep;
  QAbstractButton* _loginSegment;
  QAbstractButton* _registerSegment;
  TextField* _username;
  QLabel* _usernameHint;
  TextField* _name;
  TextField* _password;
  TextField* _repeat;
  QLabel* _note;
  FilledButton* _submitButton;
  TextLink* _serverButton;
  TextField* _server;
  TextField* _code;
  FilledButton* _confirmButton;
  TextLink* _back;
  QLabel* _errorLine;
  QWidget* _errorGap;
  UpdateBanner* _updateBanner;
  QList<QWidget*> _regOnly;
};

}  // namespace pelk
