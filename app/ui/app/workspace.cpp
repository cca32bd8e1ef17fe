/*
 * Builds the signed-in home as one widget that places its children by hand instead of through a Qt
 * layout. The controller's top page decides what is shown: its changed signal runs relayout, which
 * picks the wide or narrow arrangement, lets rebuildDetail bring the screen in line with that
 * page, and then sets the geometry. The visible chat is published again after each such change.
 * The width of the list column comes from a running drag first, then from Appearance, whose own
 * changes also end in relayout. Limits are compared in the theme's logical units, while geometry
 * is set in scaled pixels.
 */
#include "app/workspace.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "chat/incoming_share.h"
#include "app/home_screens.h"
#include "providers/providers.h"
#include "appearance/appearance.h"
#include "chat/chat_view.h"
#include "home/chat_list_pane.h"
#include "home/menu_drawer.h"
#include "net/realtime.h"
#include "notify/notifier.h"
#include "settings/lock_section.h"
#include "spawn.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/avatar.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/menus.h"
#include "widgets/overlays.h"
#include "widgets/page_gestures.h"
#include "widgets/saved_messages.h"

namespace pelk {

namespace {

// The circle with the discussion icon.
class WelcomeBadge : public QWidget {
 public:
  explicit WelcomeBadge(QWidget* parent) : QWidget(parent) {
    // The size is set only in this callback, so the circle follows the theme's scale.
    onThemeChanged(this, [this] {
      const int s = Theme::current().px(104);
      setFixedSize(s, s);
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(tone::withAlpha(t.scheme().primaryContainer, 0.4));
    p.drawEllipse(rect());
    const int icon = t.px(48);
    p.drawPixmap((width() - icon) / 2, (height() - icon) / 2,
                 drawIcon(IconKind::chat, t.scheme().primary, icon, devicePixelRatioF()));
  }
};

// A tonal button with a leading icon.
class TonalButton : public QPushButton {
 public:
  TonalButton(IconKind icon, const QString& text, QWidget* parent) : QPushButton(text, parent), _icon(icon) {
    setCursor(Qt::PointingHandCursor);
    onThemeChanged(this, [this] {
      const auto& t = Theme::current();
      setFont(t.font(15, QFont::Medium));
      // The width is fixed by hand as left padding 24, icon 20, gap 8 and right padding 24, so 76
      // units plus the text. paintEvent places the icon and the text by the same numbers, so a
      // change here must be repeated there. A label changed later gets its new width at the next
      // theme change.
      setFixedSize(QFontMetrics(font()).horizontalAdvance(this->text()) + t.px(24 + 20 + 8 + 24), t.px(44));
      update();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(underMouse() ? tone::mix(t.scheme().secondaryContainer, t.scheme().onSecondaryContainer, 0.08)
                            : t.scheme().secondaryContainer);
    // A radius of half the height gives fully round ends at any scale.
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    const int icon = t.px(20);
    p.drawPixmap(t.px(24), (height() - icon) / 2,
                 drawIcon(_icon, t.scheme().onSecondaryContainer, icon, devicePixelRatioF()));
    p.setPen(t.scheme().onSecondaryContainer);
    p.drawText(rect().adjusted(t.px(24 + 20 + 8), 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  IconKind _icon;
};

struct TabItem {
  IconKind icon;
  const char* label;
};
// The position in this array is the tab index used everywhere else: the painting, the item
// rectangles, tabIndex and runTab must agree on this order. The labels are UTF-8 bytes, so they
// are read with fromUtf8.
const TabItem kTabs[4] = {{IconKind::chat, "Переписки"},
                          {IconKind::phone, "Звонки"},
                          {IconKind::sliders, "Настройки"},
                          {IconKind::person, "Профиль"}};

// Shared by the rail and the bottom bar, so both look alike. `r` is in pixels, `boxWidth` in
// logical units. Downwards an item uses 4 + 32 + 6 + 14 = 56 units (gap, highlight box, gap,
// label), which fits the rail's items of 60. A larger font or box has to keep within that sum.
void paintTabItem(QPainter& p, const QRect& r, int index, bool on, double dpr, double boxWidth) {
  const auto& t = Theme::current();
  const SchemeColors& s = t.scheme();
  const int icon = t.px(24);
  const QRectF box(r.center().x() - t.pxf(boxWidth) / 2, r.top() + t.pxf(4), t.pxf(boxWidth), t.pxf(32));
  if (on) {
    p.setPen(Qt::NoPen);
    p.setBrush(s.primaryContainer);
    p.drawRoundedRect(box, t.pxf(16), t.pxf(16));
  }
  p.drawPixmap(qRound(box.center().x() - icon / 2.0), qRound(box.center().y() - icon / 2.0),
               drawIcon(kTabs[index].icon, on ? s.onPrimaryContainer : s.onSurfaceVariant, icon, dpr));
  p.setFont(t.font(10, on ? QFont::DemiBold : QFont::Normal));
  p.setPen(s.onSurfaceVariant);
  p.drawText(QRectF(r.left(), box.bottom() + t.pxf(6), r.width(), t.pxf(14)), Qt::AlignHCenter | Qt::AlignTop,
             QString::fromUtf8(kTabs[index].label));
}

}  // namespace

ConversationWelcome::ConversationWelcome(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("home.welcome"));
  auto* column = new QVBoxLayout(this);
  auto* saved = new TonalButton(IconKind::bookmark, QStringLiteral("Открыть Избранное"), this);
  saved->setObjectName(QStringLiteral("home.welcomeSaved"));
  // This stretch and the equal one after the content keep the block centred vertically.
  column->addStretch(1);
  addWelcome(this, column, new WelcomeBadge(this), saved,
             {QStringLiteral("Место для ваших разговоров"), QStringLiteral("Откройте переписку слева или найдите человека по имени."),
              QStringLiteral("Сообщения видны только участникам")});
  column->addStretch(1);
  onThemeChanged(this, [column] {
    const auto& t = Theme::current();
    column->setContentsMargins(t.px(32), t.px(24), t.px(32), t.px(24));
    column->setSpacing(0);
  });
}

void ConversationWelcome::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().scheme().surface);
}

HomeRail::HomeRail(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("home.rail"));
  setMouseTracking(true);
  onThemeChanged(this, [this] { update(); });
}

// relayout calls this on every resize, so an unchanged tab returns early and causes no repaint. An
// empty value means that no item is highlighted.
void HomeRail::setTab(std::optional<int> tab) {
  if (tab == _tab) return;
  _tab = tab;
  update();
}

// Painting, clicks and tooltips all take their rectangles from here, so they cannot drift apart.
// At scale 1 the first two items start at 86 and 146 and the saved-messages button at 86 + 120 + 4
// = 210. The last two hang from the bottom edge: in a rail 800 high they start at 664 and 724. An
// unknown index gives a null rectangle, which contains no point.
QRect HomeRail::itemRect(int index) const {
  const auto& t = Theme::current();
  const int item = t.px(60);
  const int top = t.px(24 + 32 + 30);
  switch (index) {
    case 0: return QRect(0, top, width(), item);
    case 1: return QRect(0, top + item, width(), item);
    case -1: return QRect(0, top + 2 * item + t.px(4), width(), t.px(48));
    case 2: return QRect(0, height() - t.px(16) - 2 * item, width(), item);
    case 3: return QRect(0, height() - t.px(16) - item, width(), item);
    default: return {};
  }
}

void HomeRail::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), t.scheme().surfaceLowest);
  QFont mark = t.font(32, QFont::ExtraBold);
  p.setFont(mark);
  p.setPen(t.scheme().primary);
  p.drawText(QRect(0, t.px(24), width(), t.px(36)), Qt::AlignCenter, QStringLiteral("P"));
  // An empty `_tab` compares unequal to every index, so nothing is highlighted on pages that
  // belong to no tab.
  for (int i = 0; i < 4; ++i) paintTabItem(p, itemRect(i), i, _tab == i, devicePixelRatioF(), 64);
  const QRect saved = itemRect(-1);
  const int icon = t.px(24);
  p.drawPixmap(saved.center().x() - icon / 2, saved.center().y() - icon / 2,
               drawIcon(IconKind::bookmark, t.scheme().onSurfaceVariant, icon, devicePixelRatioF()));
}

void HomeRail::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  // The saved-messages button is not a tab and has its own signal, so it is tested before the tab
  // indexes.
  if (itemRect(-1).contains(pos)) {
    emit savedRequested();
    return;
  }
  for (int i = 0; i < 4; ++i)
    if (itemRect(i).contains(pos)) emit chosen(i);
}

// The items are painted, not child widgets, so Qt has no tooltip text for them and the item under
// the pointer is looked up here. Between items the tooltip is hidden, and the event still counts
// as handled.
bool HomeRail::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    if (itemRect(-1).contains(help->pos())) {
      QToolTip::showText(help->globalPos(), QStringLiteral("Избранное"), this);
      return true;
    }
    for (int i = 0; i < 4; ++i) {
      if (itemRect(i).contains(help->pos())) {
        QToolTip::showText(help->globalPos(), QString::fromUtf8(kTabs[i].label), this);
        return true;
      }
    }
    QToolTip::hideText();
    return true;
  }
  return QWidget::event(e);
}

void HomeTabs::paintEvent(QPaintEvent*) {
  const auto& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), t.scheme().surfaceContainer);
  for (int i = 0; i < 4; ++i) paintTabItem(p, itemRect(i), i, _tab == i, devicePixelRatioF(), 64);
}

// The upper limit leaves room for the rail, the splitter and the smallest detail column. At width
// 900 it is 900 - 86 - 5 - 380 = 429, so a stored 480 shows as 429; at 1200 the sum gives 729 and
// kListMax holds it at 480. Clamping the limit itself keeps it from falling below kListMin, since
// std::clamp is undefined when its bounds are reversed.
double PelkWorkspace::listWidthFor(std::optional<double> drag, std::optional<double> stored, double maxWidth) {
  const double upper = std::clamp(maxWidth - kRail - kSplitter - kDetailMin, kListMin, kListMax);
  return std::clamp(drag.value_or(stored.value_or(kListDefault)), kListMin, upper);
}

std::optional<int> PelkWorkspace::tabIndex(const std::optional<HomePage>& top, qint64 myId) {
  return homeTabIndex(top, myId);
}

PelkWorkspace::PelkWorkspace(QWidget* parent)
    : QWidget(parent), _pane(new ChatListPane(this)), _rail(new HomeRail(this)), _tabs(new HomeTabs(this)),
      _splitter(new ListSplitter(this)), _welcome(new ConversationWelcome(this)),
      _appState(QGuiApplication::applicationState()) {
  setObjectName(QStringLiteral("home"));
  AvatarMotion::allow(this);
  HomeController::provide(this, &_controller);
  new IncomingShareGate(this);
  // The screen is brought in line with the new page first, and only then is the visible chat
  // published.
  connect(&_controller, &HomeController::changed, this, [this] {
    relayout();
    publishVisible();
  });
  connect(_rail, &HomeRail::chosen, this, &PelkWorkspace::runTab);
  connect(_tabs, &HomeTabs::chosen, this, &PelkWorkspace::runTab);
  connect(_rail, &HomeRail::savedRequested, this, [this] { spawn(openSavedMessages(this), QStringLiteral("Избранное")); });
  // The first move of a drag records the width the list has on screen, already clamped. `dx` is
  // added to that start and not to the previous step, so it is taken as the whole distance since
  // the drag began. A start of 330 and 60 pixels at scale 1.5 give 330 + 40 = 370. The limit that
  // depends on the window is applied later, by listWidthFor in relayout.
  connect(_splitter, &ListSplitter::dragged, this, [this](double dx) {
    if (!_dragWidth) {
      Appearance* look = Appearance::of(this);
      const double width = _layoutWidth.value_or(this->width()) / Theme::current().scale();
      _dragStart = listWidthFor(std::nullopt, look ? look->listWidth() : std::nullopt, width);
    }
    _dragWidth = std::clamp(_dragStart + dx / Theme::current().scale(), kListMin, kListMax);
    relayout();
  });
  // A press without a move leaves `_dragWidth` empty and stores nothing. The drag value is cleared
  // before the width is stored, because setListWidth emits changed, which can run relayout at
  // once, and a drag value still set would win over the stored one. The relayout at the end also
  // covers the case without an Appearance.
  connect(_splitter, &ListSplitter::released, this, [this] {
    if (!_dragWidth) return;
    const double w = *_dragWidth;
    _dragWidth.reset();
    if (Appearance* look = Appearance::of(this)) look->setListWidth(w);
    relayout();
  });
  // Storing no width brings back kListDefault.
  connect(_splitter, &ListSplitter::reset, this, [this] {
    _dragWidth.reset();
    if (Appearance* look = Appearance::of(this)) look->setListWidth(std::nullopt);
    relayout();
  });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &PelkWorkspace::setApplicationState);
  // On the application object the filter sees the events of every window, so eventFilter has to
  // narrow them down itself.
  qApp->installEventFilter(this);
}

// The filter is removed before the members are destroyed, so no event sent meanwhile can reach
// eventFilter and a dead controller. Only a workspace that attached itself detaches the notifier.
PelkWorkspace::~PelkWorkspace() {
  qApp->removeEventFilter(this);
  Providers* providers = Providers::of(this);
  if (_attached && providers && providers->notifier) providers->notifier->detach();
}

qint64 PelkWorkspace::myId() const {
  Providers* providers = Providers::of(this);
  PelkClient* client = providers ? providers->pelkClient() : nullptr;
  return client ? client->ownId() : 0;
}

void PelkWorkspace::showEvent(QShowEvent*) {
  if (Appearance* look = Appearance::of(this)) {
    // showEvent runs on every show; the unique connection keeps repeated shows from stacking up
    // calls to relayout.
    connect(look, &Appearance::changed, this, &PelkWorkspace::relayout, Qt::UniqueConnection);
    // The flag is set only when an Appearance was found, so a first show without one leaves this
    // work to a later show.
    if (!std::exchange(_started, true)) {
      spawn(look->refreshSystemAccent(), QStringLiteral("цвет системы"));
      // The stored icon, night included.
      Providers* providers = Providers::of(this);
      if (providers && providers->desktopIcon) providers->desktopIcon->applyAppIcon(look->appIcon());
    }
  }
  relayout();
  HomeLifecycle::followLock(this, _controller, _appState);
  publishVisible();
  if (_attached) return;
  // After the first frame: a tapped notification opens its chat as the root page.
  QTimer::singleShot(0, this, [this] {
    Providers* providers = Providers::of(this);
    // Everything is checked again because the turn may come after a hide, or after another show
    // queued a second call. When it gives up, `_attached` stays false and the next show tries
    // again.
    if (_attached || !isVisible() || !providers || !providers->notifier) return;
    _attached = true;
    // The notifier keeps this callback, so it holds a guarded pointer and does nothing once the
    // workspace is gone.
    QPointer<PelkWorkspace> self = this;
    providers->notifier->attach([self](qint64 chatId) {
      if (self) self->_controller.open(ChatPage{chatId}, true);
    });
  });
}

void PelkWorkspace::setLayoutWidth(std::optional<double> width) {
  _layoutWidth = width;
  relayout();
}

void PelkWorkspace::resizeEvent(QResizeEvent*) { relayout(); }

void PelkWorkspace::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().scheme().surface);
}

// Both bars send their index here. The highlight is not set here: relayout derives it from the
// controller's top page, so it is also right when the page changes in another way.
void PelkWorkspace::runTab(int index) {
  switch (index) {
    case 0: _controller.home(); break;
    case 1: _controller.open(CallsPage{}, true); break;
    case 2: _controller.open(SettingsPage{}, true); break;
    case 3: _controller.open(ProfilePage{myId()}, true); break;
    default: break;
  }
}

void PelkWorkspace::relayout() {
  const auto& t = Theme::current();
  // An override from setLayoutWidth affects only the choice of layout and the list's limits; the
  // geometry below still uses the real size. 1350 pixels at scale 1.5 are 900 units, just enough
  // for the wide layout.
  const double maxWidth = _layoutWidth.value_or(width()) / t.scale();
  _wide = wideFor(maxWidth);
  const auto top = _controller.top();
  const auto tab = tabIndex(top, myId());
  Appearance* look = Appearance::of(this);
  // This must come after `_wide` is set, which it reads, and before any geometry, because it may
  // replace `_detail`.
  rebuildDetail();
  const int h = height();
  const int w = width();
  if (_wide) {
    _tabs->hide();
    const int rail = t.px(kRail);
    _rail->setGeometry(0, 0, rail, h);
    _rail->setTab(tab);
    _rail->show();
    int x = rail;
    // Settings take the whole area beside the rail, without the chat list. On other pages `x`
    // moves right past each column: at scale 1, width 1200 and a list of 330, the list starts at
    // 86, the splitter at 416 and the screen at 421.
    const bool settings = top && std::holds_alternative<SettingsPage>(*top);
    if (!settings) {
      const int list = t.px(listWidthFor(_dragWidth, look ? look->listWidth() : std::nullopt, maxWidth));
      _pane->setGeometry(x, 0, list, h);
      _pane->show();
      x += list;
      _splitter->setGeometry(x, 0, t.px(kSplitter), h);
      _splitter->show();
      x += t.px(kSplitter);
    } else {
      _pane->hide();
      _splitter->hide();
    }
    QWidget* page = top ? _detail.data() : _welcome;
    _welcome->setVisible(!top);
    if (page) {
      page->setGeometry(x, 0, w - x, h);
      page->show();
    }
    return;
  }
  _rail->hide();
  _splitter->hide();
  _welcome->hide();
  // In the narrow layout the bar shows only on pages that belong to a tab, and by default when
  // there is no Appearance. Other pages, such as a chat, get the full height because `bar` is then
  // 0.
  const bool tabs = tab.has_value() && (!look || look->bottomTabs());
  const int bar = tabs ? t.px(kTabsHeight) : 0;
  _tabs->setVisible(tabs);
  if (tabs) {
    _tabs->setGeometry(0, h - bar, w, bar);
    _tabs->setTab(tab);
  }
  if (!top) {
    _pane->setGeometry(0, 0, w, h - bar);
    _pane->show();
  } else {
    _pane->hide();
    if (_detail) {
      _detail->setGeometry(0, 0, w, h - bar);
      _detail->show();
    }
  }
}

// Has three outcomes: keep the screen, carry it over to the other layout, or replace it. It may
// run on every relayout, since the first test makes the usual call cheap. That test also asks for
// a living screen, so one deleted from outside is built again.
void PelkWorkspace::rebuildDetail() {
  const auto top = _controller.top();
  if (top == _detailPage && _wide == _detailWide && (_detail || !top)) return;
  // The same page in the other layout keeps its screen, and what was typed in it. A chat's
  // screen is made for its layout (the back button); its draft is kept by the chats model.
  if (top && top == _detailPage && _detail && !std::holds_alternative<ChatPage>(*top)) {
    // Only a change of layout gets this far with the same page. In the narrow layout the screen
    // sits inside a SwipeBackPage; in the wide one it is a direct child.
    auto* wrapper = qobject_cast<SwipeBackPage*>(_detail.data());
    QWidget* screen = wrapper ? wrapper->child() : _detail.data();
    _detailWide = _wide;
    if (_wide) {
      // The screen leaves the wrapper before the wrapper is deleted, or it would be destroyed
      // along with its parent.
      screen->setParent(this);
      _detail = screen;
      if (wrapper) wrapper->deleteLater();
    } else {
      _detail = wrapInSwipeBack(screen);
    }
    _detail->setParent(this);
    screen->show();  // a moved widget is hidden until shown again
    _detail->show();
    return;
  }
  // Another page value (or layout) gets a fresh screen, never the old one's state. The old
  // one may be running the handler that changed the page: it goes on the next turn.
  if (_detail) {
    _detail->hide();
    // The old screen remains a child until it is deleted, so its name is cleared to keep a search
    // by object name from finding it instead of the new one.
    _detail->setObjectName(QString());
    _detail->deleteLater();
    _detail = nullptr;
  }
  _detailPage = top;
  _detailWide = _wide;
  if (!top) return;
  QWidget* screen = makeDetail(*top, _wide);
  _detail = _wide ? screen : wrapInSwipeBack(screen);
  _detail->setParent(this);
  _detail->show();
}

QWidget* PelkWorkspace::wrapInSwipeBack(QWidget* screen) {
  // `_controller` is a member and is destroyed before the base class deletes the child widgets, so
  // a wrapper can outlive it for a moment. The guarded pointer makes a late swipe do nothing.
  QPointer<HomeController> home = &_controller;
  return new SwipeBackPage(screen, [home] {
    if (home) home->pop();
  });
}

QWidget* PelkWorkspace::makeDetail(const HomePage& page, bool wide) {
  return makeHomeScreen(page, wide, _controller, SettingsFront::hub);
}

void PelkWorkspace::setApplicationState(Qt::ApplicationState state) {
  HomeLifecycle::changeState(this, _controller, _appState, state);
  publishVisible();
}

void PelkWorkspace::publishVisible() { HomeLifecycle::publishVisible(this, _controller, _appState); }

void PelkWorkspace::openMenu() { HomeLifecycle::openDrawer(this, _controller); }

bool PelkWorkspace::eventFilter(QObject* watched, QEvent* e) {
  // The mouse back button and the back key pop one page of this window's home.
  const bool back = (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::BackButton) ||
                    (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Back);
  // Events for objects that are not widgets are left alone, which also makes the cast valid, and
  // so are those of other windows. Returning true stops the event there, so one press pops one
  // page and does not travel on to parent widgets. With nothing to pop it goes on as usual.
  if (back && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == window() && isVisible() &&
      _controller.canPop()) {
    _controller.pop();
    return true;
  }
  return false;
}

}  // namespace pelk
