/*
 * Draws the entries of a search list: section strips, a centred note or waiting ring, and rows for
 * found chats and people. Each element holds its data from construction; the list asks for a
 * height and then has it painted into the rectangle it gives. Sizes, fonts and colours are read
 * from the current theme on each call, so nothing here has to be refreshed when the theme changes.
 */
#include "home/chat_search.h"
#include "media/media_service.h"

#include <QPainter>
#include <cmath>

#include "theme/theme.h"
#include "widgets/interface_surface.h"
#include "widgets/saved_messages.h"

namespace pelk {

int SectionTitleElement::height(int) const { return Theme::current().px(32); }

void SectionTitleElement::paint(QPainter& p, const QRect& r, const ElementState&) const {
  const auto& t = Theme::current();
  p.fillRect(r, t.scheme().surfaceLow);
  p.setFont(t.font(13.5, QFont::Medium));
  p.setPen(t.colors().muted);
  p.drawText(r.adjusted(t.px(16), 0, -t.px(16), 0), Qt::AlignLeft | Qt::AlignVCenter, _title);
}

int NoteElement::height(int) const { return Theme::current().px(56); }

void NoteElement::paint(QPainter& p, const QRect& r, const ElementState&) const {
  const auto& t = Theme::current();
  if (_text.isEmpty()) {
    // A still ring: the list is repainted when the answer comes.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.scheme().primary, t.pxf(2), Qt::SolidLine, Qt::RoundCap));
    const double d = t.pxf(22);
    // Qt counts arc angles in sixteenths of a degree and a negative span runs clockwise: from
    // twelve o'clock the arc covers 270 degrees to nine o'clock, leaving the upper left quarter
    // open.
    p.drawArc(QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d), 90 * 16, -270 * 16);
    p.restore();
    return;
  }
  p.setFont(t.font(14));
  p.setPen(t.colors().muted);
  p.drawText(r.adjusted(t.px(16), 0, -t.px(16), 0), Qt::AlignCenter | Qt::TextWordWrap, _text);
}

// The prefix keeps the two id spaces apart: chat 7 and person 7 give "found.chat.7" and
// "found.user.7".
QString ResultElement::key() const {
  return (_data.kind == Kind::chat ? QStringLiteral("found.chat.") : QStringLiteral("found.user.")) +
         QString::number(_data.id);
}

int ResultElement::height(int) const { return Theme::current().px(_data.size + 20); }

void ResultElement::paint(QPainter& p, const QRect& r, const ElementState& state) const {
  const auto& t = Theme::current();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  if (state.hovered) p.fillRect(r, tone::withAlpha(t.scheme().onSurface, 0.05));
  const double side = t.pxf(_data.size);
  const QRectF box(r.left() + t.pxf(16), r.top() + (r.height() - side) / 2, side, side);
  if (_data.saved) {
    paintSavedMessagesAvatar(p, box, state.dpr);
  } else {
    QImage picture;
    // The picture is requested in device pixels, rounded up: a side of 42 at a ratio of 1.25 is
    // 52.5, so 53 is asked for.
    if (_data.picture) picture = AvatarPictures::instance().image(_media, *_data.picture, int(std::ceil(side * state.dpr)));
    AvatarDraw draw;
    draw.rounded = _rounded;
    draw.picture = picture;
    draw.ring = InterfaceColors::panel();
    if (!_data.style.layers.empty()) draw.layer = AvatarPainter::stillLayers(_client, _media);
    AvatarPainter::paint(p, box, _data.avatar, _data.style, draw);
  }
  const int x = qRound(box.right()) + t.px(14);
  // Clamped so that a very narrow row yields no negative width for eliding.
  const int room = std::max(0, r.right() - t.px(16) - x);
  const QFont title = t.font(15.5, QFont::Medium), sub = t.font(14);
  const QFontMetrics tf(title), sf(sub);
  const int y = r.top() + (r.height() - tf.height() - sf.height() - t.px(2)) / 2;
  p.setFont(title);
  p.setPen(t.scheme().onSurface);
  p.drawText(QRect(x, y, room, tf.height()), Qt::AlignLeft | Qt::AlignVCenter,
             tf.elidedText(_data.title, Qt::ElideRight, room));
  p.setFont(sub);
  p.setPen(t.colors().muted);
  p.drawText(QRect(x, y + tf.height() + t.px(2), room, sf.height()), Qt::AlignLeft | Qt::AlignVCenter,
             sf.elidedText(_data.subtitle, Qt::ElideRight, room));
  p.restore();
}

}  // namespace pelk
