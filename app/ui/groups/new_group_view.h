/*
 * Holds the page state of group creation: the ids of the chosen people, a flag for the naming step
 * and an optional busy text, with read-only accessors for each. The controller and models sit in
 * QPointer members, which read null once the object is destroyed.
 */
#pragma once
#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace pelk {

class Avatar;
class ChatsModel;
class ContactPicker;
class FolderPageBar;
class GroupFab;
class GroupsModel;
class HomeController;
class TextField;

// Creating a group in two steps: choosing people among the direct chats, then naming it.
class NewGroupView : public QWidget {
  Q_OBJECT
 public:
  explicit NewGroupView(HomeController* home, QWidget* parent = nullptr);

  bool naming() const { return _naming; }
  const QList<qint64>& selection() const { return _selection; }
  const std::optional<QString>& busyText() const { return _busy; }
  ContactPicker* picker() const { return _picker; }
  TextField* titleField() const { return _title; }
  GroupFab* fab() const { return _fab; }
  Avatar* preview() const { return _preview; }
  QLabel* countLabel() const { return _count; }
  QStringList chosenNames() const;

  void toggle(const UserPublic& user);
  void forward();
  void back();
  // Taken by value, so the coroutine frame keeps its own candidates while it is suspended and the
  // caller's vector may go away.
  QCoro::Task<void> _create(std::vector<UserPublic> candidates);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void rebuild();
  void rebuildChosen(const std::vector<UserPublic>& candidates);
  void refresh();
  bool titleOk() const;

  QPointer<HomeController> _home;
  QPointer<ChatsModel> _chats;
  QPointer<GroupsModel> _groups;
  QList<qint64> _selection;
  bool _naming = false;
  std::optional<QString> _busy;
  bool _started = false;

  FolderPageBar* _bar;
  // Starts null like _picker and can be tested early; the pointers without an initializer are
  // indeterminate until the constructor assigns them.
  QWidget* _backButton = nullptr;
  QStackedWidget* _pages;
  QVBoxLayout* _pickerBox;
  ContactPicker* _picker = nullptr;
  TextField* _title;
  QLabel* _counter;
  Avatar* _preview;
  QLabel* _count;
  QVBoxLayout* _chosenBox;
  std::vector<QWidget*> _chosen;
  QWidget* _busyPage;
  QLabel* _busyLabel;
  GroupFab* _fab;
};

}  // namespace pelk
