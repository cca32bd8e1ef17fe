#pragma once
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/native_channel.h"

namespace pelk {

// What the audio probe reports about the sound service, the output and the microphone.
struct AudioCheck {
  QString service = QStringLiteral("running");  // "running", "unknown", "stopped", ...
  QString output = QStringLiteral("ok");
  QString mic = QStringLiteral("ok");  // "ok", "none", "busy", "denied", "hung" or an error code
  bool hung = false;

  bool serviceAlive() const;
  bool micOk() const;
  // The Russian sentence for a microphone problem, or nothing when the microphone works.
  std::optional<QString> micText() const;
};

// Asks the native audio probe whether sound works. Never fails.
class AudioGuard {
 public:
  static constexpr qint64 kProbeTimeoutMs = 5000;

  // channel: the "pelk/audio" layer; by default the process-wide one.
  explicit AudioGuard(NativeChannel* channel = nullptr);

  QCoro::Task<AudioCheck> check(std::optional<QString> micId = std::nullopt) const;

 private:
  NativeChannel* _channel;
};

}  // namespace pelk
