/*
 * Draws the strip under an upload: a thin bar with a line of text, and a click that cancels when a
 * callback is set. Each setProgress replaces the state; a repeating meter samples the bytes done
 * to get a speed, and a second timer repaints the moving bar in phases without a known fraction.
 * Height is computed from the longest expected text, so the strip need not grow as the numbers
 * change.
 */
#include "chat/media_views/upload_progress_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

#include "chat/media_views/media_layout.h"
#include "theme/theme.h"

namespace pelk {

UploadProgressView::UploadProgressView(UploadProgress progress, qint64 size, std::function<void()> onCancel,
                                       QWidget* parent)
    : QWidget(parent), _progress(progress), _size(size), _onCancel(std::move(onCancel)) {
  setObjectName(QStringLiteral("media.uploadStrip"));
  setAttribute(Qt::WA_TranslucentBackground);
  if (_onCancel) {
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Отменить отправку"));
  }
  restartMeter();
}

void UploadProgressView::setProgress(const UploadProgress& progress, qint64 size, std::function<void()> onCancel) {
  // A new phase, total, attempt or size, or a count that went backwards, makes the old sample
  // meaningless. Plain forward progress keeps the meter running and the last speed shown.
  const bool restart = progress.phase != _progress.phase || progress.total != _progress.total ||
                       progress.attempt != _progress.attempt || progress.done < _progress.done || size != _size;
  _progress = progress;
  _size = size;
  _onCancel = std::move(onCancel);
  setToolTip(_onCancel ? QStringLiteral("Отменить отправку") : QString());
  setCursor(_onCancel ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (restart) restartMeter();
  update();
}

UploadProgress UploadProgressView::visible() const { return visibleUploadProgress(_progress, _size); }

QString UploadProgressView::text() const { return uploadStripText(visible(), _speed); }

bool UploadProgressView::indeterminate() const { return uploadBarIndeterminate(_progress.phase); }

void UploadProgressView::restartMeter() {
  _meter.stop();
  _speed = 0;
  if (indeterminate()) {
    // A spin already running is left alone, so repeated restarts do not delay its next frame.
    if (!_spin.active()) _spin.startRepeating(40, [this] { update(); });
  } else {
    _spin.stop();
  }
  if (_progress.phase != UploadPhase::uploading) return;
  // Time and byte count are noted together as the baseline for the first sample, half a second
  // later.
  _since = Clock::current().nowMs();
  _noted = visible().done;
  _meter.startRepeating(500, [this] { measure(); });
}

// Speed is the bytes gained since the last sample, scaled to a second: 300000 bytes in 500 ms give
// 600000. A stalled upload gives 0, and a zero elapsed time never reaches the division. The strip
// repaints only when the speed changes.
void UploadProgressView::measure() {
  const qint64 now = Clock::current().nowMs();
  const qint64 done = visible().done;
  const qint64 elapsed = now - _since;
  const qint64 speed = (elapsed > 0 && done > _noted) ? std::llround(double(done - _noted) * 1000.0 / double(elapsed)) : 0;
  _noted = done;
  _since = now;
  if (speed != _speed) {
    _speed = speed;
    update();
  }
}

QSize UploadProgressView::sizeHint() const { return QSize(200, heightForWidth(200)); }

int UploadProgressView::heightForWidth(int w) const { return heightFor(_progress, _size, w); }

// Measures the text with done equal to total and a speed of 1023 MiB/s as a wide case, and limits
// it to 6 rows while uploading, otherwise 4. With a theme scale of 1 and 15 px rows, two rows give
// 5 + 3 + 4 + 30 + 5 = 47. The side margins of 8 and the vertical gaps must match paintEvent, or
// the text would be cut off.
int UploadProgressView::heightFor(const UploadProgress& progress, qint64 size, int width) {
  const Theme& t = Theme::current();
  const QFontMetricsF fm(t.font(12));
  UploadProgress widest = visibleUploadProgress(progress, size);
  widest.done = widest.total;
  const QString text = uploadStripText(widest, qint64(1023) * 1048576);
  const int most = progress.phase == UploadPhase::uploading ? 6 : 4;
  const QRectF room(0, 0, std::max(1, width - t.px(8)), fm.height() * most);
  const int rows = std::clamp(int(std::lround(fm.boundingRect(room, Qt::TextWordWrap, text).height() / fm.height())), 1, most);
  return t.px(5) + t.px(3) + t.px(4) + int(std::ceil(fm.height() * rows)) + t.px(5);
}

void UploadProgressView::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bar(t.pxf(4), t.pxf(5), width() - t.pxf(8), t.pxf(3));
  QColor track = t.scheme().primary;
  track.setAlphaF(0.2f);
  p.fillRect(bar, track);
  if (indeterminate()) {
    const double phase = double(Clock::current().nowMs() % 1200) / 1200.0;
    const double w = bar.width() * 0.3;
    // The block is 30 % of the bar and travels from just left of it to just past its right end
    // every 1200 ms. On a 200 px bar halfway through, w is 60 and x is 260 * 0.5 - 60 = 70, the
    // exact middle; the intersection trims it at both ends.
    const double x = bar.left() + (bar.width() + w) * phase - w;
    p.fillRect(QRectF(x, bar.top(), w, bar.height()).intersected(bar), t.scheme().primary);
  } else {
    p.fillRect(QRectF(bar.left(), bar.top(), bar.width() * std::clamp(_progress.fraction(), 0.0, 1.0), bar.height()),
               t.scheme().primary);
  }
  p.setPen(t.scheme().onSurfaceVariant);
  p.setFont(t.font(12));
  const QRectF line(t.pxf(4), bar.bottom() + t.pxf(4), width() - t.pxf(8), height() - bar.bottom() - t.pxf(4));
  p.drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text());
}

// A cancelling strip keeps its press, so the release comes back to it and not to the list.
void UploadProgressView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && _onCancel) e->accept();
  else e->ignore();
}

void UploadProgressView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onCancel) {
    // Called through a copy, so the closure stays alive even if cancelling replaces _onCancel or
    // destroys this view.
    auto cancel = _onCancel;
    cancel();
  }
}

}  // namespace pelk
