#include "app/root_window.h"

#include <QKeyEvent>
#include <utility>

#include "providers/covered.h"
#include "providers/providers.h"
#include "calls/call_screen.h"
#include "lock/lock_screen.h"
#include "lock/app_lock.h"
#include "profile/mini_profile.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/application_look.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {

RootWindow::RootWindow(QWidget* parent)
    : QWidget(parent),
      _pages(new QStackedWidget(this)),
      _overlays(new OverlayHost(this)),
      _call(new QWidget(this)),
      _lock(new QWidget(this)) {
  setObjectName(QStringLiteral("root"));
  setWindowTitle(QStringLiteral("Pelk"));
  _pages->setObjectName(QStringLiteral("pages"));
  _call->setObjectName(QStringLiteral("callLayer"));
  _lock->setObjectName(QStringLiteral("lockLayer"));
  // The call layer and the lock screen stay hidden until their engines show something.
  _call->hide();
  _lock->hide();
  // Every control the style draws (fields, drop-downs and their open lists, menus, tooltips,
  // file dialogs) takes the look's colours; screens set their own text colours over them.
  wearLookEverywhere();
  onThemeChanged(this, [this] {
    setAutoFillBackground(true);
    setMinimumSize(Theme::current().px(360), Theme::current().px(480));
  });
}

RootWindow::~RootWindow() = default;

RootWindow* RootWindow::of(const QWidget* w) {
  return w ? qobject_cast<RootWindow*>(w->window()) : nullptr;
}

void RootWindow::setPage(QWidget* page) {
  QWidget* old = _pages->currentWidget();
  _pages->addWidget(page);
  _pages->setCurrentWidget(page);
  if (old && old != page) {
    _pages->removeWidget(old);
    old->deleteLater();
  }
}

namespace {

// The profile's cards, opened from the screens below it.
class ShellProfileCards final : public ProfileCards {
 public:
  void showMiniProfile(QWidget* from, qint64 userId, std::optional<QPoint> at) override {
    spawn(pelk::showMiniProfile(from, userId, at), QStringLiteral("Профиль"));
  }
};

}  // namespace

void RootWindow::setProviders(Providers* providers) {
  _providers = providers;
  // The screens below the profile open its cards through the tree.
  static ShellProfileCards profileCards;
  if (providers && !providers->profileCards) providers->profileCards = &profileCards;
  // The call layer shows the engine's current call over the whole window.
  if (providers && providers->calls && !qobject_cast<CallLayer*>(_call)) {
    delete _call;
    _call = new CallLayer(*providers->calls, *this, *this);
    layoutLayers();
  }
  if (providers && providers->lock && !qobject_cast<LockGate*>(_lock)) {
    delete _lock;
    _lock = new LockGate(*providers->lock, providers->client, *this, *this);
    applyInput();
    layoutLayers();
  }
}

void RootWindow::closeScreens() {
  qDeleteAll(_overlays->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
  // Pages replaced earlier and not yet deleted go as well.
  qDeleteAll(_pages->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
  for (auto [layer, name] : {std::pair{&_call, "callLayer"}, {&_lock, "lockLayer"}}) {
    QWidget* old = std::exchange(*layer, new QWidget(this));
    (*layer)->setObjectName(QLatin1String(name));
    (*layer)->hide();
    delete old;
  }
  _providers = nullptr;
  _band = 0;
  _lockShown = false;
  applyInput();
  layoutLayers();
}

void RootWindow::setLockShown(bool shown) {
  _lockShown = shown;
  _lock->setVisible(shown);
  // What lies under the opaque lock screen is neither drawn nor moves meanwhile.
  Covered::instance().set(_pages, shown);
  Covered::instance().set(_overlays, shown);
  applyInput();
  layoutLayers();
}

void RootWindow::applyInput() {
  // Under the call screen nothing takes keyboard focus; under the lock screen only it does.
  _pages->setEnabled(_band != 2 && !_lockShown);
  _overlays->setEnabled(_band != 2 && !_lockShown);
  _lock->setEnabled(_band != 2);
}

void RootWindow::setCallBand(int band, int barHeight) {
  _band = band;
  _barHeight = barHeight;
  applyInput();
  layoutLayers();
}

void RootWindow::layoutLayers() {
  const int top = _band == 1 ? _barHeight : 0;
  const QRect app = rect().adjusted(0, top, 0, 0);
  for (QWidget* layer : {static_cast<QWidget*>(_pages), static_cast<QWidget*>(_overlays), _lock})
    layer->setGeometry(app);
  if (qobject_cast<CallLayer*>(_call)) {
    _call->setGeometry(_band == 1 ? QRect(0, 0, width(), _barHeight) : rect());
    _call->setVisible(_band != 0);
  } else {
    _call->setGeometry(rect());
  }
  _overlays->raise();
  _lock->raise();
  _call->raise();
}

void RootWindow::resizeEvent(QResizeEvent*) { layoutLayers(); }

bool RootWindow::event(QEvent* e) {
  // Escape (auto-repeat included) reaching the window closes the top overlay, if any.
  if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
    if (!_lock->isVisible() && _band != 2 && _overlays->closeTop()) {
      e->accept();
      return true;
    }
  }
  return QWidget::event(e);
}

}  // namespace pelk
