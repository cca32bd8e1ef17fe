#pragma once
#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "state/chat_message.h"
#include "widgets/overlays.h"

class QPainter;
class QToolButton;

namespace pelk {

// What a photo viewer shows.
struct PhotoViewerInput {
  QString mediaId;  // may be empty
  ChatMessagePtr message;
  QByteArray bytes;
  QString fileName;
  std::function<void(QWidget*)> wallpaper;  // "Сделать фоном чата" when given
  // "Переслать" in the menu when given and the message may be forwarded.
  std::function<QCoro::Task<void>(ChatMessagePtr)> forward;
};

// The full-window viewer of a photo over the blurred backdrop: zoom up to 6, "Закрыть",
// "Сохранить"; a click beside the picture (at most 18 px of movement, over 2 px outside)
// closes it, and so does Escape.
class PhotoViewer : public Overlay {
  Q_OBJECT
 public:
  PhotoViewer(PhotoViewerInput input, QWidget* parent = nullptr);
  bool closesOnEscape() const override { return true; }
  void relayout() override;
  // The picture's rectangle after zoom and pan.
  QRectF pictureRect() const;
  double zoom() const { return _zoom; }
  void setZoom(double zoom);
  const PhotoViewerInput& input() const { return _in; }

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  QCoro::Task<void> showMenu(QPoint at);
  void paintPicture(QPainter& p) const;
  PhotoViewerInput _in;
  QImage _image;
  QWidget* _backdrop;
  QWidget* _canvas;
  QToolButton* _close;
  QToolButton* _save;
  QToolButton* _wallpaper = nullptr;
  double _zoom = 1;
  QPointF _pan;
  std::optional<QPointF> _down;
  QPointF _last;
  bool _dragged = false;
};

// Saves bytes the user is viewing: into the download folder for a media id, else through
// the save-file dialog; a failure shows "Не удалось сохранить: " and the reason in a bar.
QCoro::Task<void> saveViewedBytes(QWidget* from, QString name, QByteArray bytes, QString id);

// Opens the viewer over the window of `from` and completes when it closes.
QCoro::Task<void> showPhotoViewer(QWidget* from, PhotoViewerInput input);

// The save-file dialog; a test may answer it instead (an empty path: cancelled).
using SaveFileDialog = std::function<QString(QWidget* from, const QString& suggestedName)>;
void setSaveFileDialogForTests(SaveFileDialog dialog);
QString askSavePath(QWidget* from, const QString& suggestedName);

}  // namespace pelk
