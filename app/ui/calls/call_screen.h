#pragma once
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>

#include <qcoro/qcorotask.h>
#include <array>

#include "calls/call_icons.h"
#include "clock.h"
#include "theme/animation.h"

class QLabel;
class QToolButton;

namespace pelk {

class Avatar;
class CallControls;
class CallDevicesPanel;
class CallManager;
class WindowLayers;
struct CallSession;
enum class CallPhase;
namespace rtc {
class Renderer;
}

// A renderer's frames, filling and cropping (`cover`) or fitted inside, optionally mirrored.
class CallVideoView : public QWidget {
  Q_OBJECT
 public:
  CallVideoView(rtc::Renderer* renderer, bool mirror, bool cover, QWidget* parent = nullptr);
  void setCover(bool cover);
  bool cover() const { return _cover; }
  bool mirrored() const { return _mirror; }
  QSize frameSize() const { return _frame.size(); }
  // The renderer's newest frame, or a null image.
  static QImage frameOf(rtc::Renderer* renderer);

 signals:
  void frameSizeChanged();
  void doubleTapped();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;

 private:
  void pull();
  rtc::Renderer* _renderer;
  bool _mirror, _cover;
  QImage _frame;
  QTimer _frames;
};

// The peer's video: fills the window when the orientations match, a shared screen fitted
// inside; a double tap swaps the fit for as long as the view lives.
class CallRemoteVideo : public CallVideoView {
  Q_OBJECT
 public:
  CallRemoteVideo(rtc::Renderer* renderer, QWidget* parent = nullptr);
  void setPeerScreen(bool on);
  std::optional<bool> chosen() const { return _chosen; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void refit();
  bool _peerScreen = false;
  std::optional<bool> _chosen;
};

// The moving three-colour gradient behind the call, by phase.
class CallBackdrop : public QWidget {
  Q_OBJECT
 public:
  explicit CallBackdrop(QWidget* parent = nullptr);
  void setPhase(CallPhase phase);
  // The colours drawn now.
  std::array<QColor, 3> colors() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  std::array<QColor, 3> _from, _to;
  Animation _blend;
  QTimer _frames;
  qint64 _born = 0;
  bool _set = false;
};

// The avatar with two widening rings behind it while the call rings.
class CallPulse : public QWidget {
  Q_OBJECT
 public:
  explicit CallPulse(QWidget* parent = nullptr);
  void setAvatar(qint64 id, const QString& name, const std::optional<QString>& picture, int size);
  void setRinging(bool on);
  bool ringing() const { return _ringing; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  Avatar* _avatar = nullptr;
  int _size = 0;
  bool _ringing = false;
  qint64 _from = 0;
  QTimer _frames;
};

// A capsule with an icon and one line of text.
class CallPill : public QWidget {
  Q_OBJECT
 public:
  CallPill(CallIcon icon, QString text, bool small, QWidget* parent = nullptr);
  QString text() const { return _text; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  CallIcon _icon;
  QString _text;
  bool _small;
};

// The whole-window screen of the current call.
class CallScreen : public QWidget {
  Q_OBJECT
 public:
  CallScreen(CallManager& calls, QWidget* parent = nullptr);
  ~CallScreen() override;
  // Follows the current session.
  void sync();

  // What the screen shows now (for the tests and the layer).
  bool videoLayout() const { return _videoLayout; }
  bool ownCameraFull() const;
  bool ownCameraInCorner() const;
  bool remoteShown() const;
  QString statusText() const;
  std::optional<QString> hintText() const;
  QStringList pills() const;
  CallControls* controls() const { return _controls; }
  // Whether the panel under the buttons is drawn (not once the call has ended).
  bool controlsPanelPainted() const;
  CallDevicesPanel* devicesPanel() const;
  CallRemoteVideo* remoteVideo() const { return _remote; }
  CallVideoView* ownFull() const { return _ownFull; }
  QWidget* preview() const { return _preview; }
  QToolButton* minimizeButton() const { return _minimize; }
  CallBackdrop* backdrop() const { return _backdrop; }
  CallPulse* pulse() const { return _pulse; }
  QWidget* sourcePicker() const { return _picker; }
  // The short message at the bottom, or empty.
  QString toastText() const;
  // Runs the screen button: stop, start without a source, or pick one.
  void shareScreen();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QCoro::Task<void> pickAndShare();
  void toast(const QString& text);
  void place();
  CallManager& _calls;
  CallBackdrop* _backdrop;
  CallRemoteVideo* _remote;
  CallVideoView* _ownFull;
  QWidget* _scrims;
  QWidget* _column;
  QToolButton* _minimize;
  QWidget* _topBar;
  QWidget* _peerInfo;
  CallPulse* _pulse;
  QLabel* _name;
  QLabel* _status;
  QLabel* _hint;
  QWidget* _compact;
  QLabel* _compactName;
  QLabel* _compactStatus;
  QLabel* _hintBox;
  QWidget* _hintBoxWrap;
  QWidget* _pills;
  QWidget* _panel;
  CallControls* _controls;
  QWidget* _preview;
  CallVideoView* _previewVideo;
  QPointer<CallDevicesPanel> _devices;
  QPointer<QWidget> _picker;
  QLabel* _toast;
  ClockTimer _toastTimer;
  qint64 _peerId = -1;
  bool _videoLayout = false;
  QStringList _pillTexts;
  std::shared_ptr<bool> _life = std::make_shared<bool>(true);
};

// The 40 px strip of a minimized call: microphone, name and status, hang-up.
class CallBar : public QWidget {
  Q_OBJECT
 public:
  CallBar(CallManager& calls, QWidget* parent = nullptr);
  void sync();
  QString text() const;
  QColor color() const;
  QToolButton* micButton() const { return _mic; }
  QToolButton* hangupButton() const { return _hangup; }
  static int barHeight();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  CallManager& _calls;
  QToolButton* _mic;
  QToolButton* _hangup;
  QLabel* _label;
};

// Shows the current call over the window: the screen over everything, or the bar above the
// app while minimized. The app's widgets stay the same objects either way.
class CallLayer : public QWidget {
  Q_OBJECT
 public:
  CallLayer(CallManager& calls, QWidget& window, WindowLayers& root);
  enum class Band { none, bar, screen };
  Band band() const { return _band; }
  CallScreen* screen() const { return _screen; }
  CallBar* bar() const { return _bar; }

 protected:
  void resizeEvent(QResizeEvent*) override { sync(); }

 private:
  void sync();
  // The views are made for one scale; the session is all they show, so they are remade.
  void makeViews();
  CallManager& _calls;
  WindowLayers& _root;
  double _scale = 0;
  CallScreen* _screen;
  CallBar* _bar;
  Band _band = Band::none;
};

}  // namespace pelk
