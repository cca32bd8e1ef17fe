#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "awaitables.h"
#include "json.h"
#include "transfer_channel.h"

// Peer connections with one data channel, as the transfer links need them. Every callback
// runs on the interface thread.
namespace pelk {

struct DcCandidate {
  QString candidate;
  std::optional<QString> sdpMid;
  std::optional<qint64> sdpMLineIndex;

  Json toJson() const;
  // Nothing when the value is not a map; fields of the wrong type read as null.
  static std::optional<DcCandidate> fromJson(const Json& value);
};

// One data channel of a peer connection.
class DcPort {
 public:
  virtual ~DcPort() = default;
  virtual bool isOpen() const = 0;
  virtual qint64 bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(qint64 bytes) = 0;
  // Throw StateError when the message could not be queued.
  virtual void sendText(const QString& text) = 0;
  virtual void sendBytes(const QByteArray& bytes) = 0;
  virtual void close() = 0;
  // While held, the connection takes no more data from the peer; the peer's transport sends it
  // again later, so a slow reader holds the sender back instead of filling memory.
  virtual void holdIncoming(bool held) = 0;

  std::function<void()> onOpen;
  std::function<void()> onClosed;
  std::function<void()> onBufferedAmountLow;
  std::function<void(ChannelMessage)> onMessage;
};

// One peer connection.
class DcPeer {
 public:
  virtual ~DcPeer() = default;
  // The offering side makes its channel before the offer.
  virtual std::shared_ptr<DcPort> createChannel(const QString& label) = 0;
  // Each makes a description, sets it as the local one and gives its SDP text.
  virtual QCoro::Task<QString> createOffer() = 0;
  virtual QCoro::Task<QString> createAnswer() = 0;
  // type: "offer" or "answer".
  virtual QCoro::Task<void> setRemoteDescription(QString type, QString sdp) = 0;
  virtual QCoro::Task<void> addCandidate(DcCandidate candidate) = 0;
  virtual void close() = 0;

  std::function<void(DcCandidate)> onCandidate;
  // The answering side: the channel the peer made.
  std::function<void(std::shared_ptr<DcPort>)> onChannel;
  // The connection failed or closed.
  std::function<void()> onFailed;
};

class DcStack {
 public:
  virtual ~DcStack() = default;
  // iceServers: maps of {urls, username, credential}. Fails when no connection can be made
  // (the stack's parts are missing).
  virtual QCoro::Task<std::shared_ptr<DcPeer>> createPeer(Json iceServers) = 0;
};

// A transfer channel over a data channel. Sending holds back while the data channel's send
// buffer is full; receiving holds the peer back while more than kMaxBacklog bytes wait for a
// listener that paused the messages.
class DcChannel final : public TransferChannel {
 public:
  static constexpr qint64 kCheckBytes = 1048576;
  static constexpr qint64 kMaxBuffered = 4194304;
  static constexpr qint64 kLowMark = 1048576;
  static constexpr qint64 kPollMs = 50;
  // Bytes that may wait for a paused reader before the peer is held back.
  static constexpr qint64 kMaxBacklog = 4194304;

  DcChannel(std::shared_ptr<DcPort> port, std::function<void()> activity);
  ~DcChannel() override;

  MessageStream& messages() override { return _s->stream; }
  QCoro::Task<void> sendText(QString text) override;
  QCoro::Task<void> sendBytes(QByteArray bytes) override;
  void close() override;
  // The peer's side ended: no more messages.
  void closedByPeer();

 private:
  struct State {
    MessageStream stream;
    Wake drained;
    std::function<void()> activity;
    qint64 backlog = 0;  // bytes added while the reader paused
  };
  std::shared_ptr<DcPort> _port;
  std::shared_ptr<State> _s;
  qint64 _sinceCheck = 0;
};

}  // namespace pelk
