#pragma once
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <memory>

#include <qcoro/qcorotask.h>

#include "chat/media_views/media_pieces.h"
#include "media/fetch_retry.h"
#include "media/media_ref.h"
#include "state/chat_message.h"
#include "widgets/public_picture.h"

namespace pelk {

class MpvPlayer;

// The program-wide places of inline video: at most two tiles start or play at once.
struct InlineVideoSlots {
  static PlaySlots& instance();
};

// The video of a message: its thumbnail, and while at least half of it has rested in the list
// for the autoplay delay, the video itself muted in a loop from memory; a tap opens the viewer.
class VideoAttachment : public QWidget {
  Q_OBJECT
 public:
  VideoAttachment(ChatMessagePtr message, MediaRef ref, TileCorners corners = {}, QWidget* parent = nullptr);
  ~VideoAttachment() override;
  void refresh(ChatMessagePtr message, MediaRef ref);
  void setCorners(TileCorners corners);
  TileCorners corners() const { return _corners; }
  bool playing() const { return _player != nullptr; }
  MpvPlayer* player() const { return _player.get(); }
  bool starting() const { return _starting; }
  // A start the server could not answer waits to try again by itself.
  bool retrying() const { return _retry.pending(); }
  bool onScreen() const { return _screen.onScreen(); }
  const QImage& frame() const { return _frame; }
  bool allowed() const;
  // Checks the place in the list now (the list calls it after scrolls and layouts).
  void checkScreen(bool settled = false) { _screen.check(settled); }
  // The tooltip at a point: while an upload that can be cancelled runs, what a tap does.
  QString tipAt(QPointF pos) const;

 protected:
  bool event(QEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void moveEvent(QMoveEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void start();
  QCoro::Task<void> startBody(quint64 generation);
  void stop();
  QCoro::Task<void> open();
  bool stillWanted(quint64 generation) const;

  ChatMessagePtr _message;
  MediaRef _ref;
  TileCorners _corners;
  QImage _thumb;
  QImage _frame;
  std::unique_ptr<MpvPlayer> _player;
  bool _starting = false;
  bool _opening = false;
  quint64 _generation = 0;
  OnScreenWatch _screen;
  FetchRetry _retry{[this] { start(); }};
  CoverPause _cover{this, [this] { return _player.get(); }};  // paused under the lock screen
};

}  // namespace pelk
