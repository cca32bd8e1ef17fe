#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "errors.h"
#include "transfer_channel.h"

namespace pelk {

// The failure of a transfer: a sentence for the user and whether a new attempt may succeed.
// badData marks damaged data from the peer: the attempt fails and the peer is told, but the
// blocks verified before stay good, so the next attempt resumes after them.
class TransferException : public PelkError {
 public:
  TransferException(QString message, bool retry, bool badData = false)
      : PelkError(std::move(message)), _retry(retry), _badData(badData) {}
  bool retry() const { return _retry; }
  bool badData() const { return _badData; }

 private:
  bool _retry;
  bool _badData;
};

struct TransferProtocol {
  qint64 frameSize;
  qint64 blockSize;
  static constexpr qint64 kBlockSize = 16777216;
  static const TransferProtocol dataChannel;
  static const TransferProtocol lan;
};

// A file being offered: reads give at most length bytes, fewer only at the end.
class TransferSource {
 public:
  virtual ~TransferSource() = default;
  virtual qint64 size() const = 0;
  virtual QCoro::Task<QByteArray> read(qint64 offset, qint64 length) = 0;
  virtual void close() = 0;
};

// Where a received file goes, resumable at verified offsets.
class ReceiveSink {
 public:
  virtual ~ReceiveSink() = default;
  // The offset to resume from (0 for a new file).
  virtual QCoro::Task<qint64> start() = 0;
  // Appends at the current end.
  virtual QCoro::Task<void> write(QByteArray bytes) = 0;
  // Every byte before offset is written and accepted.
  virtual QCoro::Task<void> verified(qint64 offset) = 0;
  virtual QCoro::Task<void> finish() = 0;
  // Releases the open file and keeps what was written.
  virtual QCoro::Task<void> pause() = 0;
  // Deletes what was written.
  virtual QCoro::Task<void> discard() = 0;
  // The final path after finish(), else nothing.
  virtual std::optional<QString> savedPath() const = 0;
};

using ProgressFn = std::function<void(qint64 offset)>;
// Payload bytes moved on the channel in this run, and bytes saved by compression.
using BytesFn = std::function<void(qint64 wireBytes, qint64 savedBytes)>;

// The gzip member of a piece when it saves enough to be worth sending, else nothing.
std::optional<QByteArray> compressPiece(const QByteArray& plain);

class FileSender {
 public:
  FileSender(std::shared_ptr<TransferChannel> channel, std::shared_ptr<TransferSource> source,
             TransferProtocol protocol, ProgressFn onProgress = {}, bool compress = true,
             BytesFn onBytes = {});
  // Completes once the receiver confirmed the whole file; fails with a TransferException.
  // The channel stays open.
  QCoro::Task<void> run();

 private:
  std::shared_ptr<TransferChannel> _channel;
  std::shared_ptr<TransferSource> _source;
  TransferProtocol _protocol;
  ProgressFn _onProgress;
  bool _compress;
  BytesFn _onBytes;
};

class FileReceiver {
 public:
  FileReceiver(std::shared_ptr<TransferChannel> channel, std::shared_ptr<ReceiveSink> sink,
               qint64 size, TransferProtocol protocol, bool verifyHashes, ProgressFn onProgress = {},
               BytesFn onBytes = {});
  // Completes after the sink was finished and "ok" went out; fails with a TransferException
  // or the sink's own error, after pausing the sink.
  QCoro::Task<void> run();

 private:
  QCoro::Task<void> receive(MessageReader& reader, qint64 resumeOffset);
  std::shared_ptr<TransferChannel> _channel;
  std::shared_ptr<ReceiveSink> _sink;
  qint64 _size;
  TransferProtocol _protocol;
  bool _verifyHashes;
  ProgressFn _onProgress;
  BytesFn _onBytes;
};

}  // namespace pelk
