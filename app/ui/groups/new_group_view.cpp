/*
 * Leads the user through creating a group in three steps held by a page stack: choosing people,
 * naming the group and waiting. _selection, _naming and _busy hold the state, and refresh()
 * derives the visible page, the labels and the button from them, so it has to run after they
 * change. The models are looked up on the first show, and each change of the chats rebuilds both
 * lists of people from the ids in _selection. The button leads on to _create(), a coroutine that
 * opens the new chat or returns to naming with an error.
 */
#include "groups/new_group_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "errors.h"
#include "groups/group_widgets.h"
#include "widgets/folder_parts.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/groups_model.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {


QLabel* mutedText(const QString& text, double size, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  onThemeChanged(label, [label, size] {
    const auto& t = Theme::current();
    label->setFont(t.font(size));
    setLabelColor(label, t.colors().muted);
  });
  return label;
}

}  // namespace

NewGroupView::NewGroupView(HomeController* home, QWidget* parent) : QWidget(parent), _home(home) {
  setObjectName(QStringLiteral("newGroup"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  _bar = new FolderPageBar(QStringLiteral("Участники"), [this] { back(); }, this);
  _backButton = _bar->findChild<QPushButton*>(QStringLiteral("page.back"));
  page->addWidget(_bar);
  // refresh() picks pages by index, so the order in which they are added below matters: 0 for
  // choosing, 1 for naming, 2 while creating.
  _pages = new QStackedWidget(this);
  page->addWidget(_pages, 1);

  // Choosing people.
  const FolderColumn members = makeFolderColumn(_pages, 640, 8, 96);
  auto* hint = mutedText(QStringLiteral("Позвать можно тех, с кем у вас уже есть переписка"), 13.5);
  hint->setObjectName(QStringLiteral("newGroup.hint"));
  members.column->addWidget(hint);
  _pickerBox = new QVBoxLayout;
  _pickerBox->setContentsMargins(0, 0, 0, 0);
  members.column->addLayout(_pickerBox);
  members.column->addStretch(1);
  _pages->addWidget(members.scroll);

  // Naming the group.
  const FolderColumn naming = makeFolderColumn(_pages, 640, 8, 96);
  auto* head = new QWidget;
  auto* headRow = new QHBoxLayout(head);
  _preview = new Avatar({AvatarKind::placeholder, 999999, QStringLiteral("?")}, 64, head);
  _preview->setObjectName(QStringLiteral("newGroup.preview"));
  auto* fieldBox = new QVBoxLayout;
  _title = new TextField(QStringLiteral("newGroup.title"), QStringLiteral("Название группы"), IconKind::group, head);
  _title->edit()->setMaxLength(kGroupTitleMax);
  _counter = new QLabel(head);
  _counter->setTextFormat(Qt::PlainText);
  _counter->setAlignment(Qt::AlignRight);
  fieldBox->addWidget(_title);
  fieldBox->addWidget(_counter);
  headRow->addWidget(_preview, 0, Qt::AlignTop);
  headRow->addLayout(fieldBox, 1);
  naming.column->addWidget(head);
  auto* note = mutedText(QStringLiteral("Сообщения группы шифруются на вашем устройстве для каждого участника — "
                                        "сервер их не читает. Новый участник не увидит того, что было до него."),
                         13.5);
  note->setObjectName(QStringLiteral("newGroup.note"));
  naming.column->addWidget(note);
  _count = new QLabel;
  _count->setTextFormat(Qt::PlainText);
  _count->setObjectName(QStringLiteral("newGroup.count"));
  naming.column->addWidget(_count);
  _chosenBox = new QVBoxLayout;
  _chosenBox->setContentsMargins(0, 0, 0, 0);
  _chosenBox->setSpacing(0);
  naming.column->addLayout(_chosenBox);
  naming.column->addStretch(1);
  _pages->addWidget(naming.scroll);

  // Creating.
  _busyPage = new QWidget;
  auto* busyColumn = new QVBoxLayout(_busyPage);
  busyColumn->addStretch(1);
  auto* spinner = new Spinner(36, 3, _busyPage);
  busyColumn->addWidget(spinner, 0, Qt::AlignHCenter);
  busyColumn->addSpacing(16);
  _busyLabel = mutedText(QString(), 15, _busyPage);
  _busyLabel->setObjectName(QStringLiteral("newGroup.busy"));
  _busyLabel->setAlignment(Qt::AlignHCenter);
  busyColumn->addWidget(_busyLabel);
  busyColumn->addStretch(1);
  _pages->addWidget(_busyPage);

  _fab = new GroupFab(this);
  _fab->setObjectName(QStringLiteral("newGroup.fab"));
  connect(_fab, &QAbstractButton::clicked, this, [this] { forward(); });
  connect(_title->edit(), &QLineEdit::textChanged, this, [this] { refresh(); });
  // Return does what the button does in the naming step; a refused title or a running creation
  // makes it do nothing.
  connect(_title->edit(), &QLineEdit::returnPressed, this, [this] {
    if (_naming && !_busy && titleOk() && _chats) spawn(_create(groupContacts(*_chats)), QStringLiteral("Новая группа"));
  });

  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    hint->setContentsMargins(t.px(16), t.px(8), t.px(16), t.px(8));
    headRow->setContentsMargins(t.px(16), t.px(8), t.px(16), 0);
    headRow->setSpacing(t.px(16));
    _counter->setFont(t.font(12));
    setLabelColor(_counter, t.colors().muted);
    note->setContentsMargins(t.px(16), t.px(12), t.px(16), 0);
    _count->setFont(t.font(15, QFont::DemiBold));
    _count->setContentsMargins(t.px(16), t.px(16), t.px(16), t.px(4));
    setLabelColor(_count, t.scheme().primary);
    busyColumn->setSpacing(0);
    update();
  });
  refresh();
}

void NewGroupView::showEvent(QShowEvent*) {
  // The page can be hidden and shown again; the flag keeps the signal from being connected a
  // second time, which would double each rebuild.
  if (_started) return;
  _started = true;
  if (Providers* providers = Providers::of(this)) {
    _chats = providers->chats();
    _groups = providers->groups();
  }
  if (_chats) connect(_chats, &ChatsModel::changed, this, &NewGroupView::rebuild);
  rebuild();
}

bool NewGroupView::titleOk() const { return !GroupRules::checkTitle(_title->text()); }

// Replaces the picker when the chats change, whichever step is showing. The choice survives
// because it lives in _selection, not in the rows.
void NewGroupView::rebuild() {
  const std::vector<UserPublic> candidates = _chats ? groupContacts(*_chats) : std::vector<UserPublic>{};
  QSet<qint64> chosen(_selection.begin(), _selection.end());
  delete _picker;
  _picker = new ContactPicker(candidates, chosen, [this](const UserPublic& user) { toggle(user); });
  _pickerBox->addWidget(_picker);
  rebuildChosen(candidates);
}

// Rows follow the candidates' order, not that of the taps: choosing "Яна" and then "Анна" still
// lists "Анна" first. Deleting a widget takes it out of its layout, but _chosen has to be cleared
// too or it would keep dead pointers.
void NewGroupView::rebuildChosen(const std::vector<UserPublic>& candidates) {
  const QSet<qint64> chosen(_selection.begin(), _selection.end());
  for (QWidget* w : _chosen) delete w;
  _chosen.clear();
  for (const UserPublic& user : candidates) {
    if (!chosen.contains(user.id)) continue;
    auto* row = new GroupPersonRow({AvatarKind::user, user.id, user.displayName, user.avatar, user.online}, 40,
                                   user.displayName, QStringLiteral("@") + user.username);
    row->setObjectName(QStringLiteral("newGroup.chosen.") + QString::number(user.id));
    row->setFocusPolicy(Qt::NoFocus);
    _chosenBox->addWidget(row);
    _chosen.push_back(row);
  }
  refresh();
}

QStringList NewGroupView::chosenNames() const {
  QStringList out;
  for (QWidget* w : _chosen) out << static_cast<GroupPersonRow*>(w)->text();
  return out;
}

void NewGroupView::toggle(const UserPublic& user) {
  if (_busy) return;
  if (_selection.contains(user.id)) {
    _selection.removeAll(user.id);
  } else {
    _selection.append(user.id);
  }
  // The picker's row is still handling the tap: it is updated, not rebuilt.
  _picker->setSelection(QSet<qint64>(_selection.begin(), _selection.end()));
  rebuildChosen(_picker->candidates());
}

void NewGroupView::forward() {
  if (_busy || _selection.isEmpty()) return;
  if (_naming) {
    if (titleOk() && _chats) spawn(_create(groupContacts(*_chats)), QStringLiteral("Новая группа"));
    return;
  }
  // The first press only turns to naming; the next one finds _naming set and creates. refresh()
  // comes before setFocus() so that the field's page is already in front.
  _naming = true;
  refresh();
  _title->edit()->setFocus();
}

// Leaving the naming step keeps the title and the choice; only from the first step does the page
// itself close.
void NewGroupView::back() {
  if (_busy) return;
  if (_naming) {
    _naming = false;
    refresh();
    return;
  }
  if (_home) _home->pop();
}

void NewGroupView::refresh() {
  _bar->setTitle(_naming ? QStringLiteral("Новая группа") : QStringLiteral("Участники"));
  if (_backButton) _backButton->setEnabled(!_busy);
  // Busy outranks naming, which stays set during creation; that is how a failure leads back to the
  // title.
  _pages->setCurrentIndex(_busy ? 2 : _naming ? 1 : 0);
  _busyLabel->setText(_busy.value_or(QString()));
  const QString trimmed = _title->text().trimmed();
  _preview->setSpec({AvatarKind::placeholder, 999999, trimmed.isEmpty() ? QStringLiteral("?") : trimmed});
  _counter->setText(QString::number(_title->text().size()) + QStringLiteral(" / ") + QString::number(kGroupTitleMax));
  // One more for the user who creates the group: three chosen people make four members.
  _count->setText(Fmt::members(_selection.size() + 1));
  // The title counts only in the naming step: before it, one chosen person is enough to show the
  // button.
  const bool fab = !_selection.isEmpty() && !_busy && (!_naming || titleOk());
  _fab->setVisible(fab);
  if (_naming) {
    _fab->setIcon(IconKind::tick, QStringLiteral("Создать группу"));
  } else {
    _fab->setIcon(IconKind::chevron, QStringLiteral("Дальше"));
  }
  _fab->raise();
}

// The list is taken by value, so the coroutine owns it. _busy is set before the first wait, which
// blocks a second start, taps in the picker and going back.
QCoro::Task<void> NewGroupView::_create(std::vector<UserPublic> candidates) {
  if (_busy) co_return;
  std::vector<UserPublic> members;
  // Keeps the candidates' order and leaves out chosen ids that are no longer among them.
  for (const UserPublic& user : candidates)
    if (_selection.contains(user.id)) members.push_back(user);
  // These pointers become null if their objects are destroyed during the wait, so after co_await
  // the code goes through them and not through this.
  QPointer<NewGroupView> self = this;
  QPointer<HomeController> home = _home;
  QPointer<GroupsModel> groups = _groups;
  const QString title = _title->text();
  _busy = QStringLiteral("Создаю группу…");
  refresh();
  QString failure;
  try {
    // Null when the first show found no providers or the model has been destroyed since.
    if (!groups) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto creating = groups->create(title, std::move(members));
    const qint64 id = co_await std::move(creating);
    if (home) home->open(ChatPage{id}, true);
    co_return;
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = QStringLiteral("Не получилось создать группу: ") + errorText(e);
  }
  if (!self) co_return;
  // Clearing _busy brings the naming page back with the title and the choice intact, so the user
  // can try again.
  self->_busy.reset();
  self->refresh();
  showTransientBar(self, failure);
}

void NewGroupView::resizeEvent(QResizeEvent*) {
  const auto& t = Theme::current();
  // Keeps 24 free to the right and below: unscaled, a button of 56 in a view of 800 by 600 goes to
  // 720, 520.
  _fab->move(width() - _fab->width() - t.px(24), height() - _fab->height() - t.px(24));
  _fab->raise();
}

void NewGroupView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().scheme().surface);
}

}  // namespace pelk
