#include "chat/chat_view.h"

#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "providers/client_session.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "appearance/wallpaper_view.h"
#include "chat/anchored_list.h"
#include "chat/chat_view_parts.h"
#include "appearance/chat_wallpaper_view.h"
#include "chat/composer.h"
#include "chat/composer_panel.h"
#include "chat/mention_suggestions.h"
#include "e2e_engine.h"
#include "media/media_service.h"
#include "spawn.h"
#include "state/client.h"
#include "state/e2e_model.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/interface_surface.h"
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

Appearance* lookOf(QWidget* w) {
  Providers* providers = Providers::of(w);
  return providers ? providers->appearance() : nullptr;
}

bool FeedArea::lines() const {
  Appearance* look = lookOf(const_cast<FeedArea*>(this));
  return look && look->chatStyle().layout == ChatLayout::lines;
}

}  // namespace

ChatView::ChatView(qint64 chatId, bool showBack, HomeController* home, QWidget* parent)
    : QWidget(parent), _chatId(chatId), _showBack(showBack), _home(home) {
  setObjectName(QStringLiteral("chat.page"));
  setFocusPolicy(Qt::ClickFocus);
  setAttribute(Qt::WA_StyledBackground, false);
  auto* find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this, [this] { spawn(search(), QStringLiteral("Поиск")); });
  auto* findMeta = new QShortcut(QKeySequence(Qt::META | Qt::Key_F), this);
  findMeta->setContext(Qt::WidgetWithChildrenShortcut);
  connect(findMeta, &QShortcut::activated, this, [this] { spawn(search(), QStringLiteral("Поиск")); });
  _feed.setRepaint([this] { if (_list) _list->update(); }, [this] { if (_list) _list->update(); });
  connect(&AvatarPictures::instance(), &AvatarPictures::ready, this, [this] { if (_list) _list->update(); });
  connect(&DecorationPictures::instance(), &DecorationPictures::ready, this, [this] { if (_list) _list->update(); });
  if (parent) open();
}

ChatView::~ChatView() { close(); }

void ChatView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!_opened) open();
}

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
    _feed.rebuild(_model->thread(_chatId), feedFacts());
    if (_list) _list->update();
    _header->refresh();
    layoutPage();
  });

  // The draft goes into the composer before it listens.
  rebuild();
  QTimer::singleShot(0, this, [this] { spawn(openThread(), QStringLiteral("Чат")); });
}

QCoro::Task<void> ChatView::openThread() {
  auto alive = _alive;
  QPointer<ChatsModel> model = _model;
  auto opening = model->openThread(_chatId);
  co_await opening;
  if (!*alive || _closed || !model) co_return;
  auto marking = model->markRead(_chatId);
  co_await marking;
}

void ChatView::close() {
  if (_closed) return;
  _closed = true;
  *_alive = false;
  _threadHold.reset();
  if (!_opened || !_model) return;
  QString draft;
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

void ChatView::computeFacts() {
  ChatViewFacts f;
  f.chat = _model->byId(_chatId);
  if (f.chat) {
    f.isGroup = f.chat->isGroup();
    if (!f.isGroup && f.chat->peer) {
      f.peer = _client->users().cached(f.chat->peer->id);
      if (!f.peer) f.peer = f.chat->peer;
    }
  }
  f.myId = _client->ownId();
  f.isSaved = _model->isSaved(f.chat);
  if (!f.isSaved) f.typing = _model->typingIn(_chatId);
  f.canSend = _model->canSend(_chatId);
  f.peerWithoutKey = !f.isSaved && f.peer && !f.peer->identity;
  const ChatThread& thread = _model->thread(_chatId);
  QSet<qint64> kept;
  for (const ChatMessagePtr& m : thread.messages) {
    if (_selected.contains(m->id) && isSelectable(*m)) {
      f.selectedMessages.push_back(m);
      kept.insert(m->id);
    }
  }
  if (kept.size() != _selected.size()) _selected = kept;
  f.selecting = !f.selectedMessages.empty();
  f.glass = _look && _look->glassPanels();
  f.motion = (!_look || (_look->chatStyle().animations && _look->motion()));
  if (E2eEngine* engine = _client->e2e().engine(); engine && f.chat) {
    std::vector<qint64> ids = f.isGroup ? f.chat->memberIds : std::vector<qint64>{f.peer ? f.peer->id : 0};
    for (qint64 id : ids) {
      if (id == 0 || id == f.myId) continue;
      if (engine->identityChangedAt(id)) f.changedIdentities.push_back(id);
    }
  }
  _facts = std::move(f);
}

FeedFacts ChatView::feedFacts() {
  FeedFacts f;
  f.chat = _facts.chat;
  f.isGroup = _facts.isGroup;
  f.isSaved = _facts.isSaved;
  f.canSend = _facts.canSend;
  f.selecting = _facts.selecting;
  f.motion = _facts.motion;
  f.myId = _facts.myId;
  f.peer = _facts.peer;
  f.style = _look ? _look->chatStyle() : ChatStyle{};
  f.width = (_list ? _list->width() : std::max(1, width())) / Theme::current().scale();
  f.selected = _selected;
  f.highlightId = _highlightId;
  f.seenUpTo = _seenUpTo;
  PelkClient* client = _client;
  f.user = [client](qint64 id) -> std::optional<UserPublic> { return client->users().cached(id); };
  Providers* providers = Providers::of(this);
  f.avatars = AvatarSources::of(this);
  f.roundedAvatars = Appearance::roundedAvatarsOf(this);
  const std::optional<MeDto> me = client->me();
  if (me) f.myName = me->user.displayName.isEmpty() ? me->user.username : me->user.displayName;
  auto known = std::make_shared<const QHash<QString, UserPublic>>(
      knownUsers(me ? std::optional(me->user) : std::nullopt, _model->chats(), client->users(),
                 providers ? providers->groups() : nullptr, _model->thread(_chatId).messages));
  f.isKnownUser = [known](const QString& name) { return known->contains(name.toLower()); };
  QPointer<ChatView> self = this;
  f.onMenu = [self](const ChatMessagePtr& m, QPoint at, bool mine) {
    if (self) spawn(self->menu(m, at, mine), QStringLiteral("Меню"));
  };
  f.onReact = [self](const ChatMessagePtr& m, const QString& emoji) {
    if (self) spawn(self->react(m, emoji), QStringLiteral("Реакция"));
  };
  f.onTextSelected = [self](const ChatMessagePtr& m, std::optional<QString> text) {
    if (self) self->onTextSelected(m, std::move(text));
  };
  f.onToggle = [self](const ChatMessagePtr& m) {
    if (self) self->toggleSelection(m);
  };
  QPointer<ChatsModel> model = _model;
  f.onRetry = [model](const ChatMessagePtr& m) {
    if (model && m->status == MsgStatus::failed) spawn(model->retry(m), QStringLiteral("Отправка"));
  };
  f.onJump = [self](const ChatMessagePtr& m) {
    if (self) self->jumpTo(m);
  };
  f.onCall = [self](bool video) {
    if (self) spawn(self->call(video), QStringLiteral("Звонок"));
  };
  f.onReply = [self](const ChatMessagePtr& m) {
    if (self) ComposerState::of(*self).startReply(m);
  };
  f.onAuthor = [self](qint64 id, QPoint at) {
    if (self) self->showMiniProfile(id, at);
  };
  f.onMention = [self, known](const QString& username, QPoint at) {
    if (!self) return;
    const auto it = known->constFind(username.toLower());
    if (it != known->cend()) self->showMiniProfile(it->id, at);
  };
  f.onSticker = [self](const MediaRef& media) {
    if (self) openSticker(*self, media);
  };
  f.wallpaperChip = [self, model, client](const ChatMessagePtr& m, bool mine) -> std::pair<QString, std::function<void()>> {
    if (m->status == MsgStatus::failed) {
      return {QStringLiteral("Фон собеседнику не ушёл — нажмите, чтобы повторить"), [model, m] {
                if (model) spawn(model->retry(m), QStringLiteral("Фон"));
              }};
    }
    if (m->status == MsgStatus::sending) return {QStringLiteral("Отправляю фон собеседнику…"), nullptr};
    QString text = QStringLiteral("Вы поставили новый фон чата");
    if (!mine) {
      auto u = client->users().cached(m->senderId);
      if (!u && self && self->_facts.peer) u = self->_facts.peer;
      const QString name = u ? (u->displayName.isEmpty() ? u->username : u->displayName) : QStringLiteral("Собеседник");
      text = name + QStringLiteral(" поставил(а) новый фон чата");
    }
    const qint64 chatId = m->chatId;
    return {text, [self, chatId] {
              if (self && self->_home) self->_home->open(ChatWallpaperPage{chatId, std::nullopt});
            }};
  };
  return f;
}

void ChatView::rebuild() {
  if (!_opened || _closed || !_model) return;
  computeFacts();
  const ChatThread& thread = _model->thread(_chatId);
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
  onScroll();
}

void ChatView::dropList() {
  if (!_list) return;
  _list->hide();
  _list->deleteLater();
  _list = nullptr;
}

void ChatView::makeList() {
  dropList();
  int anchor = 0;
  if (_anchorKey) anchor = _feed.indexOfKey(*_anchorKey).value_or(0);
  _list = new AnchoredList(&_feed, anchor, _feedArea);
  _list->setObjectName(QStringLiteral("chat.feed"));
  connect(_list, &AnchoredList::scrolled, this, [this] { onScroll(); });
  _feed.followMotion(_list);
  _list->show();
  _list->lower();
  layoutPage();
}

void ChatView::onScroll() {
  if (!_list || _closed) return;
  if (_list->distanceToOldest(kPagingPx + 1) < kPagingPx && _model->thread(_chatId).hasMore) {
    spawn(_model->loadOlder(_chatId), QStringLiteral("История"));
  }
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
  _anchorKey.reset();
  _highlightId.reset();
  _showJump = false;
  dropList();
  rebuild();
}

void ChatView::jumpTo(const ChatMessagePtr& message) {
  _anchorKey = rowKey(*message);
  _highlightId = message->id;
  _showJump = true;
  dropList();
  rebuild();
}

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
    _textSelection = std::make_pair(message, *text);
  } else if (_textSelection && _textSelection->first == message) {
    _textSelection.reset();
  }
}

bool ChatView::dropEnabled() const {
  if (!_opened || _closed || _facts.selecting || !_facts.canSend) return false;
  return _home && _home->openChatId() == _chatId;
}

void ChatView::dragEnterEvent(QDragEnterEvent* e) {
  if (!dropEnabled() || !e->mimeData()->hasUrls()) return;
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
  if (!dropEnabled()) return;
  intakeFiles(*this, e->mimeData()->urls());
  e->acceptProposedAction();
}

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

void ChatView::updateBottomPanel() {
  int kind = 3;
  if (_facts.selecting) {
    kind = 0;
  } else if (!_client->e2e().ready()) {
    kind = 1;
  } else if (_facts.peerWithoutKey) {
    kind = 2;
  }
  if (!_facts.chat) kind = -2;
  if (kind == _bottomKind && kind != 0) return;
  _bottomKind = kind;
  if (_panel) {
    _panel->removeEventFilter(this);
    _panel->hide();
    _panel->deleteLater();
    _panel = nullptr;
  }
  switch (kind) {
    case 0: _panel = makeSelectionPanel(); break;
    case 1: _panel = new NoticeBar(ChatIcon::clockLock, QStringLiteral("Шифрование запускается…"), _facts.glass, this); break;
    case 2: {
      const QString name = _facts.peer->displayName.isEmpty() ? _facts.peer->username : _facts.peer->displayName;
      _panel = new NoticeBar(ChatIcon::hourglass,
                             name + QStringLiteral(" ещё не открыл(а) Pelk со сквозным шифрованием. Написать можно "
                                                   "будет, когда откроет — до этого сообщение некому расшифровать."),
                             _facts.glass, this);
      break;
    }
    case 3: {
      auto* composer = new Composer(*this);
      composer->refresh();
      composer->setParent(this);
      _panel = composer;
      break;
    }
    default: return;
  }
  _panel->installEventFilter(this);
  _panel->show();
}

bool ChatView::eventFilter(QObject* watched, QEvent* e) {
  // The panel's, the banner's and the empty card's heights follow their contents and the scale.
  const bool measured = watched == _panel || (_banner && watched == _banner) || (_emptyCard && watched == _emptyCard);
  if (measured && e->type() == QEvent::LayoutRequest) {
    // Measured after the current frame.
    QTimer::singleShot(0, this, [this] { layoutPage(); });
  }
  return QWidget::eventFilter(watched, e);
}

void ChatView::resizeEvent(QResizeEvent*) { layoutPage(); }

void ChatView::layoutPage() {
  if (!_opened || !_header) return;
  const Theme& t = Theme::current();
  const int w = width(), h = height();
  const int headerH = t.px(ChatHeader::kHeight);
  _header->setGeometry(0, 0, w, headerH);
  _header->raise();
  if (!_facts.chat) {
    _feedArea->hide();
    _wallpaper->hide();
    if (_panel) _panel->hide();
    if (_banner) _banner->hide();
    _jump->hide();
    _unknown->setGeometry(0, headerH, w, h - headerH);
    _unknown->show();
    return;
  }
  _unknown->hide();
  _feedArea->show();
  _wallpaper->show();
  // Banner.
  const std::vector<qint64>& ids = _facts.changedIdentities;
  auto* banner = qobject_cast<IdentityBanner*>(_banner);
  if (ids.empty() && _banner) {
    _banner->deleteLater();
    _banner = nullptr;
  } else if (!ids.empty() && (!banner || banner->ids() != ids)) {
    if (_banner) _banner->deleteLater();
    QStringList names;
    for (qint64 id : ids) {
      auto u = _client->users().cached(id);
      names << (u ? (u->displayName.isEmpty() ? u->username : u->displayName) : QStringLiteral("…"));
    }
    _banner = new IdentityBanner(*this, ids, names);
    _banner->installEventFilter(this);
    _banner->show();
  }
  const int bannerH = _banner ? _banner->heightForWidth(w) : 0;
  const int panelH = _panel ? std::max(_panel->heightForWidth(w), _panel->sizeHint().height()) : 0;
  if (double(panelH) != _panelHeight) _panelHeight = panelH;
  if (double(bannerH) != _bannerHeight) _bannerHeight = bannerH;
  int listTop = 0, listBottom = 0;
  if (_facts.glass) {
    _feedArea->setGeometry(0, 0, w, h);
    listTop = headerH + bannerH;
    listBottom = panelH;
  } else {
    _feedArea->setGeometry(0, headerH + bannerH, w, std::max(0, h - headerH - bannerH - panelH));
  }
  _wallpaper->setGeometry(_feedArea->geometry());
  if (_banner) _banner->setGeometry(0, headerH, w, bannerH);
  if (_panel) {
    _panel->setGeometry(0, h - panelH, w, panelH);
    _panel->raise();
    // Layers that draw over the composer (the recording bubble) stay above it.
    for (QWidget* above : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (above->property(kAbovePanel).toBool()) above->raise();
  }
  const QRect area = _feedArea->rect();
  if (_list) {
    _list->setGeometry(area);
    _list->setInsets(listTop + t.px(8), listBottom + t.px(6));
  }
  const QRect inner = area.adjusted(0, listTop, 0, -listBottom);
  if (_emptyCard) {
    // Centred, but never above the feed's top (under a tall banner it would be hidden there).
    const QSize s = _emptyCard->sizeHint();
    QRect card(inner.center() - QPoint(s.width() / 2, s.height() / 2), s);
    if (card.top() < inner.top()) card.moveTop(inner.top());
    _emptyCard->setGeometry(card);
  }
  _spinner->setGeometry(QRect(inner.center() - QPoint(t.px(16), t.px(16)), QSize(t.px(32), t.px(32))));
  _jump->setVisible(_showJump);
  if (_showJump) {
    const int bottom = _facts.glass ? panelH + t.px(12) : panelH + t.px(12);
    _jump->move(w - t.px(12) - _jump->width(), h - bottom - _jump->height());
    _jump->raise();
  }
  if (_dropHint->isVisible()) _dropHint->setGeometry(rect());
  _dropHint->setGeometry(rect());
  // A new width changes every bubble's widest size.
  const double logical = (_list ? _list->width() : w) / t.scale();
  if (_list && std::abs(_feed.facts().width - logical) > 0.5) {
    _feed.rebuild(_model->thread(_chatId), feedFacts());
    _list->reload();
  }
}

QWidget* ChatView::makeNoticeBar(int icon, const QString& text) {
  return new NoticeBar(ChatIcon(icon), text, _facts.glass, this);
}

void ChatView::showMiniProfile(qint64 userId, QPoint at) {
  Providers* providers = Providers::of(this);
  if (providers && providers->profileCards) providers->profileCards->showMiniProfile(this, userId, at);
}

void ChatView::watchSharedWallpaper() {
  if (!_facts.chat || _facts.isGroup) return;
  const ChatThread& thread = _model->thread(_chatId);
  const std::pair<qint64, qint64> sig{qint64(thread.messages.size()), thread.messages.empty() ? 0 : thread.messages.back()->id};
  if (_wallpaperWatch == sig) return;
  _wallpaperWatch = sig;
  for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it) {
    const ChatMessagePtr& m = *it;
    if (!m->content || m->content->type() != QLatin1String("wallpaper") || m->id == 0 || m->deleted) continue;
    if (m->id > _appliedWallpaperId) {
      _appliedWallpaperId = m->id;
      QPointer<ChatView> self = this;
      QTimer::singleShot(0, this, [self, m] {
        if (self && !self->_closed) spawn(applySharedWallpaper(self, m), QStringLiteral("фон собеседника не поставился"));
      });
    }
    break;
  }
}

}  // namespace pelk
