/*
 * Offers a list of stickers to show and coroutines that change it. A Change maps one list to
 * another, _save runs it against the SealedDocument, and changed is emitted once the result is in
 * _items. Uploading needs a MediaService, given to the constructor or set later.
 */
#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "json.h"
#include "media/media_ref.h"
#include "state/client_ports.h"
#include "state/stickers_model_doc.h"

namespace pelk {

class PelkClient;
class MediaService;

struct Sticker {
  MediaRef media;
  qint64 added = 0;
  std::optional<QString> from;  // media id of the sticker it was copied from

  static Sticker fromJson(const Json& j);
  Json toJson() const;
};

// The user's own sticker collection, kept as the sealed user blob "stickers".
class StickersModel : public QObject, public StickersPort {
  Q_OBJECT

 public:
  static constexpr int kMax = 500;

  explicit StickersModel(PelkClient& client, MediaService* media = nullptr);

  void setMediaService(MediaService* media) { _media = media; }
  qint64 version() const { return _doc.version(); }
  bool loaded() const { return _loaded; }
  const std::vector<Sticker>& items() const { return _items; }

  QCoro::Task<void> load() override;
  QCoro::Task<Sticker> create(QByteArray picture);
  QCoro::Task<std::optional<Sticker>> addFromMessage(MediaRef media);
  bool has(const QString& mediaId) const;
  QCoro::Task<void> remove(QString mediaId);
  QCoro::Task<void> used(QString mediaId) override;
  void clear() override;

  // The items of a document; anything unusable gives none.
  static std::vector<Sticker> read(const Json& document);
  static Json document(const std::vector<Sticker>& items);

 signals:
  void changed();

 private:
  using Change = std::function<std::vector<Sticker>(std::vector<Sticker>)>;
  // A change may run several times in one save, on different lists, so it must depend on its
  // argument alone.
  QCoro::Task<void> _save(Change change);
  MediaService& _mediaService() const;

  PelkClient& _client;
  // May be null; _mediaService then throws instead of returning a reference.
  MediaService* _media;
  SealedDocument _doc;
  bool _loaded = false;
  std::vector<Sticker> _items;
};

}  // namespace pelk
