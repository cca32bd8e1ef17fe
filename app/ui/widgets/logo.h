#pragma once
#include <QColor>
#include <QList>
#include <QWidget>

namespace pelk {

// Gradient and mark colours of the logo; the night style is the default.
struct LogoStyle {
  QList<QColor> gradient;
  QColor mark;
  static LogoStyle night();
};

void paintLogo(QPainter& p, const QRectF& box, const LogoStyle& style);

// The round logo: a gradient disc with a ring and a dot. `size` is in logical pixels.
class PelkLogo : public QWidget {
  Q_OBJECT
 public:
  explicit PelkLogo(double size, QWidget* parent = nullptr);
  void setStyle(const LogoStyle& style);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double _size;
  LogoStyle _style = LogoStyle::night();
};

}  // namespace pelk
