#pragma once
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "awaitables.h"
#include "chat/media_views/media_layout.h"
#include "clock.h"
#include "media/fetch_retry.h"
#include "media/media_ref.h"
#include "state/chat_message.h"

namespace pelk {

class AttachmentDownload;
class UploadProgressView;

// The photo of a message: blurred thumbnail, the picture decoded at the tile's pixel width,
// a ring while it uploads or loads; a tap opens the viewer.
class PhotoAttachment : public QWidget {
  Q_OBJECT
 public:
  PhotoAttachment(ChatMessagePtr message, MediaRef ref, TileCorners corners = {}, QWidget* parent = nullptr);
  void refresh(ChatMessagePtr message, MediaRef ref);
  void setCorners(TileCorners corners);
  TileCorners corners() const { return _corners; }
  bool hasPicture() const { return _bytes.has_value(); }
  bool pictureShown() const { return !_image.isNull(); }
  bool failed() const { return _failed; }
  bool broken() const { return _broken; }
  int fetches() const { return _fetches; }
  QCoro::Task<void> open();
  // The tooltip at a point: over the ring of an upload that can be cancelled, what a tap does.
  QString tipAt(QPointF pos) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent*) override;

 private:
  QRectF ringRect() const;
  void pick();
  QCoro::Task<void> load();
  QCoro::Task<void> loadOnce();
  void decode();

  ChatMessagePtr _message;
  MediaRef _ref;
  TileCorners _corners;
  QImage _thumb;
  std::optional<QByteArray> _bytes;
  QImage _image;
  int _decodedWidth = 0;
  quint64 _decodes = 0;
  bool _failed = false;
  // The server's word on the last failed load, shown when a tap finds no picture.
  std::optional<QString> _refusal;
  bool _broken = false;
  bool _opening = false;
  int _fetches = 0;
  std::shared_ptr<SharedResult<void>> _load;
  // A load the server could not answer is tried again by itself.
  FetchRetry _retry;
  ClockTimer _spin;
};

// The card of a file: name, size or save progress, and a button that saves, then opens.
class FileAttachment : public QWidget {
  Q_OBJECT
 public:
  FileAttachment(ChatMessagePtr message, MediaRef ref, bool mine, QWidget* parent = nullptr);
  void refresh(ChatMessagePtr message, MediaRef ref);
  QString nameText() const;
  QString lineText() const;
  // The second line as drawn at the card's width.
  QStringList lineRows() const;
  // The name as drawn at a width: up to two lines, the second cut in the middle with an
  // ellipsis so that the extension stays.
  QStringList nameRows(int width) const;
  // The button's tooltip: what a tap on it cancels, if anything.
  QString buttonTip() const;
  bool opening() const { return _opening; }
  const MediaRef& ref() const { return _ref; }
  QCoro::Task<void> tap();
  // 52 px, and a line more for each further row of the second line; during a save the
  // rows of its longest line, so the card keeps its height while the figures change.
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }

 signals:
  void heightChanged();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent*) override;

 private:
  AttachmentDownload* job() const;
  void follow();
  QRectF buttonRect() const;
  double textWidth(int width) const;
  void checkHeight();

  ChatMessagePtr _message;
  MediaRef _ref;
  bool _mine;
  bool _opening = false;
  QPointer<AttachmentDownload> _job;
  QMetaObject::Connection _jobsConn;
  int _height = -1;
  ClockTimer _spin;
};

// The row of a voice message: play button, 48-bar wave that seeks, time and the rate chip.
class VoiceAttachment : public QWidget {
  Q_OBJECT
 public:
  VoiceAttachment(ChatMessagePtr message, MediaRef ref, bool mine, QWidget* parent = nullptr);
  void refresh(ChatMessagePtr message, MediaRef ref);
  QString timeText() const;
  std::optional<QString> chipText() const;
  QRectF waveRect() const;
  QRectF chipRect() const;
  QRectF buttonRect() const;
  // The button shows a ring without a value (a load or an upload of unknown size); it turns.
  bool spinning() const;
  // The tooltip at a point: over the button of an upload that can be cancelled, what a tap does.
  QString tipAt(QPointF pos) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  bool event(QEvent*) override;

 private:
  class VoicePlayback* voice() const;
  void follow();

  ChatMessagePtr _message;
  MediaRef _ref;
  bool _mine;
  QMetaObject::Connection _voiceConn;
  ClockTimer _spin;
};

}  // namespace pelk
