#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace pelk {

class HomeController;
class PelkClient;
class PelkDialog;
class ProfileQrPicture;
class Spinner;
class UsersModel;

// The profile link of a user on a server: the server's address, "/u/" and the user name.
QString profileLink(const QString& server, const QString& username);

// A profile link read back: the server's authority (host, and port when the link has one) and
// the user name; none for anything else.
struct ParsedProfileLink {
  QString authority;
  QString username;
  bool operator==(const ParsedProfileLink&) const = default;
};
std::optional<ParsedProfileLink> parseProfileLink(const QString& text);

// Opens the profile a link names on the signed-in server as the root page; says in a transient
// bar why it did not. True when a profile was opened.
QCoro::Task<bool> openProfileLink(QWidget* from, QString text);

// Scans a QR code with the camera and opens it: a group invite link joins the group, a profile
// link opens the profile. Codes that are neither are passed over while scanning.
QCoro::Task<void> scanProfileQr(QWidget* from);

// A user's profile link as a QR card, with copying the link and saving the card as a picture.
// In a dialog it closes by its close icon; as a page its back arrow pops the home stack.
class ProfileQrView : public QWidget {
  Q_OBJECT
 public:
  ProfileQrView(qint64 userId, PelkDialog* dialog, HomeController* home, QWidget* parent = nullptr);

  QString link() const { return _link; }
  // The card painted at three times its size as PNG bytes; empty before it has been laid out.
  QByteArray cardPng() const;
  // Where "Сохранить картинку" writes (a save dialog unless a test sets another); empty: nothing.
  static std::function<QString(QWidget* from, const QString& name)>& chooseSavePath();
  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void refresh();
  void save();

  qint64 _userId;
  QPointer<PelkDialog> _dialog;
  QPointer<HomeController> _home;
  PelkClient* _client = nullptr;
  UsersModel* _users = nullptr;
  bool _bound = false;
  QString _link, _username;
  QLayout* _bar;
  QLabel* _title;
  QLabel* _hint;
  QWidget* _body;
  Spinner* _ring;
  ProfileQrPicture* _card;
};

// Shows the user's profile QR in the program's dialog; completes when it is closed.
QCoro::Task<void> showProfileQr(QWidget* from, qint64 userId);

}  // namespace pelk
