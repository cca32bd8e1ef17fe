#pragma once
#include <QColor>
#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace pelk {

// The free colour dialog "Свой цвет": hue, saturation and brightness sliders over a strip of
// the colour; the start colour's opacity is kept. None when cancelled or dismissed.
QCoro::Task<std::optional<QColor>> pickColor(QWidget* context, QColor initial);

}  // namespace pelk
