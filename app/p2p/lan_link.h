#pragma once
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslSocket>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chain.h"
#include "clock.h"
#include "json.h"
#include "transfer_channel.h"

class QHostAddress;
class QSslServer;

namespace pelk {

// How to reach a LAN server: its addresses, port, certificate fingerprint and one-time token.
struct LanOffer {
  QStringList a;
  int p = 0;
  QByteArray fp;  // 32 bytes
  QByteArray t;   // 32 bytes
  Json toJson() const;
  // Nothing when the value is not such a map.
  static std::optional<LanOffer> fromJson(const Json& value);
};

inline constexpr qint64 kLanMaxFrame = 16777216;

// The LAN transfer channel over one TLS socket. Frames: a type byte (0 text, 1 bytes), the
// payload length as a big-endian u32, the payload.
class LanChannel : public QObject,
                   public TransferChannel,
                   public std::enable_shared_from_this<LanChannel> {
  Q_OBJECT
 public:
  // expectToken: on the server side, the token the peer's first frame must carry.
  static std::shared_ptr<LanChannel> wrap(QSslSocket* socket, std::optional<QByteArray> expectToken = {});
  ~LanChannel() override;

  MessageStream& messages() override { return _messages; }
  QCoro::Task<void> sendText(QString text) override;
  QCoro::Task<void> sendBytes(QByteArray bytes) override;
  void close() override;

  // Server side: true once the hello matched, false when it did not or the channel ended.
  QCoro::Task<bool> hello();
  bool ended() const { return _ended; }

 private:
  LanChannel(QSslSocket* socket, std::optional<QByteArray> expectToken);
  void readFrames();
  void deliver(quint8 type, QByteArray payload);
  void framingError();
  void finish();
  void destroySocket();
  void settleHello(bool matched);
  bool helloPending() const { return _expectToken && !_helloResult; }
  QCoro::Task<void> write(quint8 type, QByteArray payload, bool flush);

  QPointer<QSslSocket> _socket;
  std::optional<QByteArray> _expectToken;
  std::optional<bool> _helloResult;
  ArrivalWake _helloSettled;
  MessageStream _messages;
  // The frame being read: its type and payload, filled as bytes arrive.
  bool _haveHeader = false;
  quint8 _type = 0;
  QByteArray _payload;
  qsizetype _filled = 0;
  Chain _writes;
  qint64 _unflushed = 0;
  ArrivalWake _drained;
  bool _ended = false;
  bool _peerGone = false;
};

// The local addresses to offer: every address that is neither loopback nor link-local.
QStringList lanAddresses();

// A short-lived TLS listener that hands out the first channel whose hello carries its token.
class LanServer : public QObject, public std::enable_shared_from_this<LanServer> {
  Q_OBJECT
 public:
  using AddressFn = std::function<QStringList()>;
  // Nothing when no address is usable or any step fails.
  static QCoro::Task<std::shared_ptr<LanServer>> start(AddressFn addresses = lanAddresses);
  ~LanServer() override;

  const LanOffer& offer() const { return _offer; }
  // The first hello-verified channel, or null once the server closed without one.
  QCoro::Task<std::shared_ptr<TransferChannel>> accepted();
  void close();
  // Connections waiting for their hello.
  int waiting() const { return int(_hellos.size()); }

  static constexpr qint64 kLifeMs = 60000;
  static constexpr qint64 kHelloWaitMs = 15000;
  // Connections waiting for their hello, in all and from one address. A new one past either
  // bound pushes out the oldest silent one (of that address first), so a silent host never
  // keeps the real peer out.
  static constexpr int kMaxWaiting = 8;
  static constexpr int kMaxWaitingPerSource = 2;

 private:
  LanServer(QSslServer* server, LanOffer offer);
  void onConnection();
  QCoro::Task<void> awaitHello(std::shared_ptr<LanChannel> channel);
  void settle(std::shared_ptr<TransferChannel> channel);
  void forget(const LanChannel* channel);

  struct Waiting {
    std::weak_ptr<LanChannel> channel;
    QString source;
  };

  QSslServer* _server;
  LanOffer _offer;
  ClockTimer _life;
  bool _settled = false;
  std::shared_ptr<TransferChannel> _result;
  ArrivalWake _done;
  std::vector<Waiting> _hellos;  // oldest first
};

// Whether a peer may have this device dial an address: private IPv4 (10/8, 172.16/12,
// 192.168/16), link-local (169.254/16, fe80::/10) and unique-local IPv6 (fc00::/7).
using LanAddressRule = std::function<bool(const QHostAddress&)>;
bool isLanPeerAddress(const QHostAddress& address);

inline constexpr qint64 kLanConnectMs = 5000;
// At most this many addresses of an offer are dialled, this many at a time.
inline constexpr int kLanMaxAddresses = 8;
inline constexpr int kLanParallelDials = 3;

// What of an offer's address list is dialled: IP literals the rule allows, once each, the
// first kLanMaxAddresses of them. Names are never looked up.
QStringList lanDialList(const QStringList& offered, const LanAddressRule& allowed = isLanPeerAddress);

// Dials the offer's addresses (lanDialList), a few at a time, and gives the first channel
// whose certificate matches the fingerprint, with the hello sent; null when none does within 5 s.
QCoro::Task<std::shared_ptr<TransferChannel>> lanConnect(LanOffer offer, LanAddressRule allowed = isLanPeerAddress);

}  // namespace pelk
