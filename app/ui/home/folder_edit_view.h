#pragma once
#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <optional>

#include <qcoro/qcorotask.h>

#include "providers/home_controller.h"
#include "state/chat_folders_model.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace pelk {

class ChatsModel;
class FolderPageBar;
class FolderSwitchRow;
class TextField;
class UsersModel;

// One chat of the editor: picture, title, a muted subtitle and a tick.
class FolderChatRow : public QAbstractButton {
  Q_OBJECT
 public:
  FolderChatRow(QWidget* picture, const QString& title, QWidget* parent = nullptr);
  void setSubtitle(const QString& subtitle);
  const QString& subtitle() const { return _subtitle; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* _picture;
  QString _subtitle;
};

// The editor of one chat folder, or of a new one: name, rules, the chats it lists by hand,
// saving and deleting.
class FolderEditView : public QWidget {
  Q_OBJECT
 public:
  FolderEditView(std::optional<QString> folderId, std::optional<qint64> chatId, HomeController* home,
                 QWidget* parent = nullptr);

  const ChatFolder& draft() const { return _draft; }
  bool isNew() const { return _isNew; }
  bool busy() const { return _busy; }
  TextField* nameField() const { return _name; }
  FolderChatRow* chatRow(qint64 chatId) const;

  QCoro::Task<void> _save();
  QCoro::Task<void> _delete();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void start();
  void refresh();
  void rebuildChats();
  void setDraft(ChatFolder draft);
  // True while this editor's page is the top of the home stack.
  bool onTop() const;

  HomePage _page;
  std::optional<QString> _folderId;
  std::optional<qint64> _chatId;
  QPointer<HomeController> _home;
  QPointer<ChatFoldersModel> _model;
  QPointer<ChatsModel> _chats;
  QPointer<UsersModel> _users;
  qint64 _ownId = 0;
  ChatFolder _draft;
  bool _isNew = true;
  bool _busy = false;
  bool _started = false;

  FolderPageBar* _bar;
  QPushButton* _saveButton;
  TextField* _name;
  FolderSwitchRow* _private;
  FolderSwitchRow* _groups;
  FolderSwitchRow* _unread;
  QVBoxLayout* _chatRows;
  QLabel* _noChats;
  QWidget* _deleteBox;
  std::vector<std::pair<qint64, FolderChatRow*>> _rows;
};

}  // namespace pelk
