#pragma once
#include <QVariant>
#include <QWidget>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "theme/animation.h"
#include "widgets/icons.h"
#include "widgets/overlays.h"

namespace pelk {

// One entry of a popup menu or bottom sheet; an entry without a label is a divider.
struct MenuEntry {
  IconKind icon = IconKind::close;
  QString label;
  QVariant value;
  QString subtitle;
  bool destructive = false;

  MenuEntry() = default;
  MenuEntry(IconKind icon, QString label, QVariant value, QString subtitle = {})
      : icon(icon), label(std::move(label)), value(std::move(value)), subtitle(std::move(subtitle)) {}
  static MenuEntry divider() { return {}; }
  bool isDivider() const { return label.isEmpty(); }
};

// The rows of a menu or sheet, painted; a click closes the overlay with the entry's value.
class MenuRows : public QWidget {
  Q_OBJECT
 public:
  MenuRows(std::vector<MenuEntry> entries, double rowHeight, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  const std::vector<MenuEntry>& entries() const { return _entries; }
  // The rectangle of the entry with this label (tests click it).
  QRect rowRect(const QString& label) const;

 signals:
  void chosen(QVariant value);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  int rowAt(int y) const;
  int heightOf(const MenuEntry& e) const;
  std::vector<MenuEntry> _entries;
  double _rowHeight;
  int _hovered = -1;
};

// A popup menu drawn in the window at a point; a click outside closes it with nothing.
class PopupMenu : public Overlay {
  Q_OBJECT
 public:
  PopupMenu(std::vector<MenuEntry> entries, QPoint at, QWidget* parent = nullptr);
  void relayout() override;
  MenuRows* rows() const { return _rows; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  MenuRows* _rows;
  QPoint _at;  // in overlay coordinates
};

// A modal sheet rising from the bottom of the window (from the lowest row of it that is on
// screen when the window reaches below the desktop).
class BottomSheet : public Overlay {
  Q_OBJECT
 public:
  BottomSheet(std::vector<MenuEntry> entries, QWidget* parent = nullptr);
  void relayout() override;
  void close(QVariant result = {}) override;
  MenuRows* rows() const { return _rows; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  QRect panel() const;
  int visibleBottom() const;
  MenuRows* _rows;
  Animation _anim;
};

// A panel sliding in from the left edge of the window over a dimmed barrier.
class SideDrawer : public Overlay {
  Q_OBJECT
 public:
  SideDrawer(QWidget* content, double width, QWidget* parent = nullptr);
  void relayout() override;
  void close(QVariant result = {}) override;
  QWidget* content() const { return _content; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  QWidget* _content;
  double _width;
  Animation _anim;
};

// Shows an overlay on the window of `from` and completes with the value it was closed with,
// or none when it was dismissed.
QCoro::Task<std::optional<QVariant>> showOverlay(QWidget* from, Overlay* overlay);

}  // namespace pelk
