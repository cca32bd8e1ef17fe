/*
 * Builds and keeps up to date the page of a single user, with a spinner in its place until a
 * record of that user is available. The first show binds the page to the client and the users
 * model; from then on their change signals lead to refresh(), which picks the record, has
 * rebuild() make the cards when needed and writes the live texts into them. One's own page and
 * another person's page hold different buttons and rows, so a change between the two replaces the
 * whole content. Slow actions run as spawned coroutines and must expect the page to be gone when
 * they resume.
 */
#include "profile/user_profile_view.h"

#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "widgets/folder_parts.h"
#include "profile/profile_qr.h"
#include "log.h"
#include "profile/avatar_gallery.h"
#include "profile/own_pictures.h"
#include "profile/personal_contact_editor.h"
#include "profile/profile_parts.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"
#include "widgets/saved_messages.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

// Metrics of the page (logical pixels).
constexpr double kMaxWidth = 900;
constexpr double kPad = 20;
constexpr double kAvatar = 82;
constexpr double kCardsSideBySide = 620;
constexpr double kCardGap = 14;

// Cuts a server address with scheme, port or path down to its host. A bare host name is parsed by
// QUrl as a path and yields no host, so the string is then returned as it came; an empty one stays
// empty.
QString hostOf(const QString& server) {
  const QUrl url(server);
  return url.host().isEmpty() ? server : url.host();
}

}  // namespace

UserProfileView::UserProfileView(qint64 userId, HomeController* home, QWidget* parent)
    : QWidget(parent), _userId(userId), _home(home) {
  setObjectName(QStringLiteral("profile.view"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  // The back button holds a QPointer, since the controller is not owned by this page and may be
  // destroyed before a late click.
  QPointer<HomeController> stack = home;
  _bar = new FolderPageBar(QStringLiteral("Профиль"), [stack] {
    if (stack) stack->pop();
  }, this);
  page->addWidget(_bar);
  // The spinner and the scroll area both have stretch 1, and refresh() shows exactly one of them.
  // A hidden widget takes no room in the layout, so the visible one gets all the space below the
  // bar.
  _ring = new Spinner(32, 3, this);
  _ring->setObjectName(QStringLiteral("profile.loading"));
  page->addWidget(_ring, 1, Qt::AlignCenter);
  FolderColumn column = makeFolderColumn(this, kMaxWidth, kPad, kPad);
  _scroll = column.scroll;
  _column = column.column;
  _column->parentWidget()->setContentsMargins(0, 0, 0, 0);
  onThemeChanged(this, [this] {
    const int pad = Theme::current().px(kPad);
    _column->setContentsMargins(pad, 0, pad, 0);
    update();
  });
  page->addWidget(_scroll, 1);
  _scroll->hide();
}

UserProfileView::~UserProfileView() { *_alive = false; }

// An ownId() of 0 counts as not known yet, so a page whose _userId is 0 is not taken for one's
// own. Before the first show _client is null and the answer is false.
bool UserProfileView::own() const { return _client && _client->ownId() != 0 && _client->ownId() == _userId; }

// On one's own page the account record from me() wins over the users cache, which serves as the
// fallback until me() is there. An empty result means there is nothing to show yet, and refresh()
// then keeps the spinner up.
std::optional<UserPublic> UserProfileView::shownUser() const {
  if (own() && _client->me()) return _client->me()->user;
  return _users ? _users->cached(_userId) : std::nullopt;
}

void UserProfileView::showEvent(QShowEvent*) {
  // A widget is shown again after each hide; without this flag every show would connect the
  // signals once more and repeat the request.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  _users = providers ? providers->users() : nullptr;
  if (_users) {
    // Connected before the request starts, so that a change reported while get() is still running
    // is not missed.
    connect(_users, &UsersModel::changed, this, &UserProfileView::refresh);
    // A fresh record arrives through the model's change.
    spawn(_users->get(_userId), QStringLiteral("Профиль"));
  }
  if (_client) connect(_client, &PelkClient::changed, this, &UserProfileView::refresh);
  refresh();
}

void UserProfileView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

// Safe to call repeatedly: it derives everything from the current models. The label and row
// pointers used below exist only after rebuild(), so the return for a missing user must stay ahead
// of them.
void UserProfileView::refresh() {
  const bool mine = own();
  _bar->setTitle(mine ? QStringLiteral("Мой профиль") : QStringLiteral("Профиль"));
  const std::optional<UserPublic> user = shownUser();
  _ring->setVisible(!user);
  _scroll->setVisible(user.has_value());
  if (!user) return;
  // _builtOwn differs from mine when the own id became known after the first build: a page made as
  // someone else's is then remade as one's own. Otherwise the widgets are kept and only their
  // texts change.
  if (!_content || _builtOwn != mine) rebuild(*user);
  _header->setUser(*user, QStringLiteral("@") + user->username + QStringLiteral(" · ") + Fmt::presence(*user));
  // The presence text ages without any model signal, so the timer runs refresh() when the text is
  // next due to change, and that refresh sets the following delay. With nothing due, as for a user
  // who is online, it is stopped.
  if (auto due = Fmt::presenceChangesIn(*user)) {
    _presenceTick.start(*due, [this] { refresh(); });
  } else {
    _presenceTick.stop();
  }
  const bool empty = user->bio.trimmed().isEmpty();
  _about->setText(!empty ? user->bio
                  : mine ? QStringLiteral("Добавьте пару слов о себе в редакторе профиля.")
                         : QStringLiteral("Описание пока не заполнено."));
  // Remembered on the label so that the theme handler in rebuild() can choose the right colour
  // without looking up the user again.
  _about->setProperty("placeholder", empty);
  setLabelColor(_about, empty ? Theme::current().scheme().onSurfaceVariant : Theme::current().scheme().onSurface);
  _usernameRow->setSubtitle(QStringLiteral("@") + user->username);
}

// Replaces all cards and reassigns the member pointers to the new widgets. The header, description
// and presence stay blank here; refresh() fills them right after, so call it only from there.
void UserProfileView::rebuild(const UserPublic& user) {
  const bool mine = own();
  _builtOwn = mine;
  if (_content) {
    // deleteLater() acts only once control is back in the event loop. Hiding the old content first
    // keeps it from standing above the new one in the column until then.
    _content->hide();
    _content->deleteLater();
  }
  _content = new QWidget;
  _column->addWidget(_content);
  auto* col = new QVBoxLayout(_content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  QPointer<HomeController> home = _home;
  auto openSettings = [home](SettingsSection section) {
    if (home) home->open(SettingsPage{section});
  };

  // The header card: profile head, description, actions.
  auto* headCard = new InterfaceCard(QMargins(0, 0, 0, 0), std::nullopt, _content);
  headCard->setObjectName(QStringLiteral("profile.headCard"));
  _header = new ProfileHeader(kAvatar, headCard);
  headCard->content()->addWidget(_header);
  connect(_header, &ProfileHeader::avatarTapped, this, [this] {
    // The record is read at the moment of the tap, because it may have changed since the cards
    // were built.
    const std::optional<UserPublic> shown = shownUser();
    if (!shown) return;
    std::function<void()> change;
    if (own()) {
      QPointer<UserProfileView> self = this;
      // The callback is handed to the gallery and may be called after this page is gone, hence the
      // guarded pointer. For another user it stays an empty function.
      change = [self] {
        if (self) openAvatarChange(self);
      };
    }
    openAvatarGallery(this, *shown, change);
  });
  auto* below = new QWidget(headCard);
  auto* belowCol = new QVBoxLayout(below);
  _about = new QLabel(below);
  _about->setObjectName(QStringLiteral("profile.about"));
  _about->setTextFormat(Qt::PlainText);
  _about->setWordWrap(true);
  _about->setTextInteractionFlags(Qt::TextSelectableByMouse);
  belowCol->addWidget(_about);
  auto* buttons = new ButtonFlow(8, below);
  belowCol->addWidget(buttons);
  headCard->content()->addWidget(below);
  onThemeChanged(below, [this, belowCol] {
    const auto& t = Theme::current();
    belowCol->setContentsMargins(t.px(22), t.px(14), t.px(22), t.px(22));
    belowCol->setSpacing(t.px(18));
    _about->setFont(t.font(15));
    setLabelColor(_about, _about->property("placeholder").toBool() ? t.scheme().onSurfaceVariant : t.scheme().onSurface);
  });

  const qint64 id = _userId;
  if (mine) {
    auto* edit = new ProfileButton(ProfileButton::Kind::filled, IconKind::pencil, QStringLiteral("Редактировать"));
    edit->setObjectName(QStringLiteral("profile.edit"));
    connect(edit, &QAbstractButton::clicked, this, [openSettings] { openSettings(SettingsSection::profile); });
    buttons->add(edit);
    auto* style = new ProfileButton(ProfileButton::Kind::tonal, IconKind::palette, QStringLiteral("Оформление"));
    style->setObjectName(QStringLiteral("profile.style"));
    connect(style, &QAbstractButton::clicked, this, [home] {
      if (home) home->open(ProfileStylePage{});
    });
    buttons->add(style);
    // The old button dies with the old content. write() may still be waiting and tests this
    // pointer when it resumes, so it must be null on a page without the button.
    _write = nullptr;
  } else {
    _write = new ProfileButton(ProfileButton::Kind::filled, IconKind::chat, QStringLiteral("Написать"));
    _write->setObjectName(QStringLiteral("profile.write"));
    // A rebuild can happen while a chat is still being opened; the new button then has to start
    // disabled like the one it replaces.
    _write->setEnabled(!_writing);
    connect(_write, &QAbstractButton::clicked, this, [this] {
      if (_writing) return;
      if (auto u = shownUser()) spawn(write(*u), QStringLiteral("Профиль"));
    });
    buttons->add(_write);
  }
  auto* qr = new ProfileButton(ProfileButton::Kind::outlined, IconKind::qr, QStringLiteral("QR-код"));
  qr->setObjectName(QStringLiteral("profile.qr"));
  connect(qr, &QAbstractButton::clicked, this, [this, id] { spawn(showProfileQr(this, id), QStringLiteral("QR-код")); });
  buttons->add(qr);
  col->addWidget(headCard);

  // Others: the local-only edit of their name and pictures.
  if (!mine) {
    col->addSpacing(Theme::current().px(16));
    auto* personalCard = new InterfaceCard(QMargins(0, 6, 0, 6), std::nullopt, _content);
    auto* personal = new ProfileInfoRow(IconKind::pencil, QStringLiteral("Изменить только для себя"),
                                        QStringLiteral("Личное имя, аватарка и фон профиля"), true, personalCard);
    personal->setObjectName(QStringLiteral("profile.personal"));
    connect(personal, &QAbstractButton::clicked, this, [this] {
      // The editor gets the publicCached() record when there is one and the shown record
      // otherwise; with neither, the click does nothing.
      std::optional<UserPublic> person = _users ? _users->publicCached(_userId) : std::nullopt;
      if (!person) person = shownUser();
      if (person) spawn(editPersonalContact(this, *person), QStringLiteral("Личный профиль"));
    });
    personalCard->content()->addWidget(personal);
    col->addWidget(personalCard);
  }

  col->addSpacing(Theme::current().px(16));
  auto* heading = new SectionHeading(mine ? QStringLiteral("Личное пространство") : QStringLiteral("Информация"),
                                     std::nullopt, _content);
  heading->setObjectName(QStringLiteral("profile.heading"));
  col->addWidget(heading);
  col->addSpacing(Theme::current().px(12));

  auto* pair = new ProfileCardPair(kCardsSideBySide, kCardGap, _content);
  pair->setObjectName(QStringLiteral("profile.cards"));
  auto* first = new InterfaceCard(QMargins(0, 6, 0, 6), std::nullopt, pair);
  first->setObjectName(QStringLiteral("profile.cardInfo"));
  // The last flag goes with a click handler: rows that react to a click pass true, the server row
  // passes false, and this one does so only on one's own page.
  _usernameRow = new ProfileInfoRow(IconKind::at, QStringLiteral("Имя пользователя"), QStringLiteral("@") + user.username,
                                    mine, first);
  _usernameRow->setObjectName(QStringLiteral("profile.username"));
  if (mine) connect(_usernameRow, &QAbstractButton::clicked, this, [openSettings] { openSettings(SettingsSection::profile); });
  first->content()->addWidget(_usernameRow);
  _serverRow = new ProfileInfoRow(IconKind::server, QStringLiteral("Сервер"),
                                  hostOf(_client ? _client->server() : QString()), false, first);
  _serverRow->setObjectName(QStringLiteral("profile.server"));
  first->content()->addWidget(_serverRow);
  if (mine) {
    auto* security = new ProfileInfoRow(IconKind::shield, QStringLiteral("Безопасность аккаунта"),
                                        QStringLiteral("Код-пароль и активные устройства"), true, first);
    security->setObjectName(QStringLiteral("profile.security"));
    connect(security, &QAbstractButton::clicked, this, [openSettings] { openSettings(SettingsSection::security); });
    first->content()->addWidget(security);
  }
  // Takes up spare height, so the rows stay at the top when the card is made taller than they
  // need.
  first->content()->addStretch(1);
  pair->add(first);
  if (mine) {
    auto* second = new InterfaceCard(QMargins(0, 6, 0, 6), std::nullopt, pair);
    second->setObjectName(QStringLiteral("profile.cardOwn"));
    auto* saved = new ProfileInfoRow(IconKind::bookmark, QStringLiteral("Избранное"),
                                     QStringLiteral("Личные заметки, ссылки и файлы"), true, second);
    saved->setObjectName(QStringLiteral("profile.saved"));
    connect(saved, &QAbstractButton::clicked, this, [this] { spawn(openSavedMessages(this), QStringLiteral("Избранное")); });
    second->content()->addWidget(saved);
    auto* media = new ProfileInfoRow(IconKind::media, QStringLiteral("Медиа и память"),
                                     QStringLiteral("Загрузки и место на устройстве"), true, second);
    media->setObjectName(QStringLiteral("profile.media"));
    connect(media, &QAbstractButton::clicked, this, [openSettings] { openSettings(SettingsSection::media); });
    second->content()->addWidget(media);
    second->content()->addStretch(1);
    pair->add(second);
  }
  col->addWidget(pair);

  if (mine) {
    // The card gap is taken off the usual 16, which leaves 16 - 14 = 2 logical pixels. A kCardGap
    // above 16 would make this spacing negative.
    col->addSpacing(Theme::current().px(16 - kCardGap));
    auto* note = new QLabel(QStringLiteral("Имя, описание и оформление видны собеседникам. Личные настройки и Избранное — "
                                           "только вам."),
                            _content);
    note->setTextFormat(Qt::PlainText);
    note->setObjectName(QStringLiteral("profile.note"));
    note->setWordWrap(true);
    onThemeChanged(note, [note] {
      const auto& t = Theme::current();
      note->setFont(t.font(12));
      setLabelColor(note, t.scheme().onSurfaceVariant);
    });
    col->addWidget(note);
  }
  col->addStretch(1);
}

// Opens the direct chat with the user and goes to it. The user is taken by value because the
// caller's copy is gone once the coroutine suspends, while a parameter lives in the coroutine's
// frame.
QCoro::Task<void> UserProfileView::write(UserPublic user) {
  Providers* providers = Providers::of(this);
  QPointer<ChatsModel> chats = providers ? providers->chats() : nullptr;
  // Guarded pointers are taken before the wait, since the page, the controller and the model can
  // each be destroyed during it.
  QPointer<UserProfileView> self = this;
  QPointer<HomeController> home = _home;
  // A QCoro task runs at once up to its first suspension, so the flag is set before the click
  // handler returns and a second click finds it.
  _writing = true;
  if (_write) _write->setEnabled(false);
  try {
    if (!chats) throw StateError(QStringLiteral("нет переписок"));
    auto opening = chats->openDirect(user);
    const qint64 chatId = co_await opening;
    // Depends on the controller alone: the chat opens even if this page was closed in the
    // meantime.
    if (home) home->open(ChatPage{chatId}, true);
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("Профиль"), errorText(e));
    if (self) showTransientBar(self, QStringLiteral("Не удалось открыть переписку. Попробуйте ещё раз."));
  }
  // Members may be touched only past this check. _write is read afresh below, as a rebuild may
  // have replaced or cleared it during the wait.
  if (!self) co_return;
  _writing = false;
  if (_write) _write->setEnabled(true);
}

}  // namespace pelk
