#pragma once
#include <QWidget>
#include <array>
#include <optional>

#include "providers/home_controller.h"

class QPushButton;
class QVBoxLayout;

namespace pelk {

// The invitation of an empty page, added to `column`: the badge, a title, a text, the
// "Открыть Избранное" button and a lock line, with each home's own texts and spacing.
struct WelcomeLook {
  QString title, text, lock;
  double titleSize = 28, titleTracking = 0;
  std::array<int, 4> gaps = {30, 14, 28, 36};  // after the badge, the title, the text, the button
  int lockGap = 8, lockIcon = 14;
};
void addWelcome(QWidget* owner, QVBoxLayout* column, QWidget* badge, QPushButton* saved, const WelcomeLook& look);

// What every home does: the realtime kick on return to the front, the chat on screen for
// the chats model and the notifier, and the side drawer. A chat is on screen only while the
// window is in front and no lock screen covers it.
struct HomeLifecycle {
  // Records the new state (the lock hears of it first); a return to the front kicks the
  // realtime channel and marks the open chat read, since what came meanwhile is now on
  // screen, unless the lock covers it.
  static void changeState(QWidget* home, const HomeController& controller, Qt::ApplicationState& state,
                          Qt::ApplicationState next);
  static void publishVisible(QWidget* home, const HomeController& controller, Qt::ApplicationState state);
  // Follows the lock, once per home: when it opens onto the open chat of a window in front,
  // that chat is on screen and read.
  static void followLock(QWidget* home, const HomeController& controller, const Qt::ApplicationState& state);
  static void openDrawer(QWidget* home, HomeController& controller);
};

// The tab of the home's rail or tab row that a page belongs to: the chats on an empty stack,
// the calls, the settings hub and the own profile; none for any other page.
std::optional<int> homeTabIndex(const std::optional<HomePage>& top, qint64 myId);

// The strip between the list and the page: drags resize the list, a double click resets it.
class ListSplitter : public QWidget {
  Q_OBJECT
 public:
  explicit ListSplitter(QWidget* parent = nullptr);

 signals:
  void dragged(double dx);
  void released();
  void reset();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;

 private:
  double _pressX = 0;
  bool _dragging = false;
};

// A home that opens the side drawer (the workspace and the older home shell).
class DrawerHome {
 public:
  virtual void openMenu() = 0;
  // Opens the drawer of the home that holds `from`, if any.
  static void openMenuOf(QWidget* from);

 protected:
  ~DrawerHome() = default;
};

}  // namespace pelk
