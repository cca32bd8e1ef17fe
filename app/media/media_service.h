#pragma once
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <qcoro/qcorotask.h>

#include "cipher_cache.h"
#include "media_reader.h"
#include "awaitables.h"
#include "media_ref.h"
#include "downloads.h"
#include "media_source.h"
#include "media_util.h"
#include "platform/transfer_cancellation.h"
#include "public_cache.h"
#include "upload_progress.h"

namespace pelk {

class Api;
class Prefs;
class AttachmentDownload;

// What the service reads of the client session that owns it.
struct MediaAccount {
  std::function<Api*()> api;        // the current API object, or null
  std::function<QString()> server;  // the server address
  std::function<qint64()> userId;   // 0 while nobody is signed in
  std::shared_ptr<Prefs> prefs;
  // Pictures the user set for contacts on this device ("private-contact:" ids).
  std::function<QCoro::Task<QByteArray>(QString reference)> contactPicture;
  QString baseDir = appSupportDir();  // where the caches keep their folders
};

// An observable fraction 0..1.
class MediaProgressValue : public QObject {
  Q_OBJECT
 public:
  double value() const { return _value; }
  void set(double v) {
    if (v == _value) return;
    _value = v;
    emit changed();
  }
 signals:
  void changed();

 private:
  double _value = 0.0;
};

// Least recently used bytes by id, bounded in total and per item. An entry may carry a tag
// (the key it was opened with) that a lookup must name too.
class MediaMemory {
 public:
  MediaMemory(qint64 itemLimit, qint64 totalLimit, bool dropOldOnRefusal)
      : _itemLimit(itemLimit), _totalLimit(totalLimit), _dropOld(dropOldOnRefusal) {}
  // Keeps bytes as the most recent entry; too large an item is not kept.
  void put(const QString& id, const QByteArray& bytes, const QByteArray& tag = {});
  // A hit becomes the most recent entry. With a tag, an entry kept under another is no hit.
  std::optional<QByteArray> get(const QString& id, const std::optional<QByteArray>& tag = std::nullopt);
  bool contains(const QString& id) const { return _bytes.contains(id); }
  void remove(const QString& id);
  void clear();
  qint64 size() const { return _size; }
  const QStringList& order() const { return _order; }

 private:
  qint64 _itemLimit, _totalLimit;
  bool _dropOld;
  QStringList _order;  // least recent first
  QHash<QString, QByteArray> _bytes;
  QHash<QString, QByteArray> _tags;
  qint64 _size = 0;
};

// Display hints an upload copies into its reference.
struct MediaHints {
  std::optional<double> dur;
  std::optional<qint64> h;
  QString mime = QStringLiteral("application/octet-stream");
  QString name;
  std::optional<QByteArray> thumb;
  std::optional<QByteArray> wave;
  std::optional<qint64> w;

  // The hints a reference already carries.
  static MediaHints of(const MediaRef& ref);
};

// A ranged source a streamed upload reads: exactly length bytes from offset.
struct UploadSource {
  qint64 size = 0;
  std::function<QCoro::Task<QByteArray>(qint64 offset, qint64 length)> read;
};

// Deletes a file the server holds for an upload or copy that will not be used, without
// waiting; the outcome, with why, goes to the debug log.
void dropServerFile(QPointer<Api> api, const QString& id, const QString& why);

// The media facade of one client session: encrypts and uploads attachments, fetches and
// decrypts them, saves them, and uploads and fetches public pictures.
class MediaService : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kPrivateItemLimit = 78643200;
  static constexpr qint64 kPrivateLimit = 157286400;
  static constexpr qint64 kPublicItemLimit = 33554432;
  static constexpr qint64 kPublicLimit = 67108864;
  static constexpr qint64 kWholeSaveLimit = 33554432;  // saves below this are fetched whole

  using ReplicaFetcher = std::function<QCoro::Task<std::optional<QByteArray>>(
      MediaRef ref, std::function<void(double)> onProgress, Cancellation cancellation)>;

  explicit MediaService(MediaAccount account, QObject* parent = nullptr);
  ~MediaService() override;

  // Set once by the transfer engine.
  ReplicaFetcher replicaFetcher;
  std::function<void()> replicaAnnouncer;

  // The disk objects of the current account, made on first use.
  std::shared_ptr<Downloads> downloads();
  std::shared_ptr<CipherCache> cipherCache();
  std::shared_ptr<PublicMediaCache> publicCache();

  qint64 epoch() const { return _epoch; }
  qint64 publicEpoch() const { return _publicEpoch; }

  // Uploads.
  using Hints = MediaHints;
  QCoro::Task<MediaRef> upload(qint64 chatId, QByteArray bytes, Cancellation cancellation = nullptr,
                               std::function<void(double)> onProgress = {},
                               std::function<void(UploadProgress)> onStatus = {}, Hints hints = {});
  QCoro::Task<MediaRef> uploadSource(qint64 chatId, MediaRef templ, UploadSource source,
                                     Cancellation cancellation = nullptr,
                                     std::function<void(UploadProgress)> onStatus = {},
                                     std::optional<QString> localPath = {});
  QCoro::Task<MediaRef> uploadShared(QByteArray bytes, std::optional<qint64> height, QString mime,
                                     std::optional<qint64> width);
  QCoro::Task<QString> uploadPublic(QByteArray bytes, std::function<void(double)> onProgress = {});

  // Fetching.
  QCoro::Task<QByteArray> fetch(MediaRef ref, Cancellation cancellation = nullptr,
                                std::function<void(double)> onProgress = {},
                                std::function<void(bool)> onReconnect = {});
  std::optional<QByteArray> cached(const QString& id);
  MediaProgressValue* progressOf(const QString& id);
  QCoro::Task<void> forget(QString id);
  QCoro::Task<QByteArray> fetchPublic(QString id);
  QCoro::Task<void> clearPublicCache();
  QCoro::Task<std::unique_ptr<ProgressiveMediaSource>> openProgressive(MediaRef ref,
                                                                       std::optional<QByteArray> bytes = {});

  // Saving attachments.
  QCoro::Task<std::optional<QString>> saveAttachment(MediaRef ref);
  AttachmentDownload* saveJobOf(const QString& id) const;
  int saveJobsVersion() const { return _saveJobsVersion; }

  // The account reset: every running operation ends with "Аккаунт сменился".
  void clear();

  // Told by the client session when its connection to the server comes back.
  void connectionReturned() { emit reachable(); }

  // Seen by tests and the playback source.
  const MediaMemory& privateMemory() const { return _private; }
  const MediaMemory& publicMemory() const { return _public; }
  int pendingCopyWrites() const { return int(_pendingCopies.size()); }
  bool hasRecentUpload(const QString& id) const;

  // Encrypted length of a plain size in the container with 64 KiB chunks.
  static qint64 cipherLength(qint64 plainSize);

 signals:
  void saveJobsChanged();
  // The server can be reached again: fetches that failed for want of it may try again.
  void reachable();

 private:
  struct Shared;
  Api& requireApi() const;
  void checkEpoch(qint64 noted) const;
  QString accountKey() const;
  static QString inFlightKey(const MediaRef& ref);
  // Plain bytes are served again only to a reference with the same key.
  void remember(const QString& id, const QByteArray& bytes, const QByteArray& key) { _private.put(id, bytes, key); }
  void clearPublicMemory();

  QCoro::Task<void> keep(std::shared_ptr<CipherCache> cache, QString id, QByteArray encrypted,
                         std::optional<qint64> chat, std::optional<QString> knownHash);
  void trackCopy(QCoro::Task<void> task, std::function<void()> after = {});
  void publishCipherCopy(std::shared_ptr<CipherCacheWrite> copy, QString id, QString hash,
                         std::optional<qint64> chat);
  QCoro::Task<void> discardCipherCopy(std::shared_ptr<CipherCacheWrite> copy);
  void checkUploaded(QPointer<Api> api, const QString& id, const Cancellation& cancellation);

  QCoro::Task<QByteArray> load(MediaRef ref, Cancellation cancellation, std::function<void(double)> onProgress,
                               std::function<void(bool)> onReconnect, qint64 noted,
                               std::shared_ptr<CipherCache> cache, std::shared_ptr<Downloads> saved);
  QCoro::Task<QByteArray> loadShared(MediaRef ref, qint64 noted, std::shared_ptr<CipherCache> cache,
                                     std::shared_ptr<Downloads> saved, std::function<void(double)> onProgress,
                                     std::function<void(bool)> onReconnect);
  QCoro::Task<QByteArray> rangeRead(std::shared_ptr<CipherCache> cache, QPointer<Api> api, MediaRef ref,
                                    QByteArray recent, qint64 first, qint64 last, bool fromServer,
                                    std::shared_ptr<std::shared_ptr<SharedResult<QByteArray>>> offline,
                                    qint64 noted);
  // The encrypted file from another device's copy, for a file the server no longer holds;
  // kept in the encrypted cache.
  QCoro::Task<QByteArray> offlineCopy(MediaRef ref, std::shared_ptr<CipherCache> cache, qint64 noted);
  // The encrypted file from another device's copy; none when there is no fetcher or the fetch
  // failed (a failed replica counts as none).
  QCoro::Task<std::optional<QByteArray>> replicaOrNone(MediaRef ref, std::function<void(double)> onProgress,
                                                      Cancellation cancellation);
  QCoro::Task<QByteArray> loadPublic(QString id, qint64 noted, std::shared_ptr<PublicMediaCache> cache);

  QCoro::Task<std::optional<QString>> runSave(MediaRef ref, AttachmentDownload* job);
  QCoro::Task<std::optional<QString>> saveAttachmentBody(MediaRef ref, std::function<void(qint64)> progress,
                                                         Cancellation cancellation,
                                                         std::function<void(bool)> onReconnect);
  QCoro::AsyncGenerator<QByteArray> decryptingStream(MediaRef ref, QCoro::AsyncGenerator<QByteArray> encrypted,
                                                     std::optional<qint64> copyLength, bool measuring,
                                                     std::function<void(qint64)> progress,
                                                     Cancellation cancellation, qint64 noted,
                                                     std::shared_ptr<CipherCache> cache);

  MediaAccount _account;
  std::map<QString, std::shared_ptr<Downloads>> _downloads;  // by account text
  std::map<QString, std::shared_ptr<CipherCache>> _cipherCaches;
  std::map<QString, std::shared_ptr<PublicMediaCache>> _publicCaches;
  qint64 _publicEpoch = 0;
  MediaMemory _public{kPublicItemLimit, kPublicLimit, true};
  QHash<QString, std::shared_ptr<SharedResult<QByteArray>>> _publicInFlight;
  qint64 _epoch = 0;
  std::set<qint64> _pendingCopies;
  qint64 _nextCopy = 0;
  QHash<QString, QByteArray> _recentUploads;  // epoch + ":" + id
  MediaMemory _private{kPrivateItemLimit, kPrivateLimit, false};
  QHash<QString, std::shared_ptr<SharedResult<QByteArray>>> _privateInFlight;
  std::map<QString, std::unique_ptr<MediaProgressValue>> _progress;
  std::map<QString, QPointer<AttachmentDownload>> _saveJobs;
  int _saveJobsVersion = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
