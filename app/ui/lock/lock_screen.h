#pragma once
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "clock.h"

class QLabel;
class QPushButton;

namespace pelk {

class AppLock;
class ClientSession;
class FilledButton;
class WindowLayers;
class TextField;

// Asks for the code-password or the system's authentication, and offers a way out for a
// forgotten code. Shown only by the lock gate.
class LockScreen : public QWidget {
  Q_OBJECT
 public:
  LockScreen(AppLock& lock, ClientSession* session, QWidget* parent = nullptr);

  TextField* field() const { return _field; }
  bool busy() const { return _busy; }
  // Runs the code check as the button and Enter do.
  QCoro::Task<void> tryCode();
  QCoro::Task<void> tryBio();
  QCoro::Task<void> forgot();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void render();

  QPointer<AppLock> _lock;
  QPointer<ClientSession> _session;
  TextField* _field;
  QLabel* _error;
  QLabel* _wait;
  FilledButton* _open;
  QPushButton* _bio;
  QPushButton* _forgot;
  QString _errorText;
  bool _busy = false;
  bool _waiting = false;
  bool _bioAsked = false;
  ClockTimer _ticker;
};

// Covers the application with the lock screen while the lock is locked and someone is
// signed in; the application underneath keeps its state and takes no input meanwhile.
class LockGate : public QWidget {
  Q_OBJECT
 public:
  LockGate(AppLock& lock, ClientSession* session, QWidget& window, WindowLayers& root);
  bool showing() const { return _screen != nullptr; }
  LockScreen* screen() const { return _screen; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void sync();

  QPointer<AppLock> _lock;
  QPointer<ClientSession> _session;
  WindowLayers& _root;
  QPointer<LockScreen> _screen;
  class OverlayHost* _overlays;  // the lock screen's own dialogs, above it
};

}  // namespace pelk
