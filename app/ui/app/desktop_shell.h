#pragma once
#include <QObject>
#include <QPointer>

class QSystemTrayIcon;
class QWidget;

namespace pelk {

// The tray icon with its menu, and the main window's close request: while the tray is
// shown, closing the window hides it there.
class DesktopShell : public QObject {
  Q_OBJECT
 public:
  // Makes the one shell on the first call; later calls do nothing. Failures are logged.
  static void init(QWidget* window);
  static DesktopShell* instance();
  bool trayShown() const;
  // Whether a close request on the window only hides it.
  bool closeToTray() const { return trayShown(); }
  // Sets the window and tray icon from an icon file; an empty path restores the built-in icon.
  // A file that does not load is logged and changes nothing.
  void setAppIcon(const QString& path);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit DesktopShell(QWidget* window);
  void showWindow();

  QPointer<QWidget> _window;
  QSystemTrayIcon* _tray = nullptr;
};

}  // namespace pelk
