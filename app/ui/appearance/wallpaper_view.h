#pragma once
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "appearance/theme_spec.h"
#include "theme/animation.h"

class QMovie;
class QBuffer;

namespace pelk {

class WallpaperStore;
class MpvPlayer;

// Fills its box with a wallpaper: a colour, a still or moving gradient, a picture (moved,
// zoomed, blurred, dimmed), an animated GIF, tiles or a looping silent video. Still content is painted once into a
// cached layer; only a moving gradient or a playing GIF repaints it.
class WallpaperView : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { gradient, moving, placeholder, picture, tiles, animation, videoPlaceholder, video };

  explicit WallpaperView(QWidget* parent = nullptr);
  ~WallpaperView() override;

  // A new file starts a new read; other changes redraw what is loaded.
  void setWallpaper(const Wallpaper& wallpaper, bool compact = false);
  const Wallpaper& wallpaper() const { return _w; }
  bool compact() const { return _compact; }
  // The store files are read from; the window's store when none is given.
  void setStore(std::shared_ptr<WallpaperStore> store) { _store = std::move(store); }
  // What is drawn now.
  Kind kind() const;
  // The phase of the moving gradient, 0..1 over 30 s.
  double phase() const;
  // Moves the gradient to a phase (tests and pictures of states).
  void setPhase(double t);

  static constexpr qint64 kPeriodMs = 30000;
  // The gradient of up to four colours at phase t over the box.
  static void paintGradient(QPainter& p, const QRectF& box, const QList<QColor>& colors, double t);
  // A still picture scaled to cover the box at the wallpaper's focus, zoomed, blurred and
  // dimmed, at the given device pixel ratio.
  static QImage compose(const QImage& picture, QSize box, qreal dpr, const Wallpaper& w, bool compact);
  // Tiles of the picture, each `tileWidth` logical pixels wide, blurred and dimmed.
  static QImage composeTiles(const QImage& picture, QSize box, qreal dpr, const Wallpaper& w, bool compact);
  // A video frame covering the box, drawn without smoothing, blurred and dimmed.
  static QImage composeVideo(const QImage& frame, QSize box, qreal dpr, const Wallpaper& w);
  // Decodes a picture in halving steps: to the least that still covers `box` (device pixels)
  // at `detail`, or, without a box, to no more than a full window. `source` gets the full size.
  static QImage decodePicture(const QByteArray& bytes, QSizeF box = {}, double detail = 1, QSize* source = nullptr);
  // The halving (1, 2, 4 or 8) of a picture that still covers the box at that detail.
  static int reduction(QSize picture, QSizeF box, double detail);
  // Picture pixels needed per device pixel: the zoom over the blur's reduction.
  static double detailOf(const Wallpaper& w, bool compact, qreal dpr);
  // The video player of a full-size video wallpaper (nullptr when none plays).
  MpvPlayer* player() const { return _player.get(); }
  // Frames of the video shown so far.
  quint64 videoFrames() const { return _videoFrames; }

 signals:
  // The file's bytes were read (or found missing) and decoded.
  void loaded();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void startRead();
  void startVideo(const QByteArray& bytes);
  // Decodes the picture again when the box, zoom or blur now need more of its pixels.
  void redecodeIfNeeded();
  void stopVideo();
  void onBytes(quint64 generation, std::optional<QByteArray> bytes);
  void updateMotion();
  void syncPlaying();
  void dropLayer();
  QImage renderLayer();
  bool moving() const;

  Wallpaper _w;
  bool _compact = false;
  std::shared_ptr<WallpaperStore> _store;
  quint64 _generation = 0;
  bool _reading = false;
  bool _lost = false;
  QImage _picture;
  QSize _source;       // the picture's full size
  int _reduced = 1;    // the halving it was decoded at
  bool _redecoding = false;
  bool _deferred = false;
  int _frameWidth = 0;
  std::unique_ptr<QBuffer> _gifBytes;
  std::unique_ptr<QMovie> _gif;
  QPixmap _layer;
  QImage _motionFrame;  // the moving gradient at _motionFramePhase
  double _motionFramePhase = -1;
  std::unique_ptr<MpvPlayer> _player;
  QImage _videoFrame;
  quint64 _videoFrames = 0;
  bool _videoFailed = false;
  Animation _motion;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The background of one chat: its own wallpaper, else the current theme's. Follows the look
// model and the day/night switch.
class ChatWallpaper : public WallpaperView {
  Q_OBJECT
 public:
  explicit ChatWallpaper(std::optional<qint64> chatId, QWidget* parent = nullptr);
  void refresh();

 protected:
  void showEvent(QShowEvent*) override;

 private:
  std::optional<qint64> _chatId;
  bool _watching = false;
};

}  // namespace pelk
