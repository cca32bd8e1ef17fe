/*
 * Paints a picker row entirely by hand over a flat push button: the constructor fixes the height
 * and keeps the name as the button's text, and the paint handler draws hover background, avatar
 * and elided name at the current theme's sizes.
 */
#include "chat/chat_pick_row.h"

#include <QPainter>

#include "theme/theme.h"
#include "widgets/icons.h"
#include "widgets/saved_messages.h"

namespace pelk {

namespace {
constexpr double kRowHeight = 52;
constexpr double kAvatar = 36;
}  // namespace

ChatPickRow::ChatPickRow(const QString& name, std::optional<bool> group, QWidget* parent)
    : QPushButton(parent), _group(group) {
  setText(name);
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
  setFixedHeight(Theme::current().px(kRowHeight));
}

void ChatPickRow::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (underMouse() && isEnabled()) p.fillRect(rect(), t.scheme().surfaceContainer);
  if (!isEnabled()) p.setOpacity(0.5);
  const double a = t.pxf(kAvatar);
  const QRectF box(t.pxf(16), (height() - a) / 2, a, a);
  if (!_group) {
    paintSavedMessagesAvatar(p, box, devicePixelRatioF());
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(t.scheme().primaryContainer);
    p.drawEllipse(box);
    paintIcon(p, *_group ? IconKind::group : IconKind::person, box.adjusted(a * 0.22, a * 0.22, -a * 0.22, -a * 0.22),
              t.scheme().onPrimaryContainer);
  }
  p.setPen(t.scheme().onSurface);
  p.setFont(t.font(15));
  // The 30 is the 14 gap after the avatar plus a 16 right margin: at scale 1 a 300-wide row leaves
  // 300 - 52 - 30 = 218 for the name.
  const QRectF textBox(box.right() + t.pxf(14), 0, width() - box.right() - t.pxf(30), height());
  p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
             QFontMetrics(p.font()).elidedText(text(), Qt::ElideRight, int(textBox.width())));
}

}  // namespace pelk
