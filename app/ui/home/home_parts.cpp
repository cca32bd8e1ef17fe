#include "home/home_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "home/menu_drawer.h"
#include "lock/app_lock.h"
#include "net/realtime.h"
#include "notify/notifier.h"
#include "providers/providers.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/menus.h"
#include "widgets/overlays.h"
#include "widgets/saved_messages.h"

namespace pelk {

void addWelcome(QWidget* owner, QVBoxLayout* column, QWidget* badge, QPushButton* saved, const WelcomeLook& look) {
  auto* title = new QLabel(look.title, owner);
  title->setTextFormat(Qt::PlainText);
  auto* text = new QLabel(look.text, owner);
  text->setTextFormat(Qt::PlainText);
  auto* lockRow = new QHBoxLayout;
  auto* lockIcon = new QLabel(owner);
  lockIcon->setTextFormat(Qt::PlainText);
  auto* lockText = new QLabel(look.lock, owner);
  lockText->setTextFormat(Qt::PlainText);
  for (QLabel* l : {title, text, lockText}) {
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignHCenter);
  }
  lockRow->addStretch(1);
  lockRow->addWidget(lockIcon);
  lockRow->addWidget(lockText);
  lockRow->addStretch(1);
  QWidget* gaps[4];
  for (QWidget*& g : gaps) g = new QWidget(owner);
  column->addWidget(badge, 0, Qt::AlignHCenter);
  column->addWidget(gaps[0]);
  column->addWidget(title);
  column->addWidget(gaps[1]);
  column->addWidget(text);
  column->addWidget(gaps[2]);
  column->addWidget(saved, 0, Qt::AlignHCenter);
  column->addWidget(gaps[3]);
  column->addLayout(lockRow);
  QObject::connect(saved, &QPushButton::clicked, owner, [owner] { spawn(openSavedMessages(owner), QStringLiteral("Избранное")); });
  onThemeChanged(owner, [=] {
    const auto& t = Theme::current();
    for (int i = 0; i < 4; ++i) gaps[i]->setFixedHeight(t.px(look.gaps[i]));
    lockRow->setSpacing(t.px(look.lockGap));
    title->setFont(t.font(look.titleSize, QFont::Bold, look.titleTracking));
    text->setFont(t.font(15));
    lockText->setFont(t.font(12));
    lockIcon->setPixmap(drawIcon(IconKind::lock, t.scheme().onSurfaceVariant, t.px(look.lockIcon), owner->devicePixelRatioF()));
    setLabelColor(title, t.scheme().onSurface);
    setLabelColor(text, t.scheme().onSurfaceVariant);
    setLabelColor(lockText, t.scheme().onSurfaceVariant);
    owner->update();
  });
}

namespace {

// Whether what the home shows is before someone's eyes.
bool onScreen(const Providers& providers, Qt::ApplicationState state) {
  return state == Qt::ApplicationActive && !providers.lockShown();
}

void readOpenChat(const Providers& providers, const HomeController& controller, Qt::ApplicationState state) {
  ChatsModel* chats = providers.chats();
  const auto chat = controller.openChatId();
  if (chat && chats && onScreen(providers, state)) spawn(chats->markRead(*chat), QStringLiteral("прочитано"));
}

}  // namespace

void HomeLifecycle::changeState(QWidget* home, const HomeController& controller, Qt::ApplicationState& state,
                                Qt::ApplicationState next) {
  const bool active = next == Qt::ApplicationActive;
  const bool resumed = active && state != Qt::ApplicationActive;
  state = next;
  Providers* providers = Providers::of(home);
  if (!providers) return;
  // A return that locks shows nothing: the lock decides before the chat counts as seen.
  if (providers->lock) providers->lock->lifecycleChanged(active);
  if (!resumed) return;
  PelkClient* client = providers->pelkClient();
  if (client && client->realtime()) client->realtime()->kick();
  readOpenChat(*providers, controller, state);
}

void HomeLifecycle::publishVisible(QWidget* home, const HomeController& controller, Qt::ApplicationState state) {
  Providers* providers = Providers::of(home);
  if (!providers) return;
  const auto chat = controller.openChatId();
  if (ChatsModel* chats = providers->chats()) chats->setVisibleChatId(onScreen(*providers, state) ? chat : std::nullopt);
  if (chat && providers->notifier) providers->notifier->chatOpened(*chat);
}

void HomeLifecycle::followLock(QWidget* home, const HomeController& controller, const Qt::ApplicationState& state) {
  static constexpr char kFollowed[] = "pelkFollowsLock";
  Providers* providers = Providers::of(home);
  if (!providers || !providers->lock || home->property(kFollowed).toBool()) return;
  home->setProperty(kFollowed, true);
  // The controller and the state are the home's own: the connection ends with it.
  QObject::connect(providers->lock, &AppLock::changed, home, [home, &controller, &state] {
    Providers* p = Providers::of(home);
    if (!p) return;
    publishVisible(home, controller, state);
    readOpenChat(*p, controller, state);
  });
}

void HomeLifecycle::openDrawer(QWidget* home, HomeController& controller) {
  Providers* providers = Providers::of(home);
  auto* content = new MenuDrawer(providers ? providers->pelkClient() : nullptr, providers ? providers->chats() : nullptr,
                                 &controller, home);
  auto* drawer = new SideDrawer(content, 300);
  content->setDrawer(drawer);
  spawn(showOverlay(home, drawer), QStringLiteral("Меню"));
}

std::optional<int> homeTabIndex(const std::optional<HomePage>& top, qint64 myId) {
  if (!top) return 0;
  if (std::holds_alternative<CallsPage>(*top)) return 1;
  if (const auto* s = std::get_if<SettingsPage>(&*top); s && !s->section) return 2;
  if (*top == HomePage(ProfilePage{myId})) return 3;
  return std::nullopt;
}

void DrawerHome::openMenuOf(QWidget* from) {
  for (QWidget* w = from; w; w = w->parentWidget()) {
    if (auto* home = dynamic_cast<DrawerHome*>(w)) {
      home->openMenu();
      return;
    }
  }
}

ListSplitter::ListSplitter(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("home.splitter"));
  setCursor(Qt::SplitHCursor);
}

void ListSplitter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), tone::withAlpha(Theme::current().scheme().onSurfaceVariant, 0.3));
}

// Positions are measured in the parent: the strip itself moves while it is dragged.
void ListSplitter::mousePressEvent(QMouseEvent* e) {
  _pressX = mapToParent(e->position()).x();
  _dragging = true;
}

void ListSplitter::mouseMoveEvent(QMouseEvent* e) {
  if (_dragging) emit dragged(mapToParent(e->position()).x() - _pressX);
}

void ListSplitter::mouseReleaseEvent(QMouseEvent*) {
  if (!_dragging) return;
  _dragging = false;
  emit released();
}

void ListSplitter::mouseDoubleClickEvent(QMouseEvent*) {
  _dragging = false;
  emit reset();
}

}  // namespace pelk
