#pragma once
#include <QRectF>

class QPainter;

namespace pelk {

// A square tick box in `r`: filled in the primary colour with a tick when checked, else outlined.
void paintCheckBox(QPainter& p, const QRectF& r, bool checked);

}  // namespace pelk
