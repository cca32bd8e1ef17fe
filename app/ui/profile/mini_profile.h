#pragma once
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "theme/animation.h"
#include "widgets/overlays.h"

class QLabel;

namespace pelk {

class ProfileButton;
class StyleDecorations;
class Avatar;

// The largest card that fits an area: at most 340 wide, 8 px from each side.
QSize miniProfileMaxSize(QSize area);
// Where a card of `card` goes in `area`: centred without a point; else beside the point (to
// its right, or to its left when it would pass the right edge), its top quarter level with
// it, kept 8 px from every edge when it fits.
QPoint miniProfilePosition(QSize area, QSize card, std::optional<QPoint> point);

// The short profile card: cover, avatar, styled name, user name, presence, description and
// the actions "Написать" and "Профиль" (each only when given).
class MiniProfileCard : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    std::optional<ProfileStyle> style;
    bool isMe = false;
    std::function<void()> openProfile;
    std::function<void(qint64 chatId)> openChat;
    double width = 340;
    // Shows the given user as is (an unsaved edit), never the one the users model holds.
    bool draft = false;
  };
  MiniProfileCard(UserPublic user, Options options, QWidget* parent = nullptr);
  ~MiniProfileCard() override;

  const UserPublic& user() const { return _user; }
  bool writing() const { return _writing; }
  // The card's fill at a height fraction (the palette gradient over the surface).
  QColor backgroundAt(double fraction) const;
  QColor coverColorAt(double fraction) const;
  QColor panelColor() const;
  QRect avatarRect() const;
  // The style drawn: the given one, else this device's draft for the own user, else the user's.
  ProfileStyle style() const;

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;

 private:
  void refresh();
  QCoro::Task<void> write();

  UserPublic _user;
  Options _options;
  bool _writing = false;
  bool _bound = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  StyleDecorations* _decor = nullptr;
  Avatar* _face = nullptr;
  QWidget* _panel;
  QLabel* _username;
  QLabel* _presence;
  QWidget* _aboutBox;
  QWidget* _buttons = nullptr;
  ProfileButton* _write = nullptr;
  ProfileButton* _profile = nullptr;
};

// The card over the window: beside the tapped point behind a light barrier in a wide window,
// as a sheet at the bottom in a narrow one.
class MiniProfileOverlay : public Overlay {
  Q_OBJECT
 public:
  MiniProfileOverlay(MiniProfileCard* card, bool sheet, std::optional<QPoint> point, bool reduceMotion,
                     QWidget* parent = nullptr);
  MiniProfileCard* card() const { return _card; }
  bool sheet() const { return _sheet; }
  void relayout() override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  MiniProfileCard* _card;
  bool _sheet;
  std::optional<QPoint> _point;
  std::optional<QPoint> _placedFor;
  Animation _anim;
};

// Shows the card of a user over the window of `from` (fetching the user when needed);
// completes when it is closed, or at once when nothing is shown. `at` is global.
QCoro::Task<void> showMiniProfile(QWidget* from, qint64 userId, std::optional<QPoint> at = std::nullopt);


}  // namespace pelk
