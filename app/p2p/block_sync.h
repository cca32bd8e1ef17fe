#pragma once
#include <QFile>
#include <QFuture>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chain.h"

namespace pelk {

// Makes the verified bytes of a partial file durable on a worker, so the event loop never
// waits for the disk: the sync of one block runs while the next block is written. At most
// one sync is pending; its offset is handed on only once it succeeded. Every call runs on
// the owner's chain.
class P2pBlockSync {
 public:
  // Runs on the worker once the data is on the disk (writes an offset file, say); throws a
  // FileError when it fails.
  using AfterSync = std::function<void(qint64 offset)>;
  // Runs on the owner's thread with an offset that is now durable.
  using Durable = std::function<void(qint64 offset)>;

  explicit P2pBlockSync(Durable onDurable) : _onDurable(std::move(onDurable)) {}
  P2pBlockSync(const P2pBlockSync&) = delete;
  P2pBlockSync& operator=(const P2pBlockSync&) = delete;

  // Settles the previous sync, flushes Qt's buffer and starts syncing everything written to
  // file so far; chain settles it again once it ended, so the offset is handed on without
  // waiting for the next call. Throws a FileError on a failure, also an earlier one.
  QCoro::Task<void> start(QFile& file, qint64 offset, Chain& chain, AfterSync after = {});
  // Waits for the pending sync and hands its offset on; a failure is kept for throwIfFailed().
  QCoro::Task<void> settle();
  void throwIfFailed() const;
  // Forgets a failure: the file was opened again.
  void reset() { _failure.reset(); }

 private:
  struct Pending {
    qint64 offset;
    QFuture<QString> result;  // empty on success, else the error
  };
  Durable _onDurable;
  std::optional<Pending> _pending;
  std::optional<QString> _failure;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
