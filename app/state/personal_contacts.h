#pragma once
#include <QHash>
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "json.h"
#include "state/wallpaper_store.h"

namespace pelk {

class PelkClient;
class UsersModel;

// Names and pictures the user gave other users on this device, per server and account.
class PersonalContacts {
 public:
  static constexpr const char* kPrefix = "private-contact:";
  static constexpr qsizetype kMaxName = 80;

  PersonalContacts(PelkClient& client, UsersModel& users, std::shared_ptr<WallpaperStore> pictures)
      : _client(client), _users(users), _pictures(std::move(pictures)) {}

  QString scope() const;
  Json entry(qint64 userId);
  // The user as shown to this account: the personal name and pictures over the public ones.
  UserPublic apply(const UserPublic& user);
  QCoro::Task<QByteArray> bytes(QString reference);
  QCoro::Task<void> save(qint64 userId, QString scope, std::optional<QString> avatar, std::optional<QString> cover,
                         QString name);
  void clearCache();
  WallpaperStore& pictures() { return *_pictures; }
  const std::shared_ptr<WallpaperStore>& sharedPictures() const { return _pictures; }

 private:
  // What apply() puts over a user, read once from the entries.
  struct Override {
    std::optional<QString> name;
    std::optional<QString> avatar;  // with kPrefix
    std::optional<QString> cover;   // with kPrefix
  };

  const Json& all();
  // Takes the entries as those of the account (server, own) and reads their overrides.
  void keep(const QString& server, qint64 own, Json entries);
  static bool names(const Json& entries, const QString& id);

  PelkClient& _client;
  UsersModel& _users;
  std::shared_ptr<WallpaperStore> _pictures;
  // The account the entries belong to; nothing read while _read is false.
  bool _read = false;
  QString _server;
  qint64 _own = 0;
  Json _entries = Json::object();
  QHash<qint64, Override> _overrides;
};

}  // namespace pelk
