#pragma once
#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSize>
#include <QObject>
#include <QString>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "awaitables.h"
#include "media_ref.h"
#include "media_source.h"

struct mpv_handle;

namespace pelk {

class MediaService;
class Prefs;
class MpvVideoOutput;

// One libmpv player that plays bytes from memory (never through the disk cache). Its events
// arrive on the interface thread. It opens only the bytes it was given: user configuration,
// scripts, side files and references are off, any other file or address a medium names opens
// as nothing, and a playlist stops playback.
class MpvPlayer : public QObject, public StreamingPlayer {
  Q_OBJECT

 public:
  // options: libmpv options set before start ("ao", "vo", ...). With "vo" = "libmpv" the
  // player decodes video and videoOutput() renders its frames.
  explicit MpvPlayer(QMap<QString, QString> options = {}, QObject* parent = nullptr);
  ~MpvPlayer() override;

  // The frames of a video player; nullptr for sound only.
  MpvVideoOutput* videoOutput() const { return _video.get(); }
  static QMap<QString, QString> videoOptions() {
    return {{QStringLiteral("vo"), QStringLiteral("libmpv")}};
  }

  // Opens bytes as the current media and starts playing.
  void openBytes(const QByteArray& bytes);
  // Opens an address the program made (a loopback source) and starts playing.
  void openAddress(const QByteArray& url);
  void play();
  void pause();
  void seekMs(qint64 ms);
  void setRate(double rate);
  void setVolume(double volume);
  void setLoop(bool on);
  void setMuted(bool on);
  QString backend() const override { return QStringLiteral("mpv"); }
  QCoro::Task<void> setProperty(QString name, QString value) override;

  bool playing() const { return _playing; }
  qint64 positionMs() const { return _positionMs; }
  qint64 durationMs() const { return _durationMs; }
  bool ended() const { return _ended; }
  // How many files the player refused to open (playlist entries, foreign addresses).
  int refused() const { return _refused; }

 signals:
  void playingChanged(bool playing);
  void positionChanged(qint64 ms);
  void durationChanged(qint64 ms);
  void completed();
  void failed(QString text);

 public:
  struct Memory;

 private:
  Q_INVOKABLE void drainEvents();
  void command(std::initializer_list<const char*> args);
  void setFlag(const char* name, bool on);
  void setNumber(const char* name, double value);
  void refuseForeign();

  mpv_handle* _mpv = nullptr;
  std::unique_ptr<MpvVideoOutput> _video;
  int _refused = 0;
  QSize _videoSize;
  quint64 _nextReply = 0;
  QHash<quint64, std::shared_ptr<Completion>> _replies;
  std::shared_ptr<Memory> _memory;
  void* _memoryHandle = nullptr;
  bool _playing = false;
  bool _paused = false;
  bool _loaded = false;
  bool _ended = false;
  qint64 _positionMs = 0;
  qint64 _durationMs = 0;
};

// The one voice player of the application: starting a message stops the previous one; the
// rate cycles 1.0, 1.5, 2.0 and is kept in "voiceRate".
class VoicePlayback : public QObject {
  Q_OBJECT

 public:
  VoicePlayback(MediaService& media, std::shared_ptr<Prefs> prefs, QMap<QString, QString> playerOptions = {},
                QObject* parent = nullptr);
  ~VoicePlayback() override;

  double rate() const;
  bool isCurrent(const MediaRef& ref) const { return _currentId && *_currentId == ref.id; }
  double progressOf(const MediaRef& ref) const;
  QCoro::Task<void> toggle(MediaRef ref);
  QCoro::Task<void> seek(MediaRef ref, double fraction);
  QCoro::Task<void> nextRate();
  void dispose();

  const std::optional<QString>& currentId() const { return _currentId; }
  bool playing() const { return _playing; }
  bool loading() const { return _loading; }
  qint64 positionMs() const { return _positionMs; }
  qint64 durationMs() const { return _durationMs; }
  const std::optional<QString>& error() const { return _error; }
  // How many media the player was asked to open.
  int opens() const { return _opens; }
  MpvPlayer* player() const { return _player.get(); }

 signals:
  void changed();

 private:
  MpvPlayer& p();

  MediaService& _media;
  std::shared_ptr<Prefs> _prefs;
  QMap<QString, QString> _options;
  std::unique_ptr<MpvPlayer> _player;
  std::optional<QString> _currentId;
  bool _playing = false;
  bool _loading = false;
  qint64 _positionMs = 0;
  qint64 _durationMs = 0;
  std::optional<QString> _error;
  quint64 _toggles = 0;
  int _opens = 0;
};

// The client id of the round video message that plays with sound, or nothing.
class CircleFocus : public QObject {
  Q_OBJECT

 public:
  const std::optional<QString>& value() const { return _value; }
  void set(std::optional<QString> value) {
    _value = std::move(value);
    emit changed();
  }

 signals:
  void changed();

 private:
  std::optional<QString> _value;
};

// Silences a round video's player.
QCoro::Task<void> mutePlayer(MpvPlayer& player);

}  // namespace pelk
