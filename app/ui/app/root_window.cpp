#include "app/root_window.h"

#include <QKeyEvent>

#include "theme/theme.h"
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
  onThemeChanged(this, [this] {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::current().scheme().surface);
    setPalette(pal);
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

void RootWindow::resizeEvent(QResizeEvent*) {
  for (QWidget* layer : {static_cast<QWidget*>(_pages), static_cast<QWidget*>(_overlays), _call, _lock})
    layer->setGeometry(rect());
  _overlays->raise();
  _call->raise();
  _lock->raise();
}

bool RootWindow::event(QEvent* e) {
  // Escape (auto-repeat included) reaching the window closes the top overlay, if any.
  if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
    if (!_lock->isVisible() && _overlays->closeTop()) {
      e->accept();
      return true;
    }
  }
  return QWidget::event(e);
}

}  // namespace pelk
