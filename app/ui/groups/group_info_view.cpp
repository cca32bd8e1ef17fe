/*
 * Builds the page of one group chat: banner, notifications switch, members, bans and the button
 * for leaving. Data comes from the chats, groups and users models; their changed signals lead to
 * rebuild(), which copies fresh snapshots into _chat, _group and _members and makes the rows anew.
 * refresh() then derives visibility and enabled state from those snapshots and _busy. User actions
 * are coroutines that ask first where needed, then pass a closure to _run(), which holds _busy
 * while it runs and shows a failure. The models are looked up at the first show, so until then the
 * page is in its "gone" state.
 */
#include "groups/group_info_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "widgets/dialog_text.h"
#include "clock.h"
#include "crypto_error.h"
#include "errors.h"
#include "groups/group_widgets.h"
#include "profile/mini_profile.h"
#include "widgets/folder_parts.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/groups_model.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"
#include "widgets/menus.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {


// The thin line under the bar while an action runs.
class BusyLine : public QWidget {
 public:
  explicit BusyLine(QWidget* parent) : QWidget(parent) {
    // The height is set in the theme callback, so the line follows the theme's pixel scale instead
    // of keeping the size it was built with.
    onThemeChanged(this, [this] { setFixedHeight(Theme::current().px(2)); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QColor primary = Theme::current().scheme().primary;
    p.fillRect(rect(), tone::withAlpha(primary, 0.24));
    p.fillRect(QRect(0, 0, width() / 3, height()), primary);
  }
};

// Gives null for a role other than owner or admin, and rebuild() then adds no label to the row.
// The label is made without a parent and gets one when the caller puts it into the row's trailing
// layout.
QLabel* roleLabel(const QString& role) {
  QString text;
  if (role == QLatin1String("owner")) text = QStringLiteral("создатель");
  if (role == QLatin1String("admin")) text = QStringLiteral("админ");
  if (text.isEmpty()) return nullptr;
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QStringLiteral("group.role"));
  onThemeChanged(label, [label] {
    label->setFont(Theme::current().font(13));
    setLabelColor(label, Theme::current().colors().muted);
  });
  return label;
}

// A card holding one widget with no inner margin and a gap below.
InterfaceCard* cardOf(QWidget* inner) {
  // The inner widget ends up as a child of the card through the layout. rebuild() relies on this
  // when it deletes a member row by way of its parent.
  auto* card = new InterfaceCard(QMargins());
  card->content()->addWidget(inner);
  return card;
}

}  // namespace

// Turns a menu value into an absolute end time in milliseconds, the form that rebuild() compares
// with the clock. With nowMs = 1000, "hour" gives 3601000. A value not listed here, such as
// "voice", gives 0, an end time already past, which is how the voice is given back.
qint64 GroupInfoView::silenceUntil(const QString& choice, qint64 nowMs) {
  if (choice == QLatin1String("hour")) return nowMs + 3600000;
  if (choice == QLatin1String("day")) return nowMs + 86400000;
  if (choice == QLatin1String("forever")) return GroupsModel::kForever;
  return 0;
}

// Creates the fixed widgets once; rebuild() later replaces just the rows inside _memberBox and
// _banBox. The models are not looked up here, so the closing refresh() finds no _chat and shows
// the "gone" label in place of the body.
GroupInfoView::GroupInfoView(qint64 chatId, HomeController* home, QWidget* parent)
    : QWidget(parent), _chatId(chatId), _home(home) {
  setObjectName(QStringLiteral("groupInfo"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  _bar = new FolderPageBar(QStringLiteral("Группа"), [this] {
    if (_home) _home->pop();
  }, this);
  _studio = new IconButton(IconKind::palette, QStringLiteral("Оформление и права"), 40, 22, _bar);
  _studio->setObjectName(QStringLiteral("groupInfo.studio"));
  _renameButton = new IconButton(IconKind::pencil, QStringLiteral("Изменить название"), 40, 22, _bar);
  _renameButton->setObjectName(QStringLiteral("groupInfo.rename"));
  _bar->trailing()->addWidget(_studio);
  _bar->trailing()->addWidget(_renameButton);
  connect(_studio, &QPushButton::clicked, this, [this] { openStudio(); });
  connect(_renameButton, &QPushButton::clicked, this, [this] { spawn(_rename(), QStringLiteral("Название группы")); });
  page->addWidget(_bar);
  _progress = new BusyLine(this);
  _progress->setObjectName(QStringLiteral("groupInfo.progress"));
  page->addWidget(_progress);

  _gone = new QLabel(QStringLiteral("Группы больше нет"), this);
  _gone->setTextFormat(Qt::PlainText);
  _gone->setObjectName(QStringLiteral("groupInfo.gone"));
  _gone->setAlignment(Qt::AlignCenter);
  // The label and the scroll body below both take the stretch of the page. refresh() shows exactly
  // one of them, so they don't share the height.
  page->addWidget(_gone, 1);

  const FolderColumn body = makeFolderColumn(this, 900, 8, 32);
  _body = body.scroll;
  page->addWidget(_body, 1);
  auto* pad = new QWidget;
  auto* column = new QVBoxLayout(pad);
  column->setSpacing(0);
  body.column->addWidget(pad);
  body.column->addStretch(1);

  _banner = new GroupBanner;
  _banner->setSurface(24, [] { return InterfaceColors::panel(); });
  column->addWidget(cardOf(_banner));
  column->addSpacing(16);

  _notifications = new FolderSwitchRow(IconKind::bell, QStringLiteral("Уведомления"));
  _notifications->setObjectName(QStringLiteral("groupInfo.notifications"));
  // Bound to clicked, which a button emits for the user but not for setChecked(). When refresh()
  // sets the switch from the model, no new mute request starts.
  connect(_notifications, &QAbstractButton::clicked, this, [this](bool on) { setNotifications(on); });
  column->addWidget(cardOf(_notifications));

  _membersTitle = groupSectionTitle(QStringLiteral("Участники"));
  _membersTitle->setObjectName(QStringLiteral("groupInfo.membersTitle"));
  column->addWidget(_membersTitle);
  _addRow = new FolderRowButton(IconKind::groupAdd, QStringLiteral("Добавить участников"), QString());
  _addRow->setObjectName(QStringLiteral("groupInfo.add"));
  connect(_addRow, &QAbstractButton::clicked, this, [this] { spawn(_add(), QStringLiteral("Добавление в группу")); });
  column->addWidget(_addRow);
  _spinner = new Spinner(32, 3);
  column->addWidget(_spinner, 0, Qt::AlignHCenter);
  _memberBox = new QVBoxLayout;
  _memberBox->setSpacing(0);
  column->addLayout(_memberBox);

  _bansTitle = groupSectionTitle(QStringLiteral("Не пускать обратно"));
  _bansTitle->setObjectName(QStringLiteral("groupInfo.bansTitle"));
  column->addWidget(_bansTitle);
  _banBox = new QVBoxLayout;
  _banBox->setSpacing(0);
  column->addLayout(_banBox);

  auto* leaveBox = new QWidget;
  auto* leaveRow = new QVBoxLayout(leaveBox);
  auto* leave = new FolderDangerButton(QStringLiteral("Выйти из группы"), IconKind::logout, leaveBox);
  leave->setObjectName(QStringLiteral("groupInfo.leave"));
  _leaveButton = leave;
  leaveRow->addWidget(leave);
  column->addWidget(leaveBox);
  connect(leave, &QPushButton::clicked, this, [this] { spawn(_leave(), QStringLiteral("Выход из группы")); });

  // Sizes that depend on the theme scale are set here and not where the layouts are made, so a
  // theme change reaches them too. The spacing of _memberBox set here replaces the 0 given above.
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    column->setContentsMargins(t.px(24), 0, t.px(24), 0);
    _memberBox->setSpacing(t.px(8));
    leaveRow->setContentsMargins(t.px(16), t.px(12), t.px(16), 0);
    _gone->setFont(t.font(16));
    setLabelColor(_gone, t.colors().muted);
    update();
  });
  refresh();
}

// Show events come again whenever the page is hidden and shown. Without _started the signals would
// be connected a second time, and one model change would rebuild the rows twice.
void GroupInfoView::showEvent(QShowEvent*) {
  if (_started) return;
  _started = true;
  if (Providers* providers = Providers::of(this)) {
    _chats = providers->chats();
    _groups = providers->groups();
    _users = providers->users();
    PelkClient* client = providers->pelkClient();
    _ownId = client ? client->ownId() : 0;
  }
  // A model that was not found stays null and is skipped. rebuild() tests the pointers as well and
  // treats a missing model as having no data.
  if (_chats) connect(_chats, &ChatsModel::changed, this, &GroupInfoView::rebuild);
  if (_groups) connect(_groups, &GroupsModel::changed, this, &GroupInfoView::rebuild);
  if (_users) connect(_users, &UsersModel::changed, this, &GroupInfoView::rebuild);
  rebuild();
  // The details come after the first frame; the model notifies, a failure stays silent.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!_groups) return;
        // The lambda captures nothing and takes its data as parameters on purpose. A coroutine
        // copies its parameters into its own frame, while captures live in the closure, which is
        // gone by the time the load resumes.
        auto load = [](QPointer<GroupsModel> groups, qint64 id) -> QCoro::Task<void> {
          try {
            auto loading = groups->load(id);
            co_await std::move(loading);
          } catch (const std::exception&) {
          }
        };
        spawn(load(_groups, _chatId), QStringLiteral("Группа"));
      },
      Qt::QueuedConnection);
}

// The chat's title wins over the one in the group details, and an empty string counts as missing
// in both. The last resort is a generic word, so callers get a text that is not empty; the rename
// dialog also starts from it.
QString GroupInfoView::displayTitle() const {
  QString title = _chat ? _chat->title.value_or(QString()) : QString();
  if (title.isEmpty() && _group) title = _group->title;
  return title.isEmpty() ? QStringLiteral("Группа") : title;
}

bool GroupInfoView::manage() const { return _chat && _chat->myRole && GroupRole::canManage(*_chat->myRole); }
// An absent role compares unequal to "owner", so a chat without a role for the user gives false
// with no separate test.
bool GroupInfoView::owner() const { return _chat && _chat->myRole == QStringLiteral("owner"); }

// The pointer leads into _members and dies at the next rebuild(), which clears that vector. Don't
// keep it across a co_await or a model change; copy what is needed, as _memberAction() does.
const GroupInfoView::Member* GroupInfoView::member(qint64 userId) const {
  for (const Member& m : _members)
    if (m.user.id == userId) return &m;
  return nullptr;
}

// The single place that decides who may do what to whom; the rows, the popup menu and menuFor()
// take their entries from it. With owner() and manage() both true, a plain member who is not
// silenced gets admin, hour, day, forever, remove and ban, in that order. An empty result also
// means that the row has no menu button.
std::vector<std::pair<QString, QString>> GroupInfoView::menuEntries(const Member& m) const {
  std::vector<std::pair<QString, QString>> out;
  if (m.me || m.member.role == QLatin1String("owner")) return out;
  // Moderating an admin takes the owner. An admin looking at another admin gets no entries at all,
  // since the role changes need the owner too.
  const bool moderate = manage() && (m.member.role != QLatin1String("admin") || owner());
  const bool roles = owner();
  if (roles && m.member.role == QLatin1String("member")) out.emplace_back(QStringLiteral("Сделать админом"), QStringLiteral("admin"));
  if (roles && m.member.role == QLatin1String("admin")) out.emplace_back(QStringLiteral("Снять права админа"), QStringLiteral("member"));
  if (moderate && !m.silenced) {
    out.emplace_back(QStringLiteral("Заглушить на час"), QStringLiteral("hour"));
    out.emplace_back(QStringLiteral("Заглушить на сутки"), QStringLiteral("day"));
    out.emplace_back(QStringLiteral("Заглушить навсегда"), QStringLiteral("forever"));
  }
  if (moderate && m.silenced) out.emplace_back(QStringLiteral("Вернуть голос"), QStringLiteral("voice"));
  if (moderate) {
    out.emplace_back(QStringLiteral("Удалить из группы"), QStringLiteral("remove"));
    out.emplace_back(QStringLiteral("Заблокировать"), QStringLiteral("ban"));
  }
  return out;
}

QStringList GroupInfoView::menuFor(qint64 userId) const {
  QStringList out;
  if (const Member* m = member(userId))
    for (const auto& [label, value] : menuEntries(*m)) out << value;
  return out;
}

// The row is valid until the next rebuild(), which deletes the widgets and fills the list again.
GroupPersonRow* GroupInfoView::memberRow(qint64 userId) const {
  for (const auto& [id, row] : _memberRows)
    if (id == userId) return row;
  return nullptr;
}

GroupPersonRow* GroupInfoView::banRow(qint64 userId) const {
  for (const auto& [id, row] : _banRows)
    if (id == userId) return row;
  return nullptr;
}

// Throws the rows away and makes them again from the models, with no attempt to update them in
// place. Pointers to rows or to entries of _members must not outlive this call.
void GroupInfoView::rebuild() {
  _chat = _chats ? _chats->byId(_chatId) : std::nullopt;
  _group = _groups ? _groups->info(_chatId) : std::nullopt;
  const qint64 now = Clock::current().nowMs();
  _members.clear();
  if (_group) {
    for (const GroupMemberDto& gm : _group->members) {
      // The silenced flag is worked out once, against the time of this rebuild. An end time equal
      // to now already counts as over, and 0 means not silenced.
      Member m{gm, gm.user, gm.user.id == _ownId, now < gm.silencedUntil};
      if (_users) {
        // A cached user replaces the copy that came with the group details, after passing through
        // visible(). For a user not in the cache the copy from the details stays.
        if (auto known = _users->cached(gm.user.id)) m.user = _users->visible(*known);
      }
      _members.push_back(std::move(m));
    }
  }
  // A member row sits in a card, so the card is deleted and takes the row with it; deleting just
  // the row would leave an empty card in the list. Ban rows go into their box without a card and
  // are deleted directly.
  for (auto& [id, row] : _memberRows) delete row->parentWidget();  // the card
  _memberRows.clear();
  for (auto& [id, row] : _banRows) delete row;
  _banRows.clear();
  if (!_chat) {
    refresh();
    return;
  }

  // Banner.
  int online = 0;
  // Counted over the ids in the chat, not over the group details, so the banner has its numbers
  // before the details arrive. The user is left out, and people missing from the cache count as
  // offline. A count of 2 adds ", 2 в сети"; 0 adds nothing.
  for (qint64 id : _chat->memberIds) {
    if (id == _ownId || !_users) continue;
    if (auto known = _users->cached(id); known && _users->visible(*known).online) ++online;
  }
  GroupBannerData banner;
  banner.chatId = _chatId;
  banner.title = displayTitle();
  // For the description and the picture the group details come first and the chat fills in when
  // they are missing or empty. The title uses the opposite order, see displayTitle().
  banner.about = _group && !_group->about.isEmpty() ? _group->about : _chat->about;
  banner.face = _group && !_group->face.isEmpty() ? _group->face : _chat->face;
  banner.subtitle = Fmt::members(qint64(_chat->memberIds.size()));
  if (online > 0) banner.subtitle += QStringLiteral(", ") + QString::number(online) + QStringLiteral(" в сети");
  _banner->setData(std::move(banner));

  for (const Member& m : _members) {
    QString name = m.user.displayName;
    if (m.me) name += QStringLiteral(" (вы)");
    auto* row = new GroupPersonRow({AvatarKind::user, m.user.id, m.user.displayName, m.user.avatar, m.user.online}, 44,
                                   name, QString());
    row->setObjectName(QStringLiteral("groupInfo.member.") + QString::number(m.user.id));
    std::optional<QColor> color;
    QString subtitle;
    // The order matters: the user's own row shows the username even when silenced, and for others
    // the silence hides the presence. Just the presence text gets the accent colour, and that when
    // the person is online.
    if (m.me) {
      subtitle = QStringLiteral("@") + m.user.username;
    } else if (m.silenced) {
      subtitle = QStringLiteral("не может писать");
    } else {
      subtitle = Fmt::presence(m.user);
      if (m.user.online) color = Theme::current().scheme().primary;
    }
    row->setSubtitle(subtitle, color);
    if (QLabel* role = roleLabel(m.member.role)) row->trailing()->addWidget(role);
    if (!menuEntries(m).empty()) {
      auto* more = new IconButton(IconKind::menu, QStringLiteral("Действия"), 36, 20, row);
      more->setObjectName(QStringLiteral("groupInfo.menu"));
      // The handler captures the id and not m, because m refers to an element of _members that the
      // next rebuild() destroys. showMenu() looks the member up again at the click.
      const qint64 id = m.user.id;
      connect(more, &QPushButton::clicked, this, [this, more, id] {
        showMenu(id, more->mapToGlobal(QPoint(more->width() / 2, more->height())));
      });
      row->trailing()->addWidget(more);
    }
    if (!m.me) {
      const qint64 id = m.user.id;
      connect(row, &QAbstractButton::clicked, this,
              [this, id] { spawn(showMiniProfile(this, id), QStringLiteral("Профиль")); });
    }
    _memberBox->addWidget(cardOf(row));
    _memberRows.emplace_back(m.user.id, row);
  }

  // Bans are listed for those who can manage the group, and need the loaded details. For others
  // _banRows stays empty.
  if (manage() && _group) {
    for (const UserPublic& ban : _group->bans) {
      auto* row = new GroupPersonRow({AvatarKind::user, ban.id, ban.displayName, ban.avatar, false}, 44, ban.displayName,
                                     QStringLiteral("@") + ban.username);
      row->setObjectName(QStringLiteral("groupInfo.ban.") + QString::number(ban.id));
      auto* lift = new TextLink(QStringLiteral("Снять"), row);
      lift->setObjectName(QStringLiteral("groupInfo.unban"));
      const qint64 id = ban.id;
      connect(lift, &QPushButton::clicked, this, [this, id] {
        QPointer<GroupsModel> groups = _groups;
        const qint64 chat = _chatId;
        // This closure is a plain function that returns a task, not a coroutine, so the throw
        // leaves the call itself. That is why _run() makes the call inside its try block. The
        // other actions on this page have the same form.
        spawn(_run([groups, chat, id]() -> QCoro::Task<void> {
                if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
                return groups->unban(chat, id);
              }),
              QStringLiteral("Снять блок"));
      });
      row->trailing()->addWidget(lift);
      _banBox->addWidget(row);
      _banRows.emplace_back(id, row);
    }
  }
  refresh();
}

// Sets state on widgets that exist and creates none, so it is cheap enough to call at both ends of
// an action. rebuild() must end with it, because new ban rows start out enabled even while an
// action runs.
void GroupInfoView::refresh() {
  const bool known = _chat.has_value();
  _gone->setVisible(!known);
  _body->setVisible(known);
  _bar->setTitle(known ? QStringLiteral("Группа") : QString());
  const bool can = known && manage();
  _studio->setVisible(can);
  _renameButton->setVisible(can);
  _renameButton->setEnabled(!_busy);
  _progress->setVisible(_busy);
  // What follows reads _chat, which is empty here; the body is hidden anyway.
  if (!known) return;
  // While the change runs the switch keeps the position the user gave it.
  if (!_busy) _notifications->setChecked(!_chat->isMuted(Clock::current().nowMs()));
  _notifications->setEnabled(!_busy);
  _membersTitle->setText(_group ? QStringLiteral("Участники (") + QString::number(_group->members.size()) + QStringLiteral(")")
                                : QStringLiteral("Участники"));
  _addRow->setVisible(can);
  // Adding waits for the group details, since _add() needs the member list to leave out people who
  // are already in.
  _addRow->setEnabled(!_busy && _group.has_value());
  _spinner->setVisible(!_group);
  _bansTitle->setVisible(can && _group && !_group->bans.empty());
  // The list stores just the rows, so the links inside are found by object name. Renaming that
  // object in rebuild() would leave them enabled during an action.
  for (auto& [id, row] : _banRows)
    for (auto* b : row->findChildren<QPushButton*>(QStringLiteral("groupInfo.unban"))) b->setEnabled(!_busy);
  _leaveButton->setEnabled(!_busy);
}

// Runs one change with the page marked busy and gives true when it did not throw. The action is
// taken by value, so the closure and its captures stay in this coroutine's frame until the awaited
// task ends.
QCoro::Task<bool> GroupInfoView::_run(std::function<QCoro::Task<void>()> action) {
  QPointer<GroupInfoView> self = this;
  _busy = true;
  refresh();
  QString failure;
  try {
    auto running = action();
    co_await std::move(running);
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const PelkCryptoException& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = QStringLiteral("Не получилось: ") + errorText(e);
  }
  // The page may have been destroyed during the wait, so from here on the members are reached
  // through self. The result is still returned, because _leave() needs it even when the page is
  // gone.
  if (!self) co_return failure.isEmpty();
  if (!failure.isEmpty()) showTransientBar(self, failure);
  // Cleared before refresh(), which skips the switch while busy. This way a failed mute moves the
  // switch back to what the model says.
  self->_busy = false;
  self->refresh();
  co_return failure.isEmpty();
}

void GroupInfoView::setNotifications(bool on) {
  if (_busy) return;
  QPointer<ChatsModel> chats = _chats;
  const qint64 chat = _chatId;
  // Switching on sends a duration of 0, switching off sends no duration at all. The two must not
  // be mixed up: an empty optional is not the same as 0 here.
  const std::optional<qint64> duration = on ? std::optional<qint64>(0) : std::nullopt;
  // As with the load in showEvent(), the data goes in as parameters because the closure does not
  // live as long as the coroutine.
  spawn(
      [](QPointer<GroupInfoView> self, QPointer<ChatsModel> chats, qint64 chat,
         std::optional<qint64> duration) -> QCoro::Task<void> {
        auto run = self->_run([chats, chat, duration]() -> QCoro::Task<void> {
          if (!chats) throw StateError(QStringLiteral("Нет соединения с сервером"));
          return chats->mute(chat, duration);
        });
        co_await std::move(run);
      }(this, chats, chat, duration),
      QStringLiteral("Уведомления группы"));
}

void GroupInfoView::openStudio() {
  if (_home) _home->open(GroupStudioPage{_chatId});
}

QCoro::Task<void> GroupInfoView::_rename() {
  if (_busy || !_chat) co_return;
  const QString current = displayTitle();
  QPointer<GroupInfoView> self = this;
  auto asked = showPelkDialog(this, [current](PelkDialog& d) {
    const auto& t = Theme::current();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("groupInfo.renameDialog"));
    followThemeText(box);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    column->setSpacing(t.px(12));
    auto* head = new QLabel(QStringLiteral("Название группы"), box);
    head->setTextFormat(Qt::PlainText);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setFont(t.font(20, QFont::Medium));
    auto* field = new TextField(QStringLiteral("groupInfo.title"), QStringLiteral("Название группы"), IconKind::group, box);
    // The limit is set before the text, so a longer current title is cut to fit. Both the limit
    // and the counter below count UTF-16 units, so an emoji outside the basic plane takes 2.
    field->edit()->setMaxLength(kGroupTitleMax);
    field->edit()->setText(current);
    auto* counter = new QLabel(box);
    counter->setTextFormat(Qt::PlainText);
    counter->setAlignment(Qt::AlignRight);
    counter->setFont(t.font(12));
    setLabelColor(counter, t.colors().muted);
    auto count = [field, counter] {
      counter->setText(QString::number(field->text().size()) + QStringLiteral(" / ") + QString::number(kGroupTitleMax));
    };
    // Called once by hand, since the text was set before the signal was connected and the counter
    // would otherwise start empty.
    count();
    QObject::connect(field->edit(), &QLineEdit::textChanged, counter, count);
    column->addWidget(head);
    column->addWidget(field);
    column->addWidget(counter);
    auto [no, yes] = addDialogButtons(column, box, QStringLiteral("Отмена"), QStringLiteral("Сохранить"));
    no->setObjectName(QStringLiteral("dialog.no"));
    yes->setObjectName(QStringLiteral("dialog.yes"));
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(); });
    QObject::connect(yes, &QPushButton::clicked, box, [&d, field] { d.close(field->text()); });
    QObject::connect(field->edit(), &QLineEdit::returnPressed, box, [&d, field] { d.close(field->text()); });
    // Queued so that the focus is asked for after the builder has returned the box and it is part
    // of the dialog.
    QMetaObject::invokeMethod(field->edit(), [e = field->edit()] { e->setFocus(); }, Qt::QueuedConnection);
    return box;
  });
  const std::optional<QVariant> answer = co_await std::move(asked);
  // Closing without a value and dismissing both end here. self is tested first because the page
  // can go away while the dialog is open, and _run() is a method of it.
  if (!self || !answer || !answer->isValid()) co_return;
  const QString text = answer->toString();
  // Spaces around an unchanged title don't count as a change: " Team " against "Team" stops here
  // without a request.
  if (text.trimmed() == current) co_return;
  QPointer<GroupsModel> groups = _groups;
  const qint64 chat = _chatId;
  auto run = _run([groups, chat, text]() -> QCoro::Task<void> {
    if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
    return groups->rename(chat, text);
  });
  co_await std::move(run);
}

QCoro::Task<void> GroupInfoView::_add() {
  if (_busy || !_group || !_chats) co_return;
  QSet<qint64> except;
  for (const GroupMemberDto& m : _group->members) except.insert(m.user.id);
  const std::vector<UserPublic> candidates = groupContacts(*_chats, except);
  QPointer<GroupInfoView> self = this;
  auto asked = showPelkDialog(this, [candidates](PelkDialog& d) {
    const auto& t = Theme::current();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("groupInfo.addDialog"));
    followThemeText(box);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, t.px(22), 0, t.px(16));
    column->setSpacing(t.px(12));
    auto* head = new QLabel(QStringLiteral("Добавить в группу"), box);
    head->setTextFormat(Qt::PlainText);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setFont(t.font(20, QFont::Medium));
    head->setContentsMargins(t.px(24), 0, t.px(24), 0);
    column->addWidget(head);
    auto* scroll = new QScrollArea(box);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setFixedWidth(t.px(420));
    auto* buttons = new QWidget(box);
    auto* buttonColumn = new QVBoxLayout(buttons);
    buttonColumn->setContentsMargins(t.px(24), 0, t.px(24), 0);
    auto [no, yes] = addDialogButtons(buttonColumn, buttons, QStringLiteral("Отмена"), QStringLiteral("Добавить"));
    no->setObjectName(QStringLiteral("dialog.no"));
    yes->setObjectName(QStringLiteral("dialog.yes"));
    yes->setEnabled(false);
    auto chosen = std::make_shared<QSet<qint64>>();
    // The callback has to exist before the picker it updates, so it gets a shared slot that is
    // filled right after the picker is made. The QPointer in the slot turns null if the picker is
    // destroyed.
    auto pickerRef = std::make_shared<QPointer<ContactPicker>>();
    auto* picker = new ContactPicker(
        candidates, {},
        [chosen, pickerRef, yes = QPointer<QPushButton>(yes)](const UserPublic& u) {
          // Works as a toggle: remove() gives false when the id was not in the set, and then it is
          // inserted. Clicks on 7, 9 and 7 leave just 9. The confirm button follows the set and is
          // off when it is empty.
          if (!chosen->remove(u.id)) chosen->insert(u.id);
          if (*pickerRef) (*pickerRef)->setSelection(*chosen);
          if (yes) yes->setEnabled(!chosen->isEmpty());
        },
        QStringLiteral("Некого добавить: все, с кем у вас есть переписка, уже в группе."));
    *pickerRef = picker;
    auto* inner = new QWidget;
    auto* innerColumn = new QVBoxLayout(inner);
    innerColumn->setContentsMargins(0, t.px(12), 0, 0);
    innerColumn->addWidget(picker);
    innerColumn->addStretch(1);
    scroll->setWidget(inner);
    // A short list keeps the dialog small and a long one scrolls. At scale 1, content 300 high
    // gives a minimum of 300, content 900 high gives 420.
    scroll->setMinimumHeight(std::min(t.px(420), inner->sizeHint().height()));
    column->addWidget(scroll, 1);
    column->addWidget(buttons);
    QObject::connect(yes, &QPushButton::clicked, box, [&d, chosen] {
      QVariantList ids;
      for (qint64 id : *chosen) ids << id;
      d.close(ids);
    });
    QObject::connect(no, &QPushButton::clicked, box, [&d] { d.close(); });
    return box;
  });
  const std::optional<QVariant> answer = co_await std::move(asked);
  if (!self || !answer || !answer->isValid()) co_return;
  QSet<qint64> ids;
  for (const QVariant& v : answer->toList()) ids.insert(v.toLongLong());
  std::vector<UserPublic> users;
  // The dialog hands back ids alone, and the full users are picked from the candidates it was
  // built with. This also gives them the order of that list, which a QSet does not keep.
  for (const UserPublic& u : candidates)
    if (ids.contains(u.id)) users.push_back(u);
  if (users.empty()) co_return;
  QPointer<GroupsModel> groups = _groups;
  const qint64 chat = _chatId;
  auto run = _run([groups, chat, users]() -> QCoro::Task<void> {
    if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
    return groups->addMembers(chat, users);
  });
  co_await std::move(run);
}

QCoro::Task<void> GroupInfoView::_leave() {
  if (_busy) co_return;
  QPointer<GroupInfoView> self = this;
  const QString title = displayTitle();
  auto asked = askConfirmation(this, QStringLiteral("Выйти из группы?"),
                               QStringLiteral("Вы выйдете из «") + title + QStringLiteral("». Вернуть вас сможет админ группы."),
                               QStringLiteral("Выйти"), true);
  const bool yes = co_await std::move(asked);
  if (!yes || !self) co_return;
  QPointer<GroupsModel> groups = _groups;
  // Copied before the wait, because the page may be destroyed while the group is being left. The
  // way back to the home screen then still works without touching this.
  QPointer<HomeController> home = _home;
  const qint64 chat = _chatId;
  auto run = _run([groups, chat]() -> QCoro::Task<void> {
    if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
    return groups->leave(chat);
  });
  const bool done = co_await std::move(run);
  // Done on success alone; after a failure the page stays open with the message that _run()
  // showed.
  if (done && home) home->home();
}

// Looks the member up and works out the entries at the click, so the menu follows the latest
// snapshot. A person who has left the list meanwhile gets no menu. The value of an entry is also
// the command that _memberAction() understands.
void GroupInfoView::showMenu(qint64 userId, QPoint global) {
  const Member* m = member(userId);
  if (!m) return;
  std::vector<MenuEntry> entries;
  for (const auto& [label, value] : menuEntries(*m)) {
    MenuEntry e(value == QLatin1String("admin") || value == QLatin1String("member") ? IconKind::shield
                : value == QLatin1String("voice")                                    ? IconKind::speaker
                : value == QLatin1String("remove")                                   ? IconKind::logout
                : value == QLatin1String("ban")                                      ? IconKind::block
                                                                                     : IconKind::speakerOff,
                label, value);
    e.destructive = value == QLatin1String("remove") || value == QLatin1String("ban");
    entries.push_back(std::move(e));
  }
  OverlayHost* host = OverlayHost::of(this);
  // The popup is placed inside the overlay host, so the global point is converted to the host's
  // coordinates.
  const QPoint local = host ? host->mapFromGlobal(global) : global;
  auto pick = [](QPointer<GroupInfoView> self, qint64 userId, std::vector<MenuEntry> entries,
                 QPoint at) -> QCoro::Task<void> {
    auto shown = showOverlay(self, new PopupMenu(std::move(entries), at));
    const std::optional<QVariant> choice = co_await std::move(shown);
    if (!choice || !self) co_return;
    auto acting = self->_memberAction(userId, choice->toString());
    co_await std::move(acting);
  };
  spawn(pick(this, userId, std::move(entries), local), QStringLiteral("Действия с участником"));
}

QCoro::Task<void> GroupInfoView::_memberAction(qint64 userId, QString value) {
  const Member* m = member(userId);
  if (!m) co_return;
  // Copied because m points into _members, and a rebuild() during the confirmation would leave it
  // dangling. After the co_await below just the copies are used.
  const UserPublic user = m->user;
  QPointer<GroupInfoView> self = this;
  QPointer<GroupsModel> groups = _groups;
  const qint64 chat = _chatId;
  std::function<QCoro::Task<void>()> action;
  if (value == QLatin1String("admin") || value == QLatin1String("member")) {
    action = [groups, chat, userId, value]() -> QCoro::Task<void> {
      if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
      return groups->setRole(chat, userId, value);
    };
  } else if (value == QLatin1String("remove") || value == QLatin1String("ban")) {
    const bool ban = value == QLatin1String("ban");
    // Removing and blocking ask first; role changes and silencing start at once. An answer of no
    // leaves before the action is set.
    auto asked = ban ? askConfirmation(this, QStringLiteral("Заблокировать?"),
                                       user.displayName +
                                           QStringLiteral(" выйдет из группы и не сможет вернуться по ссылке, пока блок не снимут."),
                                       QStringLiteral("Заблокировать"), true)
                     : askConfirmation(this, QStringLiteral("Удалить из группы?"),
                                       user.displayName + QStringLiteral(" больше не увидит новых сообщений группы."),
                                       QStringLiteral("Удалить"), true);
    const bool yes = co_await std::move(asked);
    if (!yes || !self) co_return;
    action = [groups, chat, user, ban]() -> QCoro::Task<void> {
      if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
      return ban ? groups->ban(chat, user) : groups->removeMember(chat, user);
    };
  } else {
    // The remaining values are hour, day, forever and voice. The period is counted from the moment
    // of the choice, and voice becomes 0, which ends the silence.
    const qint64 until = silenceUntil(value, Clock::current().nowMs());
    action = [groups, chat, userId, until]() -> QCoro::Task<void> {
      if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
      return groups->silence(chat, userId, until);
    };
  }
  auto run = _run(std::move(action));
  co_await std::move(run);
}

void GroupInfoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

}  // namespace pelk
