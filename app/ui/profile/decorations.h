#pragma once
#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "theme/animation.h"

class QMovie;
class QBuffer;

namespace pelk {

class PelkClient;

enum class PictureKind { image, gif, video };
// The kind of a picture from its first bytes, or none.
std::optional<PictureKind> sniffPicture(const QByteArray& bytes);

struct PreparedDecoration {
  QByteArray bytes;
  QString mime;
};
// Checks a picture for a decoration: a GIF stays as it is, anything else becomes a PNG of at
// most 1024 px on the long side. Throws StateError with the text for the user.
PreparedDecoration prepareDecoration(const QByteArray& bytes);

// Where one picture of a custom effect is at a phase: centre as fractions of the area, opacity,
// rotation in radians and a scale factor.
struct DecorationPose {
  double x = 0.5, y = 0.5, opacity = 1, rotation = 0, scale = 1;
};
DecorationPose decorationPose(DecorationMotion motion, double phase, double r);
// The picture an item shows during one cycle.
int decorationImageIndex(int seed, int item, qint64 cycle, int count);

// A repeating clock over 0..1 that counts its completed cycles while it runs.
class DecorationClock {
 public:
  explicit DecorationClock(qint64 periodMs) : _periodMs(periodMs) {}
  void setRunning(bool on, std::function<void()> onTick);
  bool running() const { return _anim.running(); }
  double value() const { return _value; }
  qint64 cycles() const { return _cycles; }
  // Cycles plus the current value: a time in periods that grows without jumps.
  double time() const { return double(_cycles) + _value; }
  // Feeds a new clock value (the animation does; tests may too).
  void advance(double value);

 private:
  qint64 _periodMs;
  Animation _anim;
  std::function<void()> _onTick;
  double _value = 0;
  double _last = 0;
  qint64 _cycles = 0;
};

// Decoded decoration pictures per account scope and file id, shared by every view.
class DecorationPictures : public QObject {
  Q_OBJECT
 public:
  static DecorationPictures& instance();
  struct Entry {
    bool done = false;
    bool failed = false;
    QByteArray bytes;
    QImage still;
  };
  // The entry of a picture; its load starts when it is first asked for.
  const Entry* get(PelkClient* client, class MediaService* media, const QString& id);
  void clear();

 signals:
  void ready(const QString& key);

 private:
  QHash<QString, Entry> _entries;
};

// One decoration picture by its file id, fitted into the view; a GIF plays when `animate`
// is set and motion is allowed, else its first frame stays.
class DecorationPicture : public QWidget {
  Q_OBJECT
 public:
  DecorationPicture(QString id, bool animate, QWidget* parent = nullptr);
  ~DecorationPicture() override;
  void setId(const QString& id);
  const QString& id() const { return _id; }
  bool loaded() const { return !_shown.isNull(); }
  bool broken() const { return _broken; }
  bool playing() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void load();
  QString _id;
  bool _animate;
  QString _scope;
  QImage _shown;
  bool _broken = false;
  QMovie* _movie = nullptr;
  QBuffer* _buffer = nullptr;
};

// Paints the picture layers of a custom frame around an avatar square `box` (layers behind
// the avatar when `behind` is set, the others when it is not).
void paintDecorationLayers(QPainter& p, const QRectF& box, const std::vector<ProfileLayer>& layers, bool behind,
                           const std::function<QImage(const QString&)>& picture);
// The frame colour of a style: its first background colour, else the theme's primary.
QColor frameColourOf(const ProfileStyle& style);

// The drawing of a user's style: the avatar with the frame (built-in or layers) and the
// profile effect (built-in or custom) over the area; owns the clocks while motion is on.
class StyleDecorations : public QObject {
  Q_OBJECT
 public:
  explicit StyleDecorations(QWidget* host);
  void setStyle(const ProfileStyle& style);
  const ProfileStyle& style() const { return _style; }
  // Under the avatar: layers that stand behind it.
  void paintBehind(QPainter& p, const QRectF& avatar);
  // Over the avatar: the built-in frame, then the front layers.
  void paintFront(QPainter& p, const QRectF& avatar);
  // The built-in effect at `density`, then the custom effect, over an area.
  void paintEffect(QPainter& p, const QRectF& area, double density);
  DecorationClock& effectClock() { return _effectClock; }
  int seed() const { return _seed; }
  void sync();

 private:
  QImage picture(const QString& id);
  QWidget* _host;
  ProfileStyle _style;
  DecorationClock _frameClock{6000};
  DecorationClock _effectClock{8000};
  DecorationClock _builtInClock{10000};
  int _seed;
};

}  // namespace pelk
