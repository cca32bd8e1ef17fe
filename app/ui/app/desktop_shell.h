#pragma once
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "appearance/appearance.h"
#include "providers/providers.h"

class QSystemTrayIcon;
class QWidget;

namespace pelk {

class Prefs;

// The tray icon with its menu and tooltip, and the main window's close request: while
// "closeToTray" is on and the desktop has a tray, closing the window hides it there.
class DesktopShell : public QObject {
  Q_OBJECT
 public:
  using PrefsSource = std::function<std::shared_ptr<Prefs>()>;

  // Makes the one shell on the first call; later calls do nothing. Failures are logged.
  // tray overrides whether the desktop has a tray (tests).
  static void init(QWidget* window, PrefsSource prefs = {}, std::optional<bool> tray = std::nullopt);
  static DesktopShell* instance();
  // Brings the window forward: restored when minimised, shown and focused.
  static void show();
  // Ends the program in order: the tray icon goes, then the window.
  static void quit();
  // The window's and the tray's icon for the look's choice (applyAppIcon below).
  static DesktopIcon& icon();
  // The tray's tooltip with the unread total.
  static void setUnread(int n);
  static QString tooltipFor(int n);

  bool trayShown() const;
  QSystemTrayIcon* tray() const { return _tray; }
  // Whether a close request on the window only hides it.
  bool closeToTray() const;
  // Sets the window and tray icon from an icon file; an empty path restores the built-in icon.
  // A file that does not load is logged and changes nothing.
  void setAppIcon(const QString& path);

 signals:
  // quit runs: the program ends once its event loop returns.
  void quitting();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  DesktopShell(QWidget* window, PrefsSource prefs, bool tray);
  void showWindow();
  void quitNow(bool closeWindow);

  QPointer<QWidget> _window;
  PrefsSource _prefs;
  QSystemTrayIcon* _tray = nullptr;
};

// Makes the style the window and tray icon. Night restores the built-in icon; any other style is
// drawn again into `folder`/icons/pelk-<name>.ico (the application data folder when empty).
// Never throws: failures are logged and the icon stays as it was.
void applyAppIcon(AppIconStyle style, const QString& folder = {});

}  // namespace pelk
