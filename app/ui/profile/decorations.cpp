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
#include "app/providers.h"
#include "appearance/appearance.h"
#include "profile/profile_parts.h"
#include "state/client.h"
#include "state/decoration_store.h"
#include "theme/theme.h"
#include "widgets/icons.h"

namespace pelk {

namespace {

constexpr qint64 kMaxBytes = 8388608;
constexpr qint64 kMaxGifPixels = 4194304;
constexpr qint64 kMaxPixels = 40000000;
constexpr int kLongSide = 1024;

const QString kTooLarge = QStringLiteral("Выбери файл до 8 МБ");
const QString kNotPicture = QStringLiteral("Нужна картинка PNG, JPG, WebP или GIF");

bool startsWith(const QByteArray& b, qsizetype at, const char* hex) {
  const QByteArray want = QByteArray::fromHex(hex);
  return b.size() >= at + want.size() && b.mid(at, want.size()) == want;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

std::optional<PictureKind> sniffPicture(const QByteArray& b) {
  if (startsWith(b, 0, "47494638")) return PictureKind::gif;
  if (startsWith(b, 0, "ffd8ff") || startsWith(b, 0, "89504e47")) return PictureKind::image;
  if (startsWith(b, 0, "52494646") && startsWith(b, 8, "57454250")) return PictureKind::image;
  if (startsWith(b, 4, "66747970") || (b.size() >= 4 && startsWith(b, 0, "1a45dfa3"))) return PictureKind::video;
  return std::nullopt;
}

PreparedDecoration prepareDecoration(const QByteArray& bytes) {
  if (bytes.size() > kMaxBytes) throw StateError(kTooLarge);
  const auto kind = sniffPicture(bytes);
  if (!kind || *kind == PictureKind::video) throw StateError(kNotPicture);
  if (*kind == PictureKind::gif) {
    // The logical screen of the header: every frame is drawn inside it.
    if (bytes.size() < 10) throw StateError(kNotPicture);
    const auto u16 = [&bytes](int at) { return quint8(bytes[at]) | quint8(bytes[at + 1]) << 8; };
    if (qint64(u16(6)) * u16(8) > kMaxGifPixels)
      throw StateError(QStringLiteral("Для GIF выбери размер не больше 4 миллионов пикселей"));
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

DecorationPose decorationPose(DecorationMotion motion, double phase, double r) {
  const double t = phase;
  const double tau = 2 * M_PI;
  DecorationPose p;
  p.x = 0.08 + 0.84 * r;
  switch (motion) {
    case DecorationMotion::float_:
      p.y = 1.05 - 1.1 * t;
      p.x += 0.05 * std::sin(tau * (t * 2 + r));
      break;
    case DecorationMotion::rain:
      p.y = -0.05 + 1.1 * t;
      break;
    case DecorationMotion::snow:
      p.y = -0.05 + 1.1 * t;
      p.x += 0.06 * std::sin(tau * (t * 3 + r));
      p.rotation = 0.6 * std::sin(tau * t);
      break;
    case DecorationMotion::drift:
      p.x = -0.05 + 1.1 * t;
      p.y = 0.1 + 0.8 * r + 0.05 * std::sin(tau * t);
      break;
    case DecorationMotion::bubbles:
      p.y = 1.05 - 1.1 * t;
      p.x += 0.04 * std::sin(tau * (t * 4 + r));
      p.scale = 0.6 + 0.6 * t;
      break;
    case DecorationMotion::confetti:
      p.y = -0.05 + 1.1 * t;
      p.x += 0.08 * std::sin(tau * (t * 2 + r));
      p.rotation = tau * 2 * t;
      break;
    case DecorationMotion::orbit:
      p.x = 0.5 + (0.25 + 0.15 * r) * std::cos(tau * (t + r));
      p.y = 0.5 + (0.25 + 0.15 * r) * std::sin(tau * (t + r));
      break;
    case DecorationMotion::spiral: {
      const double rad = 0.05 + 0.4 * t;
      p.x = 0.5 + rad * std::cos(tau * (2 * t + r));
      p.y = 0.5 + rad * std::sin(tau * (2 * t + r));
      break;
    }
    case DecorationMotion::wave:
      p.x = -0.05 + 1.1 * t;
      p.y = 0.5 + 0.3 * std::sin(tau * (t * 1.5 + r));
      break;
    case DecorationMotion::zigzag:
      p.y = -0.05 + 1.1 * t;
      p.x += 0.12 * (std::abs(std::fmod(t * 4 + r, 2.0) - 1) - 0.5);
      break;
    case DecorationMotion::bounce:
      p.x = -0.05 + 1.1 * t;
      p.y = 0.9 - 0.6 * std::abs(std::sin(tau * (t * 1.5 + r)));
      break;
    case DecorationMotion::pulse:
      p.y = 0.1 + 0.8 * std::fmod(r * 7.13, 1.0);
      p.scale = 0.6 + 0.5 * std::sin(M_PI * t);
      break;
    case DecorationMotion::twinkle:
      p.y = 0.1 + 0.8 * std::fmod(r * 5.71, 1.0);
      p.scale = 0.7 + 0.3 * std::sin(tau * t * 2);
      break;
    case DecorationMotion::zoom:
      p.x = 0.5 + (r - 0.5) * 1.2 * t;
      p.y = 0.5 + (std::fmod(r * 3.7, 1.0) - 0.5) * 1.2 * t;
      p.scale = 0.2 + 1.2 * t;
      break;
    case DecorationMotion::slideLeft:
      p.x = 1.05 - 1.1 * t;
      p.y = 0.1 + 0.8 * r;
      break;
    case DecorationMotion::slideRight:
      p.x = -0.05 + 1.1 * t;
      p.y = 0.1 + 0.8 * r;
      break;
    case DecorationMotion::shooting:
      p.x = 1.05 - 1.1 * t;
      p.y = -0.05 + 0.6 * t + 0.4 * r;
      p.rotation = -M_PI / 6;
      break;
    case DecorationMotion::flutter:
      p.x = -0.05 + 1.1 * t;
      p.y = 0.2 + 0.6 * r + 0.1 * std::sin(tau * t * 3);
      p.scale = 0.8 + 0.2 * std::abs(std::sin(tau * t * 4));
      break;
    case DecorationMotion::fallSpin:
      p.y = -0.05 + 1.1 * t;
      p.x += 0.1 * std::sin(tau * (t + r));
      p.rotation = tau * t;
      break;
    case DecorationMotion::rise:
      p.y = 1.05 - 1.1 * t;
      break;
    case DecorationMotion::pendulum:
      p.x = 0.5 + 0.4 * std::sin(tau * (t + r));
      p.y = 0.2 + 0.6 * r;
      p.rotation = 0.5 * std::sin(tau * (t + r));
      break;
    case DecorationMotion::fireflies:
      p.x += 0.08 * std::sin(tau * (t * 2 + r * 3));
      p.y = 0.1 + 0.8 * std::fmod(r * 4.3, 1.0) + 0.08 * std::cos(tau * (t * 1.5 + r));
      p.scale = 0.7 + 0.3 * std::sin(tau * t * 3);
      break;
  }
  p.opacity = clamp01(std::min(phase, 1 - phase) * 8);
  return p;
}

int decorationImageIndex(int seed, int item, qint64 cycle, int count) {
  if (count <= 1) return 0;
  QRandomGenerator gen(quint32(qint64(seed) + qint64(item) * 131 + cycle * 65537));
  return int(gen.bounded(count));
}

// ---- clock

void DecorationClock::setRunning(bool on, std::function<void()> onTick) {
  _onTick = std::move(onTick);
  if (on == _anim.running()) return;
  if (!on) {
    _anim.stop();
    return;
  }
  // One long linear run: its value is the time in periods; the fraction is the clock.
  constexpr double kPeriods = 1e6;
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
  _entries.insert(key, Entry{});
  auto load = [](DecorationStore store, QString key, QString id) -> QCoro::Task<void> {
    Entry done;
    done.done = true;
    try {
      auto loading = store.bytes(id);
      done.bytes = co_await loading;
      done.still = QImage::fromData(done.bytes);
      done.failed = done.still.isNull();
    } catch (const std::exception&) {
      done.failed = true;
    }
    DecorationPictures& self = instance();
    self._entries.insert(key, done);
    emit self.ready(key);
  };
  spawn(load(DecorationStore(*client, media), key, id), QStringLiteral("Оформление"));
  auto again = _entries.find(key);
  return again == _entries.end() ? nullptr : &*again;
}

DecorationPicture::DecorationPicture(QString id, bool animate, QWidget* parent)
    : QWidget(parent), _id(std::move(id)), _animate(animate) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, [this](const QString& key) {
    if (key.endsWith(QLatin1Char('#') + _id)) load();
  });
}

DecorationPicture::~DecorationPicture() = default;

void DecorationPicture::setId(const QString& id) {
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

void paintDecorationLayers(QPainter& p, const QRectF& box, const std::vector<ProfileLayer>& layers, bool behind,
                           const std::function<QImage(const QString&)>& picture) {
  const double a = box.width();
  for (const ProfileLayer& l : layers) {
    if (l.behind != behind) continue;
    const QImage image = picture(l.file);
    if (image.isNull()) continue;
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

const std::vector<DecorationChoice>& avatarFrames() {
  static const std::vector<DecorationChoice> frames = {
      {"neon", "Неон"},   {"rainbow", "Радуга"},   {"gold", "Золото"}, {"fire", "Пламя"}, {"ice", "Лёд"},
      {"hearts", "Сердечки"}, {"stars", "Звёзды"}, {"wreath", "Венок"}, {"cat", "Ушки"}, {"crown", "Корона"}};
  return frames;
}

const std::vector<DecorationChoice>& profileEffects() {
  static const std::vector<DecorationChoice> effects = {
      {"snow", "Снег"},         {"hearts", "Сердечки"}, {"sparkles", "Искры"},   {"confetti", "Конфетти"},
      {"bubbles", "Пузыри"},    {"leaves", "Листопад"}, {"fireflies", "Светлячки"}, {"sakura", "Сакура"}};
  return effects;
}

namespace {

void star(QPainter& p, QPointF c, double r) {
  QPainterPath path;
  for (int i = 0; i < 10; ++i) {
    const double rad = i % 2 ? r * 0.45 : r;
    const double ang = -M_PI / 2 + i * M_PI / 5;
    const QPointF pt = c + QPointF(rad * std::cos(ang), rad * std::sin(ang));
    if (i == 0) path.moveTo(pt);
    else path.lineTo(pt);
  }
  path.closeSubpath();
  p.drawPath(path);
}

void heart(QPainter& p, QPointF c, double r) {
  QPainterPath path;
  path.moveTo(c + QPointF(0, r * 0.9));
  path.cubicTo(c + QPointF(-r * 1.6, -r * 0.2), c + QPointF(-r * 0.6, -r * 1.3), c + QPointF(0, -r * 0.4));
  path.cubicTo(c + QPointF(r * 0.6, -r * 1.3), c + QPointF(r * 1.6, -r * 0.2), c + QPointF(0, r * 0.9));
  p.drawPath(path);
}

}  // namespace

void paintBuiltInFrame(QPainter& p, const QRectF& box, const QString& frame, double phase, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double a = box.width();
  const QPointF c = box.center();
  const double ring = a * 0.06;
  const QRectF circle = box.adjusted(-ring / 2, -ring / 2, ring / 2, ring / 2);
  auto stroke = [&](const QBrush& brush, double width) {
    p.setPen(QPen(brush, width));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circle);
  };
  const double turn = phase * 360;
  if (frame == QLatin1String("neon")) {
    QColor glow = color;
    glow.setAlphaF(0.35 + 0.25 * std::sin(phase * 2 * M_PI));
    stroke(glow, ring * 2.2);
    stroke(color.lighter(130), ring * 0.8);
  } else if (frame == QLatin1String("rainbow") || frame == QLatin1String("fire") || frame == QLatin1String("ice") ||
             frame == QLatin1String("gold")) {
    QConicalGradient g(c, turn);
    QList<QColor> colours;
    if (frame == QLatin1String("rainbow")) colours = {Qt::red, QColor(255, 200, 0), Qt::green, Qt::cyan, Qt::blue, QColor(160, 0, 255)};
    else if (frame == QLatin1String("fire")) colours = {QColor(0xFF3D00), QColor(0xFFC107), QColor(0xFF6D00)};
    else if (frame == QLatin1String("ice")) colours = {QColor(0xB3E5FC), QColor(0x4FC3F7), QColor(0xE1F5FE)};
    else colours = {QColor(0xFFD54F), QColor(0xB8860B), QColor(0xFFF59D)};
    for (int i = 0; i <= colours.size(); ++i) g.setColorAt(double(i) / colours.size(), colours[i % colours.size()]);
    stroke(g, ring * 1.2);
  } else {
    stroke(color, ring * 0.9);
    p.setPen(Qt::NoPen);
    const double r = a / 2 + ring / 2;
    if (frame == QLatin1String("hearts") || frame == QLatin1String("stars") || frame == QLatin1String("wreath")) {
      const int n = frame == QLatin1String("wreath") ? 14 : 6;
      for (int i = 0; i < n; ++i) {
        const double ang = 2 * M_PI * (double(i) / n + phase / n);
        const QPointF at = c + QPointF(r * std::cos(ang), r * std::sin(ang));
        if (frame == QLatin1String("hearts")) {
          p.setBrush(QColor(0xE91E63));
          heart(p, at, a * 0.07);
        } else if (frame == QLatin1String("stars")) {
          p.setBrush(QColor(0xFFD54F));
          star(p, at, a * 0.08);
        } else {
          p.setBrush(i % 2 ? QColor(0x43A047) : QColor(0x2E7D32));
          p.drawEllipse(at, a * 0.06, a * 0.035);
        }
      }
    } else if (frame == QLatin1String("cat")) {
      p.setBrush(color);
      for (int side : {-1, 1}) {
        QPainterPath ear;
        ear.moveTo(c + QPointF(side * a * 0.18, -a * 0.44));
        ear.lineTo(c + QPointF(side * a * 0.40, -a * 0.62));
        ear.lineTo(c + QPointF(side * a * 0.42, -a * 0.26));
        ear.closeSubpath();
        p.drawPath(ear);
      }
    } else if (frame == QLatin1String("crown")) {
      p.setBrush(QColor(0xFFC107));
      QPainterPath crown;
      const double w = a * 0.5, top = box.top() - a * 0.2, base = box.top() + a * 0.05;
      crown.moveTo(c.x() - w / 2, base);
      crown.lineTo(c.x() - w / 2, top + a * 0.05);
      crown.lineTo(c.x() - w / 4, top + a * 0.14);
      crown.lineTo(c.x(), top);
      crown.lineTo(c.x() + w / 4, top + a * 0.14);
      crown.lineTo(c.x() + w / 2, top + a * 0.05);
      crown.lineTo(c.x() + w / 2, base);
      crown.closeSubpath();
      p.drawPath(crown);
    }
  }
  p.restore();
}

void paintBuiltInEffect(QPainter& p, const QRectF& area, const QString& effect, double phase, double strength) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipRect(area);
  const double areaPx = area.width() * area.height();
  const int total = 24;
  const int n = std::clamp(int(std::lround(total * strength * std::clamp(areaPx / 88000, 0.35, 1.0))), 6, total);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < n; ++i) {
    QRandomGenerator gen(quint32(i * 7919 + 17));
    const double r = gen.generateDouble(), speed = 0.6 + 0.8 * gen.generateDouble();
    const double t = std::fmod(phase * speed + r, 1.0);
    double x = area.left() + area.width() * std::fmod(r * 9.17, 1.0);
    double y = area.top() + area.height() * t;
    const double s = std::min(area.width(), area.height()) * (0.025 + 0.02 * gen.generateDouble());
    QColor colour = Qt::white;
    if (effect == QLatin1String("hearts")) colour = QColor(0xF06292);
    else if (effect == QLatin1String("sparkles")) colour = QColor(0xFFF59D);
    else if (effect == QLatin1String("confetti")) colour = QColor::fromHsvF(std::fmod(r * 3, 1.0), 0.7, 1);
    else if (effect == QLatin1String("bubbles")) y = area.bottom() - area.height() * t;
    else if (effect == QLatin1String("leaves")) colour = QColor::fromHsvF(0.05 + 0.08 * r, 0.85, 0.9);
    else if (effect == QLatin1String("fireflies")) {
      colour = QColor(0xD4E157);
      y = area.top() + area.height() * std::fmod(r * 5.3, 1.0) + s * 3 * std::sin(2 * M_PI * (phase * 2 + r));
    } else if (effect == QLatin1String("sakura")) colour = QColor(0xF8BBD0);
    x += s * 2 * std::sin(2 * M_PI * (t * 2 + r));
    colour.setAlphaF(0.85 * std::clamp(std::min(t, 1 - t) * 6, 0.0, 1.0) + 0.15);
    p.setBrush(colour);
    if (effect == QLatin1String("hearts")) heart(p, {x, y}, s);
    else if (effect == QLatin1String("sparkles")) star(p, {x, y}, s * 1.2);
    else if (effect == QLatin1String("bubbles")) {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(QColor(255, 255, 255, 170), 1.2));
      p.drawEllipse(QPointF(x, y), s, s);
      p.setPen(Qt::NoPen);
    } else if (effect == QLatin1String("confetti") || effect == QLatin1String("leaves")) {
      p.save();
      p.translate(x, y);
      p.rotate(360 * (t * 2 + r));
      p.drawRect(QRectF(-s, -s / 2, s * 2, s));
      p.restore();
    } else p.drawEllipse(QPointF(x, y), s * 0.8, s * 0.8);
  }
  p.restore();
}

// ---- a style's decorations

StyleDecorations::StyleDecorations(QWidget* host)
    : QObject(host), _host(host), _seed(int(QRandomGenerator::global()->bounded(1000000))) {
  connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, [this] { _host->update(); });
}

void StyleDecorations::setStyle(const ProfileStyle& style) {
  _style = style;
  sync();
  _host->update();
}

void StyleDecorations::sync() {
  const bool motion = Appearance::motionOf(_host) && !Motion::reduced() && _host->isVisible();
  auto repaint = [this] { _host->update(); };
  _frameClock.setRunning(motion && _style.frame && _style.layers.empty(), repaint);
  _effectClock.setRunning(motion && _style.decorationEffect.has_value(), repaint);
  _builtInClock.setRunning(motion && _style.effect && !_style.decorationEffect, repaint);
}

QImage StyleDecorations::picture(const QString& id) {
  Providers* providers = Providers::of(_host);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  const auto* entry = DecorationPictures::instance().get(client, providers && providers->media ? providers->media() : nullptr, id);
  return entry && entry->done ? entry->still : QImage();
}

void StyleDecorations::paintBehind(QPainter& p, const QRectF& avatar) {
  paintDecorationLayers(p, avatar, _style.layers, true, [this](const QString& id) { return picture(id); });
}

void StyleDecorations::paintFront(QPainter& p, const QRectF& avatar) {
  if (!_style.layers.empty()) {
    paintDecorationLayers(p, avatar, _style.layers, false, [this](const QString& id) { return picture(id); });
    return;
  }
  if (_style.frame) {
    const double phase = _frameClock.running() ? _frameClock.value() : 0.2;
    paintBuiltInFrame(p, avatar, *_style.frame, phase, Theme::current().scheme().primary);
  }
}

void StyleDecorations::paintEffect(QPainter& p, const QRectF& area) {
  if (const auto& fx = _style.decorationEffect) {
    if (fx->files.isEmpty()) return;
    p.save();
    p.setClipRect(area);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const double t = _effectClock.running() ? _effectClock.time() : 0.35;
    for (int i = 0; i < fx->count; ++i) {
      const double u = t * fx->speed + double(i) / fx->count;
      const double phase = u - std::floor(u);
      QRandomGenerator gen(quint32(_seed + 31 * i));
      const DecorationPose pose = decorationPose(fx->motion, phase, gen.generateDouble());
      const QString file = fx->files[decorationImageIndex(_seed, i, qint64(std::floor(u)), int(fx->files.size()))];
      const QImage image = picture(file);
      if (image.isNull()) continue;
      const double side = std::min(area.width(), area.height()) * fx->size * pose.scale;
      p.save();
      p.translate(area.left() + pose.x * area.width(), area.top() + pose.y * area.height());
      p.rotate(qRadiansToDegrees(pose.rotation));
      p.setOpacity(pose.opacity);
      const QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(side, side), Qt::KeepAspectRatio);
      p.drawImage(QRectF(QPointF(-fitted.width() / 2, -fitted.height() / 2), fitted), image);
      p.restore();
    }
    p.restore();
    return;
  }
  if (_style.effect) {
    const double phase = _builtInClock.running() ? _builtInClock.value() : 0.35;
    paintBuiltInEffect(p, area, *_style.effect, phase, 1);
  }
}

}  // namespace pelk
