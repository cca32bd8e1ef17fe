/*
 * Moves transfer messages directly between two machines on a local network, over TLS. LanServer
 * listens with a newly generated certificate, and its LanOffer carries the addresses, port,
 * certificate fingerprint and token. lanConnect dials those addresses, accepts the certificate by
 * fingerprint and sends the token as a hello. LanChannel then frames messages on both sides as a
 * type byte, a four-byte length and the payload. The server hands the first channel with a
 * matching hello to accepted() and turns the others away. Waiting coroutines are woken by
 * notifications and check their state again.
 */
#include "lan_link.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QStringDecoder>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <set>

#include <openssl/crypto.h>

#include "crypto_worker.h"
#include "lan_tls.h"
#include "spawn.h"

namespace pelk {

namespace {

// The TLS socket copies what a flush takes through fresh buffers of that size; a frame per
// flush and half a megabyte in flight keep them small enough for the heap to reuse their
// pages (2 MiB flushes had every page returned to the system and faulted in again).
constexpr qint64 kFlushBytes = 262144;
constexpr qint64 kMaxUnwritten = 524288;
// The same on the reading side: a frame's worth read at a time.
constexpr qint64 kReadBuffer = 262144;
// The hello is a short text; nothing else is taken before it.
constexpr qint64 kMaxHelloFrame = 1024;

// Gives nothing for a value that is not a string or has a character outside base64, instead of
// decoding the part that fits. Lengths are left to the caller.
std::optional<QByteArray> strictBase64(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(value.get<std::string>()),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

bool sameBytes(const QByteArray& a, const QByteArray& b) {
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a token was right. It needs equal sizes, which are compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QString channelClosed() { return QStringLiteral("Соединение закрыто"); }

}  // namespace

Json LanOffer::toJson() const {
  Json j = Json::object();
  Json list = Json::array();
  for (const QString& address : a) list.push_back(address.toStdString());
  j["a"] = list;
  j["p"] = p;
  // The 32 raw bytes of the fingerprint, and of the token below, become 44 base64 characters each.
  j["fp"] = fp.toBase64().toStdString();
  j["t"] = t.toBase64().toStdString();
  return j;
}

std::optional<LanOffer> LanOffer::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto a = value.find("a");
  auto p = value.find("p");
  auto fp = value.find("fp");
  auto t = value.find("t");
  if (a == value.end() || p == value.end() || fp == value.end() || t == value.end()) return std::nullopt;
  if (!a->is_array() || !p->is_number()) return std::nullopt;
  LanOffer offer;
  for (const auto& item : *a) {
    // One entry that is not a string refuses the whole offer. Whether a string is a usable address
    // is decided later, in lanDialList().
    if (!item.is_string()) return std::nullopt;
    offer.a << QString::fromStdString(item.get<std::string>());
  }
  // The port may come as a fraction: 5000.9 is taken as 5000, while 0.5 becomes 0 and is refused.
  // The range is checked before the cast, as converting a double that does not fit an int is
  // undefined.
  const double port = std::trunc(p->get<double>());
  if (!(port >= 1 && port <= 65535)) return std::nullopt;
  offer.p = int(port);
  auto fingerprint = strictBase64(*fp);
  auto token = strictBase64(*t);
  if (!fingerprint || !token || fingerprint->size() != 32 || token->size() != 32) return std::nullopt;
  offer.fp = *fingerprint;
  offer.t = *token;
  return offer;
}

// With a token the channel is the accepting side and takes its first frame as the hello; without
// one it delivers messages from the start.
std::shared_ptr<LanChannel> LanChannel::wrap(QSslSocket* socket, std::optional<QByteArray> expectToken) {
  return std::shared_ptr<LanChannel>(new LanChannel(socket, std::move(expectToken)));
}

LanChannel::LanChannel(QSslSocket* socket, std::optional<QByteArray> expectToken)
    : _socket(socket), _expectToken(std::move(expectToken)) {
  // Takes the socket from its parent, the server or the dial attempt, which would delete it on its
  // own end; destroySocket() is now what frees it.
  socket->setParent(nullptr);
  // With a bounded buffer, bytes that are not read stay in TCP and slow the peer down instead of
  // growing memory here.
  socket->setReadBufferSize(kReadBuffer);
  connect(socket, &QSslSocket::readyRead, this, &LanChannel::readFrames);
  const auto gone = [this] {
    // The socket may still hold bytes after the peer left, so this marks the end and reads on;
    // readFrames() finishes once they are used up.
    _peerGone = true;
    readFrames();
  };
  connect(socket, &QAbstractSocket::disconnected, this, gone);
  connect(socket, &QAbstractSocket::errorOccurred, this, gone);
  // write() waits on plain and encrypted bytes together, so progress on either has to wake it.
  connect(socket, &QSslSocket::encryptedBytesWritten, this, [this] { _drained.notify(); });
  connect(socket, &QIODevice::bytesWritten, this, [this] { _drained.notify(); });
  // A listener that takes messages again lets the socket be read again.
  _messages.onFlow = [this](bool flowing) {
    // Queued, so that frames are not delivered from inside the listener's own call.
    if (flowing) QMetaObject::invokeMethod(this, &LanChannel::readFrames, Qt::QueuedConnection);
  };
  // A socket that dropped before the connections above were made sends no further signal, so its
  // state is checked once here.
  if (socket->state() != QAbstractSocket::ConnectedState) _peerGone = true;
  // Bytes may have arrived before readyRead was connected. The call is queued because readFrames()
  // needs weak_from_this(), which is empty during construction.
  QMetaObject::invokeMethod(this, &LanChannel::readFrames, Qt::QueuedConnection);
}

LanChannel::~LanChannel() {
  // The callback captures this and must not fire while the members are torn down.
  _messages.onFlow = nullptr;
  destroySocket();
}

// A parser that can stop at any byte: _haveHeader, _payload and _filled keep its place until the
// next call. It holds the channel itself, since delivering a message may release the last outside
// owner.
void LanChannel::readFrames() {
  auto self = weak_from_this().lock();
  if (!self) return;
  while (_socket && !_ended) {
    if (!_haveHeader) {
      // The backlog is looked at between frames, so a frame already begun is read to its end even
      // if the listener pauses meanwhile.
      if (_messages.backlogged() || _socket->bytesAvailable() < 5) break;
      uchar header[5];
      _socket->read(reinterpret_cast<char*>(header), 5);
      _type = header[0];
      // Big-endian: the bytes 00 01 00 00 mean 65536. The length is checked before memory is
      // reserved for it.
      const qint64 length = qFromBigEndian<quint32>(header + 1);
      bool bad = length > kLanMaxFrame || _type > 1;
      // Before the hello is settled, just a text frame of at most 1024 bytes is taken, so an
      // unknown peer cannot make the channel reserve more.
      if (helloPending()) bad = bad || _type != 0 || length > kMaxHelloFrame;
      if (bad) return framingError();
      _haveHeader = true;
      _payload = QByteArray(qsizetype(length), Qt::Uninitialized);
      _filled = 0;
    }
    // An empty frame has nothing to read and is delivered straight away.
    if (_filled < _payload.size()) {
      const qint64 n = _socket->read(_payload.data() + _filled, _payload.size() - _filled);
      if (n <= 0) break;
      _filled += qsizetype(n);
      if (_filled < _payload.size()) continue;
    }
    // The parser is reset before delivery, so a nested readFrames() starts at the next header.
    _haveHeader = false;
    deliver(_type, std::exchange(_payload, QByteArray()));
  }
  // Once the peer is gone, the channel ends after everything it sent was read.
  if (_peerGone && !_ended && !_messages.backlogged()) finish();
}

void LanChannel::deliver(quint8 type, QByteArray payload) {
  ChannelMessage message;
  if (type == 0) {
    // Each frame is decoded on its own, and a leading byte order mark stays in the text. The
    // conversion happens when the result becomes a QString, so hasError() has to come after it.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                       QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder(payload);
    if (decoder.hasError()) return framingError();
    message = ChannelMessage::ofText(std::move(text));
  } else {
    message = ChannelMessage::ofBytes(std::move(payload));
  }
  // The first message of an accepting channel is used up here and does not reach _messages,
  // whatever it holds.
  if (helloPending()) {
    bool matched = false;
    if (message.isText) {
      // Parsing without exceptions gives a discarded value for bad input, which is not an object.
      // The keys are checked first because [] on a const object requires them to exist.
      const Json j = Json::parse(message.text.toStdString(), nullptr, false);
      if (j.is_object() && j.contains("t") && j["t"] == "hello" && j.contains("token")) {
        const auto token = strictBase64(j["token"]);
        matched = token && sameBytes(*token, *_expectToken);
      }
    }
    settleHello(matched);
    if (!matched) {
      destroySocket();
      finish();
    }
    return;
  }
  _messages.add(std::move(message));
}

void LanChannel::framingError() {
  // Frame borders cannot be found again after a bad header, so the connection is dropped together
  // with its unread bytes.
  destroySocket();
  finish();
}

void LanChannel::settleHello(bool matched) {
  // The first answer stands: a later finish() cannot turn a matched hello into a refusal.
  if (_helloResult) return;
  _helloResult = matched;
  _helloSettled.notify();
}

QCoro::Task<bool> LanChannel::hello() {
  auto self = shared_from_this();
  // Without an expected token there is nothing to wait for, and the answer is whether the channel
  // still lives.
  if (!_expectToken) co_return !_ended;
  while (!_helloResult) co_await _helloSettled.wait();
  co_return *_helloResult;
}

void LanChannel::finish() {
  if (_ended) return;
  // Set before anyone is woken: a writer resumed by _drained sees it and throws, while hello()
  // gets false and _messages is closed.
  _ended = true;
  if (helloPending()) settleHello(false);
  _messages.close();
  _drained.notify();
}

void LanChannel::destroySocket() {
  if (!_socket) return;
  QSslSocket* socket = _socket;
  // Cleared first, so a nested call returns at once. Disconnecting before abort() keeps the
  // socket's closing signals from coming back here, and deleteLater() allows for a call made from
  // one of its signals.
  _socket = nullptr;
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
}

void LanChannel::close() {
  // abort() discards bytes that were not sent yet, so close() is not a way to finish a transfer.
  destroySocket();
  finish();
}

QCoro::Task<void> LanChannel::sendText(QString text) {
  // Text is flushed at once, while byte frames gather up to kFlushBytes. With 65536-byte payloads
  // each frame adds 65541, so the fourth reaches 262164 and triggers the flush.
  auto written = write(0, text.toUtf8(), true);
  co_await written;
}

QCoro::Task<void> LanChannel::sendBytes(QByteArray bytes) {
  auto written = write(1, std::move(bytes), false);
  co_await written;
}

QCoro::Task<void> LanChannel::write(quint8 type, QByteArray payload, bool flush) {
  auto self = shared_from_this();
  auto job = _writes.run([self, type, payload = std::move(payload), flush]() -> QCoro::Task<void> {
    // The same limit readFrames() applies; a longer frame would make the other side drop the
    // connection.
    if (payload.size() > kLanMaxFrame) throw FormatError(QStringLiteral("Слишком длинный кадр"));
    // Checked when the job runs, since the channel may have ended after write() was called.
    if (!self->_socket || self->_ended) throw StateError(channelClosed());
    uchar header[5];
    header[0] = type;
    qToBigEndian<quint32>(quint32(payload.size()), header + 1);
    // Nothing is awaited between header and payload, so no other frame can get in between them.
    self->_socket->write(reinterpret_cast<const char*>(header), 5);
    self->_socket->write(payload);
    self->_unflushed += payload.size() + 5;
    if (flush || self->_unflushed >= kFlushBytes) {
      self->_socket->flush();
      self->_unflushed = 0;
    }
    // Flat memory: the next frame waits while more than half a megabyte is still unwritten.
    while (self->_socket && !self->_ended &&
           self->_socket->bytesToWrite() + self->_socket->encryptedBytesToWrite() > kMaxUnwritten) {
      co_await self->_drained.wait();
    }
    // The channel may have ended during the wait. The frame was handed to the socket but may not
    // have left it, so the caller gets an error.
    if (!self->_socket || self->_ended) throw StateError(channelClosed());
  });
  co_await job;
}

QStringList lanAddresses() {
  QStringList out;
  try {
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
      for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
        const QHostAddress ip = entry.ip();
        // Loopback would lead the peer back to itself, and an IPv6 link-local address means
        // nothing without an interface on the dialling side.
        if (ip.isNull() || ip.isLoopback() || ip.isLinkLocal()) continue;
        out << ip.toString();
      }
    }
  } catch (...) {
    return {};
  }
  return out;
}

// Failures give a null pointer instead of an exception: no addresses, no usable key or
// certificate, or no port to listen on.
QCoro::Task<std::shared_ptr<LanServer>> LanServer::start(AddressFn addresses) {
  QStringList list;
  try {
    list = addresses();
  } catch (...) {
  }
  if (list.isEmpty()) co_return std::shared_ptr<LanServer>();
  std::shared_ptr<LanServer> made;
  try {
    auto generated = onWorker([] { return LanIdentity::generate(); });
    const LanIdentity identity = co_await generated;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({});
    config.setLocalCertificate(QSslCertificate(identity.certificatePem, QSsl::Pem));
    config.setPrivateKey(QSslKey(identity.keyPem, QSsl::Ec, QSsl::Pem));
    // No certificate is asked of the client; it shows who it is with the token in its hello.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (config.localCertificate().isNull() || config.privateKey().isNull()) co_return std::shared_ptr<LanServer>();
    auto* server = new QSslServer;
    server->setSslConfiguration(config);
    // Port 0 lets the system pick a free one, so serverPort() is read for the offer after
    // listening has begun.
    if (!server->listen(QHostAddress::AnyIPv4, 0)) {
      delete server;
      co_return std::shared_ptr<LanServer>();
    }
    QByteArray token(32, Qt::Uninitialized);
    // Draws from the system's random generator; bounded(256) gives 0 to 255, so every byte value
    // can occur.
    for (char& c : token) c = char(QRandomGenerator::system()->bounded(256));
    LanOffer offer{list, int(server->serverPort()), identity.fingerprint, token};
    made.reset(new LanServer(server, std::move(offer)));
  } catch (...) {
    co_return std::shared_ptr<LanServer>();
  }
  co_return made;
}

LanServer::LanServer(QSslServer* server, LanOffer offer) : _server(server), _offer(std::move(offer)) {
  server->setParent(this);
  connect(server, &QTcpServer::pendingConnectionAvailable, this, &LanServer::onConnection);
  // Limits the server's whole life: without an accepted peer by then, close() settles with null
  // and accepted() returns it.
  _life.start(kLifeMs, [this] { close(); });
}

LanServer::~LanServer() { close(); }

void LanServer::onConnection() {
  // One signal may stand for several connections, so the queue is emptied.
  while (_server && _server->hasPendingConnections()) {
    auto* socket = qobject_cast<QSslSocket*>(_server->nextPendingConnection());
    if (!socket) continue;
    if (_settled) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    const QString source = socket->peerAddress().toString();
    const auto sameSource = [&source](const Waiting& w) { return w.source == source; };
    auto oldest = _hellos.end();
    // New connections join at the back, so the first match is the oldest. A source at its own
    // limit loses its own oldest connection; the overall limit is applied to the others, so one
    // busy source does not push them out first.
    if (std::count_if(_hellos.begin(), _hellos.end(), sameSource) >= kMaxWaitingPerSource) {
      oldest = std::find_if(_hellos.begin(), _hellos.end(), sameSource);
    } else if (int(_hellos.size()) >= kMaxWaiting) {
      oldest = _hellos.begin();
    }
    if (oldest != _hellos.end()) {
      const std::shared_ptr<LanChannel> evicted = oldest->channel.lock();
      // Erased before closing, because the close wakes awaitHello(), whose forget() changes this
      // list and would spoil the iterator.
      _hellos.erase(oldest);
      if (evicted) evicted->close();
    }
    auto channel = LanChannel::wrap(socket, _offer.t);
    _hellos.push_back(Waiting{channel, source});
    spawn(awaitHello(channel), QStringLiteral("напрямую по сети"));
  }
}

// Holds the channel strongly and the server weakly, so a silent connection does not keep the
// server alive. On timeout the channel is closed, which settles its hello as false and lets this
// coroutine go on.
QCoro::Task<void> LanServer::awaitHello(std::shared_ptr<LanChannel> channel) {
  std::weak_ptr<LanServer> server = weak_from_this();
  std::weak_ptr<LanChannel> weak = channel;
  const Clock::TimerId timer = Clock::current().schedule(kHelloWaitMs, [weak] {
    if (auto c = weak.lock()) c->close();
  });
  auto hello = channel->hello();
  const bool matched = co_await hello;
  Clock::current().cancel(timer);
  auto self = server.lock();
  if (self) self->forget(channel.get());
  // If two peers send the right token, the first to get here wins and the other is closed.
  if (matched && self && !self->_settled) {
    self->settle(channel);
  } else {
    channel->close();
  }
}

void LanServer::forget(const LanChannel* channel) {
  std::erase_if(_hellos, [channel](const Waiting& w) {
    // Entries whose channel is already gone are swept out along the way.
    const auto c = w.channel.lock();
    return !c || c.get() == channel;
  });
}

void LanServer::settle(std::shared_ptr<TransferChannel> channel) {
  // The first result is final, be it a channel or the null from close().
  if (_settled) return;
  _settled = true;
  _result = std::move(channel);
  _done.notify();
  if (_server) _server->close();
}

void LanServer::close() {
  _life.stop();
  // Changes nothing after a peer was accepted, so _result survives a later close().
  settle(nullptr);
  if (_server) _server->close();
  // Connections still waiting for their hello end; the accepted one stays.
  for (const Waiting& w : std::exchange(_hellos, {})) {
    auto c = w.channel.lock();
    if (c && c != _result) c->close();
  }
}

QCoro::Task<std::shared_ptr<TransferChannel>> LanServer::accepted() {
  // Keeps the server alive while someone waits for the result, which is null if it closed without
  // a peer.
  auto self = shared_from_this();
  while (!_settled) co_await _done.wait();
  co_return std::shared_ptr<TransferChannel>(_result);  // a copy: a member lvalue would be moved out
}

namespace {

// An IPv4 address written in its IPv6-mapped form, as the IPv4 address.
QHostAddress unmapped(const QHostAddress& address) {
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  return mapped ? QHostAddress(v4) : address;
}

}  // namespace

bool isLanPeerAddress(const QHostAddress& address) {
  // Private, link-local and unique local ranges; public addresses and loopback fall outside. The
  // /12 spans 172.16 to 172.31. They are parsed once, on first use.
  static const std::pair<QHostAddress, int> ranges[] = {
      QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
      QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
      QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
      QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16")),
      QHostAddress::parseSubnet(QStringLiteral("fe80::/10")),
      QHostAddress::parseSubnet(QStringLiteral("fc00::/7")),
  };
  const QHostAddress plain = unmapped(address);
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [&](const auto& range) { return plain.isInSubnet(range.first, range.second); });
}

QStringList lanDialList(const QStringList& offered, const LanAddressRule& allowed) {
  QStringList out;
  for (const QString& text : offered) {
    // Counts accepted addresses, so refused and repeated ones do not use up places.
    if (out.size() >= kLanMaxAddresses) break;
    QHostAddress address;
    // setAddress() takes numeric addresses alone, so a host name in an offer is passed over
    // without a lookup.
    if (!address.setAddress(text) || !allowed(address)) continue;
    const QString literal = unmapped(address).toString();
    if (!out.contains(literal)) out << literal;
  }
  return out;
}

QCoro::Task<std::shared_ptr<TransferChannel>> lanConnect(LanOffer offer, LanAddressRule allowed) {
  const QStringList addresses = lanDialList(offer.a, allowed);
  if (addresses.isEmpty()) co_return std::shared_ptr<TransferChannel>();
  struct Attempt {
    QObject context;  // parent of the sockets and receiver of their signals
    QPointer<QSslSocket> chosen;
    std::set<QSslSocket*> failed;
    qsizetype total = 0;
    bool done = false;
    ArrivalWake wake;
    std::function<void()> dialNext;
    void fail(QSslSocket* s) {
      // A socket can report both an error and a disconnect; the set counts it once. With three
      // addresses, the third different socket to fail ends the attempt with nothing chosen.
      if (done || !failed.insert(s).second) return;
      if (qsizetype(failed.size()) == total) {
        done = true;
        wake.notify();
        return;
      }
      // The next address, once this socket's signal has returned.
      QMetaObject::invokeMethod(&context, [this] { if (dialNext) dialNext(); }, Qt::QueuedConnection);
    }
  };
  auto at = std::make_shared<Attempt>();
  at->total = addresses.size();
  // dialNext is stored inside the attempt, so capturing the shared_ptr there would keep the
  // attempt alive through itself.
  Attempt* raw = at.get();
  const QByteArray fp = offer.fp;
  const auto matches = [fp](QSslSocket* s) {
    const QSslCertificate cert = s->peerCertificate();
    return !cert.isNull() && sameBytes(LanIdentity::fingerprintOf(cert.toDer()), fp);
  };
  std::vector<QSslSocket*> sockets;
  const int port = offer.p;
  raw->dialNext = [raw, &sockets, addresses, port, matches] {
    // The number of sockets made so far is also the index of the next address, so extra calls stop
    // when the list runs out.
    if (raw->done || qsizetype(sockets.size()) >= addresses.size()) return;
    auto* s = new QSslSocket(&raw->context);
    const QString address = addresses[qsizetype(sockets.size())];
    sockets.push_back(s);
    QSslConfiguration config = s->sslConfiguration();
    config.setCaCertificates({});
    // With no authorities set, the server's self-made certificate raises sslErrors, and the
    // handshake goes on only if the handler below finds the offered fingerprint.
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    s->setSslConfiguration(config);
    QObject::connect(s, &QSslSocket::sslErrors, &raw->context, [s, matches](const QList<QSslError>&) {
      if (matches(s)) s->ignoreSslErrors();
    });
    QObject::connect(s, &QSslSocket::encrypted, &raw->context, [raw, s, matches] {
      if (raw->done) return;
      // Compared again here, because sslErrors need not have been raised for this certificate.
      if (!matches(s)) {
        s->abort();
        raw->fail(s);
        return;
      }
      raw->chosen = s;
      raw->done = true;
      raw->wake.notify();
    });
    QObject::connect(s, &QAbstractSocket::errorOccurred, &raw->context, [raw, s] { raw->fail(s); });
    QObject::connect(s, &QAbstractSocket::disconnected, &raw->context, [raw, s] { raw->fail(s); });
    s->connectToHostEncrypted(address, quint16(port));
  };
  // Starts the first few dials side by side; afterwards each failure starts one more.
  for (int i = 0; i < kLanParallelDials; ++i) raw->dialNext();
  std::weak_ptr<Attempt> weak = at;
  const Clock::TimerId timer = Clock::current().schedule(kLanConnectMs, [weak] {
    if (auto a = weak.lock(); a && !a->done) {
      a->done = true;
      a->wake.notify();
    }
  });
  while (!at->done) co_await at->wake.wait();
  Clock::current().cancel(timer);
  // The function refers to the local sockets list, so it is cleared before that list goes; a
  // queued call then finds it empty.
  raw->dialNext = nullptr;
  QSslSocket* chosen = at->chosen;
  // The chosen socket may have dropped between its signal and this coroutine resuming.
  if (chosen && chosen->state() != QAbstractSocket::ConnectedState) chosen = nullptr;
  for (QSslSocket* s : sockets) {
    // Disconnected first, so that abort() does not count as a failure or touch the attempt.
    s->disconnect(&raw->context);
    if (s != chosen) {
      s->abort();
      s->setParent(nullptr);
      s->deleteLater();
    }
  }
  if (!chosen) co_return std::shared_ptr<TransferChannel>();
  // Turns off Nagle's delay, so small frames do not wait for earlier data to be acknowledged.
  chosen->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  auto channel = LanChannel::wrap(chosen);
  Json hello = Json::object();
  hello["t"] = "hello";
  hello["token"] = offer.t.toBase64().toStdString();
  // Must be the first frame, as the server reads that one as the hello. With a 44-character token
  // the text is 68 bytes, well inside the 1024 allowed.
  auto sent = channel->sendText(QString::fromStdString(hello.dump()));
  co_await sent;
  // No reply to the hello is awaited: a refused token shows later, as the channel ending.
  co_return std::shared_ptr<TransferChannel>(channel);
}

}  // namespace pelk
