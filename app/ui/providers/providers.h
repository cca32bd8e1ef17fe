#pragma once
#include <QPoint>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace pelk {

class AppLock;
class Appearance;
class CallManager;
class ChatFoldersModel;
class ChatsModel;
class CircleFocus;
class ClientSession;
class GroupsModel;
class MediaService;
class Notifier;
class P2pTransfers;
class ProfileCards;
class PelkClient;
class Prefs;
class UpdateModel;
class UsersModel;
class RuntimeScope;
class VoicePlayback;
class WallpaperStore;

// The profile's cards as the conversation and the lists below it open them.
class ProfileCards {
 public:
  // The user's mini profile card beside `from`, at a point of the screen (else beside `from`).
  virtual void showMiniProfile(QWidget* from, qint64 userId, std::optional<QPoint> at) = 0;

 protected:
  ~ProfileCards() = default;
};

enum class AppIconStyle;  // appearance/appearance.h

// The window's and the tray's icon, as the look's choice sets it.
class DesktopIcon {
 public:
  virtual void applyAppIcon(AppIconStyle style) = 0;

 protected:
  ~DesktopIcon() = default;
};

// The objects handed to every screen. The start-up owns the client and the engines; the tree
// makes the look model, the voice playback and the round-video focus on their first look-up
// and disposes of them with itself.
struct Providers {
  Providers();
  ~Providers();

  ClientSession* client = nullptr;
  CallManager* calls = nullptr;
  Notifier* notifier = nullptr;
  P2pTransfers* transfers = nullptr;
  AppLock* lock = nullptr;
  RuntimeScope* runtime = nullptr;
  UpdateModel* updates = nullptr;
  // What the screens below the profile ask of it; the shell sets it.
  ProfileCards* profileCards = nullptr;
  // The desktop shell's icon; none in tests.
  DesktopIcon* desktopIcon = nullptr;

  // The client's preferences and media service; each answers nullptr until the client is made.
  std::function<std::shared_ptr<Prefs>()> prefs;
  std::function<MediaService*()> media;

  // The lock screen covers the window: the lock is locked while someone is signed in.
  bool lockShown() const;

  // The client and its models; nullptr while the client or that model is not made.
  PelkClient* pelkClient() const;
  ChatsModel* chats() const;
  ChatFoldersModel* folders() const;
  UsersModel* users() const;
  GroupsModel* groups() const;

  // The client's picture store (shared with personal contacts); a store of this tree's own
  // over the default folder while there is no client.
  std::shared_ptr<WallpaperStore> wallpapers();

  // nullptr while what they are made over is missing. The look model's library, which lies
  // above this one, makes it (appearance.cpp).
  Appearance* appearance();
  VoicePlayback* voicePlayback();
  CircleFocus* circleFocus();

  // The providers of the window that holds `w`, or nullptr outside the tree.
  static Providers* of(const QWidget* w);

 private:
  std::shared_ptr<WallpaperStore> _wallpapers;
  std::shared_ptr<Appearance> _appearance;  // made in the look model's own library
  std::unique_ptr<VoicePlayback> _voice;
  std::unique_ptr<CircleFocus> _circleFocus;
};

}  // namespace pelk
