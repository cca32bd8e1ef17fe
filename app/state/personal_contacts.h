#pragma once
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
  UserPublic apply(const UserPublic& user);
  QCoro::Task<QByteArray> bytes(QString reference);
  QCoro::Task<void> save(qint64 userId, QString scope, std::optional<QString> avatar, std::optional<QString> cover,
                         QString name);
  void clearCache();
  WallpaperStore& pictures() { return *_pictures; }
  const std::shared_ptr<WallpaperStore>& sharedPictures() const { return _pictures; }

 private:
  const Json& all();
  static bool names(const Json& entries, const QString& id);

  PelkClient& _client;
  UsersModel& _users;
  std::shared_ptr<WallpaperStore> _pictures;
  std::optional<QString> _scope;
  Json _entries = Json::object();
};

}  // namespace pelk
