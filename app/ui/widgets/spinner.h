#pragma once
#include <QColor>
#include <QWidget>
#include <optional>

#include "theme/animation.h"

namespace pelk {

// A turning progress ring. Sizes in logical pixels; the colour defaults to the primary colour.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  Spinner(double size, double stroke, QWidget* parent = nullptr);
  void setColor(std::optional<QColor> color);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void turn();

  double _size, _stroke;
  std::optional<QColor> _color;
  Animation _spin;
};

}  // namespace pelk
