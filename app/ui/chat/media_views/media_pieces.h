#pragma once
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/media_views/media_layout.h"
#include "clock.h"
#include "media/media_ref.h"
#include "state/chat_message.h"
#include "widgets/icons.h"

class QEvent;
class QToolButton;

namespace pelk {

class MediaService;
class Prefs;
class ChatsModel;

// What the tiles read from the window they sit in.
MediaService* mediaOf(const QWidget* w);
std::shared_ptr<Prefs> prefsOf(const QWidget* w);
ChatsModel* chatsOf(const QWidget* w);
// Cancels the message's upload while it can still be cancelled; empty otherwise.
std::function<void()> cancelUploadOf(const QWidget* w, const ChatMessagePtr& message);
// The tooltip over whatever cancels the message's upload while it can be cancelled; empty
// otherwise.
QString cancelUploadTip(const QWidget* w, const ChatMessagePtr& message);
// Answers a tooltip event with the tip for its point, hiding any tooltip where the tip is
// empty; false for any other event.
bool answerToolTip(QWidget* w, QEvent* e, const std::function<QString(QPointF)>& tipAt);

// Forwarding through the conversation page that holds `w`; empty outside one.
std::function<QCoro::Task<void>(ChatMessagePtr)> forwardFrom(QWidget* w);

// The message's own bytes while it is sent from this device.
std::optional<QByteArray> localBytesOf(const ChatMessage& m);
// Those bytes, else the attachment fetched and decrypted by the media service of `w`'s window.
QCoro::Task<QByteArray> attachmentBytes(const QWidget* w, ChatMessagePtr message, MediaRef ref);

// Program-wide places of playing tiles of one kind; a tile holds its place from the start of
// its start until it stops.
class PlaySlots {
 public:
  explicit PlaySlots(int limit) : _limit(limit) {}
  bool full() const { return _tiles.size() >= _limit; }
  // True when the tile holds a place (already or now).
  bool take(const void* tile) {
    if (_tiles.contains(tile)) return true;
    if (full()) return false;
    _tiles.insert(tile);
    return true;
  }
  void give(const void* tile) { _tiles.remove(tile); }
  int used() const { return int(_tiles.size()); }

 private:
  qsizetype _limit;
  QSet<const void*> _tiles;
};

// Whether a tile is on screen: at least half of its height inside the list it sits in, and
// when it comes into view, still there after the list has rested for "autoplayDelayMs". The
// tile calls schedule() after its moves, resizes and shows (the list moves it on every scroll
// and layout) and hidden() when it is hidden; `changed` hears each confirmed change. The list
// moves the bubble's child, not the tile: the watch also hears the moves of the tile's
// ancestors below the list.
class OnScreenWatch {
 public:
  OnScreenWatch(QWidget* tile, std::function<void(bool onScreen)> changed);
  ~OnScreenWatch();
  bool onScreen() const { return _onScreen; }
  void schedule();
  // Checks the place now; settled: the rest is over, a visible place counts at once.
  void check(bool settled = false);
  // Off screen at once, without a report.
  void hidden();

 private:
  QWidget* _tile;
  std::function<void(bool)> _changed;
  bool _onScreen = false;
  bool _scheduled = false;
  ClockTimer _confirm;
  std::unique_ptr<QObject> _moves;
  QList<QPointer<QWidget>> _watched;
};
bool uploading(const ChatMessage& m);

// Where a quarter arc that turns once a second starts now (in 1/16 degree, as drawArc takes it).
int turningArcStart();
// A ring of black at 45 % with a white arc: the value, or a turning quarter without one;
// a white icon in the middle when given.
void paintProgressRing(QPainter& p, const QRectF& box, std::optional<double> value, std::optional<IconKind> icon);
// The thumbnail, blurred, covering box; black at 25 % without one.
void paintThumbBackground(QPainter& p, const QRectF& box, const QImage& blurred);
QImage blurredThumb(const std::optional<QByteArray>& thumb);
// White text on a black 45 % rounded box at topLeft; returns its box.
QRectF paintPill(QPainter& p, const QPointF& topLeft, const QString& text);
// A white icon in a black circle of the given opacity.
void paintRoundMark(QPainter& p, const QRectF& box, IconKind icon, double iconSize, double opacity);
// The play mark of an idle video: a white triangle in a black circle of the given opacity.
void paintPlayMark(QPainter& p, const QPointF& centre, double opacity);
// A rectangle with each corner rounded by its own radius (device pixels).
QPainterPath roundedPath(const QRectF& r, double tl, double tr, double br, double bl);
// A tile's clip: its corners in logical pixels, scaled by the theme.
QPainterPath tileClip(const QRectF& box, const TileCorners& corners);
// Picture covering box, centred.
void paintCover(QPainter& p, const QImage& image, const QRectF& box);

// A round tonal button of the viewers' top bar (40 px, icon 22 px in the on-surface colour).
QToolButton* viewerButton(QWidget* parent, const char* name, IconKind icon, const QString& tip);
// The painted picture of a viewer, over its backdrop and under its buttons; the pointer goes
// through it to the viewer.
class ViewerCanvas : public QWidget {
 public:
  ViewerCanvas(QWidget* viewer, std::function<void(QPainter&)> paint);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<void(QPainter&)> _paint;
};

// Fills the viewer's parent with the viewer, stacks the backdrop and then the canvas under
// everything else, both filling the viewer, and lays out the top bar: close at the left, the
// actions from the right edge leftwards (null ones skipped).
void placeViewerTop(QWidget* viewer, QWidget* backdrop, QWidget* canvas, QWidget* close,
                    std::initializer_list<QWidget*> fromRight);

// Decodes a picture on a worker at a width (never above maxPixels on its longer side); the
// header is read first, so a bomb of a size costs nothing. A null image when undecodable.
QCoro::Task<QImage> decodePreview(QByteArray bytes, int width, int maxPixels);
QImage decodePreviewNow(const QByteArray& bytes, int width, int maxPixels);

}  // namespace pelk
