/*
 * Provides what attachment tiles and full-window viewers share: service lookups through the widget
 * tree, image decoding, painting, and a watch that tells a tile when it comes on or leaves the
 * screen. Lookups return null or an empty function when nothing is found, so callers must test the
 * result. Bytes come from the message itself if it still holds them, otherwise from the media
 * service, and are decoded at a reduced size. The painters that change pen, brush or clip save and
 * restore the painter. OnScreenWatch is stateful: moves around the tile lead to a check, and
 * appearing is confirmed only after a delay.
 */
#include "chat/media_views/media_pieces.h"

#include <QBuffer>
#include <QEvent>
#include <QImageReader>
#include <QPainterPath>
#include <QTimer>
#include <QHelpEvent>
#include <QToolButton>
#include <QToolTip>
#include <QtConcurrent>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "providers/client_session.h"
#include "providers/providers.h"
#include "providers/runtime_scope.h"
#include "chat/anchored_list.h"
#include "chat/media_views/media_layout.h"
#include "chat/chat_view.h"
#include "clock.h"
#include "errors.h"
#include "media/media_service.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/viewer_backdrop.h"

namespace pelk {

// The provider entry is tested before it is called because it may be unset; callers get null in
// that case.
MediaService* mediaOf(const QWidget* w) {
  Providers* p = Providers::of(w);
  return p && p->media ? p->media() : nullptr;
}

namespace {
QCoro::Task<void> forwardThrough(QPointer<ChatView> page, ChatMessagePtr message) {
  // The page may have been destroyed since the function was handed out; forwarding then quietly
  // does nothing.
  if (!page) co_return;
  auto forwarding = page->forward(std::move(message));
  co_await forwarding;
}
}  // namespace

// Climbs from the widget itself to the nearest ChatView. The returned function holds the page only
// weakly, so keeping it does not tie up the page.
std::function<QCoro::Task<void>(ChatMessagePtr)> forwardFrom(QWidget* w) {
  ChatView* page = nullptr;
  for (QWidget* p = w; p && !page; p = p->parentWidget()) page = qobject_cast<ChatView*>(p);
  if (!page) return {};
  QPointer<ChatView> held(page);
  return [held](ChatMessagePtr message) { return forwardThrough(held, std::move(message)); };
}

std::shared_ptr<Prefs> prefsOf(const QWidget* w) {
  Providers* p = Providers::of(w);
  return p && p->prefs ? p->prefs() : nullptr;
}

ChatsModel* chatsOf(const QWidget* w) {
  Providers* p = Providers::of(w);
  return p ? p->chats() : nullptr;
}

QString cancelUploadTip(const QWidget* w, const ChatMessagePtr& message) {
  // All conditions must hold, so the tip appears only while a cancel action really exists for a
  // message that is being uploaded.
  return message && uploading(*message) && cancelUploadOf(w, message) ? QStringLiteral("Отменить отправку") : QString();
}

bool answerToolTip(QWidget* w, QEvent* e, const std::function<QString(QPointF)>& tipAt) {
  if (e->type() != QEvent::ToolTip) return false;
  const auto* help = static_cast<QHelpEvent*>(e);
  const QString tip = tipAt(help->pos());
  // An empty tip hides the one still showing from another spot of the same widget. The event
  // counts as answered either way.
  if (tip.isEmpty()) QToolTip::hideText();
  else QToolTip::showText(help->globalPos(), tip, w);
  return true;
}

std::function<void()> cancelUploadOf(const QWidget* w, const ChatMessagePtr& message) {
  if (!message || !message->cancel || !message->cancel->canCancel()) return {};
  QPointer<ChatsModel> chats = chatsOf(w);
  if (!chats) return {};
  // The action may be stored in a widget for long, so it must not keep the message alive; a click
  // after the message or the model has gone does nothing.
  std::weak_ptr<ChatMessage> weak = message;
  return [chats, weak] {
    if (auto m = weak.lock(); m && chats) chats->cancelUpload(m);
  };
}

std::optional<QByteArray> localBytesOf(const ChatMessage& m) {
  // Empty pending bytes count as absent, which sends the caller on to a fetch.
  if (m.pendingBytes && !m.pendingBytes->isEmpty()) return m.pendingBytes;
  return std::nullopt;
}

bool uploading(const ChatMessage& m) { return m.status == MsgStatus::sending && m.upload.has_value(); }

int turningArcStart() {
  // The angle follows from the clock alone, one turn a second, so all rings turn in step. Qt
  // counts sixteenths of a degree counter-clockwise, hence the subtraction: at 250 ms the start
  // moves from 90 to 0 degrees, a quarter turn clockwise.
  const int turned = int((Clock::current().nowMs() % 1000) * 360 / 1000);
  return (90 - turned) * 16;
}

void paintProgressRing(QPainter& p, const QRectF& box, std::optional<double> value, std::optional<IconKind> icon) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 115));
  p.drawEllipse(box);
  const double s = box.width();
  // The inset is 4 plus half the 2.5 pen, so the whole stroke stays 4 inside the disc's edge.
  const QRectF arc = box.adjusted(4 + 1.25, 4 + 1.25, -4 - 1.25, -4 - 1.25);
  QPen pen(Qt::white, 2.5);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (value) {
    const double v = std::clamp(*value, 0.0, 1.0);
    // A negative span runs clockwise from twelve o'clock: 0.25 gives -1440, a quarter circle.
    if (v > 0) p.drawArc(arc, 90 * 16, -int(std::lround(v * 360 * 16)));
  } else {
    p.drawArc(arc, turningArcStart(), -90 * 16);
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

// Goes clockwise from the top left. Qt's arc angles grow counter-clockwise, so each corner sweeps
// -90 from its own start angle. The radii on one side must not add up to more than its length, or
// the outline crosses itself; tileClip takes care of that.
QPainterPath roundedPath(const QRectF& r, double tl, double tr, double br, double bl) {
  QPainterPath path;
  path.moveTo(r.left() + tl, r.top());
  path.lineTo(r.right() - tr, r.top());
  path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
  path.lineTo(r.right(), r.bottom() - br);
  path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  path.lineTo(r.left() + bl, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  path.lineTo(r.left(), r.top() + tl);
  path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
  path.closeSubpath();
  return path;
}

QPainterPath tileClip(const QRectF& box, const TileCorners& c) {
  const Theme& t = Theme::current();
  // No corner is rounder than half the shorter side.
  const double most = std::min(box.width(), box.height()) / 2;
  // In a 40 by 100 box no radius exceeds 20, whatever the theme's scale makes of it.
  const auto px = [&](double r) { return std::min(most, t.pxf(r)); };
  return roundedPath(box, px(c.tl), px(c.tr), px(c.br), px(c.bl));
}

void paintCover(QPainter& p, const QImage& image, const QRectF& box) {
  if (image.isNull() || box.isEmpty()) return;
  // Expanding fills the box and lets the longer side run over: a 400 by 300 image in a 100 by 100
  // box becomes about 133 by 100, losing some 17 on each side.
  const QSizeF s = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
  const QRectF target(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2, s.width(), s.height());
  p.save();
  // Intersecting keeps a clip the caller has already set, such as rounded corners; replacing it
  // would paint over them.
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
  // The box grows with the text, so it is returned for callers that need to know the space taken.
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
  // The size is read before any pixels are decoded, so unreadable data ends here with a null
  // image.
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty()) return {};
  const int target = std::clamp(width, 1, std::max(1, maxPixels));
  QSize want = full;
  // Images are only made smaller. With width 800 and maxPixels 2000, 4000 by 3000 becomes 800 by
  // 600, and 1000 by 8000 becomes 250 by 2000.
  if (full.width() > target || full.height() > maxPixels) {
    want = full.scaled(QSize(target, std::max(1, maxPixels)), Qt::KeepAspectRatio);
  }
  if (want != full) {
    // A very flat image can round to height 0: 10000 by 2 at width 800 does, and is raised to 1.
    // The scaled size must be set before read().
    reader.setScaledSize(want.expandedTo(QSize(1, 1)));
    // Lets the JPEG decoder scale while decoding (DCT scaling) instead of after a full decode.
    reader.setQuality(49);
  }
  QImage img = reader.read();
  return img;
}

QCoro::Task<QImage> decodePreview(QByteArray bytes, int width, int maxPixels) {
  // The worker captures the bytes by value, so they stay valid whatever the caller does while
  // waiting.
  QFuture<QImage> f = QtConcurrent::run([bytes, width, maxPixels] { return decodePreviewNow(bytes, width, maxPixels); });
  QImage img = co_await f;
  co_return img;
}

QToolButton* viewerButton(QWidget* parent, const char* name, IconKind icon, const QString& tip) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setToolTip(tip);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  onThemeChanged(b, [b, icon] {
    const Theme& t = Theme::current();
    b->setIcon(QIcon(drawIcon(icon, t.scheme().onSurface, t.px(22), b->devicePixelRatioF())));
    b->setIconSize(QSize(t.px(22), t.px(22)));
    b->setFixedSize(t.px(40), t.px(40));
    // A radius of 20 on a fixed size of 40 makes the background a full circle.
    b->setStyleSheet(QStringLiteral("QToolButton{border-radius:%1px;background:%2;}")
                         .arg(t.px(20))
                         .arg(t.scheme().secondaryContainer.name(QColor::HexArgb)));
  });
  return b;
}

QCoro::Task<QByteArray> attachmentBytes(const QWidget* w, ChatMessagePtr message, MediaRef ref) {
  // Local bytes come first, so a message still being sent can be shown without a media service.
  // The message must not be null. The widget is used only before the fetch is awaited, so this
  // body does not touch it afterwards.
  if (auto local = localBytesOf(*message)) co_return *local;
  MediaService* media = mediaOf(w);
  if (!media) throw StateError(QStringLiteral("Нет соединения с сервером"));
  auto fetching = media->fetch(ref);
  QByteArray bytes = co_await fetching;
  co_return bytes;
}

namespace {

// Calls back on every move or resize of the widgets it filters.
class MoveFilter : public QObject {
 public:
  explicit MoveFilter(std::function<void()> moved) : _moved(std::move(moved)) {}
  // Returning false lets the watched widgets handle their own events as usual.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Move || e->type() == QEvent::Resize) _moved();
    return false;
  }

 private:
  std::function<void()> _moved;
};

}  // namespace

OnScreenWatch::OnScreenWatch(QWidget* tile, std::function<void(bool)> changed)
    : _tile(tile), _changed(std::move(changed)), _moves(new MoveFilter([this] { schedule(); })) {}

// The watched widgets can outlive this object, so the filter is taken off those that still exist.
OnScreenWatch::~OnScreenWatch() {
  for (const QPointer<QWidget>& w : _watched)
    if (w) w->removeEventFilter(_moves.get());
}

void OnScreenWatch::schedule() {
  // Any movement cancels a running confirmation, so the delay starts over once the list rests. The
  // zero timer folds a burst of moves into one check, made after the pending layout changes. The
  // tile is its context, so destroying the tile drops the call.
  _confirm.stop();
  if (_scheduled) return;
  _scheduled = true;
  QTimer::singleShot(0, _tile, [this] {
    _scheduled = false;
    check(false);
  });
}

void OnScreenWatch::check(bool settled) {
  bool visible = false;
  QWidget* list = nullptr;
  QList<QPointer<QWidget>> between;
  // Gathers the widgets between the tile and its list, since moving any of them moves the tile
  // without a move event of its own. The list itself is not included.
  for (QWidget* w = _tile->parentWidget(); w && !list; w = w->parentWidget()) {
    if (qobject_cast<AnchoredList*>(w)) list = w;
    else between << w;
  }
  // Filters are swapped only when the chain has changed, for example after the tile got a new
  // parent.
  if (list && between != _watched) {
    for (const QPointer<QWidget>& w : _watched)
      if (w) w->removeEventFilter(_moves.get());
    _watched = between;
    for (const QPointer<QWidget>& w : _watched) w->installEventFilter(_moves.get());
  }
  if (list && _tile->isVisible() && list->isVisible()) {
    // Both boxes are mapped to the same window, as halfVisible needs one coordinate system.
    const QRectF tile(_tile->mapTo(_tile->window(), QPoint(0, 0)), _tile->size());
    const QRectF box(list->mapTo(_tile->window(), QPoint(0, 0)), list->size());
    visible = halfVisible(tile, box);
  }
  if (visible == _onScreen) return;
  // Leaving is reported at once; appearing needs a settled check. The state is stored before the
  // callback, so a check made from inside it sees the new value and does not report twice.
  if (!visible || settled) {
    _onScreen = visible;
    _changed(visible);
    return;
  }
  // Visible only after the list has rested for the whole delay.
  _confirm.start(RuntimeScope::integer(_tile, QStringLiteral("autoplayDelayMs")), [this] { check(true); });
}

// Resets without calling back, so the owner must stop its own playback. The next check then treats
// the tile as newly appearing.
void OnScreenWatch::hidden() {
  _confirm.stop();
  _onScreen = false;
}

void paintPlayMark(QPainter& p, const QPointF& centre, double opacity) {
  const Theme& t = Theme::current();
  // The disc is 34 for the icon plus 10 of margin on each side.
  const double mark = t.pxf(34 + 20);
  const QRectF m(centre.x() - mark / 2, centre.y() - mark / 2, mark, mark);
  p.save();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, qRound(255 * opacity)));
  p.drawEllipse(m);
  p.setBrush(Qt::white);
  const QRectF icon = m.adjusted(t.pxf(10), t.pxf(10), -t.pxf(10), -t.pxf(10));
  // The triangle spans 0.3 to 0.85 of the icon's width, which puts its centre of mass near 0.48,
  // so it looks centred in the disc.
  p.drawPolygon(QPolygonF{QPointF(icon.left() + icon.width() * 0.3, icon.top() + icon.height() * 0.2),
                          QPointF(icon.left() + icon.width() * 0.3, icon.bottom() - icon.height() * 0.2),
                          QPointF(icon.right() - icon.width() * 0.15, icon.center().y())});
  p.restore();
}

ViewerCanvas::ViewerCanvas(QWidget* viewer, std::function<void(QPainter&)> paint)
    : QWidget(viewer), _paint(std::move(paint)) {
  // Mouse events pass through to the viewer, although the canvas covers all of it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
}

void ViewerCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  _paint(p);
}

void placeViewerTop(QWidget* viewer, QWidget* backdrop, QWidget* canvas, QWidget* close,
                    std::initializer_list<QWidget*> fromRight) {
  if (viewer->parentWidget()) viewer->setGeometry(viewer->parentWidget()->rect());
  backdrop->setGeometry(viewer->rect());
  canvas->setGeometry(viewer->rect());
  // The order matters: lowering the backdrop last puts it at the bottom, with the canvas above it
  // and the buttons above both.
  canvas->lower();
  backdrop->lower();
  const Theme& t = Theme::current();
  const int m = t.px(12);
  close->move(m, m);
  // Places buttons from the right edge inwards; a null entry leaves no gap. At scale 1 and width
  // 800, two 40-wide buttons land at x 748 and 700.
  int right = viewer->width() - m;
  for (QWidget* w : fromRight) {
    if (!w) continue;
    w->move(right - w->width(), m);
    right -= w->width() + t.px(8);
  }
}

}  // namespace pelk
