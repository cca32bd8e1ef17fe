#pragma once
#include <QString>
#include <QVariantMap>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/native_channel.h"

namespace pelk {

// What the audio probe reports about the sound service, the output and the microphone.
struct AudioCheck {
  QString service = QStringLiteral("running");  // "running", "unknown", or a stopped state
  QString output = QStringLiteral("ok");        // "ok", "none", "service", "hung", ...
  QString mic = QStringLiteral("ok");  // "ok", "none", "busy", "denied", "service", "hung" or an error code
  bool hung = false;                   // the probe itself did not answer
  std::optional<QString> micId;        // the microphone the probe looked at
  std::optional<QString> outputId;     // the output device the probe looked at

  static AudioCheck fine() { return AudioCheck{}; }
  static AudioCheck hungCheck();
  // From the probe's reply; FormatError when a value is neither text nor absent.
  static AudioCheck fromMap(const QVariantMap& map);

  bool dead() const;
  bool serviceAlive() const { return !dead(); }
  bool micOk() const;
  // The Russian sentence for a microphone problem, or nothing when the microphone works.
  std::optional<QString> micText() const;
  // The sentence for a missing output device, or nothing.
  std::optional<QString> outputText() const;
  // A short summary for the debug log.
  QString toString() const;
};

// Asks the native audio probe whether sound works. Never fails.
class AudioGuard {
 public:
  static constexpr qint64 kProbeTimeoutMs = 5000;
  static constexpr qint64 kServiceTimeoutMs = 2000;

  // channel: the "pelk/audio" layer; by default the process-wide one.
  explicit AudioGuard(NativeChannel* channel = nullptr);

  QCoro::Task<AudioCheck> check(std::optional<QString> micId = std::nullopt) const;
  // False only on a clear report of a stopped sound service.
  QCoro::Task<bool> serviceRunning() const;

 private:
  NativeChannel* _channel;
};

}  // namespace pelk
