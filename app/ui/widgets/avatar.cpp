/*
 * Loads, animates and paints avatars. A widget resolves its face (still picture, moving picture,
 * style) from its spec and the cached user, syncMotion() decides whether it moves, and
 * AvatarPainter draws it, falling back from moving frame to still picture to initials. Singletons
 * share the work between widgets: pictures by reference and size, a limited number of motion
 * slots, and movies that live while a holder names them. Their signals cause repaints or a queued
 * syncMotion(). When decoration reaches outside the avatar, a second widget over an ancestor
 * paints the whole face.
 */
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

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "providers/covered.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "errors.h"
#include "log.h"
#include "media/media_service.h"
#include "media/voice_playback.h"
#include "state/client.h"
#include "state/decoration_store.h"
#include "spawn.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "theme/animation.h"
#include "widgets/avatar_frames.h"
#include "widgets/public_picture.h"

namespace pelk {

namespace {

// Top and bottom colours of the seven initials gradients.
constexpr QRgb kPalette[7][2] = {{0xFF885E, 0xFF516A}, {0xFFCD6A, 0xFFA85C}, {0x82B1FF, 0x665FFF},
                                 {0xA0DE7E, 0x54CB68}, {0x53EDD6, 0x28C9B7}, {0x72D5FD, 0x2A9EF1},
                                 {0xE0A2F3, 0xD669ED}};

// The size is part of the key, so one reference at 48 and at 96 pixels makes two entries, "ref@48"
// and "ref@96", each decoded for its own size.
QString cacheKey(const QString& ref, int px) { return ref + QLatin1Char('@') + QString::number(px); }

// Decodes and crops to a centred square of `px` pixels (cover).
QImage decodeSquare(const QByteArray& bytes, int px) {
  // Runs on a worker thread, so it works on its arguments alone and returns a QImage, which unlike
  // QPixmap may be used outside the GUI thread.
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  const QSize full = reader.size();
  if (full.isValid() && !full.isEmpty()) {
    // Large pictures are shrunk while decoding: 400x200 for 100 pixels gives scale 0.5 and a read
    // at 200x100, of which the middle square from x = 50 is kept. The max with px keeps rounding
    // from leaving a side too short. Smaller pictures are read whole and enlarged below.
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

}  // namespace

AvatarPictures& AvatarPictures::instance() {
  static AvatarPictures* pictures = new AvatarPictures;
  return *pictures;
}

// Meant to be called from painting: it never waits, but returns the held picture or an empty image
// and lets ready() bring the caller back. A load starts only when the book grants the claim for
// this key.
QImage AvatarPictures::image(MediaService* media, const QString& ref, int px) {
  _book.follow(media);
  const QString key = cacheKey(ref, px);
  if (const QImage* held = _book.find(key)) return *held;
  if (media && _book.claim(key)) spawn(load(media, ref, px, _book.round()), QStringLiteral("аватар"));
  return {};
}

bool AvatarPictures::failed(const QString& ref, int px) const { return _book.failed(cacheKey(ref, px)); }

// Arguments are taken by value because the coroutine goes on after the caller has returned, when
// references would dangle. The QPointer turns null if the service is destroyed. The round noted at
// the start is handed back with the result.
QCoro::Task<void> AvatarPictures::load(QPointer<MediaService> media, QString ref, int px, quint64 round) {
  QImage image;
  try {
    if (!media) throw StateError(QStringLiteral("нет медиа"));
    auto fetching = media->fetchPublic(ref);
    const QByteArray bytes = co_await std::move(fetching);
    auto decoding = QtConcurrent::run(decodeSquare, bytes, px);
    image = co_await std::move(decoding);
  } catch (const std::exception& e) {
    // The retry reads the round again when it runs, not the one this failed load began with.
    _book.loadFailed(round, cacheKey(ref, px), e, media, QStringLiteral("аватар"), [this, media, ref, px] {
      spawn(load(media, ref, px, _book.round()), QStringLiteral("аватар"));
    });
  }
  // A failed picture shows the initials until it is asked again.
  if (_book.finish(round, cacheKey(ref, px), image) && !image.isNull()) emit ready(ref);
}

AvatarMotion& AvatarMotion::instance() {
  static AvatarMotion* motion = new AvatarMotion;
  return *motion;
}

// May be called again and again: an owner that has a slot keeps it, and one that is hidden or
// switched off gives it back. True means the owner may move now.
bool AvatarMotion::sync(const QString& owner, bool visible, bool enabled) {
  if (!visible || !enabled) {
    drop(owner);
    return false;
  }
  if (_slots.contains(owner)) return true;
  // A refused owner is not remembered; it has to ask again, which avatars do when freed() is
  // emitted.
  if (_slots.size() >= kSlots) return false;
  _slots.insert(owner);
  return true;
}

void AvatarMotion::drop(const QString& owner) {
  // Emitted only when a slot was really given back. Avatars answer freed() with a sync that may
  // call drop() again, so an unconditional signal would keep them syncing each other without end.
  if (_slots.remove(owner)) emit freed();
}

void AvatarMotion::syncList(const QObject* holder, const QRectF& area, const std::vector<ListFace>& faces,
                            bool enabled, QSet<QString>& owners) {
  QSet<QString> listed, playing;
  for (const ListFace& face : faces) {
    const QRectF inside = face.box.intersected(area);
    // At least half the height has to show: a face 40 high needs 20 inside the area, while any
    // width above zero is enough.
    const bool visible = inside.width() > 0 && inside.height() >= face.box.height() / 2;
    listed.insert(face.owner);
    if (sync(face.owner, visible, enabled)) playing.insert(face.picture);
  }
  // owners enters with the faces of the previous call and leaves with those of this one; faces no
  // longer listed lose their slot. This comes after the loop, so a slot released here can be taken
  // only by a later sync.
  for (const QString& gone : owners - listed) drop(gone);
  owners = std::move(listed);
  AvatarMovies::instance().hold(holder, playing);
}

// Members are destroyed in reverse order: owner goes first and ends the connections made with it
// as context, and the movie goes before the buffer it reads from. The alive flag is shared, so
// code still waiting for the player can tell that the struct is gone.
struct AvatarMovies::Movie {
  QByteArray bytes;
  QBuffer buffer;
  QMovie movie;
  std::unique_ptr<MpvPlayer> player;  // a video's
  QImage videoFrame;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool failed = false;
  bool running = false;
  // The last frame handed out, at its size.
  quint64 serial = 0;
  // Differs from the first serial, so the first frame asked for is scaled and not taken from the
  // empty cache.
  quint64 scaledSerial = ~quint64(0);
  QSize scaledSize;
  QImage scaled;
  QObject owner;
  ~Movie() {
    *alive = false;
    releaseLoopPlayer(player, &owner);
  }
};

AvatarMovies& AvatarMovies::instance() {
  static AvatarMovies* movies = new AvatarMovies;
  return *movies;
}

bool AvatarMovies::playing(const QString& ref) const {
  const auto it = _movies.constFind(ref);
  return it != _movies.constEnd() && (*it)->running && !(*it)->failed;
}

QImage AvatarMovies::frame(MediaService* media, const QString& ref, int px, bool gifs) {
  return frame(media, ref, QSize(px, px), gifs);
}

// The first call for a reference only starts the load and returns an empty image; later calls
// return the current frame, cropped to fill the size. Without gifs a movie that is not a video
// yields nothing, though its entry stays.
QImage AvatarMovies::frame(MediaService* media, const QString& ref, QSize size, bool gifs) {
  const auto it = _movies.constFind(ref);
  if (it != _movies.constEnd()) {
    Movie& m = **it;
    if (m.failed || !m.running || (!gifs && !m.player) || size.isEmpty()) return {};
    const QImage image = m.player ? m.videoFrame : m.movie.currentImage();
    if (image.isNull()) return {};
    // One scaled copy is kept per movie. Repaints at one size reuse it until the next frame, while
    // callers alternating between two sizes make it scale each time.
    if (m.scaledSerial != m.serial || m.scaledSize != size) {
      const QImage filled = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
      m.scaled = filled.copy(QRect(QPoint((filled.width() - size.width()) / 2, (filled.height() - size.height()) / 2), size));
      m.scaledSerial = m.serial;
      m.scaledSize = size;
    }
    return m.scaled;
  }
  if (!media) return {};
  auto movie = std::make_shared<Movie>();
  // Entered before the load starts, so repaints in the meantime find the entry and do not start a
  // second download. prune() removes it again unless some holder names the reference.
  _movies.insert(ref, movie);
  // The lambda captures nothing: a coroutine does not keep its closure alive, and this one ends
  // with the function, whereas parameters are copied into the coroutine. The weak pointer lets
  // prune() discard the movie during the download.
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
    const auto kind = sniffPicture(bytes);
    // A still picture or unknown data marks the entry as failed. frame() then returns nothing, the
    // painter uses the still picture, and the entry prevents another download while it is held.
    if (!kind || *kind == PictureKind::image) {
      m->failed = true;
      co_return;
    }
    m->bytes = bytes;
    // The callbacks stored inside the movie use a raw pointer; a shared one would make the movie
    // own itself and outlive prune().
    Movie* raw = m.get();
    auto ready = [ref, raw] {
      ++raw->serial;
      emit AvatarMovies::instance().frameReady(ref);
    };
    if (*kind == PictureKind::video) {
      std::shared_ptr<bool> alive = m->alive;
      // Gives up the shared pointer before waiting, so the coroutine does not keep a pruned movie
      // alive. From here raw may be touched after the wait only if alive is still true.
      m.reset();
      try {
        auto starting = startLoopPlayer(
            raw->player, &raw->owner, bytes, alive,
            [raw, ready](const QImage& frame) {
              raw->videoFrame = frame;
              raw->running = true;
              ready();
            },
            [raw](const QString& text) {
              debugLog(QStringLiteral("видео профиля: ") + text);
              raw->failed = true;
            });
        co_await std::move(starting);
      } catch (const std::exception& e) {
        if (*alive) {
          debugLog(QStringLiteral("видео профиля: ") + errorText(e));
          raw->failed = true;
        }
      }
      co_return;
    }
    m->buffer.setData(m->bytes);
    m->movie.setDevice(&m->buffer);
    // Keeps the decoded frames, so further loops do not decode them again.
    m->movie.setCacheMode(QMovie::CacheAll);
    // Connected before start(), so the first frame is already counted and announced.
    QObject::connect(&m->movie, &QMovie::frameChanged, &m->owner, ready);
    if (!m->movie.isValid()) {
      m->failed = true;
      co_return;
    }
    m->running = true;
    m->movie.start();
  };
  spawn(load(media, ref, movie), QStringLiteral("аватар"));
  return {};
}

QImage AvatarMovies::coverFrame(QWidget* owner, MediaService* media, const QString& ref, QSize size) {
  const bool motion = owner->isVisible() && !ref.isEmpty() && Appearance::motionOf(owner) && !Motion::reduced();
  // The hold is renewed or given up on every call, before the frame is asked for; otherwise the
  // next prune() would drop the movie that frame() enters.
  hold(owner, motion ? QSet<QString>{ref} : QSet<QString>{});
  return motion ? frame(media, ref, size) : QImage();
}

// The given set replaces the holder's earlier one, and an empty set ends the hold. Either way
// movies that nobody names any more are dropped at once.
void AvatarMovies::hold(const QObject* holder, const QSet<QString>& refs) {
  if (!_held.contains(holder) && !refs.isEmpty()) {
    // By the time destroyed arrives the holder is only partly there, so its pointer serves as a
    // key and is not followed.
    connect(holder, &QObject::destroyed, this, [this, holder] {
      _held.remove(holder);
      prune();
    });
  }
  if (refs.isEmpty()) {
    _held.remove(holder);
  } else {
    _held.insert(holder, refs);
  }
  prune();
}

// Collects what all holders want and erases the rest. Erasing releases the map's shared pointer,
// which ends a playing movie and makes the weak pointer of one still loading expire.
void AvatarMovies::prune() {
  QSet<QString> kept;
  for (const QSet<QString>& refs : std::as_const(_held)) kept |= refs;
  for (auto it = _movies.begin(); it != _movies.end();) {
    if (kept.contains(it.key())) {
      ++it;
    } else {
      it = _movies.erase(it);
    }
  }
}

// Takes the first letter or digit of each word until two are found, skipping words that have
// neither: "* anna (2) lee" gives "A2". With none at all the result is "?".
QString AvatarPainter::initials(const QString& name) {
  QString out;
  int found = 0;
  const QStringList words = name.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  for (const QString& word : words) {
    // Walks whole code points, so a letter outside the basic plane is not split into two
    // surrogates.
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
  // Negated as unsigned, since the smallest qint64 has no positive counterpart. -9 becomes 9, and
  // 9 % 7 picks gradient 2.
  const quint64 magnitude = id < 0 ? quint64(0) - quint64(id) : quint64(id);
  return int(magnitude % 7);
}

std::pair<QColor, QColor> AvatarPainter::palette(int index) {
  // The index is not checked and has to be 0 to 6, as paletteIndex() returns it.
  return {QColor::fromRgb(kPalette[index][0]), QColor::fromRgb(kPalette[index][1])};
}

std::optional<QString> AvatarPainter::pictureOf(const AvatarSpec& spec, UsersModel* users) {
  if (spec.picture && !spec.picture->isEmpty()) return spec.picture;
  if (spec.kind != AvatarKind::user || !users) return std::nullopt;
  const auto user = users->publicCached(spec.id);
  if (user && user->avatar && !user->avatar->isEmpty()) return user->avatar;
  return std::nullopt;
}

AvatarFace AvatarPainter::faceOf(const AvatarSpec& spec, UsersModel* users, PelkClient* client) {
  return faceOf(spec, spec.kind == AvatarKind::user && users ? users->publicCached(spec.id) : std::nullopt, client);
}

// Each part falls back on its own: a spec with only a still picture can still take its moving one
// from the user. An empty reference counts as absent, and a style in the spec replaces the user's
// as a whole.
AvatarFace AvatarPainter::faceOf(const AvatarSpec& spec, const std::optional<UserPublic>& user, PelkClient* client) {
  AvatarFace face;
  const auto given = [](const std::optional<QString>& ref) { return ref && !ref->isEmpty() ? ref : std::nullopt; };
  face.picture = given(spec.picture);
  face.animated = given(spec.animated);
  if (user) {
    if (!face.picture) face.picture = given(user->avatar);
    if (!face.animated) face.animated = given(user->avatarAnim);
  }
  if (spec.style) {
    face.style = *spec.style;
  } else if (user) {
    face.style = client ? DecorationStore::styleOf(client, *user) : user->style.value_or(ProfileStyle{});
  }
  return face;
}

QMarginsF AvatarPainter::reach(const ProfileStyle& style, double size) {
  QMarginsF out;
  if (const auto frame = avatarFrameById(style.frame)) out = avatarFrameReach(*frame, size);
  const QMarginsF layers = decorationLayersReach(style.layers, size);
  // The larger need on each side, not the sum, because frame and layers both start from the same
  // box: 4 and 6 give 6.
  return QMarginsF(std::max(out.left(), layers.left()), std::max(out.top(), layers.top()),
                   std::max(out.right(), layers.right()), std::max(out.bottom(), layers.bottom()));
}

void AvatarPainter::paint(QPainter& p, const QRectF& box, const AvatarSpec& spec, bool rounded, const QImage& picture,
                          const QColor& ring) {
  AvatarDraw draw;
  draw.rounded = rounded;
  draw.picture = picture;
  draw.ring = ring;
  paint(p, box, spec, ProfileStyle{}, draw);
}

// Paints from back to front: the layers behind, the picture or the gradient with initials, the
// frame, the layers in front, and last the online dot, so that nothing covers it.
void AvatarPainter::paint(QPainter& p, const QRectF& box, const AvatarSpec& spec, const ProfileStyle& style,
                          const AvatarDraw& draw) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const double size = box.width();
  if (draw.layer) paintDecorationLayers(p, box, style.layers, true, draw.layer);
  QPainterPath shape;
  if (draw.rounded) {
    shape.addRoundedRect(box, 0.3 * size, 0.3 * size);
  } else {
    shape.addEllipse(box);
  }
  if (!draw.picture.isNull()) {
    p.save();
    // Intersecting keeps the caller's own clip in force. The inner save and restore limit this
    // clip to the picture; the frame and layers drawn later have to reach past the shape.
    p.setClipPath(shape, Qt::IntersectClip);
    p.drawImage(fittedRect(draw.picture.size(), box, PictureFit::cover), draw.picture);
    p.restore();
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
  if (const auto frame = avatarFrameById(style.frame))
    paintAvatarFrame(p, box, *frame, draw.framePhase, frameColourOf(style), draw.rounded);
  if (draw.layer) paintDecorationLayers(p, box, style.layers, false, draw.layer);
  if (spec.online) {
    const double d = 0.28 * size;
    const double border = 0.05 * size;
    const QRectF dot(box.right() - d, box.bottom() - d, d, d);
    p.setPen(QPen(draw.ring, border));
    p.setBrush(Theme::current().colors().online);
    // The outline is centred on the ellipse, so the ellipse is inset by half of it. At size 50 the
    // dot is 14 wide with a 2.5 border, and an 11.5 ellipse makes the outer edge fill exactly 14.
    p.drawEllipse(dot.adjusted(border / 2, border / 2, -border / 2, -border / 2));
  }
  p.restore();
}

void AvatarPainter::paintFace(QPainter& p, const QRectF& box, const AvatarSpec& spec, const AvatarFace& face,
                              const AvatarSources& from, AvatarDraw draw, bool moving, bool gifs) {
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // Asks for device pixels, rounded up so that the picture is never smaller than its place: 41
  // wide at a ratio of 1.25 is 51.25 and gives 52.
  const int px = int(std::ceil(box.width() * dpr));
  // The frame is empty while the movie loads or after it failed; the next line then fills in the
  // still picture, so there is no gap.
  if (moving && face.animated) draw.picture = AvatarMovies::instance().frame(from.media, *face.animated, px, gifs);
  if (draw.picture.isNull() && face.picture) draw.picture = AvatarPictures::instance().image(from.media, *face.picture, px);
  if (!face.style.layers.empty() && from.client) {
    const double ms = draw.layerMs;
    // from is captured by reference, which holds because draw is used only within this call.
    draw.layer = [&from, ms](const QString& id) -> QImage {
      const auto* entry = DecorationPictures::instance().get(from.client, from.media, id);
      return entry && entry->done ? entry->at(ms) : QImage();
    };
  }
  paint(p, box, spec, face.style, draw);
}

// This function may be kept for later, so it holds guarded pointers and checks the client on each
// use. Layers are taken at time 0, which leaves them still.
std::function<QImage(const QString&)> AvatarPainter::stillLayers(QPointer<PelkClient> client, QPointer<MediaService> media) {
  return [client, media](const QString& id) -> QImage {
    if (!client) return {};
    const auto* entry = DecorationPictures::instance().get(client, media, id);
    return entry && entry->done ? entry->at(0) : QImage();
  };
}

AvatarSources AvatarSources::of(const QWidget* w) {
  AvatarSources out;
  Providers* providers = w ? Providers::of(w) : nullptr;
  if (!providers) return out;
  out.media = providers->media ? providers->media() : nullptr;
  out.client = providers->pelkClient();
  out.users = providers->users();
  return out;
}

// ---- the motion marker

void AvatarMotion::allow(QWidget* home) { home->setProperty("pelkAvatarMotion", true); }

// The search begins at the widget itself, so one mark set by allow() covers everything below it.
bool AvatarMotion::active(const QWidget* w) {
  for (; w; w = w->parentWidget()) {
    if (w->property("pelkAvatarMotion").toBool()) return true;
  }
  return false;
}

// ---- the control

// Draws the whole face over the avatar's parent, with room for what reaches outside.
class Avatar::Spill : public QWidget {
 public:
  Spill(Avatar* avatar, QWidget* parent) : QWidget(parent), _avatar(avatar) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }
  QMarginsF margins;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!_avatar) return;
    QPainter p(this);
    // The margins shift the box, so the face lands exactly over the avatar while the decoration
    // has the space around it.
    _avatar->paintFace(p, QRectF(QPointF(margins.left(), margins.top()), QSizeF(_avatar->size())));
  }

 private:
  QPointer<Avatar> _avatar;
};

Avatar::Avatar(AvatarSpec spec, double size, QWidget* parent) : QWidget(parent), _spec(std::move(spec)), _size(size) {
  // Runs once right here as well, which gives the avatar its first size before it is shown.
  onThemeChanged(this, [this] {
    const int s = Theme::current().px(_size);
    setFixedSize(s, s);
    placeSpill();
    update();
  });
  auto repaint = [this] {
    update();
    if (_spill) _spill->update();
  };
  // Repaints for any finished picture, not just its own; the repaint looks up the cache again and
  // finds out by itself.
  connect(&AvatarPictures::instance(), &AvatarPictures::ready, this, repaint);
  connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, repaint);
  connect(&AvatarMovies::instance(), &AvatarMovies::frameReady, this, [this, repaint](const QString& ref) {
    if (_moving && _face.animated == ref) repaint();
  });
  connect(&AvatarMotion::instance(), &AvatarMotion::freed, this, [this] { queueSync(); });
  connect(&Covered::instance(), &Covered::changed, this, [this] { queueSync(); });
}

Avatar::~Avatar() {
  AvatarMotion::instance().drop(owner());
  delete _spill;
}

// The address serves as the key, unique among the avatars alive at one time, so the destructor has
// to drop the slot before the address can be used again.
QString Avatar::owner() const { return QStringLiteral("avatar:%1").arg(quintptr(this)); }

QWidget* Avatar::spill() const { return _spill; }

void Avatar::setSpec(AvatarSpec spec) {
  if (spec == _spec) return;
  _spec = std::move(spec);
  syncMotion();
  update();
}

// play lets the picture move without a slot. An empty animateFrame makes the frame and layers
// follow play; a value sets them apart from it.
void Avatar::setPlay(bool play, std::optional<bool> animateFrame) {
  _play = play;
  _animateFrame = animateFrame;
  syncMotion();
}

void Avatar::setRing(QColor ring) {
  _ring = ring;
  update();
}

AvatarFace Avatar::face() const { return _face; }

void Avatar::refreshFace() {
  Providers* providers = Providers::of(this);
  AvatarFace face = AvatarPainter::faceOf(_spec, _users, providers ? providers->pelkClient() : nullptr);
  if (face == _face) return;
  _face = std::move(face);
  update();
  if (_spill) _spill->update();
}

void Avatar::showEvent(QShowEvent*) {
  // An avatar shown afresh asks again for pictures that failed before.
  AvatarPictures::instance().retryFailed();
  // Done on showing, not in the constructor, because providers and scroll area are looked up
  // through the parents.
  follow();
  syncMotion();
}

void Avatar::hideEvent(QHideEvent*) { syncMotion(); }

void Avatar::moveEvent(QMoveEvent*) {
  placeSpill();
  queueSync();
}

void Avatar::resizeEvent(QResizeEvent*) { placeSpill(); }

bool Avatar::event(QEvent* e) {
  // Under a new parent the old filters, the spill and the followed scroll area no longer fit;
  // clearing _followed makes the next show look them up again.
  if (e->type() == QEvent::ParentChange) {
    watchUpTo(nullptr);
    delete _spill;
    _followed = false;
  }
  return QWidget::event(e);
}

void Avatar::follow() {
  if (_followed) return;
  _followed = true;
  Providers* providers = Providers::of(this);
  if (!_users && providers) {
    _users = providers->users();
    if (_users) connect(_users, &UsersModel::changed, this, [this] { syncMotion(); });
  }
  // The own draft decoration lives in the client's preferences.
  if (PelkClient* client = providers ? providers->pelkClient() : nullptr)
    connect(client, &PelkClient::changed, this, [this] { syncMotion(); });
  // The nearest scroll area: its movement changes what is visible.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
      _scroll = area;
      connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { queueSync(); });
      connect(area->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { queueSync(); });
      break;
    }
  }
}

// Gathers the many moves and scroll steps of one turn of the event loop into a single
// syncMotion(). It also keeps a freed() emitted inside a sync from starting another one within it.
// The flag is cleared first, so that sync can queue the next.
void Avatar::queueSync() {
  if (_syncQueued) return;
  _syncQueued = true;
  QTimer::singleShot(0, this, [this] {
    _syncQueued = false;
    syncMotion();
  });
}

bool Avatar::visibleInScroll() const {
  if (!_scroll) return true;
  const auto* area = static_cast<const QAbstractScrollArea*>(_scroll.data());
  const QWidget* view = area->viewport();
  const QRect mine(mapToGlobal(QPoint(0, 0)), size());
  const QRect theirs(view->mapToGlobal(QPoint(0, 0)), view->size());
  const QRect inside = mine & theirs;
  // Doubled instead of halved to stay exact with integers: a height of 41 needs 21 visible rows,
  // not 20.
  return inside.width() > 0 && 2 * inside.height() >= height();
}

// The one place where motion is decided, called on showing, hiding, new data and queued changes.
// The face is refreshed first because everything below depends on it.
void Avatar::syncMotion() {
  refreshFace();
  const AvatarFace& f = _face;
  // Under the lock screen nothing moves.
  const bool shown = isVisible() && !Covered::of(this);
  const bool motion = Appearance::motionOf(this) && !Motion::reduced();
  bool moving = false;
  if (f.animated && shown) {
    // An avatar told to play needs no slot and gives back one it had, leaving it to the others.
    if (_play) {
      moving = true;
      AvatarMotion::instance().drop(owner());
    } else if (AvatarMotion::active(this)) {
      Providers* providers = Providers::of(this);
      PelkClient* client = providers ? providers->pelkClient() : nullptr;
      const bool enabled = !client || client->prefs().autoplayCircles();
      moving = AvatarMotion::instance().sync(owner(), visibleInScroll(), enabled);
    }
  } else {
    AvatarMotion::instance().drop(owner());
  }
  if (moving != _moving) {
    // Stored before the hold below is changed, so the state that painting reads and the movies
    // kept alive agree once this method ends.
    _moving = moving;
    update();
    if (_spill) _spill->update();
  }
  AvatarMovies::instance().hold(this, moving ? QSet<QString>{*f.animated} : QSet<QString>{});
  // The clock runs only if there is a frame or layer to move. The motion setting counts here but
  // not for the picture above, where paintFace() applies it.
  const bool animate = _animateFrame.value_or(_play) && motion && shown &&
                       (avatarFrameById(f.style.frame) || !f.style.layers.empty());
  _frameClock.setRunning(animate, [this] {
    update();
    if (_spill) _spill->update();
  });
  placeSpill();
}

// Fits the spill to the present style, size and place, and may be called at any time. With nothing
// reaching outside it is hidden and the avatar paints itself again.
void Avatar::placeSpill() {
  QWidget* parent = parentWidget();
  const QMarginsF reach = parent ? AvatarPainter::reach(_face.style, width()) : QMarginsF();
  if (reach.isNull()) {
    if (_spill) _spill->hide();
    return;
  }
  // Glows fade out a little past the drawn reach.
  const double fade = 0.1 * width();
  // Rounded up to whole pixels so nothing is cut off: at width 50 a reach of 6.2 plus the fade of
  // 5 makes a margin of 12.
  const QMargins m(int(std::ceil(reach.left() + fade)), int(std::ceil(reach.top() + fade)),
                   int(std::ceil(reach.right() + fade)), int(std::ceil(reach.bottom() + fade)));
  QWidget* host = spillHost(m);
  if (!_spill) _spill = new Spill(this, host);
  // setParent() hides a widget, so the setVisible() further down has to come after it.
  if (_spill->parentWidget() != host) _spill->setParent(host);
  watchUpTo(host);
  _spill->margins = QMarginsF(m);
  _spill->setGeometry(QRect(mapTo(host, QPoint(0, 0)), size()).marginsAdded(m));
  _spill->setVisible(isVisible());
  if (host != parent) {
    // Drawn over the rows around, which it reaches into.
    _spill->raise();
    _spill->update();
    return;
  }
  // Right above the avatar: what was stacked over the avatar stays over its decoration.
  const QObjectList& siblings = parent->children();
  QWidget* next = nullptr;
  // Children are listed in stacking order, so the first ordinary widget after the avatar is the
  // one directly above it; the spill itself and separate windows are skipped.
  for (qsizetype i = siblings.indexOf(this) + 1; i < siblings.size() && !next; ++i) {
    auto* w = qobject_cast<QWidget*>(siblings[i]);
    if (w && w != _spill && !w->isWindow()) next = w;
  }
  if (next) {
    _spill->stackUnder(next);
  } else {
    _spill->raise();
  }
  _spill->update();
}

QWidget* Avatar::spillHost(const QMargins& m) const {
  QWidget* parent = parentWidget();
  // The parent when it has room; else the nearest widget above with room, never past a
  // scroll area's viewport nor onto the window itself.
  for (QWidget* w = parent; w && !w->isWindow(); w = w->parentWidget()) {
    // An avatar of 50 with margins of 12 needs a free 74x74 around it. If no widget on the way up
    // has that, the parent is used and clips what does not fit.
    if (w->rect().contains(QRect(mapTo(w, QPoint(0, 0)), size()).marginsAdded(m))) return w;
    const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
    if (area && area->viewport() == w) break;
  }
  return parent;
}

void Avatar::watchUpTo(QWidget* host) {
  // The old filters go first, since the chain of parents may have changed since the last call.
  for (const QPointer<QWidget>& w : _watched)
    if (w) w->removeEventFilter(this);
  _watched.clear();
  if (!host) return;
  // Up to the host: a resize there may give room, a move below it moves the avatar in it.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    w->installEventFilter(this);
    _watched.emplace_back(w);
    // The host is watched too, but nothing above it: avatar and spill move together there.
    if (w == host) break;
  }
}

bool Avatar::eventFilter(QObject* watched, QEvent* e) {
  // A move of the host carries the spill along and needs no work, whereas its resize may change
  // which widget has room. The event itself is passed on, not consumed.
  const bool host = _spill && watched == _spill->parentWidget();
  if (e->type() == QEvent::Resize || (e->type() == QEvent::Move && !host)) placeSpill();
  return QWidget::eventFilter(watched, e);
}

void Avatar::paintFace(QPainter& p, const QRectF& box) {
  AvatarDraw draw;
  draw.rounded = Appearance::roundedAvatarsOf(this);
  draw.ring = _ring.value_or(Theme::current().scheme().surface);
  // A frame whose motion stopped stays where its clock stopped; 0.2 only for one that never moved.
  if (_frameClock.started()) {
    draw.framePhase = _frameClock.value();
    // The position in the clock's period, turned into the milliseconds by which the layers choose
    // their frame.
    draw.layerMs = _frameClock.time() * double(_frameClock.periodMs());
  }
  const AvatarSources from = AvatarSources::of(this);
  // Videos follow the caller alone; GIFs also the look's motion setting.
  AvatarPainter::paintFace(p, box, _spec, _face, from, draw, _moving, Appearance::motionOf(this) && !Motion::reduced());
}

void Avatar::paintEvent(QPaintEvent*) {
  // The spill already paints the whole face; painting here as well would lay translucent edges
  // over each other twice.
  if (_spill && _spill->isVisible()) return;
  QPainter p(this);
  paintFace(p, QRectF(rect()));
}

}  // namespace pelk
