#pragma once
#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "clock.h"
#include "media/recorder_devices.h"
#include "platform/audio_guard.h"

class QWidget;

namespace pelk {

class ChatsModel;
class VoiceRecorder;
class CircleRecorder;

enum class RecMode { voice, circle };
enum class RecPhase { idle, starting, recording, locked };

// Where the recorders get their microphone and cameras; empty members mean the system's.
struct RecordDevices {
  std::function<std::unique_ptr<AudioRecorderDevice>()> microphone;
  std::function<std::unique_ptr<CameraBackend>()> cameras;
  std::function<AudioGuard()> guard;
  QString tempRoot;

  static RecordDevices& current();
};

// Voice notes and round videos of one open conversation: the recorder in use, the press and
// drag of the record button, the clock and a short hint. Notifies through changed().
class RecordSession : public QObject {
  Q_OBJECT
 public:
  static constexpr double kCancelPx = 110;
  static constexpr double kLockPx = 70;
  static constexpr double kShortestSeconds = 0.7;
  static constexpr qint64 kCircleLimitSeconds = 60;
  static constexpr qint64 kTickMs = 100;
  static constexpr qint64 kHintMs = 3000;

  using Snack = std::function<void(const QString&)>;
  // overlay: the page that receives the round-video overlay; it also owns the session.
  RecordSession(qint64 chatId, ChatsModel* chats, Snack snack, QWidget* overlay);
  ~RecordSession() override;

  void applyAllows(bool voice, bool circles);
  void toggleMode();
  QCoro::Task<void> begin();
  void drag(QPointF offset);
  QCoro::Task<void> release();
  void interrupted();
  QCoro::Task<void> finish();
  QCoro::Task<void> cancel(std::optional<QString> message = std::nullopt);
  QCoro::Task<void> flipCamera();
  void dispose();

  RecMode mode() const { return _mode; }
  RecPhase phase() const { return _phase; }
  std::chrono::milliseconds elapsed() const { return _elapsed; }
  double dx() const { return _dx; }
  double dy() const { return _dy; }
  const std::optional<QString>& hint() const { return _hint; }
  double cancelProgress() const;
  double lockProgress() const;
  bool canFlip() const;
  bool voiceAllowed() const { return _voiceOk; }
  bool circlesAllowed() const { return _circlesOk; }
  bool disposed() const { return !*_alive; }
  VoiceRecorder* voiceRecorder() const { return _voice.get(); }
  CircleRecorder* circleRecorder() const { return _circle.get(); }

 signals:
  void changed();

 private:
  struct Detached {
    std::shared_ptr<VoiceRecorder> voice;
    std::shared_ptr<CircleRecorder> circle;
  };
  bool allowed(RecMode m) const { return m == RecMode::voice ? _voiceOk : _circlesOk; }
  void notify();
  void showHint(const QString& text);
  void showCircleOverlay();
  void removeOverlay();
  void tick();
  Detached detach();
  void cleanup();
  // Cancels (when asked) and releases recorders no longer in the session; never fails.
  static QCoro::Task<void> release(Detached recorders, bool cancelFirst);

  const qint64 _chatId;
  QPointer<ChatsModel> _chats;
  Snack _snack;
  QPointer<QWidget> _overlay;
  RecMode _mode = RecMode::voice;
  RecPhase _phase = RecPhase::idle;
  bool _voiceOk = true, _circlesOk = true;
  std::chrono::milliseconds _elapsed{0};
  double _dx = 0, _dy = 0;
  std::shared_ptr<VoiceRecorder> _voice;
  std::shared_ptr<CircleRecorder> _circle;
  ClockTimer _ticker;
  QPointer<QWidget> _overlayEntry;
  bool _releasePending = false;
  std::optional<QString> _hint;
  ClockTimer _hintTimer;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
