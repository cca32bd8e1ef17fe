#pragma once
#include <QHash>
#include <QSet>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat_models.h"
#include "clock.h"

class QLabel;
class QLineEdit;
class QStackedWidget;

namespace pelk {

class AppLock;
class Appearance;
class ChatFoldersModel;
class ChatRowElement;
class ChatsModel;
class ElementList;
class HomeController;
class IconButton;
class MediaService;
class Notifier;
class PelkClient;
class Spinner;
class UpdateBanner;
class UsersModel;
struct ChatFolder;

// The clock banner's text for an offset (local minus server time), none below a minute.
std::optional<QString> clockBannerText(qint64 offsetMs);

// One tab of the folder strip.
struct FolderTab {
  std::optional<QString> key;  // none: all chats
  QString label;
  int count = 0;
  bool operator==(const FolderTab&) const = default;
};
// The tabs for the folders and chats, with the counts of unread unmuted chats.
std::vector<FolderTab> folderTabs(const std::vector<ChatFolder>& folders, const std::vector<ChatDto>& chats,
                                  qint64 nowMs);

// The painted strip of folder tabs.
class FolderTabs : public QWidget {
  Q_OBJECT
 public:
  explicit FolderTabs(QWidget* parent = nullptr);
  void setTabs(std::vector<FolderTab> tabs, std::optional<QString> highlighted);
  const std::vector<FolderTab>& tabs() const { return _tabs; }
  const std::optional<QString>& highlighted() const { return _highlighted; }
  QRect tabRect(int index) const;

 signals:
  void selected(std::optional<QString> key);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  int tabsWidth() const;
  std::vector<FolderTab> _tabs;
  std::optional<QString> _highlighted;
  int _scroll = 0;
  IconButton* _tune;
};

// The left pane of the home: header, search, connection line, banners, folder tabs and
// the chat list or the search results.
class ChatListPane : public QWidget {
  Q_OBJECT
 public:
  explicit ChatListPane(QWidget* parent = nullptr);
  ~ChatListPane() override;

  ElementList* list() const { return _list; }
  ElementList* results() const { return _results; }
  QLineEdit* searchEdit() const { return _search; }
  FolderTabs* folderTabsStrip() const { return _tabs; }
  const std::optional<QString>& folderKey() const { return _folder; }
  void selectFolder(std::optional<QString> key);
  bool searching() const { return _searching; }
  // Builds the content now instead of on the next turn (tests, benchmarks).
  void refreshNow();
  // The row element of a chat in the list, or nullptr.
  const ChatRowElement* row(qint64 chatId) const;
  // Gives the avatar slots to the visible animated rows now (otherwise after the frame).
  void syncMotionNow() { syncMotion(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void bind();
  void queueRefresh();
  void refresh();
  void refreshHeader();
  void refreshBanners();
  void refreshList();
  void refreshResults();
  void onQuery(const QString& text);
  void clearSearch();
  QCoro::Task<void> runSearch(QString q);
  void newChatMenu();
  std::optional<ChatDto> chatOfRow(int index) const;
  void openResult(int index);
  void syncMotion();

  // What the pane reads.
  QPointer<PelkClient> _client;
  QPointer<ChatsModel> _chats;
  QPointer<ChatFoldersModel> _folders;
  QPointer<UsersModel> _users;
  QPointer<Notifier> _notifier;
  QPointer<AppLock> _lock;
  QPointer<Appearance> _look;
  QPointer<HomeController> _home;
  QPointer<MediaService> _media;
  bool _bound = false;

  // Controls.
  QLabel* _title;
  IconButton* _menu;
  IconButton* _newChat;
  QWidget* _searchBox;
  QLineEdit* _search;
  IconButton* _clear;
  IconButton* _lockButton;
  QWidget* _connection;
  QLabel* _connectionIcon;
  Spinner* _connectionSpinner;
  QLabel* _connectionText;
  QWidget* _clockBanner;
  QLabel* _clockText;
  QWidget* _notifyBanner;
  QWidget* _notice;
  UpdateBanner* _update;
  FolderTabs* _tabs;
  QStackedWidget* _body;
  ElementList* _list;
  ElementList* _results;
  QWidget* _loading;
  QWidget* _emptyChats;
  QLabel* _emptyTab;
  QWidget* _emptyFolder;
  QLabel* _emptyFolderTitle;

  // State.
  std::optional<QString> _folder;
  bool _notifyDismissed = false;
  QString _query;
  std::vector<UserPublic> _found;
  bool _searching = false;
  std::optional<QString> _error;
  ClockTimer _debounce;
  bool _queued = false;
  bool _motionQueued = false;
  QSet<QString> _motionOwners;
  QHash<qint64, std::shared_ptr<const ChatRowElement>> _rows;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
