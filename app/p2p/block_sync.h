#pragma once
#include <QFile>
#include <QFuture>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chain.h"

namespace pelk {

// Makes the verified bytes of a partial file durable on a worker, so the event loop never
// waits for the disk: the writing goes on while blocks are synced. Written data is handed to
// the disk every few megabytes, so the sync at a block's end finds little left. One sync
// runs at a time; blocks verified meanwhile are synced together by the next one, and the
// writer is held back only while more than kMaxBehind bytes wait for it. An offset is handed
// on only once its sync succeeded. Every call runs on the owner's chain.
class P2pBlockSync {
 public:
  // Runs on the worker once the data is on the disk (writes an offset file, say); throws a
  // FileError when it fails.
  using AfterSync = std::function<void(qint64 offset)>;
  // Runs on the owner's thread with an offset that is now durable.
  using Durable = std::function<void(qint64 offset)>;

  static constexpr qint64 kWritebackStep = 4 << 20;
  static constexpr qint64 kMaxBehind = 64 << 20;

  explicit P2pBlockSync(Durable onDurable) : _onDurable(std::move(onDurable)) {}
  ~P2pBlockSync();
  P2pBlockSync(const P2pBlockSync&) = delete;
  P2pBlockSync& operator=(const P2pBlockSync&) = delete;

  // After each write: once kWritebackStep bytes were written since the last hand-over, starts
  // writing them to the disk on a worker without waiting for it.
  void wrote(QFile& file);
  // Flushes Qt's buffer and has everything written to file so far synced, then offset handed
  // on; chain settles it once the sync ended, without waiting for the next call. Throws a
  // FileError on a failure, also an earlier one.
  QCoro::Task<void> start(QFile& file, qint64 offset, Chain& chain, AfterSync after = {});
  // Waits until every offset asked for is handed on; a failure is kept for throwIfFailed().
  QCoro::Task<void> settle();
  void throwIfFailed() const;
  // Forgets a failure and the written count: the file was opened again at offset.
  void reset(qint64 offset);

 private:
  struct Request {
    qint64 offset;
    int fd;  // a descriptor of the sync's own
    QString path;
    AfterSync after;
  };
  struct Pending {
    quint64 id;
    qint64 offset;
    QFuture<QString> result;  // empty on success, else the error
  };
  void launch(Request request);
  // Waits for the running sync, hands its offset on and starts the queued one.
  QCoro::Task<void> advance();

  Durable _onDurable;
  Chain* _chain = nullptr;
  quint64 _launched = 0;
  std::optional<Pending> _pending;
  std::optional<Request> _queued;
  std::optional<QString> _failure;
  qint64 _handedOver = 0;  // written bytes below this were handed to the disk
  std::shared_ptr<std::atomic<bool>> _writingBack = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace pelk
