#include "app/desktop_shell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "log.h"
#include "widgets/logo.h"

namespace pelk {

namespace {
DesktopShell* gShell = nullptr;

QIcon logoIcon() {
  QIcon icon;
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintLogo(p, QRectF(0, 0, side, side), LogoStyle::night());
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}
}  // namespace

void DesktopShell::init(QWidget* window) {
  if (gShell) return;
  gShell = new DesktopShell(window);
}

DesktopShell* DesktopShell::instance() { return gShell; }

DesktopShell::DesktopShell(QWidget* window) : QObject(qApp), _window(window) {
  const QIcon icon = logoIcon();
  if (window) {
    window->setWindowIcon(icon);
    window->installEventFilter(this);
  }
  QApplication::setWindowIcon(icon);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    debugLog(QStringLiteral("трей"), QStringLiteral("область уведомлений недоступна"));
    return;
  }
  _tray = new QSystemTrayIcon(icon, this);
  _tray->setToolTip(QStringLiteral("Pelk"));
  auto* menu = new QMenu;
  connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
  menu->addAction(QStringLiteral("Открыть Pelk"), this, &DesktopShell::showWindow);
  menu->addSeparator();
  menu->addAction(QStringLiteral("Выйти из Pelk"), qApp, &QApplication::quit);
  _tray->setContextMenu(menu);
  connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showWindow();
  });
  _tray->show();
  // The window may hide to the tray, so the last closed window must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
}

void DesktopShell::setAppIcon(const QString& path) {
  const QImage image = path.isEmpty() ? QImage() : QImage(path);
  const QIcon icon = path.isEmpty() ? logoIcon() : QIcon(QPixmap::fromImage(image));
  if (!path.isEmpty() && image.isNull()) {
    debugLog(QStringLiteral("значок приложения"), QStringLiteral("файл не читается: ") + path);
    return;
  }
  if (_window) _window->setWindowIcon(icon);
  QApplication::setWindowIcon(icon);
  if (_tray) _tray->setIcon(icon);
}

bool DesktopShell::trayShown() const { return _tray && _tray->isVisible(); }

void DesktopShell::showWindow() {
  if (!_window) return;
  _window->show();
  _window->raise();
  _window->activateWindow();
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::Close) {
    if (closeToTray()) {
      event->ignore();
      _window->hide();
      return true;
    }
    QApplication::quit();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace pelk
