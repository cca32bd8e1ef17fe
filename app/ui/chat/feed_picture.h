#pragma once
#include <QDeadlineTimer>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <functional>
#include <list>
#include <vector>

class QPainter;

namespace pelk {

// A row's drawing kept as images at the device's pixel ratio and drawn again with one blit
// while nothing it shows changes (tall antialiased fills and colour emoji are costly to draw
// every frame). A tall row is kept in bands of kBand device pixels, made as they come into
// view or ahead of it, so that no single step draws the whole row. The owner drops it when
// its content changes. All pictures share one byte budget: the least recently drawn go first.
class FeedPicture {
 public:
  // Draws the content; `clip` (the painter's coordinates) is the band being made, on a
  // transparent image, so that what lies wholly outside it may be left out; empty when the
  // content is drawn directly over what the painter holds.
  using Draw = std::function<void(QPainter&, const QRectF& clip)>;
  static constexpr int kBand = 256;

  FeedPicture() = default;
  ~FeedPicture();
  FeedPicture(const FeedPicture&) = delete;
  FeedPicture& operator=(const FeedPicture&) = delete;

  // Draws what `draw` paints inside `area` (element coordinates) through the kept bands that
  // meet `visible` (element coordinates; empty: all), made first when missing or stale. Paints
  // directly when the painter is rotated or scaled beyond the device's ratio, or when a band
  // would not fit a quarter of the budget.
  void paint(QPainter& p, const QRect& area, const Draw& draw, const QRect& visible = {}) const;
  // Makes bands ahead for a paint at `scale` device pixels per logical pixel with the
  // element's top-left corner at `origin` (device pixels): those within one height of `view`
  // (element coordinates; empty: all), nearest first, until `until` passes (one at least).
  void prepare(const QRect& area, double scale, QPointF origin, const Draw& draw, const QRect& view = {},
               QDeadlineTimer until = QDeadlineTimer(QDeadlineTimer::Forever)) const;
  void drop() const;
  bool held() const { return _bytes > 0; }
  // How many band images were made (tests).
  int made() const { return _made; }
  // How many bands are kept (tests).
  int bandsHeld() const;

  static qint64 budget();
  // Sets the shared budget in bytes and trims to it; returns the old one.
  static qint64 setBudget(qint64 bytes);
  static qint64 used();

 private:
  void touch() const;
  // Takes the kept bands when they fit this area, scale and corner (device pixels), else
  // starts afresh; false when a band is too big to keep. `origin` gets the whole device pixel
  // the picture starts at.
  bool fit(const QRect& area, double scale, QPointF corner, QPoint* origin) const;
  // The logical rectangle band k covers, in element coordinates.
  QRectF bandRect(int k) const;
  void makeBand(int k, const Draw& draw) const;

  mutable std::vector<QImage> _bands;
  mutable QSize _size;  // the whole picture in device pixels
  mutable QRect _area;
  mutable QPointF _phase;
  mutable double _scale = 0;
  mutable quint64 _version = 0;
  mutable qint64 _bytes = 0;
  mutable int _made = 0;
  mutable bool _listed = false;
  mutable std::list<const FeedPicture*>::iterator _place;
};

}  // namespace pelk
