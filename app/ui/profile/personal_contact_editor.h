#pragma once
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "widgets/overlays.h"

class QLabel;
class QLineEdit;
class QProgressBar;

namespace pelk {

class ProfileButton;
class UsersModel;
class WallpaperStore;
class PersonalContactPicture;

// A private name, avatar and profile background for another person, kept on this device only.
// Nothing is stored before "Сохранить"; pictures picked and not kept are deleted on leaving.
class PersonalContactEditor : public QWidget {
  Q_OBJECT
 public:
  PersonalContactEditor(UserPublic person, UsersModel* users, QWidget* parent = nullptr);
  ~PersonalContactEditor() override;

  static constexpr qint64 kMaxPictureBytes = 16LL << 20;

  bool busy() const { return _busy; }
  bool saved() const { return _saved; }
  const std::optional<QString>& avatar() const { return _avatar; }
  const std::optional<QString>& cover() const { return _cover; }
  QString name() const;

  QCoro::Task<void> pick(bool cover);
  QCoro::Task<void> save();

 signals:
  // Asks the page to close (after a save).
  void done();

 private:
  void setBusy(bool busy);
  void showPictures();
  void error(const QString& message);

  UserPublic _person;
  QPointer<UsersModel> _users;
  std::shared_ptr<WallpaperStore> _store;
  std::optional<QString> _avatar, _cover;
  QSet<QString> _made;
  bool _busy = false, _saved = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

  QLineEdit* _name;
  QWidget* _reset;
  PersonalContactPicture* _avatarView;
  PersonalContactPicture* _coverView;
  ProfileButton *_pickAvatar, *_dropAvatar, *_pickCover, *_dropCover, *_resetAll, *_save;
  QProgressBar* _progress;
};

// The full-window page that holds the editor; leaving it (back, Escape) is refused while busy.
class PersonalContactPage : public Overlay {
  Q_OBJECT
 public:
  PersonalContactPage(UserPublic person, UsersModel* users, QWidget* parent = nullptr);
  PersonalContactEditor* editor() const { return _editor; }
  bool closesOnEscape() const override;
  void close(QVariant result = {}) override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  PersonalContactEditor* _editor;
};

// Opens the editor for `person` (as the server describes them) over the window of `from`;
// completes when the page is closed.
QCoro::Task<void> editPersonalContact(QWidget* from, UserPublic person);

}  // namespace pelk
