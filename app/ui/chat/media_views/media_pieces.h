#pragma once
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "state/chat_message.h"
#include "widgets/icons.h"

class QWidget;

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

// The message's own bytes while it is sent from this device.
std::optional<QByteArray> localBytesOf(const ChatMessage& m);
bool uploading(const ChatMessage& m);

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
// Picture covering box, centred.
void paintCover(QPainter& p, const QImage& image, const QRectF& box);

// Decodes a picture on a worker at a width (never above maxPixels on its longer side); the
// header is read first, so a bomb of a size costs nothing. A null image when undecodable.
QCoro::Task<QImage> decodePreview(QByteArray bytes, int width, int maxPixels);
QImage decodePreviewNow(const QByteArray& bytes, int width, int maxPixels);

}  // namespace pelk
