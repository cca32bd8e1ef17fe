#pragma once
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <functional>

class QPainter;
class QPainterPath;
class QWidget;

namespace pelk {

// A Gaussian blur of standard deviation sigma (pixels), in place, edges repeated: three box
// passes along rows and columns.
void gaussianBlur(QImage& image, double sigma);

// Draws what lies behind `w` within `area` (in the coordinates of `root`, an ancestor of w) so
// that area's top-left lands at the painter's origin: the widgets stacked below w in its parent,
// with their children. With `ancestors`, first what lies behind each ancestor up to `root` and
// the ancestor itself, so nothing of w or above it is drawn. `drawn` hears of each widget drawn
// with its children.
void paintBehind(QPainter& p, QWidget* w, QWidget* root, const QRect& area, bool ancestors,
                 const std::function<void(QWidget*)>& drawn = {});
// paintBehind drawn at a third of a deviation per pixel and blurred with sigma (pixels of
// `area`); the image is smaller than area, to be drawn scaled over it.
QImage blurBehind(QWidget* w, QWidget* root, const QRect& area, double sigma, bool ancestors,
                  const std::function<void(QWidget*)>& drawn = {});

// Frosted glass for a panel: what lies behind it (the siblings below it in its parent, with
// their children) drawn at a reduced size, blurred and tinted. The blur is kept until one of
// those widgets repaints near the panel, moves, shows or hides, or the panel moves.
class GlassBackdrop : public QObject {
  Q_OBJECT
 public:
  GlassBackdrop(QWidget* panel, double sigma);
  // The panel's backdrop, made on first use.
  static GlassBackdrop* of(QWidget* panel, double sigma);
  // Fills `shape` (panel coordinates) with the blur of what lies behind, then with `tint`.
  void paint(QPainter& p, const QPainterPath& shape, const QColor& tint);
  // How many times what lies behind was drawn and blurred.
  int grabs() const { return _grabs; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void grab();
  void watch(QWidget* w);
  QRect area() const;

  QWidget* _panel;
  double _sigma;
  QImage _blur;
  QRect _area;  // in the parent's coordinates
  bool _dirty = true;
  bool _grabbing = false;
  int _grabs = 0;
  QSet<QObject*> _watched;
};

}  // namespace pelk
