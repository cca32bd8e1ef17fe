/*
 * Declares the profile page widget, which is created with a user id and a navigation controller
 * and does its work from the first show on. Models and controller are held by guarded pointers
 * because the page does not own them.
 */
#pragma once
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "clock.h"

class QLabel;
class QVBoxLayout;

namespace pelk {

class FolderPageBar;
class HomeController;
class PelkClient;
class ProfileButton;
class ProfileCardPair;
class ProfileHeader;
class Spinner;
class UsersModel;

// The page of one user's profile: one's own ("Мой профиль") or anyone else's ("Профиль").
class UserProfileView : public QWidget {
  Q_OBJECT
 public:
  UserProfileView(qint64 userId, HomeController* home, QWidget* parent = nullptr);
  ~UserProfileView() override;
  qint64 userId() const { return _userId; }
  bool writing() const { return _writing; }

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<UserPublic> shownUser() const;
  bool own() const;
  void refresh();
  void rebuild(const UserPublic& user);
  QCoro::Task<void> write(UserPublic user);

  qint64 _userId;
  QPointer<HomeController> _home;
  QPointer<PelkClient> _client;
  QPointer<UsersModel> _users;
  bool _bound = false;
  ClockTimer _presenceTick;  // writes the last-seen line again when its text changes
  bool _writing = false;
  // Which variant the current content was built for; empty until the first build. A mismatch with
  // own() makes refresh() rebuild.
  std::optional<bool> _builtOwn;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

  FolderPageBar* _bar;
  Spinner* _ring;
  QWidget* _scroll;
  QVBoxLayout* _column;
  // This and the pointers below are null until the first rebuild(), and each rebuild points them
  // at new widgets.
  QWidget* _content = nullptr;
  ProfileHeader* _header = nullptr;
  QLabel* _about = nullptr;
  // Null on one's own page, which has no such button.
  ProfileButton* _write = nullptr;
  class ProfileInfoRow* _usernameRow = nullptr;
  class ProfileInfoRow* _serverRow = nullptr;
};

}  // namespace pelk
