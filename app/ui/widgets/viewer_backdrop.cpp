#include "widgets/viewer_backdrop.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>

namespace pelk {

ViewerBackdrop::ViewerBackdrop(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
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
  QWidget* host = parentWidget();
  if (!host || size().isEmpty() || _refreshing) return;
  // Grab the parent without this widget in it.
  _refreshing = true;
  setVisible(false);
  const QImage behind = host->grab(geometry()).toImage();
  setVisible(true);
  _refreshing = false;
  _blur = blurred(behind, 14);
  update();
}

void ViewerBackdrop::showEvent(QShowEvent*) {
  if (_blur.isNull()) refresh();
}

void ViewerBackdrop::resizeEvent(QResizeEvent*) {
  if (isVisible()) refresh();
}

void ViewerBackdrop::paintEvent(QPaintEvent*) {
  if (_blur.isNull()) return;
  QPainter p(this);
  p.drawImage(rect(), _blur);
}

}  // namespace pelk
