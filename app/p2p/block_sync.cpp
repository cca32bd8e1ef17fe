#include "block_sync.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <unistd.h>

#include "errors.h"
#include "media/media_util.h"
#include "spawn.h"

namespace pelk {

namespace {

QString writeFailed(const QString& path) { return QStringLiteral("Не удалось записать ") + path; }

}  // namespace

QCoro::Task<void> P2pBlockSync::start(QFile& file, qint64 offset, Chain& chain, AfterSync after) {
  auto previous = settle();
  co_await previous;
  throwIfFailed();
  if (!file.flush()) throw FileError(writeFailed(file.fileName()));
  // The worker syncs through a descriptor of its own, so the file may close meanwhile.
  const int fd = ::dup(file.handle());
  if (fd < 0) throw FileError(writeFailed(file.fileName()));
  QFuture<QString> result = QtConcurrent::run([fd, offset, path = file.fileName(), after = std::move(after)] {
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
  _pending = Pending{offset, result};
  // Chain outlives neither its owner nor this; the owner's jobs keep both alive while queued.
  const auto settleLater = [](QFuture<QString> ended, std::weak_ptr<bool> alive, P2pBlockSync* self,
                              Chain* chain) -> QCoro::Task<void> {
    co_await ended;
    if (alive.expired()) co_return;
    auto job = chain->run([self, alive]() -> QCoro::Task<void> {
      if (alive.expired()) co_return;
      auto settled = self->settle();
      co_await settled;
    });
    co_await job;
  };
  spawn(settleLater(result, _alive, this, &chain), QStringLiteral("запись на диск"));
}

QCoro::Task<void> P2pBlockSync::settle() {
  if (!_pending) co_return;
  QFuture<QString> result = _pending->result;
  const qint64 offset = _pending->offset;
  co_await result;
  _pending.reset();
  const QString failure = result.result();
  if (!failure.isEmpty()) {
    _failure = failure;
    co_return;
  }
  try {
    if (_onDurable) _onDurable(offset);
  } catch (const std::exception& e) {
    _failure = errorText(e);
  }
}

void P2pBlockSync::throwIfFailed() const {
  if (_failure) throw FileError(*_failure);
}

}  // namespace pelk
