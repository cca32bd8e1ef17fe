#pragma once
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "widgets/overlays.h"

class QLabel;

namespace pelk {

class Avatar;
class IconButton;
class PelkClient;
class ProfileButton;
class PublicPicture;
class ViewerBackdrop;

// One past or present avatar: the still and its animation, each by media id.
struct AvatarShot {
  std::optional<QString> avatar;
  std::optional<QString> avatarAnim;
  bool operator==(const AvatarShot&) const = default;
};

// The user's avatars as the server lists them (read strictly).
std::vector<AvatarShot> avatarShotsOf(const J& reply);
QCoro::Task<std::vector<AvatarShot>> loadAvatarShots(PelkClient& client, qint64 userId);

// Every avatar of a user, full window over a blur, one at a time with arrows, keys and
// horizontal drags; a click beside the picture closes. With a change action (the own
// avatars) "Сменить" closes the gallery and runs it.
class AvatarGallery : public Overlay {
  Q_OBJECT
 public:
  AvatarGallery(UserPublic user, std::vector<AvatarShot> shots, std::function<void()> change, QWidget* parent = nullptr);
  void relayout() override;
  int index() const { return _index; }
  int count() const { return int(_shots.size()); }
  QString title() const;
  void step(int delta);
  // The picture shown for the current shot and its still beneath (nullptr when none).
  PublicPicture* picture() const;
  PublicPicture* still() const;

 protected:
  void keyPressEvent(QKeyEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  struct Page {
    PublicPicture* still = nullptr;
    PublicPicture* picture = nullptr;
  };
  void showShot(int index);
  bool onPicture(QPointF at) const;
  QRect pageBox() const;

  UserPublic _user;
  std::vector<AvatarShot> _shots;
  std::function<void()> _change;
  std::vector<Page> _pages;
  int _index = 0;
  std::optional<QPointF> _press;
  ViewerBackdrop* _backdrop;
  IconButton* _close;
  QLabel* _title;
  ProfileButton* _changeButton = nullptr;
  IconButton* _previous;
  IconButton* _next;
  Avatar* _avatar = nullptr;
};

// Opens the gallery of a user (the freshest copy, personal overrides applied); a local
// personal picture is the only shot and the server is not asked. A failed load shows a bar.
QCoro::Task<void> showAvatarGallery(QWidget* from, UserPublic user, std::function<void()> change = {});
void openAvatarGallery(QWidget* from, UserPublic user, std::function<void()> change = {});

}  // namespace pelk
