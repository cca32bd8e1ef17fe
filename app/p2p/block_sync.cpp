/*
 * Makes written file data durable on pool threads while the writer goes on. Full syncs run one at
 * a time with at most one more request waiting; each finished sync reports its offset through
 * _onDurable and launches the waiting one. Between syncs, wrote() starts early writeback so that
 * less is left for the sync. A failure is kept as text and thrown from a later start() or
 * throwIfFailed().
 */
#include "block_sync.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <fcntl.h>
#include <unistd.h>

#include "errors.h"
#include "media/media_util.h"
#include "spawn.h"

namespace pelk {

namespace {

QString writeFailed(const QString& path) { return QStringLiteral("Не удалось записать ") + path; }

}  // namespace

// Only the waiting request's descriptor is still owned here; a launched sync closes its own.
P2pBlockSync::~P2pBlockSync() {
  if (_queued) ::close(_queued->fd);
}

void P2pBlockSync::wrote(QFile& file) {
  const qint64 end = file.pos();
  // While a writeback runs, _handedOver stays put, so the next accepted call covers the skipped
  // range too.
  if (end - _handedOver < kWritebackStep || _writingBack->load()) return;
  // Without a descriptor the sync at the block's end writes it all.
  const int fd = ::dup(file.handle());
  if (fd < 0) return;
  const qint64 from = _handedOver;
  _handedOver = end;
  _writingBack->store(true);
  (void)QtConcurrent::run([fd, from, end, busy = _writingBack] {
    ::sync_file_range(fd, from, end - from, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
    busy->store(false);
  });
}

QCoro::Task<void> P2pBlockSync::start(QFile& file, qint64 offset, Chain& chain, AfterSync after) {
  _chain = &chain;
  // Collecting a finished sync first frees the slot, so this request can often launch at once.
  if (_pending && _pending->result.isFinished()) {
    auto advanced = advance();
    co_await advanced;
  }
  throwIfFailed();
  // fdatasync sees only what the kernel has, so QFile's own buffer must be emptied first.
  if (!file.flush()) throw FileError(writeFailed(file.fileName()));
  // The sync works on a descriptor of its own, so the file may close meanwhile.
  const int fd = ::dup(file.handle());
  if (fd < 0) throw FileError(writeFailed(file.fileName()));
  _handedOver = std::max(_handedOver, file.pos());
  Request request{offset, fd, file.fileName(), std::move(after)};
  if (!_pending) {
    launch(std::move(request));
    co_return;
  }
  if (_queued) ::close(_queued->fd);  // this request covers it
  _queued = std::move(request);
  // Holds the writer back when it is too far ahead. Once advance() has launched the request queued
  // above, the distance is zero and the loop ends.
  while (_pending && !_failure && offset - _pending->offset > kMaxBehind) {
    auto advanced = advance();
    co_await advanced;
  }
  throwIfFailed();
}

void P2pBlockSync::launch(Request request) {
  const quint64 id = ++_launched;
  QFuture<QString> result = QtConcurrent::run(
      [fd = request.fd, offset = request.offset, path = request.path, after = std::move(request.after)] {
        // Errors leave the worker as text, and an empty string means success. The after callback
        // runs only once the data is synced.
        const bool synced = ::fdatasync(fd) == 0;
        ::close(fd);
        if (!synced) return writeFailed(path);
        try {
          if (after) after(offset);
        } catch (const std::exception& e) {
          return errorText(e);
        } catch (...) {
          return writeFailed(path);
        }
        return QString();
      });
  _pending = Pending{id, request.offset, result};
  // Chain outlives neither its owner nor this; the owner's jobs keep both alive while queued.
  const auto settleLater = [](QFuture<QString> ended, quint64 id, std::weak_ptr<bool> alive, P2pBlockSync* self,
                              Chain* chain) -> QCoro::Task<void> {
    co_await ended;
    if (alive.expired()) co_return;
    auto job = chain->run([self, alive, id]() -> QCoro::Task<void> {
      // This sync only: the chain must not wait for a later one.
      if (alive.expired() || !self->_pending || self->_pending->id != id) co_return;
      auto advanced = self->advance();
      co_await advanced;
    });
    co_await job;
  };
  spawn(settleLater(result, id, _alive, this, _chain), QStringLiteral("запись на диск"));
}

QCoro::Task<void> P2pBlockSync::advance() {
  if (!_pending) co_return;
  // The future is copied since _pending is cleared before the result is read.
  QFuture<QString> result = _pending->result;
  const qint64 offset = _pending->offset;
  co_await result;
  _pending.reset();
  const QString failure = result.result();
  if (!failure.isEmpty()) {
    _failure = failure;
  } else {
    try {
      if (_onDurable) _onDurable(offset);
    } catch (const std::exception& e) {
      _failure = errorText(e);
    }
  }
  if (auto next = std::exchange(_queued, std::nullopt)) {
    // After a failure the waiting request is dropped unsynced, and its descriptor has to be closed
    // here.
    if (_failure) {
      ::close(next->fd);
    } else {
      launch(std::move(*next));
    }
  }
}

QCoro::Task<void> P2pBlockSync::settle() {
  // One pass may launch the waiting request, hence the loop. Failures are not thrown here.
  while (_pending) {
    auto advanced = advance();
    co_await advanced;
  }
}

void P2pBlockSync::throwIfFailed() const {
  if (_failure) throw FileError(*_failure);
}

void P2pBlockSync::reset(qint64 offset) {
  _failure.reset();
  // Unlike start(), which only moves this mark forward, a reset may move it back.
  _handedOver = offset;
}

}  // namespace pelk
