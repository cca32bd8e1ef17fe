#pragma once
#include <QHash>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "chat/feed_element.h"
#include "clock.h"
#include "theme/animation.h"

namespace pelk {

// A bottom-up list of painted rows: row 0 is the newest, at the bottom. It can open anchored
// on a row, whose lower edge then sits on the middle line; rows that arrive above or below
// never move what is shown. Only the rows around the viewport are laid out; the position is
// a row (by key) and the place of its lower edge.
class AnchoredList : public QWidget {
  Q_OBJECT
 public:
  struct Source {
    virtual ~Source() = default;
    virtual int count() const = 0;
    // Built lazily and owned by the source; kept by key across reloads.
    virtual FeedElement* element(int index) = 0;
    virtual QString key(int index) const = 0;
    virtual std::optional<int> indexOfKey(const QString& key) const = 0;
  };

  static constexpr qint64 kLongPressMs = 500;

  AnchoredList(Source* source, int anchor, QWidget* parent = nullptr);

  void setInsets(int top, int bottom);
  // Rows were added, removed or changed: the shown rows stay where they are, and a list
  // resting at its newest end follows new rows.
  void reload();
  int anchor() const { return _anchor; }

  // Positive moves towards older rows (the content goes down).
  void scrollBy(double dy);
  // Distances to the newest end and to the oldest row's top (with the insets); a walk
  // stops at `limit`.
  double distanceToNewest(double limit = 1e9);
  double distanceToOldest(double limit = 1e9);
  // Scrolls to the newest end over ms with an ease-out curve.
  void animateToNewest(qint64 ms);
  // The rectangle of a row when it is laid out around the viewport.
  std::optional<QRect> rowRect(int index);
  // The row under a point of the widget.
  std::optional<int> rowAt(QPoint pos);
  // Fills the viewport's rows: the indexes laid out, newest first (tests, benchmarks).
  std::vector<int> visibleRows();

 signals:
  void scrolled();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool event(QEvent*) override;

 private:
  struct Placed {
    int index;
    double top, bottom;
  };
  void ensureInit();
  int rowHeight(int index);
  FeedElement* elementAt(int index);
  // Rows intersecting [top, bottom] of the widget, walking out from the pivot.
  std::vector<Placed> place(double top, double bottom);
  void movePivotIntoView();
  void clampPosition();
  void syncChildren(const std::vector<Placed>& rows);
  // Measures and prepares rows up to a viewport beyond the shown ones in short idle slices,
  // so that a scroll step seldom lays out or draws a row for the first time.
  void scheduleMeasure();
  void measureAhead();
  void send(int index, FeedPointer event, double rowTop);
  void pointerDown(QPointF pos, QPointF global, Qt::MouseButton button, FeedPointer::Device device);
  void pointerMove(QPointF pos, QPointF global, FeedPointer::Device device);
  void pointerUp(QPointF pos, QPointF global, Qt::MouseButton button, FeedPointer::Device device);

  Source* _source;
  int _anchor;
  int _top = 0, _bottom = 0;
  bool _init = false;
  // The position: the pivot row and the widget y of its lower edge.
  int _pivot = 0;
  QString _pivotKey;
  double _pivotBottom = 0;
  double _offset = 0;     // moved since the anchored rest; bounds keep the rest reachable
  bool _resting = true;   // at the newest end of an unanchored list: new rows are followed
  int _lastCount = 0;
  QHash<QString, QPointer<QWidget>> _children;
  // Pointer tracking.
  std::optional<QString> _pressedKey;
  QPointF _pressPos;
  Qt::MouseButton _pressButton = Qt::NoButton;
  FeedPointer::Device _pressDevice = FeedPointer::Device::mouse;
  ClockTimer _longPress;
  bool _longPressed = false;
  bool _measurePending = false;
  // Where the last paint put the widget's corner and at what scale (device pixels): rows are
  // prepared for the same place; no scale before the first paint.
  QPointF _paintedCorner;
  double _paintedScale = 0;
  Animation _toNewest;
  double _animDone = 0, _animTotal = 0;
};

}  // namespace pelk
