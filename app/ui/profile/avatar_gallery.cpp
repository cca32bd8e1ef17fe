/*
 * Loads a user's avatars and shows them one at a time in an overlay. showAvatarGallery picks the
 * shots, either one local picture or the server's list, and builds the gallery once that has
 * worked. The constructor makes one page per shot, so _pages and _shots share the index _index,
 * which step keeps inside the list. Arrow buttons, keys and drags go through step to showShot,
 * which shows one page and hides the others. relayout places the widgets and ends in showShot, so
 * the page follows the window's size.
 */
#include "profile/avatar_gallery.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>

#include "providers/providers.h"
#include "errors.h"
#include "net/api.h"
#include "widgets/public_picture.h"
#include "profile/profile_parts.h"
#include "spawn.h"
#include "state/client.h"
#include "state/personal_contacts.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/menus.h"
#include "widgets/viewer_backdrop.h"

namespace pelk {

namespace {

// Least horizontal travel that turns the page, before theme scaling; a shorter drag is treated as
// a click.
constexpr double kDragStep = 60;

}  // namespace

// Keeps the order of the reply, which becomes the order of the pages.
std::vector<AvatarShot> avatarShotsOf(const J& reply) {
  std::vector<AvatarShot> shots;
  for (const J& item : reply.objList("items")) shots.push_back({item.strOrNull("avatar"), item.strOrNull("avatarAnim")});
  return shots;
}

QCoro::Task<std::vector<AvatarShot>> loadAvatarShots(PelkClient& client, qint64 userId) {
  auto getting = client.api().get(QStringLiteral("/api/users/%1/avatars").arg(userId));
  const J reply = co_await std::move(getting);
  co_return avatarShotsOf(reply);
}

// ---- AvatarGallery

AvatarGallery::AvatarGallery(UserPublic user, std::vector<AvatarShot> shots, std::function<void()> change, QWidget* parent)
    : Overlay(parent),
      _user(std::move(user)),
      _shots(std::move(shots)),
      _change(std::move(change)),
      _backdrop(new ViewerBackdrop(this)) {
  setObjectName(QStringLiteral("gallery"));
  setFocusPolicy(Qt::StrongFocus);
  // A shot with still "a" and animation "b" gets still = a and picture = b. With "a" alone, play
  // is "a" too, so one picture is enough and still stays null. A shot with neither adds an empty
  // page, which keeps the page indexes equal to the shot indexes. Mouse events pass through the
  // pictures, so the gallery itself sees the clicks and drags.
  for (const AvatarShot& shot : _shots) {
    Page page;
    const std::optional<QString> play = shot.avatarAnim ? shot.avatarAnim : shot.avatar;
    if (shot.avatar && shot.avatar != play) {
      page.still = new PublicPicture(*shot.avatar, PictureFit::contain, false, nullptr, this);
      page.still->setAttribute(Qt::WA_TransparentForMouseEvents);
      page.still->hide();
    }
    if (play) {
      page.picture = new PublicPicture(*play, PictureFit::contain, true, nullptr, this);
      page.picture->setObjectName(QStringLiteral("gallery.picture"));
      page.picture->setAttribute(Qt::WA_TransparentForMouseEvents);
      page.picture->hide();
    }
    _pages.push_back(page);
  }
  if (_shots.empty()) {
    _avatar = new Avatar(AvatarSpec(AvatarKind::user, _user.id, _user.displayName, _user.avatar), 220, this);
    _avatar->setObjectName(QStringLiteral("gallery.avatar"));
    _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  _close = new IconButton(IconKind::close, QStringLiteral("Закрыть"), 40, 22, this);
  _close->setObjectName(QStringLiteral("gallery.close"));
  _close->setTonal(true);
  connect(_close, &QPushButton::clicked, this, [this] { close(); });
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("gallery.title"));
  _title->setTextFormat(Qt::PlainText);
  _title->setAlignment(Qt::AlignCenter);
  // Without a change action the button is not made, so relayout tests the pointer before using it.
  if (_change) {
    _changeButton = new ProfileButton(ProfileButton::Kind::tonal, std::nullopt, QStringLiteral("Сменить"), this);
    _changeButton->setObjectName(QStringLiteral("gallery.change"));
    connect(_changeButton, &QAbstractButton::clicked, this, [this] {
      // The action is copied to a local first, so running it after close() does not rely on the
      // gallery's member.
      const std::function<void()> change = _change;
      close();
      change();
    });
  }
  _previous = new IconButton(IconKind::back, QStringLiteral("Предыдущая аватарка"), 44, 24, this);
  _previous->setObjectName(QStringLiteral("gallery.previous"));
  _previous->setTonal(true);
  connect(_previous, &QPushButton::clicked, this, [this] { step(-1); });
  _next = new IconButton(IconKind::chevron, QStringLiteral("Следующая аватарка"), 44, 24, this);
  _next->setObjectName(QStringLiteral("gallery.next"));
  _next->setTonal(true);
  connect(_next, &QPushButton::clicked, this, [this] { step(1); });
  onThemeChanged(this, [this] {
    _title->setFont(Theme::current().font(16, QFont::DemiBold));
    setLabelColor(_title, Theme::current().scheme().onSurface);
    relayout();
  });
  showShot(0);
}

// Turns the zero-based index into a count for people: index 0 of 5 shots reads "1 из 5".
QString AvatarGallery::title() const {
  if (_shots.empty()) return QStringLiteral("Фото пока нет");
  return QStringLiteral("%1 из %2").arg(_index + 1).arg(_shots.size());
}

PublicPicture* AvatarGallery::picture() const { return _pages.empty() ? nullptr : _pages[_index].picture; }
PublicPicture* AvatarGallery::still() const { return _pages.empty() ? nullptr : _pages[_index].still; }

QRect AvatarGallery::pageBox() const {
  const Theme& t = Theme::current();
  return rect().adjusted(t.px(16), t.px(64), -t.px(16), -t.px(88));
}

// Expects an index inside the list, or 0 when there are no shots; the constructor and relayout
// call it with 0 on an empty gallery, hence the size test before the raise.
void AvatarGallery::showShot(int index) {
  _index = index;
  for (int i = 0; i < int(_pages.size()); ++i) {
    for (PublicPicture* w : {_pages[i].still, _pages[i].picture}) {
      if (!w) continue;
      // Only the shown page plays.
      if (i == index) {
        w->setGeometry(pageBox());
        w->show();
      } else {
        w->hide();
      }
    }
  }
  // The animation goes above its still, and the buttons are raised after it because the arrows
  // overlap the page box at the sides.
  if (_pages.size() > size_t(index) && _pages[index].picture) _pages[index].picture->raise();
  _title->setText(title());
  _previous->setVisible(_shots.size() > 1 && _index > 0);
  _next->setVisible(_shots.size() > 1 && _index < int(_shots.size()) - 1);
  _close->raise();
  _previous->raise();
  _next->raise();
}

// A step past either end does nothing; the gallery does not wrap around.
void AvatarGallery::step(int delta) {
  const int target = _index + delta;
  if (target < 0 || target >= int(_shots.size())) return;
  showShot(target);
}

void AvatarGallery::relayout() {
  const Theme& t = Theme::current();
  _backdrop->setGeometry(rect());
  const int bar = t.px(48);
  _close->setGeometry(t.px(4) + (bar - t.px(40)) / 2, t.px(4) + (bar - t.px(40)) / 2, t.px(40), t.px(40));
  int right = t.px(48);
  if (_changeButton) {
    const QSize hint = _changeButton->sizeHint();
    right = hint.width();
    _changeButton->setGeometry(width() - t.px(4) - hint.width(), t.px(4) + (bar - hint.height()) / 2, hint.width(), hint.height());
  }
  // Both sides of the title get the wider of the two corner buttons, so the text stays centred in
  // the window. At scale 1, a change button 100 wide gives side = 108; in an 800 wide window the
  // title starts at 112 and is 576 wide.
  const int side = std::max(t.px(48), right) + t.px(8);
  _title->setGeometry(t.px(4) + side, t.px(4), std::max(0, width() - 2 * (t.px(4) + side)), bar);
  const int arrow = t.px(44);
  _previous->setGeometry(t.px(8), height() / 2 - arrow / 2, arrow, arrow);
  _next->setGeometry(width() - t.px(8) - arrow, height() / 2 - arrow / 2, arrow, arrow);
  if (_avatar) {
    const int a = t.px(220);
    _avatar->setGeometry(width() / 2 - a / 2, height() / 2 - a / 2, a, a);
  }
  // Gives the current page its new box; the hidden pages get theirs when they are shown.
  showShot(_index);
}

void AvatarGallery::showEvent(QShowEvent*) {
  relayout();
  setFocus();
}

void AvatarGallery::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Left) step(-1);
  else if (e->key() == Qt::Key_Right) step(1);
  else if (e->key() == Qt::Key_Escape) close();
  else Overlay::keyPressEvent(e);
}

// Tells whether a point in gallery coordinates hits the shown image. pictureRect is in the picture
// widget's own coordinates, so it is moved by the widget's position first; hitting either the
// animation or its still counts.
bool AvatarGallery::onPicture(QPointF at) const {
  if (_avatar) return _avatar->geometry().contains(at.toPoint());
  for (PublicPicture* w : {picture(), still()}) {
    if (w && w->pictureRect().translated(w->pos()).contains(at)) return true;
  }
  return false;
}

void AvatarGallery::mousePressEvent(QMouseEvent* e) { _press = e->position(); }

// Turns a press and release into a page step or a close. At scale 1, a move of (-80, 30) goes to
// the next shot, while (-80, 90) is mostly vertical and (40, 5) is too short, so both are handled
// as clicks at the release point.
void AvatarGallery::mouseReleaseEvent(QMouseEvent* e) {
  if (!_press) return;
  // Taking the press out clears it, so a second release without a new press is ignored.
  const QPointF delta = e->position() - *std::exchange(_press, std::nullopt);
  const double drag = Theme::current().pxf(kDragStep);
  if (std::abs(delta.x()) >= drag && std::abs(delta.x()) > std::abs(delta.y())) {
    step(delta.x() < 0 ? 1 : -1);
    return;
  }
  if (!onPicture(e->position())) close();
}

// ---- opening

QCoro::Task<void> showAvatarGallery(QWidget* from, UserPublic user, std::function<void()> change) {
  // The widget can be destroyed while the list loads, so it is held weakly and tested after the
  // wait.
  QPointer<QWidget> screen = from;
  Providers* providers = Providers::of(from);
  UsersModel* users = providers ? providers->users() : nullptr;
  if (users) user = users->visible(user);
  std::vector<AvatarShot> shots;
  try {
    // A local picture stands for the whole list here, so this path needs neither a client nor a
    // request.
    if (user.avatar && user.avatar->startsWith(QLatin1String(PersonalContacts::kPrefix))) {
      shots.push_back({user.avatar, user.avatarAnim});
    } else {
      PelkClient* client = providers ? providers->pelkClient() : nullptr;
      if (!client) throw StateError(QStringLiteral("Нет соединения с сервером"));
      auto loading = loadAvatarShots(*client, user.id);
      shots = co_await std::move(loading);
    }
  } catch (const ApiError& e) {
    if (screen) showTransientBar(screen, e.message());
    co_return;
  } catch (const std::exception& e) {
    // The details go to the log and the user sees a general text; an ApiError above shows its own
    // message instead.
    debugLog(QStringLiteral("аватарки: ") + errorText(e));
    if (screen) showTransientBar(screen, QStringLiteral("Не удалось открыть аватарки"));
    co_return;
  }
  if (!screen) co_return;
  auto shown = showOverlay(screen, new AvatarGallery(std::move(user), std::move(shots), std::move(change)));
  co_await std::move(shown);
}

void openAvatarGallery(QWidget* from, UserPublic user, std::function<void()> change) {
  spawn(showAvatarGallery(from, std::move(user), std::move(change)), QStringLiteral("Аватарки"));
}

}  // namespace pelk
