#pragma once
#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QRectF>
#include <functional>
#include <vector>

#include "profile_style.h"
#include "theme/animation.h"

class QPainter;

namespace pelk {

class MediaService;
class PelkClient;

// A repeating clock over 0..1 that counts its completed cycles while it runs.
class DecorationClock {
 public:
  explicit DecorationClock(qint64 periodMs) : _periodMs(periodMs) {}
  void setRunning(bool on, std::function<void()> onTick);
  bool running() const { return _anim.running(); }
  // Whether it ever ran: a stopped clock keeps the value where it stopped.
  bool started() const { return _started; }
  double value() const { return _value; }
  qint64 cycles() const { return _cycles; }
  // Cycles plus the current value: a time in periods that grows without jumps.
  double time() const { return double(_cycles) + _value; }
  qint64 periodMs() const { return _periodMs; }
  // Feeds a new clock value (the animation does; tests may too).
  void advance(double value);

 private:
  qint64 _periodMs;
  Animation _anim;
  std::function<void()> _onTick;
  double _value = 0;
  double _last = 0;
  qint64 _cycles = 0;
  bool _started = false;
};

// Decoded decoration pictures per account scope and file id, shared by every view. A GIF
// keeps its frames (at most kFrameSide px on the long side) so views can play it by time.
class DecorationPictures : public QObject {
  Q_OBJECT
 public:
  static constexpr int kFrameSide = 384;
  static DecorationPictures& instance();
  struct Entry {
    bool done = false;
    bool failed = false;
    QByteArray bytes;
    QImage still;
    std::vector<QImage> frames;  // a GIF's frames; empty for a still picture
    std::vector<int> ends;       // where each frame ends, in ms from the loop's start
    bool animated() const { return frames.size() > 1; }
    // The picture at `ms` into the animation (the still for a still picture).
    const QImage& at(double ms) const;
  };
  // The entry of a picture; its load starts when it is first asked for.
  const Entry* get(PelkClient* client, MediaService* media, const QString& id);
  void clear();

 signals:
  void ready(const QString& key);

 private:
  QHash<QString, Entry> _entries;
};

// The frames and their end times of a GIF, shrunk to `side` px on the long side.
void decodeAnimation(const QByteArray& bytes, int side, std::vector<QImage>& frames, std::vector<int>& ends);

// Paints the picture layers of a custom frame around an avatar square `box` (layers behind
// the avatar when `behind` is set, the others when it is not).
void paintDecorationLayers(QPainter& p, const QRectF& box, const std::vector<ProfileLayer>& layers, bool behind,
                           const std::function<QImage(const QString&)>& picture);
// How far the layers reach around an avatar of `size` (each side, 0 when inside).
QMarginsF decorationLayersReach(const std::vector<ProfileLayer>& layers, double size);

}  // namespace pelk
