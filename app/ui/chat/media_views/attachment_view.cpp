/*
 * Builds the widgets that show a message's media in a bubble row and keeps them in step with it.
 * AttachmentView makes one AttachmentCell for each message that qualifies, and a cell owns a tile
 * plus, when needed, an upload strip or a failure line. New message state comes in through
 * refresh() and goes from view to cell to tile; view and cell both end it with place(), which sets
 * the geometry. The view remembers corners and circle sizes so that rebuilt cells get them again.
 * Size changes of a circle or file card travel back up as tileSizeChanged.
 */
#include "chat/media_views/attachment_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "chat/media_views/attachment_tiles.h"
#include "chat/media_views/media_layout.h"
#include "chat/media_views/media_pieces.h"
#include "chat/media_views/circle_attachment.h"
#include "chat/media_views/upload_progress_view.h"
#include "chat/media_views/video_attachment.h"
#include "chat/send_failure_view.h"
#include "theme/theme.h"

namespace pelk {

namespace {

bool failedSend(const ChatMessage& m) { return m.status == MsgStatus::failed; }

// The strip of an album cell sits on the surface colour at 90 %.
class StripBand : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor c = Theme::current().scheme().surface;
    c.setAlphaF(0.9f);
    p.fillRect(rect(), c);
  }
};

}  // namespace

// The gate for creating a cell: AttachmentCell dereferences content and media() without checking,
// so a message must pass here before it reaches build() or refresh().
bool hasAttachmentView(const ChatMessage& m) {
  if (!m.content || m.deleted) return false;
  if (!m.content->media()) return false;
  const QString type = m.content->type();
  return type == QLatin1String("photo") || type == QLatin1String("video") || type == QLatin1String("voice") ||
         type == QLatin1String("circle") || type == QLatin1String("file");
}

AttachmentCell::AttachmentCell(ChatMessagePtr message, bool mine, bool albumTile, std::function<void()> onRetry,
                               QWidget* parent)
    : QWidget(parent), _message(std::move(message)), _mine(mine), _album(albumTile), _onRetry(std::move(onRetry)) {
  setObjectName(QStringLiteral("media.cell"));
  build();
}

// Album cells get 0 because their strip and failure line lie over the tile instead of below it. A
// failed send is tested before an upload, the same precedence as in refresh(), so the reserved
// height matches the widget shown.
int AttachmentCell::extraHeight(const ChatMessage& m, bool albumTile, int width) {
  if (albumTile) return 0;
  if (failedSend(m)) return Theme::current().px(64);
  if (uploading(m)) return UploadProgressView::heightFor(*m.upload, m.content->media()->size, width);
  return 0;
}

// Picks the tile once, from the content type. The closing refresh() adds the strip or failure line
// for the state the message is already in; it takes its arguments by value, so passing the cell's
// own members is fine.
void AttachmentCell::build() {
  const MediaRef ref = *_message->content->media();
  switch (attachmentTileOf(_message->content->type())) {
    case AttachmentTile::photo:
      _tile = new PhotoAttachment(_message, ref, {}, this);
      break;
    case AttachmentTile::voice:
      _tile = new VoiceAttachment(_message, ref, _mine, this);
      break;
    case AttachmentTile::video:
      _tile = new VideoAttachment(_message, ref, {}, this);
      break;
    case AttachmentTile::circle: {
      const Theme& t = Theme::current();
      _tile = new CircleAttachment(_message, ref, t.pxf(220), t.pxf(360), this);
      break;
    }
    case AttachmentTile::file:
      _tile = new FileAttachment(_message, ref, _mine, this);
      break;
  }
  refresh(_message, _onRetry);
}

void AttachmentCell::refresh(ChatMessagePtr message, std::function<void()> onRetry) {
  _message = std::move(message);
  _onRetry = std::move(onRetry);
  const MediaRef ref = *_message->content->media();
  // At most one of these casts matches. The tile's class was settled in build() and is not chosen
  // again here, even if the content type differs.
  if (auto* p = qobject_cast<PhotoAttachment*>(_tile)) p->refresh(_message, ref);
  if (auto* f = qobject_cast<FileAttachment*>(_tile)) f->refresh(_message, ref);
  if (auto* v = qobject_cast<VoiceAttachment*>(_tile)) v->refresh(_message, ref);
  if (auto* v = qobject_cast<VideoAttachment*>(_tile)) v->refresh(_message, ref);
  if (auto* c = qobject_cast<CircleAttachment*>(_tile)) c->refresh(_message, ref);
  const bool failed = failedSend(*_message);
  const bool sending = !failed && uploading(*_message);
  // A failed message never counts as sending, so the strip goes as the failure line comes, and the
  // two are not kept together.
  if (failed && !_failure) {
    delete _strip;
    _strip = nullptr;
    auto retry = _onRetry;
    _failure = new SendFailureView(_message->error, [retry] {
      if (retry) retry();
    }, _album, this);
    _failure->show();
  } else if (!failed && _failure) {
    delete _failure;
    _failure = nullptr;
  }
  if (sending) {
    const auto cancel = cancelUploadOf(this, _message);
    // An existing strip is updated in place, so progress steps don't recreate the widget; the
    // cancel action is looked up anew each time and handed over with the figures.
    if (!_strip) {
      _strip = new UploadProgressView(*_message->upload, ref.size, cancel, this);
      _strip->show();
    } else {
      _strip->setProgress(*_message->upload, ref.size, cancel);
    }
  } else if (_strip) {
    delete _strip;
    _strip = nullptr;
  }
  place();
}

void AttachmentCell::setCorners(TileCorners corners) {
  if (auto* p = qobject_cast<PhotoAttachment*>(_tile)) p->setCorners(corners);
  if (auto* v = qobject_cast<VideoAttachment*>(_tile)) v->setCorners(corners);
}

void AttachmentCell::resizeEvent(QResizeEvent*) { place(); }

// In an album the tile fills the cell, with the failure line centred and the strip along the
// bottom edge, both raised above it. Alone, the tile gives up the extra height: a cell 264 high
// with 64 extra has a tile of 200 and the line at y = 200. The max keeps the tile from going
// negative in a cell shorter than that.
void AttachmentCell::place() {
  const int extra = extraHeight(*_message, _album, width());
  if (_album) {
    _tile->setGeometry(rect());
    if (_failure) {
      const QSize s = _failure->sizeHint();
      _failure->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
      _failure->raise();
    }
    if (_strip) {
      const int h = _strip->heightForWidth(width());
      _strip->setGeometry(0, height() - h, width(), h);
      _strip->raise();
    }
    return;
  }
  _tile->setGeometry(0, 0, width(), std::max(0, height() - extra));
  if (_failure) _failure->setGeometry(0, height() - extra, width(), extra);
  if (_strip) _strip->setGeometry(0, height() - extra, width(), extra);
}

AttachmentView::AttachmentView(std::vector<ChatMessagePtr> group, bool mine,
                               std::function<void(const ChatMessagePtr&)> onRetry, QWidget* parent)
    : QWidget(parent), _mine(mine) {
  setObjectName(QStringLiteral("media.view"));
  refresh(std::move(group), std::move(onRetry));
}

void AttachmentView::refresh(std::vector<ChatMessagePtr> group, std::function<void(const ChatMessagePtr&)> onRetry) {
  const bool album = group.size() > 1;
  // Compares the message pointers in order, not their contents. An equal group keeps its cells and
  // only refreshes them; a different length, order or pointer deletes and rebuilds them all.
  bool same = group.size() == _group.size();
  for (size_t i = 0; same && i < group.size(); ++i) same = group[i] == _group[i];
  if (!same) {
    for (auto* c : _cells) delete c;
    _cells.clear();
  }
  _group = std::move(group);
  for (size_t i = 0; i < _group.size(); ++i) {
    const ChatMessagePtr m = _group[i];
    std::function<void()> retry;
    if (onRetry) retry = [onRetry, m] { onRetry(m); };
    // A message without an attachment view still takes a null slot, which keeps _cells aligned by
    // index with _group and _rects. Other loops over _cells must therefore check for null.
    if (!hasAttachmentView(*m)) {
      if (same) continue;
      _cells.push_back(nullptr);
      continue;
    }
    if (same && _cells[i]) {
      _cells[i]->refresh(m, retry);
    } else if (!same) {
      auto* cell = new AttachmentCell(m, _mine, album, retry, this);
      // Corners and circle sizes may have been set before this cell existed, so the stored values
      // are applied now.
      if (_corners) cell->setCorners(*_corners);
      if (auto* circle = qobject_cast<CircleAttachment*>(cell->tile())) {
        if (_circleSizes) circle->setSizes(_circleSizes->first, _circleSizes->second);
        connect(circle, &CircleAttachment::sizeChanged, this, &AttachmentView::tileSizeChanged);
      }
      if (auto* card = qobject_cast<FileAttachment*>(cell->tile())) {
        connect(card, &FileAttachment::heightChanged, this, &AttachmentView::tileSizeChanged);
      }
      cell->show();
      _cells.push_back(cell);
    }
  }
  place();
}

void AttachmentView::setCellRects(QList<QRect> rects) {
  _rects = std::move(rects);
  place();
}

void AttachmentView::setTileCorners(TileCorners corners) {
  _corners = corners;
  for (AttachmentCell* cell : _cells) {
    if (cell) cell->setCorners(corners);
  }
}

void AttachmentView::setCircleSizes(double resting, double focused) {
  _circleSizes = std::pair(resting, focused);
  for (AttachmentCell* cell : _cells) {
    if (auto* circle = cell ? qobject_cast<CircleAttachment*>(cell->tile()) : nullptr) circle->setSizes(resting, focused);
  }
}

std::optional<double> AttachmentView::circleSize() const {
  for (AttachmentCell* cell : _cells) {
    if (auto* circle = cell ? qobject_cast<CircleAttachment*>(cell->tile()) : nullptr) return circle->outerSize();
  }
  return std::nullopt;
}

// Answers only when the group has a single slot and it holds a file card; an album of files gives
// none.
std::optional<int> AttachmentView::fileCardHeight(int width) const {
  if (_cells.size() != 1 || !_cells.front()) return std::nullopt;
  auto* card = qobject_cast<FileAttachment*>(_cells.front()->tile());
  if (!card) return std::nullopt;
  return card->heightForWidth(width);
}

void AttachmentView::resizeEvent(QResizeEvent*) { place(); }

// A lone cell ignores _rects and fills the view. In an album, a cell with no rectangle yet keeps
// its present geometry until setCellRects() supplies one.
void AttachmentView::place() {
  for (size_t i = 0; i < _cells.size(); ++i) {
    if (!_cells[i]) continue;
    if (_cells.size() == 1) _cells[i]->setGeometry(rect());
    else if (int(i) < _rects.size()) _cells[i]->setGeometry(_rects[int(i)]);
  }
}

}  // namespace pelk
