#pragma once
#include <QMargins>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "theme/animation.h"

class QScrollBar;

namespace pelk {

// What a painted element is told besides its rectangle.
struct ElementState {
  bool hovered = false;
  double dpr = 1;
};

// One painted row: knows its height for a width, paints itself and answers hit tests in its
// own coordinates. Elements are immutable: a changed row is a new element, so the list lays
// out only the elements it has not measured yet.
class ListElement {
 public:
  virtual ~ListElement() = default;
  // Stable identity across rebuilds (the scroll anchor and the swipe follow it).
  virtual QString key() const = 0;
  virtual int height(int width) const = 0;
  virtual void paint(QPainter& p, const QRect& r, const ElementState& state) const = 0;
  // Which part was hit, in the element's own coordinates (0: the element itself).
  virtual int hit(QPoint, const QSize&) const { return 0; }
  // Whether the element reacts to the pointer (hover, click).
  virtual bool interactive() const { return true; }
  // Whether the element's drawing may be kept as a picture and drawn again while it is not
  // hovered (nothing it shows moves by itself now).
  virtual bool still() const { return false; }
  // How far its drawing reaches outside its rectangle (a decoration over the row above).
  virtual QMargins reach(int /*width*/) const { return {}; }
};
using ListElementPtr = std::shared_ptr<const ListElement>;

// A vertical list of painted elements: only the visible window is painted, the scroll
// position is anchored to an element and an offset, and a horizontal drag can slide one
// element aside (the swipe of a row) when the owner allows it.
class ElementList : public QWidget {
  Q_OBJECT
 public:
  struct Anchor {
    QString key;
    int offset = 0;
  };
  // Directions an element may be dragged in.
  struct SwipeSides {
    bool left = false, right = false;
  };

  // A touch held this long on a row asks for its menu.
  static constexpr qint64 kLongPressMs = 500;

  explicit ElementList(QWidget* parent = nullptr);

  void setElements(std::vector<ListElementPtr> elements);
  int count() const { return int(_elements.size()); }
  const ListElementPtr& at(int index) const { return _elements[size_t(index)]; }
  int indexOf(const QString& key) const;
  int indexAt(QPoint pos) const;
  QRect rectOf(int index) const;

  int scrollOffset() const { return _scroll; }
  int maxScroll() const;
  void scrollTo(int y);
  int contentHeight() const { return _tops.empty() ? 0 : _tops.back(); }
  Anchor anchor() const;
  // Elements measured since the list was made (how much a change re-laid out).
  qint64 measured() const { return _measured; }
  // Pictures of still elements drawn since the list was made (how much a frame drew afresh).
  qint64 drawn() const { return _drawn; }
  qint64 pictureBytes() const { return _pictureBytes; }
  // Buffers of dropped pictures kept for the next ones of their size.
  qint64 spareBytes() const { return _spareBytes; }
  // Pictures made in such a buffer.
  qint64 reused() const { return _reused; }
  // Forgets the kept pictures (what an element shows changed without a new element).
  void dropPictures();
  static constexpr qint64 kPictureBudget = 24 << 20;  // bytes

  // Swipe: which sides an element allows, what lies under a slid element (dx > 0: slid to
  // the right) and the threshold as a share of the width.
  std::function<SwipeSides(int index)> swipeSides;
  std::function<void(QPainter& p, const QRect& r, int index, double dx)> paintUnder;
  double swipeThreshold = 0.28;
  // The slid element's current shift, 0 when none.
  double shift() const { return _shift; }
  QString shiftedKey() const { return _swipeKey; }
  // Swipe steps (fed by the mouse, the touchpad and tests).
  void swipeStart(int index);
  void swipeMove(double dx);
  void swipeEnd();
  // Returns a slid element to its place.
  void slideBack();

 signals:
  void clicked(int index, QPoint local, Qt::MouseButton button);
  void contextRequested(int index, QPoint global);
  void swiped(int index, bool rightward);
  void scrolled();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void wheelEvent(QWheelEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent*) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  void relayout();
  int heightOf(const ListElementPtr& e);
  void syncBar();
  int contentWidth() const;
  // Draws element i through its kept picture, made first when missing.
  void paintKept(QPainter& p, int i, const QRect& r, double dpr);
  void trimPictures();
  void forgetPictures();
  // Keeps the buffer of a dropped picture for the next one of its size, within the budget.
  void retire(QImage image);
  QImage takeSpare(QSize size);

  struct Picture {
    QImage image;
    QPointF phase;  // the fraction of a device pixel at the corner it was drawn for
    quint64 used = 0;
  };

  std::vector<ListElementPtr> _elements;
  std::vector<int> _tops;  // _tops[i] = top of element i; last = total height
  std::unordered_map<const ListElement*, int> _heights;
  int _heightsWidth = -1;
  qint64 _measured = 0;
  std::unordered_map<const ListElement*, Picture> _pictures;
  qint64 _pictureBytes = 0;
  double _picturesDpr = 0;
  std::vector<QImage> _spare;
  qint64 _spareBytes = 0;
  qint64 _reused = 0;
  quint64 _frame = 0;
  qint64 _drawn = 0;
  int _scroll = 0;
  int _hovered = -1;
  QScrollBar* _bar;

  // Pointer and swipe state.
  int _pressIndex = -1;
  QPoint _pressPos;
  bool _dragging = false, _swiping = false;
  ClockTimer _longPress;
  bool _longPressed = false;  // the press became the menu: its release is no click
  QString _swipeKey;
  double _shift = 0;
  SwipeSides _sides;
  Animation _back;
  double _backFrom = 0;
  double _wheelDx = 0;
};

}  // namespace pelk
