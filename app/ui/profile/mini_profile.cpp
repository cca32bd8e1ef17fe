/*
 * Shows a small profile card of a user over the current screen. showMiniProfile takes the user
 * from UsersModel, loading it when it isn't cached, wraps a MiniProfileCard in a
 * MiniProfileOverlay and waits until that overlay finishes. The card keeps its texts, avatar and
 * buttons as child widgets but paints the background, cover, effects and panel itself; refresh()
 * brings model and theme changes into the children and asks for a repaint. The overlay decides
 * where the card stands, beside a point, centred or as a bottom sheet, and drives the opening
 * animation.
 */
#include "profile/mini_profile.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>

#include <qcoro/qcorosignal.h>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "chat/chat_view.h"
#include "log.h"
#include "media/media_service.h"
#include "profile/decorations.h"
#include "profile/avatar_gallery.h"
#include "profile/own_pictures.h"
#include "profile/profile_parts.h"
#include "state/decoration_store.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"

namespace pelk {

namespace {

// Metrics of the card (logical pixels).
constexpr double kRadius = 18;
// These values depend on each other. The cover ends at 104 and the panel starts at 152; the avatar
// spans 62 to 146, across the cover's lower edge, and its 4 px ring ends at 150, just above the
// panel. Changing one of them means checking the others.
constexpr double kTop = 152;
constexpr double kCover = 104;
constexpr double kAvatar = 84;
constexpr double kAvatarLeft = 16;
constexpr double kAvatarTop = 62;
constexpr double kPanelMargin = 10;
constexpr double kPanelRadius = 14;
// From this host width on the card floats; below it the card is a bottom sheet.
constexpr double kWide = 820;
constexpr int kEdge = 8;
constexpr int kGap = 14;

// The styled name as a one-line control.
class StyledNameLabel : public QWidget {
 public:
  // Colours and surface come as functions, not values, so that a repaint picks up the style and
  // panel colour of that moment.
  StyledNameLabel(QString name, std::function<std::vector<quint32>()> colors, std::function<QColor()> surface,
                  QWidget* parent)
      : QWidget(parent), _name(std::move(name)), _colors(std::move(colors)), _surface(std::move(surface)) {
    setObjectName(QStringLiteral("mini.name"));
    onThemeChanged(this, [this] {
      setFixedHeight(QFontMetrics(Theme::current().font(20, QFont::DemiBold)).height());
      update();
    });
  }
  QString text() const { return _name; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(t.font(20, QFont::DemiBold));
    paintStyledName(p, QRectF(rect()), _name, _colors(), _surface(), t.scheme().onSurface, Qt::AlignLeft);
  }

 private:
  QString _name;
  std::function<std::vector<quint32>()> _colors;
  std::function<QColor()> _surface;
};

// Plain text cut after `lines` lines with an ellipsis on the last one.
class ClampedText : public QWidget {
 public:
  // The number of lines depends on the width, so the policy makes the layout ask heightForWidth()
  // and keep to its answer.
  ClampedText(int lines, QWidget* parent) : QWidget(parent), _lines(lines) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void setText(const QString& text) {
    // The layout breaks lines only at line separators.
    _text = text;
    _text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    // A new text may need another number of lines, so the parent layout has to ask for the height
    // again; a repaint alone would keep the old one.
    updateGeometry();
    update();
  }
  // The lines as shown (the last one elided when cut).
  QStringList shownLines(int width) const { return layoutLines(width); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return int(layoutLines(w).size()) * lineHeight(); }
  QSize sizeHint() const override { return {Theme::current().px(300), heightForWidth(Theme::current().px(300))}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setFont(font());
    p.setPen(t.scheme().onSurface);
    int y = 0;
    for (const QString& line : layoutLines(width())) {
      p.drawText(QRect(0, y, width(), lineHeight()), Qt::AlignLeft | Qt::AlignVCenter, line);
      y += lineHeight();
    }
  }

 private:
  // Rounded up to whole pixels so that the height reported to the layout and the steps in
  // paintEvent() agree. A font height of 20 gives 22.2 and thus 23.
  int lineHeight() const { return int(std::ceil(QFontMetricsF(font()).height() * 1.3 / 1.17)); }
  // The one source of line breaks for measuring and painting, which keeps the reported height and
  // the drawn text in step. Empty text or a width of zero or less gives no lines and so a height
  // of 0.
  QStringList layoutLines(int width) const {
    QStringList out;
    if (_text.isEmpty() || width <= 0) return out;
    const QFontMetrics fm(font());
    QTextLayout layout(_text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      // With a limit of 4, three lines are taken as the layout broke them and the fourth gets all
      // the remaining text. simplified() turns line separators in it into spaces, so it stays on
      // one line; elidedText() leaves it whole when it fits.
      if (out.size() == _lines - 1) {
        // The last shown line takes the rest of the text, elided.
        QString rest = _text.mid(line.textStart()).simplified();
        out << fm.elidedText(rest, Qt::ElideRight, width);
        break;
      }
      out << _text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
  }
  int _lines;
  QString _text;
};

// The card's height at a width (its description wraps).
int heightAt(QWidget* card, int width) {
  // The fallback serves a card whose height doesn't depend on its width.
  return card->hasHeightForWidth() ? card->heightForWidth(width) : card->sizeHint().height();
}

}  // namespace

// In an area 1000 px wide the limit is 340, in one of 320 it is 320 - 16 = 304, at a scale of 1.
QSize miniProfileMaxSize(QSize area) {
  const auto& t = Theme::current();
  return {std::min(area.width() - 2 * t.px(kEdge), t.px(340)), area.height() - 2 * t.px(kEdge)};
}

// Prefers the right side of the point and flips to the left when the card would cross the edge
// margin. In a 1000 x 700 area a 340 x 400 card for the point (800, 300) would end at 1154, so x
// becomes 800 - 14 - 340 = 446, and y is 300 - 100 = 200. Without a point the card is centred.
QPoint miniProfilePosition(QSize area, QSize card, std::optional<QPoint> point) {
  const auto& t = Theme::current();
  if (!point) return {(area.width() - card.width()) / 2, (area.height() - card.height()) / 2};
  const int edge = t.px(kEdge), gap = t.px(kGap);
  int x = point->x() + gap;
  if (x + card.width() > area.width() - edge) x = point->x() - gap - card.width();
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // forbids. A card too big for the area then starts at the edge margin.
  x = std::clamp(x, edge, std::max(edge, area.width() - card.width() - edge));
  const int y = std::clamp(point->y() - card.height() / 4, edge, std::max(edge, area.height() - card.height() - edge));
  return {x, y};
}

MiniProfileCard::MiniProfileCard(UserPublic user, Options options, QWidget* parent)
    : QWidget(parent), _user(std::move(user)), _options(std::move(options)) {
  setObjectName(QStringLiteral("mini.card"));
  // Without tracking, move events come only while a button is held, and the hand cursor over the
  // avatar wouldn't appear on plain hovering.
  setMouseTracking(true);
  _panel = new QWidget(this);
  _panel->setObjectName(QStringLiteral("mini.panel"));
  auto* outer = new QVBoxLayout(this);
  outer->setSpacing(0);
  outer->addWidget(_panel);
  auto* col = new QVBoxLayout(_panel);
  col->setSpacing(0);
  _decor = new StyleDecorations(this);
  _face = new Avatar({}, kAvatar, this);
  _face->setObjectName(QStringLiteral("mini.avatar"));
  // Lets clicks and moves over the avatar reach the card, whose own mouse handlers test
  // avatarRect().
  _face->setAttribute(Qt::WA_TransparentForMouseEvents);
  _face->setPlay(true);
  // The label asks the card for its colours at paint time, so a change of style needs no new
  // label.
  auto* name = new StyledNameLabel(_user.displayName, [this] { return style().name; }, [this] { return panelColor(); }, _panel);
  col->addWidget(name);
  col->addSpacing(Theme::current().px(2));
  _username = new QLabel(QStringLiteral("@") + _user.username, _panel);
  _username->setObjectName(QStringLiteral("mini.username"));
  _username->setTextFormat(Qt::PlainText);
  col->addWidget(_username);
  col->addSpacing(Theme::current().px(2));
  _presence = new QLabel(_panel);
  _presence->setTextFormat(Qt::PlainText);
  _presence->setObjectName(QStringLiteral("mini.presence"));
  col->addWidget(_presence);
  _aboutBox = new QWidget(_panel);
  auto* about = new QVBoxLayout(_aboutBox);
  about->setContentsMargins(0, Theme::current().px(10), 0, 0);
  about->setSpacing(Theme::current().px(2));
  auto* aboutTitle = new QLabel(QStringLiteral("О себе"), _aboutBox);
  aboutTitle->setTextFormat(Qt::PlainText);
  about->addWidget(aboutTitle);
  auto* clamped = new ClampedText(4, _aboutBox);
  clamped->setObjectName(QStringLiteral("mini.about"));
  about->addWidget(clamped);
  col->addWidget(_aboutBox);

  // Writing to oneself isn't offered. When neither button applies, the whole row is left out,
  // along with its top margin.
  const bool canWrite = !_options.isMe && _options.openChat;
  if (_options.openProfile || canWrite) {
    _buttons = new QWidget(_panel);
    auto* row = new QHBoxLayout(_buttons);
    row->setContentsMargins(0, Theme::current().px(14), 0, 0);
    row->setSpacing(Theme::current().px(8));
    if (canWrite) {
      _write = new ProfileButton(ProfileButton::Kind::filled, IconKind::chat, QStringLiteral("Написать"), _buttons);
      _write->setObjectName(QStringLiteral("mini.write"));
      row->addWidget(_write, 1);
      // write() is a coroutine, so the click hands it to spawn() and returns without waiting for
      // the chat to open.
      connect(_write, &QAbstractButton::clicked, this, [this] { spawn(write(), QStringLiteral("Профиль")); });
    }
    if (_options.openProfile) {
      _profile = new ProfileButton(ProfileButton::Kind::outlined, IconKind::person, QStringLiteral("Профиль"), _buttons);
      _profile->setObjectName(QStringLiteral("mini.profile"));
      row->addWidget(_profile, 1);
      connect(_profile, &QAbstractButton::clicked, this, [this] {
        if (_options.openProfile) _options.openProfile();
      });
    }
    col->addWidget(_buttons);
  }

  // Sizes and fonts depend on the theme and are set here in one place. The colour of the presence
  // line isn't, because it also depends on whether the user is online; refresh() sets it.
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    setFixedWidth(t.px(_options.width));
    outer->setContentsMargins(t.px(kPanelMargin), t.px(kTop), t.px(kPanelMargin), t.px(kPanelMargin));
    col->setContentsMargins(t.px(14), t.px(12), t.px(14), t.px(12));
    _username->setFont(t.font(14));
    setLabelColor(_username, t.colors().muted);
    _presence->setFont(t.font(13));
    aboutTitle->setFont(t.font(12.5, QFont::Medium));
    setLabelColor(aboutTitle, t.colors().muted);
    clamped->setFont(t.font(14.5));
    // Either button may be missing, depending on the options.
    for (ProfileButton* b : {_write, _profile})
      if (b) b->setFixedHeight(t.px(42));
    refresh();
  });
  refresh();
}

// The flag is shared with a running write(), which reads it after its wait to learn that the card
// is gone.
MiniProfileCard::~MiniProfileCard() { *_alive = false; }

// Makes the same empty hold() call as painting without a cover, so a hidden card no longer asks
// for a moving cover.
void MiniProfileCard::hideEvent(QHideEvent*) { AvatarMovies::instance().hold(this, {}); }

void MiniProfileCard::showEvent(QShowEvent*) {
  ProfileCovers::instance().retryFailed();
  // The model is looked up at the first show, since showMiniProfile builds the card without a
  // parent and the lookup starts from the widget. The flag keeps a later show from connecting
  // refresh() a second time.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  if (UsersModel* users = providers ? providers->users() : nullptr) {
    connect(users, &UsersModel::changed, this, &MiniProfileCard::refresh);
    refresh();
  }
}

// Safe to repeat, and called on model and theme changes. With the draft option the user given to
// the constructor stays as it is; otherwise the model's view of that user replaces it, and
// painting then uses the new data.
void MiniProfileCard::refresh() {
  Providers* providers = Providers::of(this);
  if (UsersModel* users = providers ? providers->users() : nullptr; users && !_options.draft) _user = users->visible(_user);
  const auto& t = Theme::current();
  _presence->setText(Fmt::presence(_user));
  setLabelColor(_presence, _user.online ? t.scheme().primary : t.colors().muted);
  // Found by the object name set in the constructor, and the cast relies on that name belonging to
  // a ClampedText. Renaming it in one place only would break this.
  auto* clamped = static_cast<ClampedText*>(_aboutBox->findChild<QWidget*>(QStringLiteral("mini.about")));
  clamped->setText(_user.bio.trimmed());
  // A description of nothing but whitespace counts as empty and hides the box together with its
  // title.
  _aboutBox->setVisible(!_user.bio.trimmed().isEmpty());
  // Keeps the button disabled when a model change arrives while a chat is still being opened.
  if (_write) _write->setEnabled(!_writing);
  AvatarSpec spec(AvatarKind::user, _user.id, _user.displayName, _user.avatar, _user.online);
  spec.animated = _user.avatarAnim;
  spec.style = style();
  _face->setSpec(spec);
  _face->setRing(panelColor());
  _face->move(avatarRect().topLeft());
  _face->raise();
  update();
}

// With profile colours the panel is slightly transparent so that the gradient shows through;
// without them it is the opaque surface. The avatar's ring uses the same colour.
QColor MiniProfileCard::panelColor() const {
  const SchemeColors& s = Theme::current().scheme();
  return style().colors.empty() ? s.surface : tone::withAlpha(s.surface, 0.86);
}

// Treats the palette as evenly spaced stops. With three colours, 0.75 gives at = 1.5 and i = 1, an
// even mix of the second and third. At 1.0 the index is held at 1 and the mix is all third colour,
// so i + 1 stays in range. The early returns matter too: for fewer than two colours, size() - 2
// would wrap around.
QColor MiniProfileCard::backgroundAt(double fraction) const {
  const std::vector<QColor> palette = profileColors(style().colors);
  const QColor surface = Theme::current().scheme().surface;
  if (palette.empty()) return surface;
  if (palette.size() == 1) return palette[0];
  const double at = std::clamp(fraction, 0.0, 1.0) * double(palette.size() - 1);
  const size_t i = std::min(size_t(at), palette.size() - 2);
  return tone::mix(palette[i], palette[i + 1], at - double(i));
}

QColor MiniProfileCard::coverColorAt(double fraction) const {
  const std::vector<QColor> palette = profileColors(style().colors);
  const QColor primary = Theme::current().scheme().primary;
  // Without profile colours the band runs from the primary colour to the same colour 35 % darker.
  if (palette.empty()) return tone::mix(primary, tone::mix(primary, Qt::black, 0.35), fraction);
  if (palette.size() == 1) return palette[0];
  const double at = std::clamp(fraction, 0.0, 1.0) * double(palette.size() - 1);
  const size_t i = std::min(size_t(at), palette.size() - 2);
  return tone::mix(palette[i], palette[i + 1], at - double(i));
}

// Placement, ring painting and mouse tests all use this rectangle, so they can't drift apart.
QRect MiniProfileCard::avatarRect() const {
  const auto& t = Theme::current();
  return {t.px(kAvatarLeft), t.px(kAvatarTop), t.px(kAvatar), t.px(kAvatar)};
}

void MiniProfileCard::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath card;
  card.addRoundedRect(QRectF(rect()), t.pxf(kRadius), t.pxf(kRadius));
  // Everything painted from here on is cut to the rounded card unless another clip is set.
  p.setClipPath(card);
  p.fillRect(rect(), t.scheme().surface);
  const ProfileStyle style = this->style();
  const std::vector<QColor> palette = profileColors(style.colors);
  if (!palette.empty()) {
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, backgroundAt(0));
    g.setColorAt(1, backgroundAt(1));
    // The ends are set above, so this adds only the inner colours: the middle one of three lands
    // at 1 / 2 = 0.5.
    if (palette.size() > 2)
      for (size_t i = 1; i + 1 < palette.size(); ++i) g.setColorAt(double(i) / double(palette.size() - 1), palette[i]);
    p.fillRect(rect(), g);
  }

  // The cover band.
  const QRectF cover(0, 0, width(), t.px(kCover));
  QLinearGradient band(cover.topLeft(), cover.bottomRight());
  band.setColorAt(0, coverColorAt(0));
  band.setColorAt(1, coverColorAt(1));
  p.fillRect(cover, band);
  Providers* providers = Providers::of(this);
  MediaService* media = providers && providers->media ? providers->media() : nullptr;
  // A cover can disappear through refresh(), so the hold is cleared during painting too, not just
  // on hiding.
  if (!_user.cover || _user.cover->isEmpty()) AvatarMovies::instance().hold(this, {});
  if (_user.cover && !_user.cover->isEmpty()) {
    const QSize px(int(std::ceil(cover.width() * devicePixelRatioF())), int(std::ceil(cover.height() * devicePixelRatioF())));
    // While it loads (or when it failed) the band is the first palette colour.
    QImage picture = AvatarMovies::instance().coverFrame(this, media, *_user.cover, px);
    // The still cover steps in whenever there is no moving frame to draw.
    if (picture.isNull()) picture = ProfileCovers::instance().image(media, *_user.cover, px);
    if (!picture.isNull()) p.drawImage(cover, picture);
    else p.fillRect(cover, palette.empty() ? t.colors().wallpaperFirst : palette[0]);
  }

  // The effects fill the top area over the cover, under the avatar and the panel; cut at its
  // lower edge, since the panel lets through what falls behind it.
  if (!(_decor->style() == style)) _decor->setStyle(style);
  const QRectF top(0, 0, width(), t.px(kTop));
  // Confines the clip to the effects. Without restore() the panel below would lie outside the
  // clipped area and not be drawn.
  p.save();
  p.setClipRect(top);
  _decor->paintEffect(p, top, 0.7);
  p.restore();

  // The avatar in a circle of the panel colour, 4 px wider on every side.
  const QRect a = avatarRect();
  const double ring = t.pxf(4);
  p.setPen(Qt::NoPen);
  p.setBrush(panelColor());
  p.drawEllipse(QRectF(a).adjusted(-ring, -ring, ring, ring));

  // The panel under the top area.
  p.setBrush(panelColor());
  // The panel widget only carries the layout; its background is painted here from its geometry.
  p.drawRoundedRect(QRectF(_panel->geometry()), t.pxf(kPanelRadius), t.pxf(kPanelRadius));
}

// A style given in the options wins over the user's stored one. Nothing is cached, so refresh()
// and paintEvent() see the current decorations.
ProfileStyle MiniProfileCard::style() const {
  if (_options.style) return *_options.style;
  Providers* providers = Providers::of(this);
  return DecorationStore::styleOf(providers ? providers->pelkClient() : nullptr, _user);
}

void MiniProfileCard::mouseMoveEvent(QMouseEvent* e) {
  setCursor(avatarRect().contains(e->position().toPoint()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void MiniProfileCard::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !avatarRect().contains(e->position().toPoint())) return;
  std::function<void()> change;
  if (_options.isMe) {
    // The change action may run after the card has closed, so it holds the window, guarded, and
    // not the card. For other users `change` stays empty.
    QPointer<QWidget> where = window();
    change = [where] {
      if (where) openAvatarChange(where);
    };
  }
  openAvatarGallery(this, _user, change);
}

// Opens the direct chat with this user, creating it through the model when none is known. The card
// may be destroyed during the wait, so after it no member may be touched before *alive has been
// tested.
QCoro::Task<void> MiniProfileCard::write() {
  if (!_options.openChat || _writing) co_return;
  Providers* providers = Providers::of(this);
  QPointer<ChatsModel> chats = providers ? providers->chats() : nullptr;
  if (!chats) co_return;
  // A known chat opens at once, without a wait or a disabled button.
  if (auto existing = chats->directWith(_user.id)) {
    _options.openChat(existing->id);
    co_return;
  }
  // The copy keeps the flag itself in existence after the card is gone.
  auto alive = _alive;
  QPointer<MiniProfileCard> self = this;
  // Set before the wait, so a second call returns at the top instead of opening the chat twice.
  _writing = true;
  _write->setEnabled(false);
  try {
    auto opening = chats->openDirect(_user);
    const qint64 id = co_await opening;
    if (*alive && _options.openChat) {
      // The callback closes the overlay that holds this card, so it is called from a local copy
      // that doesn't depend on _options staying alive.
      auto open = _options.openChat;
      open(id);
    }
  } catch (const ApiError& e) {
    if (*alive) showTransientBar(self, e.message());
  }
  // Tested again because the callback above may have ended the card as well.
  if (!*alive) co_return;
  _writing = false;
  _write->setEnabled(true);
}

MiniProfileOverlay::MiniProfileOverlay(MiniProfileCard* card, bool sheet, std::optional<QPoint> point, bool reduceMotion,
                                       QWidget* parent)
    : Overlay(parent), _card(card), _sheet(sheet), _point(point) {
  setObjectName(QStringLiteral("mini.overlay"));
  // From here the card is a child of the overlay and is destroyed with it.
  card->setParent(this);
  auto* fade = new QGraphicsOpacityEffect(card);
  card->setGraphicsEffect(fade);
  const bool still = reduceMotion || Motion::reduced();
  // With reduced motion the duration is 0 instead of 140. Opacity, position and backdrop all
  // follow the same value, so each tick updates the three together.
  _anim.start(0, 1, still ? 0 : 140, [this, fade] {
    fade->setOpacity(_anim.value());
    relayout();
    update();
  }, Animation::easeOutCubic);
  // Applies the starting value now, so the card isn't fully opaque before the first tick.
  fade->setOpacity(_anim.value());
  onThemeChanged(this, [this] {
    _placedFor.reset();
    relayout();
  });
}

// Runs on animation ticks and theme changes and works out the whole placement anew from the
// current size, so it can be repeated at will.
void MiniProfileOverlay::relayout() {
  const auto& t = Theme::current();
  const QSize area = size();
  if (area.isEmpty()) return;
  if (_sheet) {
    const int w = std::min(area.width() - 2 * t.px(kEdge), t.px(560));
    // The width is fixed before the height is asked for, because the description wraps to it.
    _card->setFixedWidth(w);
    const int h = std::min(heightAt(_card, w), area.height() - 2 * t.px(kEdge));
    // The sheet slides up from below: with h = 400 it starts 400 px lower, is 200 px lower at
    // value 0.5, and ends at the edge margin.
    const double rise = (1 - _anim.value()) * h;
    _card->setGeometry((area.width() - w) / 2, area.height() - t.px(kEdge) - h + int(rise), w, h);
    return;
  }
  const QSize max = miniProfileMaxSize(area);
  _card->setFixedWidth(std::min(t.px(340), max.width()));
  // A card taller than the area is held to the maximum height, so the position below is worked out
  // from what really fits.
  const int h = std::min(heightAt(_card, _card->width()), max.height());
  const QSize full(_card->width(), h);
  const QPoint at = miniProfilePosition(area, full, _point);
  // Grows from 96 % about its centre.
  const double scale = 0.96 + 0.04 * _anim.value();
  const QSize shown(int(full.width() * scale), int(full.height() * scale));
  // The card has its full size on all ticks, so its text doesn't wrap anew during the animation.
  // The scale only shifts its corner: at 0.96 a width of 340 gives 326 and a shift of 7 px, which
  // shrinks to 0.
  _card->setGeometry(QRect(at + QPoint((full.width() - shown.width()) / 2, (full.height() - shown.height()) / 2), full));
  _placedFor = _point;
}

void MiniProfileOverlay::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(0, 0, 0, int(255 * 0.12 * _anim.value())));
  // A soft shadow under the card: black at 38 %, 6 px down, about 18 px of blur.
  const QRectF box = QRectF(_card->geometry()).translated(0, t.pxf(6));
  // Six rounded boxes are laid over each other, from 9 px wider on a side down to 1.5 px. Their
  // faint layers, alpha 10 of 255 at full opacity, add up near the card and thin out outwards,
  // which looks like a blur.
  const int steps = 6;
  p.setPen(Qt::NoPen);
  for (int i = steps; i >= 1; --i) {
    const double grow = t.pxf(18) * i / steps / 2;
    p.setBrush(QColor(0, 0, 0, int(255 * 0.38 * _anim.value() / steps / 1.5)));
    p.drawRoundedRect(box.adjusted(-grow, -grow, grow, grow), t.pxf(kRadius) + grow, t.pxf(kRadius) + grow);
  }
}

void MiniProfileOverlay::mousePressEvent(QMouseEvent* e) {
  // A tap outside the card closes it.
  if (!_card->geometry().contains(e->position().toPoint())) close();
}

QCoro::Task<void> showMiniProfile(QWidget* from, qint64 userId, std::optional<QPoint> at) {
  // Loading the user can take a while, and any of these objects may be gone afterwards, so they
  // are held in guarded pointers.
  QPointer<QWidget> caller = from;
  Providers* providers = Providers::of(from);
  QPointer<UsersModel> users = providers ? providers->users() : nullptr;
  QPointer<PelkClient> client = providers ? providers->pelkClient() : nullptr;
  QPointer<HomeController> home = HomeController::of(from);
  QPointer<OverlayHost> host = OverlayHost::of(from);
  if (!users || !host) co_return;
  // Without a client the own id is 0, and a user with a different id is treated as somebody else.
  const qint64 own = client ? client->ownId() : 0;
  std::optional<QPoint> point;
  // The point comes in global coordinates, while the overlay places the card in those of the host.
  if (at) point = host->mapFromGlobal(*at);
  const bool wide = host->width() >= Theme::current().px(kWide);
  std::optional<UserPublic> user = users->cached(userId);
  if (!user) {
    try {
      auto getting = users->get(userId);
      user = co_await getting;
    } catch (const std::exception& e) {
      // A failed load is only logged; `user` stays empty and the check below ends the call without
      // a card.
      debugLog(QStringLiteral("Профиль"), errorText(e));
    }
  }
  // The caller may have been closed or hidden during the wait, and a late answer must not open a
  // card over another page.
  if (!user || !caller || !caller->isVisible() || !host) co_return;

  // The card's actions close the card first; they live with the card, not with this frame.
  auto overlay = std::make_shared<QPointer<MiniProfileOverlay>>();
  MiniProfileCard::Options options;
  options.isMe = userId == own;
  // The actions are made before the overlay exists, so they share a holder that is filled in
  // further down. It holds a QPointer, which turns null when the overlay is destroyed.
  options.openProfile = [overlay, home, userId] {
    if (*overlay) (*overlay)->close();
    if (home) home->open(ProfilePage{userId});
  };
  options.openChat = [overlay, home](qint64 chatId) {
    if (*overlay) (*overlay)->close();
    if (home) home->open(ChatPage{chatId}, true);
  };
  auto* card = new MiniProfileCard(*user, std::move(options));
  const bool calm = caller && Appearance::of(caller) ? Appearance::of(caller)->reduceMotion() : false;
  // As a sheet the card ignores the point; otherwise it is placed beside it, or centred when there
  // is none.
  auto* shown = new MiniProfileOverlay(card, !wide, point, calm);
  *overlay = shown;
  host->push(shown);
  // The coroutine ends when the overlay does, so a caller that awaits it resumes after the card
  // has closed.
  auto finished = qCoro(shown, &Overlay::finished);
  co_await finished;
}

}  // namespace pelk
