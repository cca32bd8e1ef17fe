/*
 * Turns a leftward drag on a feed row into a reply. pointer() recognises the gesture and drives
 * dragStart, dragUpdate, then dragEnd or dragCancel; these steer _offset, from which paint()
 * shifts the row and sizes the mark. The offset runs from -kMax to 0 in logical pixels: pointer
 * distances are divided by the theme scale, and paint() scales them back. Both endings go through
 * release(), but only dragEnd can call the reply.
 */
#include "chat/swipe_reply.h"

#include <QPainter>
#include <algorithm>

#include "chat/chat_icons.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"

namespace pelk {

SwipeToReply::SwipeToReply(std::unique_ptr<FeedElement> row, std::function<void()> onReply, bool enabled)
    : FeedWrapper(std::move(row)), _onReply(std::move(onReply)), _enabled(enabled) {}

void SwipeToReply::setReply(std::function<void()> onReply, bool enabled) {
  _onReply = std::move(onReply);
  _enabled = enabled;
  if (!_enabled || !_onReply) _tracking = _dragging = false;
}

// Stopping the spring keeps _offset, so a row caught on its way back continues from there.
void SwipeToReply::dragStart() {
  _back.stop();
  _armed = false;
}

void SwipeToReply::dragUpdate(double dx) {
  _offset = std::clamp(_offset + dx, -kMax, 0.0);
  // Arming can be undone: -64 arms with a tick, returning to -50 disarms, and crossing again ticks
  // again.
  const bool armed = -_offset >= kThreshold;
  if (armed && !_armed) Haptics::light();
  _armed = armed;
  repaint();
}

void SwipeToReply::dragEnd() {
  if (_armed && _onReply) _onReply();
  release();
}

void SwipeToReply::dragCancel() { release(); }

void SwipeToReply::release() {
  // The spring scales this fixed start; scaling _offset itself would compound the easing at each
  // step.
  _releasedAt = _offset;
  _armed = false;
  if (_offset == 0) return;
  _back.start(0, 1, kBackMs, [this] {
    _offset = _releasedAt * (1 - Animation::easeOutCubic(_back.value()));
    repaint();
  });
}

void SwipeToReply::paint(QPainter& p, const FeedPaint& ctx) const {
  if (_offset >= 0) {
    FeedWrapper::paint(p, ctx);
    return;
  }
  const Theme& t = Theme::current();
  // At -32 progress is 0.5: the mark is half opaque with a radius of 16 × 0.8 = 12.8 logical
  // pixels. From -64 on it stays at full size.
  const double progress = std::clamp(-_offset / kThreshold, 0.0, 1.0);
  const double radius = t.pxf(16) * (0.6 + 0.4 * progress);
  const int h = const_cast<SwipeToReply*>(this)->height(ctx.width);
  const QPointF centre(ctx.width - t.pxf(14) - t.pxf(16), h / 2.0);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(progress);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, int(0.28 * 255)));
  p.drawEllipse(centre, radius, radius);
  const double icon = t.pxf(20) * (0.6 + 0.4 * progress);
  paintChatIcon(p, ChatIcon::reply, QRectF(centre.x() - icon / 2, centre.y() - icon / 2, icon, icon), Qt::white);
  p.restore();
  p.save();
  p.translate(t.pxf(_offset), 0);
  FeedWrapper::paint(p, ctx);
  p.restore();
}

bool SwipeToReply::pointer(const FeedPointer& e) {
  const bool gesture = _enabled && _onReply && e.device != FeedPointer::Device::mouse;
  if (gesture) {
    const double scale = Theme::current().scale();
    switch (e.kind) {
      case FeedPointer::Kind::press:
        _tracking = true;
        _dragging = false;
        _startX = _lastX = e.pos.x();
        break;
      case FeedPointer::Kind::move:
        if (!_tracking) break;
        if (!_dragging && _drag.accepts(e.pos.x() - _startX, 8)) {
          _dragging = true;
          dragStart();
        }
        if (_dragging) {
          dragUpdate((e.pos.x() - _lastX) / scale);
          _lastX = e.pos.x();
          return true;
        }
        // Following the pointer before the drag is accepted avoids a jump: with moves to 295 and
        // then 288, acceptance at 288 shifts the row by 7, not by the whole way from the press.
        _lastX = e.pos.x();
        break;
      case FeedPointer::Kind::release:
      case FeedPointer::Kind::cancel:
        if (_dragging) {
          _tracking = _dragging = false;
          if (e.kind == FeedPointer::Kind::release) {
            dragEnd();
          } else {
            dragCancel();
          }
          return true;
        }
        _tracking = false;
        break;
      default: break;
    }
  }
  // Presses and undecided moves still reach the row; once a drag is on, its moves and its end are
  // consumed above.
  return FeedWrapper::pointer(e);
}

}  // namespace pelk
