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
#include "widgets/decoration_pictures.h"
#include "widgets/public_picture.h"

class QMovie;
class QBuffer;

namespace pelk {

class PelkClient;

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

// The profile effect of a user's style (built-in, then custom) over an area; owns the clocks
// while motion is on. The avatar draws the frame and layers itself.
class StyleDecorations : public QObject {
  Q_OBJECT
 public:
  explicit StyleDecorations(QWidget* host);
  void setStyle(const ProfileStyle& style);
  const ProfileStyle& style() const { return _style; }
  // The built-in effect at `density`, then the custom effect, over an area.
  void paintEffect(QPainter& p, const QRectF& area, double density);
  DecorationClock& effectClock() { return _effectClock; }
  int seed() const { return _seed; }
  void sync();

 private:
  QImage picture(const QString& id);
  QWidget* _host;
  ProfileStyle _style;
  DecorationClock _effectClock{8000};
  DecorationClock _builtInClock{10000};
  int _seed;
};

}  // namespace pelk
