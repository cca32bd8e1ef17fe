/*
 * Shows the people of one-to-one chats as cards that open the chat or start a voice or video call.
 * A theme change runs build, which replaces the widget tree; showing the page finds the models and
 * connects their signals to rebuild, which turns chats into cards and lets placeCards arrange them
 * in one or two columns. The key in _built lets rebuild keep the cards while nothing on them
 * changed, so code that drops the cards must clear it. Starting a call is a coroutine that may
 * outlast the page.
 */
#include "calls/calls_view.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "providers/fmt.h"
#include "providers/home_controller.h"
#include "providers/providers.h"
#include "calls/call_icons.h"
#include "calls/call_manager.h"
#include "chat/chat_view.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/users_model.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/interface_surface.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

constexpr int kGap = 14;

// The two colour names fill %1 and %2 in one step, then radius, side padding and hover colour
// follow in that order. The video button later replaces the padding text, so a change to its
// wording here must be made there too.
QString tonalStyle(int radius) {
  const auto& s = Theme::current().scheme();
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px; padding: 0 %4px; }"
                        "QPushButton:hover { background: %5; }")
      .arg(s.secondaryContainer.name(), s.onSecondaryContainer.name())
      .arg(radius)
      .arg(Theme::current().px(14))
      .arg(s.secondaryContainer.darker(108).name());
}

// The tappable top row of a person's card.
class PersonRow : public QWidget {
 public:
  PersonRow(const UserPublic& peer, std::function<void()> open, QWidget* parent)
      : QWidget(parent), _open(std::move(open)) {
    const Theme& t = Theme::current();
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(peer.displayName);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(t.px(12));
    auto* avatar = new Avatar(AvatarSpec(AvatarKind::user, peer.id, peer.displayName, peer.avatar, peer.online), 48, this);
    avatar->setFixedSize(t.px(48), t.px(48));
    row->addWidget(avatar);
    auto* text = new QVBoxLayout;
    text->setSpacing(t.px(2));
    auto* name = new QLabel(this);
    name->setTextFormat(Qt::PlainText);
    name->setObjectName(QStringLiteral("calls.person.name"));
    name->setFont(t.font(16, QFont::Bold));
    name->setText(peer.displayName);
    // An explicit minimum replaces the label's own, which is the width of its text; otherwise a
    // long name would widen the card instead of being shortened.
    name->setMinimumWidth(t.px(40));
    setLabelColor(name, t.scheme().onSurface);
    auto* presence = new QLabel(Fmt::presence(peer.online, peer.lastSeenAt), this);
    presence->setObjectName(QStringLiteral("calls.person.presence"));
    presence->setTextFormat(Qt::PlainText);
    presence->setFont(t.font(13));
    setLabelColor(presence, t.scheme().onSurfaceVariant);
    text->addWidget(name);
    text->addWidget(presence);
    row->addLayout(text, 1);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Letting go outside the row drops the click, so a press can be abandoned by dragging away.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _open) _open();
  }
  void resizeEvent(QResizeEvent*) override {
    // One line with an ellipsis.
    if (auto* name = findChild<QLabel*>(QStringLiteral("calls.person.name"))) {
      // The full name is read back from the accessible name, since the label may already hold a
      // shortened text that could not grow again. The 64 covers the avatar's 48 and the gap of 12
      // with 4 to spare: at scale 1 a row 320 wide leaves 256 for the name.
      const QString full = accessibleName();
      name->setText(name->fontMetrics().elidedText(full, Qt::ElideRight, std::max(20, width() - Theme::current().px(64))));
    }
  }

 private:
  std::function<void()> _open;
};

}  // namespace

CallsView::CallsView(HomeController* home, QWidget* parent) : QWidget(parent), _home(home) {
  setObjectName(QStringLiteral("calls.page"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  onThemeChanged(this, [this] {
    const Theme& t = Theme::current();
    const QString look = QStringLiteral("%1|%2|%3").arg(t.dark()).arg(t.scale()).arg(t.scheme().primary.name());
    // A theme signal that leaves mode, scale and primary colour unchanged keeps the page as it is,
    // scroll position included.
    if (look == _look) return;
    _look = look;
    build();
  });
}

void CallsView::build() {
  const Theme& t = Theme::current();
  // Takes the child widgets and layouts along, so the member pointers into the old tree dangle
  // until they are set again below; nothing may use them in between. On the first run the pointer
  // is null, which delete accepts.
  delete _content;
  _content = new QWidget(this);
  layout()->addWidget(_content);
  auto* outer = new QVBoxLayout(_content);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QWidget(_content);
  bar->setFixedHeight(t.px(56));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(t.px(8), 0, t.px(8), 0);
  auto* back = new IconButton(IconKind::back, QStringLiteral("Назад"), 40, 22, bar);
  back->setObjectName(QStringLiteral("page.back"));
  connect(back, &QPushButton::clicked, this, [this] {
    if (_home) _home->home();
  });
  barRow->addWidget(back);
  auto* title = new QLabel(QStringLiteral("Звонки"), bar);
  title->setTextFormat(Qt::PlainText);
  title->setFont(t.font(20, QFont::DemiBold));
  setLabelColor(title, t.scheme().onSurface);
  barRow->addWidget(title, 1);
  outer->addWidget(bar);

  _scroll = new QScrollArea(_content);
  _scroll->setObjectName(QStringLiteral("calls.scroll"));
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* holder = new QWidget;
  auto* centre = new QHBoxLayout(holder);
  centre->setContentsMargins(t.px(16), t.px(8), t.px(16), t.px(24));
  centre->setSpacing(0);
  _column = new QWidget(holder);
  _column->setMaximumWidth(t.px(960));
  // The column takes the width up to its limit; the rest is shared by both sides.
  centre->addStretch(1);
  centre->addWidget(_column, 1000);
  centre->addStretch(1);
  _list = new QVBoxLayout(_column);
  _list->setContentsMargins(0, 0, 0, 0);
  _list->setSpacing(t.px(18));

  auto* intro = new InterfaceCard(QMargins(22, 22, 22, 22), t.scheme().primary, _column);
  intro->setObjectName(QStringLiteral("calls.intro"));
  auto* introRow = new QHBoxLayout;
  introRow->setSpacing(t.px(16));
  introRow->addWidget(new SectionIcon(callIcon(CallIcon::wave, t.scheme().primary, t.px(28)), 54, std::nullopt, intro),
                      0, Qt::AlignTop);
  auto* introText = new QVBoxLayout;
  auto* headline = new QLabel(QStringLiteral("Ближе, даже на расстоянии"), intro);
  headline->setTextFormat(Qt::PlainText);
  headline->setFont(t.font(19, QFont::Bold));
  headline->setWordWrap(true);
  setLabelColor(headline, t.scheme().onSurface);
  auto* body = new QLabel(QStringLiteral("Голос, видео и показ экрана. Разговор защищён сквозным шифрованием."), intro);
  body->setTextFormat(Qt::PlainText);
  body->setFont(t.font(14));
  body->setWordWrap(true);
  setLabelColor(body, t.scheme().onSurfaceVariant);
  introText->addWidget(headline);
  introText->addWidget(body);
  introRow->addLayout(introText, 1);
  intro->content()->addLayout(introRow);
  _list->addWidget(intro);
  _list->addWidget(new SectionHeading(QStringLiteral("Кому позвонить"), QStringLiteral("Люди из твоих личных переписок"),
                                      _column));
  auto* empty = new InterfaceCard(QMargins(20, 18, 20, 18), std::nullopt, _column);
  empty->setObjectName(QStringLiteral("calls.empty"));
  auto* emptyText = new QLabel(QStringLiteral("Начните личную переписку — собеседник появится здесь."), empty);
  emptyText->setTextFormat(Qt::PlainText);
  emptyText->setWordWrap(true);
  emptyText->setFont(t.font(14));
  setLabelColor(emptyText, t.scheme().onSurfaceVariant);
  empty->content()->addWidget(emptyText);
  _empty = empty;
  _list->addWidget(_empty);
  _grid = new QWidget(_column);
  _cards = new QGridLayout(_grid);
  _cards->setContentsMargins(0, 0, 0, 0);
  _cards->setSpacing(t.px(kGap));
  _list->addWidget(_grid);
  _list->addStretch(1);
  _scroll->setWidget(holder);
  outer->addWidget(_scroll, 1);
  // The new grid has no cards, so the old key must go, or rebuild would take the missing cards as
  // current. A hidden page can wait, because showEvent rebuilds anyway.
  _built.clear();
  _columns = 0;
  if (isVisible()) rebuild();
}

void CallsView::showEvent(QShowEvent*) {
  // Tried again on later shows until the model is found; once held, the pointer keeps the signal
  // from being connected twice. QPointer turns null if the model is destroyed, and the next show
  // then looks again.
  if (!_chats) {
    if (auto* p = Providers::of(this)) _chats = p->chats();
    if (_chats) connect(_chats, &ChatsModel::changed, this, &CallsView::rebuild);
  }
  // Presence comes with the people's own updates, which the chat list does not carry.
  if (!_users) {
    auto* p = Providers::of(this);
    if (p && p->pelkClient()) _users = &p->pelkClient()->users();
    if (_users) connect(_users, &UsersModel::changed, this, &CallsView::rebuild);
  }
  rebuild();
}

void CallsView::rebuild() {
  auto* p = Providers::of(this);
  if (!_chats) return;
  const qint64 me = p && p->pelkClient() ? p->pelkClient()->ownId() : 0;
  // Each peer as the users model knows it now: the chat list's copy keeps the presence of
  // when the list was loaded.
  std::vector<std::pair<qint64, UserPublic>> people;
  QString key;
  std::optional<qint64> nextChange;
  for (const auto& c : _chats->chats()) {
    // Groups, chats without a peer and a chat with oneself get no card.
    if (c.kind == QLatin1String("group") || !c.peer || c.peer->id == me) continue;
    const UserPublic peer = _users ? _users->visible(*c.peer) : *c.peer;
    people.emplace_back(c.id, peer);
    // Holds what a card shows plus the chat id, in list order. The presence text is included
    // because a last-seen line can read differently while the stored time stays the same.
    key += QStringLiteral("%1|%2|%3|%4|%5;")
               .arg(c.id)
               .arg(peer.displayName)
               .arg(peer.online)
               .arg(Fmt::presence(peer.online, peer.lastSeenAt))
               .arg(peer.avatar.value_or(QString()));
    if (auto due = Fmt::presenceChangesIn(peer); due && (!nextChange || *due < *nextChange)) nextChange = due;
  }
  // One timer serves the whole list: it is set for the earliest change, and the rebuild it causes
  // sets the next. With changes due in 40 and 15, it starts with 15.
  if (nextChange) _presenceTick.start(*nextChange, [this] { rebuild(); });
  else _presenceTick.stop();
  // Must come before the key check: on a fresh page without people the key is empty, equals the
  // cleared _built, and the function returns there.
  _empty->setVisible(people.empty());
  if (key == _built) return;
  _built = key;
  _people.clear();
  // takeAt hands over the layout item but leaves its widget alive, so both are deleted here.
  while (auto* item = _cards->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const Theme& t = Theme::current();
  for (const auto& [chatId, peer] : people) {
    _people.push_back(chatId);
    auto* card = new InterfaceCard(QMargins(16, 14, 16, 14), std::nullopt, _grid);
    card->setObjectName(QStringLiteral("calls.person"));
    card->setProperty("chatId", chatId);
    QPointer<HomeController> home = _home;
    card->content()->addWidget(new PersonRow(peer, [home, chatId] {
      if (home) home->open(ChatPage{chatId});
    }, card));
    card->content()->addSpacing(t.px(12));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(t.px(8));
    auto* call = new QPushButton(callIcon(CallIcon::phone, t.scheme().onSecondaryContainer, t.px(20)),
                                 QStringLiteral("Позвонить"), card);
    call->setObjectName(QStringLiteral("calls.call"));
    call->setFixedHeight(t.px(40));
    call->setFont(t.font(14, QFont::DemiBold));
    call->setIconSize(QSize(t.px(20), t.px(20)));
    call->setCursor(Qt::PointingHandCursor);
    call->setStyleSheet(tonalStyle(t.px(20)));
    auto* video = new QPushButton(callIcon(CallIcon::cam, t.scheme().onSecondaryContainer, t.px(20)), QString(), card);
    video->setObjectName(QStringLiteral("calls.video"));
    video->setToolTip(QStringLiteral("Видеозвонок"));
    video->setAccessibleName(QStringLiteral("Видеозвонок"));
    video->setFixedSize(t.px(40), t.px(40));
    video->setIconSize(QSize(t.px(20), t.px(20)));
    video->setCursor(Qt::PointingHandCursor);
    // The square button has no room for side padding. The searched text must match the output of
    // tonalStyle exactly, including the scaled 14, or the padding stays.
    video->setStyleSheet(tonalStyle(t.px(20)).replace(QStringLiteral("padding: 0 %1px").arg(t.px(14)),
                                                      QStringLiteral("padding: 0")));
    connect(call, &QPushButton::clicked, this, [this, chatId = chatId] { spawn(this->call(chatId, false), QStringLiteral("звонок")); });
    connect(video, &QPushButton::clicked, this, [this, chatId = chatId] { spawn(this->call(chatId, true), QStringLiteral("звонок")); });
    buttons->addWidget(call, 1);
    buttons->addWidget(video);
    card->content()->addLayout(buttons);
    // A provisional single column in list order; placeCards takes the items back in this order.
    _cards->addWidget(card, int(_people.size()) - 1, 0);
  }
  // Zero matches neither possible column count, so placeCards cannot return early and arranges the
  // new cards.
  _columns = 0;
  placeCards();
}

void CallsView::placeCards() {
  const Theme& t = Theme::current();
  const int available = _column->width();
  const int columns = available >= t.px(680) ? 2 : 1;
  if (columns == _columns && _cards->count() == int(_people.size())) return;
  _columns = columns;
  std::vector<QWidget*> cards;
  while (auto* item = _cards->takeAt(0)) {
    if (item->widget()) cards.push_back(item->widget());
    delete item;
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    // Cards fill row by row: with two columns, the fourth card (i = 3) goes to row 1, column 1.
    _cards->addWidget(cards[i], int(i) / columns, int(i) % columns);
    cards[i]->show();
  }
  // The second column's stretch is reset for the one-column case; left at 1, it would keep half
  // the width for an empty column.
  for (int c = 0; c < 2; ++c) _cards->setColumnStretch(c, c < columns ? 1 : 0);
}

void CallsView::resizeEvent(QResizeEvent*) {
  // The column's width follows once the layout ran.
  QMetaObject::invokeMethod(this, [this] { placeCards(); }, Qt::QueuedConnection);
}

void CallsView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

QCoro::Task<void> CallsView::call(qint64 chatId, bool video) {
  // The page can be deleted while the call is starting. This weak pointer lives in the coroutine,
  // so it can be checked afterwards without touching the page.
  std::weak_ptr<bool> life = _life;
  auto* p = Providers::of(this);
  if (!_chats || !p || !p->calls) co_return;
  const auto chat = _chats->byId(chatId);
  if (!chat || !chat->peer) co_return;
  bool failed = false;
  try {
    auto starting = p->calls->start(chatId, *chat->peer, video);
    co_await starting;
  } catch (const std::exception&) {
    failed = true;
  }
  // The order matters: isVisible() needs a living page, so expired() is asked first. A hidden page
  // does not report the failure.
  if (failed && !life.expired() && isVisible()) {
    showTransientBar(this, QStringLiteral("Не удалось начать звонок. Попробуйте ещё раз."));
  }
}

}  // namespace pelk
