/*
 * Hands the screens the client's models and the helpers that are made on demand. The model getters
 * go through the client session on each call and keep nothing, so they start to answer as soon as
 * the client exists. The wallpaper store, voice playback and round-video focus are kept once made
 * here. Widgets reach all this through their top-level window.
 */
#include "providers/providers.h"

#include <QWidget>

#include "data/prefs.h"
#include "lock/app_lock.h"
#include "media/voice_playback.h"
#include "state/chat_folders_model.h"
#include "state/chats_model.h"
#include "state/client.h"
#include "state/groups_model.h"
#include "state/users_model.h"
#include "state/wallpaper_store.h"
#include "providers/client_session.h"
#include "providers/window_layers.h"

namespace pelk {

Providers::Providers() = default;

// The made objects go first, before the sources they were made over.
Providers::~Providers() {
  _voice.reset();
  _appearance.reset();
}

bool Providers::lockShown() const {
  return lock && lock->locked() && client && client->status() == AuthStatus::loggedIn;
}

PelkClient* Providers::pelkClient() const { return client ? client->client() : nullptr; }

ChatsModel* Providers::chats() const {
  PelkClient* c = pelkClient();
  // The cast also gives nullptr when the client holds no model of this type yet.
  return c ? dynamic_cast<ChatsModel*>(c->chats()) : nullptr;
}

ChatFoldersModel* Providers::folders() const {
  PelkClient* c = pelkClient();
  return c ? dynamic_cast<ChatFoldersModel*>(c->folders()) : nullptr;
}

UsersModel* Providers::users() const {
  PelkClient* c = pelkClient();
  return c ? &c->users() : nullptr;
}

GroupsModel* Providers::groups() const {
  PelkClient* c = pelkClient();
  return c ? dynamic_cast<GroupsModel*>(c->groups()) : nullptr;
}

std::shared_ptr<WallpaperStore> Providers::wallpapers() {
  // The client's store wins whenever there is a client, so a pointer taken earlier may be to this
  // tree's own store.
  if (UsersModel* u = users()) return u->contacts().sharedPictures();
  if (!_wallpapers) _wallpapers = std::make_shared<WallpaperStore>();
  return _wallpapers;
}

VoicePlayback* Providers::voicePlayback() {
  if (!_voice) {
    // An unset std::function throws when called, hence the tests. While either source is missing
    // nothing is stored, and the next call tries again.
    std::shared_ptr<Prefs> p = prefs ? prefs() : nullptr;
    MediaService* m = media ? media() : nullptr;
    if (p && m) _voice = std::make_unique<VoicePlayback>(*m, std::move(p));
  }
  return _voice.get();
}

CircleFocus* Providers::circleFocus() {
  if (!_circleFocus) _circleFocus = std::make_unique<CircleFocus>();
  return _circleFocus.get();
}

Providers* Providers::of(const QWidget* w) {
  WindowLayers* root = WindowLayers::of(w);
  return root ? root->providers() : nullptr;
}

WindowLayers* WindowLayers::of(const QWidget* w) { return w ? dynamic_cast<WindowLayers*>(w->window()) : nullptr; }

}  // namespace pelk
