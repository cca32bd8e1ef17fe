/*
 * Loads decoration pictures, decodes them on a pool thread, keeps the results and paints them as
 * layers around an avatar. The first request for a picture stores an empty entry and starts a
 * coroutine; this fetches and decodes the bytes, puts the finished entry in place and signals
 * `ready`. A separate clock turns one long animation into a repeating 0..1 value with a cycle
 * count.
 */
#include "widgets/decoration_pictures.h"

#include <QBuffer>
#include <QImageReader>
#include <QMarginsF>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>
#include <QtMath>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "spawn.h"
#include "state/client.h"
#include "state/decoration_store.h"

namespace pelk {

namespace {

// At most this many frames of one GIF are kept.
constexpr int kMaxFrames = 240;

struct Decoded {
  QImage still;
  std::vector<QImage> frames;
  std::vector<int> ends;
};

// Runs on a pool thread, so it works only on its argument and its own result. A null `still`
// becomes `failed` in get().
Decoded decodeEntry(const QByteArray& bytes) {
  Decoded out;
  out.still = QImage::fromData(bytes);
  if (!out.still.isNull() && bytes.startsWith("GIF8"))
    decodeAnimation(bytes, DecorationPictures::kFrameSide, out.frames, out.ends);
  return out;
}

}  // namespace

// `ends` holds running totals: delays of 50, 0 and 200 ms give 50, 150 and 350. Fewer than two
// frames leave both vectors empty, which makes a still picture.
void decodeAnimation(const QByteArray& bytes, int side, std::vector<QImage>& frames, std::vector<int>& ends) {
  frames.clear();
  ends.clear();
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  if (!reader.supportsAnimation()) return;
  int total = 0;
  while (int(frames.size()) < kMaxFrames) {
    QImage frame = reader.read();
    if (frame.isNull()) break;
    if (std::max(frame.width(), frame.height()) > side)
      frame = frame.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Browsers' rule: very short delays play at 100 ms.
    const int delay = reader.nextImageDelay();
    total += delay <= 10 ? 100 : delay;
    frames.push_back(frame.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    ends.push_back(total);
    if (!reader.canRead()) break;
  }
  if (frames.size() < 2) {
    frames.clear();
    ends.clear();
  }
}

void DecorationClock::setRunning(bool on, std::function<void()> onTick) {
  _onTick = std::move(onTick);
  if (on == _anim.running()) return;
  if (!on) {
    _anim.stop();
    return;
  }
  _started = true;
  // One long linear run: its value is the time in periods; the fraction is the clock.
  constexpr double kPeriods = 1e6;
  // Starting at time() resumes where the clock stopped: after 3 cycles at 0.25 the run goes on
  // from 3.25, so advance() sees no drop and counts no extra cycle.
  const double from = time();
  _anim.start(from, from + kPeriods, qint64(kPeriods * double(_periodMs)), [this] {
    const double t = _anim.value();
    advance(t - std::floor(t));
    if (_onTick) _onTick();
  });
}

void DecorationClock::advance(double value) {
  if (value < _last) ++_cycles;
  _last = value;
  _value = value;
}

// ---- pictures

const QImage& DecorationPictures::Entry::at(double ms) const {
  if (!animated()) return still;
  const double loop = ends.back();
  // Folds the time into one loop: with ends 100, 250 and 300, 420 ms becomes 120, and the first
  // end above it is that of frame 1.
  const double t = ms - loop * std::floor(ms / loop);
  const auto it = std::upper_bound(ends.begin(), ends.end(), int(t));
  return frames[std::min<size_t>(size_t(it - ends.begin()), frames.size() - 1)];
}

DecorationPictures& DecorationPictures::instance() {
  static DecorationPictures* pictures = new DecorationPictures;
  return *pictures;
}

void DecorationPictures::clear() { _entries.clear(); }

const DecorationPictures::Entry* DecorationPictures::get(PelkClient* client, MediaService* media, const QString& id) {
  if (!client) return nullptr;
  const QString key = DecorationStore::scopeOf(*client) + QLatin1Char('#') + id;
  auto it = _entries.find(key);
  if (it != _entries.end()) return &*it;
  // The empty entry goes in before the load starts, so later requests find it and start no second
  // load. A failed entry stays too: no retry until clear().
  _entries.insert(key, Entry{});
  // Captures nothing and takes its arguments by value, because the coroutine outlives this
  // closure.
  auto load = [](DecorationStore store, QString key, QString id) -> QCoro::Task<void> {
    Entry done;
    done.done = true;
    try {
      auto loading = store.bytes(id);
      done.bytes = co_await loading;
      auto decoding = QtConcurrent::run(decodeEntry, done.bytes);
      Decoded decoded = co_await std::move(decoding);
      done.still = std::move(decoded.still);
      done.frames = std::move(decoded.frames);
      done.ends = std::move(decoded.ends);
      done.failed = done.still.isNull();
    } catch (const std::exception&) {
      done.failed = true;
    }
    DecorationPictures& self = instance();
    self._entries.insert(key, done);
    emit self.ready(key);
  };
  spawn(load(DecorationStore(*client, media), key, id), QStringLiteral("Оформление"));
  // Looked up again because the coroutine may have replaced the entry already, and an insert can
  // move what the hash holds. The returned pointer, too, is good only until the hash changes.
  auto again = _entries.find(key);
  return again == _entries.end() ? nullptr : &*again;
}

void paintDecorationLayers(QPainter& p, const QRectF& box, const std::vector<ProfileLayer>& layers, bool behind,
                           const std::function<QImage(const QString&)>& picture) {
  const double a = box.width();
  for (const ProfileLayer& l : layers) {
    if (l.behind != behind) continue;
    const QImage image = picture(l.file);
    if (image.isNull()) continue;
    // Size and offset are fractions of the box width: at width 100, scale 0.5 and x 0.25 give a 50
    // px square centred 25 px right of the middle, where a 200x100 image is drawn as 50x25.
    const double side = a * l.scale;
    const QPointF centre = box.center() + QPointF(l.x * a, l.y * a);
    p.save();
    p.translate(centre);
    p.rotate(qRadiansToDegrees(l.angle));
    p.setOpacity(p.opacity() * l.opacity);
    const QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(side, side), Qt::KeepAspectRatio);
    p.drawImage(QRectF(QPointF(-fitted.width() / 2, -fitted.height() / 2), fitted), image);
    p.restore();
  }
}

QMarginsF decorationLayersReach(const std::vector<ProfileLayer>& layers, double size) {
  QMarginsF reach;
  for (const ProfileLayer& l : layers) {
    // A turned square stays inside the circle through its corners.
    const double half = size * l.scale / 2 * (std::abs(std::sin(2 * l.angle)) > 1e-9 ? M_SQRT2 : 1.0);
    const double cx = size * (0.5 + l.x), cy = size * (0.5 + l.y);
    // With size 100, scale 1.2 and no offset or turn, `half` is 60 and `cx` 50, so the left reach
    // is 10. Starting from zero margins keeps inner layers from going negative.
    reach.setLeft(std::max(reach.left(), half - cx));
    reach.setTop(std::max(reach.top(), half - cy));
    reach.setRight(std::max(reach.right(), cx + half - size));
    reach.setBottom(std::max(reach.bottom(), cy + half - size));
  }
  return reach;
}

}  // namespace pelk
