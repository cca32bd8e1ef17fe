#pragma once
#include <QAbstractButton>
#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "account_models.h"
#include "chat_models.h"
#include "group_models.h"
#include "widgets/avatar.h"
#include "widgets/icons.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace pelk {

class ChatsModel;

// The longest group title, in characters.
constexpr int kGroupTitleMax = 64;

// The people who may be invited: peers of direct chats that published an identity key, in
// the order of their lower-cased display names.
std::vector<UserPublic> groupContacts(const ChatsModel& chats, const QSet<qint64>& except = {});

// The avatar of a group chat: its picture or the initials of its title ("Группа" without one).
AvatarSpec groupChatAvatarSpec(const ChatDto& chat, const std::optional<QString>& name = std::nullopt);
Avatar* groupChatAvatar(const ChatDto& chat, double size, const std::optional<QString>& name = std::nullopt);

// One person in a list: avatar, name, a subtitle and room for trailing controls; checkable
// rows draw a tick box at the end.
class GroupPersonRow : public QAbstractButton {
  Q_OBJECT
 public:
  GroupPersonRow(const AvatarSpec& avatar, double avatarSize, const QString& name, const QString& subtitle,
                 QWidget* parent = nullptr);
  void setSubtitle(const QString& subtitle, std::optional<QColor> color = std::nullopt);
  const QString& subtitle() const { return _subtitle; }
  QHBoxLayout* trailing() const { return _trailing; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Avatar* _avatar;
  QHBoxLayout* _trailing;
  QWidget* _text;
  double _avatarSize;
  QString _subtitle;
  std::optional<QColor> _subtitleColor;
};

// Checkable rows of the candidates; it never changes the selection itself: a tap calls
// `toggle` and the owner sets the new selection.
class ContactPicker : public QWidget {
  Q_OBJECT
 public:
  ContactPicker(std::vector<UserPublic> candidates, const QSet<qint64>& selection,
                std::function<void(const UserPublic&)> toggle, std::optional<QString> emptyText = std::nullopt,
                QWidget* parent = nullptr);
  void setSelection(const QSet<qint64>& selection);
  GroupPersonRow* row(qint64 userId) const;
  QLabel* emptyLabel() const { return _empty; }
  const std::vector<UserPublic>& candidates() const { return _candidates; }

 private:
  std::vector<UserPublic> _candidates;
  std::vector<GroupPersonRow*> _rows;
  QLabel* _empty = nullptr;
};

// The round floating action button in the primary colour.
class GroupFab : public QAbstractButton {
  Q_OBJECT
 public:
  explicit GroupFab(QWidget* parent = nullptr);
  void setIcon(IconKind icon, const QString& tooltip);
  IconKind icon() const { return _icon; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  IconKind _icon = IconKind::chevron;
};

// A section title in the primary colour.
QLabel* groupSectionTitle(const QString& text, QWidget* parent = nullptr);

}  // namespace pelk

namespace pelk {

// What the group banner shows.
struct GroupBannerData {
  qint64 chatId = 0;
  QString title;
  QString about;
  GroupFace face;
  QString subtitle;
  std::function<void()> avatarTap, coverTap;  // none: not tappable
  std::optional<double> avatarProgress, coverProgress;  // -1 while preparing, else 0..1
  std::optional<QString> message;                       // shown in the error colour
};

// The banner's gradient: the group's colours; one colour and it blended 28 % towards black; the
// primary and it blended so when there are none.
std::vector<QColor> groupBannerColors(const GroupFace& face, const QColor& primary);

// The head of a group: the cover (or a gradient of the group's colours), the avatar centred over
// its lower edge, the title, the description, a subtitle and a message, all centred.
class GroupBanner : public QWidget {
  Q_OBJECT
 public:
  explicit GroupBanner(QWidget* parent = nullptr);
  void setData(GroupBannerData data);
  const GroupBannerData& data() const { return _data; }
  // The corner radius of the box it sits in and the colour round the avatar.
  void setSurface(double radius, std::function<QColor()> ring);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QRect coverRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void hideEvent(QHideEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  QRect avatarRect() const;
  // The text lines below the avatar, with their fonts and colours.
  struct Line {
    QString text;
    QFont font;
    QColor color;
    double side;   // margin on each side
    double above;  // space above
  };
  std::vector<Line> lines() const;

  GroupBannerData _data;
  Avatar* _avatar;
  QWidget* _veil;
  double _radius = 16;
  std::function<QColor()> _ring;
};

}  // namespace pelk
