/*
 * Connects the main window to the system tray and decides whether closing it hides it or ends the
 * program. A single shell, made by init, filters the window's events, and the tray menu leads to
 * the same show and quit steps. The static show, quit and setUnread do nothing before init. The
 * icon part draws a style into a file and hands its path to the shell, which loads it for the
 * window, the application and the tray.
 */
#include "app/desktop_shell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include "appearance/app_icon.h"
#include "data/prefs.h"
#include "log.h"
#include "platform/private_files.h"
#include "widgets/logo.h"

namespace pelk {

namespace {
DesktopShell* gShell = nullptr;

QIcon logoIcon() {
  QIcon icon;
  // Each size is painted on its own, so the small ones are not scaled down from a large picture.
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintLogo(p, QRectF(0, 0, side, side), LogoStyle::night());
    // The painter must let go of the pixmap before the icon takes a copy of it.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}
}  // namespace

void DesktopShell::init(QWidget* window, PrefsSource prefs, std::optional<bool> tray) {
  if (gShell) return;
  gShell = new DesktopShell(window, std::move(prefs), tray.value_or(QSystemTrayIcon::isSystemTrayAvailable()));
}

DesktopShell* DesktopShell::instance() { return gShell; }

void DesktopShell::show() {
  if (gShell) gShell->showWindow();
}

void DesktopShell::quit() {
  if (gShell) gShell->quitNow(true);
}

QString DesktopShell::tooltipFor(int n) {
  // Zero and negative totals give the bare name; 3 gives "Pelk — непрочитанных: 3".
  return n < 1 ? QStringLiteral("Pelk") : QStringLiteral("Pelk — непрочитанных: ") + QString::number(n);
}

void DesktopShell::setUnread(int n) {
  if (gShell && gShell->_tray) gShell->_tray->setToolTip(tooltipFor(n));
}

DesktopShell::DesktopShell(QWidget* window, PrefsSource prefs, bool tray)
    : QObject(qApp), _window(window), _prefs(std::move(prefs)) {
  const QIcon icon = logoIcon();
  if (window) {
    window->setWindowIcon(icon);
    window->installEventFilter(this);
  }
  QApplication::setWindowIcon(icon);
  // Returning here leaves _tray null and keeps Qt's default of quitting when the last window
  // closes, since nothing could bring a hidden window back.
  if (!tray) {
    debugLog(QStringLiteral("трей"), QStringLiteral("область уведомлений недоступна"));
    return;
  }
  _tray = new QSystemTrayIcon(icon, this);
  _tray->setToolTip(tooltipFor(0));
  // setContextMenu does not take ownership and the shell is no widget that could be the menu's
  // parent, so the menu's deletion is tied to the shell's destruction.
  auto* menu = new QMenu;
  connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
  menu->addAction(QStringLiteral("Открыть Pelk"), this, &DesktopShell::showWindow)->setObjectName("tray.show");
  menu->addSeparator()->setEnabled(false);
  menu->addAction(QStringLiteral("Выйти из Pelk"), this, [this] { quitNow(true); })->setObjectName("tray.quit");
  _tray->setContextMenu(menu);
  connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) showWindow();
  });
  _tray->show();
  // The window may hide to the tray, so the last closed window must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
}

void DesktopShell::setAppIcon(const QString& path) {
  const QImage image = path.isEmpty() ? QImage() : QImage(path);
  const QIcon icon = path.isEmpty() ? logoIcon() : QIcon(QPixmap::fromImage(image));
  // An empty path gives a null image too, but there it means the built-in icon. A real failure
  // returns before any of the icons is changed.
  if (!path.isEmpty() && image.isNull()) {
    debugLog(QStringLiteral("значок приложения"), QStringLiteral("файл не читается: ") + path);
    return;
  }
  if (_window) _window->setWindowIcon(icon);
  QApplication::setWindowIcon(icon);
  if (_tray) _tray->setIcon(icon);
}

bool DesktopShell::trayShown() const { return _tray && _tray->isVisible(); }

bool DesktopShell::closeToTray() const {
  // Without a tray a hidden window could not be brought back.
  if (!trayShown()) return false;
  // The preferences are fetched at every close request, so a changed setting applies to the next
  // one. Without preferences the window hides.
  const std::shared_ptr<Prefs> prefs = _prefs ? _prefs() : nullptr;
  return prefs ? prefs->closeToTray() : true;
}

void DesktopShell::showWindow() {
  if (!_window) return;
  // Only the minimised bit is cleared, so a maximised window comes back maximised.
  if (_window->isMinimized()) _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
  _window->show();
  _window->raise();
  _window->activateWindow();
}

// Hides the tray icon, announces the end, then closes the window if asked. closeWindow is false
// when the window is already handling a close event, which then finishes by itself.
void DesktopShell::quitNow(bool closeWindow) {
  if (_tray) _tray->hide();
  emit quitting();
  if (_window) {
    // With the filter still in place, close() would come back through eventFilter and, the tray
    // being hidden by now, run quitNow a second time.
    _window->removeEventFilter(this);
    if (closeWindow) _window->close();
  }
  // Closing the window is not enough, because the tray set-up turned off quitting with the last
  // window.
  QApplication::quit();
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::Close) {
    if (closeToTray()) {
      // Ignoring the event keeps the window open, and returning true stops the event from reaching
      // it.
      event->ignore();
      _window->hide();
      return true;
    }
    quitNow(false);  // the window closes as asked
    return false;
  }
  return QObject::eventFilter(watched, event);
}

DesktopIcon& DesktopShell::icon() {
  struct Icon final : DesktopIcon {
    // The pelk:: prefix picks the free function; the member of the same name would otherwise hide
    // it.
    void applyAppIcon(AppIconStyle style) override { pelk::applyAppIcon(style); }
  };
  static Icon icon;
  return icon;
}

void applyAppIcon(AppIconStyle style, const QString& folder) {
  DesktopShell* shell = DesktopShell::instance();
  if (style == AppIconStyle::night) {
    if (shell) shell->setAppIcon({});
    return;
  }
  const QString base = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : folder;
  const QString dir = base + QStringLiteral("/icons");
  const QString path = dir + QStringLiteral("/pelk-") + Appearance::appIconName(style) + QStringLiteral(".ico");
  const auto fail = [](const QString& error) { debugLog(QStringLiteral("значок приложения"), error); };
  if (!makePrivateDir(dir)) return fail(QStringLiteral("папка не создана: ") + dir);
  // An earlier icon file stays intact until commit, so a failed write does not damage it.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || !makePrivate(file)) return fail(file.errorString());
  const QByteArray bytes = icoFromPng(renderAppIcon(style));
  if (file.write(bytes) != bytes.size()) return fail(file.errorString());
  if (!file.commit()) return fail(file.errorString());
  // The shell reads the icon back from the path, so this must follow the commit. Without a shell
  // the file is still written.
  if (shell) shell->setAppIcon(path);
}

}  // namespace pelk
