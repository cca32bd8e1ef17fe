#include "widgets/avatar.h"

#include <QBuffer>
#include <QImageReader>
#include <QMovie>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "providers/providers.h"
#include "appearance/appearance.h"
#include "errors.h"
#include "log.h"
#include "media/media_service.h"
#include "spawn.h"
#include "state/users_model.h"
#include "theme/theme.h"

namespace pelk {

namespace {

// Top and bottom colours of the seven initials gradients.
constexpr QRgb kPalette[7][2] = {{0xFF885E, 0xFF516A}, {0xFFCD6A, 0xFFA85C}, {0x82B1FF, 0x665FFF},
                                 {0xA0DE7E, 0x54CB68}, {0x53EDD6, 0x28C9B7}, {0x72D5FD, 0x2A9EF1},
                                 {0xE0A2F3, 0xD669ED}};

QString cacheKey(const QString& ref, int px) { return ref + QLatin1Char('@') + QString::number(px); }

// Decodes and crops to a centred square of `px` pixels (cover).
QImage decodeSquare(const QByteArray& bytes, int px) {
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  const QSize full = reader.size();
  if (full.isValid() && !full.isEmpty()) {
    const double scale = double(px) / std::min(full.width(), full.height());
    if (scale < 1) reader.setScaledSize(QSize(std::max(px, qRound(full.width() * scale)),
                                              std::max(px, qRound(full.height() * scale))));
  }
  QImage image = reader.read();
  if (image.isNull()) return image;
  image = image.scaled(px, px, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  const QRect square((image.width() - px) / 2, (image.height() - px) / 2, px, px);
  return image.copy(square).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QCoro::Task<void> loadPicture(QPointer<MediaService> media, QString ref, int px) {
  AvatarPictures& pictures = AvatarPictures::instance();
  QImage image;
  try {
    if (!media) throw StateError(QStringLiteral("нет медиа"));
    auto fetching = media->fetchPublic(ref);
    const QByteArray bytes = co_await std::move(fetching);
    auto decoding = QtConcurrent::run(decodeSquare, bytes, px);
    image = co_await std::move(decoding);
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("аватар"), QString::fromUtf8(e.what()));
  }
  pictures.finish(ref, px, image);
}

}  // namespace

AvatarPictures& AvatarPictures::instance() {
  static AvatarPictures* pictures = new AvatarPictures;
  return *pictures;
}

QImage AvatarPictures::image(MediaService* media, const QString& ref, int px) {
  const QString key = cacheKey(ref, px);
  const auto it = _images.constFind(key);
  if (it != _images.constEnd()) return *it;
  if (!media || _loading.contains(key)) return {};
  _loading.insert(key);
  spawn(loadPicture(media, ref, px), QStringLiteral("аватар"));
  return {};
}

void AvatarPictures::finish(const QString& ref, int px, const QImage& image) {
  const QString key = cacheKey(ref, px);
  _loading.remove(key);
  // A failed picture stays a null image: the initials show and it is not asked again.
  _images.insert(key, image);
  if (!image.isNull()) emit ready(ref);
}

void AvatarPictures::clear() {
  _images.clear();
}

AvatarMotion& AvatarMotion::instance() {
  static AvatarMotion* motion = new AvatarMotion;
  return *motion;
}

bool AvatarMotion::sync(const QString& owner, bool visible, bool enabled) {
  if (!visible || !enabled) {
    drop(owner);
    return false;
  }
  if (_slots.contains(owner)) return true;
  if (_slots.size() >= kSlots) return false;
  _slots.insert(owner);
  return true;
}

void AvatarMotion::drop(const QString& owner) {
  if (_slots.remove(owner)) emit freed();
}

struct AvatarMovies::Movie {
  QByteArray bytes;
  QBuffer buffer;
  QMovie movie;
  int px = 0;
  bool failed = false;
};

AvatarMovies& AvatarMovies::instance() {
  static AvatarMovies* movies = new AvatarMovies;
  return *movies;
}

QImage AvatarMovies::frame(MediaService* media, const QString& ref, int px) {
  const auto it = _movies.constFind(ref);
  if (it != _movies.constEnd()) {
    const auto& m = *it;
    if (m->failed || m->movie.state() != QMovie::Running) return {};
    const QImage image = m->movie.currentImage();
    return image.scaled(px, px, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  }
  if (!media) return {};
  auto movie = std::make_shared<Movie>();
  movie->px = px;
  _movies.insert(ref, movie);
  auto load = [](QPointer<MediaService> media, QString ref, std::weak_ptr<Movie> weak) -> QCoro::Task<void> {
    QByteArray bytes;
    try {
      if (!media) throw StateError(QStringLiteral("нет медиа"));
      auto fetching = media->fetchPublic(ref);
      bytes = co_await std::move(fetching);
    } catch (const std::exception& e) {
      debugLog(QStringLiteral("аватар"), QString::fromUtf8(e.what()));
    }
    auto m = weak.lock();
    if (!m) co_return;
    if (bytes.isEmpty()) {
      m->failed = true;
      co_return;
    }
    m->bytes = bytes;
    m->buffer.setData(m->bytes);
    m->movie.setDevice(&m->buffer);
    m->movie.setCacheMode(QMovie::CacheAll);
    QObject::connect(&m->movie, &QMovie::frameChanged, &AvatarMovies::instance(),
                     [ref] { emit AvatarMovies::instance().frameReady(ref); });
    if (!m->movie.isValid()) {
      m->failed = true;
      co_return;
    }
    m->movie.start();
  };
  spawn(load(media, ref, movie), QStringLiteral("аватар"));
  return {};
}

void AvatarMovies::keepOnly(const QSet<QString>& refs) {
  for (auto it = _movies.begin(); it != _movies.end();) {
    if (refs.contains(it.key())) {
      ++it;
    } else {
      it = _movies.erase(it);
    }
  }
}

QString AvatarPainter::initials(const QString& name) {
  QString out;
  int found = 0;
  const QStringList words = name.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  for (const QString& word : words) {
    for (const uint cp : word.toUcs4()) {
      const QChar::Category c = QChar::category(char32_t(cp));
      const bool letter = c >= QChar::Letter_Uppercase && c <= QChar::Letter_Other;
      const bool number = c >= QChar::Number_DecimalDigit && c <= QChar::Number_Other;
      if (letter || number) {
        const char32_t upper = QChar::toUpper(char32_t(cp));
        out += QString::fromUcs4(&upper, 1);
        ++found;
        break;
      }
    }
    if (found == 2) break;
  }
  return out.isEmpty() ? QStringLiteral("?") : out;
}

int AvatarPainter::paletteIndex(qint64 id) {
  const quint64 magnitude = id < 0 ? quint64(0) - quint64(id) : quint64(id);
  return int(magnitude % 7);
}

std::pair<QColor, QColor> AvatarPainter::palette(int index) {
  return {QColor::fromRgb(kPalette[index][0]), QColor::fromRgb(kPalette[index][1])};
}

std::optional<QString> AvatarPainter::pictureOf(const AvatarSpec& spec, UsersModel* users) {
  if (spec.picture && !spec.picture->isEmpty()) return spec.picture;
  if (spec.kind != AvatarKind::user || !users) return std::nullopt;
  const auto user = users->publicCached(spec.id);
  if (user && user->avatar && !user->avatar->isEmpty()) return user->avatar;
  return std::nullopt;
}

void AvatarPainter::paint(QPainter& p, const QRectF& box, const AvatarSpec& spec, bool rounded, const QImage& picture,
                          const QColor& ring) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const double size = box.width();
  QPainterPath shape;
  if (rounded) {
    shape.addRoundedRect(box, 0.3 * size, 0.3 * size);
  } else {
    shape.addEllipse(box);
  }
  if (!picture.isNull()) {
    p.setClipPath(shape);
    p.drawImage(box, picture);
    p.setClipping(false);
  } else {
    const auto [top, bottom] = palette(paletteIndex(spec.paletteId()));
    QLinearGradient fill(box.center().x(), box.top(), box.center().x(), box.bottom());
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.fillPath(shape, fill);
    QFont f = p.font();
    f.setPixelSize(std::max(1, qRound(0.38 * size)));
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, initials(spec.name));
  }
  if (spec.online) {
    const double d = 0.28 * size;
    const double border = 0.05 * size;
    const QRectF dot(box.right() - d, box.bottom() - d, d, d);
    p.setPen(QPen(ring, border));
    p.setBrush(Theme::current().colors().online);
    p.drawEllipse(dot.adjusted(border / 2, border / 2, -border / 2, -border / 2));
  }
  p.restore();
}

Avatar::Avatar(AvatarSpec spec, double size, QWidget* parent) : QWidget(parent), _spec(std::move(spec)), _size(size) {
  onThemeChanged(this, [this] {
    const int s = Theme::current().px(_size);
    setFixedSize(s, s);
    update();
  });
  connect(&AvatarPictures::instance(), &AvatarPictures::ready, this, [this] { update(); });
}

void Avatar::setSpec(AvatarSpec spec) {
  _spec = std::move(spec);
  update();
}

void Avatar::showEvent(QShowEvent*) { follow(); }

void Avatar::follow() {
  if (_users || _spec.kind != AvatarKind::user) return;
  Providers* providers = Providers::of(this);
  _users = providers ? providers->users() : nullptr;
  if (_users) connect(_users, &UsersModel::changed, this, [this] { update(); });
}

void Avatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  Providers* providers = Providers::of(this);
  const auto ref = AvatarPainter::pictureOf(_spec, _users);
  QImage picture;
  if (ref) {
    MediaService* media = providers && providers->media ? providers->media() : nullptr;
    picture = AvatarPictures::instance().image(media, *ref, int(std::ceil(devicePixelRatioF() * width())));
  }
  AvatarPainter::paint(p, QRectF(rect()), _spec, Appearance::roundedAvatarsOf(this), picture,
                       Theme::current().scheme().surface);
}

}  // namespace pelk
