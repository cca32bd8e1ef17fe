/*
 * Plays one in-memory sound at a time through an MpvPlayer. play() creates and configures the
 * player at once but opens the bytes from a zero-delay timer, after control has returned to the
 * event loop. A stop() or another play() before that drops the player, and the queued open then
 * does nothing.
 */
#include <QPointer>
#include <QTimer>

#include "calls/tone_player.h"
#include "log.h"
#include "media/voice_playback.h"

namespace pelk {

namespace {

class MpvTonePlayer final : public TonePlayer {
 public:
  explicit MpvTonePlayer(QMap<QString, QString> options) : _options(std::move(options)) {}

  void play(QByteArray bytes, double volume, bool loop) override {
    // A play without a stop in between must not leave a tone nobody can stop.
    _current.reset();
    try {
      auto options = _options;
      if (loop) options[QStringLiteral("loop-file")] = QStringLiteral("inf");
      _current = std::make_shared<MpvPlayer>(options);
      _current->setVolume(volume * 100);
    } catch (const std::exception& e) {
      _current.reset();
      debugLog(QStringLiteral("гудок"), errorText(e));
      return;
    }
    std::weak_ptr<MpvPlayer> weak = _current;
    QTimer::singleShot(0, [this, weak, bytes, alive = std::weak_ptr<bool>(_alive)] {
      auto player = weak.lock();
      // The timer has no context object, so it can fire after this object is gone: alive must be
      // tested before _current is read. The last test rejects a replaced player that a caller of
      // current() still holds.
      if (!player || alive.expired() || player != _current) return;
      try {
        player->openBytes(bytes);
      } catch (const std::exception& e) {
        debugLog(QStringLiteral("гудок"), errorText(e));
      }
    });
  }

  QCoro::Task<void> stop() override {
    _current.reset();
    co_return;
  }

  std::shared_ptr<MpvPlayer> current() const { return _current; }

 private:
  QMap<QString, QString> _options;
  std::shared_ptr<MpvPlayer> _current;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<TonePlayer> createTonePlayer(QMap<QString, QString> options) {
  return std::make_unique<MpvTonePlayer>(std::move(options));
}

}  // namespace pelk
