#pragma once
#include <QImage>
#include <QPointF>
#include <QRect>
#include <functional>
#include <list>

class QPainter;

namespace pelk {

// A row's drawing kept as an image at the device's pixel ratio and drawn again with one blit
// while nothing it shows changes (tall antialiased fills and colour emoji are costly to draw
// every frame). The owner drops it when its content changes. All pictures share one byte
// budget: the least recently drawn go first.
class FeedPicture {
 public:
  FeedPicture() = default;
  ~FeedPicture();
  FeedPicture(const FeedPicture&) = delete;
  FeedPicture& operator=(const FeedPicture&) = delete;

  // Draws what `draw` paints inside `area` (element coordinates) through the kept image, made
  // first when missing or stale. Paints directly when the painter is rotated or scaled beyond
  // the device's ratio, or when the image would not fit a quarter of the budget.
  void paint(QPainter& p, const QRect& area, const std::function<void(QPainter&)>& draw) const;
  // Makes the image ahead for a paint at `scale` device pixels per logical pixel with the
  // element's top-left corner at `origin` (device pixels).
  void prepare(const QRect& area, double scale, QPointF origin, const std::function<void(QPainter&)>& draw) const;
  void drop() const;
  bool held() const { return !_image.isNull(); }
  // How many times the image was made (tests).
  int made() const { return _made; }

  static qint64 budget();
  // Sets the shared budget in bytes and trims to it; returns the old one.
  static qint64 setBudget(qint64 bytes);
  static qint64 used();

 private:
  void touch() const;
  // Keeps an image for the area's corner at `corner` (device pixels); false when it is too
  // big to keep. `origin` gets the whole device pixel the image starts at.
  bool make(const QRect& area, double scale, QPointF corner, const std::function<void(QPainter&)>& draw,
            QPoint* origin) const;

  mutable QImage _image;
  mutable QRect _area;
  mutable QPointF _phase;
  mutable double _scale = 0;
  mutable quint64 _version = 0;
  mutable int _made = 0;
  mutable bool _listed = false;
  mutable std::list<const FeedPicture*>::iterator _place;
};

}  // namespace pelk
