// The reading side of the media service: fetches, public pictures and the playback source.
#include <QPointer>
#include <algorithm>

#include "crypto_error.h"
#include "media_service.h"
#include "media_service_internal.h"
#include "hashing.h"
#include "net/api.h"

namespace pelk {

using namespace media_service_detail;

// Looks up by id alone and names no key, so an entry remembered under whichever key counts as a
// hit and moves to the most recent place. fetch passes ref.key as well and is stricter.
std::optional<QByteArray> MediaService::cached(const QString& id) { return _private.get(id); }

namespace {

// An already finished task for callbacks that must return one but do their work before returning,
// such as onCorrupt in openProgressive.
QCoro::Task<void> nothingToDo() { co_return; }

// The whole body of a file, stopped as soon as it passes maxBytes: the server chooses what it
// sends, the reference says how much there is.
QCoro::Task<QByteArray> downloadAtMost(Api& api, QString path, qint64 maxBytes,
                                       std::function<void(double)> onProgress) {
  constexpr qint64 kGapMs = 45'000;
  auto opening = api.downloadResponse(std::move(path));
  std::unique_ptr<HttpStream> stream = co_await std::move(opening);
  const auto length = stream->contentLength();
  // A declared length over the limit ends the download before a chunk is read. The check inside
  // the loop covers a missing or understated length: with maxBytes 100 and chunks of 60 and 50
  // bytes, the second brings out to 110 and throws, so the buffer passes the limit by no more than
  // one chunk.
  if (length && *length > maxBytes) throw StateError(QStringLiteral("Размер файла не совпал"));
  QByteArray out;
  while (true) {
    auto reading = stream->next(kGapMs);
    std::optional<QByteArray> chunk = co_await std::move(reading);
    if (!chunk) break;
    out += *chunk;
    if (out.size() > maxBytes) throw StateError(QStringLiteral("Размер файла не совпал"));
    // Progress needs a declared, positive length; without one the callback stays silent, and zero
    // is excluded because it is the divisor.
    if (length && *length > 0 && onProgress) onProgress(double(out.size()) / double(*length));
  }
  co_return out;
}

}  // namespace

// Joins the id and the key in Base64, so two references to one file with different keys get
// separate loads and neither receives bytes opened with the other's key.
QString MediaService::inFlightKey(const MediaRef& ref) {
  return ref.id + QLatin1Char(':') + QString::fromLatin1(ref.key.toBase64());
}

// Creates the value on first request and returns the same object for that id while its map entry
// lives. The map owns it, so callers must not delete it; load holds it through a QPointer, which
// turns null if the entry goes.
MediaProgressValue* MediaService::progressOf(const QString& id) {
  auto& slot = _progress[id];
  if (!slot) slot = std::make_unique<MediaProgressValue>();
  return slot.get();
}

QCoro::Task<QByteArray> MediaService::fetch(MediaRef ref, Cancellation cancellation,
                                            std::function<void(double)> onProgress,
                                            std::function<void(bool)> onReconnect) {
  if (cancellation && cancellation->cancelled()) throw TransferCancelled();
  // A memory hit returns before an API object is required, but it must carry the same key as the
  // reference.
  if (auto hit = _private.get(ref.id, ref.key)) co_return std::move(*hit);
  requireApi();
  const qint64 noted = _epoch;
  auto cache = cipherCache();
  auto saved = downloads();
  // A cancellable fetch runs its own load, so cancelling it cannot end the load other callers are
  // waiting on. The price is that two such fetches of one file do not share work.
  if (cancellation) {
    auto own = load(ref, cancellation, onProgress, onReconnect, noted, cache, saved);
    co_return co_await std::move(own);
  }
  // Loads are shared only between references with the same key.
  const QString flight = inFlightKey(ref);
  std::shared_ptr<SharedResult<QByteArray>> shared = _privateInFlight.value(flight);
  if (!shared) {
    shared = startShared(loadShared(ref, noted, cache, saved, onProgress, onReconnect));
    // A load can finish before startShared returns, and loadShared has then already done its
    // removal. Inserting it afterwards would leave a finished entry that nothing takes out, hence
    // the done() test. Callers that join an entry wait for its result, while the callbacks in use
    // are those of the caller that started it.
    if (!shared->done()) _privateInFlight.insert(flight, shared);
  }
  SharedResult<QByteArray>::Awaiter waiting{shared};
  co_return co_await waiting;
}

QCoro::Task<QByteArray> MediaService::loadShared(MediaRef ref, qint64 noted, std::shared_ptr<CipherCache> cache,
                                                 std::shared_ptr<Downloads> saved,
                                                 std::function<void(double)> onProgress,
                                                 std::function<void(bool)> onReconnect) {
  std::exception_ptr failure;
  QByteArray plain;
  try {
    auto inner = load(ref, nullptr, onProgress, onReconnect, noted, cache, saved);
    plain = co_await std::move(inner);
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is held back so that the entry is removed on success and on error alike. After an
  // epoch change the map may already hold a newer load under the same key, so an outdated one
  // leaves it untouched.
  if (_epoch == noted) _privateInFlight.remove(inFlightKey(ref));
  if (failure) std::rethrow_exception(failure);
  co_return plain;
}

QCoro::Task<QByteArray> MediaService::load(MediaRef ref, Cancellation cancellation,
                                           std::function<void(double)> onProgress,
                                           std::function<void(bool)> onReconnect, qint64 noted,
                                           std::shared_ptr<CipherCache> cache,
                                           std::shared_ptr<Downloads> saved) {
  const QString id = ref.id;
  // Only loads without a cancellation drive the value shared by id; a cancellable one reports to
  // its own callback alone, so it does not disturb what others observe.
  QPointer<MediaProgressValue> notifier = cancellation ? nullptr : progressOf(id);
  auto report = [this, noted, cancellation, notifier, onProgress](double v) {
    if (_epoch != noted || (cancellation && cancellation->cancelled())) return;
    if (notifier) notifier->set(v);
    if (onProgress) onProgress(v);
  };
  auto check = [&] {
    if (cancellation) cancellation->check();
  };

  if (saved) {
    auto read = saved->read(id);
    std::optional<QByteArray> copy = co_await std::move(read);
    check();
    checkEpoch(noted);
    // The saved copy is compared with the plain size and returned without decoding. One of another
    // length is passed over and the search goes on with the encrypted cache.
    if (copy && copy->size() == ref.size) {
      remember(id, *copy, ref.key);
      co_return std::move(*copy);
    }
  }

  // The shared value outlives a load and may still stand at 1.0 from an earlier one, so it is set
  // back before the slower sources are tried.
  report(0.0);
  std::optional<QByteArray> plain;
  {
    auto get = cache->get(id);
    std::optional<QByteArray> copy = co_await std::move(get);
    check();
    if (copy) {
      // A copy that does not open with this reference's key is left alone: the key may be
      // the wrong one. A good copy from the server replaces it below.
      try {
        auto decode = decodeMedia(*copy, ref.key, std::nullopt);
        plain = co_await std::move(decode);
      } catch (...) {
        plain.reset();
      }
    }
  }

  if (!plain) {
    check();
    auto replica = replicaOrNone(ref, report, cancellation);
    std::optional<QByteArray> encrypted = co_await std::move(replica);
    // replicaOrNone turns a cancelled fetch into none as well, so this check tells a cancellation
    // from a missing replica before the server is asked.
    if (!encrypted) check();
    checkEpoch(noted);
    if (!encrypted) {
      Api& api = requireApi();
      try {
        // Nothing past the reference's size is taken in.
        const qint64 expected = ref.cipherSize.value_or(cipherLength(ref.size));
        if (!cancellation) {
          auto whole = downloadAtMost(api, mediaPath(id), expected, report);
          QByteArray body = co_await std::move(whole);
          encrypted = std::move(body);
        } else {
          QByteArray body;
          auto chunks = api.downloadResuming(mediaPath(id), cancellation, ref.cipherSize, onReconnect);
          QCORO_FOREACH(const QByteArray& chunk, chunks) {
            body += chunk;
            if (body.size() > expected) throw StateError(QStringLiteral("Размер файла не совпал"));
            report(expected > 0 ? std::clamp(double(body.size()) / double(expected), 0.0, 1.0) : 0.0);
          }
          encrypted = std::move(body);
        }
      } catch (const ApiError& e) {
        // Status 410 means the server no longer holds the file. As the replica was already tried
        // above, it becomes the offline error; other statuses pass through unchanged.
        if (e.status() == 410) throw mediaOfflineError();
        throw;
      }
    }
    // Replica and server bytes take the same path from here: decoded with the reference's hash,
    // then measured, and only then written to the encrypted cache, so bytes that fail either step
    // are not kept.
    auto decode = decodeMedia(*encrypted, ref.key, ref.cipherHash);
    QByteArray opened = co_await std::move(decode);
    check();
    if (opened.size() != ref.size) throw StateError(QStringLiteral("Размер файла не совпал"));
    checkEpoch(noted);  // a copy for an account that is gone is not kept
    auto stored = keep(cache, id, *encrypted, ref.chat, std::nullopt);
    co_await std::move(stored);
    plain = std::move(opened);
  }

  // Writing the copy suspended this coroutine, so cancellation and epoch are tested again before
  // memory is touched. The size test that follows matters for a plain text opened from the cache,
  // which has not been measured yet.
  check();
  checkEpoch(noted);
  if (plain->size() != ref.size) throw StateError(QStringLiteral("Размер файла не совпал"));
  report(1.0);
  remember(id, *plain, ref.key);
  co_return std::move(*plain);
}

// Drops the plain bytes from memory first, then the encrypted copy on disk, and announces only
// once that removal has finished. A copy in downloads() is not touched.
QCoro::Task<void> MediaService::forget(QString id) {
  _private.remove(id);
  auto cache = cipherCache();
  auto drop = cache->remove(id);
  co_await std::move(drop);
  if (replicaAnnouncer) replicaAnnouncer();
}

QCoro::Task<QByteArray> MediaService::fetchPublic(QString id) {
  // Contact pictures come from the account's callback and bypass the public memory, the disk cache
  // and the shared loads.
  if (id.startsWith(QLatin1String("private-contact:"))) {
    if (!_account.contactPicture) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto picture = _account.contactPicture(id);
    co_return co_await std::move(picture);
  }
  if (auto hit = _public.get(id)) co_return std::move(*hit);
  const qint64 noted = _publicEpoch;
  requireApi();
  auto cache = publicCache();
  std::shared_ptr<SharedResult<QByteArray>> shared = _publicInFlight.value(id);
  if (!shared) {
    shared = startShared(loadPublic(id, noted, cache));
    // As in fetch, a load that has already finished is not inserted, because its own removal has
    // run.
    if (!shared->done()) _publicInFlight.insert(id, shared);
  }
  SharedResult<QByteArray>::Awaiter waiting{shared};
  co_return co_await waiting;
}

QCoro::Task<QByteArray> MediaService::loadPublic(QString id, qint64 noted, std::shared_ptr<PublicMediaCache> cache) {
  const QString cancelled = QStringLiteral("Загрузка миниатюры отменена");
  std::exception_ptr failure;
  QByteArray bytes;
  try {
    std::optional<QByteArray> hit;
    try {
      auto get = cache->get(id);
      hit = co_await std::move(get);
    } catch (...) {
      // The disk cache is only a shortcut here: a failed read counts as a miss, and a failed write
      // below still lets the downloaded picture be returned.
      hit.reset();
    }
    if (_publicEpoch != noted) throw StateError(cancelled);
    if (!hit) {
      // A public picture is no larger than what memory keeps of one.
      auto download = downloadAtMost(requireApi(), mediaPath(id), kPublicItemLimit, nullptr);
      QByteArray body = co_await std::move(download);
      if (_publicEpoch != noted) throw StateError(cancelled);
      try {
        auto put = cache->put(id, body);
        co_await std::move(put);
      } catch (...) {
      }
      hit = std::move(body);
    }
    // The epoch is compared after each suspension, so a load begun before the public epoch moved
    // on ends with an error and does not refill the memory.
    if (_publicEpoch != noted) throw StateError(cancelled);
    _public.put(id, *hit);
    bytes = *hit;
  } catch (...) {
    failure = std::current_exception();
  }
  if (_publicEpoch == noted) _publicInFlight.remove(id);
  if (failure) std::rethrow_exception(failure);
  co_return bytes;
}

QCoro::Task<void> MediaService::clearPublicCache() {
  clearPublicMemory();
  auto cache = publicCache();
  auto clearing = cache->clear();
  co_await std::move(clearing);
}

QCoro::Task<std::unique_ptr<ProgressiveMediaSource>> MediaService::openProgressive(MediaRef ref,
                                                                                   std::optional<QByteArray> bytes) {
  const qint64 noted = _epoch;
  QPointer<MediaService> self(this);
  // Tests the service pointer before its epoch, since a reader can outlive the service. The reader
  // therefore stops being live on destruction as well as on an account change.
  auto live = [self, noted] { return self && self->_epoch == noted; };
  std::shared_ptr<EncryptedMediaReader> reader;
  if (bytes) {
    reader = std::make_shared<MemoryMediaReader>(ref, *bytes, live);
  } else {
    QPointer<Api> api(&requireApi());
    auto cache = cipherCache();
    const QString id = ref.id;
    // After a block of the kept copy failed to open, reads go to the server; the kept copy
    // is dropped only where the server's bytes differ from it, not for a wrong key.
    auto fromServer = std::make_shared<bool>(false);
    // Once the server no longer holds the file, every range comes from one copy of another
    // device, fetched once.
    auto offline = std::make_shared<std::shared_ptr<SharedResult<QByteArray>>>();
    // This lambda is not a coroutine: it copies its captures into the arguments of rangeRead, so
    // the returned task does not depend on the lambda staying alive. fromServer is read at each
    // call, so a change made by onCorrupt takes effect from the next range.
    auto read = [self, noted, cache, api, ref, fromServer, offline](qint64 first, qint64 last) -> QCoro::Task<QByteArray> {
      if (!self || self->_epoch != noted) throw StateError(accountChangedText());
      // Entries are keyed by epoch and id, so epoch 3 and id abc give 3:abc, and an upload from an
      // earlier epoch is not found.
      const QByteArray recent = self->_recentUploads.value(QString::number(noted) + QLatin1Char(':') + ref.id);
      return self->rangeRead(cache, api, ref, recent, first, last, *fromServer, offline, noted);
    };
    auto onCorrupt = [fromServer]() -> QCoro::Task<void> {
      *fromServer = true;
      return nothingToDo();
    };
    reader = std::make_shared<EncryptedMediaReader>(ref, read, live, onCorrupt);
  }
  auto open = ProgressiveMediaSource::open(reader);
  co_return co_await std::move(open);
}

QCoro::Task<QByteArray> MediaService::rangeRead(std::shared_ptr<CipherCache> cache, QPointer<Api> api, MediaRef ref,
                                                QByteArray recent, qint64 first, qint64 last, bool fromServer,
                                                std::shared_ptr<std::shared_ptr<SharedResult<QByteArray>>> offline,
                                                qint64 noted) {
  const QString id = ref.id;
  // Both ends of a range are inclusive: first 100 and last 199 give 100 bytes, and last must be
  // below the size. The same arithmetic applies to the offline copy at the end.
  if (!recent.isEmpty() && last < recent.size()) co_return recent.mid(first, last - first + 1);
  // The disk copy is skipped while a cache write is pending, whichever file it belongs to, and
  // after a block failed to open.
  if (_pendingCopies.empty() && !fromServer) {
    auto range = cache->readRange(id, first, last);
    std::optional<QByteArray> part = co_await std::move(range);
    if (part) co_return std::move(*part);
  }
  if (!*offline) {
    if (!api) throw StateError(QStringLiteral("Нет соединения с сервером"));
    bool gone = false;
    try {
      auto download = api->downloadRange(mediaPath(id), first, last);
      QByteArray served = co_await std::move(download);
      if (fromServer) {
        auto range = cache->readRange(id, first, last);
        std::optional<QByteArray> kept = co_await std::move(range);
        // Equal bytes mean the kept copy matches the server and the failure to open lies
        // elsewhere, for instance in the key, so it stays. Only a difference removes it.
        if (kept && *kept != served) {
          auto drop = cache->remove(id);
          co_await std::move(drop);
        }
      }
      co_return served;
    } catch (const ApiError& e) {
      if (e.status() != 410) throw;
      gone = true;
    }
    // Tested again because another range may have started the offline fetch while this one was
    // waiting for the server; both then share a single copy.
    if (gone && !*offline) *offline = SharedResult<QByteArray>::start(offlineCopy(ref, cache, noted));
  }
  auto shared = *offline;
  SharedResult<QByteArray>::Awaiter waiting{shared};
  const QByteArray whole = co_await waiting;
  // mid would quietly return fewer bytes for a range past the end, so that case is made an error.
  if (last >= whole.size()) throw StateError(QStringLiteral("Размер файла не совпал"));
  co_return whole.mid(first, last - first + 1);
}

QCoro::Task<QByteArray> MediaService::offlineCopy(MediaRef ref, std::shared_ptr<CipherCache> cache, qint64 noted) {
  QPointer<MediaService> self(this);
  auto replica = replicaOrNone(ref, {}, nullptr);
  std::optional<QByteArray> encrypted = co_await std::move(replica);
  // The service may have been destroyed during the wait, so the pointer is tested before
  // checkEpoch touches a member.
  if (!self) throw StateError(accountChangedText());
  checkEpoch(noted);
  if (!encrypted) throw mediaOfflineError();
  // Measured against the encrypted size before keep, so a copy of the wrong length does not reach
  // the cache.
  if (encrypted->size() != ref.cipherSize.value_or(cipherLength(ref.size))) {
    throw StateError(QStringLiteral("Размер файла не совпал"));
  }
  auto stored = keep(cache, ref.id, *encrypted, ref.chat, std::nullopt);
  co_await std::move(stored);
  co_return std::move(*encrypted);
}

// A missing fetcher, a failed fetch and a cancelled one all come back as none, so a caller that
// has a cancellation must check it afterwards, as load does.
QCoro::Task<std::optional<QByteArray>> MediaService::replicaOrNone(MediaRef ref, std::function<void(double)> onProgress,
                                                                   Cancellation cancellation) {
  if (!replicaFetcher) co_return std::nullopt;
  try {
    auto fetching = replicaFetcher(ref, std::move(onProgress), cancellation);
    co_return co_await std::move(fetching);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace pelk
