#pragma once
#include <QImage>
#include <QPointer>
#include <QWidget>

#include "clock.h"
#include "theme/animation.h"

class QPushButton;
class QToolButton;

namespace pelk {

class ChatView;
class RecordSession;
class Spinner;

// The page's recording session, made on first use and disposed with the page.
RecordSession& recordSessionOf(ChatView& page);

// Held to record, tapped to switch between voice and round video, tapped to send a locked
// recording. 48 × 48; the bubble and the lock pill are drawn by a layer over the page.
class RecordButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kLongPressMs = 250;
  explicit RecordButton(RecordSession& session, QWidget* parent = nullptr);
  ~RecordButton() override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool event(QEvent*) override;
  void moveEvent(QMoveEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();
  void tap();
  void lost();
  void placeLayer();

  RecordSession& _session;
  ClockTimer _longPress;
  bool _pressed = false, _long = false;
  QPointF _origin;
  QPointer<QWidget> _layer;
  double _halo = 0;
  Animation _haloAnim;
};

// The row in place of the text row while recording: blinking dot, time and the
// slide-to-cancel hint, "Отмена" when locked, or what is being switched on.
class RecordingBar : public QWidget {
  Q_OBJECT
 public:
  explicit RecordingBar(RecordSession& session, QWidget* parent = nullptr);
  QPushButton* cancelButton() const { return _cancel; }
  QString statusText() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();
  void blink(bool up);

  RecordSession& _session;
  QPushButton* _cancel;
  Animation _dot;
};

// The round camera preview over the page while a round video is recorded. Lets the mouse
// through; only the camera-switch button takes it.
class CircleRecordingOverlay : public QWidget {
  Q_OBJECT
 public:
  CircleRecordingOverlay(RecordSession& session, QWidget* page);
  ~CircleRecordingOverlay() override;
  double diameter() const;
  bool hasPreview() const { return !_frame.isNull(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void refresh();
  void place();

  RecordSession& _session;
  QPointer<QWidget> _page;
  QToolButton* _flip;
  Spinner* _spinner;
  QImage _frame;
  QPointer<QObject> _sink;
};

// The composer's record slot: the recording bar (while not idle) and the record button.
class RecordSlot : public QWidget {
  Q_OBJECT
 public:
  RecordSlot(ChatView& page, bool voice, bool circles);
  RecordSession& session() const { return _session; }
  RecordButton* button() const { return _button; }
  RecordingBar* bar() const { return _bar; }

 private:
  void refresh();
  void applyRights();

  ChatView& _page;
  RecordSession& _session;
  RecordingBar* _bar;
  RecordButton* _button;
  bool _recording = false;
  QString _hint;
};

}  // namespace pelk
