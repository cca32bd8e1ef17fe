#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "home/home_parts.h"
#include "providers/home_controller.h"
#include "theme/animation.h"
#include "widgets/tab_strip.h"

namespace pelk {

class ChatListPane;
class InterfaceCard;
class ListSplitter;

// The rail of the shell's wide layout: the mark, four items and the profile at the bottom.
class HomeShellRail : public QWidget {
  Q_OBJECT
 public:
  enum Item { chats, calls, saved, settings, profile };
  explicit HomeShellRail(QWidget* parent = nullptr);
  void setSelected(std::optional<Item> item);
  std::optional<Item> selected() const { return _selected; }
  QRect itemRect(Item item) const;

 signals:
  void chosen(int item);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  std::optional<Item> _selected;
  Animation _fade[5];
};

// The bottom navigation bar of the shell's narrow layout, with the unread count on chats.
class HomeShellTabs : public TabStrip {
  Q_OBJECT
 public:
  explicit HomeShellTabs(QWidget* parent = nullptr) : TabStrip(QStringLiteral("shell.tabs"), 0, parent) {}
  void setTab(std::optional<int> tab, int unread);
  int badge() const { return _unread; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int _unread = 0;
};

// The shell's empty detail: an invitation card over the chat wallpaper's colours.
class HomeShellEmptyDetail : public QWidget {
  Q_OBJECT
 public:
  explicit HomeShellEmptyDetail(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The older home page: a rail, the chat list in a card and the page in another card from
// 820 pixels on; the list or one page with a bottom bar below that.
class HomeShell : public QWidget, public DrawerHome {
  Q_OBJECT
 public:
  static constexpr double kWideFrom = 820, kRail = 84, kSplitter = 9, kTabsHeight = 64;

  // The screen of a page: the program hands in the page factory its homes share.
  using Screens = std::function<QWidget*(const HomePage& page, bool wide, HomeController& home)>;

  explicit HomeShell(Screens screens, QWidget* parent = nullptr);
  ~HomeShell() override;

  // Opens the side drawer of the home (this shell or the workspace) that holds `from`.
  static void openMenu(QWidget* from);
  // Width of the chat list: the saved width, else 27 % of the available width, within limits.
  static double listWidthFor(std::optional<double> saved, double available);
  // The tab of a page: 0 home, 1 calls, 2 settings without section, 3 own profile.
  static std::optional<int> tabIndex(const std::optional<HomePage>& top, qint64 myId);
  // The application title for an unread count (negative counts as none).
  static QString titleFor(int unread);

  HomeController& controller() { return _controller; }
  bool wide() const { return _wide; }
  ChatListPane* pane() const { return _pane; }
  HomeShellRail* rail() const { return _rail; }
  HomeShellTabs* bottomTabs() const { return _tabs; }
  ListSplitter* splitter() const { return _splitter; }
  QWidget* listCard() const;
  QWidget* detail() const { return _detail; }
  std::optional<double> dragWidth() const { return _dragWidth; }
  void setApplicationState(Qt::ApplicationState state);
  void openMenu() override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void relayout();
  void rebuildDetail();
  QWidget* makeDetail(const HomePage& page, bool wide);
  void runTab(int index);
  void runRail(int item);
  void publishVisible();
  void updateTitle();
  qint64 myId() const;
  double upper() const;

  HomeController _controller;
  Screens _screens;
  ChatListPane* _pane;
  InterfaceCard* _listCard;
  InterfaceCard* _detailCard;
  HomeShellRail* _rail;
  HomeShellTabs* _tabs;
  ListSplitter* _splitter;
  QPointer<QWidget> _detail;
  std::optional<HomePage> _detailPage;
  bool _detailWide = false;
  bool _wide = true;
  std::optional<double> _dragWidth;
  double _dragStart = 0;
  Animation _enter;
  Qt::ApplicationState _appState;
  bool _attached = false;
  bool _iconApplied = false;
};

}  // namespace pelk
