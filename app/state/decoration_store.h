#pragma once
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "json.h"

namespace pelk {

class MediaService;
class PelkClient;
class WallpaperStore;

// What this device keeps of the own profile decorations, per account: the draft style, the
// pictures added for custom frames and effects, and the own saved frames and effects. A light
// object over the preferences; make one whenever needed. Its account scope is fixed when made.
class DecorationStore {
 public:
  static constexpr const char* kFrames = "frames";
  static constexpr const char* kEffects = "effects";

  // media may be null: public pictures are then not reachable and saves cannot upload.
  DecorationStore(PelkClient& client, MediaService* media);

  const QString& scope() const { return _scope; }
  // The draft style of the scope, or none when there is no draft.
  std::optional<ProfileStyle> draft() const;
  // The draft for the signed-in user of `client`, else the user's own style.
  static ProfileStyle styleOf(PelkClient* client, const UserPublic& user);

  // Keeps a prepared picture on this device and answers its fresh asset id.
  QCoro::Task<QString> add(QByteArray bytes, QString mime);
  // Forgets the assets and deletes their files.
  QCoro::Task<void> discard(QStringList ids);
  // The own presets of a kind ("frames" or "effects"), objects only.
  std::vector<Json> library(const QString& kind) const;
  // Adds a preset, or replaces the one at index when it is inside the list.
  QCoro::Task<void> savePreset(QString kind, QString name, ProfileStyle style, std::optional<int> index);
  QCoro::Task<void> removePreset(QString kind, int index);
  // Writes the draft, uploads the local pictures it uses and sends the style. True when the
  // server holds it now; false when the server has no decoration support (the draft stays).
  QCoro::Task<bool> save(ProfileStyle style);
  // A decoration picture: the local asset, else public media.
  QCoro::Task<QByteArray> bytes(QString id);

  // The scope of the client's current account.
  static QString scopeOf(const PelkClient& client);

 private:
  QCoro::Task<void> _remember(ProfileStyle style);
  void _checkAccount() const;
  Json _assets() const;
  static Json _map(const std::optional<QString>& text);
  QCoro::Task<void> write(QString key, std::optional<QString> value, QString failure);
  void notify() const;

  QPointer<PelkClient> _client;
  QPointer<MediaService> _media;
  std::shared_ptr<WallpaperStore> _pictures;
  QString _server;
  qint64 _userId = 0;
  QString _scope;
};

}  // namespace pelk
