#pragma once
#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "media/fetch_retry.h"

class QMovie;

namespace pelk {

class MpvPlayer;

enum class PictureFit { contain, cover };

enum class PictureKind { image, gif, video };
// The kind of a picture from its first bytes, or none.
std::optional<PictureKind> sniffPicture(const QByteArray& bytes);

// Where a picture of `source` size lands in `box` with the fit, centred.
QRectF fittedRect(QSizeF source, const QRectF& box, PictureFit fit);

// Profile videos: makes the muted player looping `bytes` from memory into `player`, sends
// each frame to onFrame and each failure of the player to onFailed (both in owner's
// context), and waits at most 12 s for the first frame. Throws when the player cannot be
// made, fails before its first frame or sends none in time; returns quietly once `alive` is
// false (the owner is gone: touch nothing of it).
QCoro::Task<void> startLoopPlayer(std::unique_ptr<MpvPlayer>& player, QObject* owner, QByteArray bytes,
                                  std::shared_ptr<bool> alive, std::function<void(const QImage&)> onFrame,
                                  std::function<void(const QString&)> onFailed);
// Unhooks the player from its owner and deletes it once its queued events are done.
void releaseLoopPlayer(std::unique_ptr<MpvPlayer>& player, QObject* owner);

// Holds a player paused while its owner lies under the lock screen, and plays it on once the
// lock opens, when it was this that paused it. `player` answers the owner's player now (none
// while there is none to hold).
class CoverPause {
 public:
  CoverPause(QWidget* owner, std::function<MpvPlayer*()> player);
  ~CoverPause();
  CoverPause(const CoverPause&) = delete;
  CoverPause& operator=(const CoverPause&) = delete;
  // A player was just started: held at once when the owner is covered.
  void started();

 private:
  void sync();

  QWidget* _owner;
  std::function<MpvPlayer*()> _player;
  QMetaObject::Connection _covered;
  bool _held = false;
};

// A silent video looping from memory. Until its first frame (at most 12 s) and after a
// failure it shows nothing, and the owner shows its fallback.
class LoopVideo : public QWidget {
  Q_OBJECT
 public:
  LoopVideo(QByteArray bytes, PictureFit fit, QWidget* parent = nullptr);
  ~LoopVideo() override;
  bool playing() const { return _first && !_failed; }
  bool failed() const { return _failed; }
  // The box the video takes (its own size fitted), empty before the first frame.
  QRectF videoRect() const;
  MpvPlayer* player() const { return _player.get(); }

 signals:
  void stateChanged();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QCoro::Task<void> start();
  void fail(const QString& error);

  QByteArray _bytes;
  PictureFit _fit;
  std::unique_ptr<MpvPlayer> _player;
  QImage _frame;
  bool _first = false;
  bool _failed = false;
  // Paused under the lock once it shows its first frame (a player held before it would
  // never send one).
  CoverPause _cover{this, [this] { return _first && !_failed ? _player.get() : nullptr; }};
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// A public picture by media id: a still, a GIF that plays while motion is allowed, or a
// looping silent video when the caller allows motion; the fallback shows while the bytes
// load and whenever they cannot be shown. Fetched again when the account changes, and by
// itself once the server can be reached after a fetch it could not answer.
class PublicPicture : public QWidget {
  Q_OBJECT
 public:
  enum class Showing { fallback, still, gif, video };

  PublicPicture(QString id, PictureFit fit, bool motion, QWidget* fallback = nullptr, QWidget* parent = nullptr);
  ~PublicPicture() override;
  void setId(const QString& id);
  const QString& id() const { return _id; }
  // Decodes stills at most this many physical pixels wide.
  void setDecodeWidth(int px) { _decodeWidth = px; }
  Showing showing() const;
  // A GIF or a video moves now (not while held under the lock screen).
  bool moving() const;
  // The part of the widget the picture covers (empty while the fallback shows).
  QRectF pictureRect() const;
  // A fetch the server could not answer waits to try again by itself.
  bool retrying() const { return _retry.pending(); }

 signals:
  void stateChanged();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void follow();
  void load();
  QCoro::Task<void> fetch(QString id, quint64 generation);
  void present(const QByteArray& bytes);
  void clear();
  void sync();

  QString _id;
  PictureFit _fit;
  bool _motion;
  QPointer<QWidget> _fallback;
  int _decodeWidth = 0;
  std::optional<QString> _key;  // server "|" user id of the last load
  quint64 _generation = 0;
  QImage _still;
  QByteArray _gifBytes;
  std::unique_ptr<QBuffer> _gifBuffer;
  std::unique_ptr<QMovie> _gif;
  LoopVideo* _video = nullptr;
  // A fetch the server could not answer is tried again by itself, the fallback shown meanwhile.
  FetchRetry _retry;  // the fallback shows meanwhile
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
