/*
 * Shows one photo over the whole window, with zoom, drag, a context menu and saving. The bytes are
 * decoded once at construction; after that the mouse and wheel handlers change only the zoom, pan
 * and press state, and pictureRect derives from them the rectangle used both for painting and for
 * hit tests. showPhotoViewer puts the viewer on the overlay host, lays it out and waits for it to
 * finish. Saving goes to the download index or through a save dialog whose answer can be replaced.
 */
#include "chat/media_views/photo_viewer.h"

#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QToolButton>
#include <QWheelEvent>
#include <cmath>

#include <qcoro/qcorosignal.h>

#include "chat/media_views/media_layout.h"
#include "chat/media_views/media_pieces.h"
#include "chat/media_views/photo_actions.h"
#include "state/message_actions.h"
#include "errors.h"
#include "log.h"
#include "spawn.h"
#include "media/downloads.h"
#include "media/media_service.h"
#include "theme/theme.h"
#include "widgets/file_picker.h"
#include "widgets/viewer_backdrop.h"

namespace pelk {

namespace {

// Empty unless a replacement was set; askSavePath then falls through to the real picker.
SaveFileDialog g_saveDialog;

}  // namespace

void setSaveFileDialogForTests(SaveFileDialog dialog) { g_saveDialog = std::move(dialog); }

QString askSavePath(QWidget* from, const QString& suggestedName) {
  if (g_saveDialog) return g_saveDialog(from, suggestedName);
  return FilePicker::saveFile(from, QStringLiteral("Сохранить"), suggestedName, QString(), PickFrom::pictures);
}

// Errors from both branches end in the same bar, which is dropped if the widget was destroyed
// during the await. A cancelled dialog returns without a message.
QCoro::Task<void> saveViewedBytes(QWidget* from, QString name, QByteArray bytes, QString id) {
  QPointer<QWidget> where(from);
  try {
    if (!id.isEmpty()) {
      MediaService* media = mediaOf(from);
      if (!media) throw StateError(QStringLiteral("Нет соединения с сервером"));
      std::shared_ptr<Downloads> index = media->downloads();
      auto saving = index->save(id, name, [bytes]() -> QCoro::Task<QByteArray> { co_return bytes; });
      co_await saving;
    } else {
      const QString path = askSavePath(from, name);
      if (path.isEmpty()) co_return;
      QFile f(path);
      if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) throw StateError(f.errorString());
    }
  } catch (const std::exception& e) {
    if (where) showTransientBar(where, QStringLiteral("Не удалось сохранить: ") + errorText(e));
  }
}

// Decodes synchronously, at no more than 4096 pixels on the longer side. Only the painted image is
// reduced: saving and the menu work from the bytes in _in. The wallpaper button exists only when
// its callback was given, and _wallpaper otherwise stays null, which the top bar layout skips.
PhotoViewer::PhotoViewer(PhotoViewerInput input, QWidget* parent)
    : Overlay(parent),
      _in(std::move(input)),
      _backdrop(new ViewerBackdrop(this)),
      _canvas(new ViewerCanvas(this, [this](QPainter& p) { paintPicture(p); })) {
  setObjectName(QStringLiteral("media.photoViewer"));
  _image = decodePreviewNow(_in.bytes, 4096, 4096);
  _close = viewerButton(this, "viewer.close", IconKind::close, QStringLiteral("Закрыть"));
  connect(_close, &QToolButton::clicked, this, [this] { close(); });
  if (_in.wallpaper) {
    _wallpaper = viewerButton(this, "viewer.wallpaper", IconKind::palette, QStringLiteral("Сделать фоном чата"));
    connect(_wallpaper, &QToolButton::clicked, this, [this] { _in.wallpaper(this); });
  }
  _save = viewerButton(this, "viewer.save", IconKind::media, QStringLiteral("Сохранить"));
  connect(_save, &QToolButton::clicked, this, [this] {
    spawn(saveViewedBytes(this, _in.fileName, _in.bytes, _in.mediaId), QStringLiteral("Сохранение"));
  });
  setMouseTracking(false);
  onThemeChanged(this, [this] { relayout(); });
}

// Needs a parent, since placing the top bar also sizes the viewer to it; showPhotoViewer therefore
// calls this after the push.
void PhotoViewer::relayout() {
  placeViewerTop(this, _backdrop, _canvas, _close, {_save, _wallpaper});
  update();
}

// Fits the picture into the area below the top bar, keeping its proportions, then applies zoom and
// pan around that area's centre. At a theme scale of 1, a 1000x864 window leaves 1000x800; a
// 2000x1000 picture fits as 1000x500 and becomes 2000x1000 at zoom 2. Empty when nothing could be
// decoded.
QRectF PhotoViewer::pictureRect() const {
  if (_image.isNull()) return {};
  const Theme& t = Theme::current();
  const QRectF page = QRectF(rect()).adjusted(0, t.pxf(64), 0, 0);
  const QSizeF fit = QSizeF(_image.size()).scaled(page.size(), Qt::KeepAspectRatio) * _zoom;
  const QPointF c = page.center() + _pan;
  return QRectF(c.x() - fit.width() / 2, c.y() - fit.height() / 2, fit.width(), fit.height());
}

void PhotoViewer::setZoom(double zoom) {
  _zoom = std::clamp(zoom, 1.0, 6.0);
  // Back at the fitted size the pan is dropped, since dragging has no effect there and could not
  // bring a shifted picture back.
  if (_zoom == 1.0) _pan = {};
  update();
}

void PhotoViewer::paintPicture(QPainter& p) const {
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!_image.isNull()) p.drawImage(pictureRect(), _image);
}

void PhotoViewer::mousePressEvent(QMouseEvent* e) {
  // The menu opens only over the picture itself, so an undecodable photo has none.
  if (e->button() == Qt::RightButton && pictureRect().contains(e->position())) {
    spawn(showMenu(e->position().toPoint()), QStringLiteral("Меню фото"));
    return;
  }
  if (e->button() == Qt::LeftButton) {
    _down = e->position();
    _last = e->position();
    _dragged = false;
  }
}

void PhotoViewer::mouseMoveEvent(QMouseEvent* e) {
  if (!_down) return;
  // Once set, the flag stays until the next press, so returning to the starting point does not
  // turn a drag into a click.
  if (QLineF(*_down, e->position()).length() > 18) _dragged = true;
  if (_zoom > 1.0) {
    _pan += e->position() - _last;
    update();
  }
  // Updated at zoom 1 as well, so that zooming in with the button held does not make the picture
  // jump by the distance moved before.
  _last = e->position();
}

void PhotoViewer::mouseReleaseEvent(QMouseEvent* e) {
  if (!_down || e->button() != Qt::LeftButton) return;
  const QPointF down = *_down;
  // The press is cleared before anything can close the viewer; moves without a press are ignored.
  _down.reset();
  const QRectF pic = pictureRect();
  if (!_dragged && viewerReleaseCloses(down, e->position(), pic.isEmpty() ? std::nullopt : std::optional(pic))) close();
}

QCoro::Task<void> PhotoViewer::showMenu(QPoint at) {
  if (!_in.message || !_in.message->content) co_return;
  const std::optional<MediaRef> ref = _in.message->content->media();
  if (!ref) co_return;
  // The viewer can be destroyed while the menu is open, so this pointer is checked before any
  // member is touched after the await.
  QPointer<PhotoViewer> self(this);
  std::vector<PhotoAction> actions = photoActions(this, *ref, _in.message, _in.bytes);
  std::vector<ChatMenuEntry> entries = photoMenuEntries(actions);
  const bool forwardable = _in.forward && canForwardMessage(*_in.message);
  if (forwardable) entries.push_back({QStringLiteral("forward"), QStringLiteral("Переслать"), ChatIcon::forward});
  auto shown = showPopupMenu(this, mapToGlobal(at), std::move(entries));
  const std::optional<QString> chosen = co_await shown;
  if (!self || !chosen) co_return;
  // Photo entries are tried first; "forward" lacks their prefix and falls through to the check
  // below.
  if (runPhotoMenuChoice(self, actions, *chosen)) co_return;
  if (*chosen == QLatin1String("forward") && forwardable) {
    auto forwarding = _in.forward(_in.message);
    co_await forwarding;
  }
}

// One notch of 120 units multiplies the zoom by 1.25 and a notch back divides by it, with
// fractions for finer wheels. Two notches from 1 give 1.5625; setZoom keeps the result between 1
// and 6.
void PhotoViewer::wheelEvent(QWheelEvent* e) {
  const double steps = e->angleDelta().y() / 120.0;
  setZoom(_zoom * std::pow(1.25, steps));
}

// Completes at once, showing nothing, when `from` has no overlay host.
QCoro::Task<void> showPhotoViewer(QWidget* from, PhotoViewerInput input) {
  OverlayHost* host = OverlayHost::of(from);
  if (!host) co_return;
  auto* viewer = new PhotoViewer(std::move(input));
  host->push(viewer);
  viewer->relayout();
  auto finished = qCoro(viewer, &Overlay::finished);
  co_await std::move(finished);
}

}  // namespace pelk
