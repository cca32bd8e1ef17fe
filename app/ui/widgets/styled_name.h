#pragma once
#include <QColor>
#include <QRectF>
#include <QString>
#include <vector>

class QPainter;

namespace pelk {

// A profile colour (0xRRGGBB), opaque.
QColor profileColor(quint32 rgb);

// `c` with its lightness moved away from `surface` in steps of 0.05, at most twelve, until the
// contrast reaches 3; a colour that reads already comes back unchanged.
QColor readableOn(QColor c, const QColor& surface);

// A display name in its name colours (0xRRGGBB): one colour, or a left-to-right gradient of
// several over the drawn text, each made readable against `surface`; with no colours, `plain`.
// Elided to one line in `box`, in the painter's font.
void paintStyledName(QPainter& p, const QRectF& box, const QString& name, const std::vector<quint32>& colors,
                     const QColor& surface, const QColor& plain, Qt::Alignment align);

}  // namespace pelk
