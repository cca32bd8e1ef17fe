/*
 * Edits one chat folder as a draft and writes it to the folder model only on saving. The first
 * show loads the stored folder or makes a new draft, then builds a row for each chat. Clicks on
 * switches and rows produce a changed copy of the draft, which goes through setDraft() to
 * refresh(), and that sets the controls from the draft again. The name is the exception: it lives
 * in the text field until saving. Saving and deleting are coroutines that may outlive the view, so
 * after waiting they go on through guarded pointers and local copies.
 */
#include "home/folder_edit_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "clock.h"
#include "errors.h"
#include "home/chat_rows.h"
#include "widgets/folder_parts.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/check_box.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"
#include "widgets/saved_messages.h"

namespace pelk {

namespace {

// Used both for the avatar's size and for the text offset in FolderChatRow::paintEvent(), so the
// two stay in step.
constexpr double kPicture = 38;

}  // namespace

// The row becomes the parent of the picture, so deleting the row deletes the picture with it. The
// title is kept as the button's own text, and being checkable makes clicked() carry the new state.
FolderChatRow::FolderChatRow(QWidget* picture, const QString& title, QWidget* parent)
    : QAbstractButton(parent), _picture(picture) {
  setText(title);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  _picture->setParent(this);
  // Without this the picture would take the clicks that land on it, and that part of the row would
  // not toggle.
  _picture->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// refresh() calls this for each row on every draft change; the early return spares the rows whose
// caption stays the same a repaint.
void FolderChatRow::setSubtitle(const QString& subtitle) {
  if (subtitle == _subtitle) return;
  _subtitle = subtitle;
  update();
}

QSize FolderChatRow::sizeHint() const { return {Theme::current().px(320), Theme::current().px(60)}; }

void FolderChatRow::resizeEvent(QResizeEvent*) {
  const auto& t = Theme::current();
  _picture->move(t.px(16), (height() - _picture->height()) / 2);
}

void FolderChatRow::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  const SchemeColors& s = t.scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (underMouse()) p.fillRect(rect(), tone::withAlpha(s.onSurface, 0.04));
  // The text begins after margin, picture and gap, 16 + 38 + 16 = 70, and leaves 16 + 18 + 16 = 50
  // for the tick box on the right. At a scale of one, a row 320 wide has 200 left for text.
  const int x = t.px(16 + kPicture + 16);
  const int box = t.px(18);
  const int room = std::max(1, width() - x - t.px(16 + 18 + 16));
  const QFont tf = t.font(16), sf = t.font(13);
  const QFontMetrics tm(tf), sm(sf);
  // An empty subtitle adds no height, so a lone title is centred by itself instead of sitting in
  // the upper half.
  const int block = tm.height() + (_subtitle.isEmpty() ? 0 : sm.height());
  const int y = (height() - block) / 2;
  p.setFont(tf);
  p.setPen(s.onSurface);
  p.drawText(QRect(x, y, room, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(text(), Qt::ElideRight, room));
  if (!_subtitle.isEmpty()) {
    p.setFont(sf);
    p.setPen(t.colors().muted);
    p.drawText(QRect(x, y + tm.height(), room, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(_subtitle, Qt::ElideRight, room));
  }
  // The tick box.
  paintCheckBox(p, QRectF(width() - t.px(16) - box, (height() - box) / 2.0, box, box), isChecked());
}

// Only builds the widgets and their connections; the models and the draft are filled in by start()
// on the first show.
FolderEditView::FolderEditView(std::optional<QString> folderId, std::optional<qint64> chatId, HomeController* home,
                               QWidget* parent)
    : QWidget(parent), _page(FolderEditPage{folderId, chatId}), _folderId(std::move(folderId)), _chatId(chatId),
      _home(home) {
  setObjectName(QStringLiteral("folderEdit"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  _bar = new FolderPageBar(QStringLiteral("Новая папка"), [this] {
    if (_home) _home->pop();
  }, this);
  _saveButton = new TextLink(QStringLiteral("Сохранить"), _bar);
  _saveButton->setObjectName(QStringLiteral("folder.save"));
  _bar->trailing()->addWidget(_saveButton);
  connect(_saveButton, &QPushButton::clicked, this, [this] { spawn(_save(), QStringLiteral("Сохранение папки")); });
  page->addWidget(_bar);
  const FolderColumn body = makeFolderColumn(this, 640, 12, 32);
  page->addWidget(body.scroll, 1);
  QVBoxLayout* column = body.column;

  _name = new TextField(QStringLiteral("folder.name"), QStringLiteral("Название"), IconKind::folder);
  _name->edit()->setMaxLength(24);
  auto* nameBox = new QWidget;
  auto* nameRow = new QHBoxLayout(nameBox);
  nameRow->addWidget(_name);
  column->addWidget(nameBox);
  auto* gap = new QWidget;
  column->addWidget(gap);

  _private = new FolderSwitchRow(IconKind::person, QStringLiteral("Все личные переписки"));
  _private->setObjectName(QStringLiteral("folder.private"));
  _groups = new FolderSwitchRow(IconKind::group, QStringLiteral("Все группы"));
  _groups->setObjectName(QStringLiteral("folder.groups"));
  _unread = new FolderSwitchRow(IconKind::chatRead, QStringLiteral("Только непрочитанные"),
                                QStringLiteral("Прочитали — чат из папки пропадает, пока не придёт новое"));
  _unread->setObjectName(QStringLiteral("folder.unread"));
  for (FolderSwitchRow* row : {_private, _groups, _unread}) column->addWidget(row);
  // clicked() comes from the user's action and not from setChecked(), so refresh() can set these
  // switches without calling back into setDraft().
  connect(_private, &QAbstractButton::clicked, this, [this](bool on) { setDraft(_draft.copyWith({.allPrivate = on})); });
  connect(_groups, &QAbstractButton::clicked, this, [this](bool on) { setDraft(_draft.copyWith({.allGroups = on})); });
  connect(_unread, &QAbstractButton::clicked, this, [this](bool on) { setDraft(_draft.copyWith({.unreadOnly = on})); });

  auto* heading = new QLabel(QStringLiteral("Чаты в папке"));
  heading->setTextFormat(Qt::PlainText);
  heading->setObjectName(QStringLiteral("folder.chatsHeading"));
  column->addWidget(heading);
  _noChats = new QLabel(QStringLiteral("Переписок пока нет"));
  _noChats->setTextFormat(Qt::PlainText);
  _noChats->setObjectName(QStringLiteral("folder.noChats"));
  column->addWidget(_noChats);
  _chatRows = new QVBoxLayout;
  _chatRows->setSpacing(0);
  column->addLayout(_chatRows);

  _deleteBox = new QWidget;
  auto* deleteRow = new QVBoxLayout(_deleteBox);
  auto* remove = new FolderDangerButton(QStringLiteral("Удалить папку"), IconKind::trash, _deleteBox);
  remove->setObjectName(QStringLiteral("folder.delete"));
  deleteRow->addWidget(remove);
  column->addWidget(_deleteBox);
  column->addStretch(1);
  connect(remove, &QPushButton::clicked, this, [this] { spawn(_delete(), QStringLiteral("Удаление папки")); });

  // Values taken from the theme are set in this callback rather than where the widgets are made,
  // so a theme change applies them again. The layouts and labels are local variables, which is why
  // the lambda captures them by value.
  onThemeChanged(this, [=, this] {
    const auto& t = Theme::current();
    nameRow->setContentsMargins(t.px(16), 0, t.px(16), 0);
    gap->setFixedHeight(t.px(8));
    heading->setFont(t.font(15, QFont::DemiBold));
    heading->setContentsMargins(t.px(16), t.px(16), t.px(16), t.px(4));
    setLabelColor(heading, t.scheme().primary);
    _noChats->setFont(t.font(14));
    _noChats->setContentsMargins(t.px(16), t.px(8), t.px(16), t.px(8));
    setLabelColor(_noChats, t.colors().muted);
    deleteRow->setContentsMargins(t.px(16), t.px(20), t.px(16), 0);
    update();
  });
}

// A widget can be shown many times. Running start() again would replace unsaved edits with the
// stored folder and connect the model signals twice.
void FolderEditView::showEvent(QShowEvent*) {
  if (_started) return;
  _started = true;
  start();
}

void FolderEditView::start() {
  Providers* providers = Providers::of(this);
  if (providers) {
    _model = providers->folders();
    _chats = providers->chats();
    _users = providers->users();
    PelkClient* client = providers->pelkClient();
    _ownId = client ? client->ownId() : 0;
  }
  // Stays empty without a folder model, without an id, or when the model no longer has that
  // folder; in all three cases the view goes on as for a new folder.
  const std::optional<ChatFolder> stored = _model && _folderId ? _model->folder(*_folderId) : std::nullopt;
  _isNew = !stored;
  if (stored) {
    _draft = *stored;
  } else {
    _draft = ChatFolder();
    _draft.id = ChatFoldersModel::newFolderId();
    // The chat the page was opened for is ticked in advance, but only in a new folder: chat 12
    // gives a draft whose set is {12}. A stored folder is loaded unchanged.
    if (_chatId) _draft.chats.insert(*_chatId);
  }
  _name->edit()->setText(_draft.name);
  _bar->setTitle(_isNew ? QStringLiteral("Новая папка") : QStringLiteral("Папка"));
  _deleteBox->setVisible(!_isNew);
  if (_chats) connect(_chats, &ChatsModel::changed, this, &FolderEditView::rebuildChats);
  if (_users) connect(_users, &UsersModel::changed, this, &FolderEditView::rebuildChats);
  // Must follow the filling of the draft, because the rows are ticked from it.
  rebuildChats();
  if (_isNew) _name->edit()->setFocus();
}

FolderChatRow* FolderEditView::chatRow(qint64 chatId) const {
  for (const auto& [id, row] : _rows)
    if (id == chatId) return row;
  return nullptr;
}

// Throws away all rows and makes them anew whenever chats or users change. The user's ticks
// survive because they are held in the draft, not in the rows. Without a chats model the list is
// empty, so the loop that dereferences the model is not entered.
void FolderEditView::rebuildChats() {
  for (auto& [id, row] : _rows) delete row;
  _rows.clear();
  const std::vector<ChatDto> chats = _chats ? _chats->chats() : std::vector<ChatDto>{};
  _noChats->setVisible(chats.empty());
  const qint64 now = Clock::current().nowMs();
  for (const ChatDto& chat : chats) {
    const ChatRowData d = chatRowData(chat, *_chats, _users, _ownId, false, false, now);
    QWidget* picture = d.saved ? static_cast<QWidget*>(new SavedMessagesAvatar(kPicture))
                               : new Avatar(d.avatar, kPicture);
    auto* row = new FolderChatRow(picture, d.title);
    row->setObjectName(QStringLiteral("folder.chat.") + QString::number(chat.id));
    const qint64 id = chat.id;
    connect(row, &QAbstractButton::clicked, this, [this, id](bool on) {
      // Changes one id in a copy of the whole set, so ids in the draft that have no row at the
      // moment stay in the folder.
      QSet<qint64> set = _draft.chats;
      if (on) {
        set.insert(id);
      } else {
        set.remove(id);
      }
      setDraft(_draft.copyWith({.chats = set}));
    });
    _chatRows->addWidget(row);
    _rows.emplace_back(id, row);
  }
  // New rows start unticked and without a caption; this gives them both from the draft.
  refresh();
}

void FolderEditView::setDraft(ChatFolder draft) {
  _draft = std::move(draft);
  refresh();
}

// Brings the controls in line with the draft and the busy flag. The switches and the save button
// are set before the check for a chats model, so they work without one.
void FolderEditView::refresh() {
  _private->setChecked(_draft.allPrivate);
  _groups->setChecked(_draft.allGroups);
  _unread->setChecked(_draft.unreadOnly);
  _saveButton->setEnabled(!_busy);
  if (!_chats) return;
  // The rules take a chat in whatever its unread count.
  const ChatFolder rules = _draft.copyWith({.unreadOnly = false});
  for (const auto& [id, row] : _rows) {
    const bool ticked = _draft.chats.contains(id);
    row->setChecked(ticked);
    const std::optional<ChatDto> chat = _chats->byId(id);
    QString subtitle;
    // The caption explains why an unticked chat is in the folder all the same. With "all groups"
    // on, an unticked group reads "Уже в папке: все группы"; once ticked by hand it loses the
    // caption.
    if (!ticked && chat && rules.has(*chat)) {
      subtitle = QStringLiteral("Уже в папке: ") + (chat->isGroup() ? QStringLiteral("все группы") : QStringLiteral("все личные"));
    }
    row->setSubtitle(subtitle);
  }
}

bool FolderEditView::onTop() const { return _home && _home->top() == _page; }

// Checks the name first, so an empty or blank one ends with a notice and changes no state. Members
// needed after the wait are copied beforehand, since the view can be destroyed while the coroutine
// is suspended.
QCoro::Task<void> FolderEditView::_save() {
  const QString name = _name->text().trimmed();
  if (name.isEmpty()) {
    showTransientBar(this, QStringLiteral("Назовите папку"));
    co_return;
  }
  QPointer<ChatFoldersModel> model = _model;
  if (!model) co_return;
  QPointer<FolderEditView> self = this;
  QPointer<HomeController> home = _home;
  const HomePage page = _page;
  // Set before the wait and shown by refresh(), which disables the button so that a second click
  // cannot start another save meanwhile.
  _busy = true;
  refresh();
  try {
    // The trimmed name goes into a copy; after a failed save the draft and the text field are as
    // they were, and the user can try again.
    auto saving = model->saveFolder(_draft.copyWith({.name = name}));
    co_await std::move(saving);
    // The user may have left meanwhile: then another page is on top and stays.
    if (home && home->top() == page) home->pop();
  } catch (const ApiError& e) {
    if (self && self->isVisible()) showTransientBar(self, e.message());
  }
  // Leaving the page may have destroyed the view, so members are touched only after this check. An
  // ApiError also arrives here, which makes the button usable again.
  if (!self) co_return;
  self->_busy = false;
  self->refresh();
}

// The question names the folder as it was loaded, not as the field now reads, because typing does
// not alter the draft.
QCoro::Task<void> FolderEditView::_delete() {
  const QString title = QStringLiteral("Удалить папку «") + _draft.name + QStringLiteral("»?");
  const QString id = _draft.id;
  QPointer<FolderEditView> self = this;
  QPointer<ChatFoldersModel> model = _model;
  QPointer<HomeController> home = _home;
  const HomePage page = _page;
  auto asked = showPelkDialog(this, [title](PelkDialog& d) {
    const auto& t = Theme::current();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("folder.deleteDialog"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    column->setSpacing(t.px(14));
    auto* head = new QLabel(title, box);
    head->setObjectName(QStringLiteral("dialog.title"));
    head->setTextFormat(Qt::PlainText);
    head->setWordWrap(true);
    head->setFont(t.font(22));
    setLabelColor(head, t.scheme().onSurface);
    auto* text = new QLabel(QStringLiteral("Чаты останутся — пропадёт только вкладка."), box);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("dialog.text"));
    text->setWordWrap(true);
    text->setFont(t.font(14));
    setLabelColor(text, t.scheme().onSurfaceVariant);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* keep = new TextLink(QStringLiteral("Оставить"), box);
    keep->setObjectName(QStringLiteral("dialog.no"));
    auto* remove = new TextLink(QStringLiteral("Удалить"), box);
    remove->setObjectName(QStringLiteral("dialog.yes"));
    remove->setColor(t.scheme().error);
    // The value given to close() becomes the dialog's answer: false keeps the folder, true deletes
    // it.
    QObject::connect(keep, &QPushButton::clicked, &d, [&d] { d.close(false); });
    QObject::connect(remove, &QPushButton::clicked, &d, [&d] { d.close(true); });
    row->addWidget(keep);
    row->addWidget(remove);
    column->addWidget(head);
    column->addWidget(text);
    column->addLayout(row);
    return box;
  });
  const std::optional<QVariant> answer = co_await std::move(asked);
  // A dialog that ends without an answer counts as a refusal. The model is checked only now
  // because it may have gone while the dialog was open.
  if (!answer || !answer->toBool() || !model) co_return;
  try {
    auto deleting = model->deleteFolder(id);
    co_await std::move(deleting);
    // Goes back only if this page is still on top; otherwise the pop would close whatever page the
    // user has moved to.
    if (home && home->top() == page) home->pop();
  } catch (const ApiError& e) {
    // The error is shown only while the view exists and is visible, as the bar is attached to it.
    if (self && self->isVisible()) showTransientBar(self, e.message());
  }
}

void FolderEditView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().scheme().surface);
}

}  // namespace pelk
