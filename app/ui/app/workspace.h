#pragma once
#include <QPointer>
#include <QWidget>
#include <array>
#include <optional>

#include "home/home_parts.h"
#include "providers/home_controller.h"
#include "widgets/tab_strip.h"

class QPushButton;
class QVBoxLayout;

namespace pelk {

class ChatListPane;
class SwipeBackPage;

// The empty right-hand pane of the wide layout.
class ConversationWelcome : public QWidget {
  Q_OBJECT
 public:
  explicit ConversationWelcome(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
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

// The home of a signed-in user: the rail, the chat list in a resizable column and the screen
// of the top page in a wide window; one screen at a time with swipe back and bottom tabs in
// a narrow one. Keeps the chats model and the notifier told which chat is on screen.
class PelkWorkspace : public QWidget, public DrawerHome {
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
  void openMenu() override;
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
