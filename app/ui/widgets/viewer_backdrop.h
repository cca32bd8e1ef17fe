#pragma once
#include <QImage>
#include <QWidget>

namespace pelk {

// A blur of what lies behind it in the window (taken when shown or resized); every
// pointer event passes through to what lies below.
class ViewerBackdrop : public QWidget {
  Q_OBJECT
 public:
  explicit ViewerBackdrop(QWidget* parent = nullptr);
  void refresh();
  static QImage blurred(const QImage& source, double sigma);

 protected:
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QImage _blur;
  bool _refreshing = false;
};

}  // namespace pelk
