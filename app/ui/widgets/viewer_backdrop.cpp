#include "widgets/viewer_backdrop.h"

#include <QEvent>
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>

#include "theme/theme.h"
#include "widgets/glass_backdrop.h"

namespace pelk {

namespace {

constexpr double kSigma = 14;

// The window's background lies under all that is drawn behind, so every colour is whole; a
// widget that copies pixels with an empty alpha byte (video frames) leaves only the alpha
// missing, which would let it show through unblurred.
void makeOpaque(QImage& image) {
  if (image.format() != QImage::Format_ARGB32_Premultiplied) return;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) line[x] |= 0xff000000u;
  }
}

}  // namespace

ViewerBackdrop::ViewerBackdrop(QWidget* viewer) : QWidget(viewer) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  if (viewer) {
    viewer->installEventFilter(this);
    setGeometry(viewer->rect());
  }
  lower();
  onThemeChanged(this, [this] { refresh(); });
}

QImage ViewerBackdrop::blurred(const QImage& source, double sigma) {
  if (source.isNull()) return source;
  QGraphicsScene scene;
  auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(source));
  auto* blur = new QGraphicsBlurEffect;
  // The effect's radius spans about two standard deviations.
  blur->setBlurRadius(sigma * 2);
  blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
  item->setGraphicsEffect(blur);
  scene.addItem(item);
  QImage out(source.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  scene.render(&p, QRectF(), QRectF(0, 0, source.width(), source.height()));
  return out;
}

void ViewerBackdrop::refresh() {
  _dirty = true;
  update();
}

bool ViewerBackdrop::eventFilter(QObject* watched, QEvent* e) {
  if (watched == parentWidget()) {
    if (e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    if (e->type() == QEvent::Show || e->type() == QEvent::Resize || e->type() == QEvent::Move) refresh();
  }
  return false;
}

void ViewerBackdrop::paintEvent(QPaintEvent*) {
  QWidget* viewer = parentWidget();
  if (!viewer) return;
  if (_dirty) {
    _dirty = false;
    QWidget* window = viewer->window();
    const QRect area(viewer->mapTo(window, QPoint()), viewer->size());
    _blur = viewer == window ? QImage() : blurBehind(viewer, window, area, kSigma, true);
    makeOpaque(_blur);
  }
  if (_blur.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(rect()), _blur);
}

}  // namespace pelk
