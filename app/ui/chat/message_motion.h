#pragma once
#include <QImage>
#include <QPixmap>
#include <vector>

#include "chat/feed_element.h"
#include "clock.h"
#include "theme/animation.h"

namespace pelk {

// A cubic Bézier easing through (0,0), (x1,y1), (x2,y2), (1,1), at progress t.
double cubicBezier(double x1, double y1, double x2, double y2, double t);

// A new row growing in from below over 320 ms: clipped from the bottom, fading, rising 26 px
// and scaling from 0.9 at the sender's bottom corner. Its height follows the motion.
class MessageAppear : public FeedWrapper {
 public:
  static constexpr qint64 kMs = 320;
  static constexpr double kRise = 26;

  MessageAppear(std::unique_ptr<FeedElement> row, bool animate, bool fromRight);
  void paint(QPainter& p, const FeedPaint& ctx) const override;
  FeedHit hitTest(QPointF pos) const override;
  bool pointer(const FeedPointer& event) override;
  double progress() const { return _c.value(); }
  // Eased growth e and opacity o at the current progress.
  double grown() const;
  double opacity() const;

 protected:
  int layout(int width) override;

 private:
  Animation _c;
  bool _fromRight;
  int _childHeight = 0;
};

// The particles a row of w × h breaks into: about 4000 squares at most, none under 3 px, the
// same pattern for the same rounded size.
struct VanishDust {
  double cell = 3;
  int count = 0;
  std::vector<float> x, y, vx, vy, delay;
  static VanishDust make(double w, double h);
};

// A deleted row falling apart into dust over 700 ms while its height closes from 0.45 on.
class MessageVanish : public FeedWrapper {
 public:
  static constexpr qint64 kMs = 700;

  explicit MessageVanish(std::unique_ptr<FeedElement> row);
  void paint(QPainter& p, const FeedPaint& ctx) const override;
  FeedHit hitTest(QPointF) const override { return {}; }
  bool pointer(const FeedPointer&) override { return false; }
  bool finished() const override { return _started && !_c.running(); }

  double progress() const { return _c.value(); }
  bool started() const { return _started; }
  bool captured() const { return !_picture.isNull(); }
  const VanishDust& dust() const { return _dust; }
  double pixelRatio() const { return _ratio; }
  QSize pictureSize() const { return _picture.size(); }
  // How many particles the last paint drew.
  int drawnParticles() const { return _drawn; }

 protected:
  int layout(int width) override;

 private:
  void capture();

  Animation _c;
  ClockTimer _captureTimer;
  QPixmap _picture;
  QSizeF _size;
  double _ratio = 1;
  VanishDust _dust;
  int _width = -1, _childHeight = 0;
  bool _started = false;
  mutable int _drawn = 0;
};

}  // namespace pelk
