#pragma once
#include <QInputDevice>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "theme/animation.h"

namespace pelk {

// A horizontal drag that wins only in one direction, and only for touch, stylus and
// trackpad pointers: a mouse never starts it.
struct DirectionalDrag {
  bool rightward = true;
  // totalDx: horizontal distance since the pointer went down; slop: the platform's drag slop.
  bool accepts(double totalDx, double slop) const;
  static bool pointerAllowed(QInputDevice::DeviceType type);
};

// The arithmetic of a swipe back: the offset follows the drag within 0..220; a release at
// 80 or more, or at 24 or more moving right faster than 700 px/s, goes back.
struct SwipeBackState {
  static constexpr double kMaxOffset = 220, kBackOffset = 80, kFlingOffset = 24, kFlingSpeed = 700;
  double offset = 0;
  void update(double dx);
  bool shouldGoBack(double velocity) const;
};

// A page that can be dragged to the right to go back. onBack runs once per finished swipe;
// otherwise the page returns to its place over 160 ms.
class SwipeBackPage : public QWidget {
  Q_OBJECT
 public:
  SwipeBackPage(QWidget* child, std::function<void()> onBack, QWidget* parent = nullptr);
  double offset() const { return _state.offset; }
  QWidget* child() const { return _child; }

  // Gesture steps, fed by touch events (and by tests).
  void dragStart();
  void dragUpdate(double dx);
  void dragEnd(double velocity);
  void dragCancel();

 protected:
  bool event(QEvent* e) override;
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void place();
  void returnHome();

  QWidget* _child;
  std::function<void()> _onBack;
  SwipeBackState _state;
  Animation _return;
  double _returnFrom = 0;
  DirectionalDrag _drag{true};
  bool _tracking = false, _dragging = false;
  double _total = 0, _lastX = 0;
};

// Escape closes one page whose control holds the keyboard focus (a full-screen viewer):
// handled before the focused control sees it, only while the page is shown and nothing
// lies over it; a held key closes one page, not several.
class EscapeClosesPage : public QObject {
  Q_OBJECT
 public:
  EscapeClosesPage(QWidget* page, std::function<void()> close);
  ~EscapeClosesPage() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool isTop() const;
  QPointer<QWidget> _page;
  std::function<void()> _close;
  bool _closing = false;
};

}  // namespace pelk
