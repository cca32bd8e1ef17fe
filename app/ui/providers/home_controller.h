#pragma once
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <variant>

class QWidget;

namespace pelk {

// The settings sections, in display order.
enum class SettingsSection { profile, accounts, notifications, appearance, media, security, calls, host, about };

// The page values of the home stack. Equal values stand for the same screen.
struct ChatPage { qint64 chatId = 0; bool operator==(const ChatPage&) const = default; };
struct CallsPage { bool operator==(const CallsPage&) const = default; };
struct ProfilePage { qint64 userId = 0; bool operator==(const ProfilePage&) const = default; };
struct SettingsPage { std::optional<SettingsSection> section; bool operator==(const SettingsPage&) const = default; };
struct GroupInfoPage { qint64 groupId = 0; bool operator==(const GroupInfoPage&) const = default; };
struct GroupStudioPage { qint64 groupId = 0; bool operator==(const GroupStudioPage&) const = default; };
struct NewGroupPage { bool operator==(const NewGroupPage&) const = default; };
struct SafetyNumberPage { qint64 userId = 0; bool operator==(const SafetyNumberPage&) const = default; };
struct ThemeEditorPage {
  std::optional<QString> editId, baseId;
  bool operator==(const ThemeEditorPage&) const = default;
};
// `wallpaper` is the wallpaper description's stored form (its picture file first), or none.
struct ChatWallpaperPage {
  qint64 chatId = 0;
  std::optional<QString> wallpaper;
  bool operator==(const ChatWallpaperPage&) const = default;
};
struct FoldersPage { bool operator==(const FoldersPage&) const = default; };
struct FolderEditPage {
  std::optional<QString> folderId;
  std::optional<qint64> chatId;
  bool operator==(const FolderEditPage&) const = default;
};
struct ProfileStylePage { bool operator==(const ProfileStylePage&) const = default; };
struct ProfileQrPage { qint64 userId = 0; bool operator==(const ProfileQrPage&) const = default; };

using HomePage = std::variant<ChatPage, CallsPage, ProfilePage, SettingsPage, GroupInfoPage, GroupStudioPage,
                              NewGroupPage, SafetyNumberPage, ThemeEditorPage, ChatWallpaperPage, FoldersPage,
                              FolderEditPage, ProfileStylePage, ProfileQrPage>;

size_t qHash(const HomePage& page, size_t seed = 0);

// The chat list's width beside a conversation in the older home page: the saved width within
// what the window leaves, else about a quarter of it.
double homeListWidth(std::optional<double> saved, double available);

// The navigation stack of the home page: page values, bottom first; empty means home.
class HomeController : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // root clears the stack first; a page equal to the top is not added again.
  void open(const HomePage& page, bool root = false);
  void pop();
  void home();
  std::optional<HomePage> top() const;
  bool canPop() const { return !_pages.isEmpty(); }
  std::optional<qint64> openChatId() const;
  const QList<HomePage>& pages() const { return _pages; }

  // The stack of the home that holds `w` (a page of it, or an overlay over it), or nullptr.
  static HomeController* of(const QWidget* w);
  // Makes `home` the stack of `w` and everything inside it.
  static void provide(QWidget* w, HomeController* home);

 signals:
  void changed();

 private:
  QList<HomePage> _pages;
};

}  // namespace pelk
