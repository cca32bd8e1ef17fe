#pragma once
#include <QImage>
#include <QPointer>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "media/media_ref.h"
#include "widgets/overlays.h"
#include "widgets/public_picture.h"

class QLabel;
class QPainter;
class QSlider;
class QToolButton;

namespace pelk {

class MpvPlayer;
class ProgressiveMediaSource;

// The full-window video viewer: streams the attachment through the media service's loopback
// source (from its own bytes when it has them), with sound; play/pause, seek, times, mute;
// "Сохранить" once ready; Escape or "Закрыть" ends it.
class VideoViewer : public Overlay {
  Q_OBJECT
 public:
  VideoViewer(MediaRef ref, std::optional<QByteArray> bytes, QWidget* parent = nullptr);
  ~VideoViewer() override;
  void relayout() override;
  bool ready() const { return _ready; }
  bool saving() const { return _saving; }
  const std::optional<QString>& error() const { return _error; }
  MpvPlayer* player() const { return _player.get(); }
  bool sourceOpen() const { return _source != nullptr; }
  QCoro::Task<void> save();
  // Opens the source once the viewer sits in a window.
  void begin();

 private:
  QCoro::Task<void> start();
  void refreshControls();
  void paintContent(QPainter& p) const;
  void fitOutput();
  QRectF videoRect() const;
  QRectF frameRect(QSizeF picture) const;

  MediaRef _ref;
  std::optional<QByteArray> _bytes;
  std::unique_ptr<MpvPlayer> _player;
  CoverPause _cover{this, [this] { return _player.get(); }};  // paused under the lock screen
  std::unique_ptr<ProgressiveMediaSource> _source;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  QImage _frame;
  QRect _shown;  // where the last frame was painted
  bool _ready = false;
  bool _saving = false;
  bool _started = false;
  std::optional<QString> _error;
  QWidget* _backdrop;
  QWidget* _canvas;
  QToolButton* _close;
  QToolButton* _save;
  QToolButton* _play;
  QToolButton* _mute;
  QSlider* _seek;
  QLabel* _times;
  ClockTimer _spin;
};

QCoro::Task<void> showVideoViewer(QWidget* from, MediaRef ref, std::optional<QByteArray> bytes);

}  // namespace pelk
