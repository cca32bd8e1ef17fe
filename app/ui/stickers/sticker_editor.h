#pragma once
#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "widgets/overlays.h"

class QLineEdit;
class QPushButton;

namespace pelk {

class FilledButton;
class SettingsSegments;
class SettingsRow;

enum class StickerShape { square, circle };

// The square the sticker is made in: the picture, moved and zoomed by the user, clipped to the
// shape, with an optional white outline and caption. Drag pans, the wheel zooms.
class StickerCanvas : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kMinZoom = 0.5, kMaxZoom = 8, kMargin = 300;

  explicit StickerCanvas(QImage picture, QWidget* parent = nullptr);

  void setSide(int side);
  int side() const { return _side; }
  void setShape(StickerShape shape);
  void setOutline(bool on);
  void setCaption(const QString& caption);
  // Zoom around a point of the square, clamped to the viewer's range and margin.
  void zoomAt(double factor, QPointF at);
  void panBy(QPointF delta);
  double zoom() const { return _zoom; }

  // What the square shows (without the checkerboard), `pixels` wide, transparent outside.
  QImage render(int pixels) const;
  QSize sizeHint() const override { return {_side, _side}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  void paintLayer(QPainter& p) const;
  void clamp();
  double scale() const;

  QImage _picture;
  QImage _board;  // the checkerboard, painted once per side
  int _side = 1;
  StickerShape _shape = StickerShape::square;
  bool _outline = true;
  QString _caption;
  double _zoom = 1;
  QPointF _offset;  // where the picture's square starts, in canvas pixels
  QPointF _drag;
};

// The full-window page that turns a picture into a 512 x 512 PNG sticker. Closes with the
// PNG bytes (a QByteArray) or with nothing when the user goes back.
class StickerEditorPage : public Overlay {
  Q_OBJECT
 public:
  static constexpr int kPixels = 512;

  explicit StickerEditorPage(const QByteArray& bytes, QWidget* parent = nullptr);

  StickerCanvas* canvas() const { return _canvas; }
  bool busy() const { return _busy; }
  void close(QVariant result = {}) override;
  void relayout() override;

  // The image encoder; tests swap it to make it fail.
  static std::function<QByteArray(const QImage&)>& encoder();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void done();
  void setBusy(bool busy);
  void fit();

  bool _busy = false;
  QWidget* _column;
  StickerCanvas* _canvas;
  QPushButton* _ready;
  SettingsSegments* _shape;
  SettingsRow* _outline;
  QLineEdit* _caption;
  FilledButton* _save;
};

// Pushes the editor over the window of `from`; the PNG, or nothing when it was left.
QCoro::Task<std::optional<QByteArray>> editSticker(QWidget* from, QByteArray bytes);

}  // namespace pelk
