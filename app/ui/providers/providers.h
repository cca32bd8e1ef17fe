#pragma once
#include <functional>
#include <memory>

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
class PelkClient;
class Prefs;
class UpdateModel;
class UsersModel;
class RuntimeScope;
class VoicePlayback;
class WallpaperStore;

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

  // The client's preferences and media service; each answers nullptr until the client is made.
  std::function<std::shared_ptr<Prefs>()> prefs;
  std::function<MediaService*()> media;

  // The client and its models; nullptr while the client or that model is not made.
  PelkClient* pelkClient() const;
  ChatsModel* chats() const;
  ChatFoldersModel* folders() const;
  UsersModel* users() const;
  GroupsModel* groups() const;

  // The client's picture store (shared with personal contacts); a store of this tree's own
  // over the default folder while there is no client.
  std::shared_ptr<WallpaperStore> wallpapers();

  // nullptr while what they are made over is missing.
  Appearance* appearance();
  VoicePlayback* voicePlayback();
  CircleFocus* circleFocus();

  // The providers of the window that holds `w`, or nullptr outside the tree.
  static Providers* of(const QWidget* w);

 private:
  std::shared_ptr<WallpaperStore> _wallpapers;
  std::unique_ptr<Appearance> _appearance;
  std::unique_ptr<VoicePlayback> _voice;
  std::unique_ptr<CircleFocus> _circleFocus;
};

}  // namespace pelk
