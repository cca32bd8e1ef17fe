#pragma once
#include <QPointer>
#include <QWidget>
#include <array>
#include <optional>

#include "providers/home_controller.h"
#include "widgets/tab_strip.h"

class QPushButton;
class QVBoxLayout;

namespace pelk {

class ChatListPane;
class SwipeBackPage;

// The invitation of an empty page, added to `column`: the badge, a title, a text, the
// "Открыть Избранное" button and a lock line, with each home's own texts and spacing.
struct WelcomeLook {
  QString title, text, lock;
  double titleSize = 28, titleTracking = 0;
  std::array<int, 4> gaps = {30, 14, 28, 36};  // after the badge, the title, the text, the button
  int lockGap = 8, lockIcon = 14;
};
void addWelcome(QWidget* owner, QVBoxLayout* column, QWidget* badge, QPushButton* saved, const WelcomeLook& look);

// The empty right-hand pane of the wide layout.
class ConversationWelcome : public QWidget {
  Q_OBJECT
 public:
  explicit ConversationWelcome(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// What every home does: the realtime kick on return to the front, the chat on screen for
// the chats model and the notifier, and the side drawer.
struct HomeLifecycle {
  // Records the new state; a return to the front kicks the realtime channel.
  static void changeState(QWidget* home, Qt::ApplicationState& state, Qt::ApplicationState next);
  static void publishVisible(QWidget* home, const HomeController& controller, Qt::ApplicationState state);
  static void openDrawer(QWidget* home, HomeController& controller);
};

// The navigation rail of the wide layout.
class HomeRail : public QWidget {
  Q_OBJECT
 public:
  explicit HomeRail(QWidget* parent = nullptr);
  void setTab(std::optional<int> tab);
  std::optional<int> tab() const { return _tab; }
  // The item of a tab index, or -1 for the saved-messages button.
  QRect itemRect(int index) const;

 signals:
  void chosen(int index);
  void savedRequested();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool event(QEvent* e) override;

 private:
  std::optional<int> _tab;
};

// The bottom tab bar of the narrow layout.
class HomeTabs : public TabStrip {
  Q_OBJECT
 public:
  explicit HomeTabs(QWidget* parent = nullptr) : TabStrip(QStringLiteral("home.tabs"), 6, parent) {}

 protected:
  void paintEvent(QPaintEvent*) override;
};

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

// The home of a signed-in user: the rail, the chat list in a resizable column and the screen
// of the top page in a wide window; one screen at a time with swipe back and bottom tabs in
// a narrow one. Keeps the chats model and the notifier told which chat is on screen.
class PelkWorkspace : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kWideFrom = 900, kRail = 86, kSplitter = 5, kDetailMin = 380, kListMin = 280,
                          kListMax = 480, kListDefault = 330, kTabsHeight = 68;

  explicit PelkWorkspace(QWidget* parent = nullptr);
  ~PelkWorkspace() override;
  HomeController& controller() { return _controller; }

  static bool wideFor(double width) { return width >= kWideFrom; }
  // The list width for the drag (while dragging), else the stored width, within the limits.
  static double listWidthFor(std::optional<double> drag, std::optional<double> stored, double maxWidth);
  // The tab of a page: 0 home, 1 calls, 2 settings hub, 3 own profile; none for other pages.
  static std::optional<int> tabIndex(const std::optional<HomePage>& top, qint64 myId);

  bool wide() const { return _wide; }
  ChatListPane* pane() const { return _pane; }
  HomeRail* rail() const { return _rail; }
  HomeTabs* bottomTabs() const { return _tabs; }
  ListSplitter* splitter() const { return _splitter; }
  QWidget* detail() const { return _detail; }
  // The layout width (a fractional window width in tests).
  void setLayoutWidth(std::optional<double> width);
  // Lifecycle changes (fed by the application, and by tests).
  void setApplicationState(Qt::ApplicationState state);
  void openMenu();
  void runTab(int index);

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void relayout();
  void rebuildDetail();
  QWidget* makeDetail(const HomePage& page, bool wide);
  QWidget* wrapInSwipeBack(QWidget* screen);
  void publishVisible();
  qint64 myId() const;

  HomeController _controller;
  ChatListPane* _pane;
  HomeRail* _rail;
  HomeTabs* _tabs;
  ListSplitter* _splitter;
  ConversationWelcome* _welcome;
  QPointer<QWidget> _detail;
  std::optional<HomePage> _detailPage;
  bool _detailWide = false;
  bool _wide = true;
  std::optional<double> _dragWidth;
  double _dragStart = 0;
  std::optional<double> _layoutWidth;
  Qt::ApplicationState _appState;
  bool _attached = false;
  bool _started = false;  // the system accent and the app icon are applied once, at start
};

}  // namespace pelk
