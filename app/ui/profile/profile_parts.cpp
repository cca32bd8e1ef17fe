/*
 * Draws and lays out the parts of a profile page: the header with cover, avatar and name, the
 * buttons, the info rows, and two containers that arrange cards and buttons by width. The header
 * takes its height, avatar place and painting from one question, whether there is a banner, so an
 * upload, a new style or a new cover can change its geometry. Covers are requested while painting:
 * a miss returns a null image and starts a background load, and the ready signal repaints the
 * header, which then asks again. Upload progress comes from the client's PictureBusy, which the
 * header picks up when it is shown. The avatar is a child widget above the header's own painting,
 * so whatever must cover it is drawn by a second child raised over it.
 */
#include "profile/profile_parts.h"

#include "profile/decorations.h"
#include "state/decoration_store.h"

#include <QBoxLayout>
#include <QBuffer>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "providers/providers.h"
#include "appearance/appearance.h"
#include "log.h"
#include "media/media_service.h"
#include "data/picture_busy.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

// Metrics of the profile header (logical pixels).
constexpr double kCoverHeight = 128;
constexpr double kBannerBox = 173;
constexpr double kNoBannerTop = 18;
constexpr double kSide = 20;
constexpr double kNameSize = 22;
constexpr double kCardSubtitleSize = 14;
constexpr double kCardRadius = 24;

// Runs on a worker thread, so it works on its arguments alone and uses QImage, not QPixmap. The
// picture is scaled until it covers the size, then cropped around the middle: 1000x500 for a
// 400x128 box becomes 400x200, and 36 rows are cut from the top and 36 from the bottom. Unreadable
// bytes or an empty size give a null image.
QImage decodeCover(const QByteArray& bytes, QSize size) {
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  QImage image = reader.read();
  if (image.isNull() || size.isEmpty()) return {};
  image = image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  const QRect box((image.width() - size.width()) / 2, (image.height() - size.height()) / 2, size.width(),
                  size.height());
  // Premultiplied ARGB is the format QPainter draws fastest, and converting here keeps that work
  // off the UI thread.
  return image.copy(box).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The size is part of the key, as in "ref@400x128", so one cover at two widths is two entries.
// Lookup, claim, failure and finish must all build the key here or they would miss each other.
QString coverKey(const QString& ref, QSize size) {
  return ref + QLatin1Char('@') + QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height());
}

}  // namespace

namespace {

// Clamps first, so a value slightly outside 0 to 1 still reads as 0% or 100%; 0.456 gives 46%.
QString percentOf(double value) {
  return QString::number(std::lround(std::clamp(value, 0.0, 1.0) * 100)) + QLatin1Char('%');
}

}  // namespace

// A negative progress means that work is under way without a number: the percentage is left out
// and the ring is centred alone. The rounded shape uses 0.3 of the width as its radius, the same
// share as the avatar ring in ProfileHeader::paintEvent.
void paintUploadScrim(QPainter& p, const QRectF& r, double progress, bool rounded) {
  const auto& t = Theme::current();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  if (rounded) shape.addRoundedRect(r, 0.3 * r.width(), 0.3 * r.width());
  else shape.addEllipse(r);
  p.fillPath(shape, tone::withAlpha(Qt::black, 0.6));
  const bool known = progress >= 0;
  const QFont f = t.font(12, QFont::DemiBold);
  const double side = t.pxf(32), gap = t.pxf(6), text = known ? QFontMetricsF(f).height() : 0;
  // Ring, gap and text are centred as one block, so the ring moves up when there is a percentage
  // below it.
  const double top = r.center().y() - (side + (known ? gap + text : 0)) / 2;
  const double stroke = t.pxf(2.5);
  // Inset by half the stroke, because the pen is centred on the path and would otherwise reach
  // outside the 32 unit square.
  const QRectF ring(r.center().x() - side / 2 + stroke / 2, top + stroke / 2, side - stroke, side - stroke);
  p.setPen(QPen(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  if (known) {
    // Qt counts arcs in sixteenths of a degree, from three o'clock and counterclockwise. Starting
    // at 90 * 16 puts the beginning at the top and the minus sign runs it clockwise: 0.25 gives a
    // span of -1440, a quarter turn.
    p.drawArc(ring, 90 * 16, -int(std::clamp(progress, 0.0, 1.0) * 360 * 16));
    p.setFont(f);
    p.drawText(QRectF(r.left(), top + side + gap, r.width(), text), Qt::AlignCenter, percentOf(progress));
  } else {
    // Work without a number yet: a quarter of the ring.
    p.drawArc(ring, 90 * 16, -90 * 16);
  }
  p.restore();
}

// Fills the whole rectangle without rounding anything, so the caller sets the clip that keeps the
// card's corners.
void paintCoverProgress(QPainter& p, const QRectF& r, double progress) {
  const auto& t = Theme::current();
  p.save();
  QLinearGradient veil(r.topLeft(), r.bottomLeft());
  veil.setColorAt(0, tone::withAlpha(Qt::black, 0));
  veil.setColorAt(1, tone::withAlpha(Qt::black, 0.6));
  p.fillRect(r, veil);
  const QFont f = t.font(13, QFont::DemiBold);
  const double side = t.pxf(16), bar = t.pxf(4), gap = t.pxf(8), text = QFontMetricsF(f).height();
  const QRectF track(r.left() + side, r.bottom() - side - bar, r.width() - 2 * side, bar);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(track.left(), track.top() - gap - text, track.width(), text), Qt::AlignLeft | Qt::AlignVCenter,
             progress < 0 ? QStringLiteral("Готовлю фон…") : percentOf(progress));
  p.fillRect(track, tone::withAlpha(Qt::white, 0.27));
  // Without a number the bar stands at a fixed 30%, next to the text that says the cover is being
  // prepared.
  const double share = progress < 0 ? 0.3 : std::clamp(progress, 0.0, 1.0);
  p.fillRect(QRectF(track.left(), track.top(), track.width() * share, bar), Qt::white);
  p.restore();
}

std::vector<QColor> profileColors(const std::vector<quint32>& values) {
  std::vector<QColor> out;
  out.reserve(values.size());
  for (quint32 v : values) out.push_back(profileColor(v));
  return out;
}

// An override replaces the user's style as a whole; fields are not merged. A user without a style
// gets a default one.
ProfileStyle profileStyleOf(const UserPublic& user, const std::optional<ProfileStyle>& override) {
  if (override) return *override;
  return user.style.value_or(ProfileStyle{});
}


// --- ProfileButton

ProfileButton::ProfileButton(Kind kind, std::optional<IconKind> icon, const QString& text, QWidget* parent)
    : QAbstractButton(parent), _kind(kind), _icon(icon) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  // With WA_Hover Qt repaints on enter and leave; paintEvent reads underMouse() and would
  // otherwise show a stale hover state.
  setAttribute(Qt::WA_Hover);
  onThemeChanged(this, [this] {
    // The size hint is computed from the theme's font and scale, so a repaint alone would leave
    // the old size in the layout.
    updateGeometry();
    update();
  });
}

QSize ProfileButton::sizeHint() const {
  const auto& t = Theme::current();
  const QFontMetrics fm(t.font(14, QFont::Medium));
  const int icon = _icon ? t.px(18 + 8) : 0;
  // With an icon and a text 80 wide, at scale 1, this is 2 * 20 + 26 + 80 = 146 by 40. The icon
  // part, 18 plus a gap of 8, must match the one in paintEvent.
  return {t.px(20) * 2 + icon + fm.horizontalAdvance(text()), t.px(40)};
}

void ProfileButton::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  const SchemeColors& s = t.scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // These defaults serve a kind that is neither filled nor tonal: no fill and primary ink.
  QColor fill = Qt::transparent, ink = s.primary;
  if (_kind == Kind::filled) {
    fill = s.primary;
    ink = s.onPrimary;
  } else if (_kind == Kind::tonal) {
    fill = s.secondaryContainer;
    ink = s.onSecondaryContainer;
  }
  // Comes after the choice by kind, because the disabled colours replace those of every kind; an
  // outlined button still gets no fill.
  if (!isEnabled()) {
    fill = _kind == Kind::outlined ? QColor(Qt::transparent) : tone::withAlpha(s.onSurface, 0.12);
    ink = tone::withAlpha(s.onSurface, 0.38);
  }
  // Half a pixel inwards, so that a one pixel outline falls on whole pixels and is not cut off at
  // the widget's edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double r = box.height() / 2;
  p.setPen(_kind == Kind::outlined ? QPen(isEnabled() ? s.onSurfaceVariant : tone::withAlpha(s.onSurface, 0.12), t.pxf(1))
                                   : Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(box, r, r);
  if (isEnabled() && (underMouse() || isDown())) {
    p.setPen(Qt::NoPen);
    // The highlight is a thin layer of the ink colour over the fill, so it suits each kind without
    // colours of its own; pressed is stronger than hovered.
    p.setBrush(tone::withAlpha(ink, isDown() ? 0.12 : 0.08));
    p.drawRoundedRect(box, r, r);
  }
  const QFont font = t.font(14, QFont::Medium);
  const QFontMetrics fm(font);
  const int iconW = _icon ? t.px(18 + 8) : 0;
  const int w = iconW + fm.horizontalAdvance(text());
  // Icon and text are centred together but never start left of 12. With 146 of content in a width
  // of 100 the start is 12, not -23, and the text is elided into the 50 left after the icon and
  // the right margin.
  int x = std::max(t.px(12), (width() - w) / 2);
  if (_icon) {
    const int side = t.px(18);
    p.drawPixmap(x, (height() - side) / 2, drawIcon(*_icon, ink, side, devicePixelRatioF()));
    x += iconW;
  }
  p.setFont(font);
  p.setPen(ink);
  p.drawText(QRect(x, 0, width() - x - t.px(12), height()), Qt::AlignLeft | Qt::AlignVCenter,
             fm.elidedText(text(), Qt::ElideRight, width() - x - t.px(12)));
}

// --- ProfileInfoRow

ProfileInfoRow::ProfileInfoRow(IconKind icon, const QString& title, const QString& subtitle, bool action, QWidget* parent)
    : QAbstractButton(parent), _icon(icon), _subtitle(subtitle), _action(action) {
  setText(title);
  setAttribute(Qt::WA_Hover);
  if (action) setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  onThemeChanged(this, [this] {
    updateGeometry();
    update();
  });
}

QSize ProfileInfoRow::sizeHint() const {
  const auto& t = Theme::current();
  // The height depends on the scale alone: 40 + 18 + 4 = 62 at scale 1, which leaves 11 above and
  // below the tile. Long texts are elided rather than making the row grow.
  return {t.px(280), t.px(40 + 2 * 9 + 4)};
}

void ProfileInfoRow::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  const SchemeColors& s = t.scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (_action && underMouse()) p.fillRect(rect(), tone::withAlpha(s.onSurface, isDown() ? 0.08 : 0.04));
  const int tile = t.px(40);
  const QRectF icon(t.px(18), (height() - tile) / 2.0, tile, tile);
  p.setPen(Qt::NoPen);
  p.setBrush(tone::withAlpha(s.primary, 0.13));
  p.drawRoundedRect(icon, t.pxf(12), t.pxf(12));
  const int glyph = qRound(tile * 0.5);
  p.drawPixmap(QPointF(icon.center().x() - glyph / 2.0, icon.center().y() - glyph / 2.0),
               drawIcon(_icon, s.primary, glyph, devicePixelRatioF()));
  const int x = int(icon.right()) + t.px(14);
  const int chevron = _action ? t.px(18 + 8) : 0;
  // At scale 1 the text starts at 18 + 40 + 14 = 72, so a row 280 wide with a chevron has 280 - 72
  // - 18 - 26 = 164 for it. The lower bound of 1 keeps the width positive in a very narrow row.
  const int room = std::max(1, width() - x - t.px(18) - chevron);
  const QFont tf = t.font(14, QFont::Medium), sf = t.font(12);
  const QFontMetrics tm(tf), sm(sf);
  const int block = tm.height() + t.px(2) + sm.height();
  // Title and subtitle are centred as one block, with the title's real font height deciding where
  // the subtitle begins.
  const int y = (height() - block) / 2;
  p.setFont(tf);
  p.setPen(s.onSurface);
  p.drawText(QRect(x, y, room, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(text(), Qt::ElideRight, room));
  p.setFont(sf);
  p.setPen(t.colors().muted);
  p.drawText(QRect(x, y + tm.height() + t.px(2), room, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             sm.elidedText(_subtitle, Qt::ElideRight, room));
  if (_action) {
    const int side = t.px(18);
    QPixmap pm = drawIcon(IconKind::chevron, t.colors().muted, side, devicePixelRatioF());
    p.drawPixmap(width() - t.px(18) - side, (height() - side) / 2, pm);
  }
}

// --- ProfileCovers

ProfileCovers& ProfileCovers::instance() {
  // Created on first use and not deleted, so its destructor does not run during static
  // destruction, when the application object may already be gone.
  static ProfileCovers* covers = new ProfileCovers;
  return *covers;
}

// Meant to be called from painting: it returns at once, with the held picture or a null image.
// Only a call that wins the claim starts a load, so repeated repaints do not fetch the same key
// again. The size is in device pixels.
QImage ProfileCovers::image(MediaService* media, const QString& ref, QSize size) {
  _book.follow(media);
  const QString key = coverKey(ref, size);
  if (const QImage* held = _book.find(key)) return *held;
  // The service is tested before the claim, so a call without one leaves the key unclaimed and a
  // later call can still load it.
  if (media && _book.claim(key)) spawn(load(media, ref, size, _book.round()), QStringLiteral("Обложка"));
  return {};
}

// The parameters are taken by value because the coroutine outlives its caller, and references
// would dangle after the first suspension. The QPointer turns null if the service goes away
// meanwhile. The round is the one current at the start, so a result that arrives after a change of
// round can be told from a current one.
QCoro::Task<void> ProfileCovers::load(QPointer<MediaService> media, QString ref, QSize size, quint64 round) {
  QImage image;
  try {
    if (media) {
      auto fetching = media->fetchPublic(ref);
      const QByteArray bytes = co_await fetching;
      // Decoding and smooth scaling of a large picture would stall the interface, so they run in
      // the thread pool and the coroutine resumes when they are done.
      auto decoding = QtConcurrent::run(decodeCover, bytes, size);
      image = co_await decoding;
    }
  } catch (const std::exception& e) {
    // The handler passed here starts a new load under the round current at that moment, not the
    // one that failed. The image stays null, and control goes on to finish below.
    _book.loadFailed(round, coverKey(ref, size), e, media, QStringLiteral("Обложка"), [this, media, ref, size] {
      spawn(load(media, ref, size, _book.round()), QStringLiteral("Обложка"));
    });
  }
  // Covers are large: keep only a few sizes.
  if (!image.isNull() && round == _book.round() && _book.size() > 24) _book.dropImages();
  // Reached after a failure or a missing service too, with a null image. The signal is sent only
  // for a real picture, so a failed load does not itself cause a repaint.
  if (_book.finish(round, coverKey(ref, size), image) && !image.isNull()) emit ready();
}

bool ProfileCovers::failed(const QString& ref, QSize size) const { return _book.failed(coverKey(ref, size)); }

// --- ProfileHeader

class ProfileHeader::Over : public QWidget {
 public:
  // A parent paints beneath its children, so the header cannot draw over the avatar itself; this
  // sibling of the avatar does it through paintOver. It lets the mouse through and has no
  // background, so the avatar stays visible and the header still gets the clicks.
  explicit Over(ProfileHeader* header) : QWidget(header), _header(header) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    _header->paintOver(p);
  }

 private:
  ProfileHeader* _header;
};

ProfileHeader::ProfileHeader(double avatarSize, QWidget* parent) : QWidget(parent), _avatarSize(avatarSize) {
  setObjectName(QStringLiteral("profile.header"));
  // Without tracking, move events come only while a button is held, and the pointing hand over the
  // avatar would not appear.
  setMouseTracking(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Layouts consult heightForWidth only when the size policy carries this flag.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  _face = new Avatar({}, avatarSize, this);
  _face->setObjectName(QStringLiteral("profile.avatar"));
  // The header tests avatarRect itself for the cursor and the tap, so the avatar must not take the
  // mouse events.
  _face->setAttribute(Qt::WA_TransparentForMouseEvents);
  _face->setPlay(true);
  _face->setRing(InterfaceColors::panel());
  // Must exist before the first placeFace, which uses it without a check.
  _over = new Over(this);
  connect(&ProfileCovers::instance(), &ProfileCovers::ready, this, qOverload<>(&QWidget::update));
  connect(&AvatarMovies::instance(), &AvatarMovies::frameReady, this, [this](const QString& ref) {
    // The signal names the picture whose frame is ready, so only a header showing that cover
    // repaints; a user without a cover matches nothing.
    if (_user.cover == ref) update();
  });
  onThemeChanged(this, [this] {
    updateGeometry();
    placeFace();
    update();
  });
}

void ProfileHeader::setUser(const UserPublic& user, const QString& subtitle) {
  // Only the texts are compared here. A banner that appears or goes with the new user is noticed
  // in paintEvent, which compares the height with the wanted one.
  const bool grew = user.displayName != _user.displayName || subtitle != _subtitle;
  _user = user;
  _subtitle = subtitle;
  if (grew) updateGeometry();
  placeFace();
  update();
}

void ProfileHeader::resizeEvent(QResizeEvent*) { placeFace(); }

// Brings the avatar's content and position, and the layer above it, in line with the current user,
// style and theme. Everything that can move the avatar ends here: a resize, a new user, a theme
// change or upload progress.
void ProfileHeader::placeFace() {
  AvatarSpec spec(AvatarKind::user, _user.id, _user.displayName, _user.avatar, false);
  spec.animated = _user.avatarAnim;
  spec.style = style();
  _face->setSpec(spec);
  _face->setRing(InterfaceColors::panel());
  _face->move(avatarRect().topLeft());
  _over->setGeometry(rect());
  _over->raise();
  _over->update();
}

void ProfileHeader::paintOver(QPainter& p) {
  const auto& t = Theme::current();
  const QRect a = avatarRect();
  // own() comes first because it also proves that _busy is set.
  if (own() && _busy->target() == QStringLiteral("avatar"))
    paintUploadScrim(p, QRectF(a), _busy->progress(), Appearance::roundedAvatarsOf(this));
  // The decorations are created by the first paintEvent; until then there is no effect to draw.
  if (!_decor) return;
  if (hasBanner()) {
    _decor->paintEffect(p, QRectF(0, 0, width(), t.px(kBannerBox)), 1);
  } else {
    _decor->paintEffect(p, QRectF(a), 0.6);
  }
}

ProfileStyle ProfileHeader::style() const {
  Providers* providers = Providers::of(this);
  return DecorationStore::styleOf(providers ? providers->pelkClient() : nullptr, _user);
}

// A cover, style colours or a running cover upload each make a banner. The upload counts so that
// its progress has a place to show even for a user with neither of the others.
bool ProfileHeader::hasBanner() const {
  const bool coverUpload = own() && _busy->target() == QStringLiteral("cover");
  return (_user.cover && !_user.cover->isEmpty()) || !style().colors.empty() || coverUpload;
}

int ProfileHeader::roomAbove() const {
  // A frame reaching above the avatar (a crown, ears) stays inside the card.
  const auto& t = Theme::current();
  const double reach = AvatarPainter::reach(style(), t.px(_avatarSize)).top();
  // Rounded up so that a fraction of a pixel is not cut: a reach of 25.2 gives 26, while one below
  // 18 gives the usual 18 at scale 1.
  return std::max(t.px(kNoBannerTop), int(std::ceil(reach)));
}

// The width is ignored because name and subtitle take one line each. The steps of 14, 4 and 8
// around them must follow the ones in paintEvent. At scale 1 an avatar of 100 puts the text
// block's top at 173 with a banner and at 118 without one or a tall frame.
int ProfileHeader::heightForWidth(int) const {
  const auto& t = Theme::current();
  const QFontMetrics nm(t.font(kNameSize, QFont::DemiBold)), sm(t.font(kCardSubtitleSize));
  const int top = hasBanner() ? t.px(kBannerBox) : roomAbove() + t.px(_avatarSize);
  return top + t.px(14) + nm.height() + t.px(4) + sm.height() + t.px(8);
}

QSize ProfileHeader::sizeHint() const { return {Theme::current().px(400), heightForWidth(0)}; }

QRect ProfileHeader::avatarRect() const {
  const auto& t = Theme::current();
  const int side = t.px(_avatarSize);
  // Under a banner the avatar's bottom edge sits at 173, so 45 units hang below the 128 high cover
  // whatever its size; an avatar of 100 starts at 73. Without a banner it starts below
  // roomAbove().
  return {t.px(kSide), hasBanner() ? t.px(kBannerBox) - side : roomAbove(), side, side};
}

void ProfileHeader::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  const SchemeColors& s = t.scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  Providers* providers = Providers::of(this);
  const ProfileStyle style = this->style();
  std::vector<QColor> palette = profileColors(style.colors);
  // A gradient needs two stops, and the division by size - 1 further down would be by zero for a
  // single colour. It is paired with a darker shade of itself.
  if (palette.size() == 1) palette.push_back(tone::mix(palette[0], Qt::black, 0.3));
  if (!_decor) _decor = new StyleDecorations(this);
  if (!(_decor->style() == style)) _decor->setStyle(style);
  const bool banner = hasBanner();
  // The style or cover can change what height is needed without any call to the header, so the
  // check is made at each paint. Once the heights agree it asks for nothing more.
  if (height() != heightForWidth(width())) updateGeometry();

  // The banner: rounded at the top like the card it sits in.
  const QRectF cover(0, 0, width(), t.px(kCoverHeight));
  QPainterPath clip;
  const double r = t.pxf(kCardRadius);
  // Only the top corners are arcs; the bottom edge is straight because the card continues below
  // it.
  clip.moveTo(0, cover.bottom());
  clip.lineTo(0, r);
  clip.arcTo(QRectF(0, 0, 2 * r, 2 * r), 180, -90);
  clip.lineTo(cover.right() - r, 0);
  clip.arcTo(QRectF(cover.right() - 2 * r, 0, 2 * r, 2 * r), 90, -90);
  clip.lineTo(cover.right(), cover.bottom());
  clip.closeSubpath();
  // The provider's media member is itself a callable that may be empty, so it is tested before
  // being called.
  MediaService* media = providers && providers->media ? providers->media() : nullptr;
  const bool hasCover = _user.cover && !_user.cover->isEmpty();
  if (banner) {
    if (palette.empty() || hasCover) {
      // With a cover this flat colour is what shows until the picture has loaded.
      p.fillPath(clip, palette.empty() ? t.colors().wallpaperFirst : palette[0]);
    } else {
      QLinearGradient g(cover.topLeft(), cover.bottomRight());
      // Spreads the colours evenly from corner to corner: three of them land at 0, 0.5 and 1.
      for (size_t i = 0; i < palette.size(); ++i) g.setColorAt(double(i) / double(palette.size() - 1), palette[i]);
      p.fillPath(clip, g);
    }
  }
  if (!banner || !hasCover) AvatarMovies::instance().hold(this, {});
  if (banner && hasCover) {
    // Measured in device pixels so that the picture stays sharp: 400x128 at a ratio of 1.5 asks
    // for 600x192.
    const QSize px(int(std::ceil(cover.width() * devicePixelRatioF())), int(std::ceil(cover.height() * devicePixelRatioF())));
    QImage picture = AvatarMovies::instance().coverFrame(this, media, *_user.cover, px);
    // The still picture is requested only when there is no moving frame, so an animated cover that
    // is already playing does not load a still one as well.
    if (picture.isNull()) picture = ProfileCovers::instance().image(media, *_user.cover, px);
    if (!picture.isNull()) {
      p.save();
      p.setClipPath(clip);
      p.drawImage(cover, picture);
      p.restore();
    }
  }
  const QRect a = avatarRect();
  const bool rounded = Appearance::roundedAvatarsOf(this);
  // Drawn after the picture so that the veil lies over it, and clipped because paintCoverProgress
  // fills the full rectangle.
  if (banner && own() && _busy->target() == QStringLiteral("cover")) {
    p.save();
    p.setClipPath(clip);
    paintCoverProgress(p, cover, _busy->progress());
    p.restore();
  }

  // The avatar, in a ring of the card's colour under a banner.
  const double ring = t.pxf(4);
  if (banner) {
    p.setPen(Qt::NoPen);
    p.setBrush(InterfaceColors::panel());
    if (rounded) {
      // The ring's width is added to the radius to keep both curves concentric: an avatar of 100
      // has a radius of 30 and its ring one of 34.
      p.drawRoundedRect(QRectF(a).adjusted(-ring, -ring, ring, ring), a.width() * 0.3 + ring, a.width() * 0.3 + ring);
    } else {
      p.drawEllipse(QRectF(a).adjusted(-ring, -ring, ring, ring));
    }
  }
  // Guarded because placeFace updates the layer above, which repaints the header under it; an
  // unconditional call could keep the painting going.
  if (_face->pos() != a.topLeft()) placeFace();

  // The styled name and the line under it.
  const QFont nf = t.font(kNameSize, QFont::DemiBold), sf = t.font(kCardSubtitleSize);
  const QFontMetrics nm(nf), sm(sf);
  const int x = t.px(kSide);
  const int w = width() - 2 * x;
  // QRect::bottom() is the last row inside the rectangle, hence the + 1: an avatar of 100 placed
  // at 18 ends at 117 and the name starts at 118 + 14 = 132.
  int y = (banner ? t.px(kBannerBox) : a.bottom() + 1) + t.px(14);
  p.setFont(nf);
  paintStyledName(p, QRectF(x, y, w, nm.height()), _user.displayName, style.name, InterfaceColors::panel(), s.onSurface,
                  Qt::AlignLeft);
  y += nm.height() + t.px(4);
  p.setFont(sf);
  // An upload message takes the subtitle's place, in the error colour, and only on the own
  // profile.
  const std::optional<QString> failure = own() ? _busy->message() : std::nullopt;
  p.setPen(failure ? s.error : t.colors().muted);
  p.drawText(QRect(x, y, w, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             sm.elidedText(failure.value_or(_subtitle), Qt::ElideRight, w));
}

bool ProfileHeader::own() const {
  Providers* providers = Providers::of(this);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  // True only once _busy is bound, so callers may use _busy right after it. The test for zero
  // keeps a header without a user from matching a client whose own id is 0.
  return _busy && client && client->ownId() == _user.id && _user.id != 0;
}

void ProfileHeader::hideEvent(QHideEvent*) { AvatarMovies::instance().hold(this, {}); }

void ProfileHeader::showEvent(QShowEvent*) {
  // A header shown afresh asks again for a cover that failed before.
  ProfileCovers::instance().retryFailed();
  Providers* providers = Providers::of(this);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  // The header can be shown many times; returning for the same PictureBusy avoids a second
  // connection, and with it repeated work per change.
  if (!client || _busy == &client->pictureBusy()) return;
  if (_busy) _busy->disconnect(this);
  _busy = &client->pictureBusy();
  connect(_busy, &PictureBusy::changed, this, [this] {
    // An upload can add or remove the banner, so the height and the avatar's place may change, not
    // just the pixels.
    updateGeometry();
    placeFace();
    update();
  });
}

void ProfileHeader::mouseMoveEvent(QMouseEvent* e) {
  setCursor(avatarRect().contains(e->position().toPoint()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void ProfileHeader::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && avatarRect().contains(e->position().toPoint())) emit avatarTapped();
}

// --- ProfileCardPair

ProfileCardPair::ProfileCardPair(double sideBySide, double gap, QWidget* parent)
    : QWidget(parent), _threshold(sideBySide), _gap(gap), _layout(new QBoxLayout(QBoxLayout::TopToBottom, this)) {
  _layout->setContentsMargins(0, 0, 0, 0);
  onThemeChanged(this, [this] { arrange(); });
}

void ProfileCardPair::add(QWidget* card) {
  // An equal stretch for every card gives both the same share of the row.
  _layout->addWidget(card, 1);
  ++_count;
  arrange();
}

// Exactly two cards can share a row; one or three stay stacked. The threshold follows the scale,
// so 600 becomes 750 at 1.25 and a theme change alone can turn the pair.
bool ProfileCardPair::sideBySide() const { return _count == 2 && width() >= Theme::current().px(_threshold); }

void ProfileCardPair::resizeEvent(QResizeEvent*) { arrange(); }

void ProfileCardPair::arrange() {
  const bool row = sideBySide();
  const auto& t = Theme::current();
  _layout->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  _layout->setSpacing(t.px(_gap));
  // Stacked cards are each followed by the gap; side by side they align at the top.
  _layout->setContentsMargins(0, 0, 0, row ? 0 : t.px(_gap));
  _layout->setAlignment(row ? Qt::AlignTop : Qt::Alignment());
  // Placed now, not a turn later: a resize that turns the pair shows no frame of the old order.
  _layout->activate();
}

ButtonFlow::ButtonFlow(double gap, QWidget* parent) : QWidget(parent), _gap(gap) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // The buttons grow with the scale: the height for a width changes with them.
  onThemeChanged(this, [this] {
    updateGeometry();
    // The buttons' sizes have changed, but the flow's own width may not have, so no resize event
    // can be relied on to place them.
    place(width(), true);
  });
}

void ButtonFlow::add(QWidget* w) {
  w->setParent(this);
  _items.append(w);
  updateGeometry();
}

QSize ButtonFlow::sizeHint() const {
  // Once placed, the height at its own width: layouts that ignore the height for a width (a
  // scroll area's page) then leave neither a gap nor an overlap.
  const int w = Theme::current().px(400);
  return {w, place(width() > 0 && isVisible() ? width() : w, false)};
}

void ButtonFlow::resizeEvent(QResizeEvent* e) {
  const int height = place(width(), true);
  // Asks for a new layout only when the new width changes the height. At the first resize there is
  // no valid old width, so the 400 units that sizeHint assumes stand in for it.
  if (place(e->oldSize().width() > 0 ? e->oldSize().width() : Theme::current().px(400), false) != height) updateGeometry();
}

// Fills lines from left to right in the order of adding and returns the total height; without
// apply it only measures. With a gap of 8, a width of 240 and widgets 100, 120 and 90 wide, all 40
// high, the first two end at 228, the third would reach 326 and wraps, and the height is 40 + 8 +
// 40 = 88. An empty flow gives 0.
int ButtonFlow::place(int width, bool apply) const {
  const int gap = Theme::current().px(_gap);
  int y = 0;
  for (qsizetype first = 0; first < _items.size();) {
    // The widgets of one line, then their places (moved to the middle when centred).
    int x = 0, line = 0;
    qsizetype end = first;
    for (; end < _items.size(); ++end) {
      // A plain widget of a fixed size has no size hint of its own.
      const QSize s = _items[end]->sizeHint().expandedTo(_items[end]->minimumSize());
      // The first widget of a line is taken even if it is too wide; otherwise end would stay at
      // first and the outer loop would never finish.
      if (end > first && x + s.width() > width) break;
      x += s.width() + gap;
      line = std::max(line, s.height());
    }
    if (apply) {
      // x includes a gap after the last widget, which is taken off before centring: 236 - 8 = 228
      // in a width of 240 starts at 6.
      int at = _centred ? std::max(0, (width - (x - gap)) / 2) : 0;
      for (qsizetype i = first; i < end; ++i) {
        // The same size expression as in the measuring loop, so the widgets take up exactly the
        // line that was measured.
        const QSize s = _items[i]->sizeHint().expandedTo(_items[i]->minimumSize());
        // A widget wider than the flow is narrowed to its width.
        _items[i]->setGeometry(at, y, std::min(s.width(), width), s.height());
        at += s.width() + gap;
      }
    }
    y += line;
    first = end;
    // The gap goes between lines only, so the returned height has none after the last.
    if (first < _items.size()) y += gap;
  }
  return y;
}

}  // namespace pelk
