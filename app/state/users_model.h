/*
 * Declares a cache of user profiles that shares one request among concurrent gets of the same id
 * and signals changed to its listeners. Coroutines started here can outlive the object, so its
 * lifetime is tracked by a shared flag.
 */
#pragma once
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "awaitables.h"
#include "state/personal_contacts.h"

namespace pelk {

class PelkClient;

// Cache of other users' public profiles with their presence; every user handed out carries
// the personal overrides.
class UsersModel : public QObject {
  Q_OBJECT

 public:
  explicit UsersModel(PelkClient& client,
                      std::shared_ptr<WallpaperStore> pictures = std::make_shared<WallpaperStore>());
  // Tells a fetch still waiting for its answer to stop before it touches the members.
  ~UsersModel() override { *_alive = false; }

  PersonalContacts& contacts() { return _contacts; }

  std::optional<UserPublic> cached(qint64 id);
  // Returns the stored profile without the personal overrides, unlike cached.
  std::optional<UserPublic> publicCached(qint64 id) const;
  UserPublic visible(const UserPublic& user);
  QCoro::Task<std::optional<UserPublic>> get(qint64 id);
  QCoro::Task<std::vector<UserPublic>> search(QString query);
  QCoro::Task<std::optional<UserPublic>> byUsername(QString name);
  void put(const UserPublic& user);
  void putAll(const std::vector<UserPublic>& users);
  void onUser(const UserPublic& user);
  void onPresence(qint64 id, bool online, std::optional<qint64> lastSeenAt);
  void clear();
  void notifyChanged() { emit changed(); }

 signals:
  void changed();

 private:
  QCoro::Task<std::optional<UserPublic>> fetch(qint64 id);

  PersonalContacts _contacts;
  PelkClient& _client;
  QList<qint64> _order;  // insertion order of the cache
  QHash<qint64, UserPublic> _cache;
  // Requests still under way, by user id; fetch removes its own entry when it ends.
  QHash<qint64, std::shared_ptr<SharedResult<std::optional<UserPublic>>>> _pending;
  // Held by shared_ptr so that a coroutine's copy stays readable after the destructor.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
