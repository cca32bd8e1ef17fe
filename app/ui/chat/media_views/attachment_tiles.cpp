/*
 * Paints the photo, file and voice rows of a chat message as three widgets and turns taps on them
 * into actions. A tile holds a message and a media reference, both replaced by refresh(), and
 * works out its look in paintEvent() from them and from the media or playback service. Fetching,
 * decoding, saving and opening run as coroutines started with spawn(); since a tile can be
 * destroyed while one waits, they check a QPointer before touching its members again. The
 * rectangle helpers serve both painting and hit tests, so a change there moves the picture and its
 * tap area together.
 */
#include "chat/media_views/attachment_tiles.h"

#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>

#include "providers/runtime_scope.h"
#include "chat/chat_icons.h"
#include "chat/media_views/media_layout.h"
#include "chat/media_views/media_pieces.h"
#include "chat/media_views/photo_viewer.h"
#include "chat/media_views/photo_wallpaper.h"
#include "data/prefs.h"
#include "errors.h"
#include "log.h"
#include "media/attachment_download.h"
#include "media/downloads.h"
#include "media/media_service.h"
#include "media/voice_playback.h"
#include "platform/transfer_cancellation.h"
#include "json.h"
#include "providers/providers.h"
#include "platform/open_received.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/confirm_open.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// Fills the file and voice buttons: the check mark colour on the user's own messages, the scheme's
// primary colour on others.
QColor accentOf(bool mine) {
  const Theme& t = Theme::current();
  return mine ? t.colors().checks : t.scheme().primary;
}

}  // namespace

// Photo ----------------------------------------------------------------------------------

PhotoAttachment::PhotoAttachment(ChatMessagePtr message, MediaRef ref, TileCorners corners, QWidget* parent)
    : QWidget(parent),
      _message(std::move(message)),
      _ref(std::move(ref)),
      _corners(corners),
      _retry([this] { spawn(load(), QStringLiteral("Фото")); }) {
  setObjectName(QStringLiteral("media.photo"));
  _thumb = blurredThumb(_ref.thumb);
  pick();
}

void PhotoAttachment::setCorners(TileCorners corners) {
  if (corners == _corners) return;
  _corners = corners;
  update();
}

void PhotoAttachment::refresh(ChatMessagePtr message, MediaRef ref) {
  // Compared before _ref is overwritten below; afterwards the old id is gone.
  const bool idChanged = ref.id != _ref.id;
  _message = std::move(message);
  _ref = std::move(ref);
  // A tile that already has its bytes does not look for them again when just the message changed,
  // for example on upload progress.
  if (!_bytes || idChanged) pick();
  update();
}

// Looks for the picture from the cheapest source to the dearest: bytes carried by the message,
// then the service's cache, then a download. The first two go straight to decode(); the download
// starts only when the size fits the user's limit, and otherwise waits for a tap.
void PhotoAttachment::pick() {
  if (!_bytes) {
    if (auto local = localBytesOf(*_message)) {
      _bytes = local;
    } else if (!_ref.id.isEmpty()) {
      if (MediaService* media = mediaOf(this)) _bytes = media->cached(_ref.id);
    }
    if (_bytes) decode();
  }
  // An empty id leaves nothing to ask the service for, so such a tile depends on local bytes
  // alone.
  if (_bytes || _ref.id.isEmpty()) return;
  const qint64 limit = RuntimeScope::integer(this, QStringLiteral("photoAutoDownloadMb"));
  if (withinAutoDownload(_ref.size, limit)) {
    auto loading = load();
    spawn(std::move(loading), QStringLiteral("Фото"));
  }
}

// Keeps one fetch running per tile. The first caller starts loadOnce() and stores it in _load;
// callers that come meanwhile, such as a tap during an automatic download, wait for that same run
// instead of fetching twice.
QCoro::Task<void> PhotoAttachment::load() {
  if (!_load) {
    QPointer<PhotoAttachment> self(this);
    _load = SharedResult<void>::start(loadOnce());
    auto waiting = _load->wait();
    try {
      co_await waiting;
    } catch (...) {
    }
    // Emptying _load lets a later call start afresh, and it is also how paintEvent() tells a
    // failed fetch from one still running.
    if (self) _load.reset();
    co_return;
  }
  auto joined = _load->wait();
  co_await joined;
}

// Does the fetch itself and records the outcome in members instead of throwing: _bytes on success,
// _failed and perhaps _refusal on a std::exception. Callers therefore look at _bytes after
// waiting, not at an exception.
QCoro::Task<void> PhotoAttachment::loadOnce() {
  QPointer<PhotoAttachment> self(this);
  MediaService* media = mediaOf(this);
  if (!media) co_return;
  ++_fetches;
  try {
    auto fetching = media->fetch(_ref);
    QByteArray bytes = co_await fetching;
    // The tile may have been destroyed during the wait, so no member is touched before this check.
    if (!self) co_return;
    _retry.reset();
    _refusal.reset();
    _bytes = bytes;
    decode();
  } catch (const std::exception& e) {
    if (!self) co_return;
    _failed = true;
    const auto* api = dynamic_cast<const ApiError*>(&e);
    // Only an ApiError carries a text meant for the user; open() shows it when a tap still yields
    // no bytes. Other failures leave it empty.
    _refusal = api ? std::optional(api->message()) : std::nullopt;
    // The failure goes to _retry, which was built with a callback that starts load() again.
    _retry.failed(e, mediaOf(this), QStringLiteral("Фото"));
  }
  update();
}

// Decodes the bytes for the tile's present width in device pixels and swaps the picture in when
// ready. It is called again on each resize, so it returns early when the picture at hand is wide
// enough.
void PhotoAttachment::decode() {
  if (!_bytes) return;
  // A tile 300 wide at a pixel ratio of 1.5 asks for 450. Shrunk to 200 it needs 300, which the
  // 450 picture covers; grown to 400 it needs 600 and is decoded anew.
  const int width = std::max(1, int(std::ceil(this->width() * devicePixelRatioF())));
  const qint64 maxPixels = RuntimeScope::integer(this, QStringLiteral("photoPreviewMaxPixels"));
  if (!_image.isNull() && _decodedWidth >= std::min<qint64>(width, maxPixels)) return;
  // Numbers the decodes so that the newest wins. If number 1 finishes after number 2 was started,
  // it no longer equals _decodes and its result is dropped, so a smaller picture can't replace a
  // larger one.
  const quint64 generation = ++_decodes;
  QPointer<PhotoAttachment> self(this);
  // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
  // the coroutine's frame, while captures would live in `run`, which is gone once decode() returns
  // and the coroutine may still be waiting.
  auto run = [](QPointer<PhotoAttachment> self, QByteArray bytes, int width, int maxPixels,
                quint64 generation) -> QCoro::Task<void> {
    auto decoding = decodePreview(bytes, width, maxPixels);
    QImage img = co_await decoding;
    if (!self || generation != self->_decodes) co_return;
    // The old picture stays until the new one is ready: no blank frame.
    if (img.isNull()) {
      // Bytes that give no picture mark the tile: paintEvent() draws the block sign and open()
      // does not start the viewer.
      self->_broken = true;
    } else {
      self->_image = img;
      self->_decodedWidth = width;
    }
    self->update();
  };
  spawn(run(self, *_bytes, width, int(maxPixels), generation), QStringLiteral("Фото"));
}

void PhotoAttachment::resizeEvent(QResizeEvent*) {
  if (_bytes) decode();
}

// Shows the photo full size, fetching it first if needed. _opening covers the whole stay in the
// viewer, so further taps meanwhile do nothing.
QCoro::Task<void> PhotoAttachment::open() {
  if (_opening) co_return;
  _opening = true;
  QPointer<PhotoAttachment> self(this);
  try {
    // The auto-download limit is not checked here: a tap is an explicit wish, whatever the size.
    // If a fetch is already running, load() joins it.
    if (!_bytes && !_ref.id.isEmpty()) {
      auto loading = load();
      co_await loading;
    }
    if (self && _bytes && !_broken) {
      PhotoViewerInput in;
      in.mediaId = _ref.id;
      in.message = _message;
      in.bytes = *_bytes;
      in.fileName = _ref.name.isEmpty() ? QStringLiteral("Pelk-фото.jpg") : _ref.name;
      in.wallpaper = photoWallpaperAction(this, *_bytes, _message->chatId, _ref.mime);
      in.forward = forwardFrom(this);
      auto showing = showPhotoViewer(this, in);
      co_await showing;
    } else if (self && !_bytes && _refusal) {
      showTransientBar(this, *_refusal);
    }
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Просмотр фото"), errorText(e));
  }
  if (self) _opening = false;
}

// Draws the blurred thumb, the picture over it, and then at most one mark. A broken picture comes
// first, then a running upload, then missing bytes.
void PhotoAttachment::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = rect();
  p.setClipPath(tileClip(box, _corners));
  paintThumbBackground(p, box, _thumb);
  if (!_image.isNull()) paintCover(p, _image, box);
  const QRectF centre = ringRect();
  const double ring = centre.width();
  bool spinning = false;
  if (_broken) {
    paintRoundMark(p, centre, IconKind::block, ring * 0.45, 0.45);
  } else if (_message->progress && uploading(*_message)) {
    const bool cancel = bool(cancelUploadOf(this, _message));
    paintProgressRing(p, centre, *_message->progress, cancel ? std::optional(IconKind::close) : std::nullopt);
  } else if (!_bytes && !_ref.id.isEmpty()) {
    // A failed fetch with no new one running shows an empty ring with the sync icon; a tap goes
    // through open(), which loads again.
    if (_failed && !_load) {
      paintProgressRing(p, centre, 0.0, IconKind::sync);
    } else {
      MediaService* media = mediaOf(this);
      const double v = media ? media->progressOf(_ref.id)->value() : 0.0;
      // Without any progress yet the ring gets no value and turns; from the first progress on it
      // shows the share done.
      paintProgressRing(p, centre, v > 0 ? std::optional(v) : std::nullopt, std::nullopt);
      spinning = v <= 0;
    }
  }
  // The timer repaints every 40 ms, about 25 times a second, to turn the ring. Painting starts it
  // and also stops it, so it ends with the first paint that needs no turning.
  if (spinning && !_spin.active()) _spin.startRepeating(40, [this] { update(); });
  if (!spinning) _spin.stop();
}

// Left presses are the tile's; others (the message menu) go on to the list.
void PhotoAttachment::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) e->accept();
  else e->ignore();
}

// A square of 44 scaled units in the middle of the tile; at scale 1 in a tile 200 wide its left
// edge is at 78. Painting, the tooltip and the cancel tap share it.
QRectF PhotoAttachment::ringRect() const {
  const double ring = Theme::current().pxf(44);
  return QRectF(width() / 2.0 - ring / 2, height() / 2.0 - ring / 2, ring, ring);
}

QString PhotoAttachment::tipAt(QPointF pos) const {
  return ringRect().contains(pos) ? cancelUploadTip(this, _message) : QString();
}

bool PhotoAttachment::event(QEvent* e) {
  // Anything the tooltip helper does not take must reach QWidget::event(), which hands out paint,
  // mouse and resize events to the handlers here.
  return answerToolTip(this, e, [this](QPointF pos) { return tipAt(pos); }) || QWidget::event(e);
}

void PhotoAttachment::mouseReleaseEvent(QMouseEvent* e) {
  // A release outside the tile does nothing, so a press can be abandoned by dragging away.
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // The ring cancels a running upload. When there is nothing to cancel with, the tap falls through
  // and opens the photo.
  if (uploading(*_message) && ringRect().contains(e->position())) {
    if (auto cancel = cancelUploadOf(this, _message)) {
      cancel();
      return;
    }
  }
  spawn(open(), QStringLiteral("Просмотр фото"));
}

// File -----------------------------------------------------------------------------------

FileAttachment::FileAttachment(ChatMessagePtr message, MediaRef ref, bool mine, QWidget* parent)
    : QWidget(parent), _message(std::move(message)), _ref(std::move(ref)), _mine(mine) {
  setObjectName(QStringLiteral("media.file"));
  setCursor(Qt::PointingHandCursor);
}

void FileAttachment::refresh(ChatMessagePtr message, MediaRef ref) {
  _message = std::move(message);
  _ref = std::move(ref);
  follow();
  update();
}

void FileAttachment::resizeEvent(QResizeEvent*) { checkHeight(); }

void FileAttachment::showEvent(QShowEvent*) {
  // Connects once in the tile's life. If no service was found, the connection stays empty and the
  // next show tries again.
  if (_jobsConn) return;
  if (MediaService* media = mediaOf(this)) {
    _jobsConn = connect(media, &MediaService::saveJobsChanged, this, [this] {
      follow();
      update();
    });
  }
  follow();
}

AttachmentDownload* FileAttachment::job() const {
  MediaService* media = mediaOf(this);
  return media && !_ref.id.isEmpty() ? media->saveJobOf(_ref.id) : nullptr;
}

// Moves the repaint subscription from the old download job to the present one. Without the
// disconnect the tile would go on repainting for a job it no longer shows. The height is checked
// as well, because a job changes the room the status text needs.
void FileAttachment::follow() {
  AttachmentDownload* now = job();
  if (now == _job) return;
  if (_job) _job->disconnect(this);
  _job = now;
  if (_job) connect(_job, &AttachmentDownload::changed, this, qOverload<>(&QWidget::update));
  checkHeight();
}

double FileAttachment::textWidth(int width) const {
  const Theme& t = Theme::current();
  // Must match `x` and `w` in paintEvent(), or rows are measured for one width and drawn in
  // another. At scale 1 and width 300 both give 300 - 46 - 10 - 4 = 240.
  return width - buttonRect().right() - t.pxf(10) - t.pxf(4);
}

QStringList FileAttachment::lineRows() const {
  return fileLineRows(lineText(), QFontMetricsF(Theme::current().font(13)), textWidth(width()));
}

// Gives the name as one row if it fits, else as two: the first filled by the text layout, the rest
// shortened in the middle so that the end, with the file extension, stays readable.
QStringList FileAttachment::nameRows(int width) const {
  const QFont font = Theme::current().font(14, QFont::Medium);
  const QFontMetricsF fm(font);
  const double w = textWidth(width);
  const QString name = nameText();
  if (fm.horizontalAdvance(name) <= w) return {name};
  QTextLayout layout(name, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine first = layout.createLine();
  if (!first.isValid()) {
    layout.endLayout();
    return {name};
  }
  // The line has no text length until it gets a width; the lower bound of 1 covers a tile narrower
  // than its button.
  first.setLineWidth(std::max(1.0, w));
  layout.endLayout();
  // At least one character goes to the first row, even when none fits.
  const int cut = std::max(1, first.textLength());
  const QString rest = name.mid(cut);
  if (rest.isEmpty()) return {name};
  return {name.left(cut).trimmed(), fm.elidedText(rest, Qt::ElideMiddle, w)};
}

QString FileAttachment::buttonTip() const {
  if (const QString tip = cancelUploadTip(this, _message); !tip.isEmpty()) return tip;
  if (AttachmentDownload* j = job(); j && j->canCancel()) return QStringLiteral("Отменить скачивание");
  return {};
}

bool FileAttachment::event(QEvent* e) {
  return answerToolTip(this, e, [this](QPointF pos) { return buttonRect().contains(pos) ? buttonTip() : QString(); }) ||
         QWidget::event(e);
}

// Starts from 52 for one name row and one status row and adds the extra rows. At scale 1, with
// status rows 16 high and a second name row 17 high, two rows of each give 52 + 17 + 16 = 85.
int FileAttachment::heightForWidth(int width) const {
  const Theme& t = Theme::current();
  const QFontMetricsF lm(t.font(13));
  // A name on two lines adds one line of its own font.
  const int nameExtra = nameRows(width).size() > 1 ? int(std::ceil(QFontMetricsF(t.font(14, QFont::Medium)).height())) : 0;
  // During a download the height is measured with full sizes and the reconnecting text, not with
  // the current numbers. It then depends on the file size and the width alone, and the row doesn't
  // jump as bytes and speed change.
  QString longest = lineText();
  if (job()) {
    longest = formatBytes(_ref.size) + QStringLiteral(" из ") + formatBytes(_ref.size) + QStringLiteral(" · ") +
              QStringLiteral("Восстанавливаю связь…");
  }
  const qsizetype rows = fileLineRows(longest, lm, textWidth(width)).size();
  return t.px(52) + nameExtra + int(std::ceil(lm.height())) * int(rows - 1);
}

// Emits only on a real change. A resize made in answer to the signal comes back here, finds the
// same height and ends the round.
void FileAttachment::checkHeight() {
  const int h = heightForWidth(width());
  if (h == _height) return;
  _height = h;
  emit heightChanged();
}

QString FileAttachment::nameText() const { return shownFileName(_ref.name, QStringLiteral("Файл")); }

QString FileAttachment::lineText() const {
  if (AttachmentDownload* j = job()) {
    const QString tail = j->reconnecting() ? QStringLiteral("Восстанавливаю связь…") : formatBytes(j->speed()) + QStringLiteral("/с");
    return formatBytes(j->received()) + QStringLiteral(" из ") + formatBytes(_ref.size) + QStringLiteral(" · ") + tail;
  }
  if (_opening) return QStringLiteral("Открытие…");
  return formatBytes(_ref.size);
}

QRectF FileAttachment::buttonRect() const {
  const Theme& t = Theme::current();
  return QRectF(0, 0, t.pxf(46), t.pxf(46));
}

// Opens a file already downloaded, or downloads it. A tap is ignored while an opening or a
// download of this file is under way.
QCoro::Task<void> FileAttachment::tap() {
  if (_ref.id.isEmpty() || _opening || job()) co_return;
  MediaService* media = mediaOf(this);
  if (!media) co_return;
  QPointer<FileAttachment> self(this);
  QPointer<MediaService> service(media);
  // The reference is copied because refresh() may replace _ref during the waits below.
  const MediaRef ref = _ref;
  const QString id = ref.id;
  std::shared_ptr<Downloads> index = media->downloads();
  // Starts as a save if the index doesn't know the file. It also becomes one below when the index
  // knows the file but gives no path to open.
  bool saving = !index->known(id);
  try {
    if (!saving) {
      _opening = true;
      update();
      auto locating = index->openable(id);
      const std::optional<QString> path = co_await locating;
      if (!service || service->downloads() != index) co_return;
      if (!path) {
        saving = true;
      } else if (self && self->_ref.id == id) {
        // A program, script or desktop entry opens only after the question in the window.
        auto opening = openReceived(*path, ref.mime, confirmOpenIn(self->window()));
        co_await opening;
      }
    }
    if (saving) {
      // `service` is set here: either nothing was awaited since it was taken, or it was checked
      // after the wait. A cancelled transfer ends without a message.
      auto saved = service->saveAttachment(ref);
      co_await saved;
    }
  } catch (const TransferCancelled&) {
  } catch (const std::exception& e) {
    // The user sees the error only if the tile, its attachment and the download index are still
    // those of the tap. The log line below is written either way.
    if (self && self->_ref.id == id && service && service->downloads() == index) {
      QString text;
      if (const auto* api = dynamic_cast<const ApiError*>(&e)) text = api->message();
      else text = saving ? QStringLiteral("Не удалось скачать файл.") : QStringLiteral("Не удалось открыть файл.");
      showTransientBar(self, text);
    }
    debugLog(QStringLiteral("Файл"), errorText(e));
  }
  if (self && self->_opening) {
    self->_opening = false;
    self->update();
  }
}

void FileAttachment::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF b = buttonRect();
  p.setPen(Qt::NoPen);
  p.setBrush(accentOf(_mine));
  p.drawRoundedRect(b, t.pxf(14), t.pxf(14));
  const QRectF inner = b.adjusted(t.pxf(10), t.pxf(10), -t.pxf(10), -t.pxf(10));
  AttachmentDownload* j = job();
  const bool cancel = (uploading(*_message) && cancelUploadOf(this, _message)) || (j && j->canCancel());
  bool spinning = false;
  QPen pen(Qt::white, 2.5);
  pen.setCapStyle(Qt::RoundCap);
  if (uploading(*_message) || j) {
    std::optional<double> v;
    // An upload's progress goes before a download's. The share of a download needs both a first
    // byte and a known size, which also avoids a division by zero; until then the arc turns.
    if (uploading(*_message)) v = _message->progress;
    else if (j->received() > 0 && _ref.size > 0) v = double(j->received()) / double(_ref.size);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (v) {
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. 90 *
      // 16 is the top and a negative span runs clockwise, so 0.25 gives -1440, a quarter turn.
      p.drawArc(inner, 90 * 16, -int(std::lround(std::clamp(*v, 0.0, 1.0) * 360 * 16)));
    } else {
      p.drawArc(inner, turningArcStart(), -90 * 16);
      spinning = true;
    }
    if (cancel) {
      const double s = t.pxf(12);
      paintIcon(p, IconKind::close, QRectF(b.center().x() - s / 2, b.center().y() - s / 2, s, s), Qt::white);
    }
  } else {
    MediaService* media = mediaOf(this);
    // A file the index knows gets the file icon, others the download arrow; tap() asks the same
    // question.
    const bool known = media && !_ref.id.isEmpty() && media->downloads()->known(_ref.id);
    if (known) {
      paintChatIcon(p, ChatIcon::file, inner, Qt::white);
    } else {
      // A downward arrow.
      QPen arrow(Qt::white, t.pxf(2.2));
      arrow.setCapStyle(Qt::RoundCap);
      arrow.setJoinStyle(Qt::RoundJoin);
      p.setPen(arrow);
      const QPointF c = inner.center();
      const double h = inner.height() * 0.36;
      p.drawLine(QPointF(c.x(), c.y() - h), QPointF(c.x(), c.y() + h));
      p.drawPolyline(QPolygonF{QPointF(c.x() - h * 0.7, c.y() + h * 0.3), QPointF(c.x(), c.y() + h),
                               QPointF(c.x() + h * 0.7, c.y() + h * 0.3)});
    }
  }
  if (spinning && !_spin.active()) _spin.startRepeating(40, [this] { update(); });
  if (!spinning) _spin.stop();
  const Theme& th = t;
  const double x = b.right() + th.pxf(10);
  const double w = width() - x - th.pxf(4);
  QFont nf = th.font(14, QFont::Medium);
  p.setFont(nf);
  p.setPen(_mine ? th.colors().textOut : th.colors().textIn);
  const QFontMetricsF fm(nf);
  const QStringList names = nameRows(width());
  // Rounded up just as heightForWidth() does for the second name row, so the drawn rows fit the
  // height asked for.
  const double nameStep = std::ceil(fm.height());
  for (qsizetype i = 0; i < names.size(); ++i) {
    p.drawText(QRectF(x, th.pxf(4) + double(i) * nameStep, w, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, names[i]);
  }
  QFont lf = th.font(13);
  p.setFont(lf);
  p.setPen(_mine ? th.colors().timeOut : th.colors().timeIn);
  const QFontMetricsF lm(lf);
  double y = th.pxf(4) + double(names.size() - 1) * nameStep + fm.height() + th.pxf(2);
  for (const QString& row : fileLineRows(lineText(), lm, w)) {
    p.drawText(QRectF(x, y, w, lm.height()), Qt::AlignLeft | Qt::AlignVCenter, row);
    y += std::ceil(lm.height());
  }
}

// Left presses are the tile's; others (the message menu) go on to the list.
void FileAttachment::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) e->accept();
  else e->ignore();
}

void FileAttachment::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // On the button, cancelling an upload comes first, then cancelling a download. Other taps go to
  // tap(), which returns at once while a download runs.
  if (buttonRect().contains(e->position())) {
    if (uploading(*_message)) {
      if (auto cancel = cancelUploadOf(this, _message)) {
        cancel();
        return;
      }
    }
    if (AttachmentDownload* j = job(); j && j->canCancel()) {
      j->cancel();
      return;
    }
  }
  spawn(tap(), QStringLiteral("Файл"));
}

// Voice ----------------------------------------------------------------------------------

VoiceAttachment::VoiceAttachment(ChatMessagePtr message, MediaRef ref, bool mine, QWidget* parent)
    : QWidget(parent), _message(std::move(message)), _ref(std::move(ref)), _mine(mine) {
  setObjectName(QStringLiteral("media.voice"));
}

void VoiceAttachment::refresh(ChatMessagePtr message, MediaRef ref) {
  _message = std::move(message);
  _ref = std::move(ref);
  follow();
  update();
}

// True when a ring must turn without a known share: an upload with no progress value, or this
// recording loading in the player.
bool VoiceAttachment::spinning() const {
  if (uploading(*_message)) return !_message->progress;
  VoicePlayback* v = voice();
  return v && v->isCurrent(_ref) && v->loading();
}

// The turning ring repaints while the row is shown.
void VoiceAttachment::follow() {
  if (spinning() && isVisible()) {
    if (!_spin.active()) _spin.startRepeating(40, [this] { update(); });
  } else {
    _spin.stop();
  }
}

// follow() isn't called on hiding, so the timer is stopped here; showEvent() starts it again if it
// is still needed.
void VoiceAttachment::hideEvent(QHideEvent*) { _spin.stop(); }

VoicePlayback* VoiceAttachment::voice() const {
  Providers* p = Providers::of(this);
  return p ? p->voicePlayback() : nullptr;
}

void VoiceAttachment::showEvent(QShowEvent*) {
  if (!_voiceConn) {
    if (VoicePlayback* v = voice()) _voiceConn = connect(v, &VoicePlayback::changed, this, [this] {
        follow();
        update();
      });
  }
  // Runs on every show, not just the first, because hideEvent() stopped the timer.
  follow();
}

QRectF VoiceAttachment::buttonRect() const {
  const Theme& t = Theme::current();
  return QRectF(0, 0, t.pxf(44), t.pxf(44));
}

QRectF VoiceAttachment::waveRect() const {
  const Theme& t = Theme::current();
  return QRectF(t.pxf(44 + 10), t.pxf(2), t.pxf(170), t.pxf(26));
}

// An error of the current recording replaces the time. While it plays the position is shown,
// otherwise the full length, with 0 if none is given.
QString VoiceAttachment::timeText() const {
  VoicePlayback* v = voice();
  if (v && v->isCurrent(_ref) && v->error()) return *v->error();
  if (v && v->isCurrent(_ref) && v->playing()) return formatDuration(double(v->positionMs()) / 1000.0);
  return formatDuration(_ref.dur.value_or(0.0));
}

std::optional<QString> VoiceAttachment::chipText() const {
  VoicePlayback* v = voice();
  if (!v || !v->isCurrent(_ref)) return std::nullopt;
  const double rate = v->rate();
  // At normal speed the chip appears only during playback; a changed speed keeps it visible while
  // the recording stays current.
  if (!v->playing() && rate == 1.0) return std::nullopt;
  return rateChipText(rate);
}

QRectF VoiceAttachment::chipRect() const {
  const auto text = chipText();
  // An empty rectangle contains no point, so a missing chip can't be tapped.
  if (!text) return {};
  const Theme& t = Theme::current();
  const QRectF wave = waveRect();
  const QFontMetricsF tm(t.font(12.5));
  // Follows the time text, so it must be measured in the font paintEvent() uses for it. At scale 1
  // a time 30 wide puts the chip at 54 + 30 + 8 = 92, and it shifts as the text changes.
  const double x = wave.left() + tm.horizontalAdvance(timeText()) + t.pxf(8);
  const QFontMetricsF cm(t.font(12, QFont::DemiBold));
  return QRectF(x, wave.bottom() + t.pxf(3), cm.horizontalAdvance(*text) + t.pxf(12), cm.height() + t.pxf(2));
}

void VoiceAttachment::paintEvent(QPaintEvent*) {
  const Theme& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  VoicePlayback* v = voice();
  const bool current = v && v->isCurrent(_ref);
  const QColor accent = accentOf(_mine);
  const QColor text = _mine ? t.colors().timeOut : t.colors().timeIn;
  // Button.
  const QRectF b = buttonRect();
  p.setPen(Qt::NoPen);
  p.setBrush(accent);
  p.drawEllipse(b);
  if (uploading(*_message) || (current && v->loading())) {
    QPen pen(Qt::white, t.pxf(2.5));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF inner = b.adjusted(t.pxf(10), t.pxf(10), -t.pxf(10), -t.pxf(10));
    if (uploading(*_message) && _message->progress) {
      p.drawArc(inner, 90 * 16, -int(std::lround(std::clamp(*_message->progress, 0.0, 1.0) * 360 * 16)));
    } else {
      p.drawArc(inner, turningArcStart(), -90 * 16);
    }
    if (uploading(*_message) && cancelUploadOf(this, _message)) {
      const double s = t.pxf(12);
      paintIcon(p, IconKind::close, QRectF(b.center().x() - s / 2, b.center().y() - s / 2, s, s), Qt::white);
    }
  } else {
    const QRectF icon = b.adjusted(t.pxf(8), t.pxf(8), -t.pxf(8), -t.pxf(8));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    if (current && v->playing()) {
      const double w = icon.width() * 0.22;
      p.drawRoundedRect(QRectF(icon.left() + icon.width() * 0.22, icon.top() + icon.height() * 0.18, w, icon.height() * 0.64), 1.5, 1.5);
      p.drawRoundedRect(QRectF(icon.right() - icon.width() * 0.22 - w, icon.top() + icon.height() * 0.18, w, icon.height() * 0.64), 1.5, 1.5);
    } else {
      QPolygonF tri{QPointF(icon.left() + icon.width() * 0.32, icon.top() + icon.height() * 0.2),
                    QPointF(icon.left() + icon.width() * 0.32, icon.bottom() - icon.height() * 0.2),
                    QPointF(icon.right() - icon.width() * 0.18, icon.center().y())};
      p.drawPolygon(tri);
    }
  }
  // Wave.
  const QRectF wave = waveRect();
  // The loop below reads 48 levels without a check, so the list must hold at least that many.
  const std::vector<int> levels = waveLevels(_ref.wave);
  // At scale 1 the wave is 170 wide, which gives 170 / 48, about 3.54 per bar, and a stroke of
  // 0.55 times that, about 1.95. The floor of 1.5 keeps bars visible at small scales.
  const double pitch = wave.width() / 48.0;
  const double progress = v ? v->progressOf(_ref) : 0.0;
  // Counts bars from the left: with 12 played, bars 0 to 11 take the accent colour and the others
  // the faded text colour.
  const int played = wavePlayedBars(progress);
  QColor rest = text;
  rest.setAlphaF(0.55f);
  for (int i = 0; i < 48; ++i) {
    QPen pen(i < played ? accent : rest, std::max(1.5, 0.55 * pitch));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const double x = wave.left() + i * pitch + pitch / 2;
    const double h = waveBarHeight(levels[size_t(i)], wave.height());
    p.drawLine(QPointF(x, wave.bottom()), QPointF(x, wave.bottom() - h));
  }
  // Time and chip.
  const QFont tf = t.font(12.5);
  p.setFont(tf);
  const bool error = current && v->error();
  p.setPen(error ? t.scheme().error : text);
  const QFontMetricsF tm(tf);
  p.drawText(QRectF(wave.left(), wave.bottom() + t.pxf(3), width() - wave.left(), tm.height()),
             Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(timeText(), Qt::ElideRight, width() - wave.left()));
  if (const auto chip = chipText()) {
    const QRectF c = chipRect();
    QColor fill = accent;
    fill.setAlphaF(0.18f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(c, t.pxf(8), t.pxf(8));
    p.setPen(accent);
    p.setFont(t.font(12, QFont::DemiBold));
    p.drawText(c, Qt::AlignCenter, *chip);
  }
}

QString VoiceAttachment::tipAt(QPointF pos) const {
  return buttonRect().contains(pos) ? cancelUploadTip(this, _message) : QString();
}

bool VoiceAttachment::event(QEvent* e) {
  return answerToolTip(this, e, [this](QPointF pos) { return tipAt(pos); }) || QWidget::event(e);
}

// Left presses are the tile's; others (the message menu) go on to the list.
void VoiceAttachment::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) e->accept();
  else e->ignore();
}

// Tests the button, then the chip, then the wave; a release elsewhere in the row does nothing.
void VoiceAttachment::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  VoicePlayback* v = voice();
  const QPointF pos = e->position();
  if (buttonRect().contains(pos)) {
    if (uploading(*_message)) {
      if (auto cancel = cancelUploadOf(this, _message)) cancel();
      // Returns even if there was nothing to cancel with, so the button doesn't start playback
      // during an upload.
      return;
    }
    if (v && !_ref.id.isEmpty()) spawn(v->toggle(_ref), QStringLiteral("Голосовое"));
    return;
  }
  if (v && chipRect().contains(pos)) {
    spawn(v->nextRate(), QStringLiteral("Голосовое"));
    return;
  }
  const QRectF wave = waveRect();
  if (v && pos.x() >= wave.left() && pos.x() <= wave.right() && pos.y() >= wave.top() && pos.y() <= wave.bottom()) {
    // Turns the tap into a share of the recording: at scale 1, x = 139 gives (139 - 54) / 170 =
    // 0.5, the middle.
    spawn(v->seek(_ref, std::clamp((pos.x() - wave.left()) / wave.width(), 0.0, 1.0)), QStringLiteral("Голосовое"));
  }
}

}  // namespace pelk
