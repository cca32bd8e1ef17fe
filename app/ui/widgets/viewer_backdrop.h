#pragma once
#include <QImage>
#include <QWidget>

namespace pelk {

// A blur of what lies behind its viewer (the parent) in the window: the widgets below the
// viewer, drawn without it, taken again after the viewer shows or resizes and after a theme
// change. It fills the viewer, opaque, under the viewer's own pictures and buttons; every pointer
// event passes through to what lies below.
class ViewerBackdrop : public QWidget {
  Q_OBJECT
 public:
  explicit ViewerBackdrop(QWidget* viewer);
  // Takes what lies behind again at the next paint.
  void refresh();
  static QImage blurred(const QImage& source, double sigma);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QImage _blur;
  bool _dirty = true;
};

}  // namespace pelk
