// Saving attachments to the download folder: whole below 32 MiB, else a decrypting stream.
#include <QCryptographicHash>
#include <cmath>

#include "attachment_download.h"
#include "crypto_error.h"
#include "media_crypto.h"
#include "media_service.h"
#include "media_service_internal.h"
#include "hashing.h"
#include "net/api.h"

namespace pelk {

using namespace media_service_detail;

AttachmentDownload* MediaService::saveJobOf(const QString& id) const {
  auto it = _saveJobs.find(id);
  return it == _saveJobs.end() ? nullptr : it->second.data();
}

// Saves are shared per attachment id: a call that finds a running job waits for that job's result,
// so both callers get the same path or the same failure.
QCoro::Task<std::optional<QString>> MediaService::saveAttachment(MediaRef ref) {
  if (AttachmentDownload* running = saveJobOf(ref.id)) {
    SharedResult<std::optional<QString>>::Awaiter joined{running->done};
    co_return co_await joined;
  }
  auto* job = new AttachmentDownload(ref.size, this);
  // Copied out before the save starts, because runSave hands the job to deleteLater when it ends
  // and this result is still awaited afterwards.
  std::shared_ptr<SharedResult<std::optional<QString>>> done = job->done;
  job->startMeter();
  // The entry must be in place before runSave is called: a QCoro task runs at once up to its first
  // suspension, and runSave removes the entry itself when it ends.
  _saveJobs[ref.id] = job;
  fillShared(runSave(ref, job), done);
  ++_saveJobsVersion;
  emit saveJobsChanged();
  SharedResult<std::optional<QString>>::Awaiter waiting{done};
  co_return co_await waiting;
}

// Runs one job to its end. A failure is held in an exception_ptr, so that stopping the meter,
// dropping the map entry and deleting the job happen on success and failure alike.
QCoro::Task<std::optional<QString>> MediaService::runSave(MediaRef ref, AttachmentDownload* job) {
  QPointer<AttachmentDownload> guard(job);
  const Cancellation cancellation = job->cancellation();
  // The callbacks can be called after the job has been destroyed; through the QPointer they then
  // do nothing.
  auto progress = [guard](qint64 bytes) {
    if (guard) guard->setRaw(bytes);
  };
  auto onReconnect = [guard](bool on) {
    if (guard) guard->reconnect(on);
  };
  std::exception_ptr failure;
  std::optional<QString> path;
  try {
    auto save = saveAttachmentBody(ref, progress, cancellation, onReconnect);
    path = co_await std::move(save);
  } catch (...) {
    failure = std::current_exception();
  }
  if (guard) guard->stopMeter();
  auto it = _saveJobs.find(ref.id);
  // Removes the entry only if it still belongs to this job, so another job registered under the
  // same id stays.
  if (it != _saveJobs.end() && it->second == job) {
    _saveJobs.erase(it);
    ++_saveJobsVersion;
    emit saveJobsChanged();
  }
  if (guard) guard->deleteLater();
  if (failure) {
    // After a cancel, whatever error ended the transfer is reported as TransferCancelled, so
    // callers need not recognise the secondary errors a cancel causes.
    if (cancellation->cancelled()) throw TransferCancelled();
    std::rethrow_exception(failure);
  }
  co_return path;
}

// Tries the sources in order for a large file: the encrypted cache, the server, then another
// device. Each goes through saveStream with a differently built stream, and progress returns to
// zero before the next source starts.
QCoro::Task<std::optional<QString>> MediaService::saveAttachmentBody(MediaRef ref,
                                                                     std::function<void(qint64)> progress,
                                                                     Cancellation cancellation,
                                                                     std::function<void(bool)> onReconnect) {
  cancellation->check();
  auto index = downloads();
  if (!index) throw StateError(QStringLiteral("Папка загрузок недоступна"));
  const QString name = ref.name.isEmpty() ? QStringLiteral("файл") : ref.name;
  const qint64 size = ref.size;
  // Turns the fractions reported by fetches into bytes, the unit the job's meter takes. For a size
  // of 4001, a fraction of 0.5 gives 2000.5, which rounds to 2001.
  auto bytesOf = [size](double fraction) { return qint64(std::llround(fraction * double(size))); };

  // The comparison is strict, so a file of exactly the limit is streamed.
  if (size < kWholeSaveLimit) {
    QPointer<MediaService> self(this);
    Downloads::Load load = [self, ref, cancellation, progress, onReconnect, bytesOf]() -> QCoro::Task<QByteArray> {
      if (!self) throw StateError(accountChangedText());
      return self->fetch(ref, cancellation, [progress, bytesOf](double f) { progress(bytesOf(f)); }, onReconnect);
    };
    auto save = index->save(ref.id, name, load, cancellation);
    co_return co_await std::move(save);
  }

  Api& api = requireApi();
  QPointer<Api> apiRef(&api);
  auto cache = cipherCache();
  // Taken once, before any source is tried, so every stream opened later is compared with the
  // account the save began under, not the one current when it opens.
  const qint64 noted = _epoch;
  QPointer<MediaService> self(this);
  // Common last stage of all three sources. A copyLength asks for the ciphertext to be written to
  // the cache as it passes; measuring asks for progress to be reported from decryption.
  auto stream = [self, ref, progress, cancellation, noted, cache](QCoro::AsyncGenerator<QByteArray> encrypted,
                                                                  std::optional<qint64> copyLength, bool measuring) {
    return self->decryptingStream(ref, std::move(encrypted), copyLength, measuring, progress, cancellation, noted,
                                  cache);
  };

  // A copy in the encrypted cache.
  {
    auto reading = cache->readStream(ref.id);
    std::optional<QCoro::AsyncGenerator<QByteArray>> cachedStream = co_await std::move(reading);
    if (cachedStream) {
      // Downloads::Open must be copyable and the generator can only be moved, hence the shared
      // holder. The stream is moved out on the call, so this open serves a single use.
      auto shared = std::make_shared<std::optional<QCoro::AsyncGenerator<QByteArray>>>(std::move(cachedStream));
      Downloads::Open open = [shared, stream]() {
        QCoro::AsyncGenerator<QByteArray> source = std::move(**shared);
        // No copyLength, since these bytes come from the cache already.
        return stream(std::move(source), std::nullopt, true);
      };
      bool damaged = false;
      try {
        auto save = index->saveStream(ref.id, name, size, open, cancellation);
        std::optional<QString> path = co_await std::move(save);
        co_return path;
      } catch (const PelkCryptoException&) {
        // Only a crypto failure leads on to the server; other errors leave the method. The flag is
        // needed because co_await is not allowed inside a catch handler.
        damaged = true;
      }
      if (damaged) {
        cancellation->check();
        auto drop = cache->remove(ref.id);
        co_await std::move(drop);
        progress(0);
      }
    }
  }

  // The server, resuming after breaks.
  const qint64 copyLength = ref.cipherSize.value_or(cipherLength(size));
  Downloads::Open fromServer = [apiRef, ref, cancellation, onReconnect, stream, copyLength]() {
    if (!apiRef) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto source = apiRef->downloadResuming(mediaPath(ref.id), cancellation, ref.cipherSize, onReconnect);
    return stream(std::move(source), copyLength, true);
  };
  try {
    auto save = index->saveStream(ref.id, name, size, fromServer, cancellation);
    std::optional<QString> path = co_await std::move(save);
    co_return path;
  } catch (const ApiError& e) {
    // Only 410 leads on to another device; any other status ends the save with that error.
    if (e.status() != 410) throw;
  }

  // 410: no copy on the server; another device may have one.
  if (onReconnect) onReconnect(false);
  progress(0);
  auto fetching = replicaOrNone(ref, [progress, bytesOf](double f) { progress(bytesOf(f)); }, cancellation);
  const std::optional<QByteArray> replica = co_await std::move(fetching);
  cancellation->check();
  if (!replica) {
    throw ApiError(410, QStringLiteral("media_offline"),
                   QStringLiteral("Копии файла сейчас недоступны. Попросите участника с файлом открыть Pelk."));
  }
  const QByteArray bytes = *replica;
  // The replica is whole in memory, so it is wrapped as a one-chunk stream. The lambda captures
  // nothing and takes the bytes by value, so they live in the generator's own frame.
  Downloads::Open fromReplica = [bytes, stream]() {
    auto one = [](QByteArray b) -> QCoro::AsyncGenerator<QByteArray> { co_yield b; };
    // Measuring is off because replicaOrNone has already reported progress for these bytes;
    // decryption would count them a second time.
    return stream(one(bytes), qint64(bytes.size()), false);
  };
  auto save = index->saveStream(ref.id, name, size, fromReplica, cancellation);
  co_return co_await std::move(save);
}

namespace {
// Passes ciphertext through unchanged while hashing it and writing it to the cache copy. The
// digest is set only after the last chunk, so it stays empty if reading stops early. copy points
// at the caller's variable, which must outlive this generator.
QCoro::AsyncGenerator<QByteArray> checkedCipher(QCoro::AsyncGenerator<QByteArray> encrypted,
                                                std::shared_ptr<CipherCacheWrite>* copy,
                                                std::shared_ptr<QString> digest, std::optional<QString> expected,
                                                Cancellation cancellation, std::function<void()> checkEpoch) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QCORO_FOREACH(const QByteArray& chunk, encrypted) {
    if (cancellation) cancellation->check();
    checkEpoch();
    hash.addData(chunk);
    if (*copy) {
      try {
        (*copy)->write(chunk);
      } catch (...) {
        (*copy)->discard();
        // A failed cache write only gives up the copy. Resetting the caller's pointer also keeps
        // it from being published later, and the save itself goes on.
        copy->reset();
      }
    }
    QByteArray out = chunk;
    co_yield out;
  }
  *digest = QString::fromLatin1(hash.result().toHex());
  // The mismatch shows only after every chunk has been passed on, so the consumer may already hold
  // decrypted data; the exception is what makes the save fail.
  if (expected && *expected != *digest) throw PelkCryptoException(CryptoFault::DamagedMediaCopy);
}
}  // namespace

QCoro::AsyncGenerator<QByteArray> MediaService::decryptingStream(
    MediaRef ref, QCoro::AsyncGenerator<QByteArray> encrypted, std::optional<qint64> copyLength, bool measuring,
    std::function<void(qint64)> progress, Cancellation cancellation, qint64 noted,
    std::shared_ptr<CipherCache> cache) {
  std::shared_ptr<CipherCacheWrite> copy;
  if (copyLength) {
    // Caching is optional here: if the write cannot be opened, decryption proceeds without a copy.
    try {
      auto begin = cache->beginWrite(*copyLength);
      std::unique_ptr<CipherCacheWrite> opened = co_await std::move(begin);
      copy = std::move(opened);
    } catch (...) {
      copy.reset();
    }
  }
  QPointer<MediaService> self(this);
  auto epochCheck = [self, noted] {
    if (!self || self->_epoch != noted) throw StateError(accountChangedText());
  };
  auto digest = std::make_shared<QString>();
  std::exception_ptr failure;
  try {
    auto checked = checkedCipher(std::move(encrypted), &copy, digest, ref.cipherHash, cancellation, epochCheck);
    std::function<void(qint64)> measure;
    if (measuring) measure = progress;
    auto plain = MediaCrypto::decryptStream(std::move(checked), ref.key, ref.size, measure);
    QCORO_FOREACH(const QByteArray& piece, plain) {
      QByteArray out = piece;
      co_yield out;
    }
    // Checked again after the last piece, since a cancel or account change may have come while the
    // consumer held it, and the copy must not be published then.
    if (cancellation) cancellation->check();
    epochCheck();
    // The exchange empties copy, so the discard below cannot touch a published one. An empty
    // digest means the ciphertext was not read to its end, and such a copy is discarded.
    if (copy && !digest->isEmpty()) publishCipherCopy(std::exchange(copy, nullptr), ref.id, *digest, ref.chat);
  } catch (...) {
    failure = std::current_exception();
  }
  if (copy) copy->discard();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pelk
