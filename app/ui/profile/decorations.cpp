/*
 * Turns picked files into decoration pictures, shows a single one in a widget and paints a style's
 * moving effects. Painting asks the shared DecorationPictures for images by id and leaves out
 * those not ready; its ready signal leads to another load or repaint, so nothing here waits. The
 * pose and the image choice depend on their arguments alone, which lets a particle be recomputed
 * at each paint instead of being stored. The clocks start and stop in sync(), and a fixed phase
 * stands in for a stopped one.
 */
#include "profile/decorations.h"

#include <QBuffer>
#include <QImageReader>
#include <QMovie>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QtMath>

#include "errors.h"
#include "spawn.h"
#include "providers/covered.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "profile/profile_parts.h"
#include "state/client.h"
#include "state/decoration_store.h"
#include "theme/theme.h"
#include "widgets/avatar_frames.h"
#include "widgets/icons.h"

namespace pelk {

namespace {

constexpr qint64 kMaxBytes = 8388608;
// 2048 × 2048 exactly; the test is strict, so a GIF of that size still passes.
constexpr qint64 kMaxGifPixels = 4194304;
constexpr qint64 kMaxPixels = 40000000;
constexpr int kLongSide = 1024;

const QString kTooLarge = QStringLiteral("Выбери файл до 8 МБ");
const QString kNotPicture = QStringLiteral("Нужна картинка PNG, JPG, WebP или GIF");

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

PreparedDecoration prepareDecoration(const QByteArray& bytes) {
  if (bytes.size() > kMaxBytes) throw StateError(kTooLarge);
  const auto kind = sniffPicture(bytes);
  if (!kind || *kind == PictureKind::video) throw StateError(kNotPicture);
  if (*kind == PictureKind::gif) {
    // The logical screen of the header: every frame is drawn inside it.
    if (bytes.size() < 10) throw StateError(kNotPicture);
    // GIF stores the width at byte 6 and the height at byte 8, low byte first, so 0x20 0x03 reads
    // as 0x0320 = 800. The length test above covers index 9, the last one read.
    const auto u16 = [&bytes](int at) { return quint8(bytes[at]) | quint8(bytes[at + 1]) << 8; };
    // Widened first because two 16-bit sides can multiply to 65535 × 65535, which overflows int.
    if (qint64(u16(6)) * u16(8) > kMaxGifPixels)
      throw StateError(QStringLiteral("Для GIF выбери размер не больше 4 миллионов пикселей"));
    // Passed on untouched, since the path below reads one frame and would drop the animation.
    return {bytes, QStringLiteral("image/gif")};
  }
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(false);
  const QSize size = reader.size();
  if (!size.isValid()) throw StateError(kNotPicture);
  const qint64 pixels = qint64(size.width()) * size.height();
  if (pixels > kMaxPixels) throw StateError(QStringLiteral("Слишком большое разрешение картинки"));
  // Shrinks but never enlarges: 4000 × 3000 gives f = 0.256 and 1024 × 768, while 500 × 400 keeps
  // f = 1. The lower bound of 1 matters for thin strips: 5000 × 2 would round to a height of 0.
  const double f = std::min(1.0, double(kLongSide) / std::max(size.width(), size.height()));
  const QSize target(std::max(1, int(std::lround(size.width() * f))), std::max(1, int(std::lround(size.height() * f))));
  reader.setScaledSize(target);
  QImage image = reader.read();
  if (image.isNull()) throw StateError(kNotPicture);
  if (image.size() != target) image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QByteArray out;
  QBuffer sink(&out);
  sink.open(QIODevice::WriteOnly);
  if (!image.save(&sink, "PNG")) throw StateError(kNotPicture);
  return {out, QStringLiteral("image/png")};
}

// ---- motion

DecorationPose decorationPose(DecorationMotion motion, double p, double r) {
  const double pi = M_PI;
  const auto mod = [](double u, double m) { return u - m * std::floor(u / m); };
  DecorationPose o;
  // Opacity climbs from 0 to 1 over the first eighth of the cycle and falls back over the last, so
  // p = 0.05 gives 0.4. This hides the jump when p wraps and the particle returns to its start.
  const double fade = clamp01(8 * std::min(p, 1 - p));
  o.opacity = fade;
  switch (motion) {
    case DecorationMotion::float_:
      o.x = r + 0.09 * std::sin(2 * pi * p + 6 * r);
      o.y = 0.7 - 0.4 * p;
      break;
    case DecorationMotion::rain:
      o.x = r + 0.12 * p;
      o.y = 1.3 * p - 0.15;
      o.rotation = 0.15;
      break;
    case DecorationMotion::snow:
      o.x = r + 0.09 * std::sin(4 * pi * p);
      o.y = 1.2 * p - 0.1;
      o.rotation = 0.3 * std::sin(2 * pi * p);
      break;
    case DecorationMotion::drift:
      o.x = 1.3 * p - 0.15;
      o.y = r + 0.08 * std::sin(2 * pi * p);
      o.rotation = 0.16 * pi * p;
      break;
    case DecorationMotion::bubbles:
      o.x = r + 0.035 * std::sin(6 * pi * p);
      o.y = 1.1 - 1.2 * p;
      o.scale = 0.4 + 0.8 * p;
      break;
    case DecorationMotion::confetti:
      o.x = r + 0.16 * std::sin(4 * pi * p);
      o.y = 1.2 * p - 0.1;
      o.rotation = 6 * pi * p;
      o.scale = 0.7 + 0.3 * std::abs(std::cos(6 * pi * p));
      break;
    case DecorationMotion::orbit: {
      const double a = 2 * pi * p + 6 * r;
      o.x = 0.5 + (0.18 + 0.25 * r) * std::cos(a);
      o.y = 0.5 + 0.33 * std::sin(a);
      break;
    }
    case DecorationMotion::spiral: {
      const double a = 4 * pi * p + 6 * r;
      o.x = 0.5 + 0.48 * p * std::cos(a);
      o.y = 0.5 + 0.48 * p * std::sin(a);
      o.rotation = 2 * pi * p;
      o.scale = 0.35 + p;
      break;
    }
    case DecorationMotion::wave:
      o.x = p;
      o.y = 0.5 + 0.3 * std::sin(4 * pi * p + 6 * r);
      o.rotation = 0.3 * std::cos(4 * pi * p);
      break;
    case DecorationMotion::zigzag: {
      // A triangle wave, four per cycle: w falls from 0.5 to 0 and rises again. At p = 0.3, mod
      // gives 0.2, w is 0.3 and x is r + 0.06.
      const double w = std::abs(mod(4 * p, 1) - 0.5);
      o.x = r + 0.3 * (0.5 - w);
      o.y = p;
      o.rotation = 0.15 * std::sin(8 * pi * p);
      break;
    }
    case DecorationMotion::bounce:
      o.x = 0.1 + 0.8 * p;
      o.y = 0.8 - 0.6 * std::abs(std::sin(3 * pi * p));
      o.rotation = 0.3 * pi * p;
      break;
    case DecorationMotion::pulse:
      o.x = r;
      // Gets a second, scattered coordinate out of the single r, within 0.25 to 0.75: r = 0.3
      // gives 2.1 mod 0.5 = 0.1, so y = 0.35.
      o.y = 0.25 + mod(7 * r, 0.5);
      o.scale = 0.6 + 0.6 * std::sin(pi * p);
      break;
    case DecorationMotion::twinkle:
      o.x = r;
      o.y = 0.15 + mod(13 * r, 0.7);
      o.scale = 0.8 + 0.2 * std::sin(6 * pi * p);
      o.opacity = fade * (0.3 + 0.7 * std::abs(std::sin(6 * pi * p)));
      break;
    case DecorationMotion::zoom:
      o.x = 0.5 + (r - 0.5) * p;
      o.y = 0.5 + 0.35 * p * std::sin(9 * r);
      o.scale = 0.1 + 2 * p;
      break;
    case DecorationMotion::slideLeft:
      o.x = 1.15 - 1.3 * p;
      o.y = 0.15 + 0.7 * r;
      break;
    case DecorationMotion::slideRight:
      o.x = 1.3 * p - 0.15;
      o.y = 0.15 + 0.7 * r;
      break;
    case DecorationMotion::shooting:
      o.x = 1.2 - 1.5 * p;
      o.y = 1.4 * p - 0.2 + 0.3 * (r - 0.5);
      o.rotation = -0.7;
      o.scale = 0.65;
      break;
    case DecorationMotion::flutter:
      o.x = r + 0.17 * std::sin(4 * pi * p);
      o.y = 0.9 - 0.8 * p;
      o.rotation = 0.45 * std::sin(10 * pi * p);
      o.scale = 0.75 + 0.25 * std::abs(std::cos(12 * pi * p));
      break;
    case DecorationMotion::fallSpin:
      o.x = r + 0.18 * std::sin(2 * pi * p);
      o.y = 1.2 * p - 0.1;
      o.rotation = 3 * pi * p;
      break;
    case DecorationMotion::rise:
      o.x = r;
      o.y = 1.1 - 1.3 * p * p;
      o.scale = 1 - 0.4 * p;
      break;
    case DecorationMotion::pendulum: {
      const double a = 2 * pi * p + 3 * r;
      o.x = 0.5 + 0.35 * std::sin(a);
      o.y = 0.25 + 0.35 * std::abs(std::cos(a));
      o.rotation = 0.5 * std::sin(a);
      break;
    }
    case DecorationMotion::fireflies:
      o.x = r + 0.15 * std::sin(5 * r + 4 * pi * p);
      o.y = 0.5 + 0.3 * std::cos(6 * pi * p + 9 * r);
      o.scale = 0.6;
      o.opacity = fade * (0.4 + 0.6 * std::abs(std::sin(4 * pi * p)));
      break;
  }
  return o;
}

// Seeding from all three numbers keeps the picture steady through the paints of one cycle and lets
// it change at the next. Seed 10, item 2, cycle 3 gives 10 + 262 + 196611 = 196883. The sum is
// made in qint64 and then cut to 32 bits, so a large cycle number simply wraps.
int decorationImageIndex(int seed, int item, qint64 cycle, int count) {
  // Also answers 0 for an empty list, so the caller must rule that out before indexing.
  if (count <= 1) return 0;
  QRandomGenerator gen(quint32(qint64(seed) + qint64(item) * 131 + cycle * 65537));
  return int(gen.bounded(count));
}

// ---- pictures

DecorationPicture::DecorationPicture(QString id, bool animate, QWidget* parent)
    : QWidget(parent), _id(std::move(id)), _animate(animate) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, [this](const QString& key) {
    // The separator keeps id 12 from matching a key that ends in 312.
    if (key.endsWith(QLatin1Char('#') + _id)) load();
  });
}

DecorationPicture::~DecorationPicture() = default;

void DecorationPicture::setId(const QString& id) {
  // load() rebuilds the movie, so without this test setting the same id again would restart a GIF.
  if (id == _id) return;
  _id = id;
  _scope.clear();
  load();
}

bool DecorationPicture::playing() const { return _movie && _movie->state() == QMovie::Running; }

void DecorationPicture::showEvent(QShowEvent*) { load(); }

void DecorationPicture::load() {
  Providers* providers = Providers::of(this);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  if (!client) return;
  _scope = DecorationStore::scopeOf(*client);
  const auto* entry = DecorationPictures::instance().get(client, providers->media ? providers->media() : nullptr, _id);
  if (!entry || !entry->done) return;  // the previous picture stays until this one is ready
  _broken = entry->failed;
  // The movie reads from the buffer, so it has to go first.
  delete _movie;
  _movie = nullptr;
  delete _buffer;
  _buffer = nullptr;
  _shown = entry->still;
  const bool animated = entry->bytes.startsWith("GIF8");
  if (!_broken && animated && _animate && Appearance::motionOf(this)) {
    _buffer = new QBuffer(this);
    _buffer->setData(entry->bytes);
    _buffer->open(QIODevice::ReadOnly);
    _movie = new QMovie(_buffer, QByteArray(), this);
    connect(_movie, &QMovie::frameChanged, this, [this] {
      _shown = _movie->currentImage();
      update();
    });
    _movie->start();
  }
  update();
}

void DecorationPicture::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (_broken) {
    const double side = Theme::current().pxf(18);
    paintIcon(p, IconKind::media, QRectF(QPointF(width() / 2.0 - side / 2, height() / 2.0 - side / 2), QSizeF(side, side)),
              Theme::current().scheme().onSurfaceVariant);
    return;
  }
  if (_shown.isNull()) return;
  QSizeF fitted = QSizeF(_shown.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  p.drawImage(QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted), _shown);
}

// ---- drawing

// ---- a style's decorations

StyleDecorations::StyleDecorations(QWidget* host)
    : QObject(host), _host(host), _seed(int(QRandomGenerator::global()->bounded(1000000))) {
  // The key is ignored, so any picture that becomes ready repaints the host, even one of another
  // style.
  connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, [this] { _host->update(); });
  connect(&Covered::instance(), &Covered::changed, this, &StyleDecorations::sync);
}

void StyleDecorations::setStyle(const ProfileStyle& style) {
  _style = style;
  sync();
  // Needed apart from sync(), because with the clocks stopped nothing else here would repaint for
  // the new style.
  _host->update();
}

// Host visibility is only read here, with no signal connected for it, so the host has to call this
// after being shown or hidden.
void StyleDecorations::sync() {
  // Still while hidden or under the lock screen.
  const bool motion = Appearance::motionOf(_host) && !Motion::reduced() && _host->isVisible() && !Covered::of(_host);
  auto repaint = [this] { _host->update(); };
  _effectClock.setRunning(motion && _style.decorationEffect.has_value(), repaint);
  _builtInClock.setRunning(motion && profileEffectById(_style.effect), repaint);
}

QImage StyleDecorations::picture(const QString& id) {
  Providers* providers = Providers::of(_host);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  const auto* entry = DecorationPictures::instance().get(client, providers && providers->media ? providers->media() : nullptr, id);
  if (!entry || !entry->done) return {};
  // Turns elapsed cycles into milliseconds: 1.5 cycles of 8000 ms ask for the image at 12000. At
  // rest it is the one at 0.
  return entry->at(_effectClock.running() ? _effectClock.time() * double(_effectClock.periodMs()) : 0);
}

void StyleDecorations::paintEffect(QPainter& p, const QRectF& area, double density) {
  if (const auto fx = profileEffectById(_style.effect)) {
    const double phase = _builtInClock.running() ? _builtInClock.value() : 0.35;
    // Particles are sized in the interface's own pixels, so they grow with its scale.
    const double scale = Theme::current().scale();
    p.save();
    p.translate(area.topLeft());
    p.scale(scale, scale);
    // The painter is already scaled, so the area is given in its units to cover the same pixels:
    // at scale 1.25, 400 px become 320.
    paintProfileEffect(p, QRectF(QPointF(0, 0), area.size() / scale), *fx, phase, density);
    p.restore();
  }
  if (const auto& fx = _style.decorationEffect) {
    // Leaves before save(), so the painter's state stays balanced, and guards the index into files
    // below.
    if (fx->files.isEmpty()) return;
    p.save();
    // Several motions run outside 0 to 1, and pictures reach beyond their centre, so drawing needs
    // a bound.
    p.setClipRect(area);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const double t = _effectClock.running() ? _effectClock.time() : 0.35;
    for (int i = 0; i < fx->count; ++i) {
      // The items are spread evenly over the cycle; the whole part of u is the cycle number and
      // the rest the phase. With t = 2.4, speed 1 and 4 items, item 3 has u = 3.15: cycle 3, phase
      // 0.15. A count of 0 never reaches the division.
      const double u = t * fx->speed + double(i) / fx->count;
      const double phase = u - std::floor(u);
      // Reseeded at each paint so that an item gets the same r every time and keeps its path; one
      // generator kept across paints would hand out new values and make it jump.
      QRandomGenerator gen(quint32(_seed + 31 * i));
      const DecorationPose pose = decorationPose(fx->motion, phase, gen.generateDouble());
      const QString file = fx->files[decorationImageIndex(_seed, i, qint64(std::floor(u)), int(fx->files.size()))];
      const QImage image = picture(file);
      if (image.isNull()) continue;
      const double side = std::min(area.width(), area.height()) * fx->size * pose.scale;
      p.save();
      // The origin moves to the particle's centre before the turn, and the picture is drawn around
      // that origin, so it spins in place.
      p.translate(area.left() + pose.x * area.width(), area.top() + pose.y * area.height());
      p.rotate(qRadiansToDegrees(pose.rotation));
      p.setOpacity(pose.opacity);
      const QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(side, side), Qt::KeepAspectRatio);
      p.drawImage(QRectF(QPointF(-fitted.width() / 2, -fitted.height() / 2), fitted), image);
      p.restore();
    }
    p.restore();
  }
}

}  // namespace pelk
