/*
 * Lets protocol tests run a sender and a receiver in one process, without network or disk.
 * Whatever one channel sends is logged on its own side and added to the other side's incoming
 * stream; a test can also put messages into that stream directly. The source and the sink hold
 * their bytes in memory and expose flags and counters, with which a test makes a step fail or sees
 * which steps ran.
 */
#pragma once
// In-memory channel pair, source and sink for protocol tests.
#include <QByteArray>
#include <QCryptographicHash>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "p2p/transfer_protocol.h"

namespace pelk::testing {

class MemoryChannel : public TransferChannel {
 public:
  // The sides refer to each other weakly, so they form no ownership cycle and the caller has to
  // keep both. Once one is gone, the other still logs what it sends but delivers nothing.
  static std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>> pair() {
    auto a = std::make_shared<MemoryChannel>();
    auto b = std::make_shared<MemoryChannel>();
    a->peer = b;
    b->peer = a;
    return {a, b};
  }
  MessageStream& messages() override { return incoming; }
  QCoro::Task<void> sendText(QString text) override {
    deliver(ChannelMessage::ofText(std::move(text)));
    co_return;
  }
  QCoro::Task<void> sendBytes(QByteArray bytes) override {
    deliver(ChannelMessage::ofBytes(std::move(bytes)));
    co_return;
  }
  // Ends the incoming stream of both sides, so a reader on either end sees the closure.
  void close() override {
    incoming.close();
    if (auto p = peer.lock()) p->incoming.close();
  }
  // Messages given to this side as if the peer had sent them.
  void feedText(const QString& text) { incoming.add(ChannelMessage::ofText(text)); }
  // Goes around deliver(): neither failSends nor the sent log of either side is involved.
  void feedBytes(const QByteArray& bytes) { incoming.add(ChannelMessage::ofBytes(bytes)); }

  std::vector<ChannelMessage> sent;
  bool failSends = false;
  MessageStream incoming;
  std::weak_ptr<MemoryChannel> peer;

 private:
  void deliver(ChannelMessage m) {
    // Thrown before the message is logged, so a failed send leaves no trace in sent. It happens
    // inside the send coroutine and reaches whoever awaits that.
    if (failSends) throw std::runtime_error("channel closed");
    sent.push_back(m);
    if (auto p = peer.lock()) p->incoming.add(std::move(m));
  }
};

// Feeds one whole block as a sender would: its bytes in frames, then its "h".
inline void feedBlock(MemoryChannel& ch, const QByteArray& block, qint64 offset, qint64 frame = 1048576) {
  // mid() shortens the last frame to what is left; an empty block gives no frame, just its digest
  // message.
  for (qint64 at = 0; at < block.size(); at += frame) ch.feedBytes(block.mid(qsizetype(at), qsizetype(frame)));
  const QByteArray digest = QCryptographicHash::hash(block, QCryptographicHash::Sha256).toBase64();
  ch.feedText(QStringLiteral(R"({"t":"h","o":%1,"h":"%2"})").arg(offset).arg(QString::fromLatin1(digest)));
}

class MemorySource : public TransferSource {
 public:
  explicit MemorySource(QByteArray bytes) : data(std::move(bytes)), declaredSize(data.size()) {}
  qint64 size() const override { return declaredSize; }
  QCoro::Task<QByteArray> read(qint64 offset, qint64 length) override {
    if (failReads) throw std::runtime_error("нет доступа");
    co_return data.mid(qsizetype(offset), qsizetype(length));
  }
  void close() override {}
  QByteArray data;
  // Kept apart from data so that a test can announce a size that the bytes don't have.
  qint64 declaredSize;
  bool failReads = false;
};

// Keeps the received bytes; start() resumes at the verified count like a file sink.
class MemorySink : public ReceiveSink {
 public:
  QCoro::Task<qint64> start() override {
    ++starts;
    // startAt, when set, overrides the verified count. The data is cut to a clamped offset but the
    // unclamped one is returned: with 4 bytes held and startAt 10, all 4 stay and the result is
    // 10.
    const qint64 at = startAt.value_or(verifiedAt);
    data.truncate(qsizetype(std::max<qint64>(0, std::min<qint64>(at, data.size()))));
    open = true;
    co_return at;
  }
  QCoro::Task<void> write(QByteArray bytes) override {
    // Writes are accepted from start() until pause(), finish() or discard(); the exception is
    // marked as worth a retry.
    if (!open) throw TransferException(QStringLiteral("Скачивание остановлено"), true);
    data.append(bytes);
    co_return;
  }
  QCoro::Task<void> verified(qint64 offset) override {
    verifiedAt = offset;
    verifiedLog.push_back(offset);
    co_return;
  }
  QCoro::Task<void> finish() override {
    open = false;
    finished = true;
    co_return;
  }
  QCoro::Task<void> pause() override {
    open = false;
    ++pauses;
    co_return;
  }
  QCoro::Task<void> discard() override {
    open = false;
    discarded = true;
    data.clear();
    verifiedAt = 0;
    co_return;
  }
  std::optional<QString> savedPath() const override { return std::nullopt; }

  QByteArray data;
  qint64 verifiedAt = 0;
  std::optional<qint64> startAt;
  std::vector<qint64> verifiedLog;
  bool open = false;
  bool finished = false;
  bool discarded = false;
  int starts = 0;
  int pauses = 0;
};

}  // namespace pelk::testing
