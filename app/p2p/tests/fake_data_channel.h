#pragma once
// Data channels without a network: peers of one FakeDcStack find each other by the offer's
// text; their channels carry messages to each other on later turns of the event loop.
#include <QCoreApplication>
#include <QString>
#include <map>
#include <memory>
#include <vector>

#include "p2p/data_channel.h"

namespace pelk::testing {

inline void later(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

class FakePort final : public DcPort, public std::enable_shared_from_this<FakePort> {
 public:
  bool isOpen() const override { return open; }
  qint64 bufferedAmount() const override { return buffered; }
  void setBufferedAmountLowThreshold(qint64 bytes) override { threshold = bytes; }
  void sendText(const QString& text) override { deliver(ChannelMessage::ofText(text)); }
  void sendBytes(const QByteArray& bytes) override {
    if (holdSent) buffered += bytes.size();
    deliver(ChannelMessage::ofBytes(bytes));
  }
  void close() override {
    if (!open && closedOnce) return;
    open = false;
    closedOnce = true;
    if (onClosed) onClosed();
    if (auto p = peer.lock()) {
      std::weak_ptr<FakePort> weak = p;
      later([weak] {
        if (auto p = weak.lock()) p->close();
      });
    }
  }
  void holdIncoming(bool h) override { held = h; }
  // Opens this side (as the stack does once both are connected).
  void openNow() {
    open = true;
    if (onOpen) onOpen();
  }
  // The network took n buffered bytes; the low event fires when the amount falls to the mark.
  void drain(qint64 n) {
    const qint64 before = buffered;
    buffered = std::max<qint64>(0, buffered - n);
    if (before > threshold && buffered <= threshold && onBufferedAmountLow) onBufferedAmountLow();
  }

  bool open = false;
  bool closedOnce = false;
  bool holdSent = false;  // sent bytes stay buffered until drain()
  bool held = false;      // the reader asked to hold the peer back
  qint64 buffered = 0;
  qint64 threshold = 0;
  std::vector<ChannelMessage> sent;
  std::weak_ptr<FakePort> peer;

 private:
  void deliver(ChannelMessage m) {
    sent.push_back(m);
    std::weak_ptr<FakePort> weak = peer;
    later([weak, m = std::move(m)]() mutable {
      if (auto p = weak.lock(); p && p->open && p->onMessage) p->onMessage(std::move(m));
    });
  }
};

class FakeDcStack;

class FakePeer final : public DcPeer, public std::enable_shared_from_this<FakePeer> {
 public:
  explicit FakePeer(FakeDcStack* stack) : _stack(stack) {}
  std::shared_ptr<DcPort> createChannel(const QString&) override {
    port = std::make_shared<FakePort>();
    return port;
  }
  QCoro::Task<QString> createOffer() override;
  QCoro::Task<QString> createAnswer() override;
  QCoro::Task<void> setRemoteDescription(QString type, QString sdp) override;
  QCoro::Task<void> addCandidate(DcCandidate c) override {
    if (closed) throw StateError(QStringLiteral("соединение закрыто"));
    added.push_back(c.candidate);
    co_return;
  }
  void close() override {
    if (closed) return;
    closed = true;
    if (port) port->close();
  }

  std::shared_ptr<FakePort> port;
  std::weak_ptr<FakePeer> remote;
  std::vector<QString> added;  // remote candidates, in the order they were added
  bool closed = false;
  QString name;

 private:
  void emitCandidates();
  FakeDcStack* _stack;
};

class FakeDcStack final : public DcStack {
 public:
  QCoro::Task<std::shared_ptr<DcPeer>> createPeer(Json servers) override {
    iceServers.push_back(servers);
    auto peer = std::make_shared<FakePeer>(this);
    peer->name = QStringLiteral("p%1").arg(peers.size());
    peers.push_back(peer);
    co_return peer;
  }
  // Whether channels open once the answer is set.
  bool connects = true;
  // Candidates every peer makes after its own description.
  int candidatesPerPeer = 1;
  // When set, answers wait for it.
  std::shared_ptr<Completion> answerGate;
  std::vector<Json> iceServers;
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::map<QString, std::weak_ptr<FakePeer>> offers;
};

inline void FakePeer::emitCandidates() {
  for (int i = 0; i < _stack->candidatesPerPeer; ++i) {
    const QString text = QStringLiteral("candidate:%1 1 udp 1 127.0.0.1 %2 typ host").arg(name).arg(9000 + i);
    std::weak_ptr<FakePeer> weak = weak_from_this();
    later([weak, text] {
      if (auto p = weak.lock(); p && !p->closed && p->onCandidate) p->onCandidate(DcCandidate{text, std::nullopt, 0});
    });
  }
}

inline QCoro::Task<QString> FakePeer::createOffer() {
  const QString sdp = QStringLiteral("fake-offer ") + name;
  _stack->offers[sdp] = weak_from_this();
  emitCandidates();
  co_return sdp;
}

inline QCoro::Task<QString> FakePeer::createAnswer() {
  auto self = shared_from_this();
  if (auto gate = _stack->answerGate) {
    auto waiting = gate->wait();
    co_await waiting;
  }
  emitCandidates();
  co_return QStringLiteral("fake-answer ") + name;
}

inline QCoro::Task<void> FakePeer::setRemoteDescription(QString type, QString sdp) {
  if (closed) throw StateError(QStringLiteral("соединение закрыто"));
  if (type == QLatin1String("offer")) {
    auto it = _stack->offers.find(sdp);
    if (it == _stack->offers.end() || !it->second.lock()) throw FormatError(QStringLiteral("описание сеанса не читается"));
    remote = it->second;
    co_return;
  }
  auto answerer = std::shared_ptr<FakePeer>();
  for (auto& p : _stack->peers) {
    if (p->remote.lock().get() == this) answerer = p;
  }
  if (!answerer) throw FormatError(QStringLiteral("описание сеанса не читается"));
  remote = answerer;
  if (!_stack->connects || !port) co_return;
  auto theirs = std::make_shared<FakePort>();
  answerer->port = theirs;
  theirs->peer = port;
  port->peer = theirs;
  std::weak_ptr<FakePeer> weakAnswerer = answerer;
  std::weak_ptr<FakePort> mine = port;
  later([weakAnswerer, mine, theirs] {
    auto a = weakAnswerer.lock();
    auto m = mine.lock();
    if (!a || a->closed || !m) return;
    if (a->onChannel) a->onChannel(theirs);
    theirs->openNow();
    m->openNow();
  });
}

}  // namespace pelk::testing
