#include "chat/media_views/media_pieces.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainterPath>
#include <QtConcurrent>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "app/client_session.h"
#include "app/providers.h"
#include "clock.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/viewer_backdrop.h"

namespace pelk {

MediaService* mediaOf(const QWidget* w) {
  Providers* p = Providers::of(w);
  return p && p->media ? p->media() : nullptr;
}

std::shared_ptr<Prefs> prefsOf(const QWidget* w) {
  Providers* p = Providers::of(w);
  return p && p->prefs ? p->prefs() : nullptr;
}

ChatsModel* chatsOf(const QWidget* w) {
  Providers* p = Providers::of(w);
  return p ? p->chats() : nullptr;
}

std::function<void()> cancelUploadOf(const QWidget* w, const ChatMessagePtr& message) {
  if (!message || !message->cancel || !message->cancel->canCancel()) return {};
  QPointer<ChatsModel> chats = chatsOf(w);
  if (!chats) return {};
  std::weak_ptr<ChatMessage> weak = message;
  return [chats, weak] {
    if (auto m = weak.lock(); m && chats) chats->cancelUpload(m);
  };
}

std::optional<QByteArray> localBytesOf(const ChatMessage& m) {
  if (m.pendingBytes && !m.pendingBytes->isEmpty()) return m.pendingBytes;
  return std::nullopt;
}

bool uploading(const ChatMessage& m) { return m.status == MsgStatus::sending && m.upload.has_value(); }

void paintProgressRing(QPainter& p, const QRectF& box, std::optional<double> value, std::optional<IconKind> icon) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 115));
  p.drawEllipse(box);
  const double s = box.width();
  const QRectF arc = box.adjusted(4 + 1.25, 4 + 1.25, -4 - 1.25, -4 - 1.25);
  QPen pen(Qt::white, 2.5);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (value) {
    const double v = std::clamp(*value, 0.0, 1.0);
    if (v > 0) p.drawArc(arc, 90 * 16, -int(std::lround(v * 360 * 16)));
  } else {
    const int start = int((Clock::current().nowMs() % 1000) * 360 / 1000);
    p.drawArc(arc, (90 - start) * 16, -90 * 16);
  }
  if (icon) {
    const double is = 0.45 * s;
    paintIcon(p, *icon, QRectF(box.center().x() - is / 2, box.center().y() - is / 2, is, is), Qt::white);
  }
  p.restore();
}

QImage blurredThumb(const std::optional<QByteArray>& thumb) {
  if (!thumb || thumb->isEmpty()) return {};
  QImage img = decodePreviewNow(*thumb, 160, 160);
  if (img.isNull()) return {};
  return ViewerBackdrop::blurred(img.convertToFormat(QImage::Format_ARGB32_Premultiplied), 6);
}

void paintCover(QPainter& p, const QImage& image, const QRectF& box) {
  if (image.isNull() || box.isEmpty()) return;
  const QSizeF s = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
  const QRectF target(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2, s.width(), s.height());
  p.save();
  p.setClipRect(box, Qt::IntersectClip);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, image);
  p.restore();
}

void paintThumbBackground(QPainter& p, const QRectF& box, const QImage& blurred) {
  if (blurred.isNull()) {
    p.fillRect(box, QColor(0, 0, 0, 64));
    return;
  }
  paintCover(p, blurred, box);
}

QRectF paintPill(QPainter& p, const QPointF& topLeft, const QString& text) {
  const Theme& t = Theme::current();
  const QFont f = t.font(12);
  const QFontMetricsF fm(f);
  const QRectF box(topLeft, QSizeF(fm.horizontalAdvance(text) + t.pxf(14), fm.height() + t.pxf(4)));
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 115));
  p.drawRoundedRect(box, t.pxf(10), t.pxf(10));
  p.setPen(Qt::white);
  p.setFont(f);
  p.drawText(box, Qt::AlignCenter, text);
  p.restore();
  return box;
}

void paintRoundMark(QPainter& p, const QRectF& box, IconKind icon, double iconSize, double opacity) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, int(255 * opacity)));
  p.drawEllipse(box);
  paintIcon(p, icon, QRectF(box.center().x() - iconSize / 2, box.center().y() - iconSize / 2, iconSize, iconSize),
            Qt::white);
  p.restore();
}

QImage decodePreviewNow(const QByteArray& bytes, int width, int maxPixels) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty()) return {};
  const int target = std::clamp(width, 1, std::max(1, maxPixels));
  QSize want = full;
  if (full.width() > target || full.height() > maxPixels) {
    want = full.scaled(QSize(target, std::max(1, maxPixels)), Qt::KeepAspectRatio);
  }
  if (want != full) {
    reader.setScaledSize(want.expandedTo(QSize(1, 1)));
    // Lets the JPEG decoder scale while decoding (DCT scaling) instead of after a full decode.
    reader.setQuality(49);
  }
  QImage img = reader.read();
  return img;
}

QCoro::Task<QImage> decodePreview(QByteArray bytes, int width, int maxPixels) {
  QFuture<QImage> f = QtConcurrent::run([bytes, width, maxPixels] { return decodePreviewNow(bytes, width, maxPixels); });
  QImage img = co_await f;
  co_return img;
}

}  // namespace pelk
