/*
 * Runs the page of one conversation: it builds the child widgets once a client is available, then
 * keeps them in step with the chat's thread. Changes in the model, users, encryption state,
 * appearance or fonts all go through one rebuild, which works out the facts, feeds the rows, and
 * swaps between list, spinner and empty card. Scrolling near the oldest end asks for more history,
 * and a jump or a return to the bottom makes a new list around another anchor. Closing saves the
 * draft and turns off a shared flag that suspended coroutines check.
 */
#include "chat/chat_view.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>

#include "providers/client_session.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "appearance/chat_wallpaper_view.h"
#include "appearance/wallpaper_view.h"
#include "chat/anchored_list.h"
#include "chat/chat_view_parts.h"
#include "chat/composer.h"
#include "chat/native_file_drop.h"
#include "spawn.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "theme/animation.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/decoration_pictures.h"
#include "widgets/overlays.h"
#include "widgets/spinner.h"

namespace pelk {

namespace {

// The feed area: the chat wallpaper under the list, the empty card or the spinner.
class FeedArea : public QWidget {
 public:
  FeedArea(ChatView& page, QWidget* parent) : QWidget(parent), _page(page) { setFocusPolicy(Qt::NoFocus); }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The wallpaper is the page's ChatWallpaper beneath this area.
    const Theme& t = Theme::current();
    QPainter p(this);
    // The lines layout gets a band in the incoming bubble's colour behind its column.
    // feedSideMargin() takes an unscaled width, so 900 at scale 1.5 is passed as 600 and the
    // margin is scaled back by pxf(); the scale test guards that division.
    if (_page.facts().chat && Theme::current().scale() > 0 && lines()) {
      QColor band = t.colors().bubbleIn;
      band.setAlphaF(band.alphaF() * 0.9);
      const double m = t.pxf(feedSideMargin(width() / t.scale()));
      p.fillRect(QRectF(m, 0, width() - 2 * m, height()), band);
    }
  }

 private:
  bool lines() const;
  ChatView& _page;
};

// Gives null for a widget outside a Providers tree, and FeedArea then draws no band.
Appearance* lookOf(QWidget* w) {
  Providers* providers = Providers::of(w);
  return providers ? providers->appearance() : nullptr;
}

bool FeedArea::lines() const {
  Appearance* look = lookOf(const_cast<FeedArea*>(this));
  return look && look->chatStyle().layout == ChatLayout::lines;
}

}  // namespace

// Opens at once only when there is a parent to look the providers up through; a page made without
// one opens in showEvent().
ChatView::ChatView(qint64 chatId, bool showBack, HomeController* home, QWidget* parent)
    : QWidget(parent), _chatId(chatId), _showBack(showBack), _home(home) {
  setObjectName(QStringLiteral("chat.page"));
  setFocusPolicy(Qt::ClickFocus);
  setAttribute(Qt::WA_StyledBackground, false);
  auto* find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this, [this] { spawn(search(), QStringLiteral("Поиск")); });
  // Qt on macOS reports Command as Ctrl and Control as Meta, so with both shortcuts either key
  // opens the search there.
  auto* findMeta = new QShortcut(QKeySequence(Qt::META | Qt::Key_F), this);
  findMeta->setContext(Qt::WidgetWithChildrenShortcut);
  connect(findMeta, &QShortcut::activated, this, [this] { spawn(search(), QStringLiteral("Поиск")); });
  // The callbacks look at _list when they run, because the list is dropped and made again during
  // the page's life.
  _feed.setRepaint([this] { if (_list) _list->update(); }, [this] { if (_list) _list->update(); });
  connect(&AvatarPictures::instance(), &AvatarPictures::ready, this, [this] { if (_list) _list->update(); });
  connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, [this] { if (_list) _list->update(); });
  if (parent) open();
}

ChatView::~ChatView() { close(); }

void ChatView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Notes the focused widget on the first show only, before focusComposerOnOpen() runs.
  if (!std::exchange(_shown, true)) _focusAtShow = QApplication::focusWidget();
  if (!_opened) open();
  focusComposerOnOpen();
}

// Builds the page once. Without a client it returns before _opened is set, so the next show tries
// again. If the client has no ChatsModel the page stays without children, and rebuild() and
// close() test _model for that.
void ChatView::open() {
  if (_opened) return;
  Providers* providers = Providers::of(this);
  if (!providers || !providers->client || !providers->client->client()) return;
  _opened = true;
  _client = providers->client->client();
  _model = dynamic_cast<ChatsModel*>(_client->chats());
  _look = providers->appearance();
  if (!_model) return;
  _threadHold = _model->holdThread(_chatId);

  _wallpaper = new ChatWallpaper(_chatId, this);
  _wallpaper->show();
  _feedArea = new FeedArea(*this, this);
  _header = new ChatHeader(*this);
  // Opened from showEvent, children made now are not shown with the page.
  _header->show();
  _unknown = new QLabel(QStringLiteral("Этого чата у вас больше нет"), this);
  _unknown->setObjectName(QStringLiteral("chat.unknown"));
  _unknown->setAlignment(Qt::AlignCenter);
  _unknown->setTextFormat(Qt::PlainText);
  _emptyCard = nullptr;
  _spinner = new Spinner(32, 2, _feedArea);
  _spinner->hide();
  _jump = new QToolButton(this);
  _jump->setObjectName(QStringLiteral("chat.jump"));
  _jump->setAutoRaise(true);
  connect(_jump, &QToolButton::clicked, this, [this] { toBottom(); });
  _jump->hide();
  _dropHint = new DropHint(this);
  _dropHint->hide();

  connect(_model, &ChatsModel::changed, this, [this] { rebuild(); });
  connect(&_client->users(), &UsersModel::changed, this, [this] { rebuild(); });
  connect(&_client->e2e(), &E2eModel::changed, this, [this] { rebuild(); });
  if (_look) connect(_look, &Appearance::changed, this, [this] { rebuild(); });
  // A message font (the code font on first use) registered: its bubbles lay out again.
  connect(qGuiApp, &QGuiApplication::fontDatabaseChanged, this, [this] { rebuild(); });
  // Whether drops are accepted depends on which chat the home controller has open, so each change
  // there is checked again.
  if (_home) connect(_home, &HomeController::changed, this, [this] { setAcceptDrops(dropEnabled()); });
  onThemeChanged(this, [this] {
    const Theme& t = Theme::current();
    _unknown->setFont(t.font(16));
    QPalette pal = _unknown->palette();
    pal.setColor(QPalette::WindowText, t.colors().muted);
    _unknown->setPalette(pal);
    _jump->setIcon(chatIcon(ChatIcon::chevronDown, t.colors().muted, 24));
    _jump->setIconSize(QSize(t.px(24), t.px(24)));
    _jump->setFixedSize(t.px(44), t.px(44));
    _jump->setStyleSheet(QStringLiteral("QToolButton{background:%1;border-radius:%2px;border:none;}")
                             .arg(t.scheme().surface.name())
                             .arg(t.px(22)));
    // Row sizes follow the theme, so the feed is rebuilt before the list repaints and the page is
    // laid out.
    _feed.rebuild(_model->thread(_chatId), feedFacts());
    if (_list) _list->update();
    _header->refresh();
    layoutPage();
  });

  // The draft goes into the composer before it listens.
  rebuild();
  // Loading starts on the next turn of the event loop, after the page is built; with the page as
  // context the call is dropped if it is destroyed first.
  QTimer::singleShot(0, this, [this] { spawn(openThread(), QStringLiteral("Чат")); });
}

// Opens the thread and then marks the chat read. The page can be closed or destroyed and the model
// can go away during the first wait, so the flag is tested before any member is touched.
QCoro::Task<void> ChatView::openThread() {
  auto alive = _alive;
  QPointer<ChatsModel> model = _model;
  auto opening = model->openThread(_chatId);
  co_await opening;
  if (!*alive || _closed || !model) co_return;
  // Opened under the lock screen (a tapped notification): read once the lock opens.
  if (Providers* providers = Providers::of(this); providers && providers->lockShown()) co_return;
  auto marking = model->markRead(_chatId);
  co_await marking;
}

// Runs once, either by an explicit call or from the destructor. It must come while composerText
// can still be called, as the draft is read from it here.
void ChatView::close() {
  if (_closed) return;
  _closed = true;
  *_alive = false;
  _threadHold.reset();
  if (!_opened || !_model) return;
  QString draft;
  // During an edit the composer is taken up by the edited message, so the draft set aside before
  // the edit is saved instead.
  if (_editing) {
    draft = _draftBeforeEdit.value_or(QString());
  } else if (composerText) {
    draft = composerText();
  }
  _model->setDraft(_chatId, draft, true);
}

void ChatView::setEditing(ChatMessagePtr m, std::optional<QString> draftBeforeEdit) {
  _editing = std::move(m);
  _draftBeforeEdit = std::move(draftBeforeEdit);
}

void ChatView::snack(const QString& text) {
  if (_closed) return;
  showTransientBar(this, text);
}

// The single refresh of the page. computeFacts() comes first because the empty card, the drop
// state and the wallpaper watch read _facts, and the feed is filled before the list is made or
// reloaded from it.
void ChatView::rebuild() {
  if (!_opened || _closed || !_model) return;
  computeFacts();
  const ChatThread& thread = _model->thread(_chatId);
  // Takes the highest id when the thread is first seen loaded; a mark already set is not moved by
  // messages that arrive later.
  if (!_seenUpTo && thread.loaded) {
    qint64 top = 0;
    for (const ChatMessagePtr& m : thread.messages) top = std::max(top, m->id);
    _seenUpTo = top;
  }
  _feed.rebuild(thread, feedFacts());
  const bool anyRows = _feed.groupCount() > 0;
  if (anyRows && !_list) makeList();
  if (!anyRows && _list) dropList();
  if (_list) _list->reload();
  const bool showSpinner = !anyRows && !thread.loaded && thread.loading;
  _spinner->setVisible(showSpinner);
  // With no rows, the spinner wins while the first load runs; the card is shown only when there is
  // a chat and nothing is being waited for.
  const bool showEmpty = _facts.chat && !anyRows && !showSpinner;
  if (showEmpty && !_emptyCard) {
    _emptyCard = new EmptyThreadCard(_facts.isSaved, _feedArea);
    // Its size follows the interface scale after the page's own theme handler ran.
    _emptyCard->installEventFilter(this);
    _emptyCard->show();
  } else if (!showEmpty && _emptyCard) {
    _emptyCard->hide();
    _emptyCard->deleteLater();
    _emptyCard = nullptr;
  }
  _header->refresh();
  updateBottomPanel();
  setAcceptDrops(dropEnabled());
  watchSharedWallpaper();
  layoutPage();
  // Runs without a scroll as well, so a feed too short to fill the view still asks for older
  // messages.
  onScroll();
}

// Hides the list at once, as deleteLater() frees it only when control is back in the event loop.
void ChatView::dropList() {
  if (!_list) return;
  _list->hide();
  _list->deleteLater();
  _list = nullptr;
}

// Starts the list at the anchored row, or at row 0 when there is no anchor or its key is no longer
// in the feed.
void ChatView::makeList() {
  dropList();
  int anchor = 0;
  if (_anchorKey) anchor = _feed.indexOfKey(*_anchorKey).value_or(0);
  _list = new AnchoredList(&_feed, anchor, _feedArea);
  _list->setObjectName(QStringLiteral("chat.feed"));
  connect(_list, &AnchoredList::scrolled, this, [this] { onScroll(); });
  _feed.followMotion(_list);
  _list->show();
  // The spinner and the empty card share this parent, so the list goes beneath them.
  _list->lower();
  layoutPage();
}

void ChatView::onScroll() {
  if (!_list || _closed) return;
  if (_list->distanceToOldest(kPagingPx + 1) < kPagingPx && _model->thread(_chatId).hasMore) {
    spawn(_model->loadOlder(_chatId), QStringLiteral("История"));
  }
  // An anchored list always offers the button, however near the end it is, since toBottom() is
  // what removes the anchor.
  const bool show = _anchorKey.has_value() || _list->distanceToNewest(kJumpPx + 1) > kJumpPx;
  if (show != _showJump) {
    _showJump = show;
    layoutPage();
  }
}

void ChatView::toBottom() {
  if (!_anchorKey) {
    if (_list) _list->animateToNewest(kToBottomMs);
    return;
  }
  // The anchor has to be cleared and the old list dropped before rebuild(), which makes a list
  // only when there is none and places it by _anchorKey.
  _anchorKey.reset();
  _highlightId.reset();
  _showJump = false;
  dropList();
  rebuild();
}

void ChatView::jumpTo(const ChatMessagePtr& message) {
  // A deleted message has no row to go to: the feed stays where it is.
  if (message->deleted) {
    snack(QStringLiteral("Сообщение удалено"));
    return;
  }
  // The key is set before the list is dropped, so the list that rebuild() makes starts at this
  // message instead of scrolling to it.
  _anchorKey = rowKey(*message);
  _highlightId = message->id;
  _showJump = true;
  dropList();
  rebuild();
}

// Selecting whole messages and selecting text inside one exclude each other, so the text selection
// is dropped here. The page then takes the focus, because Escape and copy are handled in its
// keyPressEvent().
void ChatView::toggleSelection(const ChatMessagePtr& message) {
  if (!isSelectable(*message)) return;
  Haptics::selection();
  _textSelection.reset();
  _dragging = false;
  if (_selected.contains(message->id)) {
    _selected.remove(message->id);
  } else {
    _selected.insert(message->id);
  }
  rebuild();
  if (!_selected.isEmpty()) setFocus(Qt::OtherFocusReason);
}

void ChatView::clearSelection() {
  _selected.clear();
  rebuild();
  if (hasFocus()) clearFocus();
}

void ChatView::onTextSelected(const ChatMessagePtr& message, std::optional<QString> text) {
  if (text && !text->isEmpty()) {
    // The latest selection replaces one in another message. An empty text clears it only for the
    // message that owns it, so a bubble losing its selection late cannot wipe the newer one.
    _textSelection = std::make_pair(message, *text);
  } else if (_textSelection && _textSelection->first == message) {
    _textSelection.reset();
  }
}

// Files are taken only by the chat that is open in the home controller, when sending is allowed
// and no messages are being selected; without a controller the answer is no.
bool ChatView::dropEnabled() const {
  if (!_opened || _closed || _facts.selecting || !_facts.canSend) return false;
  return _home && _home->openChatId() == _chatId;
}

void ChatView::dragEnterEvent(QDragEnterEvent* e) {
  if (!dropEnabled() || !DroppedItem::mayCarryFiles(e->mimeData())) return;
  _dragging = true;
  _dropHint->show();
  _dropHint->raise();
  e->acceptProposedAction();
}

void ChatView::dragLeaveEvent(QDragLeaveEvent*) {
  _dragging = false;
  _dropHint->hide();
}

void ChatView::dropEvent(QDropEvent* e) {
  _dragging = false;
  _dropHint->hide();
  // Checked again, since the state may have changed between the drag entering and the drop.
  if (!dropEnabled()) return;
  intakeFiles(*this, e->mimeData());
  e->acceptProposedAction();
}

// While messages are selected, Escape ends the selection, Ctrl or Meta with C copies it, and
// typing does not reach the composer. Otherwise a printable key goes there: "a" is typed in, while
// Ctrl+A is left to the base class.
void ChatView::keyPressEvent(QKeyEvent* e) {
  if (_facts.selecting) {
    if (e->key() == Qt::Key_Escape) {
      clearSelection();
      return;
    }
    if (e->key() == Qt::Key_C && (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
      copySelection(_facts.selectedMessages);
      return;
    }
    QWidget::keyPressEvent(e);
    return;
  }
  const QString text = e->text();
  if (!text.isEmpty() && text.at(0).isPrint() && !(e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
    ComposerState::of(*this).typeIntoComposer(text);
    return;
  }
  QWidget::keyPressEvent(e);
}

void ChatView::showMiniProfile(qint64 userId, QPoint at) {
  Providers* providers = Providers::of(this);
  if (providers && providers->profileCards) providers->profileCards->showMiniProfile(this, userId, at);
}

// Looks for the newest wallpaper message of a one-to-one chat. As rebuild() calls it often, the
// message count and last id serve as a signature, and the walk is skipped while they stay the
// same.
void ChatView::watchSharedWallpaper() {
  if (!_facts.chat || _facts.isGroup) return;
  const ChatThread& thread = _model->thread(_chatId);
  const std::pair<qint64, qint64> sig{qint64(thread.messages.size()), thread.messages.empty() ? 0 : thread.messages.back()->id};
  if (_wallpaperWatch == sig) return;
  _wallpaperWatch = sig;
  for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it) {
    const ChatMessagePtr& m = *it;
    if (!m->content || m->content->type() != QLatin1String("wallpaper") || m->id == 0 || m->deleted) continue;
    // The applied id only rises: after 55 was applied, an older wallpaper message 40 is not put
    // back, even if 55 is deleted. Either way the walk ends at the first match.
    if (m->id > _appliedWallpaperId) {
      _appliedWallpaperId = m->id;
      QPointer<ChatView> self = this;
      // Applying starts after the current rebuild has finished, and the guard covers a page closed
      // by then.
      QTimer::singleShot(0, this, [self, m] {
        if (self && !self->_closed) spawn(applySharedWallpaper(self, m), QStringLiteral("фон собеседника не поставился"));
      });
    }
    break;
  }
}

}  // namespace pelk
