#pragma once
#include <functional>

#include "chat/feed_element.h"
#include "theme/animation.h"
#include "widgets/page_gestures.h"

namespace pelk {

// A message row that can be dragged to the left to answer it: the row follows the pointer up
// to 1.4 times the threshold, a reply mark fades in behind it, a light tick marks the
// threshold, and the row springs back on release. Touch, stylus and trackpad only.
class SwipeToReply : public FeedWrapper {
 public:
  static constexpr double kThreshold = 64;
  static constexpr double kMax = 89.6;
  static constexpr qint64 kBackMs = 180;

  SwipeToReply(std::unique_ptr<FeedElement> row, std::function<void()> onReply, bool enabled);
  void setReply(std::function<void()> onReply, bool enabled);

  double offset() const { return _offset; }
  bool armed() const { return _armed; }
  bool springing() const { return _back.running(); }

  // Steps of the drag, in logical pixels (fed by pointer events and tests).
  void dragStart();
  void dragUpdate(double dx);
  void dragEnd();
  void dragCancel();

  void paint(QPainter& p, const FeedPaint& ctx) const override;
  bool pointer(const FeedPointer& event) override;

 private:
  void release();

  std::function<void()> _onReply;
  bool _enabled;
  double _offset = 0, _releasedAt = 0;
  bool _armed = false;
  Animation _back;
  DirectionalDrag _drag{false};
  bool _tracking = false, _dragging = false;
  double _startX = 0, _lastX = 0;
};

}  // namespace pelk
