#pragma once
#include <QByteArray>
#include <QImage>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "widgets/overlays.h"

class QLabel;
class QSlider;

namespace pelk {

class IconButton;
class MpvPlayer;
class TextLink;

// Draws `source` of the picture into an image of the output size, smoothly, and gives it as
// a prepared JPEG.
QCoro::Task<QByteArray> cropJpeg(QImage picture, QRectF source, QSize output);
// Over `frame`: the frame minus its inner circle darkened, and the circle's outline.
void paintCircleMask(QPainter& p, const QRectF& frame);

// A full-window black page with a back arrow, a title and "Готово"; leaving gives nothing.
class PicturePage : public Overlay {
  Q_OBJECT
 public:
  PicturePage(const QString& title, QWidget* parent = nullptr);
  void relayout() override;
  TextLink* doneButton() const { return _done; }
  const std::optional<QString>& error() const { return _error; }

 protected:
  void paintEvent(QPaintEvent*) override;
  // The area under the bar.
  QRect body() const;
  virtual void arrange() {}
  void setError(std::optional<QString> error);
  QLabel* makeLabel(const char* name, double px, double opacity);

  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  std::optional<QString> _error;

 private:
  IconButton* _back;
  QLabel* _title;
  TextLink* _done;
};

// Moving and zooming a still inside a circle (avatar) or a rectangle of the given aspect
// (cover); "Готово" closes with the JPEG of what the frame shows.
class ProfileCropPage : public PicturePage {
  Q_OBJECT
 public:
  static constexpr double kMaxZoom = 6;

  ProfileCropPage(QByteArray bytes, bool cover, double aspect, QWidget* parent = nullptr);
  ~ProfileCropPage() override;

  bool ready() const { return !_image.isNull(); }
  bool busy() const { return _busy; }
  QSize outputSize() const;
  QSizeF frameSize() const { return _frame; }
  QRectF frameRect() const;
  double baseScale() const { return _base; }
  double zoom() const { return _zoom; }
  // The picture point (in picture pixels) under the frame's centre.
  QPointF imageCenter() const;
  // Centres that picture point at the zoom, as far as the frame stays covered.
  void place(QPointF point, double zoom);
  // The part of the picture the frame shows, in picture pixels.
  QRectF visibleSource() const;
  QCoro::Task<void> done();

 protected:
  void arrange() override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  QCoro::Task<void> decode(QByteArray bytes);
  void setFrame(QSizeF size);
  void refresh();

  bool _cover;
  double _aspect;
  QImage _image;
  bool _busy = false;
  QSizeF _frame;
  QPointF _frameAt;
  double _base = 1;
  double _zoom = 1;
  QPointF _offset;
  std::optional<QPointF> _drag;
  QLabel* _hint;
  QLabel* _scaleLabel = nullptr;
  QSlider* _slider = nullptr;
};

// Choosing the frame of a video that becomes the still avatar: the video loops under the
// circle mask, a slider picks the moment, "Готово" closes with a 320 x 320 JPEG of it.
class AvatarVideoPage : public PicturePage {
  Q_OBJECT
 public:
  static constexpr qint64 kSeekWaitMs = 1000;

  AvatarVideoPage(QByteArray bytes, QString mime, QWidget* parent = nullptr);
  ~AvatarVideoPage() override;

  bool ready() const { return _ready; }
  bool saving() const { return _saving; }
  MpvPlayer* player() const { return _player.get(); }
  QSlider* slider() const { return _slider; }
  QRectF videoSquare() const;
  // Pauses and moves to ms, waiting (at most 1 s) until the player reports a position near it.
  QCoro::Task<void> seek(qint64 ms);
  QCoro::Task<void> save();

 protected:
  void arrange() override;
  void paintEvent(QPaintEvent*) override;

 private:
  QCoro::Task<void> open();
  void refresh();

  QByteArray _bytes;
  QString _mime;
  std::unique_ptr<MpvPlayer> _player;
  QImage _frame;
  bool _ready = false;
  bool _saving = false;
  std::optional<qint64> _chosen;
  QLabel* _pick;
  QSlider* _slider;
  QLabel* _message;
};

// The pages as routes: the JPEG bytes, or none when the user left.
QCoro::Task<std::optional<QByteArray>> cropPicture(QWidget* from, QByteArray bytes, bool cover, double aspect);
QCoro::Task<std::optional<QByteArray>> chooseVideoFrame(QWidget* from, QByteArray bytes, QString mime);

}  // namespace pelk
