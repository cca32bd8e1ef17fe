/*
 * Builds and paints the widgets of group screens: person rows, a picker made of such rows, an
 * action button, section titles and the banner at the head of a group. They take sizes and colours
 * from the current theme and follow its changes. Taps leave through callbacks or button signals
 * and new state comes back through setters, so the owner's data decides what is shown. The banner
 * measures and paints its text from one list of lines, which keeps its height and its drawing in
 * step.
 */
#include "groups/group_widgets.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "providers/providers.h"
#include "appearance/appearance.h"
#include "profile/profile_parts.h"

#include "state/chats_model.h"
#include "theme/theme.h"
#include "widgets/check_box.h"
#include "widgets/controls.h"

namespace pelk {

std::vector<UserPublic> groupContacts(const ChatsModel& chats, const QSet<qint64>& except) {
  std::vector<UserPublic> out;
  for (const ChatDto& chat : chats.chats()) {
    if (chat.kind != QLatin1String("direct") || !chat.peer) continue;
    const UserPublic& peer = *chat.peer;
    if (except.contains(peer.id) || !peer.identity || peer.identity->isEmpty()) continue;
    out.push_back(peer);
  }
  // Compares lower-cased copies by character code, not by locale. The sort is stable, so names
  // that differ only in case, such as "Анна" and "анна", keep the order of their chats.
  std::stable_sort(out.begin(), out.end(), [](const UserPublic& a, const UserPublic& b) {
    return a.displayName.toLower() < b.displayName.toLower();
  });
  return out;
}

AvatarSpec groupChatAvatarSpec(const ChatDto& chat, const std::optional<QString>& name) {
  // A given name wins over the chat's own title even when it is empty: with name "" and title
  // "Друзья" the result is "Группа", because value_or() only asks whether a value is present.
  QString title = name.value_or(chat.title.value_or(QString()));
  if (title.isEmpty()) title = QStringLiteral("Группа");
  AvatarSpec spec(AvatarKind::group, chat.id, title, chat.face.avatar);
  spec.animated = chat.face.avatarAnim;
  return spec;
}

Avatar* groupChatAvatar(const ChatDto& chat, double size, const std::optional<QString>& name) {
  return new Avatar(groupChatAvatarSpec(chat, name), size);
}

namespace {

// The two painted lines of a person row, elided to the room they get.
class PersonText : public QWidget {
 public:
  // Keeps pointers to the row's subtitle and colour instead of copies, so a changed subtitle needs
  // only a repaint. Both fields must outlive the last paint, which holds because this is a child
  // of the row that owns them.
  PersonText(QString name, const QString* subtitle, const std::optional<QColor>* color, QWidget* parent)
      : QWidget(parent), _name(std::move(name)), _subtitle(subtitle), _color(color) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    const QFont tf = t.font(16), sf = t.font(13);
    const QFontMetrics tm(tf), sm(sf);
    const bool two = !_subtitle->isEmpty();
    const int block = tm.height() + (two ? sm.height() : 0);
    const int y = (height() - block) / 2;
    p.setFont(tf);
    p.setPen(t.scheme().onSurface);
    p.drawText(QRect(0, y, width(), tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(_name, Qt::ElideRight, width()));
    if (!two) return;
    p.setFont(sf);
    p.setPen(_color->value_or(t.colors().muted));
    p.drawText(QRect(0, y + tm.height(), width(), sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(*_subtitle, Qt::ElideRight, width()));
  }

 private:
  QString _name;
  const QString* _subtitle;
  const std::optional<QColor>* _color;
};

}  // namespace

GroupPersonRow::GroupPersonRow(const AvatarSpec& avatar, double avatarSize, const QString& name,
                               const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), _avatarSize(avatarSize), _subtitle(subtitle) {
  setText(name);
  setAttribute(Qt::WA_Hover);
  _avatar = new Avatar(avatar, avatarSize, this);
  _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  _text = new PersonText(name, &_subtitle, &_subtitleColor, this);
  auto* row = new QHBoxLayout(this);
  _trailing = new QHBoxLayout;
  row->addWidget(_avatar);
  row->addWidget(_text, 1);
  row->addLayout(_trailing);
  onThemeChanged(this, [this, row] {
    const auto& t = Theme::current();
    // Checkable rows keep room for the tick box painted at the end.
    row->setContentsMargins(t.px(16), t.px(8), t.px(16) + (isCheckable() ? t.px(18 + 16) : 0), t.px(8));
    row->setSpacing(t.px(14));
    _trailing->setSpacing(t.px(8));
    updateGeometry();
  });
}

void GroupPersonRow::setSubtitle(const QString& subtitle, std::optional<QColor> color) {
  _subtitle = subtitle;
  _subtitleColor = std::move(color);
  _text->update();
}

// At least 60 high, and otherwise 8 above and below the avatar: an avatar of 42 gives 58 and so
// 60, one of 64 gives 80, before scaling.
QSize GroupPersonRow::sizeHint() const {
  const auto& t = Theme::current();
  return {t.px(320), t.px(std::max(60.0, _avatarSize + 16))};
}

void GroupPersonRow::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  if (underMouse() && isEnabled()) p.fillRect(rect(), tone::withAlpha(t.scheme().onSurface, 0.04));
  if (!isCheckable()) return;
  const int box = t.px(18);
  paintCheckBox(p, QRectF(width() - t.px(16) - box, (height() - box) / 2.0, box, box), isChecked());
}

ContactPicker::ContactPicker(std::vector<UserPublic> candidates, const QSet<qint64>& selection,
                             std::function<void(const UserPublic&)> toggle, std::optional<QString> emptyText,
                             QWidget* parent)
    : QWidget(parent), _candidates(std::move(candidates)) {
  setObjectName(QStringLiteral("group.picker"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (_candidates.empty()) {
    _empty = new QLabel(emptyText.value_or(QStringLiteral(
                            "Пока некого позвать: в группу можно добавить тех, с кем у вас уже есть переписка.")),
                        this);
    _empty->setTextFormat(Qt::PlainText);
    _empty->setObjectName(QStringLiteral("group.picker.empty"));
    _empty->setWordWrap(true);
    _empty->setAlignment(Qt::AlignCenter);
    column->addWidget(_empty);
    onThemeChanged(_empty, [this] {
      const auto& t = Theme::current();
      _empty->setFont(t.font(14));
      _empty->setContentsMargins(t.px(24), t.px(24), t.px(24), t.px(24));
      setLabelColor(_empty, t.colors().muted);
    });
    return;
  }
  // Rows are added in the order of _candidates and neither list changes afterwards, so one index
  // serves both in setSelection() and row().
  for (const UserPublic& user : _candidates) {
    auto* row = new GroupPersonRow({AvatarKind::user, user.id, user.displayName, user.avatar, user.online}, 42,
                                   user.displayName, QStringLiteral("@") + user.username, this);
    row->setObjectName(QStringLiteral("group.pick.") + QString::number(user.id));
    row->setCheckable(true);
    row->setChecked(selection.contains(user.id));
    row->setCursor(Qt::PointingHandCursor);
    // The row shows the owner's selection, not its own toggled state.
    connect(row, &QAbstractButton::clicked, this, [this, row, user, toggle] {
      // A checkable button has already flipped itself when clicked arrives, so this flips it back
      // before the owner is told. If the owner accepts, setSelection() sets the new mark; if it
      // refuses, as NewGroupView::toggle() does while busy, the old one stays.
      row->setChecked(!row->isChecked());
      toggle(user);
    });
    column->addWidget(row);
    _rows.push_back(row);
  }
}

void ContactPicker::setSelection(const QSet<qint64>& selection) {
  for (size_t i = 0; i < _rows.size(); ++i) _rows[i]->setChecked(selection.contains(_candidates[i].id));
}

GroupPersonRow* ContactPicker::row(qint64 userId) const {
  for (size_t i = 0; i < _rows.size(); ++i)
    if (_candidates[i].id == userId) return _rows[i];
  return nullptr;
}

GroupFab::GroupFab(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  onThemeChanged(this, [this] {
    setFixedSize(sizeHint());
    update();
  });
}

void GroupFab::setIcon(IconKind icon, const QString& tooltip) {
  _icon = icon;
  setToolTip(tooltip);
  setAccessibleName(tooltip);
  update();
}

QSize GroupFab::sizeHint() const {
  const int side = Theme::current().px(56);
  return {side, side};
}

void GroupFab::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The inset of 2 keeps the shadow inside the widget: unscaled, the body ends at 54 of 56 and the
  // shadow, moved down by 1.5, at 55.5.
  const QRectF r = QRectF(rect()).adjusted(t.pxf(2), t.pxf(2), -t.pxf(2), -t.pxf(2));
  p.setPen(Qt::NoPen);
  p.setBrush(tone::withAlpha(Qt::black, 0.18));
  p.drawRoundedRect(r.translated(0, t.pxf(1.5)), t.pxf(16), t.pxf(16));
  p.setBrush(underMouse() ? t.scheme().primary.lighter(108) : t.scheme().primary);
  p.drawRoundedRect(r, t.pxf(16), t.pxf(16));
  const double icon = t.pxf(24);
  paintIcon(p, _icon, QRectF(r.center().x() - icon / 2, r.center().y() - icon / 2, icon, icon), t.scheme().onPrimary);
}

QLabel* groupSectionTitle(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  onThemeChanged(label, [label] {
    const auto& t = Theme::current();
    label->setFont(t.font(15, QFont::DemiBold));
    label->setContentsMargins(t.px(16), t.px(16), t.px(16), t.px(6));
    setLabelColor(label, t.scheme().primary);
  });
  return label;
}

}  // namespace pelk

namespace pelk {

namespace {

// Unscaled, the avatar ends at 168 + 36 = 204 and starts at 204 - 84 = 120, so 48 of it lie over
// the cover. The text starts at 168 + 44 = 212, 8 below the avatar; half of that is taken by the
// ring, so kTitleGap has to stay well above kAvatarBelow.
constexpr double kCover = 168, kBannerAvatar = 84, kAvatarBelow = 36, kTitleGap = 44;

// The avatar's upload over the avatar control.
class AvatarVeil : public QWidget {
 public:
  explicit AvatarVeil(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  // No value hides the veil altogether; the -1 used while an upload is being prepared counts as a
  // value and is passed on to the painter.
  void setValue(std::optional<double> value) {
    _value = value;
    setVisible(value.has_value());
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!_value) return;
    QPainter p(this);
    paintUploadScrim(p, QRectF(rect()), *_value, Appearance::roundedAvatarsOf(this));
  }

 private:
  std::optional<double> _value;
};

}  // namespace

GroupBanner::GroupBanner(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("group.banner"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  _avatar = new Avatar({AvatarKind::group, 0, QStringLiteral("Группа")}, kBannerAvatar, this);
  _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  _avatar->setPlay(true);
  _veil = new AvatarVeil(this);
  _ring = [] { return Theme::current().scheme().surface; };
  // Both sources report by reference. An absent cover equals no reference, so a banner repaints
  // only for the cover it shows itself.
  connect(&AvatarPictures::instance(), &AvatarPictures::ready, this, [this](const QString& ref) {
    if (_data.face.cover == ref) update();
  });
  connect(&AvatarMovies::instance(), &AvatarMovies::frameReady, this, [this](const QString& ref) {
    if (_data.face.cover == ref) update();
  });
  onThemeChanged(this, [this] {
    updateGeometry();
    update();
  });
}

// The ring function is called on every paint without a check, so it must not be empty.
void GroupBanner::setSurface(double radius, std::function<QColor()> ring) {
  _radius = radius;
  _ring = std::move(ring);
  update();
}

void GroupBanner::setData(GroupBannerData data) {
  _data = std::move(data);
  // A temporary chat carries the id and the face into the shared avatar helper. The title goes in
  // as the name, so an empty one becomes "Группа" there.
  ChatDto chat;
  chat.id = _data.chatId;
  chat.face = _data.face;
  _avatar->setSpec(groupChatAvatarSpec(chat, _data.title));
  // The class of _veil is local to this file, so the header can only name it as a QWidget; the
  // constructor is what makes this cast valid.
  static_cast<AvatarVeil*>(_veil)->setValue(_data.avatarProgress);
  setCursor(_data.avatarTap || _data.coverTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
  updateGeometry();
  update();
}

// Serves both heightForWidth() and paintEvent(), so a line added or changed here is measured and
// drawn alike. The description and the message take no room when absent.
std::vector<GroupBanner::Line> GroupBanner::lines() const {
  const auto& t = Theme::current();
  std::vector<Line> out;
  out.push_back({_data.title, t.font(22, QFont::DemiBold), t.scheme().onSurface, 24, 0});
  if (!_data.about.isEmpty()) out.push_back({_data.about, t.font(14.5), t.colors().muted, 28, 6});
  out.push_back({_data.subtitle, t.font(13.5), t.colors().muted, 20, 4});
  if (_data.message) out.push_back({*_data.message, t.font(13.5), t.scheme().error, 24, 8});
  return out;
}

int GroupBanner::heightForWidth(int width) const {
  const auto& t = Theme::current();
  int h = t.px(kCover) + t.px(kTitleGap);
  for (const Line& line : lines()) {
    const QFontMetrics fm(line.font);
    // Keeps the wrapping width positive: a width of 40 with margins of 24 would otherwise give -8.
    const int room = std::max(1, width - 2 * t.px(line.side));
    h += t.px(line.above) + fm.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap | Qt::AlignHCenter, line.text).height();
  }
  return h + t.px(16);
}

// The height is the one for the present width, with 480 assumed while there is none; resizeEvent()
// asks for a new layout when the width changes it.
QSize GroupBanner::sizeHint() const {
  const int w = width() > 0 ? width() : Theme::current().px(480);
  return {Theme::current().px(320), heightForWidth(w)};
}

QRect GroupBanner::coverRect() const { return {0, 0, width(), Theme::current().px(kCover)}; }

QRect GroupBanner::avatarRect() const {
  const auto& t = Theme::current();
  const int side = t.px(kBannerAvatar);
  return {(width() - side) / 2, t.px(kCover + kAvatarBelow) - side, side, side};
}

std::vector<QColor> groupBannerColors(const GroupFace& face, const QColor& primary) {
  std::vector<QColor> out;
  for (quint32 c : face.bg) out.push_back(QColor::fromRgb(QRgb(0xFF000000u | (c & 0xFFFFFFu))));
  if (out.empty()) out.push_back(primary);
  // Guarantees at least two colours, which paintEvent() needs because it divides by their count
  // minus one.
  if (out.size() == 1) out.push_back(tone::mix(out[0], Qt::black, 0.28));
  return out;
}

void GroupBanner::resizeEvent(QResizeEvent*) {
  const QRect r = avatarRect();
  _avatar->setGeometry(r);
  _veil->setGeometry(r);
  _veil->raise();
  // The vertical policy is fixed, so a width that wraps the text differently needs a new height
  // from the layout. Asking only on a mismatch ends the cycle once the height fits.
  if (heightForWidth(width()) != height()) updateGeometry();
}

void GroupBanner::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint at = e->position().toPoint();
  // The avatar is tested first because it overlaps the cover. A tap on it without a handler ends
  // here and does not count as a cover tap.
  if (avatarRect().contains(at)) {
    if (_data.avatarTap) _data.avatarTap();
  } else if (coverRect().contains(at)) {
    if (_data.coverTap) _data.coverTap();
  }
}

// Hands over an empty value, as painting does without a cover; the next paint asks for the cover's
// frame again.
void GroupBanner::hideEvent(QHideEvent*) { AvatarMovies::instance().hold(this, {}); }

void GroupBanner::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect cover = coverRect();
  const double radius = t.pxf(_radius);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), radius, radius);
  p.setClipPath(clip);
  QImage picture;
  if (_data.face.cover && !_data.face.cover->isEmpty()) {
    Providers* providers = Providers::of(this);
    MediaService* media = providers && providers->media ? providers->media() : nullptr;
    const QSize px(int(std::ceil(devicePixelRatioF() * cover.width())), int(std::ceil(devicePixelRatioF() * cover.height())));
    // A movie frame is tried first, the still picture second. If both are null the gradient is
    // drawn, and the signals connected in the constructor bring a repaint later. Sizes are device
    // pixels rounded up: 321 at a ratio of 1.5 asks for 482.
    picture = AvatarMovies::instance().coverFrame(this, media, *_data.face.cover, px);
    if (picture.isNull())
      picture = AvatarPictures::instance().image(media, *_data.face.cover, int(std::ceil(devicePixelRatioF() * width())));
  } else {
    AvatarMovies::instance().hold(this, {});
  }
  if (!picture.isNull()) {
    // Fills the cover box, cut to its proportions.
    const QSizeF box = cover.size();
    // The larger ratio makes the picture fill the box in both directions. For a cover of 480 by
    // 168 and a picture of 1000 by 1000 it is 0.48, so the part used is 1000 by 350, starting 325
    // from the top.
    const double scale = std::max(box.width() / picture.width(), box.height() / picture.height());
    const QSizeF src(box.width() / scale, box.height() / scale);
    p.drawImage(QRectF(cover), picture,
                QRectF((picture.width() - src.width()) / 2, (picture.height() - src.height()) / 2, src.width(), src.height()));
  } else {
    const std::vector<QColor> colours = groupBannerColors(_data.face, t.scheme().primary);
    QLinearGradient g(cover.topLeft(), cover.bottomRight());
    for (size_t i = 0; i < colours.size(); ++i) g.setColorAt(double(i) / double(colours.size() - 1), colours[i]);
    p.fillRect(cover, g);
  }
  if (_data.coverProgress) paintCoverProgress(p, QRectF(cover), *_data.coverProgress);
  // A ring of the surface colour round the avatar.
  const QRectF ar = QRectF(avatarRect()).adjusted(-t.pxf(4), -t.pxf(4), t.pxf(4), t.pxf(4));
  // Drawn over the cover but under the avatar, which is a child widget and so is painted later.
  // Unscaled the ring is 84 + 2 * 4 = 92 wide, with a corner radius of 27.6 when avatars are
  // rounded.
  p.setPen(Qt::NoPen);
  p.setBrush(_ring());
  if (Appearance::roundedAvatarsOf(this)) p.drawRoundedRect(ar, 0.3 * ar.width(), 0.3 * ar.width());
  else p.drawEllipse(ar);
  // Starts where heightForWidth() does and repeats its steps, so the lines fit the height it
  // reported.
  int y = t.px(kCover) + t.px(kTitleGap);
  for (const Line& line : lines()) {
    y += t.px(line.above);
    const int side = t.px(line.side), room = std::max(1, width() - 2 * side);
    p.setFont(line.font);
    p.setPen(line.color);
    const QFontMetrics fm(line.font);
    const QRect r = fm.boundingRect(QRect(side, y, room, 100000), Qt::TextWordWrap | Qt::AlignHCenter, line.text);
    p.drawText(QRect(side, y, room, r.height()), Qt::TextWordWrap | Qt::AlignHCenter, line.text);
    y += r.height();
  }
}

}  // namespace pelk
