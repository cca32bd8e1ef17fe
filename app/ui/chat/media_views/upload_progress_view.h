#pragma once
#include <QWidget>
#include <functional>

#include "clock.h"
#include "media/upload_progress.h"

namespace pelk {

// The strip under an outgoing attachment while it is sent: a 3 px bar, the phase with the
// bytes and, while uploading, the speed measured every 500 ms; a tap cancels when it can.
class UploadProgressView : public QWidget {
  Q_OBJECT
 public:
  UploadProgressView(UploadProgress progress, qint64 size, std::function<void()> onCancel, QWidget* parent = nullptr);
  void setProgress(const UploadProgress& progress, qint64 size, std::function<void()> onCancel);
  QString text() const;
  qint64 speed() const { return _speed; }
  bool indeterminate() const;
  QSize sizeHint() const override;
  int heightForWidth(int w) const override;
  // The strip's height at a width: its line wrapped (at most 6 rows while uploading, else 4),
  // measured with the widest speed so the height holds while the figures change.
  static int heightFor(const UploadProgress& progress, qint64 size, int width);
  bool hasHeightForWidth() const override { return true; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void restartMeter();
  void measure();
  UploadProgress visible() const;

  UploadProgress _progress;
  qint64 _size = 0;
  std::function<void()> _onCancel;
  ClockTimer _meter;
  ClockTimer _spin;
  qint64 _since = 0;
  qint64 _noted = 0;
  qint64 _speed = 0;
};

}  // namespace pelk
