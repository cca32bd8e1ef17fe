// The media service: per-account disk objects, memory caches, uploads and the account reset.
#include "media_service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <cmath>

#include "attachment_download.h"
#include "clock.h"
#include "crypto_error.h"
#include "data/prefs.h"
#include "hashing.h"
#include "log.h"
#include "media_crypto.h"
#include "media_service_internal.h"
#include "net/api.h"
#include "spawn.h"

namespace pelk {

using namespace media_service_detail;

// MediaMemory ---------------------------------------------------------------------------

void MediaMemory::put(const QString& id, const QByteArray& bytes, const QByteArray& tag) {
  // With _dropOld the old bytes go even when the new ones are too large to keep; without it an
  // oversized put leaves the old entry alone.
  if (_dropOld) remove(id);
  if (bytes.size() > _itemLimit) return;
  // Takes the old size out of _size before the new one is added, and makes the id the newest in
  // _order. The loop at the end then evicts from the oldest side until the total fits.
  remove(id);
  _order.append(id);
  _bytes.insert(id, bytes);
  _tags.insert(id, tag);
  _size += bytes.size();
  while (_size > _totalLimit && !_order.isEmpty()) remove(_order.first());
}

// A given tag must equal the stored one; otherwise the entry is reported as missing but kept. A
// hit becomes the newest in _order, which puts off its eviction.
std::optional<QByteArray> MediaMemory::get(const QString& id, const std::optional<QByteArray>& tag) {
  auto it = _bytes.constFind(id);
  if (it == _bytes.constEnd()) return std::nullopt;
  if (tag && _tags.value(id) != *tag) return std::nullopt;
  _order.removeOne(id);
  _order.append(id);
  return *it;
}

void MediaMemory::remove(const QString& id) {
  auto it = _bytes.find(id);
  if (it == _bytes.end()) return;
  _size -= it->size();
  _bytes.erase(it);
  _tags.remove(id);
  // Has to stay last: put() passes a reference to the first element of _order, and that reference
  // stops naming the id once the element is removed.
  _order.removeOne(id);
}

void MediaMemory::clear() {
  _order.clear();
  _bytes.clear();
  _tags.clear();
  _size = 0;
}

// Helpers ------------------------------------------------------------------------------

namespace media_service_detail {

QString accountChangedText() { return QStringLiteral("Аккаунт сменился"); }

ApiError mediaOfflineError() {
  return ApiError(410, QStringLiteral("media_offline"),
                  QStringLiteral("Копии файла сейчас недоступны. Попроси участника с файлом открыть Pelk и "
                                 "повтори попытку"));
}

QString mediaPath(const QString& id) { return QStringLiteral("/api/media/") + Api::segment(id); }

// done runs after success and failure alike. The task's error is dropped here, so a task whose
// failure matters has to report it itself.
Detached runTracked(QCoro::Task<void> task, std::function<void()> done) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
  done();
}

}  // namespace media_service_detail

// State --------------------------------------------------------------------------------

MediaService::MediaService(MediaAccount account, QObject* parent) : QObject(parent), _account(std::move(account)) {}

MediaService::~MediaService() {
  *_alive = false;
  for (auto& [id, job] : _saveJobs) {
    if (job) job->cancel();
  }
}

qint64 MediaService::cipherLength(qint64 plainSize) { return MediaCrypto::containerSize(plainSize); }

// Asks the callback each time, so the client belongs to the account of the moment. A missing
// callback and a null result both end in StateError.
Api& MediaService::requireApi() const {
  Api* api = _account.api ? _account.api() : nullptr;
  if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
  return *api;
}

// Work that spans an await notes _epoch at its start and compares it afterwards. clear() raises
// the number, which makes earlier work stop.
void MediaService::checkEpoch(qint64 noted) const {
  if (_epoch != noted) throw StateError(accountChangedText());
}

QString MediaService::accountKey() const {
  return mediaAccountKey(_account.server ? _account.server() : QString(), _account.userId ? _account.userId() : 0);
}

std::shared_ptr<Downloads> MediaService::downloads() {
  const QString server = _account.server ? _account.server() : QString();
  const qint64 user = _account.userId ? _account.userId() : 0;
  const QString text = server + QLatin1Char('|') + QString::number(user);
  // One object per server and user, created on first use and not dropped by clear(), so a return
  // to an earlier account finds the same one.
  auto& slot = _downloads[text];
  if (!slot) slot = std::make_shared<Downloads>(_account.prefs, server, user);
  return slot;
}

std::shared_ptr<CipherCache> MediaService::cipherCache() {
  const QString key = accountKey();
  auto& slot = _cipherCaches[key];
  if (!slot) {
    // The limit callback holds the preferences and not the service, so it does not depend on the
    // service's lifetime. It reads the setting at each call, so a change counts without a new
    // cache.
    std::shared_ptr<Prefs> prefs = _account.prefs;
    slot = std::make_shared<CipherCache>(
        key,
        [prefs]() -> qint64 {
          // A setting of 2 gives 2147483648 bytes, a negative one gives -1, and 10 stands in when
          // there are no preferences.
          const qint64 gb = prefs ? prefs->mediaCacheGb() : 10;
          return gb < 0 ? -1 : gb * 1073741824LL;
        },
        _account.baseDir);
  }
  return slot;
}

std::shared_ptr<PublicMediaCache> MediaService::publicCache() {
  const QString key = accountKey();
  auto& slot = _publicCaches[key];
  if (!slot) slot = std::make_shared<PublicMediaCache>(key, _account.baseDir);
  return slot;
}

bool MediaService::hasRecentUpload(const QString& id) const {
  // The epoch in the key keeps an upload made before clear() from matching afterwards.
  return _recentUploads.contains(QString::number(_epoch) + QLatin1Char(':') + id);
}

void MediaService::clearPublicMemory() {
  // Raised so that an uploadPublic() still waiting for its answer does not put its bytes into the
  // emptied cache.
  ++_publicEpoch;
  _publicInFlight.clear();
  _public.clear();
}

void MediaService::clear() {
  // Comes first, so that whatever the steps below set off already sees the new epoch. What goes is
  // state in memory; the per-account cache and download objects stay, and so do copies still being
  // stored.
  ++_epoch;
  // Taken out of the member first, so a callback run by cancel() that changes _saveJobs cannot
  // upset the loop.
  auto jobs = std::exchange(_saveJobs, {});
  for (auto& [id, job] : jobs) {
    if (job) job->cancel();
  }
  if (!jobs.empty()) {
    ++_saveJobsVersion;
    emit saveJobsChanged();
  }
  _recentUploads.clear();
  clearPublicMemory();
  _privateInFlight.clear();
  _progress.clear();
  _private.clear();
}

// Copies --------------------------------------------------------------------------------

QCoro::Task<void> MediaService::keep(std::shared_ptr<CipherCache> cache, QString id, QByteArray encrypted,
                                     std::optional<qint64> chat, std::optional<QString> knownHash) {
  try {
    auto put = cache->put(id, std::move(encrypted), chat, knownHash);
    co_await std::move(put);
    if (replicaAnnouncer) replicaAnnouncer();
  } catch (...) {
    // A copy that cannot be stored never fails an upload or a fetch.
  }
}

void MediaService::trackCopy(QCoro::Task<void> task, std::function<void()> after) {
  const qint64 n = ++_nextCopy;
  // Inserted before the task is handed over, because a task that is already finished may call the
  // lambda at once, and the lambda erases the number.
  _pendingCopies.insert(n);
  std::weak_ptr<bool> alive = _alive;
  runTracked(std::move(task), [this, n, after, alive] {
    // The task can outlast the service. Nothing of this may be touched then, and after is skipped
    // too.
    if (alive.expired()) return;
    _pendingCopies.erase(n);
    if (after) after();
  });
}

namespace {
// Takes its arguments by value so that the coroutine frame keeps the write alive until the commit
// ends. A commit that throws skips announce.
QCoro::Task<void> commitCopy(std::shared_ptr<CipherCacheWrite> copy, QString id, QString hash,
                             std::optional<qint64> chat, std::function<void()> announce) {
  auto commit = copy->commit(id, hash, chat);
  co_await std::move(commit);
  if (announce) announce();
}
}  // namespace

void MediaService::publishCipherCopy(std::shared_ptr<CipherCacheWrite> copy, QString id, QString hash,
                                     std::optional<qint64> chat) {
  // There is no copy when the cache could not take the stream; the upload is complete without one.
  if (!copy) return;
  std::weak_ptr<bool> alive = _alive;
  auto announce = [this, alive] {
    if (!alive.expired() && replicaAnnouncer) replicaAnnouncer();
  };
  trackCopy(commitCopy(std::move(copy), std::move(id), std::move(hash), chat, announce));
}

QCoro::Task<void> MediaService::discardCipherCopy(std::shared_ptr<CipherCacheWrite> copy) {
  if (!copy) co_return;
  // Errors are swallowed so that the caller can go on to rethrow the failure that led here.
  try {
    copy->discard();
  } catch (...) {
  }
}

namespace {
QCoro::Task<void> deleteQuietly(QPointer<Api> api, QString id, QString why) {
  // The QPointer is null once the client has been destroyed; the file then stays on the server and
  // the log is the one trace of it.
  if (!api) {
    debugLog(QStringLiteral("загрузка файла"), why + QStringLiteral(": файл ") + id + QStringLiteral(" не удалён, нет соединения"));
    co_return;
  }
  try {
    auto del = api->del(mediaPath(id));
    co_await std::move(del);
    debugLog(QStringLiteral("загрузка файла"), why + QStringLiteral(": файл ") + id + QStringLiteral(" удалён с сервера"));
  } catch (const std::exception& e) {
    debugLog(QStringLiteral("загрузка файла"),
             why + QStringLiteral(": файл ") + id + QStringLiteral(" не удалён: ") + errorText(e));
  }
}
}  // namespace

void dropServerFile(QPointer<Api> api, const QString& id, const QString& why) {
  // Not awaited: the callers go on to throw their own error, and the outcome of the deletion goes
  // to the log.
  spawn(deleteQuietly(api, id, why), QStringLiteral("загрузка файла"));
}

void MediaService::checkUploaded(QPointer<Api> api, const QString& id, const Cancellation& cancellation) {
  // By now the server has stored the file, so cancelling means deleting it and not just stopping.
  if (cancellation && cancellation->cancelled()) {
    dropServerFile(api, id, QStringLiteral("отменено"));
    throw TransferCancelled();
  }
}

// Uploads -------------------------------------------------------------------------------

MediaHints MediaHints::of(const MediaRef& ref) {
  // Copies the descriptive fields alone. Id, key, size, cipher hash and chat stay out because a
  // new upload brings its own; uploadedRef() joins the two halves.
  MediaHints hints;
  hints.dur = ref.dur;
  hints.h = ref.h;
  hints.mime = ref.mime;
  hints.name = ref.name;
  hints.thumb = ref.thumb;
  hints.wave = ref.wave;
  hints.w = ref.w;
  return hints;
}

namespace {
// The reference of an uploaded file with the display hints of shown.
MediaRef uploadedRef(const MediaHints& shown, const QString& id, const QByteArray& key, qint64 size,
                     const QString& cipherHash, qint64 cipherSize, qint64 chat) {
  MediaRef ref;
  ref.id = id;
  ref.key = key;
  ref.size = size;
  ref.mime = shown.mime;
  ref.name = shown.name;
  ref.w = shown.w;
  ref.h = shown.h;
  ref.dur = shown.dur;
  ref.thumb = shown.thumb;
  ref.wave = shown.wave;
  ref.cipherHash = cipherHash;
  ref.cipherSize = cipherSize;
  ref.chat = chat;
  return ref;
}
}  // namespace

namespace {
// The cancellation an upload hands the API client: the caller's, until every byte is sent.
// After that the request waits for its answer, so that a file the server stored while the
// caller cancelled is known by its id and deleted again.
class SendingCancellation {
 public:
  explicit SendingCancellation(const Cancellation& caller) {
    // Without a caller's cancellation the token stays null.
    if (!caller) return;
    _token = std::make_shared<TransferCancellation>();
    // The callback holds the token and the flag by shared pointer and not this object, so a call
    // that comes late still finds them alive.
    _unhook = caller->onCancel([token = _token, sent = _allSent] {
      if (!*sent) token->cancel();
    });
  }
  ~SendingCancellation() {
    if (_unhook) _unhook();
  }
  SendingCancellation(const SendingCancellation&) = delete;
  SendingCancellation& operator=(const SendingCancellation&) = delete;

  const Cancellation& token() const { return _token; }
  void allSent() { *_allSent = true; }

 private:
  Cancellation _token;
  std::shared_ptr<bool> _allSent = std::make_shared<bool>(false);
  std::function<void()> _unhook;
};

// False once the upload that made it has ended: its callbacks then touch nothing of it.
struct UploadFrame {
  // Callbacks capture their own copy of this pointer, so they can read the flag after the frame is
  // gone.
  std::shared_ptr<bool> live = std::make_shared<bool>(true);
  UploadFrame() = default;
  UploadFrame(const UploadFrame&) = delete;
  UploadFrame& operator=(const UploadFrame&) = delete;
  ~UploadFrame() { *live = false; }
};

// Sets woken on success and failure alike and ignores the error, which answerOrCancel() gets from
// its own await of the same answer.
Detached wakeWhenAnswered(std::shared_ptr<SharedResult<J>> answer, std::shared_ptr<SharedResult<bool>> woken) {
  try {
    SharedResult<J>::Awaiter wait{answer};
    co_await wait;
  } catch (...) {
  }
  // The caller's cancel may have set it first, so it is tested before it is set.
  if (!woken->done()) woken->setValue(true);
}

// The answer to an upload the caller cancelled: the file it names is deleted again.
Detached deleteWhenAnswered(std::shared_ptr<SharedResult<J>> answer, QPointer<Api> api) {
  // Stays empty when the request failed or the answer names no file, and then there is nothing to
  // delete.
  std::optional<QString> id;
  try {
    SharedResult<J>::Awaiter wait{answer};
    J a = co_await wait;
    id = a.strOrNull("id");
  } catch (...) {
  }
  if (id) spawn(deleteQuietly(api, *id, QStringLiteral("отменено")), QStringLiteral("загрузка файла"));
}

// The server's answer to an upload, or TransferCancelled on the next turn after the caller
// cancels; the answer is then still awaited so that a stored file is deleted again.
QCoro::Task<J> answerOrCancel(QCoro::Task<J> request, Cancellation cancellation, QPointer<Api> api) {
  // Shared, since the answer is awaited in more than one place: here for the result, and in the
  // helper coroutines that wake this one or clean up after it.
  auto answer = startShared(std::move(request));
  if (cancellation && !answer->done()) {
    auto woken = std::make_shared<SharedResult<bool>>();
    auto unhook = cancellation->onCancel([woken] {
      // Queued, so that the waiting upload resumes from the event loop and not in the middle of
      // the caller's cancel().
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [woken] { if (!woken->done()) woken->setValue(true); },
          Qt::QueuedConnection);
    });
    wakeWhenAnswered(answer, woken);
    SharedResult<bool>::Awaiter wait{woken};
    co_await wait;
    unhook();
    // Not done means that the cancel did the waking. If the answer has arrived as well, it wins:
    // it is returned, and checkUploaded() in the upload then handles the cancellation with the id
    // at hand.
    if (!answer->done()) {
      deleteWhenAnswered(answer, api);
      throw TransferCancelled();
    }
  }
  SharedResult<J>::Awaiter result{answer};
  co_return co_await result;
}
}  // namespace

// Encrypts the whole buffer in memory, then starts its hash and the request without waiting for
// one before the other. Encryption takes the first 30 percent of onProgress and sending the rest,
// so half of the bytes sent gives 0.65. Once answer and hash are in, the epoch is compared before
// the account's state is touched, and a file stored for an account that has since changed is
// deleted again.
QCoro::Task<MediaRef> MediaService::upload(qint64 chatId, QByteArray bytes, Cancellation cancellation,
                                           std::function<void(double)> onProgress,
                                           std::function<void(UploadProgress)> onStatus, Hints hints) {
  if (cancellation && cancellation->cancelled()) throw TransferCancelled();
  QPointer<Api> api(&requireApi());
  auto cache = cipherCache();
  // Client, cache and epoch are taken before the first await, so they belong to the same account.
  const qint64 noted = _epoch;
  const QByteArray key = MediaCrypto::newKey();
  const qint64 plainLength = bytes.size();
  auto status = [&onStatus](UploadPhase phase, qint64 done, qint64 total, int attempt) {
    if (onStatus) onStatus(UploadProgress{phase, done, total, attempt});
  };
  status(UploadPhase::encrypting, 0, plainLength, 1);
  QByteArray encrypted = MediaCrypto::encrypt(bytes, key, [&](double v) {
    if (cancellation) cancellation->check();
    if (onProgress) onProgress(0.3 * v);
    status(UploadPhase::encrypting, std::llround(v * double(plainLength)), plainLength, 1);
  });
  if (cancellation) cancellation->check();
  auto hash = startShared(mediaHash(encrypted));
  const qint64 cipherLength = encrypted.size();

  QString id;
  SendingCancellation sending(cancellation);
  // Declared after the locals that the callbacks capture by reference, so it is destroyed before
  // them and the flag turns false while they still exist.
  UploadFrame frame;
  try {
    auto request = api->upload(
        encrypted, QueryMap{{QStringLiteral("chatId"), QString::number(chatId)}}, sending.token(),
        [&, live = frame.live](int n) {
          if (*live) status(n == 1 ? UploadPhase::connecting : UploadPhase::retrying, 0, cipherLength, n);
        },
        [&, live = frame.live](double v) {
          if (!*live) return;
          if (v >= 1) sending.allSent();
          if (onProgress) onProgress(0.7 * v + 0.3);
          status(v >= 1 ? UploadPhase::confirming : UploadPhase::uploading, std::llround(v * double(cipherLength)),
                 cipherLength, 1);
        });
    auto answering = answerOrCancel(std::move(request), cancellation, api);
    J answer = co_await std::move(answering);
    id = answer.str("id");
  } catch (const TransferCancelled&) {
    // Passed on as it is, so that the handler below cannot turn it into an account error.
    throw;
  } catch (...) {
    // An account change takes precedence over a cancel, and both over the request's own error,
    // which may be just their consequence.
    if (_epoch != noted) throw StateError(accountChangedText());
    if (cancellation && cancellation->cancelled()) throw TransferCancelled();
    throw;
  }
  SharedResult<QString>::Awaiter hashed{hash};
  const QString digest = co_await hashed;
  if (_epoch != noted) {
    // Uses the client noted at the start, as the current one may belong to another account.
    dropServerFile(api, id, accountChangedText());
    throw StateError(accountChangedText());
  }
  checkUploaded(api, id, cancellation);

  const QString recentKey = QString::number(noted) + QLatin1Char(':') + id;
  // Inserted before the copy is tracked, because the callback that removes it may run at once.
  // Until that callback runs, hasRecentUpload() knows the id even though the copy on disk is not
  // finished.
  _recentUploads.insert(recentKey, encrypted);
  trackCopy(keep(cache, id, encrypted, chatId, digest), [this, recentKey] { _recentUploads.remove(recentKey); });
  if (_epoch == noted) remember(id, bytes, key);

  co_return uploadedRef(hints, id, key, plainLength, digest, cipherLength, chatId);
}

namespace {

// What the encrypted stream of a streamed upload leaves for the upload to check.
struct StreamState {
  QCryptographicHash cipherHash{QCryptographicHash::Sha256};
  // Present only when the upload has a local path whose hash is to be remembered.
  std::optional<QCryptographicHash> plainHash;
  // Set after the last piece has been handed out. uploadSource() takes an empty value as a
  // mismatch, so an upload whose stream did not reach its end is not accepted.
  std::optional<QString> cipherDigest;
  std::optional<QString> plainDigest;
  // Null when the cache gave no writer, when a write failed, or once the upload has taken it over.
  std::shared_ptr<CipherCacheWrite> copy;
};

QCoro::Task<QByteArray> readPiece(std::function<QCoro::Task<QByteArray>(qint64, qint64)> read,
                                  std::shared_ptr<StreamState> st, Cancellation cancellation,
                                  std::function<void()> checkEpoch, qint64 offset, qint64 length) {
  if (cancellation) cancellation->check();
  checkEpoch();
  auto pending = read(offset, length);
  QByteArray plain = co_await std::move(pending);
  // The digest matches the source only if the pieces are asked for once each and in order.
  if (st->plainHash) st->plainHash->addData(plain);
  co_return plain;
}

}  // namespace

// Hashes each encrypted piece, writes it to the local copy and yields it to the request, so one
// pass over the source serves all three. Trouble with the local copy ends the copy but not the
// upload, while an error from the source or from the epoch check ends the stream.
QCoro::AsyncGenerator<QByteArray> encryptedUploadStream(std::shared_ptr<StreamState> st,
                                                        std::shared_ptr<CipherCache> cache, qint64 cipherLength,
                                                        UploadSource source, QByteArray key,
                                                        Cancellation cancellation,
                                                        std::function<void()> checkEpoch) {
  try {
    auto begin = cache->beginWrite(cipherLength);
    std::unique_ptr<CipherCacheWrite> copy = co_await std::move(begin);
    st->copy = std::move(copy);
  } catch (...) {
    st->copy.reset();
  }
  auto read = source.read;
  // A plain lambda that passes its captures by value to a coroutine, whose frame then owns them.
  // Were the lambda itself a coroutine, it would reach its captures through the lambda object,
  // which would have to outlive it.
  MediaCrypto::ReadFn readFn = [read, st, cancellation, checkEpoch](qint64 offset, qint64 length) {
    return readPiece(read, st, cancellation, checkEpoch, offset, length);
  };
  auto pieces = MediaCrypto::encryptStream(source.size, readFn, key);
  QCORO_FOREACH(const QByteArray& piece, pieces) {
    if (cancellation) cancellation->check();
    checkEpoch();
    st->cipherHash.addData(piece);
    if (st->copy) {
      try {
        st->copy->write(piece);
      } catch (...) {
        // A copy with a gap is of no use, so the upload goes on without one.
        st->copy->discard();
        st->copy.reset();
      }
    }
    QByteArray out = piece;
    co_yield out;
  }
  st->cipherDigest = QString::fromLatin1(st->cipherHash.result().toHex());
  if (st->plainHash) st->plainDigest = QString::fromLatin1(st->plainHash->result().toHex());
  // No account check past the last piece: the server may hold the whole body already, and
  // only its answer names the file to delete again.
}

// Streams the source instead of holding it in memory, with st as the link to
// encryptedUploadStream(). The reference comes back only if the server's hash equals the one
// computed on the way out. On a failure the local copy is discarded, and the checks made after the
// answer also have the server's file deleted.
QCoro::Task<MediaRef> MediaService::uploadSource(qint64 chatId, MediaRef templ, UploadSource source,
                                                 Cancellation cancellation,
                                                 std::function<void(UploadProgress)> onStatus,
                                                 std::optional<QString> localPath) {
  if (cancellation) cancellation->check();
  QPointer<Api> api(&requireApi());
  const qint64 noted = _epoch;
  const QByteArray key = MediaCrypto::newKey();
  // Worked out from the plain length in advance, because the request and the cache are both given
  // the total before the first piece exists.
  const qint64 cipherLength = MediaService::cipherLength(source.size);
  // Taken before any await, so the record lands with the account that started the upload.
  std::shared_ptr<Downloads> saved = localPath ? downloads() : nullptr;
  auto cache = cipherCache();
  auto st = std::make_shared<StreamState>();
  if (localPath) st->plainHash.emplace(QCryptographicHash::Sha256);

  // Each phase reports at most once per 100 ms; a phase change and a finished phase always.
  std::optional<UploadPhase> lastPhase;
  qint64 lastAt = 0;
  auto report = [&](UploadProgress p) {
    const qint64 now = Clock::current().nowMs();
    // lastPhase starts unset and equals no phase, so the first report goes out.
    if (lastPhase == p.phase && p.done < p.total && now - lastAt < 100) return;
    lastPhase = p.phase;
    lastAt = now;
    if (onStatus) onStatus(p);
  };
  std::weak_ptr<bool> alive = _alive;
  auto epochCheck = [this, alive, noted] {
    // expired() comes first: the stream calls this between pieces, and if the service is gone by
    // then, _epoch must not be read.
    if (alive.expired() || _epoch != noted) throw StateError(accountChangedText());
  };

  // Kept outside the handler because the clean-up awaits, which a catch handler cannot do.
  std::exception_ptr failure;
  MediaRef ref;
  SendingCancellation sending(cancellation);
  UploadFrame frame;
  try {
    auto stream = encryptedUploadStream(st, cache, cipherLength, source, key, cancellation, epochCheck);
    auto request = api->uploadStream(
        std::move(stream), cipherLength, sending.token(),
        [&, live = frame.live](int n) {
          if (!*live) return;
          report(UploadProgress{n == 1 ? UploadPhase::connecting : UploadPhase::retrying, 0, cipherLength, n});
        },
        [&, live = frame.live](qint64 sent, qint64 total) {
          if (!*live) return;
          if (sent >= total) sending.allSent();
          report(UploadProgress{sent < total ? UploadPhase::uploading : UploadPhase::confirming, sent, total, 1});
        },
        QueryMap{{QStringLiteral("chatId"), QString::number(chatId)}});
    std::optional<J> answer;
    try {
      auto answering = answerOrCancel(std::move(request), cancellation, api);
      J a = co_await std::move(answering);
      answer.emplace(std::move(a));
    } catch (const TransferCancelled&) {
      throw;
    } catch (...) {
      if (_epoch != noted) throw StateError(accountChangedText());
      if (cancellation && cancellation->cancelled()) throw TransferCancelled();
      throw;
    }
    if (_epoch != noted) {
      // Read as optional, so that an answer without an id still ends in the account error.
      if (auto id = answer->strOrNull("id")) dropServerFile(api, *id, accountChangedText());
      throw StateError(accountChangedText());
    }
    const QString id = answer->str("id");
    checkUploaded(api, id, cancellation);
    const auto serverHash = answer->strOrNull("hash");
    // A hash missing on either side counts as a mismatch. The texts are compared as they stand, so
    // the server has to send lowercase hexadecimal, as toHex() gives.
    if (!st->cipherDigest || !serverHash || *serverHash != *st->cipherDigest) {
      dropServerFile(api, id, QStringLiteral("хеш не совпал"));
      throw StateError(QStringLiteral("Серверная копия файла повреждена"));
    }
    // Moved out of st, so that a later failure in this block finds no copy there and cannot
    // discard one being committed.
    publishCipherCopy(std::exchange(st->copy, nullptr), id, *st->cipherDigest, chatId);
    if (localPath && saved && st->plainDigest) {
      spawn(saved->rememberSourceHash(id, *localPath, source.size, *st->plainDigest),
            QStringLiteral("сохранённая копия"));
    }
    ref = uploadedRef(MediaHints::of(templ), id, key, source.size, *st->cipherDigest, cipherLength, chatId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // May be null, when no copy was made or it has been published already; discardCipherCopy()
    // accepts that.
    auto discard = discardCipherCopy(std::exchange(st->copy, nullptr));
    co_await std::move(discard);
    std::rethrow_exception(failure);
  }
  co_return ref;
}

// Encrypts like upload() but sends the file with the public flag and no chat id, so the reference
// carries neither chat nor cipher hash and size.
QCoro::Task<MediaRef> MediaService::uploadShared(QByteArray bytes, std::optional<qint64> height, QString mime,
                                                 std::optional<qint64> width) {
  Api& api = requireApi();
  const qint64 noted = _epoch;
  const QByteArray key = MediaCrypto::newKey();
  const QByteArray encrypted = MediaCrypto::encrypt(bytes, key);
  auto request = api.upload(encrypted, QueryMap{{QStringLiteral("public"), QStringLiteral("1")}});
  J answer = co_await std::move(request);
  const QString id = answer.str("id");
  // A changed account just skips the memory cache; the reference is returned all the same.
  if (_epoch == noted) remember(id, bytes, key);
  MediaRef ref;
  ref.id = id;
  ref.key = key;
  ref.size = bytes.size();
  ref.mime = mime;
  ref.name = QStringLiteral("sticker.png");
  ref.w = width;
  ref.h = height;
  co_return ref;
}

QCoro::Task<QString> MediaService::uploadPublic(QByteArray bytes, std::function<void(double)> onProgress) {
  // The bytes go out unencrypted. The public epoch is the one noted, because clearPublicMemory()
  // can empty this cache without raising _epoch.
  const qint64 noted = _publicEpoch;
  auto cache = publicCache();
  Api& api = requireApi();
  auto request = api.upload(bytes, QueryMap{{QStringLiteral("public"), QStringLiteral("1")}}, nullptr, nullptr,
                            onProgress);
  J answer = co_await std::move(request);
  const QString id = answer.str("id");
  if (_publicEpoch == noted) {
    try {
      auto put = cache->put(id, bytes);
      co_await std::move(put);
    } catch (...) {
    }
    // Compared again, since the cache may have been cleared during the write to disk. A failed
    // write does not keep the bytes out of memory.
    if (_publicEpoch == noted) _public.put(id, bytes);
  }
  co_return id;
}

}  // namespace pelk
