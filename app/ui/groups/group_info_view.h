#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "chat_models.h"
#include "group_models.h"

class QLabel;
class QVBoxLayout;

namespace pelk {

class ChatsModel;
class FolderPageBar;
class FolderRowButton;
class FolderSwitchRow;
class GroupBanner;
class GroupPersonRow;
class GroupsModel;
class HomeController;
class IconButton;
class Spinner;
class UsersModel;

// The information page of a group: banner, notifications, members with their roles and the
// actions owners and admins take on them, bans, adding people and leaving.
class GroupInfoView : public QWidget {
  Q_OBJECT
 public:
  // Silence ends of the member menu; "voice" lifts the silence.
  static qint64 silenceUntil(const QString& choice, qint64 nowMs);

  GroupInfoView(qint64 chatId, HomeController* home, QWidget* parent = nullptr);

  bool busy() const { return _busy; }
  GroupBanner* banner() const { return _banner; }
  GroupPersonRow* memberRow(qint64 userId) const;
  GroupPersonRow* banRow(qint64 userId) const;
  // The values of a member's menu entries, in order; empty when there is no menu.
  QStringList menuFor(qint64 userId) const;

  // Runs an action with the busy flag; false when it failed (the bar says why).
  QCoro::Task<bool> _run(std::function<QCoro::Task<void>()> action);
  QCoro::Task<void> _rename();
  QCoro::Task<void> _add();
  QCoro::Task<void> _leave();
  QCoro::Task<void> _memberAction(qint64 userId, QString value);
  void setNotifications(bool on);
  void openStudio();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  struct Member {
    GroupMemberDto member;
    UserPublic user;
    bool me = false;
    bool silenced = false;
  };
  void rebuild();
  void refresh();
  QString displayTitle() const;
  bool manage() const;
  bool owner() const;
  // (label, value) of the member menu, in order.
  std::vector<std::pair<QString, QString>> menuEntries(const Member& m) const;
  const Member* member(qint64 userId) const;
  void showMenu(qint64 userId, QPoint global);

  qint64 _chatId;
  QPointer<HomeController> _home;
  QPointer<ChatsModel> _chats;
  QPointer<GroupsModel> _groups;
  QPointer<UsersModel> _users;
  qint64 _ownId = 0;
  bool _busy = false;
  bool _started = false;
  std::optional<ChatDto> _chat;
  std::optional<GroupDto> _group;
  std::vector<Member> _members;

  FolderPageBar* _bar;
  IconButton* _studio;
  IconButton* _renameButton;
  QWidget* _progress;
  QWidget* _body;
  QLabel* _gone;
  GroupBanner* _banner;
  FolderSwitchRow* _notifications;
  QLabel* _membersTitle;
  FolderRowButton* _addRow;
  Spinner* _spinner;
  QVBoxLayout* _memberBox;
  std::vector<std::pair<qint64, GroupPersonRow*>> _memberRows;
  QLabel* _bansTitle;
  QVBoxLayout* _banBox;
  std::vector<std::pair<qint64, GroupPersonRow*>> _banRows;
  QWidget* _leaveButton;
};

}  // namespace pelk
