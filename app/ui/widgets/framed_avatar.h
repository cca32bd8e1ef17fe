#pragma once
#include <QColor>
#include <QImage>
#include <QRectF>

#include "widgets/avatar.h"

class QPainter;

namespace pelk {

struct ProfileStyle;

// A painted avatar with the built-in frame its style names, still, in the style's first
// background colour (the theme's primary without one). The frame reaches outside `box`.
void paintFramedAvatar(QPainter& p, const QRectF& box, const AvatarSpec& spec, bool rounded, const QImage& picture,
                       const QColor& ring, const ProfileStyle* style);

}  // namespace pelk
