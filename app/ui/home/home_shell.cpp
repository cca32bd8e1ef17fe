#include "home/home_shell.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "chat/incoming_share.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "home/chat_list_pane.h"
#include "home/home_parts.h"
#include "home/menu_drawer.h"
#include "net/realtime.h"
#include "notify/notifier.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/interface_surface.h"
#include "widgets/menus.h"
#include "widgets/overlays.h"
#include "widgets/page_gestures.h"
#include "widgets/saved_messages.h"

namespace pelk {

namespace {

struct RailItem {
  IconKind icon;
  const char* label;
};
const RailItem kRailItems[5] = {{IconKind::chat, "Чаты"},
                                {IconKind::phone, "Звонки"},
                                {IconKind::bookmark, "Избранное"},
                                {IconKind::sliders, "Настройки"},
                                {IconKind::person, "Профиль"}};
const RailItem kTabItems[4] = {
    {IconKind::chat, "Чаты"}, {IconKind::phone, "Звонки"}, {IconKind::sliders, "Настройки"}, {IconKind::person, "Профиль"}};

// The splitter handle: a transparent strip with a short grip in its middle.
class ShellSplitter : public ListSplitter {
 public:
  using ListSplitter::ListSplitter;

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(tone::withAlpha(t.scheme().onSurfaceVariant, underMouse() ? 0.5 : 0.25));
    const QRectF grip(width() / 2.0 - t.pxf(1.5), height() / 2.0 - t.pxf(20), t.pxf(3), t.pxf(40));
    p.drawRoundedRect(grip, t.pxf(1.5), t.pxf(1.5));
  }
};

}  // namespace

HomeShellRail::HomeShellRail(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("shell.rail"));
  setAttribute(Qt::WA_Hover);
  onThemeChanged(this, [this] { update(); });
}

void HomeShellRail::setSelected(std::optional<Item> item) {
  if (item == _selected) return;
  const auto before = _selected;
  _selected = item;
  const qint64 ms = Motion::reduced() ? 0 : 200;
  for (int i = 0; i < 5; ++i) {
    const bool was = before && *before == i, now = item && *item == i;
    if (was != now) _fade[i].start(_fade[i].value(), now ? 1 : 0, ms, [this] { update(); });
  }
  update();
}

QRect HomeShellRail::itemRect(Item item) const {
  const auto& t = Theme::current();
  const int h = t.px(60), x = t.px(8), w = width() - 2 * x;
  const int top = t.px(22) + QFontMetrics(t.font(30, QFont::Black)).height() + t.px(24);
  if (item == profile) return QRect(x, height() - t.px(8) - h, w, h);
  return QRect(x, top + int(item) * h, w, h);
}

void HomeShellRail::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  const SchemeColors& s = t.scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), InterfaceColors::canvas());
  const QFont mark = t.font(30, QFont::Black);
  p.setFont(mark);
  p.setPen(s.primary);
  p.drawText(QRect(0, t.px(22), width(), QFontMetrics(mark).height()), Qt::AlignCenter, QStringLiteral("P"));
  for (int i = 0; i < 5; ++i) {
    const QRect r = itemRect(Item(i));
    const double on = _fade[i].value();
    if (on > 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(tone::withAlpha(s.primary, 0.1 * on));
      p.drawRoundedRect(QRectF(r), t.pxf(16), t.pxf(16));
    }
    const bool selected = _selected && *_selected == i;
    const QColor color = selected ? s.primary : s.onSurfaceVariant;
    const int icon = t.px(24);
    const QFont label = t.font(10.5, selected ? QFont::DemiBold : QFont::Normal);
    const int block = icon + t.px(6) + QFontMetrics(label).height();
    const int y = r.top() + (r.height() - block) / 2;
    p.drawPixmap(r.center().x() - icon / 2, y, drawIcon(kRailItems[i].icon, color, icon, devicePixelRatioF()));
    p.setFont(label);
    p.setPen(color);
    p.drawText(QRect(r.left(), y + icon + t.px(6), r.width(), QFontMetrics(label).height()), Qt::AlignCenter,
               QString::fromUtf8(kRailItems[i].label));
  }
}

void HomeShellRail::mouseReleaseEvent(QMouseEvent* e) {
  for (int i = 0; i < 5; ++i)
    if (itemRect(Item(i)).contains(e->position().toPoint())) emit chosen(i);
}

void HomeShellTabs::setTab(std::optional<int> tab, int unread) {
  if (unread != _unread) {
    _unread = unread;
    update();
  }
  TabStrip::setTab(tab);
}

void HomeShellTabs::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  const SchemeColors& s = t.scheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), s.surfaceContainer);
  for (int i = 0; i < 4; ++i) {
    const QRect r = itemRect(i);
    const bool on = _tab == i;
    const QRectF pill(r.center().x() - t.pxf(32), r.top() + t.pxf(8), t.pxf(64), t.pxf(30));
    if (on) {
      p.setPen(Qt::NoPen);
      p.setBrush(s.secondaryContainer);
      p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    }
    const int icon = t.px(22);
    p.drawPixmap(qRound(pill.center().x() - icon / 2.0), qRound(pill.center().y() - icon / 2.0),
                 drawIcon(kTabItems[i].icon, on ? s.onSecondaryContainer : s.onSurfaceVariant, icon, devicePixelRatioF()));
    if (i == 0 && _unread > 0) {
      const QString text = _unread > 999 ? QStringLiteral("999+") : QString::number(_unread);
      const QFont f = t.font(10, QFont::DemiBold);
      const double w = std::max(t.pxf(16), QFontMetrics(f).horizontalAdvance(text) + t.pxf(8));
      const QRectF badge(pill.center().x() + t.pxf(4), pill.top(), w, t.pxf(16));
      p.setPen(Qt::NoPen);
      p.setBrush(s.error);
      p.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
      p.setFont(f);
      p.setPen(s.onError);
      p.drawText(badge, Qt::AlignCenter, text);
    }
    p.setFont(t.font(12, on ? QFont::DemiBold : QFont::Medium));
    p.setPen(on ? s.onSurface : s.onSurfaceVariant);
    p.drawText(QRectF(r.left(), pill.bottom() + t.pxf(4), r.width(), t.pxf(16)), Qt::AlignHCenter | Qt::AlignTop,
               QString::fromUtf8(kTabItems[i].label));
  }
}

HomeShellEmptyDetail::HomeShellEmptyDetail(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("shell.empty"));
  auto* outer = new QVBoxLayout(this);
  auto* card = new InterfaceCard(QMargins(30, 30, 30, 30), std::nullopt, this);
  auto* badge = new SectionIcon(QIcon(drawIcon(IconKind::chat, Theme::current().scheme().primary, 66, 2)), 66);
  auto* saved = new FilledButton(QStringLiteral("Открыть Избранное"));
  saved->setObjectName(QStringLiteral("shell.openSaved"));
  WelcomeLook look{QStringLiteral("Разговор начинается здесь"),
                   QStringLiteral("Выбери переписку слева. Или сохрани важную мысль в Избранном."),
                   QStringLiteral("Сквозное шифрование")};
  look.titleSize = 26;
  look.titleTracking = -0.6;
  look.gaps = {24, 12, 24, 20};
  look.lockGap = 6;
  look.lockIcon = 13;
  addWelcome(card, card->content(), badge, saved, look);
  outer->addStretch(1);
  outer->addWidget(card, 0, Qt::AlignHCenter);
  outer->addStretch(1);
  onThemeChanged(this, [=] {
    const auto& t = Theme::current();
    card->setMaximumWidth(t.px(420));
    outer->setContentsMargins(t.px(24), t.px(24), t.px(24), t.px(24));
  });
}

void HomeShellEmptyDetail::paintEvent(QPaintEvent*) {
  const PelkColors& c = Theme::current().colors();
  QPainter p(this);
  QLinearGradient g(rect().topLeft(), rect().bottomRight());
  g.setColorAt(0, c.wallpaperFirst);
  g.setColorAt(1, c.wallpaperLast);
  p.fillRect(rect(), g);
}

double HomeShell::listWidthFor(std::optional<double> saved, double available) { return homeListWidth(saved, available); }

std::optional<int> HomeShell::tabIndex(const std::optional<HomePage>& top, qint64 myId) {
  return homeTabIndex(top, myId);
}

QString HomeShell::titleFor(int unread) {
  return unread < 1 ? QStringLiteral("Pelk") : QStringLiteral("(") + QString::number(unread) + QStringLiteral(") Pelk");
}

HomeShell::HomeShell(Screens screens, QWidget* parent)
    : QWidget(parent), _screens(std::move(screens)), _listCard(new InterfaceCard(QMargins(), std::nullopt, this)),
      _detailCard(new InterfaceCard(QMargins(), std::nullopt, this)), _rail(new HomeShellRail(this)),
      _tabs(new HomeShellTabs(this)), _splitter(new ShellSplitter(this)), _appState(QGuiApplication::applicationState()) {
  setObjectName(QStringLiteral("shell"));
  AvatarMotion::allow(this);
  HomeController::provide(this, &_controller);
  new IncomingShareGate(this);
  _pane = new ChatListPane(this);
  _listCard->setObjectName(QStringLiteral("shell.listCard"));
  _detailCard->setObjectName(QStringLiteral("shell.detailCard"));
  _splitter->setAttribute(Qt::WA_Hover);
  connect(&_controller, &HomeController::changed, this, [this] {
    relayout();
    publishVisible();
  });
  connect(_rail, &HomeShellRail::chosen, this, &HomeShell::runRail);
  connect(_tabs, &HomeShellTabs::chosen, this, &HomeShell::runTab);
  connect(_splitter, &ListSplitter::dragged, this, [this](double dx) {
    // The strip reports the distance from the press: the width at the press plus that.
    if (!_dragWidth) {
      Appearance* look = Appearance::of(this);
      _dragStart = listWidthFor(look ? look->listWidth() : std::nullopt, width() / Theme::current().scale() - 112);
    }
    _dragWidth = std::clamp(_dragStart + dx / Theme::current().scale(), 260.0, upper());
    relayout();
  });
  connect(_splitter, &ListSplitter::released, this, [this] {
    if (!_dragWidth) return;
    const double w = std::round(*_dragWidth);
    _dragWidth.reset();
    if (Appearance* look = Appearance::of(this)) look->setListWidth(w);
    relayout();
  });
  connect(_splitter, &ListSplitter::reset, this, [this] {
    _dragWidth.reset();
    if (Appearance* look = Appearance::of(this)) look->setListWidth(std::nullopt);
    relayout();
  });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &HomeShell::setApplicationState);
}

HomeShell::~HomeShell() {
  Providers* providers = Providers::of(this);
  if (_attached && providers && providers->notifier) providers->notifier->detach();
}

QWidget* HomeShell::listCard() const { return _listCard; }

qint64 HomeShell::myId() const {
  Providers* providers = Providers::of(this);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  return client ? client->ownId() : 0;
}

double HomeShell::upper() const { return std::clamp(width() / Theme::current().scale() - 112 - 380, 260.0, 640.0); }

void HomeShell::showEvent(QShowEvent*) {
  Providers* providers = Providers::of(this);
  if (Appearance* look = Appearance::of(this)) {
    connect(look, &Appearance::changed, this, &HomeShell::relayout, Qt::UniqueConnection);
    // Once: the desktop's accent, and a stored icon other than the built-in night one.
    if (!std::exchange(_iconApplied, true)) {
      spawn(look->refreshSystemAccent(), QStringLiteral("цвет системы"));
      if (look->appIcon() != AppIconStyle::night && providers && providers->desktopIcon) {
        providers->desktopIcon->applyAppIcon(look->appIcon());
      }
    }
  }
  if (providers && providers->notifier) {
    // Once per show: the old connection goes first.
    disconnect(providers->notifier, &Notifier::changed, this, nullptr);
    connect(providers->notifier, &Notifier::changed, this, [this] {
      updateTitle();
      relayout();
    });
  }
  HomeLifecycle::followLock(this, _controller, _appState);
  updateTitle();
  relayout();
  publishVisible();
  if (_attached) return;
  QTimer::singleShot(0, this, [this] {
    Providers* providers = Providers::of(this);
    if (_attached || !isVisible() || !providers || !providers->notifier) return;
    _attached = true;
    QPointer<HomeShell> self = this;
    providers->notifier->attach([self](qint64 chatId) {
      if (self) self->_controller.open(ChatPage{chatId}, true);
    });
  });
}

void HomeShell::updateTitle() {
  Providers* providers = Providers::of(this);
  const int unread = providers && providers->notifier ? providers->notifier->unread() : 0;
  window()->setWindowTitle(titleFor(unread));
}

void HomeShell::resizeEvent(QResizeEvent*) { relayout(); }

void HomeShell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), _wide ? InterfaceColors::canvas() : Theme::current().scheme().surface);
}

void HomeShell::runTab(int index) {
  switch (index) {
    case 0: _controller.home(); break;
    case 1: _controller.open(CallsPage{}, true); break;
    case 2: _controller.open(SettingsPage{}, true); break;
    case 3: _controller.open(ProfilePage{myId()}, true); break;
    default: break;
  }
}

void HomeShell::runRail(int item) {
  switch (item) {
    case HomeShellRail::chats: _controller.home(); break;
    case HomeShellRail::calls: _controller.open(CallsPage{}, true); break;
    case HomeShellRail::saved: spawn(openSavedMessages(this), QStringLiteral("Избранное")); break;
    case HomeShellRail::settings: _controller.open(SettingsPage{}, true); break;
    case HomeShellRail::profile: _controller.open(ProfilePage{myId()}, true); break;
    default: break;
  }
}

void HomeShell::relayout() {
  const auto& t = Theme::current();
  const double maxWidth = width() / t.scale();
  _wide = maxWidth >= kWideFrom;
  const auto top = _controller.top();
  Appearance* look = Appearance::of(this);
  Providers* providers = Providers::of(this);
  const int unread = std::max(0, providers && providers->notifier ? providers->notifier->unread() : 0);
  rebuildDetail();
  const int h = height(), w = width();
  if (_wide) {
    _tabs->hide();
    _rail->setGeometry(0, 0, t.px(kRail), h);
    std::optional<HomeShellRail::Item> selected;
    if (!top || std::holds_alternative<ChatPage>(*top)) {
      selected = HomeShellRail::chats;
    } else if (std::holds_alternative<CallsPage>(*top)) {
      selected = HomeShellRail::calls;
    } else if (std::holds_alternative<SettingsPage>(*top)) {
      selected = HomeShellRail::settings;
    } else if (*top == HomePage(ProfilePage{myId()})) {
      selected = HomeShellRail::profile;
    }
    _rail->setSelected(selected);
    _rail->show();
    const int list = t.px(_dragWidth.value_or(listWidthFor(look ? look->listWidth() : std::nullopt, maxWidth - 112)));
    const int x = t.px(kRail);
    const int m = t.px(12);
    _listCard->setGeometry(x, m, list, h - 2 * m);
    _listCard->show();
    if (_pane->parentWidget() != _listCard) {
      _pane->setParent(_listCard);
      _listCard->content()->addWidget(_pane);
    }
    _pane->show();
    _splitter->setGeometry(x + list - t.px(1), 0, t.px(kSplitter), h);
    _splitter->show();
    _splitter->raise();
    const int dx = x + list + m;
    _detailCard->setGeometry(dx, m, std::max(0, w - dx - m), h - 2 * m);
    _detailCard->show();
    if (_detail) {
      if (_detail->parentWidget() != _detailCard) {
        _detail->setParent(_detailCard);
        _detailCard->content()->addWidget(_detail);
      }
      _detail->show();
    }
    return;
  }
  _rail->hide();
  _splitter->hide();
  _listCard->hide();
  _detailCard->hide();
  const auto tab = tabIndex(top, myId());
  const bool tabs = tab.has_value() && (!look || look->bottomTabs());
  const int bar = tabs ? t.px(kTabsHeight) : 0;
  _tabs->setVisible(tabs);
  if (tabs) {
    _tabs->setGeometry(0, h - bar, w, bar);
    _tabs->setTab(tab, unread);
    _tabs->raise();
  }
  QWidget* content = top ? _detail.data() : _pane;
  if (content != _pane) _pane->hide();
  if (content) {
    if (content->parentWidget() != this) content->setParent(this);
    // Fading in while sliding from 15 % of the width.
    const double k = _enter.running() ? _enter.value() : 1;
    content->setGeometry(qRound((1 - k) * 0.15 * w), 0, w, h - bar);
    content->show();
  }
}

void HomeShell::rebuildDetail() {
  const auto top = _controller.top();
  if (top == _detailPage && _wide == _detailWide) return;
  const bool pageChanged = top != _detailPage;
  if (_detail) {
    _detail->hide();
    _detail->setObjectName(QString());
    _detail->deleteLater();
    _detail = nullptr;
  }
  _detailPage = top;
  _detailWide = _wide;
  if (top) {
    QWidget* screen = makeDetail(*top, _wide);
    if (_wide) {
      _detail = screen;
    } else {
      QPointer<HomeController> home = &_controller;
      _detail = new SwipeBackPage(screen, [home] {
        if (home) home->pop();
      });
    }
  } else if (_wide) {
    _detail = new HomeShellEmptyDetail;
  }
  if (!pageChanged || !Appearance::motionOf(this)) return;
  // Wide: a 180 ms cross-fade; narrow: 220 ms fade and slide.
  QWidget* content = _wide ? _detail.data() : (top ? _detail.data() : _pane);
  if (!content) return;
  auto* fade = new QGraphicsOpacityEffect(content);
  fade->setOpacity(0);
  content->setGraphicsEffect(fade);
  QPointer<QWidget> target = content;
  const bool slide = !_wide;
  _enter.start(0, 1, slide ? 220 : 180, [this, target, fade, slide] {
    if (!target) return;
    fade->setOpacity(_enter.value());
    if (_enter.value() >= 1) target->setGraphicsEffect(nullptr);
    if (slide) relayout();
  }, Animation::easeOutCubic);
}

QWidget* HomeShell::makeDetail(const HomePage& page, bool wide) {
  if (_screens) return _screens(page, wide, _controller);
  return new QWidget;
}

void HomeShell::setApplicationState(Qt::ApplicationState state) {
  const bool resumed = state == Qt::ApplicationActive && _appState != Qt::ApplicationActive;
  HomeLifecycle::changeState(this, _controller, _appState, state);
  // The desktop's accent may have changed while the program was away.
  if (resumed) {
    if (Appearance* look = Appearance::of(this)) spawn(look->refreshSystemAccent(), QStringLiteral("цвет системы"));
  }
  publishVisible();
}

void HomeShell::publishVisible() { HomeLifecycle::publishVisible(this, _controller, _appState); }

void HomeShell::openMenu() { HomeLifecycle::openDrawer(this, _controller); }

void HomeShell::openMenu(QWidget* from) { DrawerHome::openMenuOf(from); }

}  // namespace pelk
