#pragma once
// A recording preview player, a scripted file picker and a picture store in a folder of the test.
#include <QTemporaryDir>
#include <deque>

#include "appearance/wallpaper_controls.h"
#include "calls/tone_player.h"
#include "settings/sound_choice.h"

namespace pelk::test {

struct PlayLog {
  std::vector<std::pair<QByteArray, double>> plays;
  int stops = 0;
};

class RecordingPlayer final : public TonePlayer {
 public:
  explicit RecordingPlayer(std::shared_ptr<PlayLog> log) : _log(std::move(log)) {}
  void play(QByteArray bytes, double volume, bool) override { _log->plays.emplace_back(std::move(bytes), volume); }
  QCoro::Task<void> stop() override {
    ++_log->stops;
    co_return;
  }

 private:
  std::shared_ptr<PlayLog> _log;
};

// Files the picker hands out in order; an empty queue answers "nothing picked".
struct PickerScript {
  struct File {
    QString name;
    QByteArray bytes;
    std::optional<qint64> size = std::nullopt;  // none: the bytes' size
  };
  std::deque<File> files;
  QStringList titles;
  QList<QStringList> extensions;
};

// Installs the fakes for a test's life; the sound previews and the picker go back after it.
class SoundFakes {
 public:
  SoundFakes() {
    _players = soundPreviewPlayers();
    _picker = wallpaperFilePicker();
    auto log = plays;
    soundPreviewPlayers() = [log] { return std::make_unique<RecordingPlayer>(log); };
    auto script = picks;
    wallpaperFilePicker() = [script](QWidget*, QString title,
                                     QStringList extensions) -> QCoro::Task<std::optional<WallpaperPickedFile>> {
      script->titles << title;
      script->extensions << extensions;
      if (script->files.empty()) co_return std::nullopt;
      PickerScript::File f = script->files.front();
      script->files.pop_front();
      QByteArray bytes = f.bytes;
      co_return WallpaperPickedFile{f.name, f.size ? f.size : std::optional<qint64>(bytes.size()),
                                    [bytes]() -> QCoro::Task<QByteArray> { co_return QByteArray(bytes); }};
    };
  }
  ~SoundFakes() {
    soundPreviewPlayers() = _players;
    wallpaperFilePicker() = _picker;
  }
  std::shared_ptr<PlayLog> plays = std::make_shared<PlayLog>();
  std::shared_ptr<PickerScript> picks = std::make_shared<PickerScript>();

 private:
  std::function<std::unique_ptr<TonePlayer>()> _players;
  WallpaperFilePicker _picker;
};

}  // namespace pelk::test
