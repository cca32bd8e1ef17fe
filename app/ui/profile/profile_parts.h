#pragma once
#include <QAbstractButton>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "widgets/icons.h"
#include "widgets/picture_book.h"
#include "widgets/styled_name.h"

class QBoxLayout;

namespace pelk {

class MediaService;
class StyleDecorations;
class Avatar;
class PictureBusy;

// Colours of a profile style: 0xRRGGBB integers as opaque colours.
std::vector<QColor> profileColors(const std::vector<quint32>& values);
// The style drawn for a user: the given override, else the user's own, else the empty style.
ProfileStyle profileStyleOf(const UserPublic& user, const std::optional<ProfileStyle>& override = std::nullopt);

// An upload over an avatar `r`: black at 60 % in its shape, a 32 px ring and the share done
// under it; a negative progress is work being prepared (no number).
void paintUploadScrim(QPainter& p, const QRectF& r, double progress, bool rounded);
// An upload over a cover `r`: a gradient to black at 60 %, "Готовлю фон…" or the share done,
// and a 4 px bar.
void paintCoverProgress(QPainter& p, const QRectF& r, double progress);


// A rounded text button with an optional icon: filled (primary), tonal (secondary container)
// or outlined.
class ProfileButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Kind { filled, tonal, outlined };
  ProfileButton(Kind kind, std::optional<IconKind> icon, const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Kind _kind;
  std::optional<IconKind> _icon;
};

// A row of a profile card: a 40 px section icon, a title and a muted subtitle, and a chevron
// when the row leads somewhere.
class ProfileInfoRow : public QAbstractButton {
  Q_OBJECT
 public:
  ProfileInfoRow(IconKind icon, const QString& title, const QString& subtitle, bool action, QWidget* parent = nullptr);
  QString subtitle() const { return _subtitle; }
  void setSubtitle(const QString& subtitle) {
    _subtitle = subtitle;
    update();
  }
  bool hasAction() const { return _action; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  IconKind _icon;
  QString _subtitle;
  bool _action;
};

// Cover pictures (public media or private contact pictures) decoded off the interface thread
// and cropped to fill a box; ready() fires when one arrives.
class ProfileCovers : public QObject {
  Q_OBJECT
 public:
  static ProfileCovers& instance();
  // The picture at `size` physical pixels, or a null image while it loads or after it failed.
  QImage image(MediaService* media, const QString& ref, QSize size);
  bool failed(const QString& ref, QSize size) const;
  // Failed covers load again when next asked for (a view was shown afresh).
  void retryFailed() { _book.retryFailed(); }

 signals:
  void ready();

 private:
  QCoro::Task<void> load(QPointer<MediaService> media, QString ref, QSize size, quint64 round);
  PictureBook _book;
};

// The head of a profile: the cover picture (or the style's colours), the avatar over the
// cover's lower edge with its frame, the profile effect over the cover, the styled name and
// one line under it. The own profile shows this device's draft style.
class ProfileHeader : public QWidget {
  Q_OBJECT
 public:
  ProfileHeader(double avatarSize, QWidget* parent = nullptr);
  void setUser(const UserPublic& user, const QString& subtitle);
  const UserPublic& user() const { return _user; }
  QString subtitle() const { return _subtitle; }
  QRect avatarRect() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override;

 signals:
  void avatarTapped();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  class Over;
  ProfileStyle style() const;
  // A cover, background colours or a running cover upload make a banner.
  bool hasBanner() const;
  // Without a banner: the space above the avatar.
  int roomAbove() const;
  bool own() const;
  void placeFace();
  // Over the avatar: the profile effect and the avatar's upload.
  void paintOver(QPainter& p);
  QPointer<PictureBusy> _busy;
  double _avatarSize;
  StyleDecorations* _decor = nullptr;
  Avatar* _face = nullptr;
  QWidget* _over = nullptr;
  UserPublic _user;
  QString _subtitle;
};

// A flowing row of widgets that wraps onto the next line when it runs out of room.
class ButtonFlow : public QWidget {
  Q_OBJECT
 public:
  explicit ButtonFlow(double gap, QWidget* parent);
  void add(QWidget* w);
  // Each line in the middle instead of at the left.
  void setCentred(bool centred) { _centred = centred; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return place(w, false); }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  int place(int width, bool apply) const;
  double _gap;
  bool _centred = false;
  QList<QWidget*> _items;
};

// Two cards side by side with equal widths from `sideBySide` logical pixels on, else one
// under the other.
class ProfileCardPair : public QWidget {
  Q_OBJECT
 public:
  ProfileCardPair(double sideBySide, double gap, QWidget* parent = nullptr);
  void add(QWidget* card);
  bool sideBySide() const;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void arrange();
  double _threshold, _gap;
  QBoxLayout* _layout;
  int _count = 0;
};

}  // namespace pelk
