/*
 * Paints the avatar first and the frame second, so the frame lies on top; with a null style, or no
 * frame found for its id, the avatar stays bare.
 */
#include "widgets/framed_avatar.h"

#include <QPainter>

#include "profile_style.h"
#include "theme/theme.h"
#include "widgets/avatar_frames.h"

namespace pelk {

void paintFramedAvatar(QPainter& p, const QRectF& box, const AvatarSpec& spec, bool rounded, const QImage& picture,
                       const QColor& ring, const ProfileStyle* style) {
  AvatarPainter::paint(p, box, spec, rounded, picture, ring);
  const auto frame = style ? avatarFrameById(style->frame) : std::nullopt;
  if (!frame) return;
  // Just the low 24 bits of the stored colour count; alpha is forced to 255, so 0x00336699 paints
  // as opaque 336699.
  const QColor colour = style->colors.empty() ? Theme::current().scheme().primary
                                              : QColor::fromRgb(QRgb(0xFF000000u | (style->colors.front() & 0xFFFFFFu)));
  paintAvatarFrame(p, box, *frame, 0.2, colour, rounded);
}

}  // namespace pelk
