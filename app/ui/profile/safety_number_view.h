#pragma once
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace pelk {

class Avatar;
class FolderSwitchRow;
class HomeController;
class PelkClient;
class ProfileButton;
class Spinner;
class UsersModel;

// Consecutive groups of five characters (the last may be shorter).
QStringList safetyGroups(const QString& digits);
// "pelk-safety:" and the QR bytes in unpadded base64url.
QString safetyQrText(const QByteArray& qr);

// The safety number of the signed-in user and a contact: 60 digits, the same as a QR code, a
// copy button and the switch that marks the contact's key as verified.
class SafetyNumberView : public QWidget {
  Q_OBJECT
 public:
  SafetyNumberView(qint64 userId, HomeController* home, QWidget* parent = nullptr);
  ~SafetyNumberView() override;

  const std::optional<QString>& number() const { return _number; }
  const std::optional<QString>& qrText() const { return _qrText; }
  const std::optional<QString>& message() const { return _message; }
  // The digits as copied: the groups of five joined by single blanks.
  QString copiedText() const;

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QCoro::Task<void> load();
  void refresh();

  qint64 _userId;
  QPointer<HomeController> _home;
  QPointer<PelkClient> _client;
  QPointer<UsersModel> _users;
  bool _bound = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  QString _identity;
  std::optional<QString> _number, _qrText, _message;

  Avatar* _avatar;
  QLabel* _name;
  QLabel* _explain;
  QLabel* _error;
  Spinner* _ring;
  QWidget* _shown;
  QLabel* _digits;
  QLabel* _qr;
  ProfileButton* _copy;
  FolderSwitchRow* _verified;
  QLabel* _verifiedHint;
};

}  // namespace pelk
