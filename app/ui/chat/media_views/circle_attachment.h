#pragma once
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/media_views/media_layout.h"
#include "chat/media_views/media_pieces.h"
#include "clock.h"
#include "media/fetch_retry.h"
#include "media/media_ref.h"
#include "state/chat_message.h"
#include "theme/animation.h"
#include "widgets/public_picture.h"

namespace pelk {

class MpvPlayer;
class CircleFocus;

// The program-wide places of silent round videos: at most three start or play at once.
struct CircleSilentSlots {
  static PlaySlots& instance();
};

// A round video message: a silent loop while on screen; a tap gives it the focus (it grows
// over 220 ms and plays from the start with sound, with a ring that seeks); when it ends or
// another takes the focus it falls back to silent.
class CircleAttachment : public QWidget {
  Q_OBJECT
 public:
  CircleAttachment(ChatMessagePtr message, MediaRef ref, double restingSize, double focusedSize,
                   QWidget* parent = nullptr);
  ~CircleAttachment() override;
  void refresh(ChatMessagePtr message, MediaRef ref);
  enum class Mode { idle, silent, focused };
  Mode mode() const;
  bool loading() const { return _loading; }
  bool starting() const { return _starting; }
  // A start the server could not answer waits to try again by itself.
  bool retrying() const { return _retry.pending(); }
  // The circle's current outer size, never beyond the box it was given.
  double currentSize() const;
  // The size it is growing or shrinking to (or has), whatever box it has now.
  double outerSize() const { return _size.value(); }
  double restingSize() const { return _resting; }
  double focusedSize() const { return _focused; }
  // The sizes the row gives it; a change takes effect at once.
  void setSizes(double resting, double focused);
  const QImage& frame() const { return _frame; }
  MpvPlayer* player() const { return _player.get(); }
  void checkScreen(bool settled = false) { _screen.check(settled); }
  QCoro::Task<void> tap();
  // Seeking along the ring (tile coordinates); false when the point is not on the band.
  bool seekPress(QPointF p);
  void seekMove(QPointF p);
  QCoro::Task<void> seekRelease();
  std::optional<double> dragFraction() const { return _drag; }
  qint64 lengthMs() const;
  qint64 positionMs() const { return _positionMs; }

 signals:
  // Every step of a growth or shrink, so the row can lay itself out again.
  void sizeChanged();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void moveEvent(QMoveEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  bool autoplay() const;
  void startSilent();
  QCoro::Task<void> startSilentBody(quint64 generation);
  bool openPlayer(const QByteArray& bytes, bool silent);
  void focusIn();
  void toSilent();
  void onFocus();
  void stop();
  double targetSize() const;
  void grow();

  ChatMessagePtr _message;
  MediaRef _ref;
  double _resting;
  double _focused;
  QImage _thumb;
  QImage _frame;
  std::unique_ptr<MpvPlayer> _player;
  bool _silent = false;
  bool _starting = false;
  bool _loading = false;
  quint64 _generation = 0;
  qint64 _positionMs = 0;
  qint64 _stampMs = 0;
  qint64 _durationMs = 0;
  std::optional<double> _drag;
  bool _dragging = false;
  SeekFilter _seek;
  QPointer<CircleFocus> _focus;
  OnScreenWatch _screen;
  // A fetch the server could not answer starts the silent loop again by itself.
  FetchRetry _retry{[this] { startSilent(); }};
  ClockTimer _ticker;
  ClockTimer _seekExpiry;
  Animation _size;
  CoverPause _cover{this, [this] { return _player.get(); }};  // paused under the lock screen
};

}  // namespace pelk
