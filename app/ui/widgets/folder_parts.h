#pragma once
#include <QAbstractButton>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "widgets/icons.h"

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace pelk {

class HomeController;
class IconButton;

// The top bar of the folder pages: a back arrow that pops the home stack and a title.
class FolderPageBar : public QWidget {
  Q_OBJECT
 public:
  FolderPageBar(const QString& title, std::function<void()> back, QWidget* parent = nullptr);
  QHBoxLayout* trailing() const { return _trailing; }
  void setTitle(const QString& title);

 protected:
  bool event(QEvent* e) override;

 private:
  QLabel* _title;
  QHBoxLayout* _trailing;
};

// A scrolling page body whose column is at most `maxWidth` wide, centred at the top.
struct FolderColumn {
  QScrollArea* scroll;
  QVBoxLayout* column;
};
FolderColumn makeFolderColumn(QWidget* parent, double maxWidth, double top, double bottom);

// An icon, a title and a muted subtitle in one row (the subtitle may be empty).
void paintFolderRow(QPainter& p, const QRect& r, IconKind icon, const QString& title, const QString& subtitle,
                    bool hover, bool danger = false);

// A switch's track with its knob at the end the state names.
void paintSwitch(QPainter& p, const QRectF& track, bool on);

// A clickable painted row: icon, title, subtitle.
class FolderRowButton : public QAbstractButton {
  Q_OBJECT
 public:
  FolderRowButton(IconKind icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // A destructive action: title and icon in the look's error colour.
  void setDanger(bool danger);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  IconKind _icon;
  QString _subtitle;
  bool _danger = false;
};

// A row with an icon, a title, an optional subtitle and a switch; checkable.
class FolderSwitchRow : public QAbstractButton {
  Q_OBJECT
 public:
  FolderSwitchRow(IconKind icon, const QString& title, const QString& subtitle = {}, QWidget* parent = nullptr);
  void setSubtitle(const QString& subtitle);
  const QString& subtitle() const { return _subtitle; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  IconKind _icon;
  QString _subtitle;
};

// An outlined pill in the error colour with an icon before its text (deleting, leaving).
class FolderDangerButton : public QPushButton {
  Q_OBJECT
 public:
  FolderDangerButton(const QString& text, IconKind icon, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  IconKind _icon;
};

}  // namespace pelk
